// The engine's report exports through ExportObject and the exported operations: check
// lines, CRL reports, the CRL list, the signature report, the 4096-character cut, the size
// rules of the handlers, HashData against openssl dgst.
#include <string>
#include <vector>

#include "engine/wrapper/CapiReports.h"
#include "ReportsTestUtil.h"

namespace korvel::test {
namespace {

using namespace signcore;

std::string Utf16Bytes(const void* Data, int32_t Bytes) {
  return U8(String(static_cast<const char16_t*>(Data), static_cast<size_t>(Bytes) / 2));
}

String& OwnUIDValue() {
  static String v;
  return v;
}

class EngineReports : public ReportsTest {
 protected:
  // ExportObject with a buffer of Capacity bytes; the text handed out (UTF-16) or empty.
  int32_t Export(int32_t Type, const void* Param, int32_t ParamSize, int32_t Flags, int32_t Capacity,
                 std::string* Text, int32_t* Size = nullptr) {
    std::vector<char> buf(static_cast<size_t>(Capacity > 0 ? Capacity : 1), 0);
    int32_t size = Capacity;
    int32_t rc = Engine.ExportObject(Type, Param, ParamSize, Flags, Capacity >= 0 ? buf.data() : nullptr, size);
    if (Size) *Size = size;
    if (Text) {
      *Text = rc == 0 && Capacity >= 0 ? Utf16Bytes(buf.data(), size) : std::string();
      // Texts handed out with their terminator: the terminator is no part of the text.
      if (!Text->empty() && Text->back() == '\0') Text->pop_back();
    }
    return rc;
  }
  void Set(int32_t Index, const std::string& Value) {
    ASSERT_EQ(Engine.SetCryptoParamValue(Index + 1, signcore::Utf8ToString(Value).c_str()), 0);
  }
  // The engine's own stores for the CRL reports: no own certificate, the trusted roots of
  // CaParam ("ROOT": the system store, else a folder), an empty correspondents' folder and
  // the CRL folder given.
  void UseEngineStores(const std::string& CaParam = "ROOT", const std::string& CrlDir = "") {
    Set(2, "");
    Set(3, CaParam);
    // A new correspondents' folder each time, so the wrapper sets its stores up anew.
    const std::string ab = Home / ("ab" + std::to_string(++FStoresSet));
    ASSERT_EQ(Shell("mkdir -p '" + ab + "'"), 0);
    Set(4, ab);
    Set(23, CrlDir);
  }
  // A folder holding copies of the fixture files.
  std::string FolderWith(const std::string& Name, std::initializer_list<std::pair<const char*, const char*>> Files) {
    const std::string dir = Home / Name;
    EXPECT_EQ(Shell("mkdir -p '" + dir + "'"), 0);
    for (const auto& [from, to] : Files) EXPECT_EQ(Shell("cp '" + FxPath(from) + "' '" + dir + "/" + to + "'"), 0);
    return dir;
  }
  TCryptoAPI20Engine Engine;
  int FStoresSet = 0;
};

TEST_F(EngineReports, CertificateReportEndsWithTheCheckLines) {
  // The check runs on the wrapper's own chain engine, whose roots are the trusted store: the
  // root only among the system's intermediate certificates leaves the chain incomplete; the
  // root in the trusted store as well lets the check pass. The container the certificate
  // names (its UID, as no container location is set) comes before the check lines.
  const struct {
    const char* Store;
    std::string Check;
  } cases[] = {
      {"CA", "CheckRes=65\r\nCheckMsg=Ошибка проверки сертификата: The certificate chain is not complete."},
      {"ROOT", "CheckRes=0"},
  };
  Bytes der = FxBytes("full.der");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Store);
    AddToStore(c.Store, "root.der");
    std::string text;
    int32_t size = 0;
    ASSERT_EQ(Export(14, der.data(), static_cast<int32_t>(der.size()), 0, 8192, &text, &size), 0);
    EXPECT_EQ(text, FullCertificateLines() + "\r\nSKName=Ivanov Ivan\r\n\r\n" + c.Check);
    EXPECT_EQ(static_cast<size_t>(size), signcore::Utf8ToString(text).size() * 2);
  }
}

