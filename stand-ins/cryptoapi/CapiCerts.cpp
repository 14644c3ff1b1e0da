// Certificate contexts: creation over DER in one block, references, comparison,
// extensions, intended key usage and the context properties 2, 3 and 5.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "stand-ins/cryptoapi/CapiCertObjects.h"
#include "stand-ins/cryptoapi/CapiContainers.h"

using namespace korvel::capi;
namespace w = wincrypt;

namespace {

// Each certificate context lives in one malloc block: the CertObject header padded to 16 bytes,
// then the decoded CERT_INFO laid out by OutBlock, then a copy of the DER, so pCertInfo and
// pbCertEncoded point inside the same allocation. A global set of live objects, guarded by its own
// mutex, lets the exported functions vet a caller's pointer through FindCertObject before using
// it. Reference counts decide lifetime: the last ReleaseCert removes the object from the set,
// releases an owned provider and frees the block. Properties 2 and 5 are read and replaced under
// the per-object mutex, and the SHA-1 of the DER is computed once, at creation.
std::mutex& LiveMutex() {
  static std::mutex m;
  return m;
}
std::set<const CertObject*>& Live() {
  static std::set<const CertObject*> s;
  return s;
}

// Rounds the header up to a multiple of 16; for example, a 200-byte CertObject gives 208, so the
// CERT_INFO block after it starts 16-aligned.
constexpr size_t kHeader = (sizeof(CertObject) + 15) & ~static_cast<size_t>(15);

// The object leaves the live set first, so FindCertObject cannot hand it out during teardown; the
// destructor is called explicitly because the object was built with placement new in malloc
// memory.
void DestroyCert(CertObject* c) {
  {
    std::lock_guard<std::mutex> lock(LiveMutex());
    Live().erase(c);
  }
  if (c->KeyCtx && c->KeyCtx->Owned) ReleaseProvider(c->KeyCtx->Prov);
  c->~CertObject();
  std::free(c);
}

// Integer blobs compare as numbers: high-order zero bytes (at the end, least significant
// first) do not count.
bool SameInteger(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
  // Trailing zeros are trimmed but never below one byte, so {0x05,0x00} and {0x05} both reach
  // length 1 and compare equal; an empty blob keeps length 0 and equals only another empty one.
  DWORD na = a.cbData, nb = b.cbData;
  while (na > 1 && a.pbData[na - 1] == 0) --na;
  while (nb > 1 && b.pbData[nb - 1] == 0) --nb;
  return na == nb && (na == 0 || std::memcmp(a.pbData, b.pbData, na) == 0);
}

// Byte-for-byte equality, so two different encodings of the same issuer name do not match.
bool SameBlob(const CRYPTOAPI_BLOB& a, const CRYPTOAPI_BLOB& b) {
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// Property 2 as the platform's record, all in one block.
void LayoutProvInfo(const KeyProvInfo& k, OutBlock& o) {
  // The record is allocated first, so it begins the block and the pointer PutBlock hands out is
  // the CRYPT_KEY_PROV_INFO itself.
  size_t r = o.Alloc(sizeof(CRYPT_KEY_PROV_INFO));
  // An absent name stays a null pointer in the zero-filled room, which keeps an absent name apart
  // from an empty one.
  if (k.HasContainer) o.WStr(r + offsetof(CRYPT_KEY_PROV_INFO, pwszContainerName), k.Container);
  if (k.HasProvider) o.WStr(r + offsetof(CRYPT_KEY_PROV_INFO, pwszProvName), k.Provider);
  o.Put32(r + offsetof(CRYPT_KEY_PROV_INFO, dwProvType), k.ProvType);
  o.Put32(r + offsetof(CRYPT_KEY_PROV_INFO, dwFlags), k.Flags);
  o.Put32(r + offsetof(CRYPT_KEY_PROV_INFO, cProvParam), static_cast<DWORD>(k.Params.size()));
  o.Put32(r + offsetof(CRYPT_KEY_PROV_INFO, dwKeySpec), k.KeySpec);
  if (k.Params.empty()) return;
  size_t arr = o.Alloc(k.Params.size() * sizeof(CRYPT_KEY_PROV_PARAM));
  o.Ptr(r + offsetof(CRYPT_KEY_PROV_INFO, rgProvParam), arr);
  for (size_t i = 0; i < k.Params.size(); ++i) {
    size_t p = arr + i * sizeof(CRYPT_KEY_PROV_PARAM);
    o.Put32(p + offsetof(CRYPT_KEY_PROV_PARAM, dwParam), k.Params[i].Id);
    o.Put32(p + offsetof(CRYPT_KEY_PROV_PARAM, cbData), static_cast<DWORD>(k.Params[i].Data.size()));
    o.Put32(p + offsetof(CRYPT_KEY_PROV_PARAM, dwFlags), k.Params[i].Flags);
    // Empty parameter data leaves pbData null, with cbData 0.
    if (!k.Params[i].Data.empty())
      o.Ptr(p + offsetof(CRYPT_KEY_PROV_PARAM, pbData), o.Data(k.Params[i].Data.data(), k.Params[i].Data.size()));
  }
}

}  // namespace

namespace korvel::capi {

CertObject* NewCertObject(const uint8_t* der, size_t n) {
  if (!der || n == 0) {
    SetError(w::CRYPT_E_ASN1_EOD);
    return nullptr;
  }
  OutBlock info;
  try {
    // A certificate must be SEQUENCE { tbsCertificate, signatureAlgorithm, BIT STRING } with
    // nothing after it; the last two are checked only for their tags, while the TBS part is
    // decoded in full.
    DerItem all = ReadWhole(der, n, 0x30);
    DerReader r(all);
    DerItem tbs = r.Expect(0x30);
    r.Expect(0x30);
    r.Expect(0x03);
    r.Done();
    // DecodeCertInfo receives the whole TBS item, tag and length included.
    DecodeCertInfo(tbs.Start, tbs.Total, info);
  } catch (const Asn1Error& e) {
    SetError(e.Code);
    return nullptr;
  }
  // Padding the info size to 16 keeps the DER copy aligned; for example, 1000 bytes of info
  // reserve 1008.
  size_t infoSize = (info.Size() + 15) & ~static_cast<size_t>(15);
  void* mem = std::malloc(kHeader + infoSize + n);
  if (!mem) {
    SetError(w::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Ctx is the first member, so &c->Ctx equals mem, and callers' context pointers map back to the
  // object.
  auto* c = new (mem) CertObject();
  auto* base = static_cast<uint8_t*>(mem);
  // Emit resolves every pointer field of the CERT_INFO against its final address inside this
  // block.
  info.Emit(base + kHeader);
  std::memcpy(base + kHeader + infoSize, der, n);
  c->Ctx.dwCertEncodingType = w::ENCODING_TYPE;
  c->Ctx.pbCertEncoded = base + kHeader + infoSize;
  c->Ctx.cbCertEncoded = static_cast<DWORD>(n);
  c->Ctx.pCertInfo = reinterpret_cast<PCERT_INFO>(base + kHeader);
  c->Ctx.hCertStore = nullptr;
  unsigned int len = 0;
  const ossl::MdPtr md(EVP_MD_fetch(LibCtx(), "SHA1", nullptr));
  // If SHA1 cannot be fetched, Sha1 stays zero-filled and creation still succeeds.
  if (md) EVP_Digest(der, n, c->Sha1, &len, md.get(), nullptr);
  // The object joins the live set only when complete, so lookups never see a half-built context.
  std::lock_guard<std::mutex> lock(LiveMutex());
  Live().insert(c);
  return c;
}

CertObject* FindCertObject(PCCERT_CONTEXT ctx) {
  if (!ctx) return nullptr;
  // The cast only forms a candidate address; the set decides whether it is a live context before
  // anyone dereferences it.
  auto* c = reinterpret_cast<CertObject*>(const_cast<CERT_CONTEXT*>(ctx));
  std::lock_guard<std::mutex> lock(LiveMutex());
  return Live().count(c) ? c : nullptr;
}

CertObject* AddRefCert(CertObject* c) {
  if (c) c->Refs.fetch_add(1);
  return c;
}

void ReleaseCert(CertObject* c) {
  // fetch_sub returns the previous count, so 1 means this was the last reference.
  if (c && c->Refs.fetch_sub(1) == 1) DestroyCert(c);
}

std::string ThumbprintHex(const CertObject* c) {
  // Uppercase hex, two characters per byte: 40 characters for the 20-byte SHA-1.
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : c->Sha1) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

bool SameIssuerSerial(const CERT_INFO* a, const CERT_INFO* b) {
  return SameBlob(a->Issuer, b->Issuer) && SameInteger(a->SerialNumber, b->SerialNumber);
}

Bytes CertificateBytes(const Bytes& file) {
  if (file.empty()) return {};
  // A leading SEQUENCE tag is taken as DER and returned unchanged, without further checks.
  if (file[0] == 0x30) return file;
  std::string text(file.begin(), file.end());
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t b = text.find(kBegin);
  if (b != std::string::npos) {
    // The end marker is searched only after the begin marker, and text outside the pair is
    // dropped; without markers the whole text is read as Base64.
    size_t e = text.find(kEnd, b);
    if (e == std::string::npos) return {};
    text = text.substr(b + kBegin.size(), e - b - kBegin.size());
  }
  std::string clean;
  for (char ch : text)
    if (!std::isspace(static_cast<unsigned char>(ch))) clean += ch;
  // After whitespace is removed, Base64 must be a multiple of 4 characters; for example, 8
  // characters allocate 6 bytes.
  if (clean.empty() || clean.size() % 4) return {};
  Bytes out(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return {};
  size_t pad = 0;
  // EVP_DecodeBlock counts '=' padding as zero bytes, so each trailing '=' is subtracted: 8
  // characters ending in '==' decode to 6 bytes, cut to 4.
  if (clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace korvel::capi

CAPI_EXPORT PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                        const BYTE* pbCertEncoded,
                                                        DWORD cbCertEncoded) {
  if (!(dwCertEncodingType & w::X509_ASN_ENCODING)) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  CertObject* c = NewCertObject(pbCertEncoded, cbCertEncoded);
  return c ? &c->Ctx : nullptr;
}

// Freeing null succeeds, while a pointer outside the live set fails with E_INVALIDARG.
CAPI_EXPORT BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return 1;
  CertObject* c = FindCertObject(pCertContext);
  if (!c) return Fail(w::E_INVALIDARG);
  ReleaseCert(c);
  return 1;
}

CAPI_EXPORT PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return nullptr;
  CertObject* c = FindCertObject(pCertContext);
  if (!c) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  // The same context pointer comes back with one more reference; no copy is made.
  return &AddRefCert(c)->Ctx;
}

CAPI_EXPORT BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1,
                                        PCERT_INFO pCertId2) {
  (void)dwCertEncodingType;
  if (!pCertId1 || !pCertId2) return 0;
  return SameIssuerSerial(pCertId1, pCertId2) ? 1 : 0;
}

CAPI_EXPORT PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                              CERT_EXTENSION rgExtensions[]) {
  // Returns the first extension whose OID matches, skipping entries with a null OID.
  if (pszObjId && rgExtensions) {
    for (DWORD i = 0; i < cExtensions; ++i)
      if (rgExtensions[i].pszObjId && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
        return &rgExtensions[i];
  }
  SetError(w::CRYPT_E_NOT_FOUND);
  return nullptr;
}

CAPI_EXPORT BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, PCERT_INFO pCertInfo,
                                         BYTE* pbKeyUsage, DWORD cbKeyUsage) {
  (void)dwCertEncodingType;
  if (!pCertInfo) return Fail(w::E_INVALIDARG);
  // The caller's buffer is cleared before the search, so it holds zeros whenever no usage bits are
  // copied.
  if (pbKeyUsage && cbKeyUsage) std::memset(pbKeyUsage, 0, cbKeyUsage);
  // The key usage extension, else the intended usage of the legacy key attributes.
  const char* oids[] = {"2.5.29.15", "2.5.29.2"};
  for (const char* oid : oids) {
    PCERT_EXTENSION ext = nullptr;
    for (DWORD i = 0; i < pCertInfo->cExtension && pCertInfo->rgExtension; ++i)
      if (std::strcmp(pCertInfo->rgExtension[i].pszObjId, oid) == 0) ext = &pCertInfo->rgExtension[i];
    if (!ext) continue;
    try {
      DerItem bits;
      if (std::strcmp(oid, "2.5.29.15") == 0) {
        bits = ReadWhole(ext->Value.pbData, ext->Value.cbData, 0x03);
      } else {
        DerReader r(ReadWhole(ext->Value.pbData, ext->Value.cbData, 0x30));
        // In the legacy attributes, an optional OCTET STRING key identifier comes before the usage
        // bits; without a BIT STRING next, the search moves on to the next OID.
        if (r.PeekTag() == 0x04) r.Next();
        if (r.PeekTag() != 0x03) continue;
        bits = r.Next();
      }
      if (bits.Len == 0) throw Asn1Error{w::CRYPT_E_ASN1_CORRUPT};
      // The first content byte is the unused-bit count, so usage bytes start at Body + 1. Copying
      // stops at the caller's size; for example, a 3-byte BIT STRING with cbKeyUsage 1 copies one
      // byte.
      size_t n = std::min<size_t>(bits.Len - 1, cbKeyUsage);
      if (pbKeyUsage && n) std::memcpy(pbKeyUsage, bits.Body + 1, n);
      // Succeeds even when nothing was copied, as with a zero-size buffer or a BIT STRING holding
      // only its count byte.
      return 1;
    } catch (const Asn1Error& e) {
      return Fail(e.Code);
    }
  }
  // No usage bytes: failure with last error 0, as the platform answers.
  SetError(0);
  return 0;
}

CAPI_EXPORT BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                   void* pvData, DWORD* pcbData) {
  CertObject* c = FindCertObject(pCertContext);
  if (!c || !pcbData) return Fail(w::E_INVALIDARG);
  std::lock_guard<std::mutex> lock(c->M);
  switch (dwPropId) {
    case w::CERT_SHA1_HASH_PROP_ID:
      return PutBytes(c->Sha1, sizeof c->Sha1, static_cast<BYTE*>(pvData), pcbData);
    case w::CERT_KEY_PROV_INFO_PROP_ID: {
      if (!c->ProvInfo) return Fail(w::CRYPT_E_NOT_FOUND);
      OutBlock o;
      LayoutProvInfo(*c->ProvInfo, o);
      // The record is rebuilt from the stored values on every call, so the size query and the
      // fetch each lay it out afresh.
      return PutBlock(o, pvData, pcbData);
    }
    case w::CERT_KEY_CONTEXT_PROP_ID: {
      if (!c->KeyCtx) return Fail(w::CRYPT_E_NOT_FOUND);
      CERT_KEY_CONTEXT kc{};
      kc.cbSize = sizeof kc;
      kc.hCryptProv = c->KeyCtx->Prov;
      kc.dwKeySpec = c->KeyCtx->KeySpec;
      // The provider handle is handed out as is; the caller gets no reference of its own.
      return PutBytes(&kc, sizeof kc, static_cast<BYTE*>(pvData), pcbData);
    }
    default:
      return Fail(w::CRYPT_E_NOT_FOUND);
  }
}

CAPI_EXPORT BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                   DWORD dwFlags, const void* pvData) {
  CertObject* c = FindCertObject(pCertContext);
  if (!c) return Fail(w::E_INVALIDARG);
  switch (dwPropId) {
    case w::CERT_KEY_PROV_INFO_PROP_ID: {
      {
        std::lock_guard<std::mutex> lock(c->M);
        // Null data deletes the property.
        if (!pvData) {
          c->ProvInfo.reset();
        } else {
          auto* in = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
          if (in->cProvParam && !in->rgProvParam) return Fail(w::E_INVALIDARG);
          KeyProvInfo k;
          k.HasContainer = in->pwszContainerName != nullptr;
          if (k.HasContainer) k.Container = in->pwszContainerName;
          k.HasProvider = in->pwszProvName != nullptr;
          if (k.HasProvider) k.Provider = in->pwszProvName;
          k.ProvType = in->dwProvType;
          k.Flags = in->dwFlags;
          k.KeySpec = in->dwKeySpec;
          for (DWORD i = 0; i < in->cProvParam; ++i) {
            const auto& p = in->rgProvParam[i];
            if (p.cbData && !p.pbData) return Fail(w::E_INVALIDARG);
            // Parameter data is copied, so the caller's buffers need not outlive the call.
            k.Params.push_back({p.dwParam, p.dwFlags, Bytes(p.pbData, p.pbData + p.cbData)});
          }
          c->ProvInfo = std::move(k);
        }
      }
      // The store is notified after the object mutex is released, for deletion as well as
      // replacement.
      StoreKeyProvInfoChanged(c);
      return 1;
    }
    case w::CERT_KEY_CONTEXT_PROP_ID: {
      // The new value, with the provider reference it takes, is prepared outside the lock, so a
      // failed AddRefProvider leaves the old property in place.
      std::optional<KeyContextProp> next;
      if (pvData) {
        auto* in = static_cast<const CERT_KEY_CONTEXT*>(pvData);
        if (in->cbSize != sizeof(CERT_KEY_CONTEXT)) return Fail(w::E_INVALIDARG);
        KeyContextProp k;
        k.Prov = in->hCryptProv;
        k.KeySpec = in->dwKeySpec;
        // Without flag 1 the context keeps a reference of its own to the provider.
        if (!(dwFlags & w::CERT_STORE_NO_CRYPT_RELEASE_FLAG)) {
          if (!AddRefProvider(k.Prov)) return Fail(w::NTE_BAD_UID);
          k.Owned = true;
        }
        next = k;
      }
      std::optional<KeyContextProp> old;
      {
        std::lock_guard<std::mutex> lock(c->M);
        // The swap happens under the lock, and the old owned reference is released after it, so
        // ReleaseProvider never runs while c->M is held.
        old = c->KeyCtx;
        c->KeyCtx = next;
      }
      if (old && old->Owned) ReleaseProvider(old->Prov);
      return 1;
    }
    default:
      // No other property ID can be set.
      return Fail(w::E_INVALIDARG);
  }
}
