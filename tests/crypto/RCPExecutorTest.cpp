// The crypto-provider object through the dispatcher by name: its name tables, a whole
// sign/verify/encrypt/decrypt round on the demo engine and on the scripted crypto library,
// and the confirmation before signing.
#include <gtest/gtest.h>

#include "support/CryptoObjectTestUtil.h"
#include "support/PropertyReplyTestUtil.h"
#include "common/Qn_JSONUtils.h"
#include "common/Qn_MimeCode.h"
#include "crypto/RCPExecutor.h"
#include "platform/Allocator.h"

using namespace korvel;
using namespace korvel::test;

TEST_F(CryptoObjectTest, NameTablesHoldEveryMethodAndProperty) {
  const TClassInfo& info = TRemoteCryptoProviderExecuter::StaticClassInfo();
  EXPECT_EQ(info.OwnMethods().size(), 45u);
  EXPECT_EQ(info.OwnProperties().size(), 28u);
  NewObject();
  // Names are found without regard to case; the flags read as numbers.
  EXPECT_EQ(Get("asKQUESTIONonSIGN"), "1");
  EXPECT_EQ(Get("CryptoConfigIndex"), "-1");
  EXPECT_EQ(Get("LastShowDialogResult"), "-1");
  EXPECT_EQ(Get("UseThreadedAnvilFunctions"), "1");
  EXPECT_EQ(Get("SetDialogsCallBackFunctions"), "1");
  EXPECT_EQ(Call("getremotegentype"), "0");  // no configuration: no engine
}

TEST_F(CryptoObjectTest, DemoEngineRound) {
  NewObject();
  LoadSign(R"(UID="USER1" Engine="Alpha" DemoSign="1")");
  FDialogs.Answer({TDialogKind::ThemedMsgBox, "", mrOk});
  EXPECT_EQ(Call("Sign", {B64("hello")}), "True") << Get("LastError");
  EXPECT_EQ(Get("MimeSignData"), B64("DemoSignUSER1"));
  EXPECT_EQ(Get("CryptoEngineType"), "DemoSign");
  EXPECT_EQ(Get("CurrentUID"), "USER1");
  // The demo engine goes nowhere near the crypto library.
  EXPECT_EQ(TakeCalls().find("InitCryptoEngine"), std::string::npos);

  const auto records = FDialogs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Caption, "Внимание!");
  EXPECT_EQ(records[0].Text, "Подпись данных, продолжить?");
  EXPECT_EQ(records[0].YesCaption, "Далее");
  EXPECT_EQ(records[0].NoCaption, "Отмена");

  const std::string sign = Get("MimeSignData");
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    const char* Result;
  } const verify[] = {
      {"VerifyData", {"hello", sign}, "True"},
      {"VerifyMimeData", {B64("hello"), sign}, "True"},
      {"VerifyMimeData", {B64("hello"), B64("demosignuser1")}, "True"},
      {"VerifyDataEx", {B64("hello"), sign, "0"}, "True"},
      {"VerifyMimeData", {B64("hello"), B64("DemoSignUSER2")}, "False"},
      {"VerifyData", {"", sign}, "False"},
  };
  for (const Case& c : verify) {
    Set("CurrentUID", "USER1");
    EXPECT_EQ(Call(c.Name, c.Args), c.Result) << c.Name << " " << Get("LastError");
  }
  EXPECT_EQ(Get("LastError"), "Empty data for sign pass to function VerifyData.");

  // The demo engine does not encrypt: the connector's error becomes the last error.
  EXPECT_EQ(Call("EncryptData", {B64("hello"), "USER1"}), "False");
  EXPECT_EQ(Get("LastError"), "Function GetMaxAdditionEx not realized in object TDemoConnector");
  EXPECT_EQ(Get("LastErrorCode"), "100");
  EXPECT_EQ(Call("DecryptData", {B64("x")}), "False");
  EXPECT_EQ(Get("LastError"), "Function GetMaxEncodeAddition not realized in object TDemoConnector");
  // Missing input ends quietly.
  EXPECT_EQ(Call("EncryptData", {B64("hello"), ""}), "False");
  EXPECT_EQ(Get("LastError"), "Function GetMaxEncodeAddition not realized in object TDemoConnector");
}

