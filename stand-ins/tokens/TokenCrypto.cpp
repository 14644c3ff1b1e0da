// The GOST engine and the RSA method for keys of another module use OpenSSL's engine and
// RSA_METHOD interfaces, deprecated in OpenSSL 3 but the way the GOST engine is driven.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "TokenCrypto.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <mutex>

namespace korvel::tokens {

namespace {

// The GOST engine's own control code for a key's parameter set.
constexpr int kCtrlGostParamset = EVP_PKEY_ALG_CTRL + 1;

ENGINE* GEngine = nullptr;

// Loads the gost engine once per process through call_once, and later calls, concurrent ones
// included, return the same handle or null. Callers that only decode keys, certificates or digests
// call it for its side effect of registering the engine's methods and ignore the result.
ENGINE* Engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    ENGINE* e = ENGINE_by_id("gost");
    if (!e) {
      // A missing engine is not an error for callers, so the failed lookup is cleared from the
      // error queue rather than left to appear in a later ErrorText() message.
      ERR_clear_error();
      return;
    }
    if (!ENGINE_init(e)) {
      // ENGINE_by_id handed out a reference that must be released when initialisation fails, or
      // the engine object would be kept alive with no holder.
      ENGINE_free(e);
      ERR_clear_error();
      return;
    }
    // Key formats and key methods must be known to OpenSSL's decoders (certificates,
    // PEM keys); operations themselves get the engine handed over.
    ENGINE_register_pkey_asn1_meths(e);
    ENGINE_register_pkey_meths(e);
    // Set last, so a non-null handle means the engine was found and initialised. It is never
    // released here and lives for the process.
    GEngine = e;
  });
  return GEngine;
}

// Drains OpenSSL's error queue for this thread and joins the entries' texts with "; ". The queue
// is empty afterwards, and the result is empty when nothing was queued.
std::string ErrorText() {
  std::string s;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    if (!s.empty()) s += "; ";
    s += b;
  }
  return s;
}

// Copies the whole contents of a memory BIO. A BIO with no data gives an empty string, and the BIO
// keeps ownership of its bytes.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Writes two uppercase hex digits per byte, with sep between bytes when it is given. Bytes 0x0A,
// 0xFF give "0A:FF" with ":" and "0AFF" with a null sep.
std::string HexUpper(const unsigned char* p, size_t n, const char* sep) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i && sep) s += sep;
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Private-encrypt hook of the external RSA method. It forwards the input bytes to the
// TExternalSign callback stored as the key's app data and copies its answer into to. Only PKCS#1
// v1.5 padding is accepted, so the callback must pad and apply the private key itself. Any refusal
// returns -1, which OpenSSL treats as failure.
int ExternalPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  auto* sign = static_cast<TExternalSign*>(RSA_get_app_data(rsa));
  if (!sign || padding != RSA_PKCS1_PADDING) return -1;
  std::string out;
  if (!(*sign)(std::string(reinterpret_cast<const char*>(from), static_cast<size_t>(flen)), out)) return -1;
  // The output buffer holds RSA_size bytes, so a 2048-bit key allows at most 256 bytes of answer.
  if (out.size() > static_cast<size_t>(RSA_size(rsa))) return -1;
  std::memcpy(to, out.data(), out.size());
  return static_cast<int>(out.size());
}

// Built once on first use: a copy of OpenSSL's default RSA method with only private encryption
// replaced, so public operations such as verification still run the default code. The one method
// is shared by every external key.
RSA_METHOD* ExternalMethod() {
  static RSA_METHOD* m = [] {
    RSA_METHOD* x = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set1_name(x, "korvel external token key");
    RSA_meth_set_priv_enc(x, ExternalPrivEnc);
    return x;
  }();
  return m;
}

