// XML configurations a page hands over: the loader itself (parse, then reading values by
// path) and the three parsers behind it, the sign configurations, the dialog configuration
// and the currency table, each fed the same text. Pictures and currencies named by URL
// are fetched with a short time-out.
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/Qn_XMLTools.h"
#include "crypto/SignCfg.h"
#include "fuzz/FuzzTarget.h"
#include "objects/CurrencyStorage.h"
#include "objects/DlgCfg.h"
#include "objects/ParentObject.h"
#include "objects/QnPluginLogerBase.h"

namespace {

void StartOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    char folder[] = "/tmp/korvel-fuzz-xml-XXXXXX";
    if (!mkdtemp(folder)) abort();
    korvel::TQnPluginLogerBase::SetSettingsFileNameOverride(std::string(folder) + "/korvelhost.ini");
    korvel::SetErrorMessageBoxHandler([](const std::string&, const std::string&) {});
    korvel::SetLoaderURLTimeout(200);
  });
}

template <class T>
void Load(const std::string& text) {
  T parser(nullptr);
  parser.ShowErrors = false;
  parser.SetConfigString(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace korvel;
  StartOnce();
  const std::string text = fuzz::AsText(Data, Size);
  std::unique_ptr<TXMLDocument> doc;
  try {
    XMLLoadFromText(doc, text);
    const TDOMNode root(doc->document_element());
    for (const char* path : {"@Engine", "Sign/@Name", "//CUR/@Code", "DialogsConfig/Header/Font/@Size", "."}) {
      (void)XMLReadValue(root, path, "");
      (void)XMLReadInt(root, path, 0);
      (void)XMLReadBool(root, path, false);
    }
  } catch (const std::exception&) {
    FUZZ_CHECK(doc == nullptr);  // a failed load leaves no document
  }
  Load<TSignConfigsContainer>(text);
  Load<TDialogsConfigurator>(text);
  Load<TCurrencyStorage>(text);
  return 0;
}