TEST_F(CryptoObjectTest, LibraryEngineRound) {
  Script("GetCurrentUserUID.out", "KEY1");
  Script("GetCryptoEngineType.out", "Alpha");
  Script("GetMaxSignatureLength", "16");
  Script("SignData.out", "SIGNATURE");
  Script("VerifyData.uid", "KEY1");
  Script("GetMaxAdditionEx", "8");
  Script("EncodeData.out", "CIPHERTEXT");
  Script("GetMaxEncodeAddition", "0");
  Script("DecodeData.out", "plain");
  NewObject();
  LoadSign(R"(UID="KEY1" Engine="alpha")");
  Set("AskQuestionOnSign", "0");
  TakeCalls();

  EXPECT_EQ(Call("Sign", {B64("data to sign")}), "True") << Get("LastError");
  EXPECT_EQ(Get("MimeSignData"), B64("SIGNATURE"));
  const std::string calls = TakeCalls();
  EXPECT_NE(calls.find("InitCryptoEngine(\"Alpha\")"), std::string::npos) << calls;
  EXPECT_NE(calls.find("SignData(7,\"data to sign\",12,buf,16,\"KEY1\")"), std::string::npos) << calls;
  // The user callbacks went to the engine, and the thread flag without a Firefox page is 0.
  EXPECT_NE(calls.find("Import(7,15,0,buf,8)"), std::string::npos) << calls;
  EXPECT_NE(calls.find("Import(7,15,5,buf,8)"), std::string::npos) << calls;
  EXPECT_NE(calls.find("Import(7,16,0,nil,0)"), std::string::npos) << calls;

  EXPECT_EQ(Call("VerifyMimeData", {B64("data to sign"), Get("MimeSignData")}), "True") << Get("LastError");
  EXPECT_EQ(Get("CurrentUID"), "KEY1");

  EXPECT_EQ(Call("EncryptData", {B64("plain"), "KEY2"}), "True") << Get("LastError");
  EXPECT_EQ(Get("MimeCurrentData"), B64("CIPHERTEXT"));
  EXPECT_NE(TakeCalls().find("EncodeData(7,\"plain\",5,\"KEY2\")"), std::string::npos);
  EXPECT_EQ(Call("DecryptData", {Get("MimeCurrentData")}), "True") << Get("LastError");
  EXPECT_EQ(Get("MimeCurrentData"), B64("plain"));

  // An engine error: the localised text with the engine's own, and the code.
  Script("SignData", "-7");
  Script("Error.-7", "No key");
  EXPECT_EQ(Call("Sign", {B64("x")}), "False");
  EXPECT_EQ(Get("LastErrorCode"), "-7");
  EXPECT_EQ(Get("LastError"), "Ошибка (код: -7) при вызове функции Sign (No key)");
  EXPECT_EQ(Get("MimeSignData"), "");
}

TEST_F(CryptoObjectTest, RefusedConfirmationSignsNothing) {
  Script("GetCurrentUserUID.out", "KEY1");
  Script("GetMaxSignatureLength", "16");
  Script("SignData.out", "SIGNATURE");
  NewObject();
  LoadSign(R"(UID="KEY1" Engine="Alpha")");
  Set("MimeSignData", B64("old"));
  FDialogs.Answer({TDialogKind::ThemedMsgBox, "Подпись данных, продолжить?", mrCancel});
  EXPECT_EQ(Call("Sign", {B64("data")}), "False");
  EXPECT_EQ(Get("MimeSignData"), B64("old"));
  EXPECT_EQ(Get("LastError"), "");
  EXPECT_EQ(TakeCalls().find("SignData("), std::string::npos);

  // AddSign refused: the signed data keeps its old length.
  Script("GetMaxSignAddition", "32");
  FDialogs.Answer({TDialogKind::ThemedMsgBox, "", mrCancel});
  EXPECT_EQ(Call("AddSign", {"KEY1"}), "False");
  EXPECT_EQ(Get("MimeSignData"), B64("old"));
  EXPECT_EQ(TakeCalls().find("AddSign("), std::string::npos);
}