// Clearing ASN1_STRFLGS_ESC_MSB prints bytes above 0x7F as they are, so UTF-8 names stay readable
// instead of turning into escapes.
std::string NameOneline(X509_NAME* n) {
  ossl::BioPtr b(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  return BioText(b.get());
}

std::string TimeText(const ASN1_TIME* t) {
  ossl::BioPtr b(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(b.get(), t);
  return BioText(b.get());
}

// Calls an i2d-style encoder with a pointer to null, so the encoder allocates the output itself.
// The DER is copied into a string and OpenSSL's buffer is freed. A zero or negative length gives
// an empty string, which callers treat as failure.
template <class F>
std::string ToDer(F f) {
  unsigned char* p = nullptr;
  int n = f(&p);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

}  // namespace

// Triggers the engine load on first call and reports whether it succeeded.
bool GostAvailable() { return Engine() != nullptr; }

// Returns null on any failure, with the error queue cleared, so callers get no reason.
ossl::PKeyPtr GenerateRsa(int bits) {
  ossl::PKeyCtxPtr c(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* k = nullptr;
  if (!c || EVP_PKEY_keygen_init(c.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), bits) <= 0 ||
      EVP_PKEY_keygen(c.get(), &k) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return ossl::PKeyPtr(k);
}

// paramOid may be a dotted OID or a name OpenSSL knows. An unknown key kind or parameter set
// returns null before any context is made.
ossl::PKeyPtr GenerateGost(TKeyKind kind, const std::string& paramOid) {
  ENGINE* e = Engine();
  if (!e) return nullptr;
  int nid = kind == TKeyKind::Gost2001       ? NID_id_GostR3410_2001
            : kind == TKeyKind::Gost2012_256 ? NID_id_GostR3410_2012_256
            : kind == TKeyKind::Gost2012_512 ? NID_id_GostR3410_2012_512
                                             : NID_undef;
  int param = OBJ_txt2nid(paramOid.c_str());
  if (nid == NID_undef || param == NID_undef) return nullptr;
  ossl::PKeyCtxPtr c(EVP_PKEY_CTX_new_id(nid, e));
  EVP_PKEY* k = nullptr;
  // The parameter set must be given between keygen_init and keygen. The control code belongs to
  // the engine, so the call only works on an engine-backed context.
  if (!c || EVP_PKEY_keygen_init(c.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl(c.get(), nid, EVP_PKEY_OP_KEYGEN | EVP_PKEY_OP_PARAMGEN, kCtrlGostParamset, param, nullptr) <= 0 ||
      EVP_PKEY_keygen(c.get(), &k) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return ossl::PKeyPtr(k);
}

// Writes unencrypted PEM, with no cipher and no passphrase, and returns an empty string when
// writing fails.
std::string PrivateToPem(EVP_PKEY* k) {
  ossl::BioPtr b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr)) return {};
  return BioText(b.get());
}

ossl::PKeyPtr PrivateFromPem(const std::string& pem) {
  // Loading the engine first registers its key decoders, so GOST private keys in PEM can be
  // parsed. Unreadable input gives null.
  Engine();
  ossl::BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::PKeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return k;
}

std::string PublicToDer(EVP_PKEY* k) {
  return ToDer([k](unsigned char** p) { return i2d_PUBKEY(k, p); });
}

ossl::PKeyPtr PublicFromDer(const std::string& der) {
  // Same as PrivateFromPem, for SubjectPublicKeyInfo DER.
  Engine();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::PKeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return k;
}

// Maps the key's base type. Any other type, for example an EC or Ed25519 key, gives None.
TKeyKind KindOf(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return TKeyKind::Rsa;
    case NID_id_GostR3410_2001: return TKeyKind::Gost2001;
    case NID_id_GostR3410_2012_256: return TKeyKind::Gost2012_256;
    case NID_id_GostR3410_2012_512: return TKeyKind::Gost2012_512;
    default: return TKeyKind::None;
  }
}

// Reads the key as an EC_KEY and returns X then Y, each little-endian and zero-padded. The result
// is empty when the key has no EC data or no public point.
std::string GostPublicValue(EVP_PKEY* k) {
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(k));
  if (!ec) return {};
  const EC_GROUP* g = EC_KEY_get0_group(ec);
  const EC_POINT* pt = EC_KEY_get0_public_key(ec);
  ossl::BignumPtr x(BN_new()), y(BN_new());
  if (!g || !pt || !EC_POINT_get_affine_coordinates(g, pt, x.get(), y.get(), nullptr)) return {};
  // For a 2001 or 2012-256 key half is 32, so the output is 64 bytes. A 2012-512 key gives 128
  // bytes.
  int half = KindOf(k) == TKeyKind::Gost2012_512 ? 64 : 32;
  std::string out(static_cast<size_t>(2 * half), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  BN_bn2lebinpad(x.get(), o, half);
  BN_bn2lebinpad(y.get(), o + half, half);
  return out;
}

// Gives the modulus and exponent as minimal big-endian bytes; exponent 65537 comes out as 01 00
// 01. A component the key lacks is returned empty.
void RsaPublicParts(EVP_PKEY* k, std::string& modulus, std::string& exponent) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(k, "n", &n);
  EVP_PKEY_get_bn_param(k, "e", &e);
  // Takes ownership of the BIGNUMs that EVP_PKEY_get_bn_param allocated, so they are freed on
  // return.
  ossl::BignumPtr nn(n), ee(e);
  auto bytes = [](const BIGNUM* b) {
    std::string s(static_cast<size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
    return s;
  };
  modulus = n ? bytes(n) : std::string();
  exponent = e ? bytes(e) : std::string();
}

// With no sign callback, ExternalRsaKey builds an ordinary public-only RSA key.
ossl::PKeyPtr RsaPublicFromParts(const std::string& modulus, const std::string& exponent) {
  return ExternalRsaKey(modulus, exponent, nullptr);
}

// With sign given, the key uses the external method and its private operation goes to *sign. Only
// the raw pointer is stored, so the callback must outlive the key. Inputs are big-endian bytes, as
// RsaPublicParts produces them.
ossl::PKeyPtr ExternalRsaKey(const std::string& modulus, const std::string& exponent, TExternalSign* sign) {
  RSA* rsa = sign ? RSA_new_method(nullptr) : RSA_new();
  if (!rsa) return nullptr;
  if (sign) {
    RSA_set_method(rsa, ExternalMethod());
    RSA_set_app_data(rsa, sign);
  }
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()), static_cast<int>(exponent.size()), nullptr);
  // RSA_set0_key takes ownership of n and e only on success. On failure they are freed here along
  // with rsa.
  if (!n || !e || !RSA_set0_key(rsa, n, e, nullptr)) {
    BN_free(n);
    BN_free(e);
    RSA_free(rsa);
    return nullptr;
  }
  ossl::PKeyPtr k(EVP_PKEY_new());
  // EVP_PKEY_assign_RSA takes ownership of rsa only when it succeeds, hence the explicit free on
  // failure.
  if (!k || !EVP_PKEY_assign_RSA(k.get(), rsa)) {
    RSA_free(rsa);
    return nullptr;
  }
  return k;
}

