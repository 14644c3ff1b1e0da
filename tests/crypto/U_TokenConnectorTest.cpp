// The token connector over the software token module: buffers and sizes, the login with one
// PIN question per call, result conversion and exceptions, data objects, the key request,
// signing and the signature check, and the session cache kept per page origin.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "TokenConnectorTestUtil.h"
#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_WorkersList.h"
#include "common/Qn_Utils.h"
#include "objects/Localize.h"
#include "objects/QnPluginLoger.h"
#include "platform/LibNames.h"

namespace korvel::test {
namespace {

// Sizes are counted in elements of ElemSize bytes. On entry, size is the buffer's capacity; on
// return it is always Count, and the result is always 0. Bytes are copied only with a destination,
// a nonzero Count and a capacity of at least Count. So "too small" (6 into 5) copies nothing but
// reports the 6 it needs. "two-byte elements" copies 3 × 2 = 6 bytes.
TEST_F(TokenConnectorTest, CopyToBufferCopiesOnlyIntoABufferThatHoldsEverything) {
  struct TCase {
    const char* Name;
    bool Dest;
    int32_t Count, DataSize, ElemSize;
    bool Copied;
  };
  const TCase cases[] = {
      {"size query", false, 5, 0, 1, false},
      {"exact fit", true, 5, 5, 1, true},
      {"larger buffer", true, 3, 8, 1, true},
      {"too small", true, 6, 5, 1, false},
      {"two-byte elements", true, 3, 3, 2, true},
      {"nothing to copy", true, 0, 4, 1, false},
  };
  auto c = NewConnector();
  const char src[] = "abcdefghijkl";
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    char dest[16];
    std::memset(dest, '#', sizeof dest);
    int32_t size = t.DataSize;
    EXPECT_EQ(c->CopyToBuffer(src, t.Count, t.Dest ? dest : nullptr, size, t.ElemSize), 0);
    EXPECT_EQ(size, t.Count);
    const size_t bytes = static_cast<size_t>(t.Count * t.ElemSize);
    if (t.Copied) {
      EXPECT_EQ(std::string(dest, bytes), std::string(src, bytes));
    }
    // Checks that every byte past the copied part (or every byte, when nothing is copied) keeps
    // the '#' fill, so there is never a partial copy.
    for (size_t i = t.Copied ? bytes : 0; i < sizeof dest; ++i) EXPECT_EQ(dest[i], '#') << i;
  }
}

TEST_F(TokenConnectorTest, ClassSideAnswersFromTheRegisteredWorkerClassesInTheirOrder) {
  const TCryptoConnectorClass& cls = TTokenConnector::Class();
  // GetRealLibID matches a whole lower-case ID. A partial name such as "RuToken" gives an empty
  // string.
  EXPECT_EQ(cls.GetRealLibID("rutokenecp"), "rutokenecp");
  EXPECT_EQ(cls.GetRealLibID("RuToken"), "");
  EXPECT_EQ(FindConnectorClass("jacartagost"), &cls);
  std::vector<std::string> types;
  ASSERT_TRUE(cls.GetEngineTypesList(types));
  // The types come in the order their worker classes were registered, and index 3 is past the end,
  // hence "".
  EXPECT_EQ(types, (std::vector<std::string>{"RuTokenECP", "JaCartaGOST", "eTokenGOST"}));
  auto c = NewConnector();
  EXPECT_EQ(c->GetCryptoEngineTypes(2), "eTokenGOST");
  EXPECT_EQ(c->GetCryptoEngineTypes(3), "");
  EXPECT_EQ(c->GetMaxCryptoEngineTypeLength(), 12);
  EXPECT_EQ(c->GetMaxErrorStringLength(0), 2048);
  EXPECT_EQ(c->GetMaxUIDLength(0), 41);
  // With engine 0, -1 and -2 have fixed texts. Export and Import without an engine return -2.
  EXPECT_EQ(c->GetMaxSignatureLength(0), 0);
  EXPECT_EQ(c->GetCryptoErrorString(0, -1), "DataType not supported!");
  EXPECT_EQ(c->GetCryptoErrorString(0, -2), "Engine not assigned!");
  int32_t size = 0;
  EXPECT_EQ(c->ExportObject(0, 36, nullptr, 0, 0, nullptr, size), -2);
  EXPECT_EQ(c->Import(0, 12, 0, "x", 1), -2);
}

// A worker whose library cannot be loaded.
class TFailingWorker : public TWorker {
 public:
  static std::string ClassID() { return "FailingTest"; }
  static std::string ClassDisplayName() { return "Failing"; }
  std::string GetID() const override { return ClassID(); }
  std::string GetLibraryName() const override { return "rtPKCS11ECP.dll"; }
  bool Init() override {
    SetLastError(WE_LIB_FAIL, weInternal, "no library here");
    return false;
  }
};

TEST_F(TokenConnectorTest, EngineParametersAreTheWorkersAndAFailedInitRaisesTheWorkersError) {
  auto c = NewConnector();
  const TCryptoEngine e = NewEngine(*c);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(c->GetCryptoEngineType(e), "RuTokenECP");
  const int32_t index = c->IndexOfCryptoParam(e, "Token serial number");
  ASSERT_GE(index, 0);
  // Parameters come from the worker. The index equal to the parameter count is past the end and
  // gives an empty name.
  EXPECT_EQ(c->GetCryptoParamValue(e, index), kSerial);
  EXPECT_EQ(c->GetCryptoParamName(e, c->GetCryptoParamNumber(e)), "");
  EXPECT_EQ(c->DoneCryptoEngine(e), 0);
  // A second release of the same engine gives -1. Engine 0 is accepted with 0.
  EXPECT_EQ(c->DoneCryptoEngine(e), -1);
  EXPECT_EQ(c->DoneCryptoEngine(0), 0);

  // A worker that cannot start: its own error text comes out, and no engine is left.
  static const TBaseWorkerClass failing{&TFailingWorker::ClassID, &TFailingWorker::ClassDisplayName,
                                        []() -> std::unique_ptr<TBaseWorker> { return std::make_unique<TFailingWorker>(); }};
  TTokenConnector::RegisterWorkerClass(failing);
  TFailingWorker expected;
  // A separate instance supplies the exact text the connector is expected to rethrow.
  expected.Init();
  ASSERT_FALSE(expected.LastErrorText.empty());
  auto loger = GetPluginLoger();
  loger->SetLogFileName(Dir / "connector.log");
  loger->SetActive(true);
  try {
    // The lower-case ID finds the registered class. Its failed Init throws ECryptoConnector with
    // the worker's own LastErrorText, after logging the release trace.
    c->InitCryptoEngine("failingtest");
    FAIL() << "no exception";
  } catch (const ECryptoConnector& e) {
    EXPECT_EQ(std::string(e.what()), expected.LastErrorText);
  }
  // The connector's own error trace, and the traces of a working engine's worker routed
  // through the connector into the log.
  const TCryptoEngine traced = NewEngine(*c);
  AnswerPin(kPin);
  std::string serial;
  ASSERT_EQ(Export(*c, traced, 33, serial), 0);
  loger->SetActive(false);
  const std::string log = ReadFile(Dir / "connector.log");
  EXPECT_NE(log.find("TWorker failed InitEngine! Releasing..."), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("DoRequestPIN for ") + kSerial), std::string::npos);
  // The PIN is asked for and traced by serial, but its digits never appear in the log.
  EXPECT_EQ(log.find(kPin), std::string::npos);
  EXPECT_THROW(c->InitCryptoEngine("NoSuchToken"), ECryptoConnector);
}