// The provider list names the default provider with the provider type of the test, so the
// wrappers the pool makes take that type (their provider stays the library's default one).
uint32_t gProviderType = 0;
int32_t TypedProviders(std::vector<std::pair<String, uint32_t>>& List) {
  List = {{u"Microsoft Base Cryptographic Provider v1.0", gProviderType}};
  return 0;
}
struct TTypedWrappers {
  explicit TTypedWrappers(uint32_t Type) : Saved(CapiProviderServices()) {
    gProviderType = Type;
    TCapiProviderServices s = Saved;
    s.EnumProviders = &TypedProviders;
    SetCapiProviderServices(s);
  }
  ~TTypedWrappers() { SetCapiProviderServices(Saved); }
  TCapiProviderServices Saved;
};

TEST_F(EngineReports, ProviderSpecificLinesOfTheReports) {
  AddToStore("ROOT", "root.der");
  const std::string serial = FxShell("openssl x509 -inform DER -in full.der -noout -serial");
  ASSERT_EQ(serial.rfind("serial=", 0), 0u) << serial;
  const std::string hex = serial.substr(7, serial.find_first_of("\r\n") - 7);
  Bytes full = FxBytes("full.der"), odd = FxBytes("odd.der"), req = FxBytes("req.pem");
  std::string text;
  {
    // Provider type 25 names the key container as a profile with the certificate's serial.
    TTypedWrappers typed(25);
    ASSERT_EQ(Export(14, full.data(), static_cast<int32_t>(full.size()), 0, 8192, &text), 0);
    EXPECT_EQ(text, FullCertificateLines() + "\r\nSKName=profile://Ivanov Ivan/?sn=" + hex + "\r\n\r\nCheckRes=0");
  }
  signcore::CapiFinalization();
  signcore::CapiPoolStart();
  {
    // The Avest types put the key parameter and the provider's key period in front and the
    // card value after the container name.
    TTypedWrappers typed(420);
    PCCERT_CONTEXT cert = nullptr;
    ASSERT_EQ(CreateCertContextByBuffer(odd.data(), static_cast<DWORD>(odd.size()), cert), 0);
    String param, lines;
    GetPKeyParamReport(420, cert->pCertInfo->SubjectPublicKeyInfo, param);
    const int32_t linesResult = GetReportByCertContext(cert, lines, false);
    FCertFreeCertificateContext(cert);
    ASSERT_EQ(linesResult, 0);
    ASSERT_EQ(Export(14, odd.data(), static_cast<int32_t>(odd.size()), 0, 8192, &text), 0);
    const std::string front = "CNotAfter=02-01-30 03:04:05 (GMT)\r\nCNotBefore=02-01-25 03:04:05 (GMT)\r\n" + U8(param) +
                              "\r\n" + U8(lines);
    ASSERT_EQ(text.substr(0, front.size()), front) << text;
    const std::string rest = text.substr(front.size());
    EXPECT_EQ(rest.rfind("\r\nSKName=Odd Extensions\r\nBKarty=1234\r\n\r\nCheckRes=", 0), 0u) << rest;
    // A request: the key parameter first, the request lines after the provider's (empty) ones.
    ASSERT_EQ(Export(14, req.data(), static_cast<int32_t>(req.size()), 0, 8192, &text), 0);
    EXPECT_EQ(text.rfind(U8(param) + "\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nCN=Petrov Petr\r\nC=RU\r\nO=Korvel Test\r\n"), std::string::npos) << text;
  }
  signcore::CapiFinalization();
  signcore::CapiPoolStart();
  // Other types: no such lines.
  ASSERT_EQ(Export(14, odd.data(), static_cast<int32_t>(odd.size()), 0, 8192, &text), 0);
  EXPECT_EQ(text.find("BKarty="), std::string::npos);
  EXPECT_EQ(text.find("CNotAfter="), std::string::npos);
}

