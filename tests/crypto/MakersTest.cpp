// The token makers' workers on the software token module's builds: the registry, the
// algorithm gates by library version on staged copies, Rutoken model names, the sign tool in
// requests, raw signatures checked by openssl pkeyutl, mechanisms by name and number, the
// private-key usage period of certificates read through the certificate information, the
// second maker's hashing on the token and requests, and a worker on the other maker's library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "common/crtinfo.h"
#include "crypto/U_JaCartaWorker.h"
#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_Sessions.h"
#include "crypto/U_WorkersList.h"
#include "objects/Localize.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

// The PIN set on every token these tests create and then given to LoginBySerial; both must match
// for a login to succeed.
const char* const kPin = "735921468";

// Wraps any worker class so it loads from the build's token library folder and records every
// message and error it reports, letting tests check which steps ran and what values they carried.
template <class W>
class TTest : public W {
 public:
  TTest() {
    // Set in the constructor so it is already in place when a test calls Load.
    this->LibraryPath = KORVEL_TOKEN_LIBRARY_DIR;
    // Each trace is appended to Traces in order, with duplicates kept. LastValues is keyed by
    // text, so a second trace with the same text replaces the values of the first. Each value is
    // stored as its Text() form.
    this->OnMessage = [this](const TTraceSender*, const std::string& Text, const TTraceNames&,
                             const TTraceValues& Values) {
      Traces.push_back(Text);
      auto& v = LastValues[Text];
      // operator[] returns the vector left by an earlier trace of the same text, so it is emptied
      // before the new values go in.
      v.clear();
      for (const auto& x : Values) v.push_back(x.Text());
    };
    // Errors go through the same recorder, so Has also finds failure lines such as "... Failed".
    this->OnError = this->OnMessage;
  }
  // An exact, whole-string match against every trace recorded since Traces was last cleared; a
  // trace that only contains Text does not count.
  bool Has(const std::string& Text) const {
    for (const auto& t : Traces)
      if (t == Text) return true;
    return false;
  }
  std::vector<std::string> Traces;
  std::map<std::string, std::vector<std::string>> LastValues;  // of the last trace with that text
};

// The static local runs the openssl probe once per process and reuses the answer. GOST cases are
// skipped, or their tests end early, when the engine's check does not print "[ available ]".
bool GostEngineAvailable() {
  static const bool ok = RunProgram({"openssl", "engine", "gost", "-t"}).Output.find("[ available ]") != std::string::npos;
  return ok;
}

// A moment (UTC) in a strftime format.
std::string TimeText(std::time_t t, const char* format) {
  // Zero-filled so no field is left undefined if gmtime_r fails.
  std::tm tm{};
  // gmtime_r gives UTC, so the text does not depend on the machine's time zone and can be compared
  // with openssl's UTC certificate times.
  gmtime_r(&t, &tm);
  // 64 bytes holds both formats used here, "%Y%m%d%H%M%SZ" and "%d.%m.%Y %H:%M:%S".
  char b[64];
  std::strftime(b, sizeof b, format, &tm);
  return b;
}

// The extension text of a private-key usage period from..to, days from now.
std::string PeriodExtension(int from, int to) {
  // Both bounds come from one reading of the clock, counted in whole days of 86400 seconds. For
  // example, (-30, -1) gives a period that started 30 days ago and ended one day ago.
  const std::time_t now = std::time(nullptr);
  // Hex turns each character of the time text into hex digits, because the DER: form of the
  // extension takes hex bytes.
  return "2.5.29.16=DER:3022800F" + Hex(TimeText(now + from * 86400, "%Y%m%d%H%M%SZ")) + "810F" +
         Hex(TimeText(now + to * 86400, "%Y%m%d%H%M%SZ"));
}

// A shared fixture: each test gets a fresh token home, driven by Tool and read through Log, and a
// fresh temporary folder for the files it passes to openssl.
class MakersTest : public ::testing::Test {
 protected:
  // Loaded before any worker is made, because the tests compare the localized worker names and the
  // trace texts.
  void SetUp() override { LoadGlobalLocalizator(); }
  void TearDown() override {
    // Open sessions are finalized before the process-wide finalization, so nothing is left using
    // the library once it shuts down.
    FinalizeSessions();
    ProcessGlobalFinalize();
  }
  TTokenHome Home;
  TTempDir Dir;
};

// IndexOf ignores letter case: "rutokenecp" and "JACARTAGOST" still find RuTokenECP and
// JaCartaGOST, and an unknown id gives -1.
TEST_F(MakersTest, TheRegistryFindsClassesByIdWithoutRegardToCase) {
  const TWorkerClassesList l = MakersWorkerClasses();
  ASSERT_EQ(l.Count(), 3);
  EXPECT_EQ(l.IndexOf("rutokenecp"), 0);
  EXPECT_EQ(l.IndexOf("JACARTAGOST"), 1);
  EXPECT_EQ(l.IndexOf("eTokenGOST"), 2);
  EXPECT_EQ(l.IndexOf("unknown"), -1);
  const std::pair<const char*, const char*> names[] = {
      {"RuTokenECP", "Рутокен ЭЦП"}, {"JaCartaGOST", "JaCarta ГОСТ"}, {"eTokenGOST", "eToken ГОСТ"}};
  // For each of the three classes, the worker it creates must report the same ID and localized
  // name as the class entry does.
  for (int i = 0; i < 3; ++i) {
    auto w = l.Items(i)->Create();
    EXPECT_EQ(w->GetID(), names[i].first);
    EXPECT_EQ(w->GetName(), names[i].second);
    EXPECT_EQ(l.Items(i)->GetName(), names[i].second);
  }
  // The eToken worker reports jcPKCS11.dll as its library name, the same base name the JaCarta
  // cases below copy.
  EXPECT_EQ(TeTokenWorker().GetLibraryName(), "jcPKCS11.dll");
}

