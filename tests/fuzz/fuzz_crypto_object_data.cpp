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
// The certificate selection loads the selection library and lets it go again on every
// call. The target holds it loaded for the whole run (a library unloaded under libFuzzer
// leaves its coverage counters behind, which the fuzzer goes on touching), registers a
// chooser that answers the first certificate, as a user picking one would, and puts a
// certificate of its own into the user's store MY, so that there is one to choose.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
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
#include "korvel/CertChooser.h"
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

// Stands in for the user in the selection dialog: the first certificate offered.
int ChooseFirst(void*, const PCCERT_CONTEXT*, DWORD count, LPCWSTR, LPCWSTR, HWND) { return count ? 0 : -1; }

// Loads the selection library for the rest of the process (never closed, and kept mapped
// past any other handle's dlclose) and registers the chooser in it.
void HoldSelectionLibrary() {
  void* lib = dlopen(KORVEL_FUZZ_CRYPTUI, RTLD_NOW | RTLD_NODELETE);
  if (!lib) std::fprintf(stderr, "%s\n", dlerror());
  FUZZ_CHECK(lib != nullptr);
  auto set = reinterpret_cast<PFN_KorvelSetCertificateChooser>(dlsym(lib, "KorvelSetCertificateChooser"));
  FUZZ_CHECK(set != nullptr);
  set(&ChooseFirst, nullptr);
}

// A self-signed certificate (RSA 2048, a year from now), DER.
std::vector<uint8_t> MakeCertificate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  FUZZ_CHECK(key && x);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz user"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  FUZZ_CHECK(X509_sign(x, key, EVP_sha256()) > 0);
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  FUZZ_CHECK(len > 0);
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Puts a certificate into the store MY through the CryptoAPI library the engine loaded.
void PutCertificateIntoMy() {
  void* capi = dlopen(KORVEL_FUZZ_CAPI, RTLD_NOW | RTLD_NOLOAD);
  FUZZ_CHECK(capi != nullptr);
  auto open = reinterpret_cast<PFN_CertOpenSystemStoreA>(dlsym(capi, "CertOpenSystemStoreA"));
  auto create = reinterpret_cast<PFN_CertCreateCertificateContext>(dlsym(capi, "CertCreateCertificateContext"));
  auto add = reinterpret_cast<PFN_CertAddCertificateContextToStore>(dlsym(capi, "CertAddCertificateContextToStore"));
  auto release = reinterpret_cast<PFN_CertFreeCertificateContext>(dlsym(capi, "CertFreeCertificateContext"));
  auto close = reinterpret_cast<PFN_CertCloseStore>(dlsym(capi, "CertCloseStore"));
  FUZZ_CHECK(open && create && add && release && close);
  const std::vector<uint8_t> der = MakeCertificate();
  HCERTSTORE my = open(0, "MY");
  PCCERT_CONTEXT cert = create(wincrypt::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
  FUZZ_CHECK(my && cert);
  FUZZ_CHECK(add(my, cert, wincrypt::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  release(cert);
  close(my, 0);
  dlclose(capi);
}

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
    setenv(platform::LibraryOverrideVariable("cryptui.dll").c_str(), KORVEL_FUZZ_CRYPTUI, 1);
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
    HoldSelectionLibrary();
    PutCertificateIntoMy();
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