TEST_F(EngineReports, KeyReportSizeRules) {
  AddToStore("ROOT", "root.der");
  Bytes der = FxBytes("plain.der");
  const int32_t n = static_cast<int32_t>(der.size());
  int32_t size = 0;
  // No buffer: room for 4096 characters.
  ASSERT_EQ(Export(14, der.data(), n, 0, -1, nullptr, &size), 0);
  EXPECT_EQ(size, 8192);
  std::string text;
  ASSERT_EQ(Export(14, der.data(), n, 0, 8192, &text, &size), 0);
  const int32_t need = size;
  EXPECT_EQ(static_cast<size_t>(need), signcore::Utf8ToString(text).size() * 2);
  // One byte short: the need and 5; exactly the need: no terminator is counted.
  EXPECT_EQ(Export(14, der.data(), n, 0, need - 1, nullptr, &size), 5);
  EXPECT_EQ(size, need);
  EXPECT_EQ(Export(14, der.data(), n, 0, need, &text, &size), 0);
  // A request gives the request lines alone, without check lines.
  Bytes req = FxBytes("req.pem");
  ASSERT_EQ(Export(14, req.data(), static_cast<int32_t>(req.size()), 0, 8192, &text, &size), 0);
  EXPECT_EQ(text.rfind("CN=Petrov Petr\r\nC=RU\r\nO=Korvel Test\r\nPKU=", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 15), "SPKId=0A0B 0C\r\n");
  // Neither a certificate nor a request: the decoding error, the size unchanged.
  const char junk[] = "not a certificate";
  EXPECT_NE(Export(14, junk, sizeof junk, 0, 8192, nullptr, &size), 0);
  EXPECT_EQ(size, 8192);
}

TEST_F(EngineReports, LongReportIsCutAt4096Characters) {
  String whole;
  Bytes der = FxBytes("big.der");
  TCryptoAPI20_DLL* w = nullptr;
  ASSERT_EQ(Engine.GetCryptoAPI(true, w, false), 0);
  TPubKeyIdentifiers pki;
  Engine.InitPubKeyIdent(pki, true, 0);
  ASSERT_EQ(GetReportByBuffer(*w, pki, der.data(), static_cast<DWORD>(der.size()), whole, false), 0);
  ASSERT_GT(whole.size(), 5000u);

  std::vector<char16_t> report(kMaxReportChars + 8, u'#');
  std::u16string file = signcore::Utf8ToString(FxPath("big.der"));
  ASSERT_EQ(Engine.GetReportByFile(file.c_str(), report.data()), 0);
  EXPECT_EQ(String(report.data()), whole.substr(0, 4096));
  EXPECT_EQ(Count("InternalGetReportByBuffer - WARNING!!! Real report size " + std::to_string(whole.size()) +
                  " is reduced to 4096"),
            1u);
  int32_t size = 0;
  ASSERT_EQ(Export(14, der.data(), static_cast<int32_t>(der.size()), 0, 8192, nullptr, &size), 0);
  EXPECT_EQ(size, 8192);

  // A PEM file gives the report of its DER.
  AddToStore("ROOT", "root.der");
  std::vector<char16_t> fromPem(kMaxReportChars + 1, 0), fromDer(kMaxReportChars + 1, 0);
  std::u16string pem = signcore::Utf8ToString(FxPath("full.pem")), derFile = signcore::Utf8ToString(FxPath("full.der"));
  ASSERT_EQ(Engine.GetReportByFile(pem.c_str(), fromPem.data()), 0);
  ASSERT_EQ(Engine.GetReportByFile(derFile.c_str(), fromDer.data()), 0);
  EXPECT_EQ(U8(fromPem.data()), FullCertificateLines() + "\r\nSKName=Ivanov Ivan\r\n\r\nCheckRes=0");
  EXPECT_EQ(String(fromPem.data()), String(fromDer.data()));

  std::u16string missing = signcore::Utf8ToString(FxPath("no-such.der"));
  EXPECT_EQ(Engine.GetReportByFile(missing.c_str(), report.data()), 15);
}

const std::string kCrlHeader =
    "ICN=Korvel Test Root\r\nIC=RU\r\nIO=Korvel\r\n"
    "NotBefore=01-01-25 00:00:00 (GMT)\r\nNotAfter=01-01-2106 00:00:00 (GMT)\r\nIAkiKId=A1A2 A3A4\r\n";
const std::string kRList =
    "RList=\r\n7F01 RDate=02-03-25 13:30:00 RCode=4\r\n0123456789ABCDEF RDate=01-03-25 12:00:00 RCode=1\r\n";

