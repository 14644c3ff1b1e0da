// Objects of one page signing many documents at once on a token through korvelhost. Warm:
// the page logs in once, then 6 and then 32 objects sign at the same moment on the one
// cached PKCS#11 session. Cold: the signs are the page's very first commands, and the PIN
// question stays open (as while the user types) until all other signs wait for its answer:
// one question, its answer (the PIN, a cancel) reaches every sign, and the certificate goes
// on the token once. Two pages signing cold at once each have their PIN checked: a wrong
// one signs nothing and leaves the other page's signature alone. Every signature is
// checked by openssl, the token's objects are listed by pkcs11-tool before and after, and
// the token module's call log shows no search or signature that met another on the
// session. Each maker's engine runs over its software token module (named through
// KORVEL_LIB_*), and the Rutoken engine once more over a token whose keys live in softhsm2.
// Beside them: a key pair that is really gone still takes its certificate object off the
// token, and a certificate file outside the page's folders is refused with the engine's
// file error.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <latch>
#include <memory>
#include <ostream>
#include <thread>
#include <tuple>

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
constexpr const char* kOtherOrigin = "http://shop.test";
constexpr const char* kWrongPin = "11112222";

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
        "[Server]", "Domains=bank.test;shop.test", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts",
        "[Server_HTTP]", "Port=" + std::to_string(Http), "[Server_HTTPS]", "Port=" + std::to_string(FreePort()),
        "[Log]", "FileName=" + Home.LogFile()};
    Home.WriteSettings(settings);
    std::filesystem::copy_file(Home.SettingsFile(), Home.ConfigHome() + "/ZIVAD/Korvel/korvelhost_scripted.ini");
    Answers({kPin});
    StartHost();
  }

  // The answers of the PIN questions in their order (an empty one cancels), and of the error
  // boxes of Failing signatures that cannot be made.
  void Answers(const std::vector<std::string>& Pins, int Failing = 2) {
    std::string answers;
    for (const std::string& pin : Pins) answers += pin.empty() ? "InputQuery\t\t0\t\n" : "InputQuery\t\t1\t" + pin + "\n";
    for (int i = 0; i < Failing; ++i) answers += "ThemedMsgBox\t\t1\t\nErrorBox\t\t1\t\n";
    Outside.Write("dialogs.txt", answers + MoreAnswers);
  }

  // korvelhost with the mode's module, a new process: nothing of an earlier run is cached.
  void StartHost() {
    Outside.Write("pin-released", "");
    auto env = Home.Environment();
    for (const std::string& e : TokenEnv) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    env[platform::LibraryOverrideVariable(FMode.LibraryName)] = ModulePath(FMode.Module);
    env["KORVEL_TEST_DIALOGS"] = Outside / "dialogs.txt";
    env["KORVEL_TEST_DIALOG_RECORD"] = Outside / "dialog-record.txt";
    env["KORVEL_TEST_DIALOG_HOLD"] = Outside / "pin-released";
    env["KORVEL_LIB_KEYFORGE_DLL"] = Outside / "missing-keyforge.so";
    Program = std::make_unique<ChildProgram>(ScriptedHostPath(), std::vector<std::string>{}, env,
                                             Home.Root() + "/korvelhost.txt");
    HostPid = std::to_string(Program->Pid());
    ASSERT_TRUE(WaitUntilListening(*Program, {Http})) << ReadText(Home.Root() + "/korvelhost.txt");
  }
  // How often the last korvelhost run called Function of the token module (with Result).
  size_t HostCalls(const std::string& Function, const std::string& Result = "") {
    size_t n = 0;
    std::istringstream lines(ReadFile(Outside / "tokens/calls.log"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(HostPid + " " + Function + " ", 0) == 0 && line.find(Result) != std::string::npos) ++n;
    return n;
  }

  // Ends korvelhost: the run asked PinQuestions PIN questions and no dialog nobody
  // expected. The number of PIN questions.
  size_t StopHost(size_t PinQuestions = 1) {
    ChildProgram exit(ScriptedHostPath(), {"exit"}, HandOverEnvironment(Home.Environment()), Home.Root() + "/exit.txt");
    EXPECT_EQ(exit.Wait(), 0);
    EXPECT_EQ(Program->Wait(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
    Program.reset();
    const std::string record = ReadFile(Outside / "dialog-record.txt");
    const size_t questions = Count(record, "InputQuery\t");
    if (PinQuestions != kAnyNumber) {
      EXPECT_EQ(questions, PinQuestions) << record;
    }
    EXPECT_EQ(Count(record, "FAILURE"), 0u) << record;
    return questions;
  }
  static constexpr size_t kAnyNumber = ~size_t(0);

  void TearDown() override {
    if (Program) StopHost();
  }

  // One command of the page; the reply's Result ("" when the reply is not a JSON object).
  std::string Post(const nlohmann::json& Command, std::string* NewID = nullptr, const std::string& Origin = kOrigin) {
    const std::string body = Command.dump();
    const int fd = Connect(Http);
    timeval limit{300, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SendRaw(fd, std::string("POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: ") + Origin +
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
                   const std::vector<std::pair<std::string, std::string>>& Args, const std::string& Origin = kOrigin) {
    nlohmann::json params = nlohmann::json::array();
    for (const auto& [name, value] : Args) params.push_back({{name, value}});
    return Post(Command(ID, Method, params), nullptr, Origin);
  }
  std::string Get(const std::string& ID, const std::string& Property, const std::string& Origin = kOrigin) {
    return Post(Command(ID, "GetProperty", {{{Property, ""}}}), nullptr, Origin);
  }

  // A new object of the page with the token's sign configuration (the certificate as
  // SelfCert) and no question before signing; its ID.
  std::string NewObject(const std::string& Certificate, const std::string& Origin = kOrigin,
                        const std::string& MoreParams = "") {
    std::string params = "<Param Name=\"Key name\" Value=\"pay\"/><Param Name=\"Token serial number\" Value=\"" +
                         std::string(kSerial) +
                         "\"/><Param Name=\"Key request time out\" Value=\"600\"/>"
                         "<Param Name=\"Last operation key time out\" Value=\"600\"/>" +
                         MoreParams;
    const std::string xml = std::string("<Signs><Sign SignNumber=\"1\" Engine=\"") + FMode.Engine +
                            "\"><Params>" + params + "</Params>" +
                            "<SelfCert>" + EncodeMimeString(Certificate) + "</SelfCert>" +
                            "</Sign></Signs>";
    std::string id;
    Post(Command("", "SetProperty", {{{"XMLCryptoParamsData", xml}}}), &id, Origin);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(Post(Command(id, "SetProperty", {{{"AskQuestionOnSign", "0"}}}), nullptr, Origin), "");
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
  void Release(const std::string& ID, const std::string& Origin = kOrigin) {
    Post(Command(ID, "Release", nlohmann::json::array()), nullptr, Origin);
  }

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

  struct TSigns {
    std::vector<std::string> Ids, Origins, Results;
  };
  // Objects of the pages of Origins (one object each) sign their documents at the same
  // moment. With Hold the PIN question stays open, as while the user types, until every
  // other sign waits for its answer.
  TSigns SignAtOnce(const std::vector<std::string>& Origins, const std::string& Certificate, bool Hold) {
    const int n = static_cast<int>(Origins.size());
    TSigns s;
    s.Origins = Origins;
    for (const std::string& origin : Origins) s.Ids.push_back(NewObject(Certificate, origin));
    s.Results.resize(s.Ids.size());
    const size_t waitingBefore = Count(Home.LogText(), kWaitingText);
    if (Hold) std::filesystem::remove(Outside / "pin-released");
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        s.Results[i] = Call(s.Ids[i], "Sign", {{"Data", EncodeMimeString(Document(i))}}, s.Origins[i]);
      });
    if (Hold) {
      // The log names every sign that waits; a bound on the wait lets signs that never
      // wait fail the test instead of hanging it.
      EXPECT_TRUE(WaitUntil([&] { return Count(Home.LogText(), kWaitingText) >= waitingBefore + n - 1; }, 300))
          << Count(Home.LogText(), kWaitingText) - waitingBefore << " of " << n - 1 << " signs wait";
      Outside.Write("pin-released", "");
    }
    for (auto& t : threads) t.join();
    return s;
  }
  TSigns SignAtOnce(int N, const std::string& Certificate, bool Hold = false) {
    return SignAtOnce(std::vector<std::string>(static_cast<size_t>(N), kOrigin), Certificate, Hold);
  }
  static constexpr const char* kWaitingText = "Waiting for the login of another engine of the caller";

  // Sign I answered True and openssl verifies its signature against its document.
  void Verify(const TSigns& S, size_t I) {
    SCOPED_TRACE("signer " + std::to_string(I));
    ASSERT_EQ(S.Results[I], "True") << Get(S.Ids[I], "LastError", S.Origins[I]);
    Outside.Write("data.bin", Document(static_cast<int>(I)));
    Outside.Write("sig.der", DecodeMimeString(Get(S.Ids[I], "MimeSignData", S.Origins[I])));
    std::vector<std::string> verify = {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                       Outside / "sig.der", "-content", Outside / "data.bin", "-CAfile",
                                       Outside / "ca.pem", "-purpose", "any", "-auth_level", "0", "-out",
                                       "/dev/null"};
    if (!FMode.SoftHsm) verify.insert(verify.begin() + 3, {"-engine", "gost"});
    Must(verify);
  }
  void VerifyAll(const TSigns& S) {
    for (size_t i = 0; i < S.Ids.size(); ++i) Verify(S, i);
  }
  void Release(const TSigns& S) {
    for (size_t i = 0; i < S.Ids.size(); ++i) Release(S.Ids[i], S.Origins[i]);
  }
  // N objects of the page sign N documents at the same moment; every signature is
  // verified against its document by openssl.
  void SignAndVerifyAtOnce(int N, const std::string& Certificate, bool Hold = false) {
    SCOPED_TRACE(std::to_string(N) + " at once");
    const TSigns s = SignAtOnce(N, Certificate, Hold);
    VerifyAll(s);
    Release(s);
  }
  static std::string Document(int I) { return "Платёжное поручение №" + std::to_string(6161 + I); }

  Mode FMode{};
  // Answer lines of further questions, after those of the PIN questions.
  std::string MoreAnswers;
  ProgramHome Home;
  TTempDir Outside;  // the token, the CA and the dialog answers live outside the program's home
  std::vector<std::string> TokenEnv;
  std::string GostCertificate;
  const uint16_t Http = FreePort();
  std::unique_ptr<ChildProgram> Program;
  std::string HostPid;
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

  SignAndVerifyAtOnce(6, certificate);
  SignAndVerifyAtOnce(32, certificate);

  EXPECT_EQ(TokenObjects(), before);
  const std::string calls = ReadFile(Outside / "tokens/calls.log");
  EXPECT_EQ(Count(calls, "C_DestroyObject"), 0u);
  EXPECT_EQ(Count(calls, "CKR_OPERATION_ACTIVE"), 0u);
  EXPECT_EQ(Count(calls, "CKR_OBJECT_HANDLE_INVALID"), 0u);
  EXPECT_EQ(Count(calls, "VIOLATION"), 0u);
}

TEST_F(TokenPageTest, AKeyPairThatIsGoneTakesItsCertificateOffTheTokenOnceNoOtherEngineUsesIt) {
  MoreAnswers = "MessageDlg\t\t1\tYes\n";  // the user agrees to the deletion
  ASSERT_NO_FATAL_FAILURE(Start(kRutoken));
  const std::string certificate = Certificate();
  const std::string id = NewObject(certificate);
  ASSERT_EQ(Call(id, "Sign", {{"Data", EncodeMimeString(Document(0))}}), "True") << Get(id, "LastError");
  ASSERT_EQ(Count(TokenObjects(), "Certificate Object"), 1u);
  // The page deletes the key pair (the user agrees); the next signature finds no pair.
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

TEST_F(TokenPageTest, ACertificateFileOutsideThePagesFoldersIsRefusedWithTheEnginesFileError) {
  ASSERT_NO_FATAL_FAILURE(Start(kRutoken));
  const std::string id = NewObject(GostCertificate, kOrigin,
                                   "<Param Name=\"User certificate file\" Value=\"" + (Outside / "issued.der") + "\"/>");
  EXPECT_EQ(Call(id, "Sign", {{"Data", EncodeMimeString(Document(0))}}), "False");
  const std::string error = Get(id, "LastError");
  EXPECT_NE(error.find("Ошибка при выполнении файловой операции (User certificate file)"), std::string::npos) << error;
  EXPECT_EQ(error.find("Нет ошибок"), std::string::npos) << error;
  Release(id);
  StopHost(0);
}

// The signs are the page's first commands: nothing of the page is cached in korvelhost.
class TokenColdTest : public TokenPageTest, public ::testing::WithParamInterface<Mode> {
 protected:
  // The token, its certificate and korvelhost started afresh with the PIN answers given.
  std::string ColdStart(const std::vector<std::string>& Pins, int Failing = 2) {
    Start(GetParam());
    if (HasFatalFailure()) return {};
    const std::string certificate = Certificate();
    EXPECT_FALSE(certificate.empty());
    StopHost(FMode.SoftHsm ? 1 : 0);  // the softhsm2 key's request asks the PIN
    Answers(Pins, Failing);
    StartHost();
    return certificate;
  }
};

TEST_P(TokenColdTest, APagesFirstSignsAtOnceAskThePinOnceAndPutTheCertificateOnTheTokenOnce) {
  const std::string certificate = ColdStart({kPin});
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = TokenObjects();
  ASSERT_EQ(Count(before, "Certificate Object"), 0u) << before;

  SignAndVerifyAtOnce(6, certificate, true);
  EXPECT_EQ(HostCalls("C_Login"), 1u);
  EXPECT_EQ(HostCalls("C_CreateObject"), 1u);
  StopHost(1);
  const std::string after = TokenObjects();
  EXPECT_EQ(Count(after, "Certificate Object"), 1u) << after;
  EXPECT_EQ(Count(after, "Private Key Object"), Count(before, "Private Key Object")) << after;
  EXPECT_EQ(Count(after, "Public Key Object"), Count(before, "Public Key Object")) << after;

  // Cold again, 32 at once: the certificate on the token serves them all.
  ASSERT_NO_FATAL_FAILURE(StartHost());
  SignAndVerifyAtOnce(32, certificate, true);
  EXPECT_EQ(HostCalls("C_Login"), 1u);
  EXPECT_EQ(HostCalls("C_OpenSession"), 1u);
  EXPECT_EQ(HostCalls("C_CreateObject"), 0u);
  StopHost(1);
  EXPECT_EQ(TokenObjects(), after);
  const std::string calls = ReadFile(Outside / "tokens/calls.log");
  EXPECT_EQ(Count(calls, "C_Logout"), 0u);
  EXPECT_EQ(Count(calls, "C_DestroyObject"), 0u);
  EXPECT_EQ(Count(calls, "CKR_USER_ALREADY_LOGGED_IN"), 0u);
  EXPECT_EQ(Count(calls, "CKR_USER_NOT_LOGGED_IN"), 0u);
  EXPECT_EQ(Count(calls, "CKR_OPERATION_ACTIVE"), 0u);
  EXPECT_EQ(Count(calls, "VIOLATION"), 0u);
}

TEST_P(TokenColdTest, ACancelledPinQuestionEndsEverySignThatWaitsForItWithOneCancel) {
  const std::string certificate = ColdStart({""}, 6);
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = TokenObjects();
  const TSigns s = SignAtOnce(6, certificate, true);
  for (size_t i = 0; i < s.Ids.size(); ++i) {
    EXPECT_EQ(s.Results[i], "False") << i;
    const std::string error = Get(s.Ids[i], "LastError");
    EXPECT_NE(error.find("Ввод пин-кода отменен пользователем"), std::string::npos) << i << ": " << error;
  }
  Release(s);
  EXPECT_EQ(HostCalls("C_Login"), 0u);
  EXPECT_EQ(HostCalls("C_OpenSession"), 0u);
  StopHost(1);
  EXPECT_EQ(TokenObjects(), before);
}

TEST_P(TokenColdTest, TwoPagesSigningColdAtOnceHaveTheirPinsCheckedAndAWrongOneSignsNothing) {
  // The first question answered gets the right PIN, the second a wrong one; the right one
  // once more for the page whose login the wrong PIN ended before it signed.
  const std::string certificate = ColdStart({kPin, kWrongPin, kPin});
  ASSERT_FALSE(HasFatalFailure());
  const TSigns s = SignAtOnce({kOrigin, kOtherOrigin}, certificate, false);
  const size_t signer = s.Results[0] == "True" ? 0 : 1, other = 1 - signer;
  Verify(s, signer);
  EXPECT_EQ(s.Results[other], "False");
  const std::string error = Get(s.Ids[other], "LastError", s.Origins[other]);
  EXPECT_NE(error.find("Неверный PIN-код!"), std::string::npos) << error;
  EXPECT_EQ(Get(s.Ids[other], "MimeSignData", s.Origins[other]), "");
  Release(s);
  // The wrong PIN was tried on the token once.
  EXPECT_EQ(HostCalls("C_Login", "CKR_PIN_INCORRECT"), 1u);
  const size_t questions = StopHost(kAnyNumber);
  EXPECT_GE(questions, 2u);
  EXPECT_LE(questions, 3u);
}

// Two sites with one object each on the same token, a token pulled from a warm engine, and
// a page's deletion of the key pair, each through korvelhost.
class TokenSitesTest : public TokenPageTest, public ::testing::WithParamInterface<Mode> {
 protected:
  std::string SignDocument(const std::string& ID, const std::string& Origin, int I) {
    return Call(ID, "Sign", {{"Data", EncodeMimeString(Document(I))}}, Origin);
  }
  std::string DeleteKeyPair(const std::string& ID) {
    return Call(ID, "ImportCryptoObject", {{"DataType", "17"}, {"Flags", "0"}, {"Data", ""}});
  }
};

TEST_P(TokenSitesTest, TwoSitesSigningInTurnAndAtOnceWithOneObjectEachNeverFailAndAreAskedOnceEach) {
  MoreAnswers = std::string("InputQuery\t\t1\t") + kPin + "\n";  // the second site's PIN
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  const std::string certificate = Certificate();
  ASSERT_FALSE(certificate.empty());
  const std::string bank = NewObject(certificate, kOrigin), shop = NewObject(certificate, kOtherOrigin);
  ASSERT_EQ(SignDocument(bank, kOrigin, 0), "True") << Get(bank, "LastError");
  // The second site's login: the token is logged out and in again.
  ASSERT_EQ(SignDocument(shop, kOtherOrigin, 1), "True") << Get(shop, "LastError", kOtherOrigin);
  int failures = 0;
  for (int i = 0; i < 8; ++i) {
    failures += SignDocument(bank, kOrigin, 0) != "True";
    failures += SignDocument(shop, kOtherOrigin, 1) != "True";
  }
  EXPECT_EQ(failures, 0) << Get(bank, "LastError");
  // The same at once, a bounded number of signs on each side.
  std::atomic<int> failed{0};
  std::vector<std::thread> sides;
  for (const auto& [id, origin, document] :
       {std::tuple{bank, std::string(kOrigin), 0}, std::tuple{shop, std::string(kOtherOrigin), 1}})
    sides.emplace_back([&, id, origin, document] {
      for (int i = 0; i < 10; ++i) failed += SignDocument(id, origin, document) != "True";
    });
  for (auto& t : sides) t.join();
  EXPECT_EQ(failed.load(), 0);
  TSigns last;
  last.Ids = {bank, shop};
  last.Origins = {kOrigin, kOtherOrigin};
  last.Results = {"True", "True"};
  VerifyAll(last);
  Release(last);
  EXPECT_EQ(HostCalls("C_Logout"), 1u);
  StopHost(2);
  const std::string calls = ReadFile(Outside / "tokens/calls.log");
  EXPECT_EQ(Count(calls, "C_DestroyObject"), 0u);
  EXPECT_EQ(Count(calls, "VIOLATION"), 0u);
  const std::string objects = TokenObjects();
  EXPECT_EQ(Count(objects, "Certificate Object"), 1u) << objects;
  EXPECT_EQ(Count(objects, "Private Key Object"), 1u) << objects;
}

TEST_P(TokenSitesTest, APulledTokenFailsWithTheModulesAnswerAndNoQuestionAndPluggedBackSignsAfterOne) {
  MoreAnswers = std::string("InputQuery\t\t1\t") + kPin + "\n";  // plugged back
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  const std::string certificate = Certificate();
  const std::string id = NewObject(certificate);
  ASSERT_EQ(SignDocument(id, kOrigin, 0), "True") << Get(id, "LastError");
  Must({KORVEL_TOKENTOOL, "unplug", "--slot", "0"}, TokenEnv);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(SignDocument(id, kOrigin, 0), "False");
    const std::string error = Get(id, "LastError");
    EXPECT_NE(error.find("Токен отсутствует!"), std::string::npos) << error;
  }
  Must({KORVEL_TOKENTOOL, "plug", "--slot", "0"}, TokenEnv);
  ASSERT_EQ(SignDocument(id, kOrigin, 0), "True") << Get(id, "LastError");
  TSigns s;
  s.Ids = {id};
  s.Origins = {kOrigin};
  s.Results = {"True"};
  Verify(s, 0);
  Release(id);
  StopHost(2);
}

TEST_P(TokenSitesTest, APagesDeletionOfTheKeyPairIsAskedAndOnlyTheUsersYesDeletesIt) {
  MoreAnswers = "MessageDlg\t\t1\tNo\nMessageDlg\t\t1\tYes\n";
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  const std::string certificate = Certificate();
  const std::string id = NewObject(certificate);
  ASSERT_EQ(SignDocument(id, kOrigin, 0), "True") << Get(id, "LastError");
  const std::string before = TokenObjects();
  ASSERT_EQ(Count(before, "Private Key Object"), 1u) << before;
  // No: False, the refusal as the error, the keys as they were; the object signs on.
  EXPECT_EQ(DeleteKeyPair(id), "False");
  const std::string error = Get(id, "LastError");
  EXPECT_NE(error.find("Удаление пары ключей с токена не подтверждено пользователем"), std::string::npos) << error;
  EXPECT_EQ(TokenObjects(), before);
  EXPECT_EQ(SignDocument(id, kOrigin, 0), "True") << Get(id, "LastError");
  // Yes: the two keys go, the certificate stays.
  EXPECT_EQ(DeleteKeyPair(id), "True") << Get(id, "LastError");
  const std::string after = TokenObjects();
  EXPECT_EQ(Count(after, "Private Key Object"), 0u) << after;
  EXPECT_EQ(Count(after, "Public Key Object"), 0u) << after;
  EXPECT_EQ(Count(after, "Certificate Object"), 1u) << after;
  Release(id);
  StopHost(1);
  const std::string record = ReadFile(Outside / "dialog-record.txt");
  EXPECT_EQ(Count(record, "MessageDlg\tУдаление ключа\tСайт «http://bank.test» просит удалить вашу пару ключей с токена."),
            2u)
      << record;
  EXPECT_EQ(Count(record, " (ID: pay)"), 2u) << record;
}

INSTANTIATE_TEST_SUITE_P(Makers, TokenSitesTest,
                         ::testing::Values(kRutoken, Mode{"JaCarta", "JaCartaGOST", "jcPKCS11.dll", "jcPKCS11", false},
                                           Mode{"SoftHsm", "RuTokenECP", "rtPKCS11ECP.dll", "rtpkcs11ecp", true}),
                         [](const ::testing::TestParamInfo<Mode>& I) { return std::string(I.param.Name); });

INSTANTIATE_TEST_SUITE_P(Makers, TokenColdTest,
                         ::testing::Values(kRutoken, Mode{"JaCarta", "JaCartaGOST", "jcPKCS11.dll", "jcPKCS11", false},
                                           Mode{"SoftHsm", "RuTokenECP", "rtPKCS11ECP.dll", "rtpkcs11ecp", true}),
                         [](const ::testing::TestParamInfo<Mode>& I) { return std::string(I.param.Name); });

INSTANTIATE_TEST_SUITE_P(Makers, TokenConcurrencyTest,
                         ::testing::Values(kRutoken,
                                           Mode{"JaCarta", "JaCartaGOST", "jcPKCS11.dll", "jcPKCS11", false},
                                           Mode{"eToken", "eTokenGOST", "jcPKCS11.dll", "jcPKCS11", false},
                                           Mode{"SoftHsm", "RuTokenECP", "rtPKCS11ECP.dll", "rtpkcs11ecp", true}),
                         [](const ::testing::TestParamInfo<Mode>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace korvel::test
