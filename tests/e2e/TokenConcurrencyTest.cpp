// One page signing many documents at once on a token through korvelhost: the page logs in
// once, then 6 and then 32 objects of the same page sign at the same moment on the one
// cached PKCS#11 session. Every signature is checked by openssl, the token's objects are
// listed by pkcs11-tool before and after (nothing made, nothing removed), and the token
// module's call log shows no search or signature that met another on the session. Each
// maker's engine runs over its software token module (named through KORVEL_LIB_*), and the
// Rutoken engine once more over a token whose keys live in softhsm2. Beside them: a key
// pair that is really gone still takes its certificate object off the token.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <latch>
#include <memory>
#include <ostream>
#include <thread>

#include "common/Qn_MimeCode.h"
#include "TokenPageUtil.h"
#include "support/HostTestUtil.h"
#include "platform/LibNames.h"
#include "support/ProgramTestUtil.h"
#include "support/TestFiles.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

constexpr const char* kPin = "531864209";
constexpr const char* kSerial = "00006161";
constexpr const char* kOrigin = "http://bank.test";

struct Mode {
  const char* Name;
  const char* Engine;       // the engine type of the sign configuration
  const char* LibraryName;  // the maker's library as the program names it
  const char* Module;       // the software token module that stands in for it
  bool SoftHsm;             // the token's keys live in softhsm2 (RSA)
};

void PrintTo(const Mode& M, std::ostream* Out) { *Out << M.Name; }

constexpr Mode kRutoken{"Rutoken", "RuTokenECP", "rtPKCS11ECP.dll", "rtpkcs11ecp", false};

