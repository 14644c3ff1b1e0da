// The crypto-provider object over a token, driven by method name with scripted dialogs:
// the key request with one PIN question naming the token, a certificate from an outside
// authority imported, signatures checked by openssl and by the object, wrong and cancelled
// PINs, and logins cached per page origin.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/Qn_MimeCode.h"
#include "support/CryptoObjectTestUtil.h"
#include "crypto/U_JaCartaWorker.h"
#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_Sessions.h"
#include "objects/Localize.h"
#include "platform/LibNames.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

constexpr const char* kPin = "246813579";
constexpr const char* kSerial = "00005150";

class TokenObjectTest : public CryptoObjectTest {
 protected:
  void SetUp() override {
    setenv(platform::LibraryOverrideVariable("rtPKCS11ECP.dll").c_str(),
           (std::string(KORVEL_TOKEN_LIBRARY_DIR) + "/librtpkcs11ecp.so").c_str(), 1);
    CryptoObjectTest::SetUp();
    StartRuTokenWorkerUnit();
    StartJaCartaWorkerUnit();
    Home.Tool({"create", "--slot", "0", "--serial", kSerial, "--pin", kPin, "--retries", "3"});
  }
  void TearDown() override {
    FinalizeSessions();
    CryptoObjectTest::TearDown();
    EXPECT_EQ(FDialogs.UnusedAnswers(), 0u);
  }

  // A new object of the page Origin with an engine of the Rutoken worker and its
  // parameters (a key request comes before any certificate, so no configuration UID is
  // checked).
  void NewTokenObject(const std::string& Origin = "https://bank.test") {
    NewObject();
    FObject->GetControlInfo()->Origin = Origin;
    ASSERT_EQ(Call("InitCryptoEngineByType", {"RuTokenECP"}), "True") << Get("LastError");
    const std::pair<const char*, const char*> params[] = {
        {"Token serial number", kSerial},  {"Key name", "pay"},
        {"Key gen - Key name", "pay"},     {"Key gen - Common name", "Payer"},
        {"Key request time out", "300"},   {"Last operation key time out", "300"}};
    for (const auto& [name, value] : params) ASSERT_EQ(Call("SetCryptoParamValue", {name, value}), "True");
    Set("AskQuestionOnSign", "0");
  }
  // The command runs on a thread of its own, as the host runs it, while the test's thread
  // serves as the main thread that shows the dialogs.
  std::string Run(const std::string& Name, const std::vector<std::string>& Args) {
    std::atomic<bool> done{false};
    std::string result;
    std::thread command([&] {
      result = Call(Name, Args);
      done = true;
    });
    FMain.RunUntil([&] { return done.load(); });
    command.join();
    return result;
  }
  static std::string Prompt() {
    return GlobalLocalizator()->GetLocalResource("AXRCP_LABEL_TYPEPINCODEFORKEY") + " " + kSerial;
  }
  void AnswerPin(const std::string& Pin) { FDialogs.Answer({TDialogKind::InputQuery, Prompt(), mrOk, true, Pin}); }
  size_t PinDialogs() const {
    size_t n = 0;
    for (const auto& r : FDialogs.Records()) n += r.Kind == TDialogKind::InputQuery && r.Text == Prompt();
    return n;
  }
  // The key request, the certificate issued for it and imported; the certificate's DER.
  std::string RequestAndImport() {
    AnswerPin(kPin);
    EXPECT_EQ(Run("ExportCryptoObject", {"11", "", "0"}), "True") << Get("LastError");
    const std::string request = DecodeMimeString(Get("MimeCurrentData"));
    const std::string der = IssueCertificate(Dir, request, true, "0x5150AA");
    EXPECT_EQ(Run("ImportCryptoObject", {"13", "0", EncodeMimeString(der)}), "True") << Get("LastError");
    return der;
  }

  TTokenHome Home;
  TTempDir Dir;
};

