// PFX files: PFXIsPFXBlob, the import behind PFXImportCertStore, and
// CryptAcquireCertificatePrivateKey. Each imported private key goes into a new named
// memory-only container of its algorithm's provider type; the certificate's key context
// holds that container's provider, so the container lives as long as the store's
// certificate does and can be opened by name meanwhile.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include "platform/TextCodec.h"
#include "stand-ins/cryptoapi/CapiContainers.h"
#include "stand-ins/cryptoapi/CapiExports.h"
#include "stand-ins/cryptoapi/CapiMsgCore.h"
#include "stand-ins/cryptoapi/CapiPfx.h"

using namespace korvel::capi;
namespace ossl = korvel::ossl;
namespace w = wincrypt;

namespace {

struct PfxKey {
  ossl::PKeyPtr Key;
  Bytes LocalId;
};
struct PfxCert {
  Bytes Der;
  Bytes LocalId;
};


Bytes LocalId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (!t || t->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* s = t->value.octet_string;
  return Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
}

ossl::PKeyPtr KeyOf(const PKCS8_PRIV_KEY_INFO* p8) {
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  if (n <= 0) return nullptr;
  Bytes b(der, der + n);
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  ossl::PKeyPtr k = DecodePkcs8(b);
  if (!k && GostAvailable()) {
    // GOST keys: the engine reads them in the default context.
    k.reset(EVP_PKCS82PKEY(p8));
    ERR_clear_error();
  }
  OPENSSL_cleanse(b.data(), b.size());
  return k;
}

// Reads the bags; false when a key cannot be read (engine missing for its algorithm).
bool ReadBags(const STACK_OF(PKCS12_SAFEBAG)* bags, const std::string& pass,
              std::vector<PfxKey>& keys, std::vector<PfxCert>& certs) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        ossl::PKeyPtr k = KeyOf(PKCS12_SAFEBAG_get0_p8inf(bag));
        if (!k) return false;
        keys.push_back({std::move(k), LocalId(bag)});
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey_ex(bag, pass.c_str(), static_cast<int>(pass.size()),
                                                         LibCtx(), nullptr);
        if (!p8) return false;
        ossl::PKeyPtr k = KeyOf(p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (!k) return false;
        keys.push_back({std::move(k), LocalId(bag)});
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        const ossl::X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
        unsigned char* der = nullptr;
        int n = x ? i2d_X509(x.get(), &der) : 0;
        if (n <= 0) return false;
        certs.push_back({Bytes(der, der + n), LocalId(bag)});
        OPENSSL_free(der);
        break;
      }
      case NID_safeContentsBag:
        if (!ReadBags(PKCS12_SAFEBAG_get0_safes(bag), pass, keys, certs)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

DWORD ProvTypeOf(EVP_PKEY* k) {
  switch (GostKindOf(k)) {
    case GostKind::G2001: return w::PROV_GOST_2001_DH;
    case GostKind::G2012_256: return w::PROV_GOST_2012_256;
    case GostKind::G2012_512: return w::PROV_GOST_2012_512;
    default: return EVP_PKEY_is_a(k, "RSA") ? w::PROV_RSA_FULL : 0;
  }
}

std::u16string NewContainerName() {
  unsigned char r[16];
  RAND_bytes_ex(LibCtx(), r, sizeof r, 0);
  static const char kHex[] = "0123456789abcdef";
  std::string s = "pfx-";
  for (unsigned char c : r) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return std::u16string(s.begin(), s.end());
}

std::u16string ProviderNameOf(DWORD type) {
  for (const auto& p : Providers())
    if (p.Type == type) return p.Name;
  return {};
}

// Puts the key into a new memory-only container and links it to the store's certificate.
bool LinkKey(PCCERT_CONTEXT cert, ossl::PKeyPtr key, bool exportable) {
  DWORD type = ProvTypeOf(key.get());
  if (!type) return Fail(w::NTE_BAD_ALGID);
  std::u16string name = NewContainerName();
  HCRYPTPROV h = 0;
  if (!CryptAcquireContextW(&h, name.c_str(), nullptr, type, w::CRYPT_VERIFYCONTEXT | w::CRYPT_NEWKEYSET))
    return false;
  auto prov = FindProvider(h);
  KeySlot slot;
  slot.Key = Share(std::move(key));
  slot.Exportable = exportable;
  slot.Certificate.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  if (!prov || !prov->Cont || !prov->Cont->Store(w::AT_KEYEXCHANGE, slot)) {
    CryptReleaseContext(h, 0);
    return Fail(w::NTE_FAIL);
  }
  std::u16string provName = ProviderNameOf(type);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<LPWSTR>(name.c_str());
  info.pwszProvName = provName.empty() ? nullptr : const_cast<LPWSTR>(provName.c_str());
  info.dwProvType = type;
  info.dwKeySpec = w::AT_KEYEXCHANGE;
  CERT_KEY_CONTEXT kc{};
  kc.cbSize = sizeof kc;
  kc.hCryptProv = h;
  kc.dwKeySpec = w::AT_KEYEXCHANGE;
  bool ok = CertSetCertificateContextProperty(cert, w::CERT_KEY_PROV_INFO_PROP_ID, 0, &info) &&
            CertSetCertificateContextProperty(cert, w::CERT_KEY_CONTEXT_PROP_ID, 0, &kc);
  // The certificate keeps its own reference to the provider.
  CryptReleaseContext(h, 0);
  return ok;
}

bool SameKey(EVP_PKEY* priv, const Bytes& certDer) {
  ossl::X509Ptr x = X509Of(certDer.data(), certDer.size());
  if (!x) return false;
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  bool same = pub && EVP_PKEY_eq(pub, priv) == 1;
  ERR_clear_error();
  return same;
}

}  // namespace

namespace korvel::capi {

HCERTSTORE ImportPfx(const CRYPT_DATA_BLOB* blob, const char16_t* password, DWORD flags) {
  if (!blob || !blob->pbData || !blob->cbData) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  const unsigned char* q = blob->pbData;
  ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &q, static_cast<long>(blob->cbData)));
  ERR_clear_error();
  if (!p12) {
    SetError(w::CRYPT_E_BAD_ENCODE);
    return nullptr;
  }
  std::string pass = password ? Utf16ToUtf8(password) : std::string();
  if (PKCS12_mac_present(p12.get()) &&
      PKCS12_verify_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size())) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(pass.data(), pass.size());
    SetError(w::ERROR_INVALID_PASSWORD);
    return nullptr;
  }
  std::vector<PfxKey> keys;
  std::vector<PfxCert> certs;
  ossl::Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
  bool ok = safes != nullptr;
  for (int i = 0; ok && i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    ossl::SafeBagStackPtr bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        break;
      case NID_pkcs7_encrypted: {
        // Decrypted in the library's context, whose legacy provider reads RC2 and 3DES.
        PKCS7_ENC_CONTENT* ec = p7->d.encrypted ? p7->d.encrypted->enc_data : nullptr;
        if (ec && ec->enc_data)
          bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
              ec->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass.c_str(),
              static_cast<int>(pass.size()), ec->enc_data, 1, LibCtx(), nullptr)));
        break;
      }
      default:
        break;
    }
    ok = bags && ReadBags(bags.get(), pass, keys, certs);
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  ERR_clear_error();
  if (!ok) {
    SetError(w::CRYPT_E_BAD_ENCODE);
    return nullptr;
  }
  HCERTSTORE store = CertOpenStore(reinterpret_cast<LPCSTR>(w::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
  if (!store) return nullptr;
  std::vector<bool> used(keys.size(), false);
  for (const auto& c : certs) {
    PCCERT_CONTEXT tmp = CertCreateCertificateContext(w::X509_ASN_ENCODING, c.Der.data(),
                                                      static_cast<DWORD>(c.Der.size()));
    if (!tmp) continue;
    PCCERT_CONTEXT inStore = nullptr;
    bool added = CertAddCertificateContextToStore(store, tmp, w::CERT_STORE_ADD_ALWAYS, &inStore);
    CertFreeCertificateContext(tmp);
    if (!added || !inStore) continue;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (used[k]) continue;
      bool match = (!c.LocalId.empty() && c.LocalId == keys[k].LocalId) || SameKey(keys[k].Key.get(), c.Der);
      if (!match) continue;
      used[k] = true;
      if (!LinkKey(inStore, std::move(keys[k].Key), flags & w::CRYPT_EXPORTABLE)) {
        DWORD code = GetLastError();
        CertFreeCertificateContext(inStore);
        CertCloseStore(store, 0);
        SetError(code);
        return nullptr;
      }
      break;
    }
    CertFreeCertificateContext(inStore);
  }
  SetError(0);
  return store;
}

}  // namespace korvel::capi

