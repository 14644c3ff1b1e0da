// CryptEncodeObject / CryptDecodeObject: openssl-made DER decodes into one caller buffer and
// re-encodes to the same bytes; size queries; truncated input fails cleanly.
#include <cstring>
#include <functional>

#include "CertTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

// Predefined structure types are named by a small integer cast to LPCSTR in place of an OID
// string. The API treats such small values as type numbers, not pointers.
LPCSTR Numbered(uintptr_t n) { return reinterpret_cast<LPCSTR>(n); }

// DER made by openssl asn1parse from a -genconf text (sections allowed) or a -genstr.
Bytes Gen(const std::string& conf) {
  TTempDir tmp;
  // A text without '=' is a single value such as "INTEGER:300", so it is wrapped as the one line
  // "asn1=..." that -genconf needs. A text containing '=' is used as a full configuration with
  // sections.
  std::string cnf = tmp.Write("gen.cnf", conf.find('=') == std::string::npos ? "asn1=" + conf + "\n" : conf);
  std::string out = tmp / "out.der";
  int rc = Shell("openssl asn1parse -genconf '" + cnf + "' -out '" + out + "' >/dev/null 2>&1");
  // A failed run is recorded as a test failure, but the output file is still read, so callers may
  // get an empty result.
  EXPECT_EQ(rc, 0) << conf;
  return ReadBytes(out);
}

// The extension value of an OID (given as the hex of its DER) inside a certificate,
// found with the tests' own reader.
Bytes ExtensionValue(const Bytes& cert, const std::string& oidHex) {
  // The first child of the certificate is the to-be-signed part. Within it, only the explicit [3]
  // wrapper holds extensions, and that wrapper's single child is the SEQUENCE of extensions.
  size_t tbs = Children(cert, 0)[0];
  for (size_t part : Children(cert, tbs)) {
    if (cert[part] != 0xA3) continue;
    for (size_t ext : Children(cert, Children(cert, part)[0])) {
      // Each extension's children are the OID, an optional critical flag and the OCTET STRING
      // value. f.back() is therefore the value whether or not the flag is present.
      std::vector<size_t> f = Children(cert, ext);
      if (Hex(Slice(cert, f[0])) != oidHex) continue;
      Item v = ReadItem(cert, f.back());
      // The OCTET STRING's tag and length are skipped, returning only its content, which is the
      // form the extension decoders take.
      return Bytes(cert.begin() + static_cast<long>(f.back() + v.HeaderLen),
                   cert.begin() + static_cast<long>(f.back() + v.HeaderLen + v.Len));
    }
  }
  // A missing extension is recorded as a failure and returns empty. The round-trip test's
  // non-empty check then stops that case.
  ADD_FAILURE() << "no extension " << oidHex;
  return {};
}

Bytes CertExtensions(const Bytes& cert) {
  size_t tbs = Children(cert, 0)[0];
  // Returns the SEQUENCE of extensions without its [3] wrapper. A certificate with no extensions
  // gives an empty result.
  for (size_t part : Children(cert, tbs))
    if (cert[part] == 0xA3) return Slice(cert, Children(cert, part)[0]);
  return {};
}

Bytes CertSubject(const Bytes& cert) {
  size_t tbs = Children(cert, 0)[0];
  // Index 5 is the subject only when the to-be-signed part starts with the explicit version:
  // version, serial, signature algorithm, issuer, validity, subject. The leaf is v3, so the
  // version is present.
  return Slice(cert, Children(cert, tbs)[5]);
}

Bytes RequestInfo() {
  TTempDir tmp;
  std::string der = tmp / "req.der";
  // The request is read from the shared directory and converted to DER. Its first child is the
  // request information that the RequestToBeSigned case decodes.
  Shell("openssl req -in '" + Fix().Dir + "/leaf.csr' -outform DER -out '" + der + "'");
  Bytes req = ReadBytes(der);
  return Slice(req, Children(req, 0)[0]);
}

// Make builds the input when the test runs, so openssl is invoked per test and not at
// registration. HasPointers states whether the decoded record must hold at least one pointer back
// into its own buffer.
struct EncodeCase {
  const char* Name;
  LPCSTR Type;
  std::function<Bytes()> Make;
  bool HasPointers;
};

const Bytes& Leaf() {
  // A function-local static, so the leaf is read once per process and then shared by every case.
  static Bytes b = ReadBytes(Fix().RsaDer);
  return b;
}