class TokenPageTest : public ::testing::Test {
 protected:
  // The token of the mode, the test CA and korvelhost with the mode's module.
  void Start(const Mode& M) {
    FMode = M;
    std::filesystem::create_directories(Outside / "tokens");
    TokenEnv = {"KORVEL_TOKENS_HOME=" + (Outside / "tokens")};
    if (FMode.SoftHsm) {
      Outside.Write("hsm/tokens/.keep", "");
      const std::string conf = Outside.Write("hsm/softhsm2.conf", "directories.tokendir = " + (Outside / "hsm/tokens") +
                                                                      "\nobjectstore.backend = file\nlog.level = ERROR\n");
      TokenEnv.push_back("SOFTHSM2_CONF=" + conf);
      Must({"softhsm2-util", "--init-token", "--free", "--label", "backing", "--pin", kPin, "--so-pin", "87654321"},
           TokenEnv);
      Must({KORVEL_TOKENTOOL, "create", "--slot", "0", "--serial", kSerial, "--pin", kPin, "--backing", SoftHsmPath(),
            "--backing-token", "backing"},
           TokenEnv);
    } else {
      GostCertificate = GostTokenWithCertificate(Outside, TokenEnv, kSerial, kPin, "0x6161AB");
    }

    const std::vector<std::string> settings = {
        "[Server]", "Domains=bank.test", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts", "[Server_HTTP]",
        "Port=" + std::to_string(Http), "[Server_HTTPS]", "Port=" + std::to_string(FreePort()), "[Log]",
        "FileName=" + Home.LogFile()};
    Home.WriteSettings(settings);
    std::filesystem::copy_file(Home.SettingsFile(), Home.ConfigHome() + "/ZIVAD/Korvel/korvelhost_scripted.ini");
    // One PIN question; the error boxes of signatures that cannot be made.
    std::string answers = std::string("InputQuery\t\t1\t") + kPin + "\n";
    for (int i = 0; i < 2; ++i) answers += "ThemedMsgBox\t\t1\t\nErrorBox\t\t1\t\n";
    Outside.Write("dialogs.txt", answers);

    auto env = Home.Environment();
    for (const std::string& e : TokenEnv) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    env[platform::LibraryOverrideVariable(FMode.LibraryName)] = ModulePath(FMode.Module);
    env["KORVEL_TEST_DIALOGS"] = Outside / "dialogs.txt";
    env["KORVEL_TEST_DIALOG_RECORD"] = Outside / "dialog-record.txt";
    env["KORVEL_LIB_KEYFORGE_DLL"] = Outside / "missing-keyforge.so";
    Program = std::make_unique<ChildProgram>(ScriptedHostPath(), std::vector<std::string>{}, env,
                                             Home.Root() + "/korvelhost.txt");
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(Http); })) << ReadText(Home.Root() + "/korvelhost.txt");
  }

  void TearDown() override {
    if (!Program) return;
    ChildProgram exit(ScriptedHostPath(), {"exit"}, Home.Environment(), Home.Root() + "/exit.txt");
    EXPECT_EQ(exit.Wait(), 0);
    EXPECT_EQ(Program->Wait(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
    // One PIN question for the whole page, and no dialog that nobody expected.
    const std::string record = ReadFile(Outside / "dialog-record.txt");
    EXPECT_EQ(Count(record, "InputQuery\t"), 1u) << record;
    EXPECT_EQ(Count(record, "FAILURE"), 0u) << record;
  }

  // One command of the page; the reply's Result ("" when the reply is not a JSON object).
  std::string Post(const nlohmann::json& Command, std::string* NewID = nullptr) {
    const std::string body = Command.dump();
    const int fd = Connect(Http);
    timeval limit{300, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SendRaw(fd, std::string("POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: ") + kOrigin +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    const std::string raw = ReadAll(fd);
    close(fd);
    const size_t end = raw.find("\r\n\r\n");
    const auto reply = nlohmann::json::parse(end == std::string::npos ? "" : raw.substr(end + 4), nullptr, false);
    if (!reply.is_object()) return "<no reply: " + raw + ">";
    if (NewID) *NewID = reply.value("ID", "");
    const auto& r = reply["Result"];
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
  static nlohmann::json Command(const std::string& ID, const std::string& Method, nlohmann::json Params) {
    return {{"ID", ID}, {"Plugin", ID.empty() ? "ZIZazovaVurevaRazazari" : ""}, {"Method", Method},
            {"Params", std::move(Params)}};
  }
  std::string Call(const std::string& ID, const std::string& Method,
                   const std::vector<std::pair<std::string, std::string>>& Args) {
    nlohmann::json params = nlohmann::json::array();
    for (const auto& [name, value] : Args) params.push_back({{name, value}});
    return Post(Command(ID, Method, params));
  }
  std::string Get(const std::string& ID, const std::string& Property) {
    return Post(Command(ID, "GetProperty", {{{Property, ""}}}));
  }

  // A new object of the page with the token's sign configuration (the certificate as
  // SelfCert) and no question before signing; its ID.
  std::string NewObject(const std::string& Certificate) {
    std::string params = "<Param Name=\"Key name\" Value=\"pay\"/><Param Name=\"Token serial number\" Value=\"" +
                         std::string(kSerial) +
                         "\"/><Param Name=\"Key request time out\" Value=\"600\"/>"
                         "<Param Name=\"Last operation key time out\" Value=\"600\"/>";
    const std::string xml = std::string("<Signs><Sign SignNumber=\"1\" Engine=\"") + FMode.Engine +
                            "\"><Params>" + params + "</Params>" +
                            "<SelfCert>" + EncodeMimeString(Certificate) + "</SelfCert>" +
                            "</Sign></Signs>";
    std::string id;
    Post(Command("", "SetProperty", {{{"XMLCryptoParamsData", xml}}}), &id);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(Post(Command(id, "SetProperty", {{{"AskQuestionOnSign", "0"}}})), "");
    return id;
  }

  // The certificate of the token's key, issued by the test CA: the GOST key's self-signed
  // certificate issued again, or for the softhsm2 token a new RSA key pair requested by
  // the page (the only PIN question).
  std::string Certificate() {
    if (FMode.SoftHsm) {
      // No sign configuration yet: the engine by its type, with the key's parameters.
      std::string id;
      Post(Command("", "SetProperty", {{{"AskQuestionOnSign", "0"}}}), &id);
      EXPECT_EQ(Call(id, "InitCryptoEngineByType", {{"Type", FMode.Engine}}), "True") << Get(id, "LastError");
      for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
               {"Token serial number", kSerial}, {"Key gen - Algorithm", "3"}, {"Key gen - Key name", "pay"},
               {"Key gen - Common name", "Payer"}, {"Key request time out", "600"},
               {"Last operation key time out", "600"}})
        EXPECT_EQ(Call(id, "SetCryptoParamValue", {{"Name", name}, {"Value", value}}), "True");
      EXPECT_EQ(Call(id, "ExportCryptoObject", {{"DataType", "11"}, {"ParamData", ""}, {"Flags", "0"}}), "True")
          << Get(id, "LastError");
      const std::string request = DecodeMimeString(Get(id, "MimeCurrentData"));
      Release(id);
      return IssueCertificate(Outside, request, false, "0x6161AB");
    }
    return GostCertificate;
  }
  void Release(const std::string& ID) { Post(Command(ID, "Release", nlohmann::json::array())); }

  // Every object of the token as pkcs11-tool lists it after a login.
  std::string TokenObjects() {
    std::vector<std::string> env = TokenEnv;
#ifdef KORVEL_ASAN_RUNTIME
    // The module carries the sanitizers; pkcs11-tool does not.
    env.push_back("LD_PRELOAD=" KORVEL_ASAN_RUNTIME);
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
#endif
    return Must({"pkcs11-tool", "--module", ModulePath(FMode.Module), "--login", "--pin", kPin, "-O"}, env);
  }

  // N objects of the page sign N documents at the same moment; every signature is
  // verified against its document by openssl.
  void SignAtOnce(int N, const std::string& Certificate) {
    SCOPED_TRACE(std::to_string(N) + " at once");
    std::vector<std::string> ids;
    for (int i = 0; i < N; ++i) ids.push_back(NewObject(Certificate));
    std::vector<std::string> results(N);
    std::latch start(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = Call(ids[i], "Sign", {{"Data", EncodeMimeString(Document(i))}});
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < N; ++i) {
      SCOPED_TRACE("signer " + std::to_string(i));
      ASSERT_EQ(results[i], "True") << Get(ids[i], "LastError");
      Outside.Write("data.bin", Document(i));
      Outside.Write("sig.der", DecodeMimeString(Get(ids[i], "MimeSignData")));
      std::vector<std::string> verify = {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                         Outside / "sig.der", "-content", Outside / "data.bin", "-CAfile",
                                         Outside / "ca.pem", "-purpose", "any", "-auth_level", "0", "-out",
                                         "/dev/null"};
      if (!FMode.SoftHsm) verify.insert(verify.begin() + 3, {"-engine", "gost"});
      Must(verify);
    }
    for (const auto& id : ids) Release(id);
  }
  static std::string Document(int I) { return "Платёжное поручение №" + std::to_string(6161 + I); }

  Mode FMode{};
  ProgramHome Home;
  TTempDir Outside;  // the token, the CA and the dialog answers live outside the program's home
  std::vector<std::string> TokenEnv;
  std::string GostCertificate;
  const uint16_t Http = FreePort();
  std::unique_ptr<ChildProgram> Program;
};

class TokenConcurrencyTest : public TokenPageTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(TokenConcurrencyTest, ObjectsOfOnePageSignAtOnceOnOneSessionAndLeaveTheTokenAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  const std::string certificate = Certificate();
  ASSERT_FALSE(certificate.empty());
  // The first signature logs the page in and puts the certificate on the token.
  const std::string first = NewObject(certificate);
  ASSERT_EQ(Call(first, "Sign", {{"Data", EncodeMimeString(Document(0))}}), "True") << Get(first, "LastError");
  Release(first);
  const std::string before = TokenObjects();
  ASSERT_EQ(Count(before, "Certificate Object"), 1u) << before;

  SignAtOnce(6, certificate);
  SignAtOnce(32, certificate);

  EXPECT_EQ(TokenObjects(), before);
  const std::string calls = ReadFile(Outside / "tokens/calls.log");
  EXPECT_EQ(Count(calls, "C_DestroyObject"), 0u);
  EXPECT_EQ(Count(calls, "CKR_OPERATION_ACTIVE"), 0u);
  EXPECT_EQ(Count(calls, "CKR_OBJECT_HANDLE_INVALID"), 0u);
  EXPECT_EQ(Count(calls, "VIOLATION"), 0u);
}

TEST_F(TokenPageTest, AKeyPairThatIsGoneTakesItsCertificateOffTheTokenOnceNoOtherEngineUsesIt) {
  ASSERT_NO_FATAL_FAILURE(Start(kRutoken));
  const std::string certificate = Certificate();
  const std::string id = NewObject(certificate);
  ASSERT_EQ(Call(id, "Sign", {{"Data", EncodeMimeString(Document(0))}}), "True") << Get(id, "LastError");
  ASSERT_EQ(Count(TokenObjects(), "Certificate Object"), 1u);
  // The page deletes the key pair; the next signature finds no pair.
  ASSERT_EQ(Call(id, "ImportCryptoObject", {{"DataType", "17"}, {"Flags", "0"}, {"Data", ""}}), "True")
      << Get(id, "LastError");
  // While the first object's engine still holds the certificate, the failing signature
  // of another object of the page leaves it on the token.
  const std::string other = NewObject(certificate);
  EXPECT_EQ(Call(other, "Sign", {{"Data", EncodeMimeString(Document(1))}}), "False");
  EXPECT_NE(Get(other, "LastError").find("Не найдена пара ключей"), std::string::npos) << Get(other, "LastError");
  EXPECT_EQ(Count(TokenObjects(), "Certificate Object"), 1u);
  // Its last user signs in vain and removes it.
  Release(id);
  EXPECT_EQ(Call(other, "Sign", {{"Data", EncodeMimeString(Document(1))}}), "False");
  EXPECT_NE(Get(other, "LastError").find("Не найдена пара ключей"), std::string::npos) << Get(other, "LastError");
  const std::string after = TokenObjects();
  EXPECT_EQ(Count(after, "Certificate Object"), 0u) << after;
  EXPECT_EQ(Count(after, "Private Key Object"), 0u) << after;
  EXPECT_EQ(Count(ReadFile(Outside / "tokens/calls.log"), "C_DestroyObject"), 3u);  // two keys, one certificate
  Release(other);
}

INSTANTIATE_TEST_SUITE_P(Makers, TokenConcurrencyTest,
                         ::testing::Values(kRutoken,
                                           Mode{"JaCarta", "JaCartaGOST", "jcPKCS11.dll", "jcPKCS11", false},
                                           Mode{"eToken", "eTokenGOST", "jcPKCS11.dll", "jcPKCS11", false},
                                           Mode{"SoftHsm", "RuTokenECP", "rtPKCS11ECP.dll", "rtpkcs11ecp", true}),
                         [](const ::testing::TestParamInfo<Mode>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace korvel::test
