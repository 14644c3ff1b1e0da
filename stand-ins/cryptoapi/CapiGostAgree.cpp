// GOST key agreement of the token providers. A key pair made in a temporary context is
// written into a token over a transport key that both sides agree on (VKO GOST R 34.10
// through the GOST engine): each side has an ephemeral key pair (0xAA25), imports the other
// side's public blob with it and so gets the same agreed key, which, switched to
// CALG_PRO_EXPORT, wraps the private-key blob on one side and unwraps it on the other.
#include "stand-ins/cryptoapi/CapiGostAgree.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "stand-ins/cryptoapi/CapiContainers.h"

namespace korvel::capi {

namespace w = wincrypt;

namespace {

// The token GOST providers; their keys are GOST R 34.10-2001 keys like the other type 75
// providers'.
const char16_t* const kTokenGost[] = {
    u"GOST R 34.10-2001 eToken CSP",
    u"GOST R 34.10-2001 Rutoken CSP",
    u"GOST R 34.10-2001 AirKey CSP",
};

// The import mode of provider parameter 107 that announces the import of a key agreed on
// the token.
constexpr DWORD kImportAgreed = 4;

Bytes PublicDer(EVP_PKEY* k) {
  Bytes out;
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  ERR_clear_error();
  return out;
}

// Both sides must use the same UKM: it is taken from the two public keys, in a fixed order.
Bytes Ukm(const Bytes& a, const Bytes& b) {
  const Bytes& lo = a < b ? a : b;
  const Bytes& hi = a < b ? b : a;
  Bytes both(lo);
  both.insert(both.end(), hi.begin(), hi.end());
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_Q_digest(LibCtx(), "SHA256", nullptr, both.data(), both.size(), md, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  return Bytes(md, md + 8);
}

uint32_t LeDword(const BYTE* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A parameter set named by an OID text the engine knows as a curve of the key family.
bool KnownParamSet(GostKind kind, const std::string& oid) {
  if (oid.empty()) return false;
  ossl::PKeyPtr probe = GostGenerateOn(kind, oid);
  return probe != nullptr;
}

}  // namespace

void AddTokenGostProviders(std::vector<ProviderEntry>& list) {
  for (const char16_t* name : kTokenGost) list.push_back({name, w::PROV_GOST_2001_DH});
}

BOOL GenEphemeralKey(const std::shared_ptr<Provider>& prov, DWORD flags, HCRYPTKEY* phKey) {
  if (!IsGostType(prov->Type)) return Fail(w::NTE_BAD_ALGID);
  if (flags >> 16) return Fail(w::NTE_BAD_FLAGS);  // the length is the parameter set's
  if (flags & ~(w::CRYPT_EXPORTABLE | w::CRYPT_PREGEN)) return Fail(w::NTE_BAD_FLAGS);
  auto key = std::make_shared<Key>();
  key->Prov = prov;
  key->Alg = w::CALG_DH_EL_EPHEM;
  key->Ephemeral = true;
  key->PublicOnly = false;
  key->Exportable = false;  // an ephemeral private key never leaves its context
  if (flags & w::CRYPT_PREGEN) {
    key->Pregen = true;
  } else {
    ossl::PKeyPtr pk = GostGenerate(GostKindOfType(prov->Type));
    if (!pk) return Fail(w::NTE_FAIL);
    key->PKey = Share(std::move(pk));
  }
  *phKey = AddKey(key);
  return 1;
}

BOOL AgreeGetKeyParam(Key& key, DWORD param, BYTE* out, DWORD* outLen) {
  if (!key.Ephemeral) return Fail(w::NTE_BAD_TYPE);
  if (param == w::KP_AGREE_PUBLIC) {
    // The public value: the DER SubjectPublicKeyInfo of the key pair.
    if (!key.PKey) return Fail(w::NTE_BAD_KEY_STATE);
    Bytes der = PublicDer(key.PKey.get());
    if (der.empty()) return Fail(w::NTE_FAIL);
    return PutBytes(der.data(), der.size(), out, outLen);
  }
  // The parameter set: its OID as zero-terminated text.
  std::string oid = key.PKey ? GostParamOid(key.PKey.get()) : key.AgreeParams;
  if (oid.empty()) return Fail(w::NTE_BAD_KEY_STATE);
  return PutBytes(oid.c_str(), oid.size() + 1, out, outLen);
}

BOOL AgreeSetKeyParam(Key& key, DWORD param, const BYTE* data) {
  if (!key.Ephemeral) return Fail(w::NTE_BAD_TYPE);
  if (!data) return Fail(w::ERROR_INVALID_PARAMETER);
  // Only a pre-generated key that is not complete yet takes the other side's values.
  if (!key.Pregen) return Fail(w::NTE_BAD_KEY_STATE);
  const GostKind kind = GostKindOfType(key.Prov->Type);
  if (param == w::KP_AGREE_PARAMS) {
    std::string oid(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), 128));
    if (!KnownParamSet(kind, oid)) return Fail(w::NTE_BAD_DATA);
    key.AgreeParams = oid;
    return 1;
  }
  // The peer's public value: a DER SubjectPublicKeyInfo, its length taken from its header.
  const unsigned char* p = data;
  long len = 0;
  int tag = 0, cls = 0;
  const int r = ASN1_get_object(&p, &len, &tag, &cls, 0x2000);
  if ((r & 0x80) || tag != V_ASN1_SEQUENCE || len <= 0 || len > 0x1000) {
    ERR_clear_error();
    return Fail(w::NTE_BAD_DATA);
  }
  const size_t total = static_cast<size_t>(p - data) + static_cast<size_t>(len);
  const unsigned char* q = data;
  ossl::PKeyPtr peer(d2i_PUBKEY_ex(nullptr, &q, static_cast<long>(total), LibCtx(), nullptr));
  ERR_clear_error();
  if (!peer || GostKindOf(peer.get()) != kind) return Fail(w::NTE_BAD_DATA);
  key.AgreePeer.assign(data, data + total);
  return 1;
}

BOOL CompleteEphemeralKey(Key& key) {
  if (!key.Pregen) return Fail(w::NTE_BAD_KEY_STATE);
  // The key pair must be made on the other side's parameter set, so 106 comes first.
  if (key.AgreeParams.empty()) return Fail(w::NTE_BAD_KEY_STATE);
  ossl::PKeyPtr pk = GostGenerateOn(GostKindOfType(key.Prov->Type), key.AgreeParams);
  if (!pk) return Fail(w::NTE_FAIL);
  key.PKey = Share(std::move(pk));
  key.Pregen = false;
  return 1;
}

BOOL ImportAgreedKey(const std::shared_ptr<Provider>& prov, const std::shared_ptr<Key>& own, const BYTE* blob,
                     DWORD blobLen, HCRYPTKEY* phKey) {
  if (own->Prov != prov) return Fail(w::NTE_BAD_KEY);
  SharedKey ownPair;
  Bytes expectedPeer;
  {
    std::lock_guard<std::mutex> g(own->M);
    if (own->Pregen || !own->PKey) return Fail(w::NTE_BAD_KEY_STATE);
    ownPair = own->PKey;
    expectedPeer = own->AgreePeer;
  }
  if (blobLen < 8 || blob[0] != w::PUBLICKEYBLOB) return Fail(w::NTE_BAD_TYPE);
  if (LeDword(blob + 4) != w::CALG_DH_EL_EPHEM) return Fail(w::NTE_BAD_ALGID);
  ossl::PKeyPtr peer = GostPublicFromBlob(blob + 8, blobLen - 8);
  if (!peer || GostKindOf(peer.get()) != GostKindOf(ownPair.get())) return Fail(w::NTE_BAD_DATA);
  Bytes peerDer = PublicDer(peer.get());
  if (!expectedPeer.empty() && expectedPeer != peerDer) return Fail(w::NTE_BAD_DATA);
  Bytes ukm = Ukm(PublicDer(ownPair.get()), peerDer);
  Bytes secret;
  if (ukm.empty() || !GostAgree(ownPair.get(), peer.get(), ukm, secret)) return Fail(w::NTE_BAD_DATA);
  auto key = std::make_shared<Key>();
  key->Prov = prov;
  key->Alg = w::CALG_G28147;  // usable for a key transfer once set to CALG_PRO_EXPORT
  key->Agreed = true;
  key->Sym = std::move(secret);
  *phKey = AddKey(key);
  return 1;
}

bool MayImportUnderAgreedKey(Provider& prov, const Key& unwrap, BYTE blobType) {
  if (!unwrap.Agreed) return true;
  if (blobType != w::PRIVATEKEYBLOB) {
    SetError(w::NTE_BAD_TYPE);
    return false;
  }
  if (unwrap.Prov.get() != &prov) {
    SetError(w::NTE_BAD_KEY);
    return false;
  }
  if (unwrap.Alg != w::CALG_PRO_EXPORT) {
    SetError(w::NTE_BAD_KEY_STATE);
    return false;
  }
  std::lock_guard<std::mutex> g(prov.M);
  const bool announced = prov.ImportMode[0] == kImportAgreed;
  std::memset(prov.ImportMode, 0, sizeof prov.ImportMode);
  if (!announced) {
    SetError(w::NTE_BAD_KEY_STATE);
    return false;
  }
  return true;
}

}  // namespace korvel::capi