std::vector<EncodeCase> Cases() {
  // Extension rows take real values from the leaf where it has them, and Gen builds the rest. The
  // leaf's alternative-name value feeds both AltNameOld and SubjectAltName, and rows marked false
  // decode to plain numbers or times with no pointer fields.
  return {
      {"Cert", Numbered(1), [] { return Leaf(); }, true},
      {"RequestToBeSigned", Numbered(4), RequestInfo, true},
      {"Extensions", Numbered(5), [] { return CertExtensions(Leaf()); }, true},
      {"NameValuePrintable", Numbered(6), [] { return Gen("PRINTABLESTRING:Hello World"); }, true},
      {"NameValueUtf8", Numbered(6), [] { return Gen("FORMAT:UTF8,UTF8String:Привет"); }, true},
      {"NameValueBmp", Numbered(6), [] { return Gen("BMPSTRING:Hello"); }, true},
      {"NameValueIa5", Numbered(6), [] { return Gen("IA5STRING:a@b.c"); }, true},
      {"Name", Numbered(7), [] { return CertSubject(Leaf()); }, true},
      {"UnicodeName", Numbered(20), [] { return CertSubject(Leaf()); }, true},
      {"UnicodeNameValueUtf8", Numbered(24), [] { return Gen("FORMAT:UTF8,UTF8String:Привет, мир"); }, true},
      {"UnicodeNameValuePrintable", Numbered(24), [] { return Gen("PRINTABLESTRING:ABC 123"); }, true},
      {"UnicodeNameValueUniversal", Numbered(24), [] { return Gen("UNIVERSALSTRING:abc"); }, true},
      {"OctetString", Numbered(25), [] { return Gen("FORMAT:HEX,OCTETSTRING:00112233FF"); }, true},
      {"Bits", Numbered(26), [] { return Gen("FORMAT:HEX,BITSTRING:A5F0"); }, true},
      {"IntegerPositive", Numbered(27), [] { return Gen("INTEGER:300"); }, false},
      {"IntegerNegative", Numbered(27), [] { return Gen("INTEGER:-129"); }, false},
      {"SequenceOfAny", Numbered(34),
       [] { return Gen("asn1=SEQUENCE:s\n[s]\na=INTEGER:1\nb=UTF8String:x\nc=OID:1.2.3\nd=IMPLICIT:0,GENTIME:20261214130000Z\n"); },
       true},
      {"KeyAttributes", "2.5.29.2",
       [] {
         // Sections build the nested sequences, and IMPLICIT retags a time as a context-specific
         // element.
         return Gen("asn1=SEQUENCE:k\n[k]\nid=FORMAT:HEX,OCTETSTRING:0102\nku=FORMAT:BITLIST,BITSTRING:0\np=SEQUENCE:p\n"
                    "[p]\nb=IMPLICIT:0,GENTIME:20260101000000Z\na=IMPLICIT:1,GENTIME:20301231235959Z\n");
       },
       true},
      {"AltNameOld", "2.5.29.7", [] { return ExtensionValue(Leaf(), "0603551D11"); }, true},
      {"SubjectKeyId", "2.5.29.14", [] { return ExtensionValue(Leaf(), "0603551D0E"); }, true},
      {"KeyUsage", "2.5.29.15", [] { return ExtensionValue(Leaf(), "0603551D0F"); }, true},
      {"PrivateKeyUsagePeriod", "2.5.29.16",
       [] {
         return Gen("asn1=SEQUENCE:p\n[p]\nb=IMPLICIT:0,GENTIME:20260101000000Z\na=IMPLICIT:1,GENTIME:20301231235959Z\n");
       },
       false},
      {"SubjectAltName", "2.5.29.17", [] { return ExtensionValue(Leaf(), "0603551D11"); }, true},
      {"IssuerAltName", "2.5.29.18", [] { return ExtensionValue(Leaf(), "0603551D12"); }, true},
      {"CrlNumber", "2.5.29.20", [] { return Gen("INTEGER:5"); }, false},
      {"ReasonCode", "2.5.29.21", [] { return Gen("ENUMERATED:1"); }, false},
      {"DeltaCrlIndicator", "2.5.29.27", [] { return Gen("INTEGER:70000"); }, false},
      {"CrlDistPoints", "2.5.29.31", [] { return ExtensionValue(Leaf(), "0603551D1F"); }, true},
      {"CrlDistPointsReasonsAndIssuer", "2.5.29.31",
       [] {
         return Gen("asn1=SEQUENCE:dps\n[dps]\ndp=SEQUENCE:dp\n[dp]\nr=IMPLICIT:1,FORMAT:BITLIST,BITSTRING:1,3\n"
                    "i=IMPLICIT:2,SEQUENCE:names\n[names]\nn=IMPLICIT:2,IA5STRING:issuer.example.com\n");
       },
       true},
      {"Policies", "2.5.29.32", [] { return ExtensionValue(Leaf(), "0603551D20"); }, true},
      {"AuthorityKeyId2", "2.5.29.35", [] { return ExtensionValue(Leaf(), "0603551D23"); }, true},
      {"EnhancedKeyUsage", "2.5.29.37", [] { return ExtensionValue(Leaf(), "0603551D25"); }, true},
      {"UserNotice", "1.3.6.1.5.5.7.2.2",
       [] {
         return Gen("asn1=SEQUENCE:n\n[n]\nref=SEQUENCE:r\ntext=BMPSTRING:Notice text\n[r]\norg=IA5STRING:Org\n"
                    "nums=SEQUENCE:nums\n[nums]\na=INTEGER:1\nb=INTEGER:2\n");
       },
       true},
      {"SigningTime", "1.2.840.113549.1.9.5", [] { return Gen("UTCTIME:261214130507Z"); }, false},
      {"SigningTimeGeneralized", "1.2.840.113549.1.9.5", [] { return Gen("GENTIME:20510101000000Z"); }, false},
      {"SmimeCapabilities", "1.2.840.113549.1.9.15",
       [] {
         return Gen("asn1=SEQUENCE:c\n[c]\na=SEQUENCE:a\nb=SEQUENCE:b\n[a]\no=OID:1.2.840.113549.3.7\n"
                    "[b]\no=OID:1.2.840.113549.3.2\nl=INTEGER:128\n");
       },
       true},
      {"EnrollCertType", "1.3.6.1.4.1.311.20.2", [] { return Gen("BMPSTRING:Machine"); }, true},
      {"CertificateTemplate", "1.3.6.1.4.1.311.21.7",
       [] { return Gen("asn1=SEQUENCE:t\n[t]\no=OID:1.3.6.1.4.1.311.21.8.1.2\nmaj=INTEGER:100\nmin=INTEGER:3\n"); },
       true},
  };
}