TEST_F(TokenObjectTest, RequestCertificateSignAndVerifyWithOnePinQuestion) {
  NewTokenObject();
  AnswerPin(kPin);
  ASSERT_EQ(Run("ExportCryptoObject", {"11", "", "0"}), "True") << Get("LastError");
  EXPECT_EQ(PinDialogs(), 1u);
  const std::string request = DecodeMimeString(Get("MimeCurrentData"));
  Dir.Write("req.der", request);
  const TRun req =
      RunProgram({"openssl", "req", "-engine", "gost", "-inform", "DER", "-in", Dir / "req.der", "-verify", "-noout"});
  EXPECT_EQ(req.Status, 0) << req.Output;

  const std::string der = IssueCertificate(Dir, request, true, "0x5150AA");
  ASSERT_EQ(Run("ImportCryptoObject", {"13", "0", EncodeMimeString(der)}), "True") << Get("LastError");
  const std::string data = "Платёжное поручение №5150";
  ASSERT_EQ(Run("Sign", {EncodeMimeString(data)}), "True") << Get("LastError");
  const std::string signature = DecodeMimeString(Get("MimeSignData"));
  Dir.Write("sig.der", signature);
  Dir.Write("data.bin", data);
  const TRun cms = RunProgram({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
                               Dir / "sig.der", "-content", Dir / "data.bin", "-CAfile", Dir / "ca.pem", "-purpose",
                               "any", "-out", "/dev/null"});
  EXPECT_EQ(cms.Status, 0) << cms.Output;
  EXPECT_EQ(PinDialogs(), 1u);

  EXPECT_EQ(Run("VerifyData", {data, Get("MimeSignData")}), "True") << Get("LastError");
  EXPECT_EQ(Get("CurrentUID"), "5150AA");
  EXPECT_EQ(Run("VerifyData", {data + ".", Get("MimeSignData")}), "False");
  EXPECT_EQ(Get("LastErrorCode"), std::to_string(0xC0));
}

TEST_F(TokenObjectTest, AWrongPinCostsOneRetryAndTheRightOneThenSigns) {
  NewTokenObject();
  RequestAndImport();
  // A new object of the same page finds the login cached: log the token out first by
  // dropping every cached session.
  FinalizeSessions();
  NewTokenObject("https://other.test");
  ASSERT_EQ(Run("ImportCryptoObject", {"13", "0", EncodeMimeString(ReadFile(Dir / "issued.der"))}), "True");
  AnswerPin("11111111");
  EXPECT_EQ(Run("Sign", {EncodeMimeString("x")}), "False");
  EXPECT_NE(Get("LastError").find("Неверный PIN-код!"), std::string::npos) << Get("LastError");
  AnswerPin(kPin);
  EXPECT_EQ(Run("Sign", {EncodeMimeString("x")}), "True") << Get("LastError");
  EXPECT_EQ(PinDialogs(), 3u);

  FinalizeSessions();
  NewTokenObject("https://third.test");
  FDialogs.Answer({TDialogKind::InputQuery, Prompt(), mrCancel, false});
  EXPECT_EQ(Run("ExportCryptoObject", {"33", "", "0"}), "False");
  EXPECT_NE(Get("LastError").find(GlobalLocalizator()->GetLocalResource("Token_Err_WE_PIN_CANCEL")), std::string::npos)
      << Get("LastError");
}

TEST_F(TokenObjectTest, AnotherPageIsAskedForThePinAndTheSamePageIsNot) {
  NewTokenObject("https://bank.test");
  AnswerPin(kPin);
  ASSERT_EQ(Run("ExportCryptoObject", {"33", "", "0"}), "True") << Get("LastError");
  EXPECT_EQ(DecodeMimeString(Get("MimeCurrentData")), "5150");
  NewTokenObject("https://bank.test");
  ASSERT_EQ(Run("ExportCryptoObject", {"33", "", "0"}), "True") << Get("LastError");
  EXPECT_EQ(PinDialogs(), 1u);
  NewTokenObject("https://elsewhere.test");
  AnswerPin(kPin);
  ASSERT_EQ(Run("ExportCryptoObject", {"33", "", "0"}), "True") << Get("LastError");
  EXPECT_EQ(PinDialogs(), 2u);
}

