// Requests signed with a container's key, checked by openssl req -verify.
#include "CertTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

struct RequestCase {
  const char* Name;
  DWORD ProvType;
  const char* SignatureOid;
  const char* OpensslName;  // as openssl req -text prints the signature algorithm
  bool Gost;
};

class SignedRequest : public CapiCertTest, public ::testing::WithParamInterface<RequestCase> {};

Bytes EncodeWith(LPCSTR type, const void* info) {
  DWORD size = 0;
  EXPECT_TRUE(Api().CryptEncodeObject(w::ENCODING_TYPE, type, info, nullptr, &size)) << std::hex << Api().GetLastError();
  Bytes out(size);
  EXPECT_TRUE(Api().CryptEncodeObject(w::ENCODING_TYPE, type, info, out.data(), &size));
  out.resize(size);
  return out;
}

TEST_P(SignedRequest, OpensslVerifiesIt) {
  const RequestCase& c = GetParam();
  if (c.Gost && !GostEngineAvailable()) GTEST_SKIP() << "no GOST engine";
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(C.CryptAcquireContextW(&prov, u"request-key", nullptr, c.ProvType, w::CRYPT_NEWKEYSET))
      << std::hex << C.GetLastError();
  HCRYPTKEY key = 0;
  ASSERT_TRUE(C.CryptGenKey(prov, w::AT_SIGNATURE, c.Gost ? 0 : (2048u << 16), &key)) << std::hex << C.GetLastError();
  C.CryptDestroyKey(key);
  DWORD size = 0;
  ASSERT_TRUE(C.CryptExportPublicKeyInfo(prov, w::AT_SIGNATURE, w::ENCODING_TYPE, nullptr, &size));
  std::vector<uint8_t> spki(size);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data());
  ASSERT_TRUE(C.CryptExportPublicKeyInfo(prov, w::AT_SIGNATURE, w::ENCODING_TYPE, info, &size));

  // Subject CN=Запрос, O=Korvel through the Unicode name encoder.
  std::u16string cn = u"Запрос", o = u"Korvel";
  char cnOid[] = "2.5.4.3", oOid[] = "2.5.4.10";
  CERT_RDN_ATTR attrs[2] = {{oOid, w::CERT_RDN_UTF8_STRING, {0, reinterpret_cast<BYTE*>(o.data())}},
                            {cnOid, w::CERT_RDN_UTF8_STRING, {0, reinterpret_cast<BYTE*>(cn.data())}}};
  CERT_RDN rdns[2] = {{1, &attrs[0]}, {1, &attrs[1]}};
  CERT_NAME_INFO name{2, rdns};
  Bytes subject = EncodeWith(reinterpret_cast<LPCSTR>(20), &name);

  // One requested extension (key usage), as an attribute.
  BYTE usage = 0x80;
  CRYPT_BIT_BLOB bits{1, &usage, 7};
  Bytes kuValue = EncodeWith("2.5.29.15", &bits);
  char kuOid[] = "2.5.29.15";
  CERT_EXTENSION ext{kuOid, 1, {static_cast<DWORD>(kuValue.size()), kuValue.data()}};
  CERT_EXTENSIONS exts{1, &ext};
  Bytes extList = EncodeWith(reinterpret_cast<LPCSTR>(5), &exts);
  CRYPT_ATTR_BLOB value{static_cast<DWORD>(extList.size()), extList.data()};
  char extReq[] = "1.2.840.113549.1.9.14";
  CRYPT_ATTRIBUTE attr{extReq, 1, &value};

  CERT_REQUEST_INFO req{};
  req.dwVersion = 0;
  req.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
  req.SubjectPublicKeyInfo = *info;
  req.cAttribute = 1;
  req.rgAttribute = &attr;
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(c.SignatureOid), {0, nullptr}};
  ASSERT_TRUE(C.CryptSignAndEncodeCertificate(prov, w::AT_SIGNATURE, w::ENCODING_TYPE, reinterpret_cast<LPCSTR>(4),
                                              &req, &alg, nullptr, nullptr, &size))
      << std::hex << C.GetLastError();
  Bytes der(size);
  ASSERT_TRUE(C.CryptSignAndEncodeCertificate(prov, w::AT_SIGNATURE, w::ENCODING_TYPE, reinterpret_cast<LPCSTR>(4),
                                              &req, &alg, nullptr, der.data(), &size));
  der.resize(size);
  C.CryptReleaseContext(prov, 0);

  TTempDir tmp;
  WriteBytes(tmp / "req.der", der);
  std::string engine = c.Gost ? " -engine gost" : "";
  std::string out;
  EXPECT_EQ(Shell("openssl req" + engine + " -inform DER -in '" + (tmp / "req.der") + "' -verify -noout 2>&1", &out), 0)
      << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  Shell("openssl req" + engine + " -inform DER -in '" + (tmp / "req.der") +
            "' -noout -text -nameopt utf8,sep_comma_plus 2>/dev/null",
        &out);
  EXPECT_NE(out.find("Subject: O=Korvel,CN=Запрос"), std::string::npos) << out;
  EXPECT_NE(out.find("Digital Signature"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("Signature Algorithm: ") + c.OpensslName), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SignedRequest,
    ::testing::Values(RequestCase{"RsaSha256", 24, "1.2.840.113549.1.1.11", "sha256WithRSAEncryption", false},
                      RequestCase{"RsaSha1", 1, "1.2.840.113549.1.1.5", "sha1WithRSAEncryption", false},
                      RequestCase{"Gost2012_256", 80, "1.2.643.7.1.1.3.2",
                                  "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CapiCertTest, RequestSigningRefusesUnknownSignatureOidsAndMissingKeys) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(C.CryptAcquireContextW(&prov, nullptr, nullptr, 24, w::CRYPT_VERIFYCONTEXT));
  CERT_REQUEST_INFO req{};
  char oid[] = "1.2.3.4";
  CRYPT_ALGORITHM_IDENTIFIER alg{oid, {0, nullptr}};
  DWORD size = 0;
  EXPECT_FALSE(C.CryptSignAndEncodeCertificate(prov, w::AT_SIGNATURE, w::ENCODING_TYPE, reinterpret_cast<LPCSTR>(4),
                                               &req, &alg, nullptr, nullptr, &size));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_ALGID);
  char sha256[] = "1.2.840.113549.1.1.11";
  alg.pszObjId = sha256;
  EXPECT_FALSE(C.CryptSignAndEncodeCertificate(prov, w::AT_SIGNATURE, w::ENCODING_TYPE, reinterpret_cast<LPCSTR>(4),
                                               &req, &alg, nullptr, nullptr, &size));
  EXPECT_EQ(C.GetLastError(), w::NTE_NO_KEY);
  C.CryptReleaseContext(prov, 0);
}

}  // namespace
}  // namespace korvel::test