class EncodeRoundTrip : public CapiCertTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(EncodeRoundTrip, DecodesIntoOneBufferAndReencodesToTheSameBytes) {
  const EncodeCase& c = GetParam();
  // der stays untouched for the final comparison, while input is the copy that gets spoiled after
  // decoding.
  const Bytes der = c.Make();
  ASSERT_FALSE(der.empty());
  Bytes input = der;

  DWORD size = 0;
  // A null buffer asks only for the size of the decoded record.
  ASSERT_TRUE(C.CryptDecodeObject(w::ENCODING_TYPE, c.Type, input.data(), static_cast<DWORD>(input.size()), 0,
                                  nullptr, &size))
      << std::hex << C.GetLastError();
  ASSERT_GT(size, 0u);
  // size - 1 is the tightest buffer that is too small. The call must fail and still write the full
  // size back.
  std::vector<uint8_t> small(size - 1);
  DWORD smallSize = size - 1;
  EXPECT_FALSE(C.CryptDecodeObject(w::ENCODING_TYPE, c.Type, input.data(), static_cast<DWORD>(input.size()), 0,
                                   small.data(), &smallSize));
  EXPECT_EQ(C.GetLastError(), w::ERROR_MORE_DATA);
  EXPECT_EQ(smallSize, size);

  // aligned_alloc needs a size that is a multiple of the alignment, so size is rounded up to 16,
  // for example 37 becomes 48.
  auto* first = static_cast<uint8_t*>(std::aligned_alloc(16, (size + 15) / 16 * 16));
  DWORD got = size;
  ASSERT_TRUE(C.CryptDecodeObject(w::ENCODING_TYPE, c.Type, input.data(), static_cast<DWORD>(input.size()), 0,
                                  first, &got));
  EXPECT_EQ(got, size);
  // Any record field still pointing into the input would now re-encode to 0xCC bytes and break the
  // comparison.
  std::fill(input.begin(), input.end(), 0xCC);  // nothing may point into the input

  // Move the record to another buffer, shifting every pointer into the first one, then
  // spoil the first: re-encoding from the copy only works when every pointer was inside.
  auto* second = static_cast<uint8_t*>(std::aligned_alloc(16, (size + 15) / 16 * 16));
  std::memcpy(second, first, size);
  int pointers = 0;
  // Every aligned pointer-sized word is checked. One whose value falls inside first's range is
  // taken as an internal pointer and shifted by the distance between the buffers: with first at
  // 0x1000 and second at 0x3000, 0x1010 becomes 0x3010.
  for (size_t off = 0; off + sizeof(uintptr_t) <= size; off += sizeof(uintptr_t)) {
    uintptr_t v;
    std::memcpy(&v, second + off, sizeof v);
    auto lo = reinterpret_cast<uintptr_t>(first);
    if (v >= lo && v < lo + size) {
      v = v - lo + reinterpret_cast<uintptr_t>(second);
      std::memcpy(second + off, &v, sizeof v);
      ++pointers;
    }
  }
  // first is filled and then freed, so any pointer left aimed at it reads spoiled, freed memory
  // during the encode below.
  std::memset(first, 0xDD, size);
  std::free(first);
  // Rows marked false must contain no internal pointer at all, and every other row must contain at
  // least one.
  EXPECT_EQ(pointers > 0, c.HasPointers);

