// Signing with a key on a token through the whole road a page takes: HTTP on loopback, the
// JSON command, Base64, the crypto-provider object, the token connector and its Rutoken
// worker, down to the software token module; the PIN is answered once, as a user would type
// it, by a dialog back end that shows no windows. The floor, measured in the same run, is
// the same module called directly with the same key and the same data: the digest on the
// token and C_Sign of it. The goal: the road within twice the floor plus one bare loopback
// request round trip, at 1 KB and at 1 MB; the last line gives road/floor per size and the
// bound each is held to.
//
// The GOST engine is reached through OpenSSL's engine interface, deprecated in OpenSSL 3 but
// the only way the engine is offered.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"
#include "common/DbugIntf.h"
#include "common/Qn_MimeCode.h"
#include "crypto/CrParams.h"
#include "crypto/CryptoConnector.h"
#include "crypto/RCPExecutor.h"
#include "crypto/U_PKCS11_Ext.h"
#include "crypto/U_PKCS11_Templates.h"
#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_Sessions.h"
#include "crypto/U_TokenConnector.h"
#include "objects/Localize.h"
#include "objects/U_ThemedDialogs.h"
#include "objects/U_ThreadDialogs.h"
#include "platform/LibNames.h"

using namespace korvel;
using namespace korvel::bench;
using TClock = std::chrono::steady_clock;

namespace {

constexpr const char* kPin = "531864297";
constexpr const char* kSerial = "00005310";
constexpr const char* kKeyId = "pay";

[[noreturn]] void Die(const std::string& What) {
  std::fprintf(stderr, "bench_token: %s\n", What.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Answers the PIN query with the token's PIN and cancels every other dialog, on the asking
// thread; counts the PIN queries.
class TPinAnswers : public TDialogBackend {
 public:
  bool AnswerUnshown(TThreadDialog& Request) override {
    if (auto* q = dynamic_cast<TThreadInputQuery*>(&Request)) {
      q->Value = kPin;
      q->Result = true;
      ++Asked;
    } else {
      ++Other;
    }
    return true;
  }
  void MessageDlg(TThreadMessageDlg&) override {}
  void InputQuery(TThreadInputQuery&) override {}
  void InputQueryEx(TThreadInputQueryEx&) override {}
  void SelectDirectory(TThreadSelectDirectory&) override {}
  void FileDialog(TThreadFileDialog&) override {}
  void ThemedDialog(TThemedDialog&) override {}
  void ErrorBox(const std::string&, const std::string&) override {}
  std::atomic<int> Asked{0};
  std::atomic<int> Other{0};
};

// The GOST engine's key formats, for reading the token's certificate and checking its
// signatures here.
void LoadGostEngine() {
  ENGINE* e = ENGINE_by_id("gost");
  if (!e || !ENGINE_init(e)) Die("no GOST engine");
  ENGINE_register_pkey_asn1_meths(e);
  ENGINE_register_pkey_meths(e);
  ENGINE_free(e);
}

void Tool(const std::string& Args) {
  const std::string command = std::string(KORVEL_TOKENTOOL) + " " + Args + " >/dev/null";
  if (std::system(command.c_str()) != 0) Die("tokentool " + Args + " failed");
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Field(const std::string& Reply, const std::string& Name) {
  const auto body = Reply.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  try {
    const auto j = nlohmann::json::parse(Reply.substr(body + 4));
    return j.contains(Name) && j[Name].is_string() ? j[Name].get<std::string>() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// The token module called directly: a session of its own on the token's slot, logged in,
// and the private key found by its ID.
class TDirectSigner {
 public:
  explicit TDirectSigner(const std::string& Module) {
    void* lib = dlopen(Module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) Die(std::string("cannot load the token module: ") + dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (!getList || getList(&F) != CKR_OK) Die("no function list");
    // The worker has initialised the module in this process already.
    const CK_RV init = F->C_Initialize(nullptr);
    if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) Die("C_Initialize failed");
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (F->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) Die("no token slot");
    if (F->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &FSession) != CKR_OK)
      Die("C_OpenSession failed");
    const std::string pin = kPin;
    const CK_RV login = F->C_Login(FSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                                   pin.size());
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) Die("C_Login failed");
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::string id = kKeyId;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, id.data(), id.size()}};
    CK_ULONG found = 0;
    if (F->C_FindObjectsInit(FSession, find, 2) != CKR_OK || F->C_FindObjects(FSession, &FKey, 1, &found) != CKR_OK ||
        F->C_FindObjectsFinal(FSession) != CKR_OK || found != 1)
      Die("the private key is not on the token");
  }
  ~TDirectSigner() {
    if (F && FSession) F->C_CloseSession(FSession);
  }
  TDirectSigner(const TDirectSigner&) = delete;
  TDirectSigner& operator=(const TDirectSigner&) = delete;

  // The GOST R 34.11-2012 256 digest of the data on the token, and C_Sign of it.
  void Sign(const std::string& Data) {
    std::string oid = GostR3411_2012_256Oid();
    CK_MECHANISM hash{CKM_GOSTR3411_12_256, oid.data(), oid.size()};
    CK_BYTE digest[64];
    CK_ULONG digestLen = sizeof(digest);
    if (F->C_DigestInit(FSession, &hash) != CKR_OK ||
        F->C_Digest(FSession, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(Data.data())), Data.size(), digest,
                    &digestLen) != CKR_OK)
      Die("C_Digest failed");
    CK_MECHANISM sign{CKM_GOSTR3410, nullptr, 0};
    CK_BYTE signature[128];
    CK_ULONG signatureLen = sizeof(signature);
    if (F->C_SignInit(FSession, &sign, FKey) != CKR_OK ||
        F->C_Sign(FSession, digest, digestLen, signature, &signatureLen) != CKR_OK || signatureLen != 64)
      Die("C_Sign failed");
  }

 private:
  CK_FUNCTION_LIST* F = nullptr;
  CK_SESSION_HANDLE FSession = 0;
  CK_OBJECT_HANDLE FKey = 0;
};

}  // namespace

