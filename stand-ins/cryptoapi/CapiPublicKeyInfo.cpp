// Public-key infos: export from a container, import as a key, and their hash.
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

#include "stand-ins/cryptoapi/CapiContainers.h"

using namespace korvel::capi;
namespace w = wincrypt;
namespace ossl = korvel::ossl;

namespace {

struct SpkiParts {
  std::string Oid;
  Bytes Params;  // DER of the algorithm parameters, empty when absent
  Bytes Key;     // content of the BIT STRING
};

bool SplitSpki(EVP_PKEY* k, SpkiParts& out) {
  X509_PUBKEY* raw = nullptr;
  if (X509_PUBKEY_set(&raw, k) != 1) {
    ERR_clear_error();
    return false;
  }
  const ossl::X509PubkeyPtr pub(raw);
  ASN1_OBJECT* obj = nullptr;
  const unsigned char* pk = nullptr;
  int pklen = 0;
  X509_ALGOR* alg = nullptr;
  bool ok = X509_PUBKEY_get0_param(&obj, &pk, &pklen, &alg, pub.get()) == 1;
  if (ok) {
    char buf[128];
    ok = OBJ_obj2txt(buf, sizeof buf, obj, 1) > 0;
    out.Oid = buf;
    out.Key.assign(pk, pk + pklen);
    if (alg->parameter) {
      unsigned char* der = nullptr;
      int n = i2d_ASN1_TYPE(alg->parameter, &der);
      if (n > 0) out.Params.assign(der, der + n);
      OPENSSL_free(der);
    }
  }
  ERR_clear_error();
  return ok;
}

void DerLen(Bytes& b, size_t n) {
  if (n < 0x80) {
    b.push_back(static_cast<uint8_t>(n));
    return;
  }
  Bytes digits;
  while (n) {
    digits.insert(digits.begin(), static_cast<uint8_t>(n & 0xFF));
    n >>= 8;
  }
  b.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  b.insert(b.end(), digits.begin(), digits.end());
}

void DerTlv(Bytes& b, uint8_t tag, const Bytes& content) {
  b.push_back(tag);
  DerLen(b, content.size());
  b.insert(b.end(), content.begin(), content.end());
}

// DER SubjectPublicKeyInfo of a CERT_PUBLIC_KEY_INFO; false on a malformed record.
bool EncodeSpki(const CERT_PUBLIC_KEY_INFO* info, Bytes& out) {
  if (!info || !info->Algorithm.pszObjId) return false;
  const ossl::Asn1ObjectPtr obj(OBJ_txt2obj(info->Algorithm.pszObjId, 1));
  if (!obj) {
    ERR_clear_error();
    return false;
  }
  unsigned char* oid = nullptr;
  int n = i2d_ASN1_OBJECT(obj.get(), &oid);
  if (n <= 0) return false;
  Bytes alg(oid, oid + n);
  OPENSSL_free(oid);
  if (info->Algorithm.Parameters.cbData) {
    if (!info->Algorithm.Parameters.pbData) return false;
    alg.insert(alg.end(), info->Algorithm.Parameters.pbData,
               info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData);
  }
  if (info->PublicKey.cbData && !info->PublicKey.pbData) return false;
  Bytes bits{static_cast<uint8_t>(info->PublicKey.cUnusedBits)};
  bits.insert(bits.end(), info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
  Bytes body;
  DerTlv(body, 0x30, alg);
  DerTlv(body, 0x03, bits);
  out.clear();
  DerTlv(out, 0x30, body);
  return true;
}

}  // namespace

CAPI_EXPORT BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProv,
                                            DWORD dwKeySpec, DWORD dwCertEncodingType,
                                            LPSTR pszPublicKeyObjId, DWORD dwFlags,
                                            void* pvAuxInfo, PCERT_PUBLIC_KEY_INFO pInfo,
                                            DWORD* pcbInfo) {
  auto prov = FindProvider(hCryptProv);
  if (!prov) return Fail(w::NTE_BAD_UID);
  if (!pcbInfo || pvAuxInfo || dwFlags) return Fail(w::ERROR_INVALID_PARAMETER);
  if (!(dwCertEncodingType & w::X509_ASN_ENCODING)) return Fail(w::E_INVALIDARG);
  KeySlot slot;
  if (!ContainerKey(prov, dwKeySpec, slot)) return Fail(w::NTE_NO_KEY);
  SpkiParts parts;
  if (!SplitSpki(slot.Key.get(), parts)) return Fail(w::NTE_FAIL);
  // The algorithm OID is written as the caller gives it.
  if (pszPublicKeyObjId && *pszPublicKeyObjId) parts.Oid = pszPublicKeyObjId;
  // One block: the record, then the OID text, the parameters and the key bytes.
  size_t need = sizeof(CERT_PUBLIC_KEY_INFO) + parts.Oid.size() + 1 + parts.Params.size() + parts.Key.size();
  DWORD room = *pcbInfo;
  *pcbInfo = static_cast<DWORD>(need);
  if (!pInfo) return 1;
  if (room < need) return Fail(w::ERROR_MORE_DATA);
  BYTE* p = reinterpret_cast<BYTE*>(pInfo) + sizeof(CERT_PUBLIC_KEY_INFO);
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->Algorithm.pszObjId = reinterpret_cast<char*>(p);
  std::memcpy(p, parts.Oid.c_str(), parts.Oid.size() + 1);
  p += parts.Oid.size() + 1;
  pInfo->Algorithm.Parameters.cbData = static_cast<DWORD>(parts.Params.size());
  pInfo->Algorithm.Parameters.pbData = parts.Params.empty() ? nullptr : p;
  if (!parts.Params.empty()) std::memcpy(p, parts.Params.data(), parts.Params.size());
  p += parts.Params.size();
  pInfo->PublicKey.cbData = static_cast<DWORD>(parts.Key.size());
  pInfo->PublicKey.pbData = p;
  pInfo->PublicKey.cUnusedBits = 0;
  std::memcpy(p, parts.Key.data(), parts.Key.size());
  return 1;
}

