// Certificates and CRLs of the CryptoAPI library as a file or a page gives them:
// CertCreateCertificateContext (DER, or Base64/PEM text) and what callers then read from the
// context (names as text, key usage, the SHA-1 property, extensions by OID), and
// CertCreateCRLContext with its entries. The first byte picks certificate or CRL.
// Oracle: every byte the context points to is readable (the sanitizers see any overrun);
// a context made again from the context's own encoding holds the same fields.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/CapiFuzz.h"
#include "fuzz/FuzzTarget.h"

namespace {

namespace w = wincrypt;

volatile uint8_t gSink;

void Touch(const BYTE* p, DWORD n) {
  if (n) FUZZ_CHECK(p != nullptr);
  uint8_t x = 0;
  for (DWORD i = 0; i < n; ++i) x ^= p[i];
  gSink = x;
}

void Touch(const CRYPT_ALGORITHM_IDENTIFIER& a) {
  if (a.pszObjId) gSink = static_cast<uint8_t>(std::strlen(a.pszObjId));
  Touch(a.Parameters.pbData, a.Parameters.cbData);
}

void Touch(DWORD count, const CERT_EXTENSION* ext) {
  if (count) FUZZ_CHECK(ext != nullptr);
  for (DWORD i = 0; i < count; ++i) {
    FUZZ_CHECK(ext[i].pszObjId != nullptr);
    Touch(ext[i].Value.pbData, ext[i].Value.cbData);
    // Found by its own OID: the first extension of that OID.
    PCERT_EXTENSION found = CertFindExtension(ext[i].pszObjId, count, const_cast<CERT_EXTENSION*>(ext));
    FUZZ_CHECK(found != nullptr && std::strcmp(found->pszObjId, ext[i].pszObjId) == 0);
  }
}

void NameTexts(CERT_NAME_BLOB name) {
  for (DWORD type : {w::CERT_SIMPLE_NAME_STR, w::CERT_OID_NAME_STR, w::CERT_X500_NAME_STR,
                     w::CERT_X500_NAME_STR | w::CERT_NAME_STR_REVERSE_FLAG}) {
    const DWORD size = CertNameToStrW(w::ENCODING_TYPE, &name, type, nullptr, 0);
    FUZZ_CHECK(size >= 1);
    std::vector<char16_t> text(size + 1, u'\xFFFF');
    const DWORD got = CertNameToStrW(w::ENCODING_TYPE, &name, type, reinterpret_cast<LPWSTR>(text.data()), size);
    FUZZ_CHECK(got == size && text[size - 1] == 0 && text[size] == u'\xFFFF');
  }
}

std::vector<uint8_t> Blob(const CRYPT_INTEGER_BLOB& b) {
  return b.cbData ? std::vector<uint8_t>(b.pbData, b.pbData + b.cbData) : std::vector<uint8_t>();
}

void Certificate(const uint8_t* p, size_t n) {
  PCCERT_CONTEXT c = CertCreateCertificateContext(w::ENCODING_TYPE, p, static_cast<DWORD>(n));
  if (!c) {
    FUZZ_CHECK(GetLastError() != 0);
    return;
  }
  FUZZ_CHECK(c->pCertInfo != nullptr && c->cbCertEncoded > 0);
  Touch(c->pbCertEncoded, c->cbCertEncoded);
  const CERT_INFO& i = *c->pCertInfo;
  Touch(i.SerialNumber.pbData, i.SerialNumber.cbData);
  Touch(i.SignatureAlgorithm);
  Touch(i.Issuer.pbData, i.Issuer.cbData);
  Touch(i.Subject.pbData, i.Subject.cbData);
  Touch(i.SubjectPublicKeyInfo.Algorithm);
  Touch(i.SubjectPublicKeyInfo.PublicKey.pbData, i.SubjectPublicKeyInfo.PublicKey.cbData);
  Touch(i.IssuerUniqueId.pbData, i.IssuerUniqueId.cbData);
  Touch(i.SubjectUniqueId.pbData, i.SubjectUniqueId.cbData);
  Touch(i.cExtension, i.rgExtension);
  NameTexts(i.Issuer);
  NameTexts(i.Subject);
  BYTE usage[2] = {0, 0};
  CertGetIntendedKeyUsage(w::ENCODING_TYPE, c->pCertInfo, usage, sizeof usage);
  BYTE hash[20];
  DWORD hashSize = sizeof hash;
  FUZZ_CHECK(CertGetCertificateContextProperty(c, w::CERT_SHA1_HASH_PROP_ID, hash, &hashSize) && hashSize == 20);

  // Its own encoding makes the same certificate.
  PCCERT_CONTEXT again = CertCreateCertificateContext(w::ENCODING_TYPE, c->pbCertEncoded, c->cbCertEncoded);
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(again->cbCertEncoded == c->cbCertEncoded &&
             std::memcmp(again->pbCertEncoded, c->pbCertEncoded, c->cbCertEncoded) == 0);
  FUZZ_CHECK(Blob(again->pCertInfo->SerialNumber) == Blob(i.SerialNumber));
  FUZZ_CHECK(Blob(again->pCertInfo->Subject) == Blob(i.Subject));
  FUZZ_CHECK(again->pCertInfo->cExtension == i.cExtension);
  FUZZ_CHECK(CertCompareCertificate(w::ENCODING_TYPE, again->pCertInfo, c->pCertInfo));
  CertFreeCertificateContext(again);
  FUZZ_CHECK(CertFreeCertificateContext(c));
}

void Crl(const uint8_t* p, size_t n) {
  PCCRL_CONTEXT c = CertCreateCRLContext(w::ENCODING_TYPE, p, static_cast<DWORD>(n));
  if (!c) {
    FUZZ_CHECK(GetLastError() != 0);
    return;
  }
  FUZZ_CHECK(c->pCrlInfo != nullptr);
  Touch(c->pbCrlEncoded, c->cbCrlEncoded);
  const CRL_INFO& i = *c->pCrlInfo;
  Touch(i.SignatureAlgorithm);
  Touch(i.Issuer.pbData, i.Issuer.cbData);
  NameTexts(i.Issuer);
  if (i.cCRLEntry) FUZZ_CHECK(i.rgCRLEntry != nullptr);
  for (DWORD k = 0; k < i.cCRLEntry; ++k) {
    Touch(i.rgCRLEntry[k].SerialNumber.pbData, i.rgCRLEntry[k].SerialNumber.cbData);
    Touch(i.rgCRLEntry[k].cExtension, i.rgCRLEntry[k].rgExtension);
  }
  Touch(i.cExtension, i.rgExtension);
  FUZZ_CHECK(CertFreeCRLContext(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  korvel::fuzz::UseOwnCapiHome();
  if (Data[0] & 1)
    Crl(Data + 1, Size - 1);
  else
    Certificate(Data + 1, Size - 1);
  return 0;
}