  DWORD encSize = 0;
  // The size comes first. The second call writes the final length back, and the resize below trims
  // to it in case fewer bytes were written.
  ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, c.Type, second, nullptr, &encSize)) << std::hex << C.GetLastError();
  Bytes again(encSize);
  ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, c.Type, second, again.data(), &encSize));
  again.resize(encSize);
  std::free(second);
  EXPECT_EQ(Hex(again), Hex(der));

  TTempDir tmp;
  WriteBytes(tmp / "enc.der", again);
  // openssl itself must also parse the re-encoded bytes.
  EXPECT_EQ(Shell("openssl asn1parse -inform DER -in '" + (tmp / "enc.der") + "' >/dev/null 2>&1"), 0);
}

TEST_P(EncodeRoundTrip, TruncatedInputFailsWithAnAsn1Code) {
  const EncodeCase& c = GetParam();
  const Bytes der = c.Make();
  // Every prefix under 48 bytes is tried, then every 29th length. An empty prefix is passed as
  // null, and the full input is never passed.
  for (size_t n = 0; n < der.size(); n += (n < 48 ? 1 : 29)) {
    Bytes part(der.begin(), der.begin() + static_cast<long>(n));
    DWORD size = 0;
    C.SetLastError(0);
    EXPECT_FALSE(C.CryptDecodeObject(w::ENCODING_TYPE, c.Type, part.empty() ? nullptr : part.data(),
                                     static_cast<DWORD>(n), 0, nullptr, &size))
        << n;
    // Even the size-only pass with a null output buffer must detect the cut and report a code in
    // this block.
    EXPECT_EQ(C.GetLastError() & 0xFFFFFF00u, 0x80093100u) << n << " " << std::hex << C.GetLastError();
  }
}

INSTANTIATE_TEST_SUITE_P(Types, EncodeRoundTrip, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.Name); });

template <class T>
struct Decoded {
  // Owns the decoded bytes, and operator-> reads their start as T. The record and everything it
  // points to therefore live exactly as long as Buf.
  std::vector<uint8_t> Buf;
  const T* operator->() const { return reinterpret_cast<const T*>(Buf.data()); }
};

template <class T>
Decoded<T> Decode(LPCSTR type, const Bytes& der) {
  // This is a two-call decode, sizing first and then filling. A failure is recorded by EXPECT but
  // not stopped, so callers check Buf.empty() before reading through it.
  Decoded<T> d;
  DWORD size = 0;
  EXPECT_TRUE(Api().CryptDecodeObject(w::ENCODING_TYPE, type, der.data(), static_cast<DWORD>(der.size()), 0, nullptr,
                                      &size));
  d.Buf.resize(size);
  EXPECT_TRUE(Api().CryptDecodeObject(w::ENCODING_TYPE, type, der.data(), static_cast<DWORD>(der.size()), 0,
                                      d.Buf.data(), &size));
  return d;
}

TEST_F(CapiCertTest, NameValuesAre8BitForNumericPrintableIa5AndUtf16Otherwise) {
  // Printable strings stay 8-bit. cbData 5 counts only the characters, while the STREQ also relies
  // on a NUL placed after them.
  auto printable = Decode<CERT_NAME_VALUE>(Numbered(6), Gen("PRINTABLESTRING:Hello"));
  EXPECT_EQ(printable->dwValueType, w::CERT_RDN_PRINTABLE_STRING);
  EXPECT_EQ(printable->Value.cbData, 5u);
  EXPECT_STREQ(reinterpret_cast<const char*>(printable->Value.pbData), "Hello");
  // UTF-8 input is handed out as UTF-16, so six letters give cbData 12.
  auto utf8 = Decode<CERT_NAME_VALUE>(Numbered(6), Gen("FORMAT:UTF8,UTF8String:Привет"));
  EXPECT_EQ(utf8->dwValueType, w::CERT_RDN_UTF8_STRING);
  EXPECT_EQ(utf8->Value.cbData, 12u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(utf8->Value.pbData)), u"Привет");
  // Type 24 widens even a printable string to UTF-16: five letters, ten bytes.
  auto wide = Decode<CERT_NAME_VALUE>(Numbered(24), Gen("PRINTABLESTRING:Hello"));
  EXPECT_EQ(wide->Value.cbData, 10u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide->Value.pbData)), u"Hello");
  // Encoding a UTF-8 other-name value from UTF-16 text, as the alternative-name helper does.
  std::u16string text = u"Корвел";
  // For a UTF-8 value, the encoder takes UTF-16 text with cbData in bytes: six characters times
  // two gives 12. It writes them as UTF-8.
  CERT_NAME_VALUE v{w::CERT_RDN_UTF8_STRING, {static_cast<DWORD>(text.size() * 2),
                                              reinterpret_cast<BYTE*>(text.data())}};
  BYTE out[64];
  DWORD n = sizeof out;
  ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, Numbered(6), &v, out, &n));
  EXPECT_EQ(Hex(out, n), "0C0CD09AD0BED180D0B2D0B5D0BB");
  // A printable string refuses characters outside its set.
  std::string bad = "a@b";
  // '@' is outside the PrintableString character set, so encoding must fail.
  CERT_NAME_VALUE p{w::CERT_RDN_PRINTABLE_STRING, {3, reinterpret_cast<BYTE*>(bad.data())}};
  n = sizeof out;
  EXPECT_FALSE(C.CryptEncodeObject(w::ENCODING_TYPE, Numbered(6), &p, out, &n));
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_INVALID_PRINTABLE_STRING);
}