TEST_F(EngineReports, CrlReportFlags) {
  AddToStore("ROOT", "root.der");
  UseEngineStores();
  Bytes crl = FxBytes("two.crl");
  const std::string hexNumber = "0102030405060708090A0B0C0D0E0F1011121314";
  const struct {
    int32_t Flags;
    std::string Body;
  } cases[] = {
      {0, "CRLSN=$" + hexNumber + "\r\n" + kRList + "\r\n"},
      {1, "CRLSN=$" + hexNumber + "\r\n"},
      {2, "CRLSN=" + hexNumber + "\r\n" + kRList + "\r\n"},
      {3, "CRLSN=" + hexNumber + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Flags);
    std::string text;
    ASSERT_EQ(Export(56, crl.data(), static_cast<int32_t>(crl.size()), c.Flags, 65536, &text), 0);
    EXPECT_EQ(text, kCrlHeader + c.Body + "\r\nCheckRes=0\r\n");
  }
  // The file form, and a base64 file, give the same texts.
  std::string text;
  std::u16string file = signcore::Utf8ToString(FxPath("two.crl.pem"));
  ASSERT_EQ(Export(5, file.c_str(), 0, 3, 65536, &text), 0);
  EXPECT_EQ(text, kCrlHeader + cases[3].Body + "\r\nCheckRes=0\r\n");
}

TEST_F(EngineReports, CrlReportWithoutEntriesAndUnknownIssuer) {
  // No issuer in the stores: the signature check answers 7. A CRL without entries adds one
  // empty line and no "RList=". A small number is decimal.
  UseEngineStores(Home / "no-ca");
  Bytes crl = FxBytes("empty.crl");
  std::string text;
  ASSERT_EQ(Export(56, crl.data(), static_cast<int32_t>(crl.size()), 0, 65536, &text), 0);
  EXPECT_EQ(text,
            "ICN=Korvel Test Root\r\nIC=RU\r\nIO=Korvel\r\n"
            "NotBefore=01-02-25 00:00:00 (GMT)\r\nNotAfter=01-02-35 00:00:00 (GMT)\r\nIAkiKId=A1A2 A3A4\r\n"
            "CRLSN=4096\r\n\r\n\r\nCheckRes=7\r\n");
}