TEST_F(MakersTest, AlgorithmGatesByLibraryVersion) {
  Home.Tool({"create", "--slot", "0"});
  struct TCase {
    bool RuToken;
    const char* Version;
    bool G2001, G256, G512, Rsa;
  };
  const TCase cases[] = {
      {false, "1.5.3.859", true, false, false, false}, {false, "1.5.3.860", true, true, true, false},
      {true, "1.5.1.0", true, true, false, true},      {true, "1.5.0.9", true, false, false, true},
      {true, "1.5.1.1", true, true, true, true},
  };
  // Loaded libraries stay loaded for the process: each copy is tried in a child process,
  // which answers with one bit per algorithm (2001, 2012/256, 2012/512, RSA).
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no library loaded
  for (const auto& c : cases) {
    const int expected = (c.G2001 ? 1 : 0) | (c.G256 ? 2 : 0) | (c.G512 ? 4 : 0) | (c.Rsa ? 8 : 0);
    // The block runs in a child process. The environment variable it sets and the library it loads
    // never reach the parent, and each case starts from an unloaded library.
    EXPECT_EXIT(
        {
          const std::string base = c.RuToken ? "librtpkcs11ecp.so" : "libjcPKCS11.so";
          const std::string copy = Dir / (base + "." + c.Version);
          WriteFile(copy, ReadFile(ModulePath(c.RuToken ? "rtpkcs11ecp" : "jcPKCS11")));
          setenv(c.RuToken ? "KORVEL_LIB_RTPKCS11ECP_DLL" : "KORVEL_LIB_JCPKCS11_DLL", copy.c_str(), 1);
          std::unique_ptr<TWorker> w;
          if (c.RuToken)
            w = std::make_unique<TTest<TRuTokenWorker>>();
          else
            w = std::make_unique<TTest<TJaCartaWorker>>();
          if (!w->Load("")) std::_Exit(100);
          std::_Exit((w->IsAlgorithmSupportedByLibrary(algGOST_2001) ? 1 : 0) |
                     (w->IsAlgorithmSupportedByLibrary(algGOST_2012_256) ? 2 : 0) |
                     (w->IsAlgorithmSupportedByLibrary(algGOST_2012_512) ? 4 : 0) |
                     (w->IsAlgorithmSupportedByLibrary(algRSA_512) ? 8 : 0));
        },
        ::testing::ExitedWithCode(expected), "")
        << c.Version;
  }
}

// Model is worked out from the extended token type, whether the 512-bit key generation mechanism
// is listed, the hardware and firmware versions, the public memory and the flags. Unknown types
// fall back to the model text in the token information. For example, type 1 with hardware and
// firmware 1 is "Рутокен ЭЦП 3.0" at 100001 bytes of memory, but "2.0 Flash Touch" at 100000 with
// flags 0x280.
TEST_F(MakersTest, RuTokenModelTable) {
  struct TCase {
    CK_ULONG Type;
    bool Has512;
    int Hw, Fw, FwMinor;
    CK_ULONG Memory, Flags;
    const char* Model;
  };
  const TCase cases[] = {
      {1, false, 54, 23, 2, 0, 0, "Рутокен ЭЦП 1.0"},
      {1, true, 54, 23, 2, 200000, 0, "Рутокен ЭЦП 2.0 2100"},
      {1, true, 54, 23, 1, 1000, 0, "Рутокен ЭЦП 2.0"},
      {1, true, 20, 26, 0, 200000, 0, "Рутокен ЭЦП 2.0 3000"},
      {1, true, 59, 27, 5, 0, 0, "Рутокен ЭЦП 2.0 3000"},
      {1, true, 1, 1, 0, 100001, 0, "Рутокен ЭЦП 3.0"},
      {1, true, 1, 1, 0, 100000, 0x280, "Рутокен ЭЦП 2.0 Flash Touch"},
      {1, true, 1, 1, 0, 0, 0x200, "Рутокен ЭЦП 2.0 Touch"},
      {2, true, 0, 0, 0, 0, 0, "Рутокен Lite"},
      {3, false, 0, 0, 0, 0, 0, "Рутокен S"},
      {9, false, 0, 0, 0, 0, 0, "Рутокен ЭЦП Bluetooth"},
      {105, false, 0, 0, 0, 0, 0, "Рутокен ЭЦП Bluetooth"},
      {65, false, 0, 0, 0, 0, 0, "Смарт-карта Рутокен ЭЦП 2.0"},
      {7, false, 0, 0, 0, 0, 0, "Own model"},
  };
  for (const auto& c : cases) {
    CK_TOKEN_INFO ti{};
    // The model field is fixed-width and padded with spaces, not ended by a NUL. The last case
    // expects the trailing spaces to be trimmed off, giving "Own model".
    std::memset(ti.model, ' ', sizeof ti.model);
    std::memcpy(ti.model, "Own model", 9);
    ti.hardwareVersion.major = static_cast<CK_BYTE>(c.Hw);
    ti.firmwareVersion.major = static_cast<CK_BYTE>(c.Fw);
    ti.firmwareVersion.minor = static_cast<CK_BYTE>(c.FwMinor);
    ti.ulTotalPublicMemory = c.Memory;
    CK_SLOT_INFO si{};
    // The token is built directly from the filled structures, with slot 0 and empty slot
    // information, so no library is needed here.
    TRuTokenToken t(0, ti, si);
    // The mechanism list is how Model tells the two kinds of type-1 token apart: Has512 is the
    // only difference between the 1.0 and 2100 cases.
    if (c.Has512) t.Mechanisms.push_back(CKM_GOSTR3410_512_KEY_PAIR_GEN);
    t.ExtendedInfo.ulTokenType = c.Type;
    t.ExtendedInfo.flags = c.Flags;
    EXPECT_EQ(t.Model(), c.Model) << c.Type << " " << c.Hw << " " << c.Memory;
  }
}

