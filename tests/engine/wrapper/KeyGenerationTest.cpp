// Key generation of the CryptoAPI engine over the CryptoAPI library: new keys in its
// containers under a temporary home, their requests checked by the openssl command line;
// the container naming, the parameter tables, the request extensions and the container list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/binding/capi_cert.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

// Drives the engine's key generation over the CryptoAPI library in a temporary home and checks the
// result from outside. Each test puts settings in with Set, calls GenerateNewSEK, compares the
// container list with the one taken before, and has the openssl command line decode and check the
// written base64 request. The KeyGen fixture starts the engine, pins the generation clock to
// FixedClock and fills the subject, request and naming settings, so a test changes only the one
// setting it is about. Lower-level pieces are called straight through the test wrapper: subject
// encoding, container naming, the parameter and extension parsers, the ExportObject listings and
// the signed-message wrapping. FailingGenKey and RecordShowInfo are swapped into the library's
// key-generation pointer and the info callback, and TearDown puts both back.
std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The clock of the generation: 2026-03-04 05:06:07 UTC.
std::time_t FixedClock() { return 1772600767; }

// CryptGenKey that fails (asks the library for an algorithm it does not know), for the
// generation's clean-up.
PFN_CryptGenKey gRealGenKey = nullptr;
// Forwards to the real CryptGenKey saved in gRealGenKey with algorithm 0x7777 in place of the
// caller's, so the library itself fails the call; gRealGenKey must be set before this pointer is
// installed, or the call goes through a null pointer.
BOOL FailingGenKey(HCRYPTPROV h, ALG_ID, DWORD flags, HCRYPTKEY* k) { return gRealGenKey(h, 0x7777, flags, k); }

int gShown = 0;
int32_t gShownType = 0;
std::string gShownText;
// Counts each call and keeps the last type and text, so a test can check that the subject was
// shown exactly once and as which type; a null text is recorded as an empty string.
void RecordShowInfo(int32_t Type, const char16_t* Text) {
  ++gShown;
  gShownType = Type;
  gShownText = StringToUtf8(Text ? Text : u"");
}

class KeyGen : public EngineTest {
 protected:
  // The engine is started before any Set, and the clock is pinned so time stamps put into names
  // and reports can be rebuilt in the tests from FixedClock.
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    SetKeyGenClock(&FixedClock);
    Set(5, "SHA1");
    Set(10, "1024");
    Set(11, "Ivan Test");
    Set(12, "ivan@example.com");
    Set(13, "Korvel");
    Set(14, "Dept");
    Set(15, "Moscow");
    Set(16, "Moscow Region");
    Set(17, "RU");
    // The request is written to this file, which RequestText and RequestDer read back.
    Set(18, Home / "new.req");
    Set(19, "RSA_SHA1RSA");
    Set(20, "");
    Set(21, "2.5.4.3");
    // Every test that does not set its own location makes the container "KG", which the first test
    // looks for.
    Set(22, "FIXED_NAME:KG");
    Set(24, "1.3.6.1.5.5.7.3.2");
    Set(25, "digitalSignature;nonRepudiation");
    Set(51, "1.3.6.1.5.5.7.3.4");
  }
  // Undoes the clock, the callback and a swapped CryptGenKey even when a test stopped early on a
  // failed ASSERT, so a later test never runs with FailingGenKey still installed.
  void TearDown() override {
    StopEngine();
    SetKeyGenClock(nullptr);
    SetShowInfoCallback(nullptr);
    // gGenKey is non-null only while FailingGenKey is installed; it holds the real function to put
    // back.
    if (gGenKey) {
      FCryptGenKey = gGenKey;
      gGenKey = nullptr;
    }
    EngineTest::TearDown();
  }

  // A container with an exchange key in it.
  static void MakeContainer(const std::u16string& Name, const char16_t* Provider = nullptr, DWORD Type = 1) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, Name.c_str(), Provider, Type, w::CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(FCryptGenKey(h, w::AT_KEYEXCHANGE, 512u << 16, &k));
    FCryptDestroyKey(k);
    FCryptReleaseContext(h, 0);
  }
  std::string RequestText() { return Str(ReadBytes(Home / "new.req")); }
  // The request file as DER.
  std::string RequestDer() {
    const std::string der = Home / "new.der";
    EXPECT_EQ(Shell("tr -d '\\r' < '" + (Home / "new.req") + "' | base64 -d > '" + der + "'"), 0);
    return der;
  }
  // Returns openssl's dump of the DER structure, one line per element with its tag and value,
  // which the tests search as text.
  std::string Asn1(const std::string& Der) {
    std::string out;
    EXPECT_EQ(Shell("openssl asn1parse -inform DER -in '" + Der + "'", &out), 0);
    return out;
  }

  PFN_CryptGenKey gGenKey = nullptr;
};

// ---- a type-1 generation through the exports ---------------------------------------------