TEST_F(TokenConnectorTest, KeyRequestSizeQueryTouchesNoTokenAndASmallBufferIsRefused) {
  auto c = NewConnector();
  // A new-key request is the export of type 11 with key parameters named "k1". The size query
  // answers kNewKeyRequestBufferSize from the connector alone, which is why the token module's
  // call log stays the same length.
  const TCryptoEngine e = NewEngine(*c, "RuTokenECP", KeyParams("k1"));
  const size_t callsBefore = Home.Log().size();
  int32_t size = 0;
  EXPECT_EQ(c->ExportObject(e, 11, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, kNewKeyRequestBufferSize);
  EXPECT_EQ(Home.Log().size(), callsBefore) << Home.Log().substr(callsBefore);

  std::string small(5000, '\0');
  size = 5000;
  // A 5000-byte buffer is refused with WE_BUFF_SMALL, before any token call. The error text names
  // both the given and the needed size.
  const int32_t r = c->ExportObject(e, 11, nullptr, 0, 0, small.data(), size);
  EXPECT_EQ(static_cast<uint32_t>(r), WE_BUFF_SMALL);
  EXPECT_NE(c->GetCryptoErrorString(e, r).find("Выделено 5000 байт, нужно 10240 байт."), std::string::npos)
      << c->GetCryptoErrorString(e, r);
  EXPECT_EQ(Home.Log().size(), callsBefore);
}

TEST_F(TokenConnectorTest, AWrongPinEndsTheCallWithTheTokensErrorAndIsNotAskedAgain) {
  auto c = NewConnector();
  const TCryptoEngine e = NewEngine(*c);
  // A wrong PIN ends the call with the token's 0xA0 after a single question; the second call of
  // the export asks nothing more.
  AnswerPin("11111111");
  std::string serial;
  const int32_t r = Export(*c, e, 33, serial);
  EXPECT_EQ(r, 0xA0);
  EXPECT_NE(c->GetCryptoErrorString(e, r).find("Неверный PIN-код!"), std::string::npos) << c->GetCryptoErrorString(e, r);
  EXPECT_EQ(Dialogs.Records().size(), 1u);

  // A cancelled question ends the call with WE_PIN_CANCEL.
  CancelPin();
  const int32_t cancelled = Export(*c, e, 33, serial);
  EXPECT_EQ(static_cast<uint32_t>(cancelled), WE_PIN_CANCEL);
  EXPECT_NE(c->GetCryptoErrorString(e, cancelled).find("Ввод пин-кода отменен пользователем"), std::string::npos);

  // The right PIN: one question for both calls of the export, the token's serial back.
  AnswerPin(kPin);
  ASSERT_EQ(Export(*c, e, 33, serial), 0);
  EXPECT_EQ(serial, kShortSerial);
  // Three dialogs in all: one for the wrong PIN, one for the cancel, and one for the right PIN
  // shared by both calls of the export. Each asks for the token's serial and masks the input.
  EXPECT_EQ(Dialogs.Records().size(), 3u);
  for (const auto& rec : Dialogs.Records()) {
    EXPECT_EQ(rec.Text, PinPrompt(kSerial));
    EXPECT_TRUE(rec.Masked);
  }
}

TEST_F(TokenConnectorTest, TheTokenListNeedsNoLoginAndTheCurrentTokenLineDoes) {
  auto c = NewConnector();
  const TCryptoEngine e = NewEngine(*c);
  std::string all;
  // Type 36, the token list, needs no login, so no dialog appears. It starts with the short serial
  // followed by a comma.
  ASSERT_EQ(Export(*c, e, 36, all), 0);
  EXPECT_EQ(all.rfind(std::string(kShortSerial) + ",", 0), 0u) << all;
  EXPECT_TRUE(Dialogs.Records().empty());
  AnswerPin(kPin);
  std::string line;
  // Type 38 (the current token's line) logs in first, and with one token it equals the list. An
  // unknown type such as 99 gives -1.
  ASSERT_EQ(Export(*c, e, 38, line), 0);
  EXPECT_EQ(line, all);
  EXPECT_EQ(Export(*c, e, 99, line), -1);
}

// A worker whose token probe fails with an exception.
class TThrowingWorker : public TWorker {
 public:
  static std::string ClassID() { return "ThrowingTest"; }
  static std::string ClassDisplayName() { return "Throwing"; }
  std::string GetID() const override { return ClassID(); }
  std::string GetLibraryName() const override { return "rtPKCS11ECP.dll"; }
  // Throws from the token probe, so Import and ExportObject meet an exception inside the worker.
  bool HasTokens() const override { throw std::runtime_error("token probe failed"); }
};

TEST_F(TokenConnectorTest, AnExceptionInsideImportOrExportBecomesMinusThreeWithItsText) {
  static const TBaseWorkerClass cls{&TThrowingWorker::ClassID, &TThrowingWorker::ClassDisplayName,
                                    []() -> std::unique_ptr<TBaseWorker> { return std::make_unique<TThrowingWorker>(); }};
  TTokenConnector::RegisterWorkerClass(cls);
  auto c = NewConnector();
  const TCryptoEngine e = NewEngine(*c, "ThrowingTest");
  // The exception becomes -3. Its text, prefixed with the connector's method, is kept for
  // GetCryptoErrorString(-3), and the later export replaces it.
  EXPECT_EQ(c->Import(e, 17, 0, nullptr, 0), -3);
  EXPECT_EQ(c->GetCryptoErrorString(e, -3), "TTokenConnector.Import: Exception Exception (token probe failed)");
  std::string out;
  EXPECT_EQ(Export(*c, e, 33, out), -3);
  EXPECT_EQ(c->GetCryptoErrorString(e, -3), "TTokenConnector.ExportObject: Exception Exception (token probe failed)");
}

TEST_F(TokenConnectorTest, DataObjectsAreStoredFoundAndDeletedOnlyOnARutoken) {
  auto jc = NewConnector();
  // Creates a token with serial 00009999 in slot 1 for the JaCarta engine, which refuses both
  // storing (type 27) and reading (type 67) data objects with -1.
  Home.Tool({"create", "--slot", "1", "--serial", "00009999", "--pin", kPin});
  const TCryptoEngine j = NewEngine(*jc, "JaCartaGOST");
  const std::string entry = "account\t40702810000000000001";
  EXPECT_EQ(jc->Import(j, 27, 0, entry.data(), static_cast<int32_t>(entry.size())), -1);
  std::string out;
  EXPECT_EQ(Export(*jc, j, 67, out, 0, "account"), -1);

  auto c = NewConnector();
  const TCryptoEngine e = NewEngine(*c);
  AnswerPin(kPin);
  // The export of the serial logs in first, so the data calls below run without a PIN question.
  ASSERT_EQ(Export(*c, e, 33, out), 0);  // logged in
  const std::string noTab = "account 40702810000000000001";
  // An entry is a name and a value separated by a tab. Without the tab, Import returns -2.
  EXPECT_EQ(c->Import(e, 27, 0, noTab.data(), static_cast<int32_t>(noTab.size())), -2);
  ASSERT_EQ(c->Import(e, 27, 0, entry.data(), static_cast<int32_t>(entry.size())), 0);
  ASSERT_EQ(Export(*c, e, 67, out, 0, "account"), 0);
  EXPECT_EQ(out, "40702810000000000001");
  // With 1 in place of 0, the export deletes the object and returns nothing. The next read with 0
  // then finds no value.
  ASSERT_EQ(Export(*c, e, 67, out, 1, "account"), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(Export(*c, e, 67, out, 0, "account"), 0);
  EXPECT_EQ(out, "");
}

TEST_F(TokenConnectorTest, TheUidIsExportedWholeAsUtf16WithItsSizeInBytes) {
  auto c = NewConnector();
  const TCryptoEngine e = NewEngine(*c);
  // A 40-character certificate serial, set directly on the worker.
  const std::string uid = "0123456789ABCDEF0123456789ABCDEF01234567";
  ASSERT_EQ(uid.size(), 40u);
  c->Worker(e)->CertificateSerial = uid;
  int32_t size = 0;
  // Type 20 reports the UID's size in bytes as UTF-16: 40 characters × 2 = 80.
  ASSERT_EQ(c->ExportObject(e, 20, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 80);
  std::u16string wide(40, u'#');
  std::string guard(8, '#');
  ASSERT_EQ(c->ExportObject(e, 20, nullptr, 0, 0, wide.data(), size), 0);
  EXPECT_EQ(size, 80);
  EXPECT_EQ(wide, u"0123456789ABCDEF0123456789ABCDEF01234567");
  std::string back;
  // GetCurrentUserUID returns the same UID as a narrow string.
  ASSERT_EQ(c->GetCurrentUserUID(e, back), 0);
  EXPECT_EQ(back, uid);
}

TEST_F(TokenConnectorTest, ARequestVerifiesAndTheSignatureOfItsCertificateChecksOutHereAndInOpenssl) {
  auto c = NewConnector();
  const TCryptoEngine e = NewEngine(*c, "RuTokenECP", KeyParams("pay1"));
  AnswerPin(kPin);
  std::string request;
  // The DER request for key "pay1" is checked by openssl with the gost engine. Only one PIN
  // question is asked for the whole test.
  ASSERT_EQ(Export(*c, e, 11, request), 0) << c->GetCryptoErrorString(e, -2);
  ASSERT_EQ(Dialogs.Records().size(), 1u);
  Dir.Write("req.der", request);
  TRun verified = RunProgram({"openssl", "req", "-engine", "gost", "-inform", "DER", "-in", Dir / "req.der", "-verify",
                              "-noout"});
  EXPECT_EQ(verified.Status, 0) << verified.Output;

  // The same request with the token's serial in front, both in Base64.
  std::string framed;
  // With 2 as the flag, the output is Base64: the first four bytes of the short serial, then CRLF,
  // then the request.
  ASSERT_EQ(Export(*c, e, 11, framed, 2), 0);
  const size_t crlf = framed.find("\r\n");
  ASSERT_NE(crlf, std::string::npos) << framed;
  EXPECT_EQ(framed.substr(0, crlf), EncodeBase64Buffer(kShortSerial, 4));

  const std::string der = IssueCertificate(Dir, request, true, "0x0A0B0C");
  // A certificate issued for the request with serial 0x0A0B0C is imported as type 13. The UID then
  // becomes "0A0B0C".
  ASSERT_EQ(c->Import(e, 13, 0, der.data(), static_cast<int32_t>(der.size())), 0);
  std::string uid;
  ASSERT_EQ(c->GetCurrentUserUID(e, uid), 0) << c->GetCryptoErrorString(e, -2);
  EXPECT_EQ(uid, "0A0B0C");

  const std::string data = "Платёжное поручение №17";
  void* sign = nullptr;
  int32_t signSize = 0;
  ASSERT_EQ(c->SignData(e, data.data(), static_cast<int32_t>(data.size()), sign, signSize, uid), 0);
  ASSERT_NE(sign, nullptr);
  const std::string signature(static_cast<const char*>(sign), static_cast<size_t>(signSize));
  c->FreeBuffer(e, sign);
  Dir.Write("sig.der", signature);
  Dir.Write("data.bin", data);
  // The signature is a CMS structure that openssl verifies against the data and the test CA.
  TRun cms = RunProgram({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
                         Dir / "sig.der", "-content", Dir / "data.bin", "-CAfile", Dir / "ca.pem", "-purpose", "any",
                         "-out", "/dev/null"});
  EXPECT_EQ(cms.Status, 0) << cms.Output;
  EXPECT_EQ(Dialogs.Records().size(), 1u);

  // The check made here: the signer's serial for the right data, the token's error for
  // anything else.
  std::string signer;
  // VerifyData returns 0 and the signer's certificate serial. Altered data, or a changed byte in
  // the signature value, gives the token's 0xC0 and an empty signer.
  EXPECT_EQ(c->VerifyData(e, data.data(), static_cast<int32_t>(data.size()), signature.data(),
                          static_cast<int32_t>(signature.size()), signer),
            0);
  EXPECT_EQ(signer, "0A0B0C");
  const std::string altered = data + " ";
  std::string none;
  const int32_t bad = c->VerifyData(e, altered.data(), static_cast<int32_t>(altered.size()), signature.data(),
                                    static_cast<int32_t>(signature.size()), none);
  EXPECT_EQ(bad, 0xC0);
  EXPECT_EQ(none, "");
  EXPECT_FALSE(c->GetCryptoErrorString(e, bad).empty());
  std::string junk = signature;
  junk[junk.size() - 3] ^= 0x55;  // inside the signature value
  EXPECT_EQ(c->VerifyData(e, data.data(), static_cast<int32_t>(data.size()), junk.data(),
                          static_cast<int32_t>(junk.size()), none),
            0xC0);
}

// Logins are cached per page origin. A new connector for the same origin reuses it with no
// question, while another origin asks again.
TEST_F(TokenConnectorTest, ACachedLoginServesTheSamePageOnlyAndAnEngineWithoutPageHasNone) {
  std::string out;
  auto first = NewConnector("https://bank.test");
  const TCryptoEngine a = NewEngine(*first);
  AnswerPin(kPin);
  ASSERT_EQ(Export(*first, a, 33, out), 0);
  ASSERT_EQ(Dialogs.Records().size(), 1u);

  auto same = NewConnector("https://bank.test");
  ASSERT_EQ(Export(*same, NewEngine(*same), 33, out), 0);
  EXPECT_EQ(Dialogs.Records().size(), 1u);

  auto other = NewConnector("https://other.test");
  const TCryptoEngine o = NewEngine(*other);
  AnswerPin(kPin);
  ASSERT_EQ(Export(*other, o, 33, out), 0);
  EXPECT_EQ(Dialogs.Records().size(), 2u);

  // An empty origin shares no cached login, so it asks too, making three questions in all.
  auto noPage = NewConnector("");
  const TCryptoEngine n = NewEngine(*noPage);
  EXPECT_EQ(noPage->Worker(n)->CallerOrigin, "");
  AnswerPin(kPin);
  ASSERT_EQ(Export(*noPage, n, 33, out), 0);
  EXPECT_EQ(Dialogs.Records().size(), 3u);
}

TEST_F(TokenConnectorTest, AtTheRetryLimitTheRightPinIsRefused) {
  auto c = NewConnector();
  const TCryptoEngine e = NewEngine(*c);
  std::string out;
  // Each of three wrong PINs gives 0xA0. After that, even the right PIN is refused with 0xA4 and
  // the locked-PIN text.
  for (int i = 0; i < 3; ++i) {
    AnswerPin("00000000");
    EXPECT_EQ(Export(*c, e, 33, out), 0xA0) << i;
  }
  AnswerPin(kPin);
  const int32_t r = Export(*c, e, 33, out);
  EXPECT_EQ(r, 0xA4);
  EXPECT_NE(c->GetCryptoErrorString(e, r).find("PIN-код заблокирован!"), std::string::npos);
}

// True when the process has the file mapped (a loaded library).
bool IsMapped(const std::string& File) {
  // Lines in /proc/self/maps end with the mapped path. Searching for " path\n" matches the full
  // path at the end of a line.
  const std::string maps = ReadFile("/proc/self/maps");
  return maps.find(" " + File + "\n") != std::string::npos;
}

// Where the makers' drivers are looked for: a search folder (the variable's, standing for
// the program's library folder, the loader's path and the makers' install folders) without
// a driver gives no engine and so no token; the software token module under a maker's Linux
// name in a search folder is found and lists its token; named by its own variable it is
// found wherever the search folders point.
TEST_F(TokenConnectorTest, DriversComeFromTheSearchFoldersUnderTheMakersNamesOrFromTheirVariable) {
  // For each engine type: the ID, the software token module to copy, and the file name it gets in
  // the search folder. eTokenGOST reuses the JaCarta file in the same folder, so its copy is
  // skipped when the file exists.
  struct Case {
    const char* LibID;
    const char* Fixture;  // the software token module built for that maker
    const char* Name;     // the maker's file name it gets in the search folder
  } cases[] = {
      {"RuTokenECP", "rtpkcs11ecp", "librtpkcs11ecp.so"},
      {"JaCartaGOST", "jcPKCS11", "libjcPKCS11-2.so"},
      // The one library of both (initialised once per process, so it stays loaded).
      {"eTokenGOST", "jcPKCS11", "libjcPKCS11-2.so"},
  };
  const std::string rtVariable = platform::LibraryOverrideVariable("rtPKCS11ECP.dll");
  const std::string jcVariable = platform::LibraryOverrideVariable("jcPKCS11.dll");
  const std::string named[] = {getenv(rtVariable.c_str()), getenv(jcVariable.c_str())};
  // With the override variables cleared and only an empty search folder, every engine type throws.
  unsetenv(rtVariable.c_str());
  unsetenv(jcVariable.c_str());
  std::filesystem::create_directories(Dir / "empty");
  setenv(platform::kDriverPathVariable, (Dir / "empty").c_str(), 1);
  auto c = NewConnector();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.LibID);
    EXPECT_THROW(NewEngine(*c, k.LibID), ECryptoConnector);
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.LibID);
    const std::string folder = Dir / (std::string("drivers-") + k.Fixture);
    std::filesystem::create_directories(folder);
    if (!std::filesystem::exists(folder + "/" + k.Name)) std::filesystem::copy_file(ModulePath(k.Fixture), folder + "/" + k.Name);
    // The search path is a ':'-separated list. The empty folder comes first, so the module is
    // found in the second one, and IsMapped shows it was loaded from there.
    setenv(platform::kDriverPathVariable, ((Dir / "empty") + ":" + folder).c_str(), 1);
    const TCryptoEngine e = NewEngine(*c, k.LibID);
    ASSERT_NE(e, 0u);
    EXPECT_TRUE(IsMapped(folder + "/" + k.Name));
    std::string all;
    ASSERT_EQ(Export(*c, e, 36, all), 0);
    EXPECT_EQ(all.rfind(std::string(kShortSerial) + ",", 0), 0u) << all;
    EXPECT_EQ(c->DoneCryptoEngine(e), 0);
  }
  // Named by the variables, the modules serve with nothing in the search folders.
  setenv(platform::kDriverPathVariable, (Dir / "empty").c_str(), 1);
  // The saved override values are restored. The modules they name load while the search path still
  // holds only the empty folder.
  setenv(rtVariable.c_str(), named[0].c_str(), 1);
  setenv(jcVariable.c_str(), named[1].c_str(), 1);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.LibID);
    const TCryptoEngine e = NewEngine(*c, k.LibID);
    ASSERT_NE(e, 0u);
    std::string all;
    EXPECT_EQ(Export(*c, e, 36, all), 0);
    EXPECT_EQ(c->DoneCryptoEngine(e), 0);
  }
  unsetenv(platform::kDriverPathVariable);
}

TEST(STConnector, VerifyDataIsNotRealized) {
  TSTConnector c(nullptr);
  std::string uid;
  try {
    // The SafeTouch connector throws for VerifyData with a "not realized" message, even with
    // engine 0.
    c.VerifyData(0, "x", 1, "y", 1, uid);
    FAIL() << "no exception";
  } catch (const ECryptoConnector& e) {
    EXPECT_STREQ(e.what(), "Function VerifyData not realized in object TSTConnector");
  }
}

}  // namespace
}  // namespace korvel::test