// Sets up the certificate information unit, then a type-1 token, then a worker that is loaded and
// logged in before each test. TearDown undoes these steps in reverse.
class RuTokenTest : public MakersTest {
 protected:
  void SetUp() override {
    MakersTest::SetUp();
    // The certificate information and the template extension use the CryptoAPI library of
    // the build, with its state in the test's folder.
    setenv("KORVEL_LIB_CRYPT32_DLL", KORVEL_CAPI_LIBRARY, 1);
    // Both CryptoAPI library names resolve to the one library of the build.
    setenv("KORVEL_LIB_ADVAPI32_DLL", KORVEL_CAPI_LIBRARY, 1);
    setenv("KORVEL_CAPI_HOME", CapiHome.Path().c_str(), 1);
    // Started only after the environment above is set. TearDown stops it only after the worker has
    // been released.
    StartCrtInfoUnit();
    // The extended type 1 is what makes the token's model begin with "Рутокен ЭЦП ", which the
    // first test checks.
    Home.Tool({"create", "--slot", "0", "--serial", "00001234", "--pin", kPin, "--ext", "type=1"});
    W = std::make_unique<TTest<TRuTokenWorker>>();
    ASSERT_TRUE(W->Load(""));
    ASSERT_TRUE(W->LoginBySerial(kPin, "00001234"));
  }
  void TearDown() override {
    // The worker goes first, so its sessions are gone before the unit stops and the sessions are
    // finalized.
    W.reset();
    StopCrtInfoUnit();
    unsetenv("KORVEL_CAPI_HOME");
    // The base TearDown runs last, after this fixture's own steps.
    MakersTest::TearDown();
  }
  // A certificate for the worker's current key pair from an outside authority, with the
  // extension line Extension (none when empty).
  std::string Issue(const std::string& Extension, const std::string& Serial) {
    // Issue makes a request for the current key pair. It turns the DER into PEM through the gost
    // engine, then signs it with a small RSA authority for two days under the given serial.
    // Callers pass a different serial for each certificate in a test.
    std::vector<uint8_t> csr;
    EXPECT_TRUE(W->CreateCSR(csr));
    WriteFile(Dir / "cert.csr.der", std::string(csr.begin(), csr.end()));
    // The authority is created on the first call in a test's folder and reused afterwards, so all
    // certificates in one test share an issuer. A missing or empty ca.pem counts as not yet made.
    if (ReadFile(Dir / "ca.pem").empty()) {
      const TRun ca = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Dir / "ca.key",
                                  "-out", Dir / "ca.pem", "-subj", "/CN=Period CA", "-days", "3"});
      EXPECT_EQ(ca.Status, 0) << ca.Output;
    }
    const TRun conv = RunProgram({"openssl", "req", "-engine", "gost", "-in", Dir / "cert.csr.der", "-inform", "DER",
                                  "-out", Dir / "cert.csr.pem"});
    EXPECT_EQ(conv.Status, 0) << conv.Output;
    WriteFile(Dir / "cert.ext", Extension + "\n");
    std::vector<std::string> x{"openssl", "x509", "-engine", "gost", "-req", "-in", Dir / "cert.csr.pem", "-CA",
                               Dir / "ca.pem", "-CAkey", Dir / "ca.key", "-set_serial", Serial, "-days", "2",
                               "-outform", "DER", "-out", Dir / "cert.der"};
    // -extfile is added only when there is an extension line, so the empty case yields a
    // certificate with no extra extension.
    if (!Extension.empty()) x.insert(x.end(), {"-extfile", Dir / "cert.ext"});
    const TRun r = RunProgram(x);
    EXPECT_EQ(r.Status, 0) << r.Output;
    return ReadFile(Dir / "cert.der");
  }
  TTempDir CapiHome;
  std::unique_ptr<TTest<TRuTokenWorker>> W;
};

// The traces checked first come from the login done in SetUp, since Traces has not been cleared.
TEST_F(RuTokenTest, ExtendedInformationIsReadAndARequestCarriesTheSignToolAfterTheUsages) {
  EXPECT_TRUE(W->Has("C_EX_GetTokenInfoExtended #1 ... OK"));
  EXPECT_TRUE(W->Has("RuToken extended info #0"));
  const std::string model = W->Tokens.Items(0)->Model();
  EXPECT_EQ(model.rfind("Рутокен ЭЦП ", 0), 0u) << model;
  // The extensions are a flat list of name and value pairs. The signing-tool value quotes the
  // token's model with backslash-escaped quotation marks.
  W->Params.SetValue("Extended Key Usage", "clientAuth");
  TAnsiArray e;
  W->GetCSRExtensions(e);
  EXPECT_EQ(e, (TAnsiArray{"keyUsage", "digitalSignature,keyEncipherment", "extendedKeyUsage", "clientAuth",
                           "1.2.643.100.111", "ASN1:UTF8String:СКЗИ \\\"" + model + "\\\""}));
  // A template adds its extension last.
  W->Params.SetValue("Key gen - Certificate template", "1.2.3.4(5.2)");
  W->GetCSRExtensions(e);
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[4], "1.2.643.100.111");
  EXPECT_EQ(e[6], "1.3.6.1.4.1.311.21.7");
  EXPECT_EQ(e[7].rfind("DER:30:", 0), 0u) << e[7];
  W->Params.SetValue("Key gen - Certificate template", "1.2.3.4(x)");
  W->GetCSRExtensions(e);
  EXPECT_EQ(e.size(), 6u);
  W->Params.SetValue("Key gen - Certificate template", "1.2.3.4(5.2)");
  W->Params.SetValue("Key gen - Algorithm", "1");
  W->Params.SetValue("Key gen - Key name", "r");
  W->Params.SetValue("Key gen - Common name", "r");
  // A real key and request, so that openssl both checks the request's signature and shows the
  // order in which the extensions were written.
  ASSERT_TRUE(W->GenKeyPair());
  std::vector<uint8_t> csr;
  ASSERT_TRUE(W->CreateCSR(csr));
  WriteFile(Dir / "r.der", std::string(csr.begin(), csr.end()));
  const TRun r = RunProgram({"openssl", "req", "-engine", "gost", "-inform", "DER", "-in", Dir / "r.der", "-verify",
                             "-noout", "-text"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  // The first "Key Usage" found is the plain key usage, which comes before the extended one. That
  // only holds while keyUsage is written first.
  const auto ku = r.Output.find("Key Usage"), eku = r.Output.find("Extended Key Usage"),
             tool = r.Output.find("Signing Tool of Subject");  // 1.2.643.100.111
  ASSERT_NE(tool, std::string::npos) << r.Output;
  EXPECT_LT(ku, eku);
  EXPECT_LT(eku, tool);
  const auto templ = r.Output.find("1.3.6.1.4.1.311.21.7");
  ASSERT_NE(templ, std::string::npos) << r.Output;
  EXPECT_LT(tool, templ);
  // The backslashes before the quotation marks are part of the value.
  EXPECT_NE(r.Output.find("СКЗИ \\\"" + model + "\\\""), std::string::npos) << r.Output;
}

// Reads the library's own log to see how C_Initialize was called, then checks how the
// hardware-digest parameter changes the signature flags.
TEST_F(RuTokenTest, OsLockingTheSignatureFlagsAndAPinInUtf8) {
  // The library was started with OS locking.
  EXPECT_NE(Home.Log().find(" C_Initialize CKR_OK locking"), std::string::npos) << Home.Log();
  EXPECT_EQ(W->GetPKCS7Flags(), static_cast<CK_ULONG>(PKCS7_DETACHED_SIGNATURE));
  W->Params.SetValue("Use hardware digest", "1");
  EXPECT_EQ(W->GetPKCS7Flags(), static_cast<CK_ULONG>(PKCS7_DETACHED_SIGNATURE | PKCS7_HARDWARE_HASH));
  // A PIN beyond ASCII reaches the library as its UTF-8 bytes.
  const std::string pin = "пин-код 7";
  // A second token in slot 1, with a PIN that has Cyrillic letters and a space.
  Home.Tool({"create", "--slot", "1", "--serial", "00005678", "--pin", pin, "--ext", "type=1"});
  // The token was created after Load, so the worker has to enumerate again before it can find the
  // serial.
  ASSERT_TRUE(W->EnumTokens());
  // A PIN that differs only in its last character must be refused by the library itself, which
  // shows the exact UTF-8 bytes are compared.
  EXPECT_FALSE(W->LoginBySerial("пин-код 8", "00005678"));
  EXPECT_EQ(W->LastErrorCode(), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_TRUE(W->LoginBySerial(pin, "00005678"));
}

TEST_F(RuTokenTest, ExtendedInformationThatCannotBeReadFailsTheEnumeration) {
  // The fault fires once with return value 6. Only the first enumeration after it sees the
  // failure, so the second call succeeds.
  Home.Tool({"fault", "--function", "C_EX_GetTokenInfoExtended", "--rv", "6", "--once"});
  // Cleared so Has only looks at traces from the enumerations below, not the ones from SetUp.
  W->Traces.clear();
  EXPECT_FALSE(W->EnumTokens());
  EXPECT_TRUE(W->Has("C_EX_GetTokenInfoExtended #1 ... Failed"));
  EXPECT_FALSE(W->Has("RuToken extended info #0"));
  EXPECT_TRUE(W->EnumTokens());
  // The values of the last extended-info trace: the second is the model and the third is the
  // token's line as AsLine(false) renders it. The first value is not checked.
  const auto& v = W->LastValues["RuToken extended info #0"];
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1], W->Tokens.Items(0)->Model());
  EXPECT_EQ(v[2], W->Tokens.Items(0)->AsLine(false));
}