// Upper bound on signature length, used to size buffers: the modulus size for RSA, 64 bytes for
// 2001 and 2012-256, 128 for 2012-512, and 0 for an unknown key.
size_t SignatureSize(EVP_PKEY* k) {
  switch (KindOf(k)) {
    case TKeyKind::Rsa: return static_cast<size_t>(EVP_PKEY_get_size(k));
    case TKeyKind::Gost2012_512: return 128;
    case TKeyKind::None: return 0;
    default: return 64;
  }
}

// Signs in as given, without hashing it: for RSA it is the data to be padded, for GOST it is the
// hash. The first sign call only reports the maximum length. The second signs into a buffer of
// that size, which is then shrunk to the real length.
bool SignRaw(EVP_PKEY* k, const std::string& in, std::string& out) {
  ossl::PKeyCtxPtr c(EVP_PKEY_CTX_new(k, nullptr));
  if (!c || EVP_PKEY_sign_init(c.get()) <= 0) {
    ERR_clear_error();
    return false;
  }
  // PKCS#1 v1.5 is set explicitly because the external method's hook rejects every other padding.
  if (KindOf(k) == TKeyKind::Rsa && EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) <= 0) {
    ERR_clear_error();
    return false;
  }
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  if (EVP_PKEY_sign(c.get(), nullptr, &n, p, in.size()) <= 0) {
    ERR_clear_error();
    return false;
  }
  out.assign(n, '\0');
  if (EVP_PKEY_sign(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, p, in.size()) <= 0) {
    ERR_clear_error();
    return false;
  }
  out.resize(n);
  return true;
}