CAPI_EXPORT BOOL PFXIsPFXBlob(CRYPT_DATA_BLOB* pPFX) {
  if (!pPFX || !pPFX->pbData || !pPFX->cbData) return 0;
  const unsigned char* q = pPFX->pbData;
  ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &q, static_cast<long>(pPFX->cbData)));
  ERR_clear_error();
  return p12 ? 1 : 0;
}

CAPI_EXPORT BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void*,
                                                   HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProv,
                                                   DWORD* pdwKeySpec, BOOL* pfCallerFreeProv) {
  if (phCryptProv) *phCryptProv = 0;
  if (pfCallerFreeProv) *pfCallerFreeProv = 0;
  CertObject* c = FindCertObject(pCert);
  if (!c || !phCryptProv) return Fail(w::E_INVALIDARG);
  std::optional<KeyContextProp> kc;
  std::optional<KeyProvInfo> pi;
  {
    std::lock_guard<std::mutex> lock(c->M);
    kc = c->KeyCtx;
    pi = c->ProvInfo;
  }
  if (kc) {
    *phCryptProv = kc->Prov;
    if (pdwKeySpec) *pdwKeySpec = kc->KeySpec;
    return 1;
  }
  if (!pi) return Fail(w::CRYPT_E_NO_KEY_PROPERTY);
  HCRYPTPROV h = 0;
  if (!CryptAcquireContextW(&h, pi->HasContainer ? pi->Container.c_str() : nullptr,
                            pi->HasProvider ? pi->Provider.c_str() : nullptr, pi->ProvType,
                            pi->Flags & w::CRYPT_MACHINE_KEYSET))
    return 0;
  DWORD spec = pi->KeySpec ? pi->KeySpec : w::AT_KEYEXCHANGE;
  if (!ProviderKey(h, spec)) {
    CryptReleaseContext(h, 0);
    return Fail(w::NTE_NO_KEY);
  }
  if ((dwFlags & w::CRYPT_ACQUIRE_CACHE_FLAG) || !pfCallerFreeProv) {
    // Kept as the certificate's key context, which then owns the handle (also when the
    // caller has no way to learn that it must free it).
    CERT_KEY_CONTEXT k{};
    k.cbSize = sizeof k;
    k.hCryptProv = h;
    k.dwKeySpec = spec;
    CertSetCertificateContextProperty(pCert, w::CERT_KEY_CONTEXT_PROP_ID, 0, &k);
    CryptReleaseContext(h, 0);
  } else {
    *pfCallerFreeProv = 1;
  }
  *phCryptProv = h;
  if (pdwKeySpec) *pdwKeySpec = spec;
  SetError(0);
  return 1;
}