// The listed mechanisms leave out the 512-bit key generation one. This test shows that both 2012
// sizes depend on that one entry.
TEST_F(RuTokenTest, Gost2012NeedsTheTokensLongKeyGenerationMechanism) {
  // A token without CKM_GOSTR3410_512_KEY_PAIR_GEN (0xD4321005).
  Home.Tool({"create", "--slot", "1", "--serial", "00009999", "--pin", kPin, "--ext", "type=1", "--mechanisms",
             "0x0,0x1,0x220,0x1200,0x1201,0x1210"});
  ASSERT_TRUE(W->EnumTokens());
  ASSERT_TRUE(W->LoginBySerial(kPin, "00009999"));
  EXPECT_FALSE(W->IsAlgorithmSupportedByToken(algGOST_2012_256));
  EXPECT_FALSE(W->IsAlgorithmSupportedByToken(algGOST_2012_512));
  W->Params.SetValue("Key gen - Key name", "short");
  for (const char* alg : {"1", "2"}) {
    W->Params.SetValue("Key gen - Algorithm", alg);
    // C_GetMechanismInfo is counted before and after each attempt. An unchanged count shows the
    // refusal comes from the token's mechanism list alone, without asking the library.
    const size_t infos = Count(Home.Log(), " C_GetMechanismInfo ");
    EXPECT_FALSE(W->GenKeyPair()) << alg;
    EXPECT_EQ(W->LastErrorCode(), WE_ALG_ERROR_TOKEN) << alg;
    EXPECT_EQ(Count(Home.Log(), " C_GetMechanismInfo "), infos) << alg;  // decided by the list alone
  }
  // Algorithm "0" needs nothing missing from this token, so generation still works here.
  W->Params.SetValue("Key gen - Algorithm", "0");
  EXPECT_TRUE(W->GenKeyPair());
  // The first token has the mechanism.
  ASSERT_TRUE(W->LoginBySerial(kPin, "00001234"));
  EXPECT_TRUE(W->IsAlgorithmSupportedByToken(algGOST_2012_256));
  EXPECT_TRUE(W->IsAlgorithmSupportedByToken(algGOST_2012_512));
}

// Each worker has 29 entry names and one resolved point per name. RuToken adds
// C_EX_GetTokenInfoExtended at the end. JaCarta uses its library's own names at positions 20 to 23
// and puts useHardwareHash last.
TEST_F(RuTokenTest, TheMakersNamesAreBound) {
  const TProcNames r = W->GetProcNames();
  ASSERT_EQ(r.size(), 29u);
  EXPECT_EQ(r.back(), "C_EX_GetTokenInfoExtended");
  EXPECT_EQ(W->GetProcPoints().size(), 29u);
  EXPECT_NE(W->C_EX_GetTokenInfoExtended, nullptr);
  TJaCartaWorker j;
  const TProcNames n = j.GetProcNames();
  ASSERT_EQ(n.size(), 29u);
  EXPECT_EQ(std::vector<std::string>(n.begin() + 20, n.begin() + 24),
            (std::vector<std::string>{"createCSR", "freeBuffer", "getCertificateInfo", "pkcs7Sign"}));
  EXPECT_EQ(n.back(), "useHardwareHash");
  EXPECT_EQ(j.GetProcPoints().size(), 29u);
  // Everything else as the standard names.
  const TProcNames base = W->TWorker::GetProcNames();
  // Only the first 28 names are compared, because the last position holds each maker's extra name
  // and differs from the base list.
  for (size_t i = 0; i < 28; ++i) {
    if (i < 20 || i >= 24) {
      EXPECT_EQ(n[i], base[i]) << i;
    }
  }
}

