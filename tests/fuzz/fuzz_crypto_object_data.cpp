// A page's ImportCryptoObject and ExportCryptoObject: a data-type code, flags and bytes
// through the crypto-provider object, its library connector, the keyforge adapter and
// signcore's CryptoAPI engine over the CryptoAPI library, as korvelhost runs them (the
// libraries found through their library variables, every folder under a temporary one).
// One object serves the whole run, its configuration choosing the engine with folders of
// its own for CA certificates, correspondents and CRLs.
// Input: byte 0 chooses the call (bit 0: ExportObject, else Import) and how the code is
// read (bit 1: byte 1 as it is, else byte 1 folded onto the codes the engine knows); bytes
// 2 to 5 are the flags (little endian); the rest are the page's bytes (sent as Base64).
// Oracle: the object answers True or False and never throws; a code whose argument is a
// callback's address or a window handle is refused before the engine sees it; what an
// export hands out fits the buffer the engine asked for.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/DbugIntf.h"
#include "common/Qn_MimeCode.h"
#include "crypto/CrParams.h"
#include "crypto/CryptLogerConnectors.h"
#include "crypto/CryptoConnector.h"
#include "crypto/CryptoSigner.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/RCPExecutor.h"
#include "fuzz/FuzzTarget.h"
#include "objects/Localize.h"
#include "objects/QnPluginCryptLoger.h"
#include "objects/QnPluginLoger.h"
#include "objects/QnPluginObjectDispatcherEx.h"
#include "objects/U_NoGuiDialogs.h"
#include "platform/LibNames.h"

namespace korvel {
namespace {

TNoGuiDialogs GDialogs;
TQnPluginObjectDispatcher GDispatcher;

// A method or property through the dispatcher, as a page's command reaches it.
std::string Call(const std::string& Name, const std::vector<std::string>& Args) {
  TVariantArgs args;
  for (const auto& a : Args) args.emplace_back(a);
  Variant result;
  GDispatcher.Invoke(Name, args, result);
  return ResultToText(result);
}
std::string Get(const std::string& Name) {
  Variant result;
  GDispatcher.GetProperty(Name, result);
  return result.IsEmpty() || result.IsNull() ? std::string() : result.ToText();
}

// Key generation (ExportObject 11) makes a new key pair on every input; the fuzzer would
// spend its time there.
bool Skipped(bool Export, int32_t Code) { return Export && Code == 11; }

TRemoteCryptoProviderExecuter* Object_ = nullptr;

TRemoteCryptoProviderExecuter& Object() {
  static const bool started = [] {
    char folder[] = "/tmp/korvel-fuzz-rcp-XXXXXX";
    if (!mkdtemp(folder)) abort();
    const std::string root = folder;
    setenv("TMPDIR", folder, 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("KORVEL_CAPI_HOME", (root + "/capi").c_str(), 1);
    setenv(platform::LibraryOverrideVariable(kAnvilLibraryName).c_str(), KORVEL_FUZZ_KEYFORGE, 1);
    setenv(platform::LibraryOverrideVariable("signcore").c_str(), KORVEL_FUZZ_SIGNCORE, 1);
    setenv(platform::LibraryOverrideVariable("advapi32.dll").c_str(), KORVEL_FUZZ_CAPI, 1);
    setenv(platform::LibraryOverrideVariable("crypt32.dll").c_str(), KORVEL_FUZZ_CAPI, 1);
    // A page's folders lie inside the user's key folder, where relative names are taken.
    for (const char* sub : {"/ca", "/ab", "/crl"})
      if (system(("mkdir -p '" + root + "/data/ZIVAD/Korvel/TempKeys" + sub + "'").c_str()) != 0) abort();
    TQnPluginLogerBase::SetSettingsFileNameOverride(root + "/korvelhost.ini");
    SetExternalCryptoParamsFileNameOverride(root + "/params.cfg");
    SetErrorMessageBoxHandler([](const std::string&, const std::string&) {});
    SetDialogBackend(&GDialogs);
    StartDbugIntfUnit();
    StartCryptoConnectorUnit();
    StartCrLibCnctrUnit();
    StartCrParamsUnit();
    StartLocalizeUnit();
    LoadGlobalLocalizator();
    StartPluginCryptLogerUnit();
    StartCryptLogerConnectorsUnit();
    StartRCPExecutorUnit();
    Object_ = new TRemoteCryptoProviderExecuter(nullptr);
    TRemoteCryptoProviderExecuter* o = Object_;
    GDispatcher.Target = o;
    GDispatcher.SetProperty("XMLCryptoParamsData", Variant(std::string(
        R"(<Signs><Sign UID="Fuzz" Engine="Ms Crypto API 2.0"><Params>)"
        R"(<Param Name="CA certificates dir" Value="ca"/>)"
        R"(<Param Name="Abonents cerificates dir" Value="ab"/>)"
        R"(<Param Name="CRL dir" Value="crl"/>)"
        R"(<Param Name="Hash Algorithm" Value="SHA1"/>)"
        R"(<Param Name="User UID Location" Value="2.5.4.3"/>)"
        R"(<Param Name="Container Name Location" Value="2.5.4.3"/>)"
        R"(<Param Name="Verify certificate on sign" Value="No"/>)"
        R"(</Params></Sign></Signs>)")));
    o->AskQuestionOnSign = false;
    FUZZ_CHECK(Call("InitCryptoEngine", {"False"}) == "True");
    // At exit the object goes and the libraries are let go in the program's order, before
    // the statics of the libraries loaded above end (registered after they were loaded).
    std::atexit([] {
      GDispatcher.Target = nullptr;
      delete Object_;
      Object_ = nullptr;
      UnloadCryptoLibrary();
      StopRCPExecutorUnit();
      StopCryptLogerConnectorsUnit();
      StopPluginCryptLogerUnit();
      StopCrParamsUnit();
      StopCrLibCnctrUnit();
      StopCryptoConnectorUnit();
      StopDbugIntfUnit();
    });
    return true;
  }();
  (void)started;
  return *Object_;
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace korvel;
  if (Size < 6) return 0;
  TRemoteCryptoProviderExecuter& object = Object();
  const bool isExport = (Data[0] & 1) != 0;
  // Import codes run 1 to 28, ExportObject codes 1 to 67 and 101 to 103 and 201.
  int32_t code = Data[1];
  if ((Data[0] & 2) == 0) code = isExport ? (code % 72 < 68 ? code % 72 : 101 + code % 72 - 68) : code % 29;
  if (Skipped(isExport, code)) return 0;
  int32_t flags = 0;
  std::memcpy(&flags, Data + 2, sizeof(flags));
  const std::string bytes(reinterpret_cast<const char*>(Data) + 6, Size - 6);
  const std::string mime = bytes.empty() ? std::string() : EncodeMimeString(bytes);
  const std::string result =
      isExport ? Call("ExportCryptoObject", {std::to_string(code), mime, std::to_string(flags)})
               : Call("ImportCryptoObject", {std::to_string(code), std::to_string(flags), mime});
  FUZZ_CHECK(result == "True" || result == "False");
  if (result == "False") FUZZ_CHECK(!Get("LastError").empty());
  if (!isExport && (code == 15 || code == 18 || code == 19 || code == 20)) {
    FUZZ_CHECK(result == "False");
    FUZZ_CHECK(object.GetLastErrorCode() == kSignerErrWrongArgument);
  }
  FUZZ_CHECK(object.CurrentData.size() <= static_cast<size_t>(kMaxEngineBufferSize));
  return 0;
}
