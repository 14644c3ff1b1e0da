// Attributes, extensions, contexts, requests and alternative names over the CryptoAPI
// library, against what the openssl command line reads in the same certificates.
#include <cstring>

#include "support/EngineHelpers.h"
#include "engine/binding/capi_cert.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

// Load decodes a file through CreateCertContextByBytes but does not record the context. Callers
// wrap it in Keep so that TearDown frees it.
class CapiCert : public EngineHelpersTest {
 protected:
  PCCERT_CONTEXT Load(const std::string& path) {
    Bytes der = ReadBytes(path);
    PCCERT_CONTEXT ctx = nullptr;
    EXPECT_EQ(CreateCertContextByBytes(der, ctx), 0) << path;
    return ctx;
  }
  void TearDown() override {
    // Contexts are freed before the base TearDown, while the library they came from is still
    // available.
    for (auto c : Contexts) FCertFreeCertificateContext(c);
    EngineHelpersTest::TearDown();
  }
  PCCERT_CONTEXT Keep(PCCERT_CONTEXT c) {
    // Null contexts are not recorded, so Keep(Load(...)) can be followed by an ASSERT_NE without a
    // null reaching the free call.
    if (c) Contexts.push_back(c);
    return c;
  }
  std::vector<PCCERT_CONTEXT> Contexts;
};