// Hash and sign names are looked up separately, so "GOST2012(512)" gives 0xD4321013 as a hash but
// 0xD4321006 as a signature. Case is ignored. "$" followed by hex digits and a plain decimal
// number are both accepted: "4624" is 0x1210, the same as "$1210". "$" with no digits and unknown
// names fail.
TEST_F(RuTokenTest, MechanismNamesAndNumbers) {
  struct TCase {
    const char* Text;
    bool Hash;
    bool Ok;
    CK_ULONG Code;
  };
  const TCase cases[] = {
      {"sha1", true, true, 0x220},          {"GOST", true, true, 0x1210},
      {"GOST2012(256)", true, true, 0xD4321012}, {"gost2012(512)", true, true, 0xD4321013},
      {"$1210", true, true, 0x1210},        {"4624", true, true, 4624},
      {"xyz", true, false, 0},              {"$", true, false, 0},
      {"RSA", false, true, 1},              {"GOST2001", false, true, 0x1201},
      {"GOST2012(512)", false, true, 0xD4321006}, {"$D4321006", false, true, 0xD4321006},
      {"xyz", false, false, 0},
  };
  for (const auto& c : cases) {
    // Reset for each case. It is compared only when the reading succeeded.
    CK_ULONG code = 0;
    bool ok;
    if (c.Hash) {
      // m starts zeroed. p receives the parameter text from ReadHashAlgorithm, which this test
      // does not check.
      CK_MECHANISM m{};
      std::string p;
      ok = W->ReadHashAlgorithm(c.Text, m, p);
      code = m.mechanism;
    } else {
      ok = W->ReadSignAlgorithm(c.Text, code);
    }
    EXPECT_EQ(ok, c.Ok) << c.Text;
    if (ok) {
      EXPECT_EQ(code, c.Code) << c.Text;
    }
  }
  // Every lookup is traced, so after the loop the traces include a successful "$1210" reading and
  // failures of both kinds.
  EXPECT_TRUE(W->Has("Read HashAlg=$1210($1210)"));
  EXPECT_TRUE(W->Has("Read HashAlg FAILED"));
  EXPECT_TRUE(W->Has("Read SignAlg FAILED"));
}

// DER of a tag with a body shorter than 128 bytes.
std::string Tlv(char Tag, const std::string& Body) { return std::string(1, Tag) + static_cast<char>(Body.size()) + Body; }

// The subject public key info of a GOST key (R 34.10-2001 or -2012 with 256 bits) from the
// token's CKA_VALUE (X then Y, each least significant byte first, as certificates hold them).
std::string GostPublicKeyInfo(bool G2012, const std::string& ParamSet, const std::string& Value) {
  // Algorithm identifiers for the two key kinds, passed through to the DER unchanged.
  const std::string alg = G2012 ? std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x01\x01", 10)
                                : std::string("\x06\x06\x2A\x85\x03\x02\x02\x13", 8);
  // The digest parameter that goes with each key kind, placed after ParamSet.
  const std::string digest = G2012 ? std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x02", 10)
                                   : std::string("\x06\x07\x2A\x85\x03\x02\x02\x1E\x01", 9);
  // Builds SEQUENCE{SEQUENCE{algorithm, SEQUENCE{params, digest}}, BIT STRING{no unused bits,
  // OCTET STRING{value}}}. For a 64-byte value, the octet string is 66 bytes and the bit string
  // body is 67. Every length must stay below 128 because Tlv writes a single length byte, so the
  // outer body holds only while the parameter set is short.
  return Tlv(0x30, Tlv(0x30, alg + Tlv(0x30, ParamSet + digest)) + Tlv(0x03, std::string(1, '\0') + Tlv(0x04, Value)));
}

