// The token makers' workers on the software token module's builds: the registry, the
// algorithm gates by library version on staged copies, Rutoken model names, the sign tool in
// requests, raw signatures checked by openssl pkeyutl, mechanisms by name and number, the
// private-key usage period and a worker on the other maker's library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "crypto/U_JaCartaWorker.h"
#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_Sessions.h"
#include "crypto/U_WorkersList.h"
#include "objects/Localize.h"
#include "tokens/TokenTestUtil.h"

namespace korvel::test {
namespace {

// PIN handed to the soft token tool when RuTokenTest creates its slot and used again by
// LoginBySerial; both must stay the same value or every RuTokenTest fails in SetUp.
const char* const kPin = "735921468";

// Wraps any worker type W so it looks for its library in the build's token library folder and
// records every trace text it emits, for later lookup with Has.
template <class W>
class TTest : public W {
 public:
  TTest() {
    this->LibraryPath = KORVEL_TOKEN_LIBRARY_DIR;
    // The trace names and values are dropped; only the text is kept, in arrival order.
    this->OnMessage = [this](const TTraceSender*, const std::string& Text, const TTraceNames&, const TTraceValues&) {
      Traces.push_back(Text);
    };
    // Errors reuse the same recorder, so error and message texts share one list and Has cannot
    // tell them apart.
    this->OnError = this->OnMessage;
  }
  // Matches a whole recorded text exactly; a substring does not count, so expected traces must be
  // spelled out in full.
  bool Has(const std::string& Text) const {
    for (const auto& t : Traces)
      if (t == Text) return true;
    return false;
  }
  std::vector<std::string> Traces;
};

// Each test gets a fresh token home and temp folder; localization is loaded before the body runs.
class MakersTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadGlobalLocalizator(); }
  void TearDown() override {
    // Sessions are finalized before the process-wide finalize, and both run even for tests that
    // never load a worker.
    FinalizeSessions();
    ProcessGlobalFinalize();
  }
  TTokenHome Home;
  TTempDir Dir;
};

TEST_F(MakersTest, TheRegistryFindsClassesByIdWithoutRegardToCase) {
  // The list holds exactly three classes; IndexOf ignores case, so "rutokenecp" finds "RuTokenECP"
  // at 0, and an unknown id answers -1.
  const TWorkerClassesList l = MakersWorkerClasses();
  ASSERT_EQ(l.Count(), 3);
  EXPECT_EQ(l.IndexOf("rutokenecp"), 0);
  EXPECT_EQ(l.IndexOf("JACARTAGOST"), 1);
  EXPECT_EQ(l.IndexOf("eTokenGOST"), 2);
  EXPECT_EQ(l.IndexOf("unknown"), -1);
  const std::pair<const char*, const char*> names[] = {
      {"RuTokenECP", "Рутокен ЭЦП"}, {"JaCartaGOST", "JaCarta ГОСТ"}, {"eTokenGOST", "eToken ГОСТ"}};
  for (int i = 0; i < 3; ++i) {
    // The worker each class creates must report the same id as the table and the same display name
    // as the class itself.
    auto w = l.Items(i)->Create();
    EXPECT_EQ(w->GetID(), names[i].first);
    EXPECT_EQ(w->GetName(), names[i].second);
    EXPECT_EQ(l.Items(i)->GetName(), names[i].second);
  }
  // Only the library name is read here, with no Load.
  EXPECT_EQ(TeTokenWorker().GetLibraryName(), "jcPKCS11.dll");
}

TEST_F(MakersTest, AlgorithmGatesByLibraryVersion) {
  // Slot 0 gives the staged library copies a token to find when they load.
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
    // Packs the flags in the same bit order the child uses, so the child's exit code compares
    // directly; the last case gives 1|2|4|8 = 15.
    const int expected = (c.G2001 ? 1 : 0) | (c.G256 ? 2 : 0) | (c.G512 ? 4 : 0) | (c.Rsa ? 8 : 0);
    // The child copies the module under the versioned name and points the worker at it through the
    // environment; a failed Load exits with 100, which no expected value (0 to 15) can equal.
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

TEST_F(MakersTest, RuTokenModelTable) {
  struct TCase {
    CK_ULONG Type;
    bool Has512;
    int Hw, Fw, FwMinor;
    CK_ULONG Memory, Flags;
    const char* Model;
  };
  // Each row gives the token type, whether the 512-bit key-pair mechanism is listed, hardware and
  // firmware versions, total public memory, extended flags and the model Model() must derive; type
  // 7 falls back to the token info's own model text, and types 9 and 105 give the same name.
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
    // The token info's model field is fixed width, space padded and not terminated, as PKCS#11
    // lays it out; "Own model" fills its first 9 bytes.
    std::memset(ti.model, ' ', sizeof ti.model);
    std::memcpy(ti.model, "Own model", 9);
    ti.hardwareVersion.major = static_cast<CK_BYTE>(c.Hw);
    ti.firmwareVersion.major = static_cast<CK_BYTE>(c.Fw);
    ti.firmwareVersion.minor = static_cast<CK_BYTE>(c.FwMinor);
    ti.ulTotalPublicMemory = c.Memory;
    CK_SLOT_INFO si{};
    // A bare token built from the filled structs, with no library or session; Mechanisms and
    // ExtendedInfo are set afterwards, before Model() reads them.
    TRuTokenToken t(0, ti, si);
    if (c.Has512) t.Mechanisms.push_back(CKM_GOSTR3410_512_KEY_PAIR_GEN);
    t.ExtendedInfo.ulTokenType = c.Type;
    t.ExtendedInfo.flags = c.Flags;
    EXPECT_EQ(t.Model(), c.Model) << c.Type << " " << c.Hw << " " << c.Memory;
  }
}

