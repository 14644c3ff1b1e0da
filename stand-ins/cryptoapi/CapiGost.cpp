// GOST R 34.10 / 34.11 through the OpenSSL GOST engine. OpenSSL 3 keeps the engine API
// only as deprecated; this is the one file that uses it, so the warnings are off here.
// The engine is handed to every call explicitly and never made the default for anything
// OpenSSL's providers serve. Only its key-encoding methods are registered, because keys
// read back from PKCS#8 and public-key infos find their methods by algorithm number;
// those numbers are GOST's own, which no provider of ours serves.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "stand-ins/cryptoapi/CapiInternal.h"

namespace korvel::capi {

namespace {

struct GostEngine {
  ENGINE* E = nullptr;
  GostEngine() {
    ENGINE* e = ENGINE_by_id("gost");
    if (!e) {
      ERR_clear_error();
      return;
    }
    if (!ENGINE_init(e)) {
      ENGINE_free(e);
      ERR_clear_error();
      return;
    }
    ENGINE_register_pkey_asn1_meths(e);
    // Message decryption finds the content cipher by its OID in the global name table.
    if (const EVP_CIPHER* c = ENGINE_get_cipher(e, NID_id_Gost28147_89)) EVP_add_cipher(c);
    ERR_clear_error();
    E = e;
  }
  ~GostEngine() {
    if (E) {
      // The name table must not keep pointing into the engine once it is gone.
      OBJ_NAME_remove(OBJ_nid2sn(NID_id_Gost28147_89), OBJ_NAME_TYPE_CIPHER_METH);
      OBJ_NAME_remove(OBJ_nid2ln(NID_id_Gost28147_89), OBJ_NAME_TYPE_CIPHER_METH);
      ENGINE_finish(E);
      ENGINE_free(E);
    }
  }
  GostEngine(const GostEngine&) = delete;
  GostEngine& operator=(const GostEngine&) = delete;
};

ENGINE* Engine() {
  static GostEngine engine;
  return engine.E;
}

int KeyNid(GostKind kind) {
  switch (kind) {
    case GostKind::G2001: return NID_id_GostR3410_2001;
    case GostKind::G2012_256: return NID_id_GostR3410_2012_256;
    case GostKind::G2012_512: return NID_id_GostR3410_2012_512;
    default: return NID_undef;
  }
}

}  // namespace

bool GostAvailable() { return Engine() != nullptr; }

const EVP_MD* GostDigest(ALG_ID alg) {
  ENGINE* e = Engine();
  if (!e) return nullptr;
  int nid = NID_undef;
  switch (alg) {
    case wincrypt::CALG_GR3411: nid = NID_id_GostR3411_94; break;
    case wincrypt::CALG_GR3411_2012_256: nid = NID_id_GostR3411_2012_256; break;
    case wincrypt::CALG_GR3411_2012_512: nid = NID_id_GostR3411_2012_512; break;
    default: return nullptr;
  }
  return ENGINE_get_digest(e, nid);
}

bool GostDigestInit(EVP_MD_CTX* ctx, const EVP_MD* md) {
  return EVP_DigestInit_ex(ctx, md, Engine()) == 1;
}

ossl::PKeyPtr GostGenerate(GostKind kind) { return GostGenerateOn(kind, "A"); }

ossl::PKeyPtr GostGenerateOn(GostKind kind, const std::string& paramSet) {
  ENGINE* e = Engine();
  if (!e) return nullptr;
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_id(KeyNid(kind), e));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramSet.c_str()) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return ossl::PKeyPtr(key);
}

bool GostSign(EVP_PKEY* key, const Bytes& hash, Bytes& sig) {
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, Engine()));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, hash.data(), hash.size()) <= 0) {
    ERR_clear_error();
    return false;
  }
  sig.resize(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()) <= 0) {
    ERR_clear_error();
    return false;
  }
  sig.resize(len);
  return true;
}

bool GostVerify(EVP_PKEY* key, const Bytes& hash, const Bytes& sig) {
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, Engine()));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
            EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
  ERR_clear_error();
  return ok;
}

const EVP_CIPHER* GostCipher89() {
  ENGINE* e = Engine();
  return e ? ENGINE_get_cipher(e, NID_id_Gost28147_89) : nullptr;
}

bool GostAgree(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm, Bytes& secret) {
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(own, Engine()));
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
            EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                              const_cast<uint8_t*>(ukm.data())) > 0 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peer) > 0 && EVP_PKEY_derive(ctx.get(), nullptr, &len) > 0;
  if (ok) {
    secret.assign(len, 0);
    ok = EVP_PKEY_derive(ctx.get(), secret.data(), &len) > 0;
    secret.resize(ok ? len : 0);
  }
  ERR_clear_error();
  return ok;
}

GostKind GostKindOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2001: return GostKind::G2001;
    case NID_id_GostR3410_2012_256: return GostKind::G2012_256;
    case NID_id_GostR3410_2012_512: return GostKind::G2012_512;
    default: return GostKind::None;
  }
}

bool GostHashFits(EVP_PKEY* key, ALG_ID hash) {
  switch (GostKindOf(key)) {
    case GostKind::G2001: return hash == wincrypt::CALG_GR3411;
    case GostKind::G2012_256: return hash == wincrypt::CALG_GR3411_2012_256;
    case GostKind::G2012_512: return hash == wincrypt::CALG_GR3411_2012_512;
    default: return false;
  }
}

std::string GostParamOid(EVP_PKEY* key) {
  // The parameter set is the first OID inside the public-key algorithm's parameters.
  X509_PUBKEY* raw = nullptr;
  if (X509_PUBKEY_set(&raw, key) != 1) {
    ERR_clear_error();
    return {};
  }
  const ossl::X509PubkeyPtr pub(raw);
  const void* pval = nullptr;
  int ptype = 0;
  X509_ALGOR* alg = nullptr;
  std::string text;
  if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub.get()) == 1) {
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    if (ptype == V_ASN1_SEQUENCE && pval) {
      const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
      const unsigned char* p = ASN1_STRING_get0_data(seq);
      long len = 0;
      int tag = 0, cls = 0;
      // SEQUENCE { OBJECT IDENTIFIER paramset, ... }
      if (ASN1_get_object(&p, &len, &tag, &cls, ASN1_STRING_length(seq)) == V_ASN1_CONSTRUCTED) {
        const unsigned char* q = p;
        if (const ossl::Asn1ObjectPtr obj{d2i_ASN1_OBJECT(nullptr, &q, len)}) {
          char buf[128];
          if (OBJ_obj2txt(buf, sizeof buf, obj.get(), 1) > 0) text = buf;
        }
      }
    }
  }
  ERR_clear_error();
  return text;
}

}  // namespace korvel::capi