// The other 8-bit string types come out as UTF-16 text and go back in the same way, so a
// decoded value encodes to the bytes it came from (it once went back as its UTF-16 bytes).
TEST_F(CapiCertTest, OtherEightBitNameValuesGoBackAsTheyCame) {
  const struct {
    uint8_t Tag;
    DWORD Type;
  } table[] = {{0x14, w::CERT_RDN_TELETEX_STRING}, {0x15, w::CERT_RDN_VIDEOTEX_STRING},
               {0x19, w::CERT_RDN_GRAPHIC_STRING}, {0x1A, w::CERT_RDN_VISIBLE_STRING},
               {0x1B, w::CERT_RDN_GENERAL_STRING}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.Type);
    // The input is the tag, length 5, then five one-byte characters. Each byte reads as the code
    // point of the same value, so 0xE9 becomes U+00E9.
    const Bytes der = {c.Tag, 0x05, 'K', 'o', 'r', 'v', 0xE9};
    auto v = Decode<CERT_NAME_VALUE>(Numbered(6), der);
    EXPECT_EQ(v->dwValueType, c.Type);
    // Five characters come out as five UTF-16 units, ten bytes.
    ASSERT_EQ(v->Value.cbData, 10u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v->Value.pbData), 5), u"Korv\u00E9");
    BYTE out[32];
    DWORD n = sizeof out;
    // The decoded record is encoded unchanged and must give back exactly the input bytes.
    ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, Numbered(6), v.operator->(), out, &n));
    EXPECT_EQ(Bytes(out, out + n), der);
  }
  // A character beyond one byte has no 8-bit form.
  std::u16string wide = u"Ж";
  // cbData 2 is a single UTF-16 unit whose value is above 0xFF, so encoding must fail.
  CERT_NAME_VALUE t{w::CERT_RDN_TELETEX_STRING, {2, reinterpret_cast<BYTE*>(wide.data())}};
  DWORD n = 32;
  BYTE out[32];
  EXPECT_FALSE(C.CryptEncodeObject(w::ENCODING_TYPE, Numbered(6), &t, out, &n));
}

// DWORD fields written as INTEGERs (versions) take 0 to 0xFFFFFFFF both ways; a negative
// one is refused rather than read as a large number (which once encoded into an INTEGER the
// decoder itself refused).
TEST_F(CapiCertTest, DwordVersionsTakeTheWholeUnsignedRangeAndNoNegatives) {
  char oid[] = "1.3.6.1.4.1.311.21.8.1.2";
  // The fields are OID, major version, a minor-version-present flag of 1, and minor version.
  // 0x80000001 has its top bit set, so its INTEGER needs a leading zero byte to stay positive, and
  // 0xFFFFFFFF is the top of the range.
  CERT_TEMPLATE_EXT t{oid, 0x80000001u, 1, 0xFFFFFFFFu};
  BYTE out[64];
  DWORD n = sizeof out;
  ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, "1.3.6.1.4.1.311.21.7", &t, out, &n));
  auto back = Decode<CERT_TEMPLATE_EXT>("1.3.6.1.4.1.311.21.7", Bytes(out, out + n));
  EXPECT_EQ(back->dwMajorVersion, 0x80000001u);
  EXPECT_EQ(back->dwMinorVersion, 0xFFFFFFFFu);

  const Bytes table[] = {
      // a template whose major version is -1
      {0x30, 0x0E, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x15, 0x08, 0x02, 0x01, 0xFF},
      // a template whose major version does not fit 32 bits
      {0x30, 0x12, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x15, 0x08, 0x02, 0x05, 0x01, 0x00, 0x00,
       0x00, 0x00},
  };
  // Both inputs must be refused as too large already in the size pass.
  for (const Bytes& der : table) {
    DWORD size = 0;
    EXPECT_FALSE(C.CryptDecodeObject(w::ENCODING_TYPE, "1.3.6.1.4.1.311.21.7", der.data(),
                                     static_cast<DWORD>(der.size()), 0, nullptr, &size));
    EXPECT_EQ(C.GetLastError(), w::CRYPT_E_ASN1_LARGE);
  }
  // A request information whose version is -84.
  Bytes req = RequestInfo();
  // This finds the first element inside the outer SEQUENCE. A long-form length byte such as 0x82
  // is followed by 2 more length bytes, so the content starts at 2 + 2 = 4; a short-form length
  // leaves it at 2. That element must be an INTEGER.
  ASSERT_EQ(req[req[1] & 0x80 ? 2 + (req[1] & 0x7F) : 2], 0x02);
  const size_t at = (req[1] & 0x80 ? 2 + (req[1] & 0x7F) : 2);
  // Only a one-byte version can be overwritten in place without changing any length field.
  ASSERT_EQ(req[at + 1], 0x01);
  req[at + 2] = 0xAC;
  DWORD size = 0;
  EXPECT_FALSE(C.CryptDecodeObject(w::ENCODING_TYPE, Numbered(4), req.data(), static_cast<DWORD>(req.size()), 0,
                                   nullptr, &size));
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_ASN1_LARGE);
}