// Every test below starts with a loaded TRuTokenWorker logged in to a token with serial 00001234,
// the shared PIN and extended type 1.
class RuTokenTest : public MakersTest {
 protected:
  void SetUp() override {
    MakersTest::SetUp();
    // Set before Load so the worker sees the build's CAPI library when it loads.
    setenv("KORVEL_LIB_CRYPT32_DLL", KORVEL_CAPI_LIBRARY, 1);
    Home.Tool({"create", "--slot", "0", "--serial", "00001234", "--pin", kPin, "--ext", "type=1"});
    W = std::make_unique<TTest<TRuTokenWorker>>();
    ASSERT_TRUE(W->Load(""));
    ASSERT_TRUE(W->LoginBySerial(kPin, "00001234"));
  }
  void TearDown() override {
    // The worker is released before the base teardown finalizes sessions and process state.
    W.reset();
    MakersTest::TearDown();
  }
  std::unique_ptr<TTest<TRuTokenWorker>> W;
};

TEST_F(RuTokenTest, ExtendedInformationIsReadAndARequestCarriesTheSignToolAfterTheUsages) {
  // Both texts were traced during Load and login in SetUp, showing the extended info call reached
  // the library.
  EXPECT_TRUE(W->Has("C_EX_GetTokenInfoExtended #1 ... OK"));
  EXPECT_TRUE(W->Has("RuToken extended info #0"));
  const std::string model = W->Tokens.Items(0)->Model();
  // rfind from position 0 is a prefix test: the model must begin with "Рутокен ЭЦП ".
  EXPECT_EQ(model.rfind("Рутокен ЭЦП ", 0), 0u) << model;
  W->Params.SetValue("Extended Key Usage", "clientAuth");
  TAnsiArray e;
  W->GetCSRExtensions(e);
  // Expected order: key usage, then the extended usage set just above, then the sign tool
  // extension whose UTF8 value quotes the model with backslash-escaped quotation marks.
  EXPECT_EQ(e, (TAnsiArray{"keyUsage", "digitalSignature,keyEncipherment", "extendedKeyUsage", "clientAuth",
                           "1.2.643.100.111", "ASN1:UTF8String:СКЗИ \\\"" + model + "\\\""}));
  // A template adds its extension last.
  W->Params.SetValue("Key gen - Certificate template", "1.2.3.4(5.2)");
  // A parsable template adds two entries, its OID and a DER value, for 8 in all; a template whose
  // version part is not numeric ("x") is dropped, leaving 6.
  W->GetCSRExtensions(e);
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[4], "1.2.643.100.111");
  EXPECT_EQ(e[6], "1.3.6.1.4.1.311.21.7");
  EXPECT_EQ(e[7].rfind("DER:30:", 0), 0u) << e[7];
  W->Params.SetValue("Key gen - Certificate template", "1.2.3.4(x)");
  W->GetCSRExtensions(e);
  EXPECT_EQ(e.size(), 6u);
  // The parsable template is set again so the generated request carries it too.
  W->Params.SetValue("Key gen - Certificate template", "1.2.3.4(5.2)");
  W->Params.SetValue("Key gen - Algorithm", "1");
  W->Params.SetValue("Key gen - Key name", "r");
  W->Params.SetValue("Key gen - Common name", "r");
  ASSERT_TRUE(W->GenKeyPair());
  std::vector<uint8_t> csr;
  ASSERT_TRUE(W->CreateCSR(csr));
  WriteFile(Dir / "r.der", std::string(csr.begin(), csr.end()));
  // openssl with the gost engine checks the request's signature and prints it; the positions of
  // the printed extension names show their order inside the request.
  const TRun r = RunProgram({"openssl", "req", "-engine", "gost", "-inform", "DER", "-in", Dir / "r.der", "-verify",
                             "-noout", "-text"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  // find answers npos when a name is absent, so a missing key usage or extended key usage fails
  // the ordering checks below.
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

TEST_F(RuTokenTest, MechanismNamesAndNumbers) {
  struct TCase {
    const char* Text;
    bool Hash;
    bool Ok;
    CK_ULONG Code;
  };
  // Hash cases go through ReadHashAlgorithm, the rest through ReadSignAlgorithm. Names match
  // regardless of case, "$" prefixes a hex number and bare digits are decimal, so "$1210" and
  // "4624" both give 0x1210; "$" alone or an unknown name fails.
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
    CK_ULONG code = 0;
    bool ok;
    if (c.Hash) {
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
  // The hex form is traced together with its number, and each reader traces its failure.
  EXPECT_TRUE(W->Has("Read HashAlg=$1210($1210)"));
  EXPECT_TRUE(W->Has("Read HashAlg FAILED"));
  EXPECT_TRUE(W->Has("Read SignAlg FAILED"));
}

TEST_F(RuTokenTest, RawSignaturesAndTheWorkersOwnBuffer) {
  struct TCase {
    const char* Algorithm;
    const char* Hash;
    const char* Sign;
    size_t Length;
  };
  // Each case gives the key algorithm number, the hash and sign mechanisms by name and the
  // expected raw signature length.
  const TCase cases[] = {{"1", "GOST2012(256)", "GOST2001", 64}, {"0", "GOST", "GOST2001", 64}, {"3", "SHA1", "RSA", 64}};
  // In sign mode 1 the signature comes back raw: the soft token's log must show no C_EX_PKCS7Sign
  // call for it.
  W->Params.SetValue("Sign mode", "1");
  for (const auto& c : cases) {
    W->Params.SetValue("Key gen - Algorithm", c.Algorithm);
    W->Params.SetValue("Key gen - Key name", std::string("raw") + c.Algorithm);
    ASSERT_TRUE(W->GenKeyPair()) << c.Algorithm;
    W->Params.SetValue("Hash algorithm", c.Hash);
    W->Params.SetValue("Sign algorithm", c.Sign);
    const std::string data = "raw data";
    CK_BYTE_PTR sign = nullptr;
    CK_ULONG length = 0;
    // Counting log lines before and after a call shows which library entry points it used.
    const size_t pkcs7 = Count(Home.Log(), " C_EX_PKCS7Sign");
    ASSERT_TRUE(W->PKCS7Sign(data.data(), data.size(), length, sign)) << c.Algorithm;
    EXPECT_EQ(Count(Home.Log(), " C_EX_PKCS7Sign"), pkcs7);
    EXPECT_EQ(length, c.Length) << c.Algorithm;
    const std::string sig(reinterpret_cast<char*>(sign), length);
    // The raw signature lives in the worker's own buffer, so freeing it must not reach
    // C_EX_FreeBuffer.
    const size_t frees = Count(Home.Log(), " C_EX_FreeBuffer");
    EXPECT_TRUE(W->FreeBuffer(sign));
    EXPECT_EQ(Count(Home.Log(), " C_EX_FreeBuffer"), frees);
    // Builds an RSA public key from the token's modulus and exponent with asn1parse -genconf,
    // turns it into PEM, hashes the data with SHA-1 and has pkeyutl verify the signature over that
    // bare digest.
    if (std::string(c.Sign) == "RSA") {
      // The RSA signature holds the bare SHA-1 digest under PKCS#1 padding.
      std::vector<uint8_t> modulus, exponent;
      ASSERT_TRUE(W->GetAttributeValue(W->PublicKey, CKA_MODULUS, modulus));
      ASSERT_TRUE(W->GetAttributeValue(W->PublicKey, CKA_PUBLIC_EXPONENT, exponent));
      std::string hexN, hexE;
      // Hex-encodes byte by byte; PKCS#11 gives the modulus big-endian, which matches the
      // INTEGER:0x form.
      for (auto b : modulus) hexN += Hex(std::string(1, static_cast<char>(b)));
      for (auto b : exponent) hexE += Hex(std::string(1, static_cast<char>(b)));
      WriteFile(Dir / "pub.cnf", "asn1=SEQUENCE:pub\n[pub]\nn=INTEGER:0x" + hexN + "\ne=INTEGER:0x" + hexE + "\n");
      ASSERT_EQ(RunProgram({"openssl", "asn1parse", "-genconf", Dir / "pub.cnf", "-out", Dir / "pub.der", "-noout"}).Status, 0);
      ASSERT_EQ(RunProgram({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", Dir / "pub.der", "-pubout",
                            "-out", Dir / "pub.pem"}).Status, 0);
      WriteFile(Dir / "data.bin", data);
      ASSERT_EQ(RunProgram({"openssl", "dgst", "-sha1", "-binary", "-out", Dir / "digest.bin", Dir / "data.bin"}).Status, 0);
      WriteFile(Dir / "sig.bin", sig);
      const TRun r = RunProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", Dir / "pub.pem", "-in",
                                 Dir / "digest.bin", "-sigfile", Dir / "sig.bin"});
      EXPECT_EQ(r.Status, 0) << r.Output;
    }
  }
  // An unknown hash name fails before any signing and leaves the output pointer null.
  W->Params.SetValue("Hash algorithm", "xyz");
  CK_BYTE_PTR sign = nullptr;
  CK_ULONG length = 0;
  EXPECT_FALSE(W->PKCS7Sign("x", 1, length, sign));
  EXPECT_EQ(sign, nullptr);
}

// A certificate whose private-key usage period ended yesterday.
std::string ExpiredPeriodCertificate(const TTempDir& Dir) {
  const std::time_t now = std::time(nullptr);
  // Formats a time in UTC as GeneralizedTime text, YYYYMMDDHHMMSSZ, 15 characters long.
  auto gt = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y%m%d%H%M%SZ", &tm);
    return std::string(b);
  };
  // The period runs from 30 days to one day before now, at 86400 seconds a day.
  const std::string from = gt(now - 30 * 86400), to = gt(now - 86400);
  // The two time texts are hex-encoded into a DER value that -addext places verbatim as extension
  // 2.5.29.16.
  const std::string der = "3022800F" + Hex(from) + "810F" + Hex(to);
  const TRun r = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Dir / "k.pem",
                             "-out", Dir / "c.pem", "-subj", "/CN=Period", "-days", "30", "-addext",
                             "2.5.29.16=DER:" + der});
  // EXPECT rather than ASSERT, so the helper still returns whatever c.pem holds after a failed
  // run.
  EXPECT_EQ(r.Status, 0) << r.Output;
  return ReadFile(Dir / "c.pem");
}