TEST_F(EngineReports, CrlIssuersAreTheEnginesOwn) {
  // The issuer is looked for among the engine's CA certificates: its CA folder or, with
  // "ROOT", the trusted roots. The library's intermediate store is not the engine's.
  const std::string body = "CRLSN=4096\r\n\r\n\r\n";
  Bytes crl = FxBytes("empty.crl");
  const struct {
    const char* Name;
    const char* SystemStore;  // where the root is added in the library, or none
    bool CaFolder;            // the root as a file of the engine's CA folder
    const char* Check;
  } cases[] = {
      // In this order: the library's stores only grow (the CA folder's roots go into its
      // trusted store as well).
      {"library CA store only", "CA", false, "CheckRes=7\r\n"},
      {"CA folder", nullptr, true, "CheckRes=0\r\n"},
      {"system ROOT", "ROOT", false, "CheckRes=0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.SystemStore) AddToStore(c.SystemStore, "root.der");
    UseEngineStores(c.CaFolder ? FolderWith("ca", {{"root.der", "root.cer"}}) : std::string("ROOT"));
    std::string text;
    ASSERT_EQ(Export(56, crl.data(), static_cast<int32_t>(crl.size()), 0, 65536, &text), 0);
    EXPECT_EQ(text.substr(text.size() - body.size() - std::string(c.Check).size()), body + c.Check);
  }
  // Stores that cannot be set up (the own certificate file is missing): no check lines.
  UseEngineStores();
  Set(2, Home / "missing.cer");
  std::string text;
  ASSERT_EQ(Export(56, crl.data(), static_cast<int32_t>(crl.size()), 0, 65536, &text), 0);
  const std::string unchecked = "IAkiKId=A1A2 A3A4\r\nCRLSN=4096\r\n\r\n";
  EXPECT_EQ(text.substr(text.size() - unchecked.size()), unchecked);
}

TEST_F(EngineReports, CrlHandlerSizeRulesAndBadInput) {
  AddToStore("ROOT", "root.der");
  UseEngineStores();
  Bytes crl = FxBytes("two.crl");
  const int32_t n = static_cast<int32_t>(crl.size());
  std::string text;
  ASSERT_EQ(Export(56, crl.data(), n, 0, 65536, &text), 0);
  const int32_t need = static_cast<int32_t>(signcore::Utf8ToString(text).size() * 2 + 2);
  int32_t size = 0;
  EXPECT_EQ(Export(56, crl.data(), n, 0, -1, nullptr, &size), 0);
  EXPECT_EQ(size, need);
  EXPECT_EQ(Export(56, crl.data(), n, 0, need - 1, nullptr, &size), 5);
  EXPECT_EQ(size, need);
  EXPECT_EQ(Export(56, crl.data(), n, 0, need, nullptr, &size), 0);

  EXPECT_EQ(Export(56, nullptr, 0, 0, 100, nullptr), 2);
  EXPECT_EQ(Export(56, crl.data(), 0, 0, 100, nullptr), 2);
  EXPECT_EQ(Export(5, u"", 0, 0, 100, nullptr), 40);
  std::u16string notCrl = signcore::Utf8ToString(FxPath("full.der"));
  EXPECT_EQ(Export(5, notCrl.c_str(), 0, 0, 100, nullptr), 40);
  std::u16string missing = signcore::Utf8ToString(FxPath("missing.crl"));
  EXPECT_EQ(Export(5, missing.c_str(), 0, 0, 100, nullptr), 15);
}

TEST_F(EngineReports, CrlListJoinsTwoCrlsWithOneSeparator) {
  int32_t size = -5;
  // No CRLs: an empty report and size 0.
  ASSERT_EQ(Export(4, nullptr, 0, 1, 100, nullptr, &size), 0);
  EXPECT_EQ(size, 0);

  // The CRLs are the engine's, from its CRL folder (two issuers: the trusted root and the
  // lone root nobody trusts); one in the library's own store is not listed.
  AddToStore("ROOT", "root.der");
  AddCrlToStore("CA", "empty.crl");
  UseEngineStores("ROOT", FolderWith("crl", {{"two.crl", "crl1.crl"}, {"lone.crl", "crl2.crl"}}));
  std::string text;
  ASSERT_EQ(Export(4, nullptr, 0, 1, 65536, &text, &size), 0);
  size_t at = text.find("\r\n\r\nEND_OF_CRL\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("END_OF_CRL", at + 10), std::string::npos);
  // Each CRL with its own check: the trusted root's verifies, the lone root's does not.
  const std::string trusted = "CRLSN=$0102030405060708090A0B0C0D0E0F1011121314\r\n\r\nCheckRes=0\r\n";
  const std::string lone = "ICN=Lone Root\r\n";
  EXPECT_NE(text.find(trusted), std::string::npos) << text;
  EXPECT_NE(text.find(lone), std::string::npos) << text;
  EXPECT_NE(text.find("CRLSN=7\r\n\r\nCheckRes=7\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("CRLSN=4096"), std::string::npos);
  EXPECT_EQ(text.find("RList="), std::string::npos);
  EXPECT_EQ(static_cast<size_t>(size), signcore::Utf8ToString(text).size() * 2 + 2);
}

TEST_F(EngineReports, SignatureReportShowsTheSigningTime) {
  // The signing time as openssl's ASN.1 dump shows it: UTCTime YYMMDDHHMMSS.
  std::string raw = FxShell(
      "openssl asn1parse -inform DER -in data.p7s | grep -A2 ':signingTime' | grep UTCTIME | sed 's/.*:\\([0-9]*\\)Z/\\1/'");
  ASSERT_GE(raw.size(), 12u) << raw;
  std::string expected = "SignTime=" + raw.substr(4, 2) + "-" + raw.substr(2, 2) + "-" + raw.substr(0, 2) + " " +
                         raw.substr(6, 2) + ":" + raw.substr(8, 2) + ":" + raw.substr(10, 2) + "\r\n";
  Bytes p7s = FxBytes("data.p7s");
  const int32_t n = static_cast<int32_t>(p7s.size());
  std::string text;
  int32_t size = 0;
  ASSERT_EQ(Export(15, p7s.data(), n, 0, 4096, &text, &size), 0);
  const int32_t need = static_cast<int32_t>(expected.size() * 2 + 2);
  EXPECT_EQ(size, need);
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  size = 0;
  EXPECT_EQ(Export(15, p7s.data(), n, 0, -1, nullptr, &size), 0);
  EXPECT_EQ(size, need);
  EXPECT_EQ(Export(15, p7s.data(), n, 0, need - 1, nullptr, &size), 5);
  EXPECT_EQ(Export(15, nullptr, 0, 0, 100, nullptr), 23);
  const char junk[] = "no signature";
  EXPECT_EQ(Export(15, junk, sizeof junk, 0, 100, nullptr), 68);
}

TEST_F(EngineReports, FixedAnswerSizeTables) {
  const struct {
    int32_t Type;
    int32_t Capacity;
    int32_t Result;
    int32_t Size;
    int32_t Value;  // the Integer written, -1: none
  } cases[] = {
      {8, -1, 0, 4, -1},  {8, 3, 23, 4, -1}, {8, 4, 0, 4, 1},  {13, -1, 0, 4, -1},
      {13, 3, 5, 4, -1},  {13, 8, 0, 4, 1},  {17, -1, 0, 4, -1}, {17, 2, 23, 4, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Type) + "/" + std::to_string(c.Capacity));
    std::vector<int32_t> buf(4, -7);
    int32_t size = c.Capacity;
    EXPECT_EQ(Engine.ExportObject(c.Type, nullptr, 0, 0, c.Capacity < 0 ? nullptr : buf.data(), size), c.Result);
    EXPECT_EQ(size, c.Size);
    if (c.Value >= 0) {
      EXPECT_EQ(buf[0], c.Value);
    }
  }
}

TEST_F(EngineReports, ParamCheckResLooksForTheAbonentsFolder) {
  int32_t value = -1, size = 4;
  // The default "A:\ABONENT" is no folder here.
  ASSERT_EQ(Engine.ExportObject(17, nullptr, 0, 0, &value, size), 0);
  EXPECT_EQ(value, 1);
  std::u16string home = signcore::Utf8ToString(Home.Path());
  ASSERT_EQ(Engine.SetCryptoParamValue(5, home.c_str()), 0);
  ASSERT_EQ(Engine.ExportObject(17, nullptr, 0, 0, &value, size), 0);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(Engine.SetCryptoParamValue(5, u""), 0);
  ASSERT_EQ(Engine.ExportObject(17, nullptr, 0, 0, &value, size), 0);
  EXPECT_EQ(value, 0);
}

TEST_F(EngineReports, DeviceList) {
  const struct {
    const char16_t* Provider;
    int32_t Flags;
    const char* Text;
  } cases[] = {
      {u"", 0, "0;1"},
      {u"", 1, "0"},
      {u"GOST R 34.10-2001 Rutoken CSP", 1, "0;1"},
      {u" GOST R 34.10-2001 eToken CSP ", 1, "0;1"},
      {u"gost r 34.10-2001 etoken csp", 1, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    ASSERT_EQ(Engine.SetCryptoParamValue(1, c.Provider), 0);
    char16_t buf[8] = {};
    int32_t size = -1;
    ASSERT_EQ(Engine.ExportObject(21, nullptr, 0, c.Flags, nullptr, size), 0);
    EXPECT_EQ(size, 8);
    size = 2;
    EXPECT_EQ(Engine.ExportObject(21, nullptr, 0, c.Flags, buf, size), 23);
    const int32_t need = static_cast<int32_t>(std::string(c.Text).size() * 2 + 2);
    EXPECT_EQ(size, need);
    size = sizeof buf;
    ASSERT_EQ(Engine.ExportObject(21, nullptr, 0, c.Flags, buf, size), 0);
    EXPECT_EQ(size, need);
    EXPECT_EQ(U8(buf), c.Text);
  }
  EXPECT_EQ(GetVerifyOutType(u"GetCertificate_OnSuccess"), 3);
  EXPECT_EQ(GetVerifyOutType(u"GetCertificateProperties_OnSuccess"), 2);
  EXPECT_EQ(GetVerifyOutType(u"ShowCertificate_OnSuccess"), 1);
  EXPECT_EQ(GetVerifyOutType(u"showcertificate_onsuccess"), 0);
  EXPECT_EQ(GetVerifyOutType(nullptr), 0);
}

TEST_F(EngineReports, HashDataMatchesOpensslDgst) {
  const std::string data = "Report fixture data";
  // SHA-256 needs a provider of type 24; the base provider does not have it.
  const struct {
    const char16_t* Provider;
    const char16_t* Param;
    const char* Dgst;
  } algs[] = {{u"", u"SHA1", "sha1"},
              {u"", u"MD5", "md5"},
              {u"Avest CSP Base Demo", u"2.16.840.1.101.3.4.2.1", "sha256"},
              {u"Avest CSP Base Demo", u"sha256", "sha256"}};
  for (const auto& a : algs) {
    SCOPED_TRACE(std::string(a.Dgst) + " " + U8(a.Param));
    ASSERT_EQ(Engine.SetCryptoParamValue(1, a.Provider), 0);
    ASSERT_EQ(Engine.SetCryptoParamValue(6, a.Param), 0);
    std::string hex = FxShell(std::string("openssl dgst -") + a.Dgst + " -r data.bin | cut -d' ' -f1");
    hex = hex.substr(0, hex.find_first_of(" \n"));
    for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string b64 = FxShell(std::string("openssl dgst -") + a.Dgst + " -binary data.bin | base64 -w0");
    const struct {
      int32_t OutType;
      std::string Text;
    } outs[] = {{2, hex}, {1, b64}, {0, std::string(hex.size() / 2, '?')}};
    for (const auto& o : outs) {
      SCOPED_TRACE(o.OutType);
      int32_t size = 0;
      ASSERT_EQ(Engine.HashData(data.data(), static_cast<uint32_t>(data.size()), o.OutType, nullptr, size), 0);
      EXPECT_EQ(static_cast<size_t>(size), o.Text.size());
      std::vector<char> buf(256, 0);
      int32_t small = size - 1;
      EXPECT_EQ(Engine.HashData(data.data(), static_cast<uint32_t>(data.size()), o.OutType, buf.data(), small), 8);
      EXPECT_EQ(small, size);
      int32_t negative = -4;
      EXPECT_EQ(Engine.HashData(data.data(), static_cast<uint32_t>(data.size()), o.OutType, buf.data(), negative), 8);
      int32_t room = static_cast<int32_t>(buf.size());
      ASSERT_EQ(Engine.HashData(data.data(), static_cast<uint32_t>(data.size()), o.OutType, buf.data(), room), 0);
      ASSERT_EQ(room, size);
      std::string got(buf.data(), static_cast<size_t>(room));
      if (o.OutType == 0) got = HexUpper(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(room));
      EXPECT_EQ(got, o.OutType == 0 ? hex : o.Text);
    }
  }
  ASSERT_EQ(Engine.SetCryptoParamValue(1, u""), 0);
  ASSERT_EQ(Engine.SetCryptoParamValue(6, u"2.16.840.1.101.3.4.2.1"), 0);
  int32_t size = 0;
  EXPECT_EQ(Engine.HashData(data.data(), static_cast<uint32_t>(data.size()), 2, nullptr, size),
            static_cast<int32_t>(0x80090008));
}

int32_t OwnUID(TCryptoAPI20Engine&, String& UID) {
  UID = OwnUIDValue();
  return UID == u"fail" ? 14 : 0;
}
int32_t ReportOfUID(TCryptoAPI20Engine&, TCryptoAPI20_DLL&, const String& UID, String& Report) {
  if (UID == u"empty") Report.clear();
  else if (UID == u"long") Report = String(5000, u'x');
  else Report = u"CN=" + UID;
  return 0;
}

struct SourcesScope {
  SourcesScope() {
    SetCurrentUIDSource(&OwnUID);
    SetPublicKeyReportSource(&ReportOfUID);
  }
  ~SourcesScope() {
    SetCurrentUIDSource(nullptr);
    SetPublicKeyReportSource(nullptr);
  }
};

TEST_F(EngineReports, GetReportOfAUIDAndOfTheLastRemoteKeyGeneration) {
  std::vector<char16_t> report(kMaxReportChars + 8, u'#');
  EXPECT_EQ(Engine.GetReport(u"Ivanov", nullptr), 23);
  EXPECT_EQ(Engine.GetReport(u"Ivanov", report.data()), 11);  // no correspondent of that UID
  EXPECT_EQ(report[0], 0);

  SourcesScope scope;
  ASSERT_EQ(Engine.GetReport(u"Ivanov", report.data()), 0);
  EXPECT_EQ(U8(report.data()), "CN=Ivanov");
  EXPECT_EQ(Engine.GetReport(u"empty", report.data()), 34);
  ASSERT_EQ(Engine.GetReport(u"long", report.data()), 0);
  EXPECT_EQ(String(report.data()), String(4096, u'x'));

  // No user certificate file: the file name stays empty whatever the key template path.
  const std::string templ = Home.Path() + "/template";
  const std::string abonents = Home.Path() + "/abonents";
  Shell("mkdir -p '" + templ + "' '" + abonents + "'");
  std::u16string templW = signcore::Utf8ToString(templ), abonentsW = signcore::Utf8ToString(abonents);
  Engine.SetKeyTemplatePath(templW.c_str());
  ASSERT_EQ(Engine.SetCryptoParamValue(3, u""), 0);
  EXPECT_EQ(Engine.GetReport(u"", report.data()), 18);

  // UTF-16 texts, one with an odd byte at its end.
  auto utf16 = [](const std::u16string& t, bool oddByte) {
    std::string b(reinterpret_cast<const char*>(t.data()), t.size() * 2);
    if (oddByte) b += 'Z';
    return b;
  };
  ASSERT_EQ(Engine.SetCryptoParamValue(3, u"/tmp/self.cer"), 0);
  ASSERT_EQ(Engine.SetCryptoParamValue(5, abonentsW.c_str()), 0);
  Home.Write("template/report.txt", utf16(u"Шаблон=1", false));
  OwnUIDValue() = u"Ivanov";
  ASSERT_EQ(Engine.GetReport(nullptr, report.data()), 0);
  EXPECT_EQ(U8(report.data()), "Шаблон=1");
  Home.Write("abonents/RGIvanov.txt", utf16(u"RG=Иванов", true));
  ASSERT_EQ(Engine.GetReport(u"", report.data()), 0);
  EXPECT_EQ(U8(report.data()), "RG=Иванов");
  // Larger than 4096 bytes.
  Home.Write("abonents/RGIvanov.txt", std::string(4098, 'a'));
  EXPECT_EQ(Engine.GetReport(u"", report.data()), 18);

  const struct {
    const char16_t* Own;
    int32_t Result;
  } uids[] = {{u"", 31}, {u"../Ivanov", 31}, {u"a/b", 31}, {u"a\\b", 31}, {u"a\nb", 31}, {u"fail", 14}};
  for (const auto& u : uids) {
    OwnUIDValue() = u.Own;
    EXPECT_EQ(Engine.GetReport(u"", report.data()), u.Result) << U8(u.Own);
  }
  // Neither an RG file nor a key template path: 17.
  OwnUIDValue() = u"Petrov";
  Engine.SetKeyTemplatePath(u"");
  EXPECT_EQ(Engine.GetReport(u"", report.data()), 17);
}

TEST_F(EngineReports, RandomBytes) {
  std::vector<uint8_t> a(64, 0), b(64, 0);
  int32_t size = 64;
  ASSERT_EQ(Engine.ExportObject(26, nullptr, 0, 0, a.data(), size), 0);
  ASSERT_EQ(Engine.ExportObject(26, nullptr, 0, 0, b.data(), size), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64, 0));
  for (int32_t bad : {0, -5}) {
    size = bad;
    EXPECT_EQ(Engine.ExportObject(26, nullptr, 0, 0, a.data(), size), 23) << bad;
  }
  size = 8;
  EXPECT_EQ(Engine.ExportObject(26, nullptr, 0, 0, nullptr, size), 23);
}

TEST_F(EngineReports, AlgorithmSupport) {
  const struct {
    std::string OID;
    int32_t Value;
  } cases[] = {{"1.3.14.3.2.26", 1}, {"1.2.840.113549.1.1.1", 1}, {"1.2.3.4.5.6", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.OID);
    int32_t value = -1, size = 4;
    // With and without the terminator in the size.
    for (int32_t n : {static_cast<int32_t>(c.OID.size()), static_cast<int32_t>(c.OID.size() + 1)}) {
      ASSERT_EQ(Engine.ExportObject(58, c.OID.c_str(), n, 0, &value, size), 0);
      EXPECT_EQ(value, c.Value);
      EXPECT_EQ(size, 4);
    }
  }
  int32_t value = 0, size = 3;
  EXPECT_EQ(Engine.ExportObject(58, "1.3.14.3.2.26", 13, 0, &value, size), 23);
  EXPECT_EQ(size, 4);
  size = -1;
  EXPECT_EQ(Engine.ExportObject(58, "1.3.14.3.2.26", 13, 0, nullptr, size), 0);
  EXPECT_EQ(size, 4);
  size = 4;
  EXPECT_EQ(Engine.ExportObject(58, nullptr, 0, 0, &value, size), 2);
}

}  // namespace
}  // namespace korvel::test