TEST_F(CapiCertTest, UniversalStringsHoldUnicodeScalarValues) {
  // U+1F600 reads as a surrogate pair and encodes back to the same four bytes; a surrogate
  // code point or one above U+10FFFF is refused.
  const Bytes smile = {0x1C, 0x04, 0x00, 0x01, 0xF6, 0x00};
  // The same input is checked through both the plain and the Unicode name-value types.
  for (LPCSTR type : {Numbered(6), Numbered(24)}) {
    auto back = Decode<CERT_NAME_VALUE>(type, smile);
    ASSERT_FALSE(back.Buf.empty());
    // A code point above U+FFFF becomes a surrogate pair, so the text takes four bytes.
    ASSERT_EQ(back->Value.cbData, 4u);  // two UTF-16 units
    BYTE out[16];
    DWORD n = sizeof out;
    ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, type, back.Buf.data(), out, &n));
    EXPECT_EQ(Bytes(out, out + n), smile);
  }
  for (const Bytes& der : {Bytes{0x1C, 0x04, 0x00, 0x00, 0xD8, 0x00}, Bytes{0x1C, 0x04, 0x00, 0x11, 0x00, 0x00}}) {
    DWORD size = 0;
    EXPECT_FALSE(C.CryptDecodeObject(w::ENCODING_TYPE, Numbered(6), der.data(), static_cast<DWORD>(der.size()), 0,
                                     nullptr, &size));
    // Both bad code points are refused while decoding, not passed through.
    EXPECT_EQ(C.GetLastError(), w::CRYPT_E_ASN1_CORRUPT);
  }
}

TEST_F(CapiCertTest, IllFormedUtf8ReadsAsReplacementCharacters) {
  // A UTF8String with a stray continuation byte, an overlong slash, an encoded surrogate, a
  // value above U+10FFFF and a cut sequence: each maximal ill-formed part reads as one U+FFFD
  // (bytes that can begin no sequence one each, the cut "E2 82" as one), the well-formed "a"
  // and "Я" stay, and the value encodes back to text that reads the same.
  const Bytes der = {0x0C, 0x11, 0x61, 0x80, 0xC0, 0xAF, 0xED, 0xA0, 0x80, 0xF4, 0x90, 0x80,
                     0x80, 0xD0, 0xAF, 0x61, 0xE2, 0x82, 0x61};
  auto back = Decode<CERT_NAME_VALUE>(Numbered(24), der);
  ASSERT_FALSE(back.Buf.empty());
  // The length comes from cbData, not from a terminator.
  const std::u16string text(reinterpret_cast<const char16_t*>(back->Value.pbData), back->Value.cbData / 2);
  EXPECT_EQ(text, u"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDЯa\uFFFDa");
  BYTE out[128];
  DWORD n = sizeof out;
  // Each U+FFFD is written as well-formed UTF-8, so the bytes differ from der but decode to the
  // same text.
  ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, Numbered(24), back.Buf.data(), out, &n));
  auto again = Decode<CERT_NAME_VALUE>(Numbered(24), Bytes(out, out + n));
  ASSERT_FALSE(again.Buf.empty());
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(again->Value.pbData), again->Value.cbData / 2), text);
}

TEST_F(CapiCertTest, UserNoticeOrganisationIsWrittenAsAscii) {
  // Any string type is read (here a UTF8String "Банк", handed out as UTF-8); the writer's
  // IA5String takes ASCII only, so the organisation is refused rather than written as bytes
  // that would read back as other text.
  const Bytes der = Gen("asn1=SEQUENCE:n\n[n]\nref=SEQUENCE:r\n[r]\norg=FORMAT:UTF8,UTF8String:Банк\n"
                        "nums=SEQUENCE:nums\n[nums]\na=INTEGER:1\n");
  auto back = Decode<CERT_POLICY_QUALIFIER_USER_NOTICE>("1.3.6.1.5.5.7.2.2", der);
  ASSERT_FALSE(back.Buf.empty());
  // The notice reference is optional in the record, but this input carries one.
  ASSERT_TRUE(back->pNoticeReference);
  EXPECT_STREQ(back->pNoticeReference->pszOrganization, "Банк");
  DWORD n = 0;
  // The null-buffer size pass already refuses, so no partial output is ever produced.
  EXPECT_FALSE(C.CryptEncodeObject(w::ENCODING_TYPE, "1.3.6.1.5.5.7.2.2", back.Buf.data(), nullptr, &n));
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_INVALID_IA5_STRING);
}

