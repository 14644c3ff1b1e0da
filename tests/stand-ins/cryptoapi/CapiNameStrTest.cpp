// CertNameToStrW: one table of names, string types and flags.
#include "CertTestUtil.h"

#include "platform/TextCodec.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

// Walks the DER of the RSA fixture certificate: Children(cert, 0)[0] is the first element inside
// the outer SEQUENCE, and index 5 among that element's children is sliced out with its tag and
// length. In a TBSCertificate that carries the explicit version field, that element is the subject
// Name. Every row with Leaf set reads this blob.
Bytes LeafSubject() {
  Bytes cert = ReadBytes(Fix().RsaDer);
  size_t tbs = Children(cert, 0)[0];
  return Slice(cert, Children(cert, tbs)[5]);
}

// A name with an attribute the X.500 keys do not cover and values that need quoting:
// 1.2.643.100.1 = NumericString "1027700", O = UTF8String "A+B", CN = UTF8String 'say "hi"'.
Bytes OddName() {
  static const char kHex[] =
      "3035"
      "3112" "3010" "06052A85036401" "120731303237373030"
      "310C" "300A" "060355040A" "0C03412B42"
      "3111" "300F" "0603550403" "0C087361792022686922";
  Bytes out;
  std::string hex = kHex;
  // Each pair of hex digits becomes one byte. The bound i + 1 < size drops a trailing odd digit
  // instead of reading past the string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One row of the table. Name becomes the gtest parameter name. Leaf picks the fixture subject
// (true) or OddName (false). Type is a string type ORed with any CERT_NAME_STR_* flags. Expected
// is the UTF-8 text the call must produce.
struct NameCase {
  const char* Name;
  bool Leaf;
  DWORD Type;
  const char* Expected;
};

class NameToStr : public CapiCertTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameToStr, GivesThePlatformText) {
  const NameCase& c = GetParam();
  Bytes name = c.Leaf ? LeafSubject() : OddName();
  CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), name.data()};
  // With a null buffer and length 0 the call only reports the length. That count includes the
  // terminating null.
  DWORD need = C.CertNameToStrW(w::ENCODING_TYPE, &blob, c.Type, nullptr, 0);
  std::u16string text(need, u'\0');
  // The second call gets a buffer of exactly the reported length, and it must return that same
  // count.
  DWORD got = C.CertNameToStrW(w::ENCODING_TYPE, &blob, c.Type, text.data(), need);
  EXPECT_EQ(got, need);
  // The returned count includes the null, so one unit is cut before the text is compared.
  text.resize(got - 1);
  EXPECT_EQ(korvel::platform::Utf16ToUtf8(text), c.Expected);
}

constexpr DWORD kX500 = w::CERT_X500_NAME_STR;

// Attributes of one RDN join with " + ", and CERT_NAME_STR_NO_PLUS_FLAG joins them with a space
// instead. REVERSE_FLAG flips the order of the RDNs but keeps the order inside one (OU=QA + OU=Dev
// stays). In the X.500 form a value holding a comma, a plus or a quote is wrapped in quotes, with
// inner quotes doubled, e.g. say "hi" becomes "say ""hi""".
INSTANTIATE_TEST_SUITE_P(
    Table, NameToStr,
    ::testing::Values(
        NameCase{"X500", true, kX500,
                 "C=RU, S=Moscow, O=\"Korvel, Test\", OU=QA + OU=Dev, CN=Иван Петров, E=ivan@example.com"},
        NameCase{"Simple", true, w::CERT_SIMPLE_NAME_STR,
                 "RU, Moscow, \"Korvel, Test\", QA + Dev, Иван Петров, ivan@example.com"},
        NameCase{"Oid", true, w::CERT_OID_NAME_STR,
                 "2.5.4.6=RU, 2.5.4.8=Moscow, 2.5.4.10=\"Korvel, Test\", 2.5.4.11=QA + 2.5.4.11=Dev, "
                 "2.5.4.3=Иван Петров, 1.2.840.113549.1.9.1=ivan@example.com"},
        NameCase{"Reverse", true, kX500 | w::CERT_NAME_STR_REVERSE_FLAG,
                 "E=ivan@example.com, CN=Иван Петров, OU=QA + OU=Dev, O=\"Korvel, Test\", S=Moscow, C=RU"},
        NameCase{"Semicolon", true, kX500 | w::CERT_NAME_STR_SEMICOLON_FLAG,
                 "C=RU; S=Moscow; O=\"Korvel, Test\"; OU=QA + OU=Dev; CN=Иван Петров; E=ivan@example.com"},
        NameCase{"Crlf", true, kX500 | w::CERT_NAME_STR_CRLF_FLAG,
                 "C=RU\r\nS=Moscow\r\nO=\"Korvel, Test\"\r\nOU=QA + OU=Dev\r\nCN=Иван Петров\r\nE=ivan@example.com"},
        NameCase{"NoQuoting", true, kX500 | w::CERT_NAME_STR_NO_QUOTING_FLAG,
                 "C=RU, S=Moscow, O=Korvel, Test, OU=QA + OU=Dev, CN=Иван Петров, E=ivan@example.com"},
        NameCase{"NoPlus", true, kX500 | w::CERT_NAME_STR_NO_PLUS_FLAG,
                 "C=RU, S=Moscow, O=\"Korvel, Test\", OU=QA OU=Dev, CN=Иван Петров, E=ivan@example.com"},
        NameCase{"SimpleReverseSemicolon", true,
                 w::CERT_SIMPLE_NAME_STR | w::CERT_NAME_STR_REVERSE_FLAG | w::CERT_NAME_STR_SEMICOLON_FLAG,
                 "ivan@example.com; Иван Петров; QA + Dev; \"Korvel, Test\"; Moscow; RU"},
        NameCase{"OtherOidAndQuotes", false, kX500, "1.2.643.100.1=1027700, O=\"A+B\", CN=\"say \"\"hi\"\"\""},
        NameCase{"OtherOidNoQuoting", false, kX500 | w::CERT_NAME_STR_NO_QUOTING_FLAG,
                 "1.2.643.100.1=1027700, O=A+B, CN=say \"hi\""}),
    [](const auto& info) { return std::string(info.param.Name); });

// A 6-character buffer is filled with 5 characters and a null ("C=RU,"). The call then returns 6,
// the buffer's length, not the full need.
TEST_F(CapiCertTest, NameToStrSizesAndFailures) {
  Bytes name = LeafSubject();
  CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), name.data()};
  DWORD need = C.CertNameToStrW(w::ENCODING_TYPE, &blob, w::CERT_X500_NAME_STR, nullptr, 0);
  ASSERT_GT(need, 10u);
  char16_t small[6];
  EXPECT_EQ(C.CertNameToStrW(w::ENCODING_TYPE, &blob, w::CERT_X500_NAME_STR, small, 6), 6u);
  EXPECT_EQ(std::u16string(small), u"C=RU,");
  // Keeping only the first 10 bytes cuts the encoding short. The call returns 1, writes an empty
  // string over the 'x' in out[0], and sets CRYPT_E_ASN1_EOD.
  Bytes bad(name.begin(), name.begin() + 10);
  CERT_NAME_BLOB badBlob{static_cast<DWORD>(bad.size()), bad.data()};
  char16_t out[8] = {u'x'};
  EXPECT_EQ(C.CertNameToStrW(w::ENCODING_TYPE, &badBlob, w::CERT_X500_NAME_STR, out, 8), 1u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_ASN1_EOD);
}

}  // namespace
}  // namespace korvel::test