// Looks the digest up by name after loading the engine, so GOST hash names resolve when it is
// present. An unknown name returns false.
bool Digest(const std::string& mdName, const std::string& in, std::string& out) {
  Engine();
  const EVP_MD* md = EVP_get_digestbyname(mdName.c_str());
  if (!md) return false;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!EVP_Digest(in.data(), in.size(), buf, &n, md, nullptr)) {
    ERR_clear_error();
    return false;
  }
  out.assign(reinterpret_cast<char*>(buf), n);
  return true;
}

// Chooses the hash paired with each key kind for CMS, requests and certificates. The GOST digests
// come from the engine, so they are null when it is not loaded, as is the result for None.
const EVP_MD* DigestFor(TKeyKind kind) {
  Engine();
  switch (kind) {
    case TKeyKind::Rsa: return EVP_sha256();
    case TKeyKind::Gost2001: return EVP_get_digestbynid(NID_id_GostR3411_94);
    case TKeyKind::Gost2012_256: return EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    case TKeyKind::Gost2012_512: return EVP_get_digestbynid(NID_id_GostR3411_2012_512);
    default: return nullptr;
  }
}

// Loads the engine first so certificates with GOST keys decode. Unreadable DER gives null.
ossl::X509Ptr CertFromDer(const std::string& der) {
  Engine();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return x;
}

std::string CertSubjectDer(X509* x) {
  return ToDer([x](unsigned char** p) { return i2d_X509_NAME(X509_get_subject_name(x), p); });
}
std::string CertIssuerDer(X509* x) {
  return ToDer([x](unsigned char** p) { return i2d_X509_NAME(X509_get_issuer_name(x), p); });
}
std::string CertSerialDer(X509* x) {
  return ToDer([x](unsigned char** p) { return i2d_ASN1_INTEGER(X509_get_serialNumber(x), p); });
}

// Builds the CMS in partial mode so the signer and extra certificates can be added before
// CMS_final hashes the data and signs. With detached set, the content is left out of the output.
// Any failure, including empty DER, returns false with the queued OpenSSL errors in error.
bool CmsSign(EVP_PKEY* key, X509* cert, const std::vector<X509*>& extra, const std::string& data, bool detached,
             std::string& out, std::string& error) {
  const EVP_MD* md = DigestFor(KindOf(key));
  if (!md) {
    error = "no digest for this key";
    return false;
  }
  // CMS_BINARY keeps the data byte for byte, with no newline conversion. CMS_NOSMIMECAP leaves out
  // the S/MIME capabilities attribute.
  unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | (detached ? CMS_DETACHED : 0);
  ossl::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
  bool ok = cms && CMS_add1_signer(cms.get(), cert, key, md, flags) != nullptr;
  // ok short-circuits, so once a step fails no further certificate is added and CMS_final is
  // skipped.
  for (X509* x : extra) ok = ok && CMS_add1_cert(cms.get(), x) > 0;
  ossl::BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  ok = ok && CMS_final(cms.get(), in.get(), nullptr, flags) > 0;
  if (ok) out = ToDer([&cms](unsigned char** p) { return i2d_CMS_ContentInfo(cms.get(), p); });
  if (!ok || out.empty()) {
    error = ErrorText();
    return false;
  }
  return true;
}