int main() {
  StartLocalizeUnit();
  StartRCPExecutorUnit();
  StartDbugIntfUnit();
  StartCryptoConnectorUnit();
  StartTokenConnectorUnit();
  StartRuTokenWorkerUnit();
  StartCrParamsUnit();
  LoadGostEngine();
  TPinAnswers answers;
  SetDialogBackend(&answers);
  std::string last;
  {
    TBenchHost host;
    if (!host.Started()) Die("the host did not start");
    const uint16_t port = host.HttpPort();
    const std::string dir = host.Folder();
    std::filesystem::create_directories(dir + "/tokens");
    setenv("KORVEL_TOKENS_HOME", (dir + "/tokens").c_str(), 1);
    // The software token is a test fixture, never in a folder searched for a maker's driver.
    setenv(platform::LibraryOverrideVariable("rtPKCS11ECP.dll").c_str(), KORVEL_RUTOKEN_MODULE, 1);
    Tool(std::string("create --slot 0 --serial ") + kSerial + " --pin " + kPin);
    Tool(std::string("genkey --slot 0 --algorithm gost2012-256 --id ") + kKeyId + " --label " + kKeyId +
         " --cert-out " + dir + "/self.pem");
    X509* cert = nullptr;
    if (FILE* f = std::fopen((dir + "/self.pem").c_str(), "r")) {
      cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
    if (!cert) Die("no certificate from tokentool");
    std::string der(static_cast<size_t>(i2d_X509(cert, nullptr)), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);

    const std::string xml = std::string(R"(<Signs><Sign SignNumber="1" Engine="RuTokenECP"><Params>)") +
                            R"(<Param Name="Key name" Value=")" + kKeyId + R"("/>)" +
                            R"(<Param Name="Token serial number" Value=")" + kSerial + R"("/>)" +
                            R"(<Param Name="Key request time out" Value="300"/>)" +
                            R"(<Param Name="Last operation key time out" Value="300"/>)" + "</Params><SelfCert>" +
                            EncodeMimeString(der) + "</SelfCert></Sign></Signs>";
    const nlohmann::json create = {{"ID", ""},
                                   {"Plugin", "ZIZazovaVurevaRazazari"},
                                   {"Method", "SetProperty"},
                                   {"Params", {{{"XMLCryptoParamsData", xml}}}}};
    const std::string id = Field(Exchange(port, Post(create.dump())), "ID");
    if (id.empty()) Die("the crypto-provider object was not made");
    Exchange(port, Post(R"({"ID":")" + id + R"(","Method":"SetProperty","Params":[{"AskQuestionOnSign":"0"}]})"));

    // The bare round trip of a small request on loopback.
    const double rtt = BareRoundTripMicros();

    std::unique_ptr<TDirectSigner> direct;
    std::printf("%-6s %12s %12s %8s %8s\n", "size", "road us", "C_Sign us", "ratio", "bound");
    std::string ratios, bounds;
    for (size_t size : {size_t{1} << 10, size_t{1} << 20}) {
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
      const std::string request = Post(R"({"ID":")" + id + R"(","Method":"Sign","Params":[{"Data":")" +
                                       EncodeMimeString(data) + R"("}]})");
      // The first signature (at the first size it asks the PIN and logs in) is checked.
      const std::string reply = Exchange(port, request);
      if (Field(reply, "Result") != "True") Die("the road did not sign: " + reply.substr(0, 300));
      {
        const std::string sig = DecodeMimeString(Field(
            Exchange(port, Post(R"({"ID":")" + id + R"(","Method":"GetProperty","Params":[{"MimeSignData":""}]})")),
            "Result"));
        const unsigned char* s = reinterpret_cast<const unsigned char*>(sig.data());
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &s, static_cast<long>(sig.size()));
        BIO* content = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
        // The certificate is the token's own self-signed one: the signature is checked, not a chain.
        STACK_OF(X509)* signer = sk_X509_new_null();
        sk_X509_push(signer, cert);
        const bool ok =
            cms && CMS_verify(cms, signer, nullptr, content, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
        sk_X509_free(signer);
        BIO_free(content);
        CMS_ContentInfo_free(cms);
        if (!ok) Die("the road's signature does not verify");
      }
      if (!direct) direct = std::make_unique<TDirectSigner>(platform::MapLibraryName("rtPKCS11ECP.dll"));
      const int rounds = size <= (1 << 10) ? 200 : 20;
      std::vector<double> road, floor;
      for (int r = 0; r < rounds; ++r) {
        auto t0 = TClock::now();
        Exchange(port, request);
        road.push_back(std::chrono::duration<double, std::micro>(TClock::now() - t0).count());
        t0 = TClock::now();
        direct->Sign(data);
        floor.push_back(std::chrono::duration<double, std::micro>(TClock::now() - t0).count());
      }
      const double r = Median(road), f = Median(floor);
      const double bound = 2 + rtt / f;
      char label[16];
      std::snprintf(label, sizeof(label), size >= (1 << 20) ? "%zuMB" : "%zuKB", size >= (1 << 20) ? size >> 20 : size >> 10);
      std::printf("%-6s %12.0f %12.0f %8.3f %8.3f%s\n", label, r, f, r / f, bound, r / f <= bound ? "" : "  over");
      char part[48];
      std::snprintf(part, sizeof(part), " %s %.3f", label, r / f);
      ratios += part;
      std::snprintf(part, sizeof(part), "%s%.3f", bounds.empty() ? "" : " ", bound);
      bounds += part;
    }
    std::printf("round trip %.0f us, PIN asked %d time(s), other dialogs %d\n", rtt, answers.Asked.load(),
                answers.Other.load());
    direct.reset();
    X509_free(cert);
    last = "bench_token: road/C_Sign" + ratios + " (goal <= 2 + round trip/C_Sign: " + bounds + ")";
  }
  FinalizeSessions();
  SetDialogBackend(nullptr);
  StopCrParamsUnit();
  StopTokenConnectorUnit();
  StopCryptoConnectorUnit();
  StopDbugIntfUnit();
  StopRCPExecutorUnit();
  StopLocalizeUnit();
  std::printf("%s\n", last.c_str());
  return 0;
}