// Every property tells its reply's escaped length before its getter runs, and it is the
// length of the reply the getter then makes (a bound of it for numbers and flags), on a new
// object and on one that keeps much: raw bytes of every value (control bytes, bytes that are
// no UTF-8, quotes) and their Base64 forms, the same bytes as UTF-16 units (a surrogate pair,
// lone surrogates) and of odd length, the texts a page set, a long last error with bytes
// that are no UTF-8.
TEST_F(CryptoObjectTest, EveryPropertyTellsItsReplyLength) {
  NewObject();
  ExpectReplyLengthsOfEveryProperty(*FObject, "new object");

  std::string bytes;
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes += static_cast<char>(i * 37 % 256);
  // As UTF-16 units: a surrogate pair, a lone low and a lone high surrogate, "A".
  bytes += std::string("\x3D\xD8\x00\xDE\x00\xDC\x00\xD8\x41\x00", 10) + "\xD0\x96\"/\xFF\xFF";
  ASSERT_EQ(bytes.size() % 2, 0u);
  Set("MimeCurrentData", B64(bytes));
  Set("MimeSignData", B64(bytes.substr(5)));
  Set("MimePublicKeyTransfer", B64(bytes.substr(1)));
  Set("ParamInfo", "Name=\"\x01\"\r\n\xD0\x96\xFF");
  Set("CertificateProperties", "Subject=CN=\xE2\x80\xAE knab\r\nIssuer=/\\");
  Set("otrURL", "https://bank.test/otp?a=1&b=\t");
  Set("otrRTSRequest", std::string(70000, '\x02'));
  dynamic_cast<TErrorsParentObject&>(*FObject).SetLastError(std::string(100000, '\x1F') + "\xC0\xAF\"");
  ExpectReplyLengthsOfEveryProperty(*FObject, "kept values, even length");

  Set("MimeCurrentData", B64(bytes + "\x80"));
  ExpectReplyLengthsOfEveryProperty(*FObject, "odd length");
  Set("MimeCurrentData", B64("\x41"));
  ExpectReplyLengthsOfEveryProperty(*FObject, "one byte");
}

// A document the object lets go when a page sets a new one goes to the program's buffer
// sink, which keeps large ones for later request bodies; small ones and the document
// still held are not given.
TEST_F(CryptoObjectTest, ReplacedLargeDocumentsAreGivenBack) {
  static std::vector<std::string>* given = nullptr;
  std::vector<std::string> buffers;
  given = &buffers;
  platform::SetBufferSink([](std::string&& Buffer) { given->push_back(std::move(Buffer)); });
  struct TUnset {
    ~TUnset() { platform::SetBufferSink(nullptr); }
  } unset;
  NewObject();
  const std::string first(platform::cLargeBlock + 5, 'a'), second(platform::cLargeBlock + 7, 'b');
  Set("MimeCurrentData", B64("small"));
  Set("MimeCurrentData", B64(first));  // the small one is freed
  EXPECT_TRUE(buffers.empty());
  Set("MimeCurrentData", B64(second));
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_TRUE(buffers[0] == first);
  EXPECT_EQ(Get("MimeCurrentData"), B64(second));
  // Without a sink the old one is simply freed.
  platform::SetBufferSink(nullptr);
  Set("MimeCurrentData", B64(first));
  EXPECT_EQ(buffers.size(), 1u);
  EXPECT_EQ(Get("MimeCurrentData"), B64(first));
}

// A command whose document is only read leaves it in the argument list, in the buffer it
// came in (decoded there, for the methods that take Base64), where the server keeps it for
// a later request's body.
TEST_F(CryptoObjectTest, ReadOnlyDocumentsStayInTheirArgumentBuffers) {
  NewObject();
  LoadSign(R"(UID="USER1" Engine="Alpha" DemoSign="1")");
  Set("AskQuestionOnSign", "0");
  const std::string document(platform::cLargeBlock + 3, 'd');
  const std::string sign = B64("DemoSignUSER1");
  struct Case {
    const char* Method;
    std::vector<std::string> Args;  // the document first
  } const cases[] = {
      {"VerifyDataEx", {B64(document), sign, "0"}},
      {"VerifyMimeData", {B64(document), sign}},
      {"VerifyData", {document, sign}},
      {"Sign", {B64(document)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method);
    Set("CurrentUID", "USER1");
    TVariantArgs args;
    for (const auto& a : c.Args) args.emplace_back(a);
    const char* buffer = args[0].TextRef().data();
    Variant result;
    FDispatcher.Invoke(c.Method, args, result);
    EXPECT_EQ(ResultToText(result), "True") << Get("LastError");
    ASSERT_TRUE(args[0].IsText());
    EXPECT_EQ(args[0].TextRef().data(), buffer);
    EXPECT_TRUE(args[0].TextRef() == document);
  }
}