TEST_F(CapiCertTest, ObjectIdentifierArcsTakeThirtyTwoBits) {
  // A template extension (OID, major version 1) whose OID ends in 2^32 - 1 reads and encodes
  // back the same; 2^32 in any arc, the second one too, is refused as too large.
  auto tmpl = [](const Bytes& oid) {
    // Builds SEQUENCE { OID, INTEGER 1 } with one-byte short-form lengths, valid while the whole
    // stays under 128 bytes. The outer header goes in last because its length is the inner total:
    // a six-byte OID gives 2 + 6 + 3 = 11 inner bytes.
    Bytes der = {0x06, static_cast<uint8_t>(oid.size())};
    der.insert(der.end(), oid.begin(), oid.end());
    der.insert(der.end(), {0x02, 0x01, 0x01});
    der.insert(der.begin(), {0x30, static_cast<uint8_t>(der.size())});
    return der;
  };
  const Bytes largest = tmpl({0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F});
  auto back = Decode<CERT_TEMPLATE_EXT>("1.3.6.1.4.1.311.21.7", largest);
  ASSERT_FALSE(back.Buf.empty());
  EXPECT_STREQ(back->pszObjId, "1.2.4294967295");
  BYTE out[64];
  DWORD n = sizeof out;
  ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, "1.3.6.1.4.1.311.21.7", back.Buf.data(), out, &n));
  // Re-encoding must reproduce the input byte for byte.
  EXPECT_EQ(Bytes(out, out + n), largest);
  for (const Bytes& oid : {Bytes{0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}, Bytes{0x90, 0x80, 0x80, 0x80, 0x50}}) {
    const Bytes der = tmpl(oid);
    DWORD size = 0;
    EXPECT_FALSE(C.CryptDecodeObject(w::ENCODING_TYPE, "1.3.6.1.4.1.311.21.7", der.data(),
                                     static_cast<DWORD>(der.size()), 0, nullptr, &size));
    EXPECT_EQ(C.GetLastError(), w::CRYPT_E_ASN1_LARGE);
  }
}

// Intended key usage bits that are all clear are left out, so the encoding of a decoded
// record encodes the same again (an empty bit list once came back as no list).
TEST_F(CapiCertTest, KeyAttributesWithoutUsageBitsLeaveTheUsageOut) {
  BYTE id[] = {1, 2, 3};
  BYTE clear[] = {0, 0};
  // The record is zero-initialised, so the optional private key usage period pointer is null and
  // left out.
  CERT_KEY_ATTRIBUTES_INFO k{};
  k.KeyId = {3, id};
  // Two zero bytes with one unused bit hold no set bit, so the usage is omitted as if absent.
  k.IntendedKeyUsage = {2, clear, 1};
  BYTE out[32];
  DWORD n = sizeof out;
  ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, "2.5.29.2", &k, out, &n));
  EXPECT_EQ(Hex(out, n), "30050403010203");
  BYTE set[] = {0x80};
  // With one set bit, the usage now appears after the key id.
  k.IntendedKeyUsage = {1, set, 0};
  n = sizeof out;
  ASSERT_TRUE(C.CryptEncodeObject(w::ENCODING_TYPE, "2.5.29.2", &k, out, &n));
  EXPECT_EQ(Hex(out, n), "3009040301020303020780");
}