// In sign mode 1 the worker makes the raw signature itself. The log counts show that neither
// C_EX_PKCS7Sign nor C_EX_FreeBuffer reaches the library. Each signature is then checked by
// openssl pkeyutl against a digest openssl computes.
TEST_F(RuTokenTest, RawSignaturesAreVerifiedByOpensslAndTheWorkerFreesItsOwnBuffer) {
  struct TCase {
    const char* Algorithm;
    const char* Hash;
    const char* Sign;
    const char* Digest;  // openssl's name of the hash
    size_t Length;
  };
  const TCase cases[] = {{"1", "GOST2012(256)", "GOST2001", "-md_gost12_256", 64},
                         {"0", "GOST", "GOST2001", "-md_gost94", 64},
                         {"3", "SHA1", "RSA", "-sha1", 64}};
  W->Params.SetValue("Sign mode", "1");
  const std::string data = "raw data";
  WriteFile(Dir / "data.bin", data);
  for (const auto& c : cases) {
    const bool rsa = std::string(c.Sign) == "RSA";
    // Only the GOST cases need the engine; the RSA case always runs.
    if (!rsa && !GostEngineAvailable()) continue;
    W->Params.SetValue("Key gen - Algorithm", c.Algorithm);
    W->Params.SetValue("Key gen - Key name", std::string("raw") + c.Algorithm);
    ASSERT_TRUE(W->GenKeyPair()) << c.Algorithm;
    W->Params.SetValue("Hash algorithm", c.Hash);
    W->Params.SetValue("Sign algorithm", c.Sign);
    CK_BYTE_PTR sign = nullptr;
    CK_ULONG length = 0;
    // The count is taken just before the call, so an unchanged count after it proves the library's
    // PKCS#7 function was not used.
    const size_t pkcs7 = Count(Home.Log(), " C_EX_PKCS7Sign");
    ASSERT_TRUE(W->PKCS7Sign(data.data(), data.size(), length, sign)) << c.Algorithm;
    EXPECT_EQ(Count(Home.Log(), " C_EX_PKCS7Sign"), pkcs7);
    EXPECT_EQ(length, c.Length) << c.Algorithm;
    WriteFile(Dir / "sig.bin", std::string(reinterpret_cast<char*>(sign), length));
    const size_t frees = Count(Home.Log(), " C_EX_FreeBuffer");
    EXPECT_TRUE(W->FreeBuffer(sign));
    EXPECT_EQ(Count(Home.Log(), " C_EX_FreeBuffer"), frees);

    // The public key as openssl reads it, built from the token's attributes.
    std::vector<uint8_t> a, b;
    std::vector<std::string> engine;
    if (rsa) {
      // The RSA signature holds the bare digest under PKCS#1 padding, without DigestInfo.
      ASSERT_TRUE(W->GetAttributeValue(W->PublicKey, CKA_MODULUS, a));
      ASSERT_TRUE(W->GetAttributeValue(W->PublicKey, CKA_PUBLIC_EXPONENT, b));
      WriteFile(Dir / "pub.cnf", "asn1=SEQUENCE:pub\n[pub]\nn=INTEGER:0x" + Hex(std::string(a.begin(), a.end())) +
                                     "\ne=INTEGER:0x" + Hex(std::string(b.begin(), b.end())) + "\n");
      ASSERT_EQ(RunProgram({"openssl", "asn1parse", "-genconf", Dir / "pub.cnf", "-out", Dir / "rsa.der", "-noout"}).Status, 0);
      ASSERT_EQ(RunProgram({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", Dir / "rsa.der", "-pubout",
                            "-outform", "DER", "-out", Dir / "pub.der"}).Status, 0);
    } else {
      ASSERT_TRUE(W->GetAttributeValue(W->PublicKey, CKA_VALUE, a));
      ASSERT_TRUE(W->GetAttributeValue(W->PublicKey, CKA_GOSTR3410_PARAMS, b));
      // A 256-bit GOST public key is 64 bytes: X and then Y, each 32 bytes.
      ASSERT_EQ(a.size(), 64u);
      // Algorithm "1" is the 2012 case, and the token's parameter bytes are inserted unchanged as
      // ParamSet.
      WriteFile(Dir / "pub.der", GostPublicKeyInfo(std::string(c.Algorithm) == "1", std::string(b.begin(), b.end()),
                                                  std::string(a.begin(), a.end())));
      engine = {"-engine", "gost"};
    }
    // Kept as vectors so the same commands can run again after data.bin changes. The engine
    // arguments come before the digest option so openssl knows the GOST digests.
    std::vector<std::string> dgst{"openssl", "dgst"};
    dgst.insert(dgst.end(), engine.begin(), engine.end());
    dgst.insert(dgst.end(), {c.Digest, "-binary", "-out", Dir / "digest.bin", Dir / "data.bin"});
    const TRun d = RunProgram(dgst);
    ASSERT_EQ(d.Status, 0) << d.Output;
    std::vector<std::string> verify{"openssl", "pkeyutl"};
    verify.insert(verify.end(), engine.begin(), engine.end());
    verify.insert(verify.end(), {"-verify", "-pubin", "-keyform", "DER", "-inkey", Dir / "pub.der", "-in",
                                 Dir / "digest.bin", "-sigfile", Dir / "sig.bin"});
    const TRun r = RunProgram(verify);
    EXPECT_EQ(r.Status, 0) << c.Hash << ": " << r.Output;
    EXPECT_NE(r.Output.find("Signature Verified Successfully"), std::string::npos) << r.Output;
    // Other data does not verify.
    WriteFile(Dir / "data.bin", data + "!");
    ASSERT_EQ(RunProgram(dgst).Status, 0);
    EXPECT_NE(RunProgram(verify).Status, 0) << c.Hash;
    WriteFile(Dir / "data.bin", data);
  }
  // A raw signature goes back to the worker even when the mode has changed since.
  CK_BYTE_PTR sign = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(W->PKCS7Sign("x", 1, length, sign));
  W->Params.SetValue("Sign mode", "0");
  const size_t frees = Count(Home.Log(), " C_EX_FreeBuffer");
  EXPECT_TRUE(W->FreeBuffer(sign));
  EXPECT_EQ(Count(Home.Log(), " C_EX_FreeBuffer"), frees);
  W->Params.SetValue("Sign mode", "1");
  W->Params.SetValue("Hash algorithm", "xyz");
  sign = nullptr;
  // An unknown hash name fails before any signing, and the output pointer stays null.
  EXPECT_FALSE(W->PKCS7Sign("x", 1, length, sign));
  EXPECT_EQ(sign, nullptr);
}

// Each case gets a new certificate for the same key, with its own serial. The key period is
// checked only when "Check key period" is 1. Refusals happen before the library's C_EX_PKCS7Sign
// is called, which the call count shows.
TEST_F(RuTokenTest, TheKeyPeriodOfTheLoadedCertificateStopsSigningOnlyWhenChecked) {
  W->Params.SetValue("Key gen - Algorithm", "1");
  W->Params.SetValue("Key gen - Key name", "period");
  W->Params.SetValue("Key gen - Common name", "Period");
  ASSERT_TRUE(W->GenKeyPair());
  struct TCase {
    const char* Name;
    std::string Extension;
    const char* Check;
    uint32_t Error;  // 0: signed
  };
  // A period that has not started yet is refused with the same code as one that has ended. A
  // malformed extension gives WE_KP_FAILED, but only when the check is on.
  const TCase cases[] = {
      {"ended yesterday", PeriodExtension(-30, -1), "1", WE_KP_EXPIRED},
      {"starts tomorrow", PeriodExtension(1, 30), "1", WE_KP_EXPIRED},
      {"unreadable", "2.5.29.16=DER:0500", "1", WE_KP_FAILED},
      {"without the extension", "", "1", 0},
      {"current", PeriodExtension(-1, 1), "1", 0},
      {"ended yesterday, unchecked", PeriodExtension(-30, -1), "0", 0},
      {"unreadable, unchecked", "2.5.29.16=DER:0500", "0", 0},
  };
  int serial = 1;
  for (const auto& c : cases) {
    const std::string der = Issue(c.Extension, std::to_string(serial++));
    ASSERT_FALSE(der.empty()) << c.Name;
    ASSERT_TRUE(W->LoadCER(std::vector<uint8_t>(der.begin(), der.end()))) << c.Name;
    W->Params.SetValue("Check key period", c.Check);
    // Cleared before each attempt so a code left by an earlier case cannot pass for this one's
    // result.
    W->SetLastError(0, weOk);
    CK_BYTE_PTR sign = nullptr;
    CK_ULONG length = 0;
    const size_t calls = Count(Home.Log(), " C_EX_PKCS7Sign ");
    const bool ok = W->PKCS7Sign("data", 4, length, sign);
    EXPECT_EQ(ok, c.Error == 0) << c.Name;
    EXPECT_EQ(W->LastErrorCode(), c.Error) << c.Name;
    EXPECT_EQ(Count(Home.Log(), " C_EX_PKCS7Sign "), calls + (c.Error ? 0 : 1)) << c.Name;
    if (ok) {
      EXPECT_GT(length, 0u);
      // The library's buffer goes back to the library, whatever the mode says by now.
      W->Params.SetValue("Sign mode", "1");
      const size_t frees = Count(Home.Log(), " C_EX_FreeBuffer ");
      EXPECT_TRUE(W->FreeBuffer(sign));
      EXPECT_EQ(Count(Home.Log(), " C_EX_FreeBuffer "), frees + 1);
      W->Params.SetValue("Sign mode", "0");
    } else {
      EXPECT_EQ(sign, nullptr);
    }
  }
  // The period as read from the certificate: not before and not after, in UTC.
  const std::time_t t0 = std::time(nullptr);
  const std::string der = Issue(PeriodExtension(-30, -1), "99");
  const std::time_t t1 = std::time(nullptr);
  // Made between t0 and t1, Days from then.
  auto madeAt = [&](const std::string& Text, int Days) {
    for (std::time_t t = t0; t <= t1; ++t)
      if (Text == TimeText(t + Days * 86400, "%d.%m.%Y %H:%M:%S")) return true;
    return false;
  };
  ASSERT_TRUE(W->LoadCER(std::vector<uint8_t>(der.begin(), der.end())));
  EXPECT_EQ(W->CertInfo.Subject.CommonName, "Period");
  // A result of 0 means the period was read; one that ended a day ago makes the certificate
  // information out of date.
  EXPECT_EQ(W->CertInfo.KeyPeriodResult, 0);
  EXPECT_TRUE(IsCertInfoOutOfDate(W->CertInfo, 0));
  // The values of the last "Certificate info - Expiration" trace, made by LoadCER: not-before
  // first, then not-after, as UTC text.
  const auto& v = W->LastValues["Certificate info - Expiration"];
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(madeAt(v[0], -30)) << v[0];
  EXPECT_TRUE(madeAt(v[1], -1)) << v[1];
}