// Only the path is quoted. args goes to the shell as given, so it may contain pipes, as the
// subject key identifier query does.
std::string OpensslField(const std::string& der, const std::string& args) {
  std::string out;
  Shell("openssl x509 -inform DER -in '" + der + "' -noout " + args, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The same certificate in DER, PEM and bare base64 must give identical DER. Only the text forms
// need the extra decode step that is traced.
TEST_F(CapiCert, ContextsFromDerPemAndBareBase64) {
  const Bytes der = ReadBytes(Fix().RsaDer);
  for (const std::string& path : {Fix().RsaDer, Fix().RsaPem, Fix().RsaB64}) {
    Bytes bytes = ReadBytes(path);
    PCCERT_CONTEXT ctx = nullptr;
    ClearTrace();
    ASSERT_EQ(CreateCertContextByBuffer(bytes.data(), static_cast<DWORD>(bytes.size()), ctx), 0) << path;
    Keep(ctx);
    EXPECT_EQ(Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded), der);
    // The "buffer decoded" line appears only when the buffer had to be decoded from text first.
    EXPECT_EQ(Count("CreateCertContextByBuffer - buffer decoded"), path == Fix().RsaDer ? 0u : 1u);
  }
  // Neither DER nor base64: the library's code of the first attempt, traced.
  const char junk[] = "not a certificate at all!";
  PCCERT_CONTEXT ctx = nullptr;
  ClearTrace();
  // sizeof junk - 1 leaves out the terminating zero.
  int32_t rc = CreateCertContextByBuffer(junk, sizeof junk - 1, ctx);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(ctx, nullptr);
  // Both the failed text decode and the failed context creation are traced once each, and the
  // returned code is nonzero.
  EXPECT_EQ(Count("CreateCertContextByBuffer - Error decode buffer"), 1u);
  EXPECT_EQ(Count("CreateCertContextByBuffer - CertCreateCertificateContext"), 1u);
  // Truncated DER fails cleanly too.
  Bytes cut(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
  EXPECT_NE(CreateCertContextByBytes(cut, ctx), 0);
}

TEST_F(CapiCert, NameAttributesFirstAndLast) {
  PCCERT_CONTEXT c = Keep(Load(Fix().RsaDer));
  ASSERT_NE(c, nullptr);
  const CERT_NAME_BLOB& subject = c->pCertInfo->Subject;
  TAttributes attrs;
  // When an OID repeats, DecodeNameToAttributes keeps the later value, while
  // GetAttribFromEncodedSubject returns the first one in RDN order.
  DecodeNameToAttributes(subject.pbData, subject.cbData, attrs);
  EXPECT_EQ(attrs.Value("2.5.4.11"), u"Second Unit");  // the later value replaces
  EXPECT_EQ(attrs.Value("2.5.4.3"), u"Helper Test");
  EXPECT_EQ(attrs.Value("1.2.643.3.131.1.1"), u"123456789012");
  EXPECT_EQ(attrs.Value("2.5.4.42"), u"Anna");
  String value;
  GetAttribFromEncodedSubject(subject.pbData, subject.cbData, "2.5.4.11", value);
  EXPECT_EQ(value, u"First Unit");  // the first in RDN order
  GetAttribFromEncodedSubject(subject.pbData, subject.cbData, "2.5.4.9", value);
  // An attribute that the subject lacks leaves value empty.
  EXPECT_TRUE(value.empty());

  // A name that does not decode: nothing added, the failure traced with the data.
  const BYTE bad[] = {0x30, 0x05, 0x31, 0x03, 0x30};
  ClearTrace();
  GetAttribFromEncodedSubject(bad, sizeof bad, "2.5.4.3", value);
  EXPECT_TRUE(value.empty());
  // A name that does not decode fails at the size query. It is traced once, and value stays empty.
  EXPECT_EQ(Count("GetAttribFromEncodedSubject - FCryptDecodeObject len"), 1u);
  EXPECT_EQ(Count("GetAttribFromEncodedSubject - EncodedData=MAUxAzA="), 1u);
  TAttributes none;
  DecodeNameToAttributes(bad, sizeof bad, none);
  // The same bad name adds nothing to the attribute list.
  EXPECT_EQ(none.Count(), 0);
}

TEST_F(CapiCert, AttributeListSetsReplacesAndRemoves) {
  TAttributes a;
  a.Add("2.5.4.3", u"One");
  a.Add("2.5.4.10", u"Org");
  a.Add("2.5.4.3", u"Two");
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(a.Line(0), u"2.5.4.3=Two");
  a.Add("2.5.4.3", u"");
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(a.Value("2.5.4.3"), u"");
  EXPECT_EQ(a.Value("2.5.4.10"), u"Org");
}

TEST_F(CapiCert, SerialThumbprintKeyBitsAndKeyIdentifiers) {
  PCCERT_CONTEXT c = Keep(Load(Fix().RsaDer));
  ASSERT_NE(c, nullptr);
  AnsiString thumb;
  // The thumbprint is upper-case hex without separators. openssl's SHA-1 fingerprint has a "SHA1
  // Fingerprint=" prefix and colons, which are both stripped below.
  ASSERT_EQ(GetCertThumbprint(c, thumb), 0);
  std::string fp = OpensslField(Fix().RsaDer, "-fingerprint -sha1");
  fp = fp.substr(fp.find('=') + 1);
  std::erase(fp, ':');
  EXPECT_EQ(thumb, fp);

  String ski;
  ASSERT_EQ(GetKeySPKId(c->pCertInfo, ski), 0);
  std::string expected = OpensslField(Fix().RsaDer, "-ext subjectKeyIdentifier | tail -1 | tr -d ' :'");
  std::string got = StringToUtf8(ski);
  // 20 bytes give 40 hex digits. With a space after every four digits, that is 9 separators, 49
  // characters in all, and the first space at index 4.
  ASSERT_EQ(got.size(), 49u);  // 20 bytes: ten groups of 2 bytes
  EXPECT_EQ(got[4], ' ');
  std::erase(got, ' ');
  EXPECT_EQ(got, expected);

  DWORD len = 0;
  // GetAttribFromExtension follows the size-query pattern. The uint64_t buffer aligns the decoded
  // structure.
  ASSERT_EQ(GetAttribFromExtension(c->pCertInfo, "2.5.29.35", nullptr, len), 0);
  std::vector<uint64_t> buf(len / 8 + 1);
  ASSERT_EQ(GetAttribFromExtension(c->pCertInfo, "2.5.29.35", buf.data(), len), 0);
  const auto* aki = reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(buf.data());
  EXPECT_EQ(HexUpper(aki->KeyId.pbData, aki->KeyId.cbData), expected);  // self-signed

  // Public key bits: size query, too small (8, length kept), exact.
  DWORD bits = 0;
  // The size query gives the byte count of the raw public key bits.
  ASSERT_EQ(GetCertPublicKeyBits(c, nullptr, bits), 0);
  EXPECT_EQ(bits, c->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData);
  Bytes out(bits);
  DWORD small = bits - 1;
  // A buffer one byte short returns 8 and leaves the given length unchanged, rather than reporting
  // the size that is needed.
  EXPECT_EQ(GetCertPublicKeyBits(c, out.data(), small), 8);
  EXPECT_EQ(small, bits - 1);
  EXPECT_EQ(GetCertPublicKeyBits(c, out.data(), bits), 0);

  // No extensions at all: 1168 and nothing, absent extension gives 0 with length 0.
  PCCERT_CONTEXT plain = Keep(Load(Fix().PlainDer));
  ASSERT_NE(plain, nullptr);
  // A certificate without extensions gives 1168 for the subject key identifier and clears ski,
  // which still held the RSA value.
  EXPECT_EQ(GetKeySPKId(plain->pCertInfo, ski), 1168);
  EXPECT_TRUE(ski.empty());
  len = 99;
  // An absent extension is not an error: the result is 0, and len is set to 0, overwriting 99.
  EXPECT_EQ(GetAttribFromExtension(plain->pCertInfo, "2.5.29.17", nullptr, len), 0);
  EXPECT_EQ(len, 0u);
  // The serial 0x80 is stored least significant first with its leading 00 kept.
  EXPECT_EQ(HexUpper(plain->pCertInfo->SerialNumber.pbData, plain->pCertInfo->SerialNumber.cbData), "8000");
}

TEST_F(CapiCert, PrivateKeyUsagePeriodBoundsByTheirTags) {
  // Three certificates: one with both bounds, one with only the end, and one with no usage period.
  // A missing bound must not come out positive.
  struct Case {
    std::string Path;
    bool HasBefore, HasAfter;
  } cases[] = {{Fix().RsaDer, true, true}, {Fix().EndOnlyDer, false, true}, {Fix().PlainDer, false, false}};
  for (const auto& c : cases) {
    PCCERT_CONTEXT ctx = Keep(Load(c.Path));
    ASSERT_NE(ctx, nullptr);
    // The bounds are preset to -1, so a positive value proves that a time was written.
    TDateTime before = -1, after = -1;
    ClearTrace();
    ASSERT_EQ(GetCertPrivateKeyUsagePeriod(ctx->pCertInfo, before, after), 0) << c.Path;
    EXPECT_EQ(before > 0, c.HasBefore) << c.Path;
    EXPECT_EQ(after > 0, c.HasAfter) << c.Path;
    if (c.Path == Fix().RsaDer) {
      EXPECT_EQ(DateTimeToText(before), u"01.01.2025 00:00:00");
      EXPECT_EQ(DateTimeToText(after), u"01.01.2035 00:00:00");
      // The decoded bounds are traced once, in GMT.
      EXPECT_EQ(Count("GetCertPrivateKeyUsagePeriod - NotBefore=01.01.2025 00:00:00 (GMT), NotAfter=01.01.2035 "
                      "00:00:00 (GMT)"),
                1u);
      // The provider's own decoder is tried first; this library has none.
      EXPECT_EQ(Count("DecodePrivateKeyUsagePeriodCP - FCryptDecodeObject len"), 1u);
    }
  }
}

TEST_F(CapiCert, RequestFromPkcs10DerAndPem) {
  // DER and PEM forms of the same request must decode alike.
  for (const std::string& path : {Fix().CsrDer, Fix().CsrPem}) {
    Bytes bytes = ReadBytes(path);
    DWORD len = 0;
    // The size query comes first. The uint64_t buffer then holds the aligned CERT_REQUEST_INFO.
    ASSERT_EQ(GetCertificateRequestByBytes(bytes, nullptr, len), 0) << path;
    std::vector<uint64_t> buf(len / 8 + 1);
    ASSERT_EQ(GetCertificateRequestByBytes(bytes, buf.data(), len), 0) << path;
    const auto* req = reinterpret_cast<const CERT_REQUEST_INFO*>(buf.data());
    String cn;
    GetAttribFromEncodedSubject(req->Subject.pbData, req->Subject.cbData, "2.5.4.3", cn);
    EXPECT_EQ(cn, u"Request");
    EXPECT_STREQ(req->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
  }
  const Bytes junk = {1, 2, 3};
  DWORD len = 0;
  ClearTrace();
  EXPECT_NE(GetCertificateRequestByBytes(junk, nullptr, len), 0);
  // The failure is traced under the buffer reader's name.
  EXPECT_EQ(Count("GetCertificateRequestByBuffer - GetCertificateRequestByBuffer"), 1u);
}

// Runs an encoder twice: once to get the size and once to fill. It then shrinks the result to the
// final length. A failing encoder only fails the expectations, and its bytes are still returned.
Bytes Encoded(const std::function<int32_t(void*, DWORD&)>& encode) {
  DWORD len = 0;
  EXPECT_EQ(encode(nullptr, len), 0);
  Bytes out(len);
  EXPECT_EQ(encode(out.data(), len), 0);
  out.resize(len);
  return out;
}

std::string Asn1Parse(const Bytes& der) {
  TTempDir dir;
  std::string path = dir.Write("x.der", std::string(der.begin(), der.end()));
  std::string out;
  // When openssl exits with an error, the result is "FAILED: " plus its merged output, so callers
  // search for "FAILED".
  if (Shell("openssl asn1parse -inform DER -in '" + path + "' 2>&1", &out) != 0) return "FAILED: " + out;
  return out;
}

TEST_F(CapiCert, LumContainerNameValue) {
  // The lambda returns 0 to fit Encoded's signature.
  Bytes three = Encoded([](void* b, DWORD& l) {
    MakeLUMContainerNameValue(u"abc", b, l);
    return 0;
  });
  // Three characters give 24 bytes: an 18-byte fixed header, then the characters at two bytes
  // each.
  ASSERT_EQ(three.size(), 24u);
  EXPECT_EQ(HexUpper(three.data(), 18), "30163114301206082A850304" "0E0301021E06");
  EXPECT_EQ(HexUpper(three.data() + 18, 6), "006100620063");
  // Long names: long-form lengths, still one valid name.
  for (size_t n : {56u, 300u, 1022u}) {
    String name(n, u'Ж');
    Bytes v = Encoded([&](void* b, DWORD& l) {
      MakeLUMContainerNameValue(name, b, l);
      return 0;
    });
    // openssl must parse the whole value, and the name must be a BMPString.
    EXPECT_EQ(Asn1Parse(v).find("FAILED"), std::string::npos) << n;
    EXPECT_NE(Asn1Parse(v).find("BMPSTRING"), std::string::npos) << n;
  }
  DWORD len = 0;
  // Returns the exception text, or an empty string when nothing was thrown.
  auto message = [&](const String& name, void* buf, DWORD l) {
    try {
      MakeLUMContainerNameValue(name, buf, l);
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  BYTE small[10];
  EXPECT_EQ(message(u"", nullptr, len), "LUM container name is empty");
  EXPECT_EQ(message(String(1023, u'a'), nullptr, len), "LUM container name is too long");
  EXPECT_EQ(message(u"abc", small, sizeof small), "Buffer for LUM container name is too small");
  // A surrogate pair, which encodes a character outside the basic plane, cannot be held in
  // two-byte characters.
  EXPECT_EQ(message(u"a\xD83D\xDE00", nullptr, len), "Can not encode LUM container name");
}

// Makes a size-only call, so only the checks done before encoding are exercised. Returns the
// exception text, or empty.
std::string AltNamesError(const String& container, bool lum, const String& list) {
  DWORD len = 0;
  try {
    EncodeCertAltNames(container, lum, list, "2.5.29.17", nullptr, len);
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(CapiCert, AlternativeNamesOfARequest) {
  // Container "0", no LUM form: exactly the two UTF-8 other names, in list order.
  Bytes v = Encoded([](void* b, DWORD& l) {
    return EncodeCertAltNames(u"0", false, u"O=Korvel Bank; GN=Анна", "2.5.29.17", b, l);
  });
  // The buffer is v.size() * 8 uint64_t elements for alignment. len is given in bytes, so it is
  // that count times 8.
  std::vector<uint64_t> buf(v.size() * 8);
  DWORD len = static_cast<DWORD>(buf.size() * 8);
  ASSERT_TRUE(FCryptDecodeObject(CAPI_ENCODING, "2.5.29.17", v.data(), static_cast<DWORD>(v.size()), 0, buf.data(), &len));
  const auto* info = reinterpret_cast<const CERT_ALT_NAME_INFO*>(buf.data());
  ASSERT_EQ(info->cAltEntry, 2u);
  EXPECT_EQ(info->rgAltEntry[0].dwAltNameChoice, 1u);
  EXPECT_STREQ(info->rgAltEntry[0].pOtherName->pszObjId, "2.5.4.10");
  EXPECT_STREQ(info->rgAltEntry[1].pOtherName->pszObjId, "2.5.4.42");
  EXPECT_EQ(info->rgAltEntry[1].pOtherName->Value.pbData[0], 0x0C);  // UTF8String
  String gn;
  GetASN1ObjAsString(info->rgAltEntry[1].pOtherName->Value.pbData, info->rgAltEntry[1].pOtherName->Value.cbData, gn);
  EXPECT_EQ(gn, u"Анна");
  EXPECT_EQ(Asn1Parse(v).find("FAILED"), std::string::npos);

  // A container name: a printable-string title first; the LUM form: a directory name.
  v = Encoded([](void* b, DWORD& l) { return EncodeCertAltNames(u"Cont1", false, u"", "2.5.29.17", b, l); });
  EXPECT_NE(Asn1Parse(v).find("PRINTABLESTRING   :Cont1"), std::string::npos) << Asn1Parse(v);
  v = Encoded([](void* b, DWORD& l) { return EncodeCertAltNames(u"0", true, u"FIO=Иванов", "2.5.29.17", b, l); });
  // len is reset because the previous decode overwrote it.
  len = static_cast<DWORD>(buf.size() * 8);
  ASSERT_TRUE(FCryptDecodeObject(CAPI_ENCODING, "2.5.29.17", v.data(), static_cast<DWORD>(v.size()), 0, buf.data(), &len));
  ASSERT_EQ(info->cAltEntry, 2u);
  // Choice 5 is a directory name, which the LUM form puts first.
  EXPECT_EQ(info->rgAltEntry[0].dwAltNameChoice, 5u);
  EXPECT_EQ(info->rgAltEntry[0].DirectoryName.cbData, 20u);  // 18 + 2 × 1
  EXPECT_STREQ(info->rgAltEntry[1].pOtherName->pszObjId, "2.5.4.41");

  // Nothing to encode: length 0, result 0.
  len = 55;
  // An empty container and a list made only of separators leave nothing to encode: the result is 0
  // and len is 0.
  EXPECT_EQ(EncodeCertAltNames(u"", false, u" ; ", "2.5.29.17", nullptr, len), 0);
  EXPECT_EQ(len, 0u);

  struct Case {
    const char16_t* Container;
    bool Lum;
    const char16_t* List;
    const char* Message;
  } errors[] = {
      {u"0", false, u"O=A; X=B", "EncodeCertAltNames - unknown name X"},
      {u"0", false, u"=B", "EncodeCertAltNames - no tag in name =B"},
      {u"0", false, u"OU", "EncodeCertAltNames - no tag in name OU"},
      {u"0", false, u"SNAME=", "EncodeCertAltNames - no value for SNAME"},
      {u"", true, u"O=A", "LUM container name is empty"},
  };
  // Each malformed list or LUM call must throw with exactly the message given.
  for (const auto& e : errors) EXPECT_EQ(AltNamesError(e.Container, e.Lum, e.List), e.Message) << e.Message;
  // Letter case of tags does not matter; a container name that is no printable string
  // fails with the library's code.
  EXPECT_EQ(AltNamesError(u"0", false, u"sname=Petrov;gn=Ivan;ou=IT"), "");
  len = 0;
  // A Cyrillic container name is not a printable string. The failure comes back as a nonzero code
  // rather than an exception.
  EXPECT_NE(EncodeCertAltNames(u"Контейнер", false, u"", "2.5.29.17", nullptr, len), 0);
}

TEST_F(CapiCert, AltNamesListCapacityAndChoices) {
  // The capacity is fixed at 2 entries.
  TCertAltNamesList list(2);
  // An empty value is skipped: the call returns 0 and Count stays 0.
  EXPECT_EQ(list.Add(u"x", 1, u"", "2.5.4.10", 13), 0);  // empty: skipped
  EXPECT_EQ(list.Count(), 0);
  // This call, with choice 2 and no OID, throws.
  EXPECT_THROW(list.Add(u"x", 2, u"a@b", "", 7), Exception);
  EXPECT_EQ(list.Add(u"x", 1, u"One", "2.5.4.10", 13), 0);
  EXPECT_EQ(list.Add(u"x", 1, u"Two", "2.5.4.11", 13), 0);
  // A third entry goes over the capacity and throws, and Count stays 2.
  EXPECT_THROW(list.Add(u"x", 1, u"Three", "2.5.4.4", 13), Exception);
  EXPECT_EQ(list.Count(), 2);
}

TEST_F(CapiCert, ExtensionListReplacesAppendsAndKeepsItsOwnOids) {
  // The capacity is 3. The last Add argument decides whether an entry with the same OID is
  // replaced (true) or another one is appended (false). The second argument is the critical flag.
  TCertExtensionsList list(3);
  {
    // The OID texts given are gone after the call: the list keeps its own copies.
    std::string oid = "2.5.29.14";
    const BYTE v1[] = {0x04, 0x01, 0x01};
    list.Add(oid, false, sizeof v1, v1, false);
    // The caller's string is changed after the call, so the stored OID must be the list's own
    // copy.
    oid.assign("1.2.3.4.5.6.7.8.9.XXXXXXXX");
  }
  const BYTE v2[] = {0x04, 0x01, 0x02};
  list.Add("2.5.29.14", true, sizeof v2, v2, true);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.GetItem(0)->pszObjId, "2.5.29.14");
  EXPECT_EQ(list.GetItem(0)->Value.pbData[2], 0x02);
  EXPECT_EQ(list.GetItem(0)->fCritical, 1);
  list.Add("2.5.29.14", false, sizeof v2, v2, false);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Find("2.5.29.15"), nullptr);
  // Find returns the first entry with the OID.
  EXPECT_EQ(list.Find("2.5.29.14"), list.GetItem(0));
  // The encoded list must parse in openssl and show the subject key identifier by name.
  Bytes der = Encoded([&](void* b, DWORD& l) { return list.Encode(b, l); });
  std::string parsed = Asn1Parse(der);
  EXPECT_EQ(parsed.find("FAILED"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("X509v3 Subject Key Identifier"), std::string::npos) << parsed;
  // A zero-length value with a null pointer is accepted. It fills the third and last slot, so the
  // fourth Add throws.
  list.Add("2.5.29.15", false, 0, nullptr, false);
  EXPECT_THROW(list.Add("2.5.29.16", false, 0, nullptr, false), Exception);
  EXPECT_EQ(list.Count(), 3);
  TCertExtensionsList empty(1);
  DWORD len = 9;
  // An empty list encodes to length 0, and the result is 0.
  EXPECT_EQ(empty.Encode(nullptr, len), 0);
  EXPECT_EQ(len, 0u);
}

TEST_F(CapiCert, NameValueEncodingAndHashForCertificates) {
  // Value type 4 gives a PrintableString (tag 0x13), and type 13 gives a UTF8String (tag 0x0C). Ж
  // is two bytes in UTF-8.
  Bytes v = Encoded([](void* b, DWORD& l) { return EncodeCertName(u"Test", 4, b, l); });
  EXPECT_EQ(HexUpper(v.data(), v.size()), "130454657374");
  v = Encoded([](void* b, DWORD& l) { return EncodeCertName(u"Ж", 13, b, l); });
  EXPECT_EQ(HexUpper(v.data(), v.size()), "0C02D096");
  DWORD len = 0;
  ClearTrace();
  // Ж is not printable, so type 4 fails, and the trace names the type and the text.
  EXPECT_NE(EncodeCertName(u"Ж", 4, nullptr, len), 0);
  EXPECT_EQ(Count("EncodeCertName - CryptEncodeObject: dwValueType=4, pValue=Ж"), 1u);

  PCCERT_CONTEXT rsa = Keep(Load(Fix().RsaDer));
  ASSERT_NE(rsa, nullptr);
  // A numeric text is taken as the ALG_ID itself, an OID is looked up, and an unknown text gives
  // 0.
  EXPECT_EQ(GetHashAlgIDForCert(rsa, u"32780"), 32780u);
  EXPECT_EQ(GetHashAlgIDForCert(rsa, u"1.3.14.3.2.26"), 0x8004u);
  EXPECT_EQ(GetHashAlgIDForCert(rsa, u"no such"), 0u);
  // Without a GOST engine the rest is skipped, since the GOST certificate file is then absent.
  if (Fix().GostDer.empty()) GTEST_SKIP() << "no GOST engine";
  PCCERT_CONTEXT gost = Keep(Load(Fix().GostDer));
  ASSERT_NE(gost, nullptr);
  // A GOST 2012-256 key signs with its own hash, whatever the parameter says.
  EXPECT_EQ(GetHashAlgIDForCert(gost, u"1.3.14.3.2.26"), 0x8021u);
  AnsiString thumb;
  ASSERT_EQ(GetCertThumbprint(gost, thumb), 0);
  // The thumbprint of a GOST certificate must still match openssl's SHA-1 fingerprint.
  std::string fp = OpensslField(Fix().GostDer, "-fingerprint -sha1");
  fp = fp.substr(fp.find('=') + 1);
  std::erase(fp, ':');
  EXPECT_EQ(thumb, fp);
}

}  // namespace
}  // namespace korvel::test
