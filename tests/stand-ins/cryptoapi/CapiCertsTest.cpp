// Certificate contexts against what the openssl command line reads from the same files.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "CertTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

std::string OpensslField(const std::string& path, const std::string& args, const std::string& engine = "") {
  std::string out;
  Shell("openssl x509 " + engine + " -inform DER -in '" + path + "' -noout " + args + " 2>/dev/null", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// "notBefore=Dec 14 13:00:00 2026 GMT" as seconds since 1970.
int64_t OpensslTime(const std::string& line) {
  std::tm tm{};
  // Only the text after the first '=' is parsed, so the caller passes the whole "-startdate" or
  // "-enddate" line. timegm reads the broken-down time as UTC, which matches the GMT suffix.
  const char* text = std::strchr(line.c_str(), '=') + 1;
  strptime(text, "%b %d %H:%M:%S %Y GMT", &tm);
  return static_cast<int64_t>(timegm(&tm));
}

int64_t Unix(const FILETIME& ft) {
  // FILETIME counts 100-nanosecond ticks in two 32-bit halves. Dividing by 10,000,000 gives
  // seconds, and subtracting 11,644,473,600 moves the origin from the FILETIME epoch to the Unix
  // epoch.
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
}

std::string SerialText(const CRYPT_INTEGER_BLOB& b) {
  // The blob holds the integer least significant byte first, so reversing it gives hex in reading
  // order. A blob {0x80, 0x00} prints as "0080".
  Bytes be(b.pbData, b.pbData + b.cbData);
  std::reverse(be.begin(), be.end());
  return Hex(be);
}

// One parameter row: the name used in the test id, whether the GOST file is used, the serial text
// expected from SerialText, and the public key algorithm OID.
struct CertCase {
  const char* Name;
  bool Gost;
  const char* SerialHex;  // as encoded, most significant first
  const char* PublicKeyOid;
};

class CertContextFields : public CapiCertTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertContextFields, MatchOpensslReading) {
  const CertCase& c = GetParam();
  // GOST rows need the openssl engine, so they skip rather than fail when the shared setup found
  // none.
  if (c.Gost && !Fix().Gost) GTEST_SKIP() << "no GOST engine";
  std::string path = c.Gost ? Fix().GostDer : Fix().RsaDer;
  std::string engine = c.Gost ? "-engine gost" : "";
  CtxHolder ctx(Context(path));
  ASSERT_NE(ctx.P, nullptr) << std::hex << C.GetLastError();
  Bytes der = ReadBytes(path);
  // The sizes are asserted equal first, so the memcmp below never reads past either buffer.
  ASSERT_EQ(ctx.P->cbCertEncoded, der.size());
  EXPECT_EQ(0, std::memcmp(ctx.P->pbCertEncoded, der.data(), der.size()));
  EXPECT_NE(ctx.P->pbCertEncoded, der.data());  // a copy of its own
  const CERT_INFO* ci = ctx.P->pCertInfo;

  // Serial: the content bytes reversed; the leading 00 of 0x80 stays.
  EXPECT_EQ(SerialText(ci->SerialNumber), c.SerialHex);
  // openssl prints "serial=" followed by hex. Only the digits after '=' are kept and then compared
  // without leading zeros.
  std::string serial = OpensslField(path, "-serial", engine);
  std::string digits = serial.substr(serial.find('=') + 1);
  std::string ours = SerialText(ci->SerialNumber);
  // Leading zeros go on both sides so the texts agree whatever zeros each keeps. "0080" becomes
  // "80", and an all-zero string, where find_first_not_of gives npos, erases to empty.
  ours.erase(0, std::min(ours.find_first_not_of('0'), ours.size()));
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  EXPECT_EQ(ours, digits);

  // Validity.
  EXPECT_EQ(Unix(ci->NotBefore), OpensslTime(OpensslField(path, "-startdate", engine)));
  EXPECT_EQ(Unix(ci->NotAfter), OpensslTime(OpensslField(path, "-enddate", engine)));

  // Thumbprint.
  BYTE hash[20];
  DWORD size = sizeof hash;
  // Twenty bytes fit a SHA-1 hash. The call writes back in size how many bytes it filled, and Hex
  // uses that count.
  ASSERT_TRUE(C.CertGetCertificateContextProperty(ctx.P, w::CERT_SHA1_HASH_PROP_ID, hash, &size));
  std::string fp = OpensslField(path, "-fingerprint -sha1", engine);
  // openssl prints the fingerprint after '=' as colon-separated hex pairs. Dropping the colons
  // leaves a plain hex string that compares directly with Hex.
  fp = fp.substr(fp.find('=') + 1);
  fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
  EXPECT_EQ(Hex(hash, size), fp);

  EXPECT_STREQ(ci->SubjectPublicKeyInfo.Algorithm.pszObjId, c.PublicKeyOid);
  // dwVersion counts from zero, so 2 means an X.509 v3 certificate.
  EXPECT_EQ(ci->dwVersion, 2u);
  // Issuer and subject blobs are the name encodings inside the DER.
  auto within = [&der](const CERT_NAME_BLOB& n) {
    Bytes name(n.pbData, n.pbData + n.cbData);
    return std::search(der.begin(), der.end(), name.begin(), name.end()) != der.end();
  };
  EXPECT_TRUE(within(ci->Issuer));
  EXPECT_TRUE(within(ci->Subject));
}

// The name generator uses each row's Name, so the two instances are reported as rsa and gost.
INSTANTIATE_TEST_SUITE_P(
    Certs, CertContextFields,
    ::testing::Values(CertCase{"rsa", false, "0080", "1.2.840.113549.1.1.1"},
                      CertCase{"gost", true, "00FFEE01", "1.2.643.7.1.1.1.1"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CapiCertTest, ContextAndInfoLieInOneBlock) {
  CtxHolder ctx(Context(Fix().RsaDer));
  ASSERT_NE(ctx.P, nullptr);
  // The context is the start of the block. The decoded info follows it and the encoded copy comes
  // last, so the range from base to the end of the encoded bytes spans the whole allocation.
  auto base = reinterpret_cast<uintptr_t>(ctx.P);
  auto info = reinterpret_cast<uintptr_t>(ctx.P->pCertInfo);
  auto enc = reinterpret_cast<uintptr_t>(ctx.P->pbCertEncoded);
  EXPECT_GT(info, base);
  EXPECT_GT(enc, info);
  auto inside = [&](const void* p) {
    auto v = reinterpret_cast<uintptr_t>(p);
    return v >= base && v < enc + ctx.P->cbCertEncoded;
  };
  const CERT_INFO* ci = ctx.P->pCertInfo;
  EXPECT_TRUE(inside(ci->SerialNumber.pbData));
  EXPECT_TRUE(inside(ci->Subject.pbData));
  EXPECT_TRUE(inside(ci->SubjectPublicKeyInfo.PublicKey.pbData));
  // At least one extension is required so that the loop below actually checks something.
  ASSERT_GT(ci->cExtension, 0u);
  for (DWORD i = 0; i < ci->cExtension; ++i) {
    EXPECT_TRUE(inside(ci->rgExtension[i].pszObjId));
    EXPECT_TRUE(inside(ci->rgExtension[i].Value.pbData));
  }
}

TEST_F(CapiCertTest, DuplicateCountsReferencesUntilTheLastFree) {
  PCCERT_CONTEXT a = Context(Fix().RsaDer);
  ASSERT_NE(a, nullptr);
  // Duplicating raises a reference count on the same context rather than making a new one, hence
  // the equal pointers.
  PCCERT_CONTEXT b = C.CertDuplicateCertificateContext(a);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(C.CertFreeCertificateContext(a));
  // Still alive through the second reference (the sanitizers watch this read).
  DWORD size = 0;
  // A null buffer asks only for the size. The context must still answer after one of its two
  // references is freed.
  EXPECT_TRUE(C.CertGetCertificateContextProperty(b, w::CERT_SHA1_HASH_PROP_ID, nullptr, &size));
  EXPECT_EQ(size, 20u);
  // The leaf serial has two bytes, matching the "0080" row above.
  EXPECT_EQ(b->pCertInfo->SerialNumber.cbData, 2u);
  EXPECT_TRUE(C.CertFreeCertificateContext(b));
  // Freeing a null context is accepted and reports success.
  EXPECT_TRUE(C.CertFreeCertificateContext(nullptr));
}

TEST_F(CapiCertTest, TruncatedOrDamagedInputFailsCleanly) {
  Bytes der = ReadBytes(Fix().RsaDer);
  // Every prefix up to 64 bytes is tried, covering the outer tags and lengths, and then every 37th
  // length to keep the run short. The full file is never passed because n stays below its size.
  for (size_t n = 0; n < der.size(); n += (n < 64 ? 1 : 37)) {
    Bytes part(der.begin(), der.begin() + static_cast<long>(n));  // exact size: no slack to read
    C.SetLastError(0);
    // An empty prefix is passed as an explicit null pointer, so that case does not depend on what
    // data() returns for an empty vector.
    PCCERT_CONTEXT p = C.CertCreateCertificateContext(w::ENCODING_TYPE, part.empty() ? nullptr : part.data(),
                                                      static_cast<DWORD>(n));
    EXPECT_EQ(p, nullptr) << n;
    // Masking the low byte accepts any code in the 256-code block starting at 0x80093100.
    EXPECT_EQ(C.GetLastError() & 0xFFFFFF00u, 0x80093100u) << n << " " << std::hex << C.GetLastError();
  }
  Bytes junk = der;
  // A whole certificate plus one extra byte is refused as corrupt, so trailing data is not
  // silently ignored.
  junk.push_back(0);
  EXPECT_EQ(C.CertCreateCertificateContext(w::ENCODING_TYPE, junk.data(), static_cast<DWORD>(junk.size())), nullptr);
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_ASN1_CORRUPT);
}

TEST_F(CapiCertTest, CompareUsesIssuerAndSerial) {
  CtxHolder leaf(Context(Fix().RsaDer)), again(Context(Fix().RsaDer)), ca(Context(Fix().RsaCaDer));
  ASSERT_TRUE(leaf.P && again.P && ca.P);
  EXPECT_TRUE(C.CertCompareCertificate(w::ENCODING_TYPE, leaf.P->pCertInfo, again.P->pCertInfo));
  EXPECT_FALSE(C.CertCompareCertificate(w::ENCODING_TYPE, leaf.P->pCertInfo, ca.P->pCertInfo));
  // Same issuer, other serial.
  CERT_INFO copy = *leaf.P->pCertInfo;
  BYTE other[] = {0x81, 0x00};
  copy.SerialNumber.pbData = other;
  EXPECT_FALSE(C.CertCompareCertificate(w::ENCODING_TYPE, leaf.P->pCertInfo, &copy));
}

TEST_F(CapiCertTest, ExtensionsAndIntendedKeyUsage) {
  CtxHolder leaf(Context(Fix().RsaDer)), ca(Context(Fix().RsaCaDer));
  ASSERT_TRUE(leaf.P && ca.P);
  const CERT_INFO* ci = leaf.P->pCertInfo;
  // The lookup is by OID string in the decoded array. fCritical and the raw value come straight
  // from the DER.
  PCERT_EXTENSION ku = C.CertFindExtension("2.5.29.15", ci->cExtension, ci->rgExtension);
  ASSERT_NE(ku, nullptr);
  EXPECT_TRUE(ku->fCritical);
  EXPECT_EQ(Hex(ku->Value.pbData, ku->Value.cbData), "030205A0");
  EXPECT_EQ(C.CertFindExtension("2.5.29.19", ci->cExtension, ci->rgExtension), nullptr);
  // The buffer is prefilled with 0xEE to show that both bytes are written, including the second
  // one being cleared to zero.
  BYTE usage[2] = {0xEE, 0xEE};
  EXPECT_TRUE(C.CertGetIntendedKeyUsage(w::ENCODING_TYPE, leaf.P->pCertInfo, usage, sizeof usage));
  EXPECT_EQ(usage[0], 0xA0);  // digitalSignature | keyEncipherment
  EXPECT_EQ(usage[1], 0x00);
  // The CA made by openssl req carries no key usage: failure with last error 0.
  C.SetLastError(5);
  EXPECT_FALSE(C.CertGetIntendedKeyUsage(w::ENCODING_TYPE, ca.P->pCertInfo, usage, sizeof usage));
  EXPECT_EQ(C.GetLastError(), 0u);
}

TEST_F(CapiCertTest, PropertySizeQueryAndKeyProviderInformation) {
  CtxHolder ctx(Context(Fix().RsaDer));
  ASSERT_NE(ctx.P, nullptr);
  DWORD size = 0;
  ASSERT_TRUE(C.CertGetCertificateContextProperty(ctx.P, w::CERT_SHA1_HASH_PROP_ID, nullptr, &size));
  EXPECT_EQ(size, 20u);
  BYTE small[10];
  size = sizeof small;
  // A buffer that is too small fails with ERROR_MORE_DATA and still reports the needed 20 bytes
  // through size.
  EXPECT_FALSE(C.CertGetCertificateContextProperty(ctx.P, w::CERT_SHA1_HASH_PROP_ID, small, &size));
  EXPECT_EQ(C.GetLastError(), w::ERROR_MORE_DATA);
  EXPECT_EQ(size, 20u);

  // No key provider information has been set on a fresh context yet.
  EXPECT_FALSE(C.CertGetCertificateContextProperty(ctx.P, w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_NOT_FOUND);
  std::u16string container = u"my-container", provider = u"Microsoft Enhanced Cryptographic Provider v1.0";
  CRYPT_KEY_PROV_INFO in{};
  in.pwszContainerName = container.data();
  in.pwszProvName = provider.data();
  in.dwProvType = 1;
  in.dwKeySpec = 2;
  ASSERT_TRUE(C.CertSetCertificateContextProperty(ctx.P, w::CERT_KEY_PROV_INFO_PROP_ID, 0, &in));
  container = u"changed";  // the context keeps its own copy
  ASSERT_TRUE(C.CertGetCertificateContextProperty(ctx.P, w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  // The first call only sizes the buffer. The second copies the record and its strings into it.
  std::vector<uint8_t> buf(size);
  ASSERT_TRUE(C.CertGetCertificateContextProperty(ctx.P, w::CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
  auto* out = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  EXPECT_EQ(std::u16string(out->pwszContainerName), u"my-container");
  EXPECT_EQ(std::u16string(out->pwszProvName), provider);
  EXPECT_EQ(out->dwProvType, 1u);
  EXPECT_EQ(out->dwKeySpec, 2u);
  // The strings are packed into the same buffer after the record, so the result is one block that
  // does not point back into the context.
  auto inBuf = [&](const void* p) {
    return p >= static_cast<const void*>(buf.data()) && p < static_cast<const void*>(buf.data() + buf.size());
  };
  EXPECT_TRUE(inBuf(out->pwszContainerName));
  EXPECT_TRUE(inBuf(out->pwszProvName));
}

// Property 5 holds a provider reference of its own unless flag 1 says the caller keeps it.
TEST_F(CapiCertTest, KeyContextPropertyOwnsItsProviderReference) {
  // Each row pairs a set flag with whether the provider should still answer after the caller
  // releases its handle.
  struct Row {
    DWORD Flags;
    bool AliveAfterCallerRelease;
  };
  for (Row row : {Row{0, true}, Row{w::CERT_STORE_NO_CRYPT_RELEASE_FLAG, false}}) {
    HCRYPTPROV prov = 0;
    // A verify-only context needs no key container, so each row starts with a fresh provider.
    ASSERT_TRUE(C.CryptAcquireContextW(&prov, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
    PCCERT_CONTEXT ctx = Context(Fix().RsaDer);
    ASSERT_NE(ctx, nullptr);
    CERT_KEY_CONTEXT kc{};
    kc.cbSize = sizeof kc;
    kc.hCryptProv = prov;
    kc.dwKeySpec = 2;
    ASSERT_TRUE(C.CertSetCertificateContextProperty(ctx, w::CERT_KEY_CONTEXT_PROP_ID, row.Flags, &kc));
    CERT_KEY_CONTEXT got{};
    DWORD size = sizeof got;
    ASSERT_TRUE(C.CertGetCertificateContextProperty(ctx, w::CERT_KEY_CONTEXT_PROP_ID, &got, &size));
    EXPECT_EQ(got.hCryptProv, prov);
    EXPECT_EQ(got.dwKeySpec, 2u);
    // This drops the caller's reference. Only a reference held by the property can keep prov
    // usable after this.
    C.CryptReleaseContext(prov, 0);
    DWORD version = 0, vsize = sizeof version;
    // Querying PP_VERSION serves as a liveness probe: it succeeds only while some reference to the
    // provider remains.
    EXPECT_EQ(C.CryptGetProvParam(prov, w::PP_VERSION, reinterpret_cast<BYTE*>(&version), &vsize, 0) != 0,
              row.AliveAfterCallerRelease)
        << row.Flags;
    C.CertFreeCertificateContext(ctx);
    // After the last free the library's own reference is gone too.
    vsize = sizeof version;
    // With flag 0, the context's reference goes with the last free. With the flag set there never
    // was one, so the probe fails in both rows.
    EXPECT_FALSE(C.CryptGetProvParam(prov, w::PP_VERSION, reinterpret_cast<BYTE*>(&version), &vsize, 0));
  }
}

}  // namespace
}  // namespace korvel::test
