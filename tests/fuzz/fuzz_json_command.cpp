// A page's JSON command through the whole command layer: the parser, the preparation of
// the object (new by its ID, or found by GUID) and the dispatch of GetProperty,
// SetProperty, Release and methods on it. The object table is fixed: one class of our own
// with properties of each kind and a few methods, two of which ask dialogs, answered by the
// no-GUI back end. Each input first makes one object of that class; "@ID@" in the input
// stands for its GUID, so commands reach the live object too. Every object goes afterwards.
#include <stdlib.h>

#include <mutex>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "host/U_HostIntf_Objects.h"
#include "objects/QnObjectDispatcherEx.h"
#include "objects/QnPluginLogerBase.h"
#include "objects/SystemParentObject.h"
#include "objects/U_NoGuiDialogs.h"
#include "objects/U_Settings.h"

namespace korvel {
namespace {

class TFuzzScript : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("FuzzScript")

 public:
  explicit TFuzzScript(TComponent* AOwner) : TSystemParentObject(AOwner) {}
  std::string Caption;
  int32_t Count = 0;
  bool Flag = false;
};

const TClassInfo& TFuzzScript::StaticClassInfo() {
  static const TClassInfo info(
      "TFuzzScript", &TSystemParentObject::StaticClassInfo(),
      {Property("Caption", TypeInfoAnsiString, &TFuzzScript::Caption, &TFuzzScript::Caption),
       Property("Count", TypeInfoInteger, &TFuzzScript::Count, &TFuzzScript::Count),
       Property("Flag", TypeInfoBoolean, &TFuzzScript::Flag, &TFuzzScript::Flag)},
      {{"Echo", [](TObject&, TVariantArgs& a) -> Variant { return Variant(ArgText(a, 0)); }},
       {"Join",
        [](TObject&, TVariantArgs& a) -> Variant {
          std::string s;
          for (size_t i = 0; i < a.size(); ++i) s += (i ? "|" : "") + ArgText(a, i);
          return Variant(s);
        }},
       {"Ask",
        [](TObject&, TVariantArgs& a) -> Variant {
          return Variant(ThreadMessageDlg(ArgText(a, 0), ArgText(a, 1), TMsgDlgType::mtConfirmation,
                                          Buttons({mbYes, mbNo})));
        }},
       {"Choose",
        [](TObject&, TVariantArgs& a) -> Variant {
          std::vector<TCertificateListRow> rows;
          for (size_t i = 0; i < a.size(); ++i) rows.push_back({ArgText(a, i), "CN=CA", "", ""});
          return Variant(ThreadCertificateList("Certificates", "", rows));
        }},
       {"Fail", [](TObject&, TVariantArgs&) -> Variant { throw EConvertError("failed on purpose"); }}});
  return info;
}

TNoGuiDialogs GDialogs;

void StartOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    char folder[] = "/tmp/korvel-fuzz-json-XXXXXX";
    if (!mkdtemp(folder)) abort();
    TQnPluginLogerBase::SetSettingsFileNameOverride(std::string(folder) + "/korvelhost.ini");
    SetErrorMessageBoxHandler([](const std::string&, const std::string&) {});
    SetDialogBackend(&GDialogs);
    RegisterObjectClass<TFuzzScript>();
    StartSettingsUnit();
    StartHostIntfObjectsUnit();
  });
}

std::string ReplyID(const std::string& reply) {
  const std::string key = "\"ID\":\"";
  const size_t at = reply.find(key);
  if (at == std::string::npos) return {};
  const size_t end = reply.find('"', at + key.size());
  return end == std::string::npos ? std::string() : reply.substr(at + key.size(), end - at - key.size());
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace korvel;
  StartOnce();
  std::string reply;
  FUZZ_CHECK(WS_InternalExecute(R"({"ID":"","Plugin":"FuzzScript","Method":"GetProperty","Params":[{"Caption":""}]})",
                                reply));
  const std::string id = ReplyID(reply);
  FUZZ_CHECK(!id.empty());
  std::string command = fuzz::AsText(Data, Size);
  for (size_t at = command.find("@ID@"); at != std::string::npos; at = command.find("@ID@", at + id.size()))
    command.replace(at, 4, id);
  reply.clear();
  if (WS_InternalExecute(command, reply)) FUZZ_CHECK(!reply.empty());
  for (auto& object : WSObjects()->ObjectList().Clear()) (void)object;
  return 0;
}