CAPI_EXPORT BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProv,
                                          DWORD dwKeySpec, DWORD dwCertEncodingType,
                                          PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
  return CryptExportPublicKeyInfoEx(hCryptProv, dwKeySpec, dwCertEncodingType, nullptr, 0,
                                    nullptr, pInfo, pcbInfo);
}

CAPI_EXPORT BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                          PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey) {
  auto prov = FindProvider(hCryptProv);
  if (!prov) return Fail(w::NTE_BAD_UID);
  if (!phKey || !pInfo) return Fail(w::ERROR_INVALID_PARAMETER);
  *phKey = 0;
  if (!(dwCertEncodingType & w::X509_ASN_ENCODING)) return Fail(w::E_INVALIDARG);
  Bytes der;
  if (!EncodeSpki(pInfo, der)) return Fail(w::CRYPT_E_ASN1_ERROR);
  const unsigned char* p = der.data();
  ossl::PKeyPtr pk(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(der.size()), LibCtx(), nullptr));
  ERR_clear_error();
  if (!pk) return Fail(w::NTE_BAD_DATA);
  bool rsa = EVP_PKEY_is_a(pk.get(), "RSA");
  if (rsa != IsRsaType(prov->Type) || (!rsa && GostKindOf(pk.get()) == GostKind::None))
    return Fail(w::NTE_BAD_ALGID);
  auto key = std::make_shared<Key>();
  key->Prov = prov;
  key->PublicOnly = true;
  key->PKey = Share(std::move(pk));
  // A public key alone has no spec; it takes the signature algorithm of its type.
  DWORD algs[][2] = {{w::PROV_RSA_FULL, w::CALG_RSA_SIGN}, {w::PROV_RSA_AES, w::CALG_RSA_SIGN},
                     {w::PROV_GOST_2001_DH, w::CALG_GR3410EL},
                     {w::PROV_GOST_2012_256, w::CALG_GR3410_12_256},
                     {w::PROV_GOST_2012_512, w::CALG_GR3410_12_512}};
  for (auto& a : algs)
    if (a[0] == prov->Type) key->Alg = a[1];
  if (IsPretendRsaType(prov->Type)) key->Alg = w::CALG_RSA_SIGN;
  *phKey = AddKey(key);
  return 1;
}

CAPI_EXPORT BOOL CryptHashPublicKeyInfo(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD dwFlags,
                                        DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                        BYTE* pbComputedHash, DWORD* pcbComputedHash) {
  (void)hCryptProv;  // a provider is not needed for the hash
  if (!pcbComputedHash || !pInfo || dwFlags) return Fail(w::ERROR_INVALID_PARAMETER);
  if (!(dwCertEncodingType & w::X509_ASN_ENCODING)) return Fail(w::E_INVALIDARG);
  const char* name = nullptr;
  switch (Algid) {
    case 0:
    case w::CALG_SHA1: name = "SHA1"; break;
    case w::CALG_MD5: name = "MD5"; break;
    case w::CALG_SHA_256: name = "SHA256"; break;
    default: return Fail(w::NTE_BAD_ALGID);
  }
  Bytes der;
  if (!EncodeSpki(pInfo, der)) return Fail(w::CRYPT_E_ASN1_ERROR);
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  const ossl::MdPtr md(EVP_MD_fetch(LibCtx(), name, nullptr));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = md && EVP_Digest(der.data(), der.size(), out, &len, md.get(), nullptr) == 1;
  if (!ok) return Fail(w::NTE_FAIL);
  return PutBytes(out, len, pbComputedHash, pcbComputedHash);
}
