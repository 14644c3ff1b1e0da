// The crypto-provider object over a token, driven by method name with scripted dialogs:
// the key request with one PIN question naming the token, a certificate from an outside
// authority imported, signatures checked by openssl and by the object, wrong and cancelled
// PINs, and logins cached per page origin.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "common/Qn_MimeCode.h"
#include "cryptoobject/CryptoObjectTestUtil.h"
#include "crypto/U_JaCartaWorker.h"
#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_Sessions.h"
#include "objects/Localize.h"
#include "platform/LibNames.h"
#include "tokens/TokenTestUtil.h"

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

}  // namespace
}  // namespace korvel::test