TEST_F(KeyGen, GeneratesKeyAndWritesVerifiableRequest) {
  // The count must grow by exactly one and the new name must be the fixed one, so the generation
  // makes no temporary or extra containers.
  const auto before = Containers();
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  const auto after = Containers();
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.count("KG"), 1u);

  // Base64 DER in lines of 76 characters joined by CR LF, without armour.
  const std::string text = RequestText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("-----"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // Walks the text one CR LF line at a time: every line but the last must be exactly 76
  // characters, the last at most 76, and no line may hold a bare LF.
  size_t at = 0;
  while (true) {
    const size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (end == std::string::npos) {
      EXPECT_LE(line.size(), 76u);
      break;
    }
    EXPECT_EQ(line.size(), 76u);
    at = end + 2;
  }

  const std::string der = RequestDer();
  std::string log;
  ASSERT_EQ(Shell("openssl req -verify -noout -inform DER -in '" + der + "' 2>&1", &log), 0) << log;

  // One attribute per RDN, in the table's order and type; no iterator "0".
  const std::string asn = Asn1(der);
  // Expected RDN order with the ASN.1 string type of each value; the email goes as IA5 and the
  // country as printable, the rest as UTF-8.
  const char* order[][2] = {{"commonName", "UTF8STRING"},          {"emailAddress", "IA5STRING"},
                            {"countryName", "PRINTABLESTRING"},    {"localityName", "UTF8STRING"},
                            {"stateOrProvinceName", "UTF8STRING"}, {"organizationName", "UTF8STRING"},
                            {"organizationalUnitName", "UTF8STRING"}};
  // For each attribute the next SET after the previous name is found, then the attribute's name
  // after it, then its string type, which must come before the following SET. For example
  // commonName's UTF8STRING has to appear before the SET that opens emailAddress, so each RDN
  // holds one attribute and the table's order is kept.
  size_t pos = 0;
  for (const auto& o : order) {
    const size_t set = asn.find(": SET", pos);
    ASSERT_NE(set, std::string::npos) << o[0] << "\n" << asn;
    const size_t name = asn.find(o[0], set);
    ASSERT_NE(name, std::string::npos) << o[0];
    const size_t type = asn.find(o[1], name);
    ASSERT_NE(type, std::string::npos) << o[0];
    EXPECT_LT(type, asn.find(": SET", name)) << o[0];
    pos = name;
  }
  // The iterator stays out of the subject when it is "0", so no unstructuredName attribute
  // appears.
  EXPECT_EQ(asn.find("unstructuredName"), std::string::npos);
  EXPECT_NE(asn.find("Extension Request"), std::string::npos);
  EXPECT_NE(asn.find("Microsoft Extension Request"), std::string::npos) << asn;  // 1.3.6.1.4.1.311.2.1.14

  std::string printed;
  ASSERT_EQ(Shell("openssl req -noout -text -inform DER -in '" + der + "'", &printed), 0);
  // The usage names from the fixture's settings come back as key-usage bits, and the secure-mail
  // OID as the E-mail Protection extended usage.
  EXPECT_NE(printed.find("Digital Signature, Non Repudiation"), std::string::npos) << printed;
  EXPECT_NE(printed.find("E-mail Protection"), std::string::npos) << printed;
  EXPECT_NE(printed.find("sha1WithRSAEncryption"), std::string::npos);

  // The request's key is the container's.
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, u"KG", nullptr, 1, 0));
  DWORD size = 0;
  // The first call with a null buffer only reports the size; 0x10001 is X509_ASN_ENCODING combined
  // with PKCS_7_ASN_ENCODING.
  ASSERT_TRUE(FCryptExportPublicKeyInfo(h, w::AT_KEYEXCHANGE, 0x10001, nullptr, &size));
  // Buffer of 64-bit words, so the structure is suitably aligned; a size of 200 bytes gives 26
  // words, 208 bytes.
  std::vector<uint64_t> info(size / 8 + 1);
  auto* pki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
  ASSERT_TRUE(FCryptExportPublicKeyInfo(h, w::AT_KEYEXCHANGE, 0x10001, pki, &size));
  FCryptReleaseContext(h, 0);
  const std::string pub = Home / "pub.der";
  // openssl takes the public key out of the request and writes it as a PKCS#1 RSAPublicKey in DER,
  // the same form CryptoAPI keeps in PublicKey for an RSA key, so both can be compared byte for
  // byte.
  ASSERT_EQ(Shell("openssl req -noout -pubkey -inform DER -in '" + der + "' | openssl rsa -pubin -RSAPublicKey_out "
                  "-outform DER -out '" + pub + "' 2>/dev/null"),
            0);
  EXPECT_EQ(Str(ReadBytes(pub)),
            std::string(reinterpret_cast<const char*>(pki->PublicKey.pbData), pki->PublicKey.cbData));
}

// The container "Cyr" is made first, so the fixed name is taken and the generation has to retry
// with an iterator.
TEST_F(KeyGen, CyrillicSubjectVerifiesAfterARetry) {
  Set(11, "Иван Тестов");
  Set(13, "ООО «Корвел»");
  Set(17, "RU");
  Set(22, "FIXED_NAME:Cyr");
  MakeContainer(u"Cyr");
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  const std::string der = RequestDer();
  std::string log;
  ASSERT_EQ(Shell("openssl req -verify -noout -inform DER -in '" + der + "' 2>&1", &log), 0) << log;
  std::string subject;
  ASSERT_EQ(Shell("openssl req -noout -subject -nameopt utf8,sep_comma_plus_space -inform DER -in '" + der + "'",
                  &subject),
            0);
  EXPECT_NE(subject.find("CN=Иван Тестов"), std::string::npos) << subject;
  EXPECT_NE(subject.find("O=ООО «Корвел»"), std::string::npos) << subject;
  // The retry added the iterator 1 to the name.
  EXPECT_EQ(Containers().count("Cyr 1"), 1u);
}