// The token list answers True also with no token at all: the list is then empty.
TEST_F(TokenObjectTest, TheTokenListIsTrueWithZeroOneAndTwoTokens) {
  const struct {
    const char* Name;
    std::vector<std::string> Tool;  // what changes on the tokens before the case
    std::vector<std::string> Serials;
  } cases[] = {
      {"no token", {"unplug", "--slot", "0"}, {}},
      {"one token", {"plug", "--slot", "0"}, {"5150"}},
      {"two tokens", {"create", "--slot", "1", "--serial", "00005151", "--pin", kPin}, {"5150", "5151"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Home.Tool(c.Tool);
    NewTokenObject();
    ASSERT_EQ(Run("ExportCryptoObject", {"36", "", "0"}), "True") << Get("LastError");
    EXPECT_EQ(Get("LastError"), "");
    const std::string list = DecodeMimeString(Get("MimeCurrentData"));
    std::vector<std::string> lines;
    for (size_t start = 0; !list.empty() && start <= list.size();) {
      const size_t end = std::min(list.find(';', start), list.size());
      lines.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(lines.size(), c.Serials.size()) << list;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.Serials[i] + ",", 0), 0u) << lines[i];
  }
  // A failed export leaves nothing of the list behind.
  EXPECT_EQ(Run("ExportCryptoObject", {"99", "", "0"}), "False");
  EXPECT_EQ(Get("MimeCurrentData"), "");
  EXPECT_EQ(PinDialogs(), 0u);
}

// Data objects of the page: a label that is on the token gives its value, a label that is
// not gives an empty True, and a deletion (Flags 1) answers True with the objects gone.
TEST_F(TokenObjectTest, DataObjectsAreReadMissedAndDeletedWithTrue) {
  NewTokenObject();
  AnswerPin(kPin);
  ASSERT_EQ(Run("ExportCryptoObject", {"33", "", "0"}), "True") << Get("LastError");  // the login
  for (const char* line : {"account\t40702810900000000001", "account\t40702810900000000001", "other\tостаётся"})
    ASSERT_EQ(Run("ImportCryptoObject", {"27", "0", EncodeMimeString(line)}), "True") << Get("LastError");
  const struct {
    const char* Label;
    const char* Flags;
    const char* Value;
  } cases[] = {
      {"account", "0", "40702810900000000001"},
      {"missing", "0", ""},
      {"account", "1", ""},  // both objects of the label go
      {"account", "0", ""},
      {"other", "0", "остаётся"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Label) + " flags " + c.Flags);
    ASSERT_EQ(Run("ExportCryptoObject", {"67", EncodeMimeString(c.Label), c.Flags}), "True") << Get("LastError");
    EXPECT_EQ(Get("LastError"), "");
    EXPECT_EQ(DecodeMimeString(Get("MimeCurrentData")), c.Value);
  }
  std::vector<std::string> env;
#ifdef KORVEL_ASAN_RUNTIME
  // The module carries the sanitizers; pkcs11-tool does not.
  env = {"LD_PRELOAD=" KORVEL_ASAN_RUNTIME, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
#endif
  const TRun objects = RunProgram(
      {"pkcs11-tool", "--module", ModulePath("rtpkcs11ecp"), "--login", "--pin", kPin, "-O", "--type", "data"}, env);
  ASSERT_EQ(objects.Status, 0) << objects.Output;
  EXPECT_EQ(Count(objects.Output, "'account'"), 0u) << objects.Output;
  EXPECT_EQ(Count(objects.Output, "'other'"), 1u) << objects.Output;
  EXPECT_EQ(PinDialogs(), 1u);
}

}  // namespace
}  // namespace korvel::test
