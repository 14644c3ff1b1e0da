// Certificate and request report lines against golden texts: names and key identifiers
// fixed by the fixture script, key material, signatures and thumbprints taken from the
// openssl command line.
#include <string>

#include "engine/wrapper/CapiReports.h"
#include "engine/binding/CapiCertReport.h"
#include "ReportsTestUtil.h"

namespace korvel::test {
namespace {

using namespace signcore;

// Owns a certificate context decoded from a DER fixture and frees it when the test ends; a failed
// decode records a test failure and leaves C null, which is why the first test asserts on C before
// using it.
struct CertHolder {
  PCCERT_CONTEXT C = nullptr;
  explicit CertHolder(const std::string& DerName) {
    Bytes der = FxBytes(DerName);
    EXPECT_EQ(CreateCertContextByBuffer(der.data(), static_cast<DWORD>(der.size()), C), 0);
  }
  ~CertHolder() {
    if (C) FCertFreeCertificateContext(C);
  }
};

// Subject attributes come one per CR LF line, and a repeated attribute such as OU gets one line
// per value.
const std::string kFullSubject =
    "CN=Ivanov Ivan\r\nC=RU\r\nL=Moscow\r\nO=Korvel Test\r\nOU=Dept A\r\nOU=Dept B\r\nE=ivanov@example.com\r\n"
    "SNILS=12345678901\r\nINN=770123456789\r\n";
const std::string kRootIssuer = "ICN=Korvel Test Root\r\nIC=RU\r\nIO=Korvel\r\n";
// Algorithm lines hold the name, the dotted OID in parentheses and the DER parameters in hex; 0500
// is the DER encoding of NULL.
const std::string kSha256Rsa = "sha256RSA(1.2.840.113549.1.1.11), Parameters: 0500";
const std::string kRsa = "RSA(1.2.840.113549.1.1.1), Parameters: 0500";

// Lines of the full certificate that the short form keeps, in order.
const std::string kFullKeptLines =
    "SKU=DigitalSignature;NonRepudiation(C0)\r\n";
// Identifier values are hex in two-byte groups split by blanks, so an odd byte count leaves a lone
// byte at the end, as in SPKId=0102 0304 05.
const std::string kFullIdLines =
    "SPKId=0102 0304 05\r\n"
    "RGKeyNum=0C05 4B4E 2D31 37\r\n"
    "AkiSN=0A\r\nAkiKId=A1A2 A3A4\r\n"
    "AkiSubjectCN=Korvel Test Root\r\nAkiSubjectC=RU\r\nAkiSubjectO=Korvel\r\n";
// Multi-valued extensions print a header line, then each entry indented by one blank, then an
// empty line that closes the block.
const std::string kFullCrlDp = "CRLDp=\r\n URL=http://crl.example.com/root.crl\r\n\r\n";
const std::string kFullPolicies = "CPolicies=\r\n PID=1.2.643.100.113.1\r\n\r\n";
// The Sec dates use four-digit years, and this trailer is part of both the full and the short
// form.
const std::string kFullTrailer =
    "CertVer=3\r\n"
    "AltE=ivanov@example.com\r\nAltDNS=host.example.com\r\nAltIP=10.1.2.3\r\nAltURL=http://example.com/ivanov\r\n"
    "AltT=KN-17\r\n"
    "SecNotBefore=02-01-2025 03:04:05 (GMT)\r\nSecNotAfter=02-01-2030 03:04:05 (GMT)\r\n";

// The signature is taken as the last 256 bytes of the DER file, which fits a 2048-bit RSA
// signature, and is printed in reverse byte order, 16 bytes per line in two-byte groups.
std::string SignatureBlock(const std::string& DerName) {
  return "CertSignAlg=" + kSha256Rsa + "\r\nCertSign=\r\n" + Grouped(Reversed(Tail(FxBytes(DerName), 256)), 2, 16) +
         "\r\n";
}

// Dates goes between the algorithm line and the key. The key is openssl's RSAPublicKey DER at 18
// bytes per line, and the thumbprint ends the text with no line break after it.
std::string PublicKeyPart(const std::string& PemName, const std::string& DerName, const std::string& Dates) {
  return "PKeyAlg=" + kRsa + "\r\n" + Dates + "PKey=\r\n" + Grouped(RsaKeyBits(PemName, false), 2, 18) +
         "\r\n\r\nThmb=" + Thumbprint(DerName);
}

}  // namespace

// The two validity lines differ in form: NotAfter has a four-digit year and NotBefore a two-digit
// one. The same validity appears again with four-digit years as SecNotBefore and SecNotAfter in
// the trailer.
std::string FullCertificateLines() {
  return kFullSubject + "SN=0123456789ABCDEF\r\n" + kRootIssuer + kFullKeptLines +
         "PKU=Client Authentication(1.3.6.1.5.5.7.3.2);Secure Email(1.3.6.1.5.5.7.3.4)\r\n" + kFullIdLines +
         "STOOL=Korvel Tool 1.0\r\nIdentKind=2\r\n" + kFullCrlDp + SignatureBlock("full.der") + "\r\n" +
         kFullPolicies + kFullTrailer +
         PublicKeyPart("full.pem", "full.der",
                       "NotAfter=07-06-2085 08:09:10 (GMT)\r\nNotBefore=02-01-25 03:04:05 (GMT)\r\n");
}

namespace {

class ReportLines : public ReportsTest {};

TEST_F(ReportLines, CertificateWithExtensionsGivesEveryLineInOrder) {
  CertHolder cert("full.der");
  ASSERT_TRUE(cert.C);
  String report;
  // The last argument false asks for the full form; the short-form tests pass true.
  ASSERT_EQ(GetReportByCertContext(cert.C, report, false), 0);
  EXPECT_EQ(U8(report), FullCertificateLines());
}

TEST_F(ReportLines, ShortFormKeepsOnlyTheAlwaysLines) {
  CertHolder cert("full.der");
  String report;
  ASSERT_EQ(GetReportByCertContext(cert.C, report, true), 0);
  // The short form drops subject, serial, issuer, PKU, tool, signature and key lines, and keeps
  // the listed groups in the same order as the full form.
  EXPECT_EQ(U8(report), kFullKeptLines + kFullIdLines + kFullCrlDp + kFullPolicies + kFullTrailer);
}

TEST_F(ReportLines, CertificateWithoutExtensions) {
  // Version 1, serial 80 (encoded 00 80), issued in 2085 (two-digit year) until 2105.
  CertHolder cert("plain.der");
  String report;
  ASSERT_EQ(GetReportByCertContext(cert.C, report, false), 0);
  // Without extensions no usage or identifier lines appear, but the STOOL line is still printed
  // with an empty value, and the serial shows its encoded bytes including the leading zero.
  EXPECT_EQ(U8(report), "CN=Plain Holder\r\nSN=0080\r\n" + kRootIssuer + "STOOL=\r\n" + SignatureBlock("plain.der") +
                            "\r\nCertVer=1\r\n" +
                            PublicKeyPart("plain.pem", "plain.der",
                                          "NotAfter=01-01-2105 00:00:00 (GMT)\r\n"
                                          "NotBefore=01-01-85 00:00:00 (GMT)\r\n"));
  String shortForm;
  ASSERT_EQ(GetReportByCertContext(cert.C, shortForm, true), 0);
  // Of this certificate's lines only the version survives the short form.
  EXPECT_EQ(U8(shortForm), "CertVer=1\r\n");
}

TEST_F(ReportLines, PolicyQualifiersAltNameFormsKeyAttributesAndPredecessors) {
  CertHolder cert("odd.der");
  String report;
  ASSERT_EQ(GetReportByCertContext(cert.C, report, true), 0);
  // The golden text pins the exact spacing of the policy qualifiers, including the place where two
  // qualifier parts follow each other without a blank, as well as the issuer-alternative (IAltE)
  // and numbered alternative (AltDNS1) names.
  EXPECT_EQ(U8(report),
            "KAKeyID=AABB\r\nKASKU=DigitalSignature(80)\r\n"
            "CPolicies=\r\n PID=1.2.3.4 QualifierID=1.3.6.1.5.5.7.2.1 QualifierCSP=http://cps.example.com"
            " QualifierID=1.3.6.1.5.5.7.2.2QualifierUserNoticeReference=Notice text "
            "QualifierUserNoticeOrganization=Korvel Org\r\n\r\n"
            "CertVer=3\r\nIAltE=ca@example.com\r\nAltDNS1=old.example.com\r\n"
            "CRAkiKId=0A0B 0C0D 0E0F 1011\r\nPreviousCertAkiKId=0102 0304\r\n");
}

TEST_F(ReportLines, ProviderSpecificValuesOfACertificate) {
  CertHolder odd("odd.der");
  String text;
  // With prefix C, the key period lines come out as CNotAfter and CNotBefore with two-digit years,
  // joined by CR LF and with no line break at the end.
  GetCertKeyPeriodReport("1.3.6.1.4.1.12656.5.4", u"C", odd.C->pCertInfo, text);
  EXPECT_EQ(U8(text), "CNotAfter=02-01-30 03:04:05 (GMT)\r\nCNotBefore=02-01-25 03:04:05 (GMT)");
  GetCertBKarty(odd.C->pCertInfo, text);
  EXPECT_EQ(U8(text), "1234");
  // kind starts at 5, so the expected -1 shows that the call overwrote it.
  int32_t kind = 5;
  EXPECT_EQ(GetCertIdentKind(odd.C->pCertInfo, kind), 0);
  EXPECT_EQ(kind, -1);
  // The return value 1168 is pinned for this certificate as it stands.
  EXPECT_EQ(GetKeyUsageNames(odd.C->pCertInfo, text), 1168);
  // Without the extensions: nothing.
  CertHolder plain("plain.der");
  // text still holds the last value here, so the empty checks show that each call clears its
  // output when the extension is absent.
  GetCertKeyPeriodReport("1.3.6.1.4.1.12656.5.4", u"C", plain.C->pCertInfo, text);
  EXPECT_TRUE(text.empty());
  GetCertBKarty(plain.C->pCertInfo, text);
  EXPECT_TRUE(text.empty());
  // The key parameter text of the library's RSA keys; no provider of the type: no text.
  GetPKeyParamReport(1, plain.C->pCertInfo->SubjectPublicKeyInfo, text);
  EXPECT_EQ(U8(text), "PkeyParam=RSA");
  GetPKeyParamReport(999, plain.C->pCertInfo->SubjectPublicKeyInfo, text);
  EXPECT_TRUE(text.empty()) << U8(text);
}

TEST_F(ReportLines, RequestListsUsagesBeforeTheKey) {
  Bytes der = FxBytes("req.der");
  DWORD len = 0;
  // The first call, with no buffer, only reports the length that the decoded request needs.
  ASSERT_EQ(GetCertificateRequestByBuffer(der.data(), static_cast<DWORD>(der.size()), nullptr, len), 0);
  // The buffer is made of uint64_t, rounded up by one element, so that the decoded structure and
  // its inner pointers start 8-byte aligned.
  std::vector<uint64_t> buf(len / 8 + 1);
  ASSERT_EQ(GetCertificateRequestByBuffer(der.data(), static_cast<DWORD>(der.size()), buf.data(), len), 0);
  // The decoded structure points into buf, so buf must outlive every use of request.
  const auto* request = reinterpret_cast<const CERT_REQUEST_INFO*>(buf.data());
  // The request report lists subject, PKU and SKU before the key, then the signature block, then
  // the alternative names closed by an empty line, and SPKId last; RsaKeyBits with true reads the
  // key through openssl req.
  const std::string expected =
      "CN=Petrov Petr\r\nC=RU\r\nO=Korvel Test\r\n"
      "PKU=Client Authentication(1.3.6.1.5.5.7.3.2)\r\n"
      "SKU=DigitalSignature;KeyEncipherment(A0)\r\n"
      "PKeyAlg=" + kRsa + "\r\nPKey=\r\n" + Grouped(RsaKeyBits("req.pem", true), 2, 18) + "\r\n\r\n" +
      SignatureBlock("req.der") +
      "AltE=petrov@example.com\r\nAltDNS=petrov.example.com\r\n\r\n"
      "SPKId=0A0B 0C\r\n";
  String report;
  ASSERT_EQ(GetRequestReport(request, der.data(), static_cast<DWORD>(der.size()), report), 0);
  EXPECT_EQ(U8(report), expected);
  // The base64 form of the request gives the same signature block.
  Bytes pem = FxBytes("req.pem");
  // Only the raw bytes change here, PEM instead of DER, while the decoded request stays the same;
  // the equal report shows that the report function decodes the base64 itself to find the
  // signature.
  ASSERT_EQ(GetRequestReport(request, pem.data(), static_cast<DWORD>(pem.size()), report), 0);
  EXPECT_EQ(U8(report), expected);
}

TEST_F(ReportLines, KeyUsageTexts) {
  const struct {
    BYTE Flags;
    const char* Text;
  } cases[] = {
      {0xC0, "DigitalSignature;NonRepudiation(C0)"},
      {0x00, "(0)"},
      {0x02, "OffLineCrlSign;CrlSign(2)"},
      {0xFF,
       "DigitalSignature;NonRepudiation;KeyEncipherment;DataEncipherment;KeyAgreement;KeyCertSign;"
       "OffLineCrlSign;CrlSign;EncipherOnly(FF)"},
      {0x05, "KeyCertSign;EncipherOnly(5)"},
  };
  // The text holds the names of the set bits from the high bit down, then the byte in hex without
  // leading zeros. 0x02 yields two names for one bit, and 0x05 yields KeyCertSign (0x04) and
  // EncipherOnly (0x01).
  for (const auto& c : cases) EXPECT_EQ(U8(KeyUsageToText(c.Flags)), c.Text) << int(c.Flags);
}

TEST_F(ReportLines, DatesAndAlgorithmLines) {
  // 2099-12-31 23:59:58 and 1999-01-02 03:04:05 as FILETIMEs.
  auto ft = [](uint64_t unixSeconds) {
    // A FILETIME counts 100 ns ticks from 1601-01-01, and 11644473600 is the number of seconds
    // from then to the Unix epoch. For example, 4102444798 s becomes ticks for 2099-12-31
    // 23:59:58, split into low and high 32-bit halves.
    uint64_t t = (unixSeconds + 11644473600ULL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  };
  // false gives the two-digit year 99 and true gives 2099, in day-month-year order.
  EXPECT_EQ(U8(FileTimeToReportDate(ft(4102444798ULL), false)), "31-12-99 23:59:58");
  EXPECT_EQ(U8(FileTimeToReportDate(ft(4102444798ULL), true)), "31-12-2099 23:59:58");
  EXPECT_EQ(U8(FileTimeToReportDate(ft(915246245ULL), true)), "02-01-1999 03:04:05");

  String line;
  // Empty parameters leave only the prefix and the OID; a known OID, as on the next call, adds its
  // name and the parameters.
  FormatAlgorithmLine(u"X=", u"1.2.3.4.5", u"", line);
  EXPECT_EQ(U8(line), "X=1.2.3.4.5");
  FormatAlgorithmLine(u"X=", u"1.3.14.3.2.26", u"0500", line);
  EXPECT_EQ(U8(line), "X=sha1(1.3.14.3.2.26), Parameters: 0500");

  // Parameters of 1 to 200 bytes are shown, longer ones are not.
  std::vector<BYTE> params(201, 0xAB);
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>("1.2.3"), {201, params.data()}};
  String oid, text;
  GetAlgorithmIdText(alg, oid, text);
  EXPECT_EQ(U8(oid), "1.2.3");
  EXPECT_TRUE(text.empty());
  alg.Parameters.cbData = 200;
  GetAlgorithmIdText(alg, oid, text);
  // At 200 bytes all of them are shown in two-byte groups, and a line length of 200 means no CR LF
  // is inserted.
  EXPECT_EQ(U8(text), Grouped(Bytes(200, 0xAB), 2, 200));
}

}  // namespace
}  // namespace korvel::test