// A valid certificate is loaded first, so there is a period that a later failure could leave
// behind.
TEST_F(RuTokenTest, ACertificateThatCannotBeReadLeavesNoPeriodOfAnEarlierOne) {
  W->Params.SetValue("Key gen - Algorithm", "1");
  W->Params.SetValue("Key gen - Key name", "stale");
  W->Params.SetValue("Key gen - Common name", "Stale");
  ASSERT_TRUE(W->GenKeyPair());
  const std::string der = Issue(PeriodExtension(-30, -1), "5");
  ASSERT_TRUE(W->LoadCER(std::vector<uint8_t>(der.begin(), der.end())));
  ASSERT_NE(W->CertInfo.KeyPeriodNotAfter, 0);
  const std::string junk = "no certificate at all";
  // The return value is ignored on purpose: what is checked is that the failed load clears the
  // earlier not-after and leaves a nonzero result.
  W->LoadCER(std::vector<uint8_t>(junk.begin(), junk.end()));
  EXPECT_EQ(W->CertInfo.KeyPeriodNotAfter, 0);
  EXPECT_NE(W->CertInfo.KeyPeriodResult, 0);
  // Asked to check, the worker does not sign with a period it could not read.
  EXPECT_FALSE(W->CheckSelfCertKeyPeriod());
  EXPECT_EQ(W->LastErrorCode(), WE_KP_FAILED);
}

// ---- the second maker's worker ----------------------------------------------------------------

class JaCartaTest : public MakersTest {
 protected:
  // The JaCarta token has no extended type. Login is left to each test, because the first test
  // checks what happens during it.
  void SetUp() override {
    MakersTest::SetUp();
    Home.Tool({"create", "--slot", "0", "--serial", "00001234", "--pin", kPin});
    W = std::make_unique<TTest<TJaCartaWorker>>();
    ASSERT_TRUE(W->Load(""));
  }
  void TearDown() override {
    W.reset();
    MakersTest::TearDown();
  }
  std::unique_ptr<TTest<TJaCartaWorker>> W;
};

// An empty value acts like "0" and does not call useHardwareHash. With "1" it is called once,
// after C_Login. A one-time failure code 6 there fails the whole login as a PKCS#11 error and
// closes the session that was opened.
TEST_F(JaCartaTest, LoginSwitchesHashingOnTheTokenOnWhenTheDigestIsMadeThere) {
  struct TCase {
    const char* UseHardwareDigest;
    const char* FaultRv;  // useHardwareHash fails with it once; nullptr: it answers OK
    bool Called, LoggedIn;
  };
  const TCase cases[] = {
      {"0", nullptr, false, true},
      {"", nullptr, false, true},
      {"1", nullptr, true, true},
      {"1", "6", true, false},
  };
  for (const auto& c : cases) {
    W->Params.SetValue("Use hardware digest", c.UseHardwareDigest);
    if (c.FaultRv) Home.Tool({"fault", "--function", "useHardwareHash", "--rv", c.FaultRv, "--once"});
    W->Traces.clear();
    W->SetLastError(0, weOk);
    const std::string before = Home.Log();
    const bool ok = W->LoginBySerial(kPin, "00001234");
    // The log only grows, so the part after the earlier length is exactly what this login wrote.
    const std::string log = Home.Log().substr(before.size());
    EXPECT_EQ(ok, c.LoggedIn) << c.UseHardwareDigest;
    EXPECT_EQ(Count(log, " useHardwareHash "), c.Called ? 1u : 0u) << log;
    if (c.Called) {
      // After the login, switched on.
      EXPECT_LT(log.find(" C_Login "), log.find(" useHardwareHash ")) << log;
      // The library logs the entry name, its return value and the word "on", showing the switch
      // was made with the value for on.
      EXPECT_NE(log.find(" useHardwareHash " + std::string(c.FaultRv ? "CKR_FUNCTION_FAILED" : "CKR_OK") + " on"),
                std::string::npos)
          << log;
      EXPECT_TRUE(W->Has(std::string("C_useHardwareHash ... ") + (c.FaultRv ? "Failed" : "OK")));
    }
    if (c.LoggedIn) {
      EXPECT_NE(W->Session, 0u);
      EXPECT_EQ(W->LastErrorCode(), 0u);
    } else {
      // The failure is the login's: the library's answer under the step name, and no
      // logged-in session is left open.
      EXPECT_EQ(W->LastErrorCode(), 6u);
      // The error type shows the failing code is the library's return value, not a code of the
      // worker's own.
      EXPECT_EQ(W->LastError.ErrorType, wePKCS11);
      EXPECT_EQ(W->Session, 0u);
      EXPECT_GT(log.find(" C_CloseSession "), log.find(" useHardwareHash ")) << log;
    }
  }
}