// Builds the subject in two calls, first for its size and then into a buffer of that size, and
// hands it straight to InternalKeyGen with fixed validity bounds.
TEST_F(KeyGen, ReportOfInternalKeyGenNamesSubjectAndKey) {
  TTestWrapper& wr = Wrapper();
  TKeyGenParameters p;
  p.KeyLength = 512;
  p.CN = u"Report Name";
  p.O = u"Korvel";
  p.RequestType = u"1.2.840.113549.1.1.5";
  uint32_t cb = 0;
  ASSERT_EQ(wr.CreateEncodedSubjectFromParams(p, u"0", cb, nullptr), 0);
  std::vector<uint8_t> subject(cb);
  ASSERT_EQ(wr.CreateEncodedSubjectFromParams(p, u"0", cb, subject.data()), 0);
  const FILETIME from{0xD53E8000, 0x01DC8C5A}, to{0xD53E8000, 0x01DE5C5A};
  AnsiString request;
  String report;
  ASSERT_EQ(wr.InternalKeyGen(0, 1, false, u"", u"Rep", u"0", cb, subject.data(), 0, nullptr, nullptr, p, from, to,
                              request, report),
            0);
  const std::string r = StringToUtf8(report);
  // rfind at position 0 checks that the report starts with the subject lines in the order CN, C,
  // S, L, O, OU, E, with a line for each field even when it is empty.
  EXPECT_EQ(r.rfind("CN=Report Name\r\nC=\r\nS=\r\nL=\r\nO=Korvel\r\nOU=\r\nE=\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("PKeyAlg="), std::string::npos) << r;
  EXPECT_NE(r.find("PKey="), std::string::npos) << r;
}

// ---- container names ----------------------------------------------------------------------

TEST_F(KeyGen, ContainerNameByLocation) {
  struct TCase {
    const char* Location;
    const char* Expect;  // the new container, "" for none
    int32_t Result;
  } cases[] = {
      {"FIXED_NAME:Box", "Box", 0},
      {"2.5.4.3", "Ivan Test", 0},
      {"LUM_NAME:Lum", "Lum", 0},
      {"2.5.4.12", "", 32},  // no title in the subject
      {"FIXED_NAME:", "", 32},
  };
  // Each location either names one new container or fails and leaves the list as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Location);
    Set(22, c.Location);
    const auto before = Containers();
    EXPECT_EQ(E.GenerateNewSEK(), c.Result);
    auto after = Containers();
    if (*c.Expect) {
      EXPECT_EQ(after.size(), before.size() + 1);
      EXPECT_EQ(after.count(c.Expect), 1u);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// TITLE names the container after the transliterated common name plus a time stamp.
TEST_F(KeyGen, TitleAndCcertNames) {
  Set(22, "TITLE");
  auto before = Containers();
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  auto after = Containers();
  std::vector<std::string> added;
  // set_difference keeps the names that are in after but not in before; it needs both ranges
  // sorted.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  // The transliterated common name with its time stamp.
  const std::string made = StringToUtf8(MakeTranslitFileName(u"Ivan Test"));
  const size_t stamp = made.find(" (");
  ASSERT_NE(stamp, std::string::npos) << made;
  // Only the part up to " (" and the total length are compared, as the stamp's digits may differ
  // between the engine's call and this one.
  EXPECT_EQ(added[0].substr(0, stamp + 2), made.substr(0, stamp + 2)) << added[0];
  EXPECT_EQ(added[0].size(), made.size()) << added[0];

  // CCERT names the container with 16 random digits or capitals and puts the extension with OID
  // 1.3.6.1.4.1.10244.4.3 into the request.
  Set(22, "CCERT");
  before = after;
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  after = Containers();
  added.clear();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(added[0].size(), 16u);
  for (char ch : added[0]) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z')) << added[0];
  std::string asn = Asn1(RequestDer());
  EXPECT_NE(asn.find("1.3.6.1.4.1.10244.4.3"), std::string::npos);
}

TEST_F(KeyGen, RandomNamesAreSixteenDigitsOrCapitals) {
  TTestWrapper& wr = Wrapper();
  std::set<std::u16string> seen;
  // Fifty draws must all be distinct; a repeat among them fails the test.
  for (int i = 0; i < 50; ++i) {
    String name;
    ASSERT_EQ(wr.GetRandom16ContainerName(name), 0);
    ASSERT_EQ(name.size(), 16u);
    for (char16_t ch : name) ASSERT_TRUE((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'Z'));
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// "NAME" and "NAME 1" exist, so FIXED_NAME retries with iterators until "NAME 2" is free.
TEST_F(KeyGen, IteratorRetryAndNoRetryForLum) {
  MakeContainer(u"NAME");
  MakeContainer(u"NAME 1");
  Set(22, "FIXED_NAME:NAME");
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  EXPECT_EQ(Containers().count("NAME 2"), 1u);
  // The request carries the number in its title alternative name.
  std::string printed;
  ASSERT_EQ(Shell("openssl req -noout -text -inform DER -in '" + RequestDer() + "'", &printed), 0);
  EXPECT_NE(printed.find("Subject Alternative Name"), std::string::npos) << printed;

  // LUM_NAME makes no retry: the taken name fails with NTE_EXISTS and nothing is created.
  Set(22, "LUM_NAME:NAME");
  const auto before = Containers();
  EXPECT_EQ(static_cast<uint32_t>(E.GenerateNewSEK()), w::NTE_EXISTS);
  EXPECT_EQ(Containers(), before);
}

// The first generation only checks the info callback: it runs once, with type 1 and text holding
// the common name.
TEST_F(KeyGen, FailedGenerationLeavesNoContainer) {
  // The subject is shown once, as information, before anything is created.
  SetShowInfoCallback(&RecordShowInfo);
  gShown = 0;
  Set(22, "FIXED_NAME:Shown");
  EXPECT_EQ(E.GenerateNewSEK(), 0);
  EXPECT_EQ(gShown, 1);
  EXPECT_EQ(gShownType, 1);
  EXPECT_NE(gShownText.find("Ivan Test"), std::string::npos) << gShownText;
  SetShowInfoCallback(nullptr);
  Set(22, "FIXED_NAME:KG");

  const auto before = Containers();

  // gGenKey keeps the real function so TearDown can restore it if the test stops before the swap
  // is undone.
  gGenKey = gRealGenKey = FCryptGenKey;
  FCryptGenKey = &FailingGenKey;
  // The library's own error code comes back unchanged, and the container made before the key
  // failed is deleted, so the list matches the one taken before.
  EXPECT_EQ(static_cast<uint32_t>(E.GenerateNewSEK()), 0x80090008u);
  FCryptGenKey = gGenKey;
  gGenKey = nullptr;
  EXPECT_EQ(Containers(), before);
  // The name is free again: a later try succeeds.
  EXPECT_EQ(E.GenerateNewSEK(), 0);
}

TEST_F(KeyGen, HardwareDigestWithoutSafeTouchReaderCreatesNothing) {
  // A non-zero value in this setting asks for hardware digesting, which needs a reader; without
  // one nothing is created.
  Set(33, "1");
  const auto before = Containers();
  const int32_t r = E.GenerateNewSEK();
  // No reader list (93) or no SafeTouch reader in it (94).
  EXPECT_TRUE(r == 93 || r == 94) << r;
  EXPECT_EQ(Containers(), before);
}

TEST_F(KeyGen, RequestFileNotWritten) {
  // The directory does not exist, so the request cannot be written and the generation returns 14.
  Set(18, Home / "missing/dir/new.req");
  EXPECT_EQ(E.GenerateNewSEK(), 14);
}

// An empty UID setting gives 20; a common name of spaces counts as empty and gives 25.
TEST_F(KeyGen, MissingSettings) {
  Set(21, "");
  EXPECT_EQ(E.GenerateNewSEK(), 20);
  Set(21, "2.5.4.3");
  Set(11, "  ");
  EXPECT_EQ(E.GenerateNewSEK(), 25);
}

// ---- key length by provider type (pretend providers) ------------------------------------

TEST_F(KeyGen, KeyLengthByProviderType) {
  struct TCase {
    const char* Provider;
    const char* Length;
    int32_t Result;
  } cases[] = {
      {"Microsoft Base Cryptographic Provider v1.0", "768", 0},
      {"Microsoft RSA SChannel Cryptographic Provider", "768", 0},
      {"Crypto Soft Gost3410-94 and ElGamal Cryptographic Provider", "1024", 13},
      {"Crypto Soft Gost3410-94 and ElGamal Cryptographic Provider", "2048", 13},
  };
  // Each case gets its own fixed name, so a container left by an earlier case does not force an
  // iterator.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Provider) + " " + c.Length);
    Set(0, c.Provider);
    Set(10, c.Length);
    Set(22, "FIXED_NAME:Len" + std::to_string(n++));
    const auto before = Containers();
    // The first two providers accept 768 bits; the third refuses 1024 and 2048 with 13 and no
    // container is made.
    EXPECT_EQ(E.GenerateNewSEK(), c.Result);
    EXPECT_EQ(Containers().size(), before.size() + (c.Result == 0 ? 1 : 0));
  }
}

TEST_F(KeyGen, OtherTypesTakeOnly512And1024) {
  // Both providers refuse 2048 bits with 13 before any container exists, and an empty container
  // name gives 60.
  for (const char16_t* provider : {u"Avest CSP", u"Tumar CSP"}) {
    TTestWrapper wr(provider, 60, 5);
    TKeyGenParameters p;
    p.KeyLength = 2048;
    AnsiString request;
    String report;
    const FILETIME t{};
    const uint8_t subject[2] = {0x30, 0x00};
    EXPECT_EQ(wr.InternalKeyGen(0, 1, false, u"", u"Len", u"0", 2, subject, 0, nullptr, nullptr, p, t, t, request,
                                report),
              13);
    TStringList list;
    ASSERT_EQ(wr.GetContainerNamesList(list, nullptr, 0), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(wr.InternalKeyGen(0, 1, false, u"", u"", u"0", 2, subject, 0, nullptr, nullptr, p, t, t, request,
                                report),
              60);
  }
}

// Through GenerateNewSEK the provider of type 25 is refused with 86, but InternalKeyGen called
// directly with a signature key still produces a request.
TEST_F(KeyGen, TumarProviderIsRefusedAndTakesItsKeyParameter) {
  Set(0, "Tumar CSP");
  EXPECT_EQ(E.GenerateNewSEK(), 86);

  // The generation core itself sets parameter 67 on the new signature key.
  TTestWrapper wr(u"Tumar CSP", 60, 5);
  ASSERT_EQ(wr.ProviderType(), 25u);
  TKeyGenParameters p;
  p.KeyLength = 512;
  p.CN = u"Tumar";
  p.RequestType = u"1.2.840.113549.1.1.5";
  uint32_t cb = 0;
  ASSERT_EQ(wr.CreateEncodedSubjectFromParams(p, u"0", cb, nullptr), 0);
  std::vector<uint8_t> subject(cb);
  ASSERT_EQ(wr.CreateEncodedSubjectFromParams(p, u"0", cb, subject.data()), 0);
  AnsiString request;
  String report;
  const FILETIME t{};
  EXPECT_EQ(wr.InternalKeyGen(0, w::AT_SIGNATURE, false, u"", u"T25", u"0", cb, subject.data(), 0, nullptr, nullptr,
                              p, t, t, request, report),
            0);
  EXPECT_FALSE(request.empty());
}

// Key parameter 67 is accepted only by the provider of type 25; types 1 and 420 refuse it with
// NTE_BAD_TYPE.
TEST_F(KeyGen, KeyParameter67OnlyOnTheTumarProvider) {
  for (const auto& [provider, type, ok] : {std::tuple<const char16_t*, DWORD, bool>{u"Tumar CSP", 25, true},
                                          {nullptr, 1, false},
                                          {u"Avest CSP", 420, false}}) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, u"P67", provider, type, w::CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(FCryptGenKey(h, w::AT_SIGNATURE, 512u << 16, &k));
    EXPECT_EQ(FCryptSetKeyParam(k, 67, nullptr, 0) != 0, ok) << type;
    if (!ok) {
      EXPECT_EQ(GetCAPILastError(), static_cast<uint32_t>(w::NTE_BAD_TYPE));
    }
    FCryptDestroyKey(k);
    FCryptReleaseContext(h, 0);
    HCRYPTPROV gone = 0;
    // The container is deleted after each case so the next case can create "P67" again; the result
    // is not checked.
    FCryptAcquireContextW(&gone, u"P67", provider, type, w::CRYPT_DELETEKEYSET);
  }
}

// On the provider of type 420 the request cannot be built, yet the container made for it stays in
// the list.
TEST_F(KeyGen, AvestGenerationKeepsItsContainerWhenTheHashIsUnknown) {
  Set(0, "Avest CSP");
  Set(22, "FIXED_NAME:Av");
  const auto before = Containers();
  // The provider's key-identifier hash (0x8028) is not offered: the request cannot be made.
  EXPECT_EQ(static_cast<uint32_t>(E.GenerateNewSEK()), 0x80090008u);
  const auto after = Containers();
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.count("Av"), 1u);
}

// ---- parameter tables ---------------------------------------------------------------------

TEST_F(KeyGen, ReadKeyGenParameters) {
  TKeyGenParameters p;
  // Spaces around the key length and the token ID are trimmed.
  Set(10, " 2048 ");
  Set(20, "");
  Set(39, "req-validity");
  Set(40, "key-validity");
  Set(27, "Да");
  Set(33, "x");
  Set(45, " 0A1B ");
  ASSERT_EQ(E.ReadKeyGenParameters(p, false), 0);
  EXPECT_EQ(p.KeyLength, 2048u);
  // An empty period setting gives 365.
  EXPECT_EQ(p.Period, 365);
  EXPECT_EQ(p.PKPeriod, u"key-validity");
  EXPECT_EQ(p.PPKPeriod, u"req-validity");
  // The exportable flag is taken from "Да", a yes word of its own.
  EXPECT_TRUE(p.MakeExportableKey);
  // A value that is not a number gives no hardware digest.
  EXPECT_EQ(p.UseHardwareDigest, 0);
  EXPECT_EQ(p.TokenID, "0A1B");
  EXPECT_EQ(p.RequestType, u"1.2.840.113549.1.1.5");
  EXPECT_EQ(p.CN, u"Ivan Test");
  EXPECT_EQ(p.aSecretKeyUsages, u"digitalSignature;nonRepudiation");

  struct TWord {
    const char* Text;
    bool Exportable;
  } words[] = {{"true", true}, {"YES", true}, {"да", true}, {"no", false}, {"1", false}, {"", false}};
  for (const auto& wd : words) {
    Set(27, wd.Text);
    ASSERT_EQ(E.ReadKeyGenParameters(p, false), 0);
    EXPECT_EQ(p.MakeExportableKey, wd.Exportable) << wd.Text;
  }

  Set(20, "30");
  ASSERT_EQ(E.ReadKeyGenParameters(p, false), 0);
  EXPECT_EQ(p.Period, 30);
  Set(20, "month");
  // A period that is no number gives 22, a key length that is no number gives 13.
  EXPECT_EQ(E.ReadKeyGenParameters(p, false), 22);
  Set(20, "");
  Set(10, "long");
  EXPECT_EQ(E.ReadKeyGenParameters(p, false), 13);
  // With the second argument true the bad key length is not an error and KeyLength becomes 0.
  EXPECT_EQ(E.ReadKeyGenParameters(p, true), 0);
  EXPECT_EQ(p.KeyLength, 0u);
  Set(33, "2");
  ASSERT_EQ(E.ReadKeyGenParameters(p, true), 0);
  EXPECT_EQ(p.UseHardwareDigest, 2);
}

// Names map to the X.509 key-usage bits and are OR-ed together; case and spaces around a name do
// not matter.
TEST_F(KeyGen, KeyUsageNames) {
  struct TCase {
    const char* Text;
    int32_t Result;
    uint8_t Bits;
  } cases[] = {
      {"digitalSignature;nonRepudiation", 0, 0xC0},
      {"DIGITALSIGNATURE;4", 0, 0x84},
      {"keyEncipherment; dataEncipherment ;keyAgreement", 0, 0x38},
      {"offlineCRLSign;cRLSign;encipherOnly;keyCertSign", 0, 0x07},
      {"signing", 44, 0},
      {"", 23, 0},
  };
  for (const auto& c : cases) {
    uint8_t bits = 0;
    EXPECT_EQ(TCryptoAPI20_DLL::ParseKeyUsageNames(Utf8ToString(c.Text), bits), c.Result) << c.Text;
    if (c.Result == 0) {
      EXPECT_EQ(bits, c.Bits) << c.Text;
    }
  }
}

// The text is an OID, an optional "(major.minor)" and an optional ";1" for critical. A bare OID
// gets major 1 and minor 0; "(7)" sets the major alone and leaves the minor out; a non-number,
// extra fields or three version parts give 102.
TEST_F(KeyGen, TemplateTexts) {
  TTestWrapper& wr = Wrapper();
  struct TCase {
    const char* Text;
    int32_t Result;
    bool Critical;
    DWORD Major;
    bool HasMinor;
    DWORD Minor;
  } cases[] = {
      {"1.2.3.4", 0, false, 1, true, 0},
      {"1.2.3.4(100.5);1", 0, true, 100, true, 5},
      {"1.2.3.4(7)", 0, false, 7, false, 0},
      {"1.2.3.4(x)", 102, false, 0, false, 0},
      {"1.2.3.4;1;2;3", 102, false, 0, false, 0},
      {"1.2.3.4(1.2.3)", 102, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    bool critical = false;
    uint32_t size = 0;
    // The first call only reports the size of the encoded extension.
    ASSERT_EQ(wr.CreateCertTemplateExtension(Utf8ToString(c.Text), critical, size, nullptr), c.Result);
    if (c.Result != 0) continue;
    std::vector<uint8_t> value(size);
    ASSERT_EQ(wr.CreateCertTemplateExtension(Utf8ToString(c.Text), critical, size, value.data()), 0);
    EXPECT_EQ(critical, c.Critical);
    TDecodedBuffer out;
    // The value must decode as a certificate template extension.
    ASSERT_TRUE(DecodeObjectQuiet("1.3.6.1.4.1.311.21.7", value.data(), size, out));
    const auto* t = out.As<CERT_TEMPLATE_EXT>();
    EXPECT_STREQ(t->pszObjId, "1.2.3.4");
    EXPECT_EQ(t->dwMajorVersion, c.Major);
    EXPECT_EQ(t->fMinorVersion != 0, c.HasMinor);
    if (c.HasMinor) {
      EXPECT_EQ(t->dwMinorVersion, c.Minor);
    }
  }
}

// Known names map to their signature OIDs, spaces are trimmed, a name followed by an OID in
// parentheses yields that OID, and a bare OID passes through.
TEST_F(KeyGen, RequestTypes) {
  struct TCase {
    const char* Text;
    const char* OID;
  } cases[] = {
      {"CP_GOST_R3411_R3410", "1.2.643.2.2.4"},
      {"RSA_MD5RSA", "1.2.840.113549.1.1.4"},
      {" RSA_SHA1RSA ", "1.2.840.113549.1.1.5"},
      {"X957_SHA1DSA", "1.2.840.10040.4.3"},
      {"sha256RSA (1.2.840.113549.1.1.11)", "1.2.840.113549.1.1.11"},
      {"1.2.3.4.5", "1.2.3.4.5"},
  };
  for (const auto& c : cases) {
    Set(19, c.Text);
    AnsiString oid;
    E.GetRequestSignAlgOID(oid);
    EXPECT_EQ(oid, c.OID) << c.Text;
  }
}

TEST_F(KeyGen, AvestPeriodTextIsReadWithoutLocale) {
  TTestWrapper& wr = Wrapper();
  uint32_t size = 0;
  // The period is two "dd-mm-yy hh:mm:ss" stamps joined by " - ".
  EXPECT_EQ(wr.CreateAvestPeriodExtension(u"01-02-26 10:11:12 - 01-02-27 10:11:12", nullptr, size), 0);
  EXPECT_GT(size, 0u);
  // Dots for dashes, 31 February, a single stamp, an empty text and hour 25 all give 70.
  for (const char16_t* bad : {u"01.02.26 10:11:12 - 01.02.27 10:11:12", u"31-02-26 10:11:12 - 01-02-27 10:11:12",
                              u"01-02-26 10:11:12", u"", u"01-02-26 25:11:12 - 01-02-27 10:11:12"}) {
    size = 0;
    EXPECT_EQ(wr.CreateAvestPeriodExtension(bad, nullptr, size), 70) << StringToUtf8(bad);
  }
}

TEST_F(KeyGen, EmailOutsideTheBankCodePageIsRefused) {
  Set(12, "jürgen@example.com");
  const auto before = Containers();
  EXPECT_EQ(E.GenerateNewSEK(), 80);
  EXPECT_EQ(Containers(), before);
}

TEST_F(KeyGen, IteratorInSubjectOnlyWhenNotZero) {
  TTestWrapper& wr = Wrapper();
  TKeyGenParameters p;
  p.CN = u"Only";
  for (const char16_t* it : {u"0", u"3"}) {
    uint32_t cb = 0;
    ASSERT_EQ(wr.CreateEncodedSubjectFromParams(p, it, cb, nullptr), 0);
    std::vector<uint8_t> subject(cb);
    ASSERT_EQ(wr.CreateEncodedSubjectFromParams(p, it, cb, subject.data()), 0);
    // A buffer one byte short gives 5 and sets the size to the one needed.
    uint32_t small = cb - 1;
    EXPECT_EQ(wr.CreateEncodedSubjectFromParams(p, it, small, subject.data()), 5);
    EXPECT_EQ(small, cb);
    String value;
    // The iterator goes into the subject as unstructuredName only when it is not "0".
    GetAttribFromEncodedSubject(subject.data(), cb, "1.2.840.113549.1.9.2", value);
    EXPECT_EQ(value, it == std::u16string(u"0") ? u"" : u"3");
  }
}

TEST_F(KeyGen, NewUIDInSubjectAndRegeneratedSubject) {
  TTestWrapper& wr = Wrapper();
  TKeyGenParameters p;
  p.CN = u"Old";
  p.SNILS = u"123";
  uint32_t cb = 0;
  ASSERT_EQ(wr.CreateEncodedSubjectFromParams(p, u"0", cb, nullptr), 0);
  std::vector<uint8_t> subject(cb);
  ASSERT_EQ(wr.CreateEncodedSubjectFromParams(p, u"0", cb, subject.data()), 0);

  // The UTF-8 common name and the numeric SNILS both take the new text.
  for (const auto& [oid, value] : {std::pair<String, String>{u"2.5.4.3", u"Новое имя"}, {u"1.2.643.100.3", u"456"}}) {
    uint32_t size = 0;
    ASSERT_EQ(wr.MakeNewSubjectForRegenKey(value, oid, size, nullptr, cb, subject.data(), u"Old"), 0);
    std::vector<uint8_t> out(size);
    uint32_t small = size - 1;
    EXPECT_EQ(wr.MakeNewSubjectForRegenKey(value, oid, small, out.data(), cb, subject.data(), u"Old"), 5);
    EXPECT_EQ(small, size);
    ASSERT_EQ(wr.MakeNewSubjectForRegenKey(value, oid, size, out.data(), cb, subject.data(), u"Old"), 0);
    String read;
    GetAttribFromEncodedSubject(out.data(), size, StringToUtf8(oid), read);
    EXPECT_EQ(read, value);
  }
  uint32_t size = 0;
  // An OID that has no attribute in the subject gives 31, and so does an empty new value.
  EXPECT_EQ(wr.InsertNewUIDInEncodedSubject(u"x", u"2.5.4.10", size, nullptr, cb, subject.data()), 31);
  EXPECT_EQ(wr.MakeNewSubjectForRegenKey(u"", u"2.5.4.3", size, nullptr, cb, subject.data(), u"Old"), 31);
  // A serial-number UID keeps the subject as it is.
  std::vector<uint8_t> same(cb);
  size = cb;
  // With "SN" as UID the subject comes back byte for byte the same.
  ASSERT_EQ(wr.MakeNewSubjectForRegenKey(u"New", u"SN", size, same.data(), cb, subject.data(), u"Old"), 0);
  EXPECT_EQ(same, subject);
}

TEST_F(KeyGen, KeyGenSubjectOfCertificateAndRequestFiles) {
  // The certificate's subject holds a given name but no INN.
  PCCERT_CONTEXT cert = MakeKeyCert("Subj", "/CN=Subject Name/O=Org/C=RU/2.5.4.42=Given", "9");
  ASSERT_TRUE(cert);
  TKeyGenParameters p;
  p.INN = u"stale";
  // Fields missing from the certificate are cleared, so the stale INN becomes empty.
  Wrapper().GetKeyGenSubjectByCert(p, cert);
  EXPECT_EQ(p.CN, u"Subject Name");
  EXPECT_EQ(p.O, u"Org");
  EXPECT_EQ(p.C, u"RU");
  EXPECT_EQ(p.GivenName, u"Given");
  EXPECT_EQ(p.INN, u"");

  TDecodedBuffer info;
  uint32_t size = 0;
  ASSERT_EQ(TCryptoAPI20_DLL::GetRequestInfoFromFile(Utf8ToString(Fix().CsrPem), info, size), 0);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(info.As<CERT_REQUEST_INFO>()->dwVersion, 0u);
  // A request file that does not exist gives 6.
  EXPECT_EQ(TCryptoAPI20_DLL::GetRequestInfoFromFile(Utf8ToString(Home / "none.req"), info, size), 6);

  HCERTSTORE store = TCryptoAPI20_DLL::OpenSystemStoreByName(u"MY");
  ASSERT_NE(store, nullptr);
  FCertCloseStore(store, 0);
}

TEST_F(KeyGen, CapabilitiesAndUsageLists) {
  TTestWrapper& wr = Wrapper();
  uint32_t size = 0;
  // A blank capabilities text adds nothing: success with size 0; an empty text with a buffer gives
  // 88.
  EXPECT_EQ(wr.CreateSMIMECapabilitiesExtension(u" ", nullptr, size), 0);
  EXPECT_EQ(size, 0u);
  uint8_t buf[64];
  size = sizeof buf;
  EXPECT_EQ(wr.CreateSMIMECapabilitiesExtension(u"", buf, size), 88);
  // A list made only of a separator gives 23.
  EXPECT_EQ(wr.CreateEnhancedKeyUsageExtension(u";", nullptr, size), 23);
  size = 0;
  ASSERT_EQ(wr.CreateEKUExtensionsValue(u"1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4", nullptr, size), 0);
  std::vector<uint8_t> value(size);
  ASSERT_EQ(wr.CreateEKUExtensionsValue(u"1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4", value.data(), size), 0);
  TDecodedBuffer out;
  // Structure type 5 is X509_EXTENSIONS; the two OIDs make one non-critical extended-key-usage
  // extension, 2.5.29.37.
  ASSERT_TRUE(DecodeObjectQuiet(reinterpret_cast<LPCSTR>(uintptr_t{5}), value.data(), size, out));
  const auto* exts = out.As<CERT_EXTENSIONS>();
  ASSERT_EQ(exts->cExtension, 1u);
  EXPECT_STREQ(exts->rgExtension[0].pszObjId, "2.5.29.37");
  EXPECT_EQ(exts->rgExtension[0].fCritical, 0);
}

// ---- key-generation parameters of a certificate (ExportObject 39) -------------------------

TEST_F(KeyGen, ExportKeyGenParams) {
  const std::string key = Home / "k.pem", cert = Home / "c.der";
  // The certificate's common name carries an old time stamp, and its subject has a SNILS but no
  // INN.
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + key + "' -outform DER -out '" + cert +
                  "' -days 1 -utf8 -subj '/CN=Old Name (01-01-2020 10-00-00)/O=Korvel/C=RU/emailAddress=a@b.c/"
                  "1.2.643.100.3=12345678901' >/dev/null 2>&1"),
            0);
  const std::string der = Str(ReadBytes(cert));
  int32_t size = 0;
  // The size query answers with a fixed 2048.
  ASSERT_EQ(E.ExportObject(39, der.data(), static_cast<int32_t>(der.size()), 0, nullptr, size), 0);
  EXPECT_EQ(size, 2048);
  std::vector<char> buf(2048);
  size = 2048;
  ASSERT_EQ(E.ExportObject(39, der.data(), static_cast<int32_t>(der.size()), 0, buf.data(), size), 0);
  const std::string text(buf.data(), static_cast<size_t>(size));
  // The old stamp in the common name is replaced by the fixed clock read as local time.
  std::tm tm{};
  const std::time_t now = FixedClock();
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "(%02d-%02d-%04d %02d-%02d-%02d)", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(text, std::string("Key gen - Common name=Old Name ") + stamp +
                      "\r\nKey gen - Company=Korvel\r\nKey gen - Country/Region=RU\r\nKey gen - e-mail=a@b.c\r\n"
                      "Key gen - SNILS=12345678901\r\n");
  EXPECT_EQ(text.find("INN"), std::string::npos);

  // The text fits but its terminator does not, so the call gives 2 and asks for one more byte; an
  // empty input gives 2 as well.
  int32_t small = size;  // no room for the terminator
  EXPECT_EQ(E.ExportObject(39, der.data(), static_cast<int32_t>(der.size()), 0, buf.data(), small), 2);
  EXPECT_EQ(small, size + 1);
  EXPECT_EQ(E.ExportObject(39, nullptr, 0, 0, buf.data(), small), 2);

  // Without the common name as UID the name is kept as it is.
  Set(21, "2.5.4.10");
  size = 2048;
  ASSERT_EQ(E.ExportObject(39, der.data(), static_cast<int32_t>(der.size()), 0, buf.data(), size), 0);
  EXPECT_NE(std::string(buf.data(), static_cast<size_t>(size)).find("=Old Name (01-01-2020 10-00-00)\r\n"),
            std::string::npos);
}

// ---- the container list (ExportObject 43) -------------------------------------------------

TEST_F(KeyGen, ContainerListExport) {
  int32_t size = 0;
  // Sizes are in bytes of UTF-16 text with its terminator.
  ASSERT_EQ(E.ExportObject(43, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 2);  // no container: the terminator alone
  MakeContainer(u"One");
  MakeContainer(u"Two");
  ASSERT_EQ(E.ExportObject(43, nullptr, 0, 0, nullptr, size), 0);
  const int32_t needed = size;
  // "One\r\nTwo\r\n" is 10 characters, plus the terminator 11, so 22 bytes.
  EXPECT_EQ(needed, static_cast<int32_t>(2 * (std::string("One\r\nTwo\r\n").size() + 1)));
  std::vector<char16_t> buf(static_cast<size_t>(needed) / 2);
  // A buffer one byte short gives 2 and reports the size needed.
  size = needed - 1;
  EXPECT_EQ(E.ExportObject(43, nullptr, 0, 0, buf.data(), size), 2);
  EXPECT_EQ(size, needed);
  ASSERT_EQ(E.ExportObject(43, nullptr, 0, 0, buf.data(), size), 0);
  EXPECT_EQ(size, needed - 1);
  const std::string text = StringToUtf8(buf.data());
  // The order of the containers is not fixed.
  EXPECT_TRUE(text == "One\r\nTwo\r\n" || text == "Two\r\nOne\r\n") << text;
}

TEST_F(KeyGen, ContainerListOfAProviderParameter) {
  MakeContainer(u"Uniq");
  // aFlags names the provider parameter read from each container instead of its name.
  int32_t size = 0;
  ASSERT_EQ(E.ExportObject(43, nullptr, 0, w::PP_UNIQUE_CONTAINER, nullptr, size), 0);
  // Half the byte size in characters plus one leaves room for the terminator.
  std::vector<char16_t> buf(static_cast<size_t>(size) / 2 + 1);
  ASSERT_EQ(E.ExportObject(43, nullptr, 0, w::PP_UNIQUE_CONTAINER, buf.data(), size), 0);
  const std::string text = StringToUtf8(buf.data());
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, u"Uniq", nullptr, 1, 0));
  char unique[512] = {};
  DWORD len = sizeof unique;
  ASSERT_TRUE(FCryptGetProvParam(h, w::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(unique), &len, 0));
  FCryptReleaseContext(h, 0);
  // The listed text must equal the container's own unique name followed by CR LF.
  EXPECT_EQ(text, std::string(unique) + "\r\n");
}

// A DISK location writes keys under the home and makes no container; the result is not checked.
TEST_F(KeyGen, DiskKeysLeaveNoContainer) {
  Set(22, "DISK:" + (Home / "keys"));
  const auto before = Containers();
  E.GenerateNewSEK();
  EXPECT_EQ(Containers(), before);
}

TEST_F(KeyGen, ContainerListByCertificate) {
  PCCERT_CONTEXT cert = MakeKeyCert("Holder", "/CN=Holder", "7");
  ASSERT_TRUE(cert);
  MakeContainer(u"Other");
  TStringList list;
  // Only the container holding the certificate's key is listed, not "Other".
  ASSERT_EQ(Wrapper().GetContainerNamesListByCert(list, cert->pbCertEncoded,
                                                  static_cast<int32_t>(cert->cbCertEncoded), 0),
            0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Strings(0), u"Holder");
}

// ---- requests as signed messages ----------------------------------------------------------

TEST_F(KeyGen, RequestWrappedInSignedMessage) {
  PCCERT_CONTEXT cert = MakeKeyCert("Signer", "/CN=Signer/O=Korvel", "100");
  ASSERT_TRUE(cert);
  const std::string self = Home.Write("self.der", std::string(reinterpret_cast<const char*>(cert->pbCertEncoded),
                                                              cert->cbCertEncoded));
  // The signer's certificate is given by file, and the name is taken from the common name.
  Set(2, self);
  Set(22, "2.5.4.3");
  Set(35, "No");
  const std::string csr = Str(ReadBytes(Fix().CsrDer));
  AnsiString request = MimeEncodeBufferToAnsi(csr.data(), static_cast<int64_t>(csr.size()));
  // Line breaks of any kind are taken out first.
  request.insert(40, "\r\n");
  request.insert(100, "\n");
  ASSERT_EQ(E.MakePKSC7FromPKCS10(request), 0);
  EXPECT_EQ(request.find('\n'), std::string::npos);
  const std::string p7 = Home / "req.p7", out = Home / "req.out";
  ASSERT_EQ(Shell("printf '%s' '" + request + "' | base64 -d > '" + p7 + "'"), 0);
  std::string log;
  // openssl checks the signature against the test CA and writes the content, which must be the
  // original request.
  ASSERT_EQ(Shell("openssl cms -verify -binary -inform DER -in '" + p7 + "' -CAfile '" + TestCAPem() + "' -out '" +
                      out + "' 2>&1",
                  &log),
            0)
      << log;
  EXPECT_EQ(Str(ReadBytes(out)), csr);

  AnsiString bad = "@@not base64@@";
  // Text that is not base64 gives 3, and the error string for 3 names the decoding failure.
  EXPECT_EQ(E.MakePKSC7FromPKCS10(bad), 3);
  char16_t text[256] = {};
  E.GetCryptoErrorString(3, text);
  EXPECT_NE(StringToUtf8(text).find("Unable to decode existing BASE64 request buffer to Der!"), std::string::npos)
      << StringToUtf8(text);
}

TEST_F(KeyGen, ConvertCertToDer) {
  const std::string der = Str(ReadBytes(Fix().RsaDer));
  const std::string pem = Str(ReadBytes(Fix().RsaPem));
  AnsiString out;
  // PEM input comes back as the DER of the same certificate.
  E.ConvertCertToDer(pem.data(), static_cast<int32_t>(pem.size()), out, false);
  EXPECT_EQ(out, der);
  // A request that is no base64 is taken as it is.
  const std::string csr = Str(ReadBytes(Fix().CsrDer));
  E.ConvertCertToDer(csr.data(), static_cast<int32_t>(csr.size()), out, true);
  EXPECT_EQ(out, csr);
  // No input leaves the output empty.
  E.ConvertCertToDer(nullptr, 0, out, false);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace korvel::test