// pub goes into the request and signer signs it, so the two keys may differ. Subject entries are
// added in the given order as UTF-8 strings. Every failure returns false with a message plus the
// queued OpenSSL errors.
bool MakeCsr(EVP_PKEY* pub, EVP_PKEY* signer, const std::vector<std::pair<std::string, std::string>>& subject,
             const std::vector<std::pair<std::string, std::string>>& extensions, std::string& out, std::string& error) {
  const EVP_MD* md = DigestFor(KindOf(signer));
  ossl::X509ReqPtr req(X509_REQ_new());
  // Version 0 is the only version PKCS#10 defines.
  if (!md || !req || !X509_REQ_set_version(req.get(), 0) || !X509_REQ_set_pubkey(req.get(), pub)) {
    error = "cannot start the request: " + ErrorText();
    return false;
  }
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  for (auto& [oid, value] : subject) {
    // The 0 lets short names such as "CN" be used as well as dotted OIDs.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 0);
    bool ok = obj && X509_NAME_add_entry_by_OBJ(name, obj, V_ASN1_UTF8STRING,
                                                reinterpret_cast<const unsigned char*>(value.data()),
                                                static_cast<int>(value.size()), -1, 0);
    ASN1_OBJECT_free(obj);
    if (!ok) {
      error = "bad subject entry " + oid + ": " + ErrorText();
      return false;
    }
  }
  if (!extensions.empty()) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509V3_CTX ctx;
    // There is no issuer or subject certificate, and the request is the subject. With no config
    // database, extension values cannot refer to config sections.
    X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
    X509V3_set_ctx_nodb(&ctx);
    for (auto& [ename, given] : extensions) {
      // Texts of a generic ASN1 value are UTF-8 here; OpenSSL would read them as Latin-1
      // and encode every byte again unless told the format.
      std::string value = given;
      // "critical,ASN1:UTF8String:ab" gives at = 9 and becomes
      // "critical,ASN1:FORMAT:UTF8,UTF8String:ab". A value that already names FORMAT: is left
      // unchanged.
      size_t at = value.rfind("critical,", 0) == 0 ? 9 : 0;
      if (value.compare(at, 5, "ASN1:") == 0 && value.find("FORMAT:", at) == std::string::npos)
        value.insert(at + 5, "FORMAT:UTF8,");
      X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, ename.c_str(), value.c_str());
      if (!ext) {
        error = "bad extension " + ename + ": " + ErrorText();
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        return false;
      }
      sk_X509_EXTENSION_push(exts, ext);
    }
    // The stack is freed whether or not adding succeeded.
    int ok = X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) {
      error = "cannot add the extensions: " + ErrorText();
      return false;
    }
  }
  // Signing comes last because the signature covers the subject, key and extensions set above.
  if (X509_REQ_sign(req.get(), signer, md) <= 0) {
    error = "cannot sign the request: " + ErrorText();
    return false;
  }
  out = ToDer([&req](unsigned char** p) { return i2d_X509_REQ(req.get(), p); });
  return !out.empty();
}