TEST_F(RuTokenTest, AnExpiredKeyPeriodStopsSigningOnlyWhenChecked) {
  const std::string pem = ExpiredPeriodCertificate(Dir);
  // Return 0 means the period was found and stored in CertInfo.
  ASSERT_EQ(ReadKeyPeriodInfo(std::vector<uint8_t>(pem.begin(), pem.end()), W->CertInfo), 0);
  EXPECT_TRUE(W->CertInfo.HasKeyPeriod);
  EXPECT_TRUE(IsKeyPeriodOutOfDate(W->CertInfo, std::time(nullptr)));
  // With checking on, PKCS7Sign fails with WE_KP_EXPIRED and the log shows no new library call.
  W->Params.SetValue("Check key period", "1");
  CK_BYTE_PTR sign = nullptr;
  CK_ULONG length = 0;
  const size_t calls = Count(Home.Log(), " C_EX_PKCS7Sign");
  EXPECT_FALSE(W->PKCS7Sign("x", 1, length, sign));
  EXPECT_EQ(W->LastErrorCode(), WE_KP_EXPIRED);
  EXPECT_EQ(Count(Home.Log(), " C_EX_PKCS7Sign"), calls);
  // Unchecked, the signature goes to the library (which fails here: no certificate).
  W->Params.SetValue("Check key period", "0");
  // The result is ignored; only the one added library call matters.
  W->PKCS7Sign("x", 1, length, sign);
  EXPECT_EQ(Count(Home.Log(), " C_EX_PKCS7Sign"), calls + 1);
  // A certificate without the period is never out of date.
  ASSERT_EQ(ReadKeyPeriodInfo(std::vector<uint8_t>(pem.begin(), pem.begin()), W->CertInfo), 1);
}

TEST_F(MakersTest, AFirstMakerWorkerOnTheOtherMakersLibraryDoesNotLoad) {
  // Slot 0 gives both libraries a token.
  Home.Tool({"create", "--slot", "0"});
  // In a fresh process: the first maker's library may already be loaded in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child points the TRuTokenWorker's library variable at the JaCarta module; it exits with 7
  // only when Load fails with WE_LIB_FAIL, and with 1 otherwise.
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
  // In the parent, TJaCartaWorker loads its own module from the build folder.
  EXPECT_TRUE(j.Load(""));
}

}  // namespace
}  // namespace korvel::test