// The JaCarta library makes no RSA keys, and the refusal is given as a vendor algorithm error. For
// algorithms "0" and "1", a request built from only a common name carries exactly one subject pair
// and only key usage, with no extended usage and no signing tool. The library's createCSR and
// freeBuffer each run once per request.
TEST_F(JaCartaTest, ARequestWithOnlyACommonNameCarriesTheNameAndTheKeyUsageAndIsVerifiedByOpenssl) {
  if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine for openssl";
  ASSERT_TRUE(W->LoginBySerial(kPin, "00001234"));
  // The maker's library makes no RSA keys.
  W->Params.SetValue("Key gen - Algorithm", "3");
  W->Params.SetValue("Key gen - Key name", "rsa");
  EXPECT_FALSE(W->GenKeyPair());
  EXPECT_EQ(W->LastErrorCode(), WE_ALG_ERROR_VENDOR);
  for (const char* alg : {"0", "1"}) {
    W->Params.SetValue("Key gen - Algorithm", alg);
    W->Params.SetValue("Key gen - Key name", std::string("r") + alg);
    ASSERT_TRUE(W->GenKeyPair()) << alg;
    W->Params.SetValue("Key gen - Common name", "Иван Петров");
    TAnsiArray subject, extensions;
    ASSERT_TRUE(W->BuildSubject(subject));
    EXPECT_EQ(subject, (TAnsiArray{"2.5.4.3", "Иван Петров"}));
    W->GetCSRExtensions(extensions);
    EXPECT_EQ(extensions, (TAnsiArray{"keyUsage", "digitalSignature,keyEncipherment"}));
    const std::string before = Home.Log();
    std::vector<uint8_t> csr;
    ASSERT_TRUE(W->CreateCSR(csr)) << alg;
    // Made and freed by the library's own export names.
    const std::string log = Home.Log().substr(before.size());
    EXPECT_EQ(Count(log, " createCSR "), 1u) << log;
    EXPECT_EQ(Count(log, " freeBuffer "), 1u) << log;
    // No name of the other maker's extension set may appear in this part of the log.
    EXPECT_EQ(Count(log, "C_EX_"), 0u) << log;
    const std::string file = Dir / (std::string("req") + alg + ".der");
    WriteFile(file, std::string(csr.begin(), csr.end()));
    const TRun r = RunProgram({"openssl", "req", "-engine", "gost", "-inform", "DER", "-in", file, "-verify", "-noout",
                               "-text", "-nameopt", "utf8,sep_multiline"});
    ASSERT_EQ(r.Status, 0) << r.Output;
    // The subject holds the common name alone.
    const TRun name = RunProgram({"openssl", "req", "-engine", "gost", "-inform", "DER", "-in", file, "-noout",
                                  "-subject", "-nameopt", "utf8,sep_comma_plus,sname"});
    EXPECT_NE(name.Output.find("subject=CN=Иван Петров\n"), std::string::npos) << name.Output;
    // Exactly two '=' signs, those in "subject=" and "CN=", so the subject holds no other
    // attribute.
    EXPECT_EQ(Count(name.Output, "="), 2u) << name.Output;
    EXPECT_NE(r.Output.find("Digital Signature, Key Encipherment"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("Extended Key Usage"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("Signing Tool"), std::string::npos) << r.Output;
  }
}

// The certificate's serial is read through getCertificateInfo, and the signature is made by
// pkcs7Sign. freeBuffer runs at least twice, once for the information text and once for the
// signature. openssl cms then verifies the result against ca.pem in the test folder.
TEST_F(JaCartaTest, CertificatesAndSignaturesGoThroughTheLibrarysOwnNames) {
  if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine for openssl";
  ASSERT_TRUE(W->LoginBySerial(kPin, "00001234"));
  W->Params.SetValue("Key gen - Algorithm", "1");
  W->Params.SetValue("Key gen - Key name", "jc");
  W->Params.SetValue("Key gen - Common name", "JaCarta");
  ASSERT_TRUE(W->GenKeyPair());
  std::vector<uint8_t> csr;
  ASSERT_TRUE(W->CreateCSR(csr));
  const std::string der = IssueCertificate(Dir, std::string(csr.begin(), csr.end()), true, "0x0D0E");
  ASSERT_FALSE(der.empty());
  const std::string before = Home.Log();
  ASSERT_TRUE(W->LoadCER(std::vector<uint8_t>(der.begin(), der.end())));
  // Issued as 0x0D0E, the serial is reported in hex without the prefix, keeping its leading zero.
  EXPECT_EQ(W->CertificateSerial, "0D0E");
  ASSERT_TRUE(W->LoadKeyPairByCertificate(true));
  const std::string data = "Платёж JaCarta";
  CK_BYTE_PTR sign = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(W->PKCS7Sign(data.data(), data.size(), length, sign));
  WriteFile(Dir / "sig.der", std::string(reinterpret_cast<char*>(sign), length));
  EXPECT_TRUE(W->FreeBuffer(sign));
  const std::string log = Home.Log().substr(before.size());
  EXPECT_GE(Count(log, " getCertificateInfo "), 1u) << log;
  EXPECT_EQ(Count(log, " pkcs7Sign "), 1u) << log;
  EXPECT_GE(Count(log, " freeBuffer "), 2u) << log;  // the information text and the signature
  EXPECT_EQ(Count(log, "C_EX_"), 0u) << log;
  WriteFile(Dir / "data.bin", data);
  const TRun r = RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", Dir / "sig.der",
                             "-content", Dir / "data.bin", "-CAfile", Dir / "ca.pem", "-purpose", "any", "-out",
                             "/dev/null", "-engine", "gost"});
  EXPECT_EQ(r.Status, 0) << r.Output;
}

// Pointing the RuToken library variable at the JaCarta module must fail the load with WE_LIB_FAIL.
// Exit code 7 stands for that outcome and 1 for anything else.
TEST_F(MakersTest, AFirstMakerWorkerOnTheOtherMakersLibraryDoesNotLoad) {
  Home.Tool({"create", "--slot", "0"});
  // In a fresh process: the first maker's library may already be loaded in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KORVEL_LIB_RTPKCS11ECP_DLL", ModulePath("jcPKCS11").c_str(), 1);
        TTest<TRuTokenWorker> w;
        const bool loaded = w.Load("");
        std::_Exit(!loaded && w.LastErrorCode() == WE_LIB_FAIL ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // The other maker's worker binds its own names there.
  TTest<TJaCartaWorker> j;
  // In the parent, the JaCarta worker loads the same module under its own entry names.
  EXPECT_TRUE(j.Load(""));
}

}  // namespace
}  // namespace korvel::test