// Builds a text summary for display, with a 1-based version, so a stored 2 prints as "3".
std::string CertInfoText(X509* x) {
  std::string t;
  t += "Version: " + std::to_string(X509_get_version(x) + 1) + "\n";
  ossl::BignumPtr sn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
  std::string serial(sn ? static_cast<size_t>(BN_num_bytes(sn.get())) : 0, '\0');
  if (sn) BN_bn2bin(sn.get(), reinterpret_cast<unsigned char*>(serial.data()));
  // A zero serial has no bytes, so one zero byte is printed instead, giving "00".
  if (serial.empty()) serial.assign(1, '\0');
  t += "Serial Number: " + HexUpper(reinterpret_cast<const unsigned char*>(serial.data()), serial.size(), ":") + "\n";
  t += "Issuer: " + NameOneline(X509_get_issuer_name(x)) + "\n";
  t += "Subject: " + NameOneline(X509_get_subject_name(x)) + "\n";
  t += "Not Before: " + TimeText(X509_get0_notBefore(x)) + "\n";
  t += "Not After: " + TimeText(X509_get0_notAfter(x)) + "\n";
  EVP_PKEY* k = X509_get0_pubkey(x);
  TKeyKind kind = k ? KindOf(k) : TKeyKind::None;
  if (kind == TKeyKind::Rsa) {
    t += "Key algorithm: RSA " + std::to_string(EVP_PKEY_get_bits(k)) + " bits\n";
  } else if (kind != TKeyKind::None) {
    // The value is X then Y, each little-endian, so reversing it gives Y then X, each big-endian.
    // For a 64-byte value, reversed bytes 0–31 are Y and bytes 32–63 are X.
    std::string v = GostPublicValue(k);
    size_t half = v.size() / 2;
    std::string xb(v.rbegin() + static_cast<long>(half), v.rend());  // X big-endian
    std::string yb(v.rbegin(), v.rbegin() + static_cast<long>(half));  // Y big-endian
    t += "Public key:\n";
    t += "X: " + HexUpper(reinterpret_cast<const unsigned char*>(xb.data()), xb.size(), nullptr) + "\n";
    t += "Y: " + HexUpper(reinterpret_cast<const unsigned char*>(yb.data()), yb.size(), nullptr) + "\n";
  }
  // Clears errors left behind by printing or key inspection so they don't reach a later
  // ErrorText().
  ERR_clear_error();
  return t;
}

// Turns the DER of an OBJECT IDENTIFIER, tag included, into numeric dotted text. Bad input gives
// an empty string, as does text that needs 128 bytes or more, since OBJ_obj2txt returns the full
// length.
std::string OidFromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
  if (!o) {
    ERR_clear_error();
    return {};
  }
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  ASN1_OBJECT_free(o);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf) : std::string();
}

std::string OidToDer(const std::string& dotted) {
  // The 1 accepts only dotted numeric text, not names.
  ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
  if (!o) {
    ERR_clear_error();
    return {};
  }
  std::string der = ToDer([o](unsigned char** p) { return i2d_ASN1_OBJECT(o, p); });
  ASN1_OBJECT_free(o);
  return der;
}

// fromDays and toDays are offsets from now in days, so -1 and 365 give a certificate valid from
// yesterday for a year. Version 2 marks X.509 v3. The issuer is the subject, and the key signs
// with its own digest. Only a missing digest or a signing failure gives null.
ossl::X509Ptr MakeSelfSigned(EVP_PKEY* key, const std::string& commonName, long serial, long fromDays, long toDays) {
  const EVP_MD* md = DigestFor(KindOf(key));
  ossl::X509Ptr x(X509_new());
  if (!md || !x) return nullptr;
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), toDays * 86400);
  X509_NAME* n = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), n);
  X509_set_pubkey(x.get(), key);
  if (!X509_sign(x.get(), key, md)) {
    ERR_clear_error();
    return nullptr;
  }
  return x;
}

std::string CertToDer(X509* x) {
  return ToDer([x](unsigned char** p) { return i2d_X509(x, p); });
}

// Requires now to lie strictly between notBefore and notAfter. A time that cannot be compared
// yields 0, and so false.
bool CertCurrentlyValid(X509* x) {
  return X509_cmp_current_time(X509_get0_notBefore(x)) < 0 && X509_cmp_current_time(X509_get0_notAfter(x)) > 0;
}

}  // namespace korvel::tokens