TEST_F(CapiCertTest, DecodedExtensionsCarryTheirValues) {
  auto san = Decode<CERT_ALT_NAME_INFO>("2.5.29.17", ExtensionValue(Leaf(), "0603551D11"));
  // The six entries follow the order in the leaf. Each choice is read through its own union
  // member.
  ASSERT_EQ(san->cAltEntry, 6u);
  EXPECT_EQ(san->rgAltEntry[0].dwAltNameChoice, w::CERT_ALT_NAME_RFC822_NAME);
  EXPECT_EQ(std::u16string(san->rgAltEntry[0].pwszRfc822Name), u"user@example.com");
  EXPECT_EQ(std::u16string(san->rgAltEntry[1].pwszDNSName), u"host.example.com");
  EXPECT_EQ(std::u16string(san->rgAltEntry[2].pwszURL), u"http://example.com/x");
  EXPECT_EQ(Hex(san->rgAltEntry[3].IPAddress.pbData, san->rgAltEntry[3].IPAddress.cbData), "C0A8010A");
  EXPECT_EQ(san->rgAltEntry[4].dwAltNameChoice, w::CERT_ALT_NAME_DIRECTORY_NAME);
  ASSERT_EQ(san->rgAltEntry[5].dwAltNameChoice, w::CERT_ALT_NAME_OTHER_NAME);
  // The other-name value stays as raw DER, including its tag and length.
  EXPECT_STREQ(san->rgAltEntry[5].pOtherName->pszObjId, "2.5.4.10");
  EXPECT_EQ(Hex(san->rgAltEntry[5].pOtherName->Value.pbData, san->rgAltEntry[5].pOtherName->Value.cbData),
            "0C064B6F7276656C");

  auto eku = Decode<CERT_ENHKEY_USAGE>("2.5.29.37", ExtensionValue(Leaf(), "0603551D25"));
  ASSERT_EQ(eku->cUsageIdentifier, 2u);
  EXPECT_STREQ(eku->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.2");
  EXPECT_STREQ(eku->rgpszUsageIdentifier[1], "1.3.6.1.5.5.7.3.4");

  auto aki = Decode<CERT_AUTHORITY_KEY_ID2_INFO>("2.5.29.35", ExtensionValue(Leaf(), "0603551D23"));
  EXPECT_EQ(aki->KeyId.cbData, 20u);
  EXPECT_EQ(aki->AuthorityCertIssuer.cAltEntry, 1u);
  EXPECT_EQ(Hex(aki->AuthorityCertSerialNumber.pbData, aki->AuthorityCertSerialNumber.cbData), "01");

  auto period = Decode<CERT_PRIVATE_KEY_VALIDITY>(
      "2.5.29.16", Gen("asn1=SEQUENCE:p\n[p]\nb=IMPLICIT:0,GENTIME:20260101000000Z\n"));
  // This is the same conversion as in the certificate tests: ticks to seconds, then from the
  // FILETIME origin to the Unix epoch.
  uint64_t nb = (static_cast<uint64_t>(period->NotBefore.dwHighDateTime) << 32) | period->NotBefore.dwLowDateTime;
  EXPECT_EQ(nb / 10000000ULL - 11644473600ULL, 1767225600ULL);  // 2026-01-01 00:00:00 UTC
  // The input has no end time, so NotAfter stays all zero.
  EXPECT_EQ(period->NotAfter.dwLowDateTime | period->NotAfter.dwHighDateTime, 0u);

  // Type 27 decodes straight into a 32-bit signed integer.
  auto neg = Decode<int32_t>(Numbered(27), Gen("INTEGER:-129"));
  EXPECT_EQ(*neg.operator->(), -129);
  auto any = Decode<CRYPT_SEQUENCE_OF_ANY>(
      Numbered(34), Gen("asn1=SEQUENCE:s\n[s]\nd=IMPLICIT:0,GENTIME:20261214130000Z\n"));
  ASSERT_EQ(any->cValue, 1u);
  // Seventeen bytes are two header bytes plus the 15 characters of time text.
  EXPECT_EQ(any->rgValue[0].cbData, 17u);  // whole element, tag and length included
}

TEST_F(CapiCertTest, UnknownStructureTypesAndBadArguments) {
  Bytes der = Gen("INTEGER:1");
  DWORD size = 0;
  // A string type naming no known structure fails with ERROR_FILE_NOT_FOUND, and so does the
  // unknown number 999 below.
  EXPECT_FALSE(C.CryptDecodeObject(w::ENCODING_TYPE, "{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}", der.data(),
                                   static_cast<DWORD>(der.size()), 0, nullptr, &size));
  EXPECT_EQ(C.GetLastError(), w::ERROR_FILE_NOT_FOUND);
  int32_t v = 1;
  EXPECT_FALSE(C.CryptEncodeObject(w::ENCODING_TYPE, Numbered(999), &v, nullptr, &size));
  EXPECT_EQ(C.GetLastError(), w::ERROR_FILE_NOT_FOUND);
  // A decode that does not match the type's tag.
  EXPECT_FALSE(C.CryptDecodeObject(w::ENCODING_TYPE, Numbered(25), der.data(), static_cast<DWORD>(der.size()), 0,
                                   nullptr, &size));
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_ASN1_BADTAG);
  // Encoding an extension list with a malformed OID.
  char badOid[] = "1.2.x";
  CERT_EXTENSION ext{badOid, 0, {0, nullptr}};
  CERT_EXTENSIONS list{1, &ext};
  // The malformed OID is refused already in the size pass with a null buffer.
  EXPECT_FALSE(C.CryptEncodeObject(w::ENCODING_TYPE, Numbered(5), &list, nullptr, &size));
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_OID_FORMAT);
}

}  // namespace
}  // namespace korvel::test
