// Provider contexts, keys, hashes, signatures and key blobs.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/TextBasics.h"
#include "stand-ins/cryptoapi/CapiAsn1.h"
#include "stand-ins/cryptoapi/CapiContainers.h"
#include "stand-ins/cryptoapi/CapiGostAgree.h"

using namespace korvel::capi;
namespace w = wincrypt;
namespace ossl = korvel::ossl;

namespace korvel::capi {

namespace {

constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
constexpr DWORD SCARD_E_NO_SUCH_CERTIFICATE = 0x8010002C;
// Magic numbers of the GOST blobs (our own layout, see PublicBlob / PrivateBlob).
constexpr DWORD GOST_PUBLIC_MAGIC = 0x31534F47;   // "GOS1"
constexpr DWORD GOST_PRIVATE_MAGIC = 0x32534F47;  // "GOS2"
// Number of leading SHA-256 bytes used as check bytes. They end GOST private blobs and symmetric
// wrap blobs, and imports compare them with memcmp before trusting the decoded key.
constexpr size_t kCheckLen = 8;

// The class decides which lookups a row can answer. KeyAlg and SpecOfAlg take Signature and
// Exchange rows, CryptGenKey and CryptDeriveKey take Cipher rows, and CryptCreateHash takes Hash
// rows.
enum class AlgClass { Hash, Signature, Exchange, Cipher };

// One row of kAlgs. Bits goes out as dwBitLen in PP_ENUMALGS, and Name is copied, truncated to
// fit, into szName.
struct AlgInfo {
  ALG_ID Id;
  DWORD Bits;
  const char* Name;
  AlgClass Class;
  // Provider types that offer it: bit 0 type 1, bit 1 type 24, bit 2 type 75, bit 3 type
  // 80, bit 4 type 81.
  unsigned Types;
};

// Single-bit masks combined into AlgInfo::Types. TRSA makes a row visible to both type 1 and type
// 24, so MD5 answers for either while SHA-256 (T24 only) answers for type 24 alone.
constexpr unsigned T1 = 1, T24 = 2, T75 = 4, T80 = 8, T81 = 16, TRSA = T1 | T24;

// What each provider type implements, in PP_ENUMALGS order.
const AlgInfo kAlgs[] = {
    {w::CALG_MD5, 128, "MD5", AlgClass::Hash, TRSA},
    {w::CALG_SHA1, 160, "SHA-1", AlgClass::Hash, TRSA},
    {w::CALG_SHA_256, 256, "SHA-256", AlgClass::Hash, T24},
    {w::CALG_SHA_384, 384, "SHA-384", AlgClass::Hash, T24},
    {w::CALG_SHA_512, 512, "SHA-512", AlgClass::Hash, T24},
    {w::CALG_RC4, 128, "RC4", AlgClass::Cipher, TRSA},
    {w::CALG_RC2, 128, "RC2", AlgClass::Cipher, TRSA},
    {w::CALG_DES, 56, "DES", AlgClass::Cipher, TRSA},
    {w::CALG_AES_128, 128, "AES 128", AlgClass::Cipher, T24},
    {w::CALG_AES_192, 192, "AES 192", AlgClass::Cipher, T24},
    {w::CALG_AES_256, 256, "AES 256", AlgClass::Cipher, T24},
    {w::CALG_RSA_SIGN, 1024, "RSA_SIGN", AlgClass::Signature, TRSA},
    {w::CALG_RSA_KEYX, 1024, "RSA_KEYX", AlgClass::Exchange, TRSA},
    {w::CALG_GR3411, 256, "GR 34.11", AlgClass::Hash, T75},
    {w::CALG_GR3411_2012_256, 256, "GR 34.11-2012 256", AlgClass::Hash, T80 | T81},
    {w::CALG_GR3411_2012_512, 512, "GR 34.11-2012 512", AlgClass::Hash, T81},
    {w::CALG_GR3410EL, 512, "GR 34.10-2001", AlgClass::Signature, T75},
    {w::CALG_DH_EL_SF, 512, "DH 34.10-2001", AlgClass::Exchange, T75},
    {w::CALG_GR3410_12_256, 512, "GR 34.10-2012 256", AlgClass::Signature, T80},
    {w::CALG_DH_GR3410_12_256_SF, 512, "DH 34.10-2012 256", AlgClass::Exchange, T80},
    {w::CALG_GR3410_12_512, 1024, "GR 34.10-2012 512", AlgClass::Signature, T81},
    {w::CALG_DH_GR3410_12_512_SF, 1024, "DH 34.10-2012 512", AlgClass::Exchange, T81},
};

// Maps a provider type to its mask bit. A type not listed gets T1 when IsPretendRsaType accepts
// it, so it sees the type-1 rows. Otherwise it gets 0, and FindAlg, KeyAlg and PP_ENUMALGS then
// find nothing for it. Example: type 24 gives 2, so the SHA-256 row matches but the GR 34.11 row
// (T75) does not.
unsigned TypeBit(DWORD type) {
  switch (type) {
    case 1: return T1;
    case 24: return T24;
    case 75: return T75;
    case 80: return T80;
    case 81: return T81;
    default: return IsPretendRsaType(type) ? T1 : 0;
  }
}

// Returns the first row with this ALG_ID that the provider type offers, or nullptr. Callers use
// the null to refuse algorithms that OpenSSL could run but this provider type does not list.
const AlgInfo* FindAlg(DWORD type, ALG_ID id) {
  for (const auto& a : kAlgs)
    if (a.Id == id && (a.Types & TypeBit(type))) return &a;
  return nullptr;
}

// The asymmetric ALG_ID of a key spec on a provider type.
ALG_ID KeyAlg(DWORD type, DWORD spec) {
  // Scans in table order, so the first matching row of the class wins. Type 80 with AT_SIGNATURE
  // gives CALG_GR3410_12_256, and type 1 with AT_KEYEXCHANGE gives CALG_RSA_KEYX. A spec other
  // than the two AT_ values, or a type with no asymmetric rows, falls through to 0.
  for (const auto& a : kAlgs) {
    if (!(a.Types & TypeBit(type))) continue;
    if (spec == w::AT_SIGNATURE && a.Class == AlgClass::Signature) return a.Id;
    if (spec == w::AT_KEYEXCHANGE && a.Class == AlgClass::Exchange) return a.Id;
  }
  return 0;
}

// Looks only at the ALG_ID, not the provider type. Hash and cipher ids return 0, which CryptGenKey
// and CryptImportKey treat as not being a key-pair algorithm.
DWORD SpecOfAlg(ALG_ID alg) {
  for (const auto& a : kAlgs) {
    if (a.Id != alg) continue;
    if (a.Class == AlgClass::Signature) return w::AT_SIGNATURE;
    if (a.Class == AlgClass::Exchange) return w::AT_KEYEXCHANGE;
  }
  return 0;
}

// Algorithms fetched from the library's context, one per name, freed at unload.
template <class T, void (*FreeFn)(T*)>
class FetchCache {
 public:
  FetchCache() = default;
  FetchCache(const FetchCache&) = delete;
  FetchCache& operator=(const FetchCache&) = delete;
  ~FetchCache() {
    for (auto& [name, item] : FItems) FreeFn(item);
  }
  template <class Fetch>
  T* Get(const char* name, Fetch fetch) {
    std::lock_guard<std::mutex> g(FMutex);
    auto it = FItems.find(name);
    if (it != FItems.end()) return it->second;
    T* item = fetch(name);
    if (item) FItems[name] = item;
    return item;
  }

 private:
  std::mutex FMutex;
  std::map<std::string, T*> FItems;
};

// OpenSSL digest names for the RSA-family hashes. A non-null result also serves as the test that
// an ALG_ID is one of these five, as in CryptCreateHash's choice of init and
// CryptVerifySignatureW's key/hash pairing.
const char* RsaDigestName(ALG_ID alg) {
  switch (alg) {
    case w::CALG_MD5: return "MD5";
    case w::CALG_SHA1: return "SHA1";
    case w::CALG_SHA_256: return "SHA256";
    case w::CALG_SHA_384: return "SHA384";
    case w::CALG_SHA_512: return "SHA512";
    default: return nullptr;
  }
}

// Ids outside the RSA family go to GostDigest. When it yields null, PP_ENUMALGS hides that hash
// row and CryptCreateHash refuses it.
const EVP_MD* DigestOf(ALG_ID alg) {
  if (const char* n = RsaDigestName(alg)) return FetchedMd(n);
  return GostDigest(alg);
}

// Little endian, low byte first: 0x00000102 appends 02 01 00 00. This matches GetDword and the
// platform blob layout.
void PutDword(Bytes& b, DWORD v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// p[3] is widened to DWORD before the 24-bit shift, so a top byte of 0x80 or more does not shift
// into the sign bit of an int.
DWORD GetDword(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// Writes the 8-byte BLOBHEADER: type, version, two reserved zero bytes, then the ALG_ID.
// CryptImportKey reads the type at byte 0, the version at byte 1, the ALG_ID at byte 4 and the
// body from byte 8.
void PutHeader(Bytes& b, BYTE type, ALG_ID alg) {
  b.push_back(type);
  b.push_back(w::CUR_BLOB_VERSION);
  b.push_back(0);
  b.push_back(0);
  PutDword(b, alg);
}

// Only the first kCheckLen of the 32 SHA-256 bytes are kept. They tell a wrong unwrapping key or a
// damaged body apart from a good one before the bytes are used as a key.
Bytes CheckBytes(const Bytes& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, FetchedMd("SHA256"), nullptr);
  return Bytes(md, md + kCheckLen);
}

bool IsRsaKey(EVP_PKEY* k) { return EVP_PKEY_is_a(k, "RSA"); }

// Appends exactly width bytes, little endian and zero-padded at the high end. When the parameter
// is missing the slot stays all zero, so the fixed offsets of later fields do not shift. The
// secret-bignum holder is used because private factors pass through here.
void PutBn(Bytes& b, EVP_PKEY* k, const char* name, size_t width) {
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(k, name, &raw);
  const ossl::SecretBignumPtr bn(raw);
  size_t at = b.size();
  b.resize(at + width);
  if (bn) BN_bn2lebinpad(bn.get(), b.data() + at, static_cast<int>(width));
}

// Returns an empty vector when encoding fails. It clears the error queue so a failure here does
// not show up in a later OpenSSL call's error check.
Bytes SpkiDer(EVP_PKEY* k) {
  Bytes out;
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  ERR_clear_error();
  return out;
}

// PUBLICKEYBLOB. RSA: the platform's layout (BLOBHEADER, RSAPUBKEY "RSA1", modulus little
// endian). GOST, our own layout: BLOBHEADER, DWORD "GOS1", DWORD length, the DER
// SubjectPublicKeyInfo.
Bytes PublicBlob(EVP_PKEY* k, ALG_ID alg) {
  // Size example for a 1024-bit RSA key: 8 header + 12 (magic, bits, exponent) + 128 modulus = 148
  // bytes. A GOST blob is 8 + 8 + the SubjectPublicKeyInfo length.
  Bytes b;
  PutHeader(b, w::PUBLICKEYBLOB, alg);
  if (IsRsaKey(k)) {
    // The bit length sets every width, and bits / 8 bytes for the modulus rely on a whole number
    // of bytes.
    DWORD bits = static_cast<DWORD>(EVP_PKEY_get_bits(k));
    BIGNUM* raw = nullptr;
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &raw);
    const ossl::BignumPtr e(raw);
    PutDword(b, w::RSA1_MAGIC);
    PutDword(b, bits);
    PutDword(b, e ? static_cast<DWORD>(BN_get_word(e.get())) : 0);
    PutBn(b, k, OSSL_PKEY_PARAM_RSA_N, bits / 8);
    return b;
  }
  Bytes spki = SpkiDer(k);
  PutDword(b, GOST_PUBLIC_MAGIC);
  PutDword(b, static_cast<DWORD>(spki.size()));
  b.insert(b.end(), spki.begin(), spki.end());
  return b;
}

// PRIVATEKEYBLOB. RSA: the platform's layout (RSAPUBKEY "RSA2", then modulus, prime1,
// prime2, exponent1, exponent2, coefficient, private exponent, little endian, widths
// bits/8 and bits/16). GOST, our own layout: DWORD "GOS2", DWORD length, the PKCS#8 DER,
// then 8 check bytes (the start of its SHA-256).
Bytes PrivateBlob(EVP_PKEY* k, ALG_ID alg) {
  // Size example for a 1024-bit RSA key: 8 + 12 + 128 + 5 × 64 + 128 = 596 bytes. The field order
  // here must stay the same as the prv table in RsaFromBlob, which reads the fields back by
  // position.
  Bytes b;
  PutHeader(b, w::PRIVATEKEYBLOB, alg);
  if (IsRsaKey(k)) {
    DWORD bits = static_cast<DWORD>(EVP_PKEY_get_bits(k));
    BIGNUM* raw = nullptr;
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &raw);
    const ossl::BignumPtr e(raw);
    PutDword(b, w::RSA2_MAGIC);
    PutDword(b, bits);
    PutDword(b, e ? static_cast<DWORD>(BN_get_word(e.get())) : 0);
    PutBn(b, k, OSSL_PKEY_PARAM_RSA_N, bits / 8);
    PutBn(b, k, OSSL_PKEY_PARAM_RSA_FACTOR1, bits / 16);
    PutBn(b, k, OSSL_PKEY_PARAM_RSA_FACTOR2, bits / 16);
    PutBn(b, k, OSSL_PKEY_PARAM_RSA_EXPONENT1, bits / 16);
    PutBn(b, k, OSSL_PKEY_PARAM_RSA_EXPONENT2, bits / 16);
    PutBn(b, k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bits / 16);
    PutBn(b, k, OSSL_PKEY_PARAM_RSA_D, bits / 8);
    return b;
  }
  Bytes p8;
  {
    // The DER buffer is wiped as it is freed. The local copy p8 is cleansed once it has been
    // copied into the blob and its check bytes computed.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
    unsigned char* der = nullptr;
    int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : 0;
    if (n > 0) p8.assign(der, der + n);
    OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  PutDword(b, GOST_PRIVATE_MAGIC);
  PutDword(b, static_cast<DWORD>(p8.size()));
  b.insert(b.end(), p8.begin(), p8.end());
  // The check bytes cover only the PKCS#8 DER. GostFromBlob recomputes them over the same span.
  Bytes check = CheckBytes(p8);
  b.insert(b.end(), check.begin(), check.end());
  OPENSSL_cleanse(p8.data(), p8.size());
  return b;
}

// p points just past the BLOBHEADER. Bits must lie in 256..16384 and be a multiple of 16, so bits
// / 16 is exact. For a 2048-bit private blob, need = 12 + 256 + 5 × 128 + 256 = 1164 bytes. Any
// bytes beyond need are ignored. The public exponent is limited to the 32-bit DWORD of the header.
ossl::PKeyPtr RsaFromBlob(const uint8_t* p, size_t len, bool priv) {
  if (len < 12) return nullptr;
  DWORD magic = GetDword(p), bits = GetDword(p + 4), e = GetDword(p + 8);
  if (magic != (priv ? w::RSA2_MAGIC : w::RSA1_MAGIC) || bits < 256 || bits > 16384 || bits % 16)
    return nullptr;
  size_t n8 = bits / 8, n16 = bits / 16;
  size_t need = 12 + n8 + (priv ? 5 * n16 + n8 : 0);
  if (len < need) return nullptr;
  const uint8_t* q = p + 12;
  struct Part {
    const char* Name;
    size_t Width;
  };
  const Part pub[] = {{OSSL_PKEY_PARAM_RSA_N, n8}};
  const Part prv[] = {{OSSL_PKEY_PARAM_RSA_N, n8},         {OSSL_PKEY_PARAM_RSA_FACTOR1, n16},
                      {OSSL_PKEY_PARAM_RSA_FACTOR2, n16},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, n16},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT2, n16}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, n16},
                      {OSSL_PKEY_PARAM_RSA_D, n8}};
  ossl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // keep holds each BIGNUM alive until OSSL_PARAM_BLD_to_param has turned the pushed values into
  // params, since the builder refers to them until then.
  std::vector<ossl::BignumPtr> keep;
  ossl::BignumPtr ebn(BN_new());
  BN_set_word(ebn.get(), e);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, ebn.get());
  const Part* parts = priv ? prv : pub;
  size_t count = priv ? 7 : 1;
  // Walks the body in blob order, advancing q by each field's width, so the layout must stay the
  // same as in PrivateBlob. Private numbers are flagged constant-time before use.
  for (size_t i = 0; i < count; ++i) {
    keep.emplace_back(BN_lebin2bn(q, static_cast<int>(parts[i].Width), nullptr));
    q += parts[i].Width;
    if (priv) BN_set_flags(keep.back().get(), BN_FLG_CONSTTIME);
    OSSL_PARAM_BLD_push_BN(bld.get(), parts[i].Name, keep.back().get());
  }
  const ossl::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  bld.reset();
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(LibCtx(), "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
    EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get());
  ossl::PKeyPtr out(key);
  // The pairwise check is the only thing that turns a wrongly decrypted private blob into a null
  // result. Without it, garbage numbers of the right length would import as a key.
  if (out && priv) {
    // A blob decrypted with the wrong key gives numbers that are no key pair.
    ossl::PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(LibCtx(), out.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) out.reset();
  }
  ERR_clear_error();
  return out;
}

// p points past the BLOBHEADER. Testing n against len - 8 only after len >= 8 is known cannot
// wrap. A private blob also needs kCheckLen bytes after the DER. Example: len 100 and n 90 leave 2
// bytes, fewer than 8, so the blob is refused.
ossl::PKeyPtr GostFromBlob(const uint8_t* p, size_t len, bool priv) {
  if (len < 8 || GetDword(p) != (priv ? GOST_PRIVATE_MAGIC : GOST_PUBLIC_MAGIC)) return nullptr;
  DWORD n = GetDword(p + 4);
  if (n > len - 8 || (priv && len - 8 - n < kCheckLen)) return nullptr;
  Bytes der(p + 8, p + 8 + n);
  // The check bytes are compared before any PKCS#8 decoding. The clear DER copy is cleansed
  // whether or not decoding succeeds.
  if (priv) {
    Bytes check = CheckBytes(der);
    if (std::memcmp(check.data(), p + 8 + n, kCheckLen) != 0) return nullptr;
    ossl::PKeyPtr key = DecodePkcs8(der);
    OPENSSL_cleanse(der.data(), der.size());
    return key;
  }
  const unsigned char* q = der.data();
  ossl::PKeyPtr key(d2i_PUBKEY_ex(nullptr, &q, static_cast<long>(der.size()), LibCtx(), nullptr));
  ERR_clear_error();
  return key;
}

// An imported key must be of the provider type's own family. RSA types take only RSA keys, and
// GOST types take only keys whose GOST kind equals the type's.
bool SameBits(EVP_PKEY* k, DWORD type) {
  if (IsRsaType(type)) return IsRsaKey(k);
  return GostKindOf(k) == GostKindOfType(type);
}

// Signatures cross the API in the opposite byte order from OpenSSL's, so CryptSignHashW reverses
// before output and CryptVerifySignatureW reverses on input.
Bytes Reverse(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// Writes the DWORD in host byte order as 4 bytes.
BOOL PutDwordOut(DWORD v, BYTE* out, DWORD* len) { return PutBytes(&v, sizeof v, out, len); }

// The length counts the terminating zero, so "abc" is written as 4 bytes.
BOOL PutText(const std::string& s, BYTE* out, DWORD* len) {
  return PutBytes(s.c_str(), s.size() + 1, out, len);
}

// Length of a DER element from its header; 0 when the header is not sound.
size_t DerLength(const BYTE* p) {
  if (!p || p[0] != 0x30) return 0;
  if (p[1] < 0x80) return 2 + p[1];
  int n = p[1] & 0x7F;
  if (n < 1 || n > 4) return 0;
  size_t len = 0;
  for (int i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
  return 2 + n + len;
}

}  // namespace

const EVP_MD* FetchedMd(const char* name) {
  // Fetched once per name into the library's own context, the one place this library
  // fetches digests by name. The context is made before the cache, so the cache is gone
  // before the context at unload.
  OSSL_LIB_CTX* ctx = LibCtx();
  static FetchCache<EVP_MD, EVP_MD_free> cache;
  // The lambda captures the context pointer taken before the static cache is built, which fixes
  // the order described above.
  return cache.Get(name, [ctx](const char* n) { return EVP_MD_fetch(ctx, n, nullptr); });
}

ossl::PKeyPtr GostPublicFromBlob(const uint8_t* body, size_t len) { return GostFromBlob(body, len, false); }

// After the first success Value is fixed, and later calls return true without touching Ctx.
// CryptSetHashParam with HP_HASHVAL sets Final itself, so a given value is then never overwritten.
// CryptHashData refuses data once Final is set.
bool Hash::Finish() {
  if (Final) return true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(Ctx.get(), md, &len) != 1) return false;
  Value.assign(md, md + len);
  Final = true;
  return true;
}

// defaultLen is in bytes: 16 unless the case sets it, so DES 8, AES-192 24, AES-256 32.
// CALG_PRO_EXPORT maps to RC4 but has no kAlgs row. CryptGenKey and CryptDeriveKey therefore
// refuse it through FindAlg, while KP_ALGID and wrap-blob import, which ask CipherOf only, accept
// it.
const EVP_CIPHER* CipherOf(ALG_ID alg, size_t* defaultLen) {
  const char* name = nullptr;
  size_t len = 16;
  switch (alg) {
    case w::CALG_RC4: name = "RC4"; break;
    case w::CALG_RC2: name = "RC2-CBC"; break;
    case w::CALG_DES: name = "DES-CBC"; len = 8; break;
    case w::CALG_AES_128: name = "AES-128-CBC"; break;
    case w::CALG_AES_192: name = "AES-192-CBC"; len = 24; break;
    case w::CALG_AES_256: name = "AES-256-CBC"; len = 32; break;
    case w::CALG_PRO_EXPORT: name = "RC4"; break;
    default: return nullptr;
  }
  if (defaultLen) *defaultLen = len;
  OSSL_LIB_CTX* ctx = LibCtx();
  static FetchCache<EVP_CIPHER, EVP_CIPHER_free> cache;
  // Each cipher name is fetched once into the library's context and kept by the function's own
  // static cache.
  return cache.Get(name, [ctx](const char* n) { return EVP_CIPHER_fetch(ctx, n, nullptr); });
}

namespace {

// Initialises in two steps. The first sets only the cipher and direction, so the key length can
// then be set for variable-length ciphers such as RC4 and RC2. The second loads the key and an
// all-zero IV, with -1 keeping the direction. A key whose Alg is no cipher gives null.
ossl::CipherCtxPtr NewCipherCtx(const Key& key, bool encrypt) {
  const EVP_CIPHER* c = CipherOf(key.Alg);
  if (!c) return nullptr;
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  unsigned char iv[EVP_MAX_IV_LENGTH] = {};
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), c, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.Sym.size())) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key.Sym.data(), iv, -1, nullptr) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

}  // namespace

// One-shot transform with padding. The extra 32 bytes leave room for the padding block a block
// cipher adds, and out is then trimmed to what was produced. Any failure, such as a bad padding on
// decrypt under the wrong key, returns false with the error queue cleared.
bool CipherAll(const Key& key, bool encrypt, const Bytes& in, Bytes& out) {
  ossl::CipherCtxPtr ctx = NewCipherCtx(key, encrypt);
  if (!ctx) return false;
  out.resize(in.size() + 32);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    ERR_clear_error();
    return false;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return true;
}

// Shared body of the encrypt and decrypt entry points. The cipher state in key->Stream carries
// over between non-final calls, so data split over several calls chains as one message. The state
// is rebuilt when the direction changes and dropped on the final call or on failure. The key's
// mutex is held for the whole call.
BOOL DoCipher(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD flags, BYTE* data,
              DWORD* dataLen, DWORD bufLen, bool encrypt) {
  auto key = FindKey(hKey);
  if (!key) return Fail(w::ERROR_INVALID_HANDLE);
  if (!dataLen) return Fail(w::ERROR_INVALID_PARAMETER);
  if (hHash != 0) return Fail(w::NTE_BAD_HASH);
  if (flags != 0) return Fail(w::NTE_BAD_FLAGS);
  std::lock_guard<std::mutex> g(key->M);
  const EVP_CIPHER* c = key->PKey ? nullptr : CipherOf(key->Alg);
  if (!c) return Fail(w::NTE_BAD_KEY);
  size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(c));
  size_t in = *dataLen;
  // Non-final pieces must be whole blocks, since a partial block would be held back and the
  // in-place output would be shorter than the input. Stream ciphers have block size 1 and skip
  // this rule.
  if (!final && block > 1 && in % block) return Fail(w::NTE_BAD_DATA);
  size_t need = in;
  // Final encryption adds a whole padding block even to aligned input. With AES's 16-byte block,
  // 20 bytes need 32 and 32 bytes need 48.
  if (encrypt && final && block > 1) need = (in / block + 1) * block;
  if (encrypt) {
    // A null buffer is a size query that succeeds with need. A buffer that is too small also
    // reports need but fails with ERROR_MORE_DATA.
    if (!data || bufLen < need) {
      *dataLen = static_cast<DWORD>(need);
      return data ? Fail(w::ERROR_MORE_DATA) : 1;
    }
  } else if (!data) {
    return Fail(w::ERROR_INVALID_PARAMETER);
  }
  if (!key->Stream || key->StreamEncrypts != encrypt) {
    key->Stream = NewCipherCtx(*key, encrypt);
    key->StreamEncrypts = encrypt;
    if (!key->Stream) return Fail(w::NTE_BAD_KEY);
  }
  // The scratch output is sized with room for buffered and padding blocks. The result is copied
  // back over the caller's data, and the scratch is cleansed afterwards.
  Bytes out(in + 2 * block + 16);
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherUpdate(key->Stream.get(), out.data(), &n1, data, static_cast<int>(in)) == 1;
  if (ok && final) ok = EVP_CipherFinal_ex(key->Stream.get(), out.data() + n1, &n2) == 1;
  if (final) key->Stream.reset();
  ERR_clear_error();
  if (!ok) {
    key->Stream.reset();
    return Fail(w::NTE_BAD_DATA);
  }
  size_t produced = static_cast<size_t>(n1 + n2);
  std::memcpy(data, out.data(), produced);
  OPENSSL_cleanse(out.data(), out.size());
  *dataLen = static_cast<DWORD>(produced);
  return 1;
}

namespace {

// The type-25 provider keeps a user's keys in a profile, "profile://<name>", and opens the
// key of one certificate as "profile://<name>/?sn=<serial>": the serial's INTEGER content
// bytes in hexadecimal, most significant first.
constexpr DWORD kProfileProviderType = 25;
constexpr char kProfilePrefix[] = "profile://";
constexpr char kSerialMark[] = "/?sn=";

// An all-zero input becomes empty. Both callers then put back a single 0 themselves, so the serial
// zero has a non-empty form.
Bytes WithoutLeadingZeros(Bytes b) {
  auto first = std::find_if(b.begin(), b.end(), [](uint8_t v) { return v != 0; });
  b.erase(b.begin(), first);
  return b;
}

// Accepts either letter case and returns -1 for anything else, which SplitProfileSerial treats as
// a malformed serial.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "profile://<name>/?sn=<hex>" into the profile's container name and the serial
// bytes (leading zero bytes dropped, so "00C8" and "C8" name the same serial). False when
// the name has no serial part; a serial part that is no even run of hex digits gives an
// empty serial, which no certificate carries.
bool SplitProfileSerial(const std::string& name, std::string& profile, Bytes& serial) {
  const size_t prefix = sizeof kProfilePrefix - 1;
  if (name.compare(0, prefix, kProfilePrefix) != 0) return false;
  const size_t at = name.rfind(kSerialMark);
  if (at == std::string::npos || at < prefix) return false;
  profile = name.substr(0, at);
  const std::string hex = name.substr(at + sizeof kSerialMark - 1);
  serial.clear();
  if (hex.empty() || hex.size() % 2) return true;
  Bytes bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return true;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  serial = WithoutLeadingZeros(std::move(bytes));
  if (serial.empty()) serial.push_back(0);  // the serial 0 itself
  return true;
}

// The serial's content bytes of a DER certificate, leading zero bytes dropped; empty when
// the certificate cannot be read.
Bytes CertificateSerial(const Bytes& der) {
  try {
    DerReader cert(ReadWhole(der.data(), der.size(), 0x30));
    DerReader tbs(cert.Expect(0x30));
    if (tbs.PeekTag() == 0xA0) tbs.Next();
    DerItem serial = tbs.Expect(0x02);
    Bytes bytes = WithoutLeadingZeros(Bytes(serial.Body, serial.Body + serial.Len));
    if (bytes.empty() && serial.Len) bytes.push_back(0);
    return bytes;
  } catch (const Asn1Error&) {
    return {};
  }
}

// Whether a profile holds the key of the certificate with this serial: one of its keys has
// that certificate, or none of them has a certificate to tell (the key is then the
// profile's, and the caller checks it against the certificate itself).
bool ProfileHoldsSerial(Container& profile, const Bytes& serial) {
  bool anyCertificate = false;
  for (DWORD spec : {w::AT_KEYEXCHANGE, w::AT_SIGNATURE}) {
    KeySlot slot;
    if (!profile.Load(spec, slot) || slot.Certificate.empty()) continue;
    anyCertificate = true;
    if (!serial.empty() && CertificateSerial(slot.Certificate) == serial) return true;
  }
  return !anyCertificate && !serial.empty();
}

}  // namespace

// Private parts shared with the public-key-info functions.
bool ContainerKey(const std::shared_ptr<Provider>& prov, DWORD spec, KeySlot& slot) {
  if (!prov->Cont) return false;
  return prov->Cont->Load(spec, slot);
}

}  // namespace korvel::capi

// =========================================================================================
// Provider contexts
// =========================================================================================

CAPI_EXPORT BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer,
                                      LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags) {
  // The output handle is zeroed first, so every failure path leaves 0 in it.
  if (!phProv) return Fail(w::ERROR_INVALID_PARAMETER);
  *phProv = 0;
  const DWORD known = w::CRYPT_VERIFYCONTEXT | w::CRYPT_NEWKEYSET | w::CRYPT_DELETEKEYSET |
                      w::CRYPT_MACHINE_KEYSET | w::CRYPT_SILENT;
  if (dwFlags & ~known) return Fail(w::NTE_BAD_FLAGS);
  // RSA types are always allowed. GOST types are allowed only when GOST support reports itself
  // available.
  if (!IsRsaType(dwProvType) && !(IsGostType(dwProvType) && GostAvailable()))
    return Fail(w::NTE_PROV_TYPE_NOT_DEF);
  auto providers = Providers();
  const ProviderEntry* entry = nullptr;
  // A named provider is matched by ASCII case-insensitive name and must also carry the requested
  // type. With no name, the first listed provider of that type is taken.
  if (szProvider && *szProvider) {
    for (const auto& p : providers)
      if (korvel::platform::SameTextAscii(p.Name, szProvider)) {
        entry = &p;
        break;
      }
    if (!entry) return Fail(w::NTE_KEYSET_NOT_DEF);
    if (entry->Type != dwProvType) return Fail(NTE_PROV_TYPE_NO_MATCH);
  } else {
    for (const auto& p : providers)
      if (p.Type == dwProvType) {
        entry = &p;
        break;
      }
    if (!entry) return Fail(w::NTE_PROV_TYPE_NOT_DEF);
  }
  auto prov = std::make_shared<Provider>();
  prov->Type = dwProvType;
  prov->Name = entry->Name;
  // The name picks the container's files: a lone surrogate is refused rather than replaced,
  // so two different names never reach one container.
  const std::optional<std::string> utf8Name = korvel::platform::Utf16ToUtf8Strict(szContainer ? szContainer : u"");
  if (!utf8Name) return Fail(w::NTE_BAD_KEYSET_PARAM);
  std::string name = *utf8Name;
  const bool verify = (dwFlags & w::CRYPT_VERIFYCONTEXT) == w::CRYPT_VERIFYCONTEXT;
  // A verify context never touches disk. With CRYPT_NEWKEYSET and a name, it registers a memory
  // container that later acquisitions can find by that name. Otherwise it gets a container of its
  // own. The lookup and the creation share one lock, so two threads cannot both create the same
  // name.
  if (verify) {
    if (dwFlags & w::CRYPT_DELETEKEYSET) return Fail(w::NTE_BAD_FLAGS);
    {
      std::lock_guard<std::mutex> g(TablesMutex());
      if ((dwFlags & w::CRYPT_NEWKEYSET) && !name.empty()) {
        // A named container that lives in memory only, found by its name in this process.
        if (FindMemoryContainer(dwProvType, name)) return Fail(w::NTE_EXISTS);
        prov->Cont = NewMemoryContainer(dwProvType, name, true);
      } else {
        prov->Cont = NewMemoryContainer(dwProvType, name, false);
      }
    }
    *phProv = AddProvider(prov);
    return 1;
  }
  // An empty name opens the container called "default".
  if (name.empty()) name = "default";
  std::string profile;
  Bytes serial;
  // A serial-qualified name opens the whole profile container after checking that the profile
  // holds that certificate's key. A memory container of that name is preferred over the one on
  // disk.
  if (dwProvType == kProfileProviderType && SplitProfileSerial(name, profile, serial)) {
    // A serial names the key of a certificate; a new profile holds none yet.
    if (dwFlags & w::CRYPT_NEWKEYSET) return Fail(w::NTE_BAD_KEYSET_PARAM);
    std::shared_ptr<Container> found;
    {
      std::lock_guard<std::mutex> g(TablesMutex());
      found = FindMemoryContainer(dwProvType, profile);
    }
    if (!found) {
      switch (DiskContainer(dwProvType, profile, DiskOp::Open, found)) {
        case DiskResult::Ok: break;
        case DiskResult::Missing: return Fail(w::NTE_BAD_KEYSET);
        default: return Fail(w::NTE_FAIL);
      }
    }
    if (!ProfileHoldsSerial(*found, serial)) return Fail(w::NTE_BAD_KEYSET);
    if (!(dwFlags & w::CRYPT_DELETEKEYSET)) {
      prov->Cont = found;
      *phProv = AddProvider(prov);
      return 1;
    }
    // With CRYPT_DELETEKEYSET the serial has been confirmed, and the whole profile is then deleted
    // by the general delete path below.
    name = profile;  // deleted below as the profile it names
  }
  std::shared_ptr<Container> memory;
  {
    std::lock_guard<std::mutex> g(TablesMutex());
    // Deletion tries the in-memory table first. Only when no memory container of that name exists
    // does it go on to delete on disk.
    if (dwFlags & w::CRYPT_DELETEKEYSET) {
      if (ForgetMemoryContainer(dwProvType, name)) return 1;
    } else {
      memory = FindMemoryContainer(dwProvType, name);
    }
  }
  if (dwFlags & w::CRYPT_DELETEKEYSET) {
    std::shared_ptr<Container> none;
    switch (DiskContainer(dwProvType, name, DiskOp::Delete, none)) {
      case DiskResult::Ok: return 1;
      case DiskResult::Missing: return Fail(w::NTE_BAD_KEYSET);
      default: return Fail(w::NTE_FAIL);
    }
  }
  // A memory container shadows a disk container of the same name. CRYPT_NEWKEYSET fails when
  // either one already exists.
  if (memory) {
    if (dwFlags & w::CRYPT_NEWKEYSET) return Fail(w::NTE_EXISTS);
    prov->Cont = memory;
  } else {
    DiskOp op = (dwFlags & w::CRYPT_NEWKEYSET) ? DiskOp::Create : DiskOp::Open;
    switch (DiskContainer(dwProvType, name, op, prov->Cont)) {
      case DiskResult::Ok: break;
      case DiskResult::Missing: return Fail(w::NTE_BAD_KEYSET);
      case DiskResult::Exists: return Fail(w::NTE_EXISTS);
      default: return Fail(w::NTE_FAIL);
    }
  }
  *phProv = AddProvider(prov);
  return 1;
}

CAPI_EXPORT BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  // Flags must be zero. An unknown or already released handle fails with NTE_BAD_UID.
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  if (!ReleaseProvider(hProv)) return Fail(w::NTE_BAD_UID);
  return 1;
}

CAPI_EXPORT BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags) {
  // Both the reserved pointer and the flags must be zero.
  if (pdwReserved || dwFlags) return Fail(w::ERROR_INVALID_PARAMETER);
  if (!AddRefProvider(hProv)) return Fail(w::NTE_BAD_UID);
  return 1;
}

CAPI_EXPORT BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                     DWORD* pdwProvType, LPWSTR szProvName, DWORD* pcbProvName) {
  // Providers are walked by index, and an index past the end ends the walk with
  // ERROR_NO_MORE_ITEMS.
  if (pdwReserved || dwFlags || !pcbProvName) return Fail(w::ERROR_INVALID_PARAMETER);
  auto list = Providers();
  if (dwIndex >= list.size()) return Fail(w::ERROR_NO_MORE_ITEMS);
  if (pdwProvType) *pdwProvType = list[dwIndex].Type;
  // Example: a 10-character name takes (10 + 1) × 2 = 22 bytes.
  const auto& n = list[dwIndex].Name;
  // Sizes in bytes, the terminating zero included.
  return PutBytes(n.c_str(), (n.size() + 1) * sizeof(char16_t), reinterpret_cast<BYTE*>(szProvName),
                  pcbProvName);
}

CAPI_EXPORT BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
                                   DWORD* pdwDataLen, DWORD dwFlags) {
  auto prov = FindProvider(hProv);
  if (!prov) return Fail(w::NTE_BAD_UID);
  if (!pdwDataLen) return Fail(w::ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(prov->M);
  switch (dwParam) {
    case w::PP_ENUMALGS: {
      // The cursor lives in the context, so the walk is per handle. Rows the type does not offer,
      // and hashes with no digest available, are skipped. The cursor moves only when a record was
      // actually written, so a size query with a null buffer does not use up an entry.
      if (dwFlags & w::CRYPT_FIRST) prov->AlgCursor = 0;
      size_t i = prov->AlgCursor;
      unsigned bit = TypeBit(prov->Type);
      auto impl = [&](const AlgInfo& a) {
        if (!(a.Types & bit)) return false;
        if (a.Class == AlgClass::Hash) return DigestOf(a.Id) != nullptr;
        return true;
      };
      while (i < std::size(kAlgs) && !impl(kAlgs[i])) ++i;
      if (i >= std::size(kAlgs)) return Fail(w::ERROR_NO_MORE_ITEMS);
      PROV_ENUMALGS rec{};
      rec.aiAlgid = kAlgs[i].Id;
      rec.dwBitLen = kAlgs[i].Bits;
      // A name longer than szName is cut to fit, and dwNameLen counts the terminating zero.
      size_t n = std::min<size_t>(std::strlen(kAlgs[i].Name), sizeof rec.szName - 1);
      std::memcpy(rec.szName, kAlgs[i].Name, n);
      rec.dwNameLen = static_cast<DWORD>(n + 1);
      if (!PutBytes(&rec, sizeof rec, pbData, pdwDataLen)) return 0;
      if (pbData) prov->AlgCursor = i + 1;
      return 1;
    }
    case w::PP_ENUMCONTAINERS: {
      // CRYPT_FIRST (or the first call at all) takes a fresh list of the names.
      if ((dwFlags & w::CRYPT_FIRST) || !prov->EnumTaken) {
        prov->EnumNames = ContainerNames(prov->Type);
        prov->EnumCursor = 0;
        prov->EnumTaken = true;
      }
      if (!pbData) {
        // The size query answers the longest name, so one buffer serves every entry.
        size_t longest = 0;
        for (const auto& n : prov->EnumNames) longest = std::max(longest, n.size() + 1);
        if (longest == 0) return Fail(w::ERROR_NO_MORE_ITEMS);
        *pdwDataLen = static_cast<DWORD>(longest);
        return 1;
      }
      // Each successful call with a buffer returns one name and advances the cursor. Past the end,
      // ERROR_NO_MORE_ITEMS ends the walk.
      if (prov->EnumCursor >= prov->EnumNames.size()) return Fail(w::ERROR_NO_MORE_ITEMS);
      if (!PutText(prov->EnumNames[prov->EnumCursor], pbData, pdwDataLen)) return 0;
      ++prov->EnumCursor;
      return 1;
    }
    case w::PP_NAME: return PutText(Utf16ToUtf8(prov->Name), pbData, pdwDataLen);
    case w::PP_CONTAINER: return PutText(prov->Cont->Name, pbData, pdwDataLen);
    // 0x0200 is reported as the provider version.
    case w::PP_VERSION: return PutDwordOut(0x0200, pbData, pdwDataLen);
    case w::PP_IMPTYPE: return PutDwordOut(2, pbData, pdwDataLen);  // CRYPT_IMPL_SOFTWARE
    case w::PP_PROVTYPE: return PutDwordOut(prov->Type, pbData, pdwDataLen);
    case w::PP_UNIQUE_CONTAINER: return PutText(prov->Cont->Unique, pbData, pdwDataLen);
    case w::PP_FQCN: {
      const std::string& n = prov->Cont->Name;
      // A name that already starts with "\\.\" is returned as it is. Otherwise the reader prefix
      // is added, so the disk container "default" reads as "\\.\FILES\default".
      if (n.rfind("\\\\.\\", 0) == 0) return PutText(n, pbData, pdwDataLen);
      return PutText(std::string("\\\\.\\") + (prov->Cont->Memory ? "MEMORY" : "FILES") + "\\" + n,
                     pbData, pdwDataLen);
    }
    case w::PP_SIGNATURE_KEY_BLOB:
    case w::PP_EXCHANGE_KEY_BLOB: {
      // The blob is tagged with the type's ALG_ID for that spec, taken from KeyAlg rather than
      // from the stored key.
      DWORD spec = dwParam == w::PP_SIGNATURE_KEY_BLOB ? w::AT_SIGNATURE : w::AT_KEYEXCHANGE;
      KeySlot slot;
      if (!ContainerKey(prov, spec, slot)) return Fail(w::NTE_NO_KEY);
      Bytes b = PublicBlob(slot.Key.get(), KeyAlg(prov->Type, spec));
      return PutBytes(b.data(), b.size(), pbData, pdwDataLen);
    }
    // The stored carrier bytes are returned exactly as CryptSetProvParam last copied them in.
    case w::PP_CARRIER_TYPES: return PutBytes(prov->Carrier, sizeof prov->Carrier, pbData, pdwDataLen);
    default: return Fail(w::NTE_BAD_TYPE);
  }
}

CAPI_EXPORT BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData,
                                   DWORD dwFlags) {
  auto prov = FindProvider(hProv);
  if (!prov) return Fail(w::NTE_BAD_UID);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  std::lock_guard<std::mutex> g(prov->M);
  switch (dwParam) {
    case w::PP_KEYEXCHANGE_PIN:
    case w::PP_SIGNATURE_PIN:
      // A null value wipes the PIN held by the context.
      OPENSSL_cleanse(prov->Pin.data(), prov->Pin.size());
      prov->Pin.clear();
      if (pbData) prov->Pin = reinterpret_cast<const char*>(pbData);
      return 1;
    case w::PP_CARRIER_TYPES:
      if (!pbData) return Fail(w::ERROR_INVALID_PARAMETER);
      // Copies exactly the size of the stored field from the caller's buffer, with no length
      // argument.
      std::memcpy(prov->Carrier, pbData, sizeof prov->Carrier);
      return 1;
    case w::PP_KEY_IMPORT_MODE:
      if (!pbData) return Fail(w::ERROR_INVALID_PARAMETER);
      std::memcpy(prov->ImportMode, pbData, sizeof prov->ImportMode);
      return 1;
    default: return Fail(w::NTE_BAD_TYPE);
  }
}

CAPI_EXPORT BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  if (!FindProvider(hProv)) return Fail(w::NTE_BAD_UID);
  // A zero-length request succeeds even with a null buffer.
  if (dwLen == 0) return 1;
  if (!pbBuffer) return Fail(w::ERROR_INVALID_PARAMETER);
  if (RAND_bytes_ex(LibCtx(), pbBuffer, dwLen, 0) != 1) return Fail(w::NTE_FAIL);
  return 1;
}

// =========================================================================================
// Keys
// =========================================================================================

CAPI_EXPORT BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  auto prov = FindProvider(hProv);
  if (!prov) return Fail(w::NTE_BAD_UID);
  if (!phKey) return Fail(w::ERROR_INVALID_PARAMETER);
  *phKey = 0;
  // The high 16 bits carry the key length in bits and the low 16 the flags. Example: 0x08000001
  // means 2048 bits, exportable.
  const DWORD lengthBits = dwFlags >> 16;
  const DWORD flags = dwFlags & 0xFFFF;
  if (flags & ~(w::CRYPT_EXPORTABLE | w::CRYPT_USER_PROTECTED | w::CRYPT_PREGEN))
    return Fail(w::NTE_BAD_FLAGS);
  // The ephemeral agreement key is built elsewhere and receives the full dwFlags, length included.
  if (Algid == w::CALG_DH_EL_EPHEM) return GenEphemeralKey(prov, dwFlags, phKey);
  auto key = std::make_shared<Key>();
  key->Prov = prov;
  key->Exportable = flags & w::CRYPT_EXPORTABLE;
  DWORD spec = 0;
  // A key pair is requested either by AT_KEYEXCHANGE or AT_SIGNATURE, or by an asymmetric ALG_ID
  // the type offers, which is mapped back to its spec.
  if (Algid == w::AT_KEYEXCHANGE || Algid == w::AT_SIGNATURE) spec = Algid;
  else if (const AlgInfo* a = FindAlg(prov->Type, Algid); a && a->Class != AlgClass::Hash &&
                                                           a->Class != AlgClass::Cipher)
    spec = SpecOfAlg(Algid);
  if (spec) {
    ossl::PKeyPtr pk;
    if (IsRsaType(prov->Type)) {
      // RSA defaults to 1024 bits and accepts 512..16384 in steps of 16. GOST generation takes its
      // size from the provider type and ignores the length bits.
      DWORD bits = lengthBits ? lengthBits : 1024;
      if (bits < 512 || bits > 16384 || bits % 16) return Fail(w::NTE_BAD_FLAGS);
      ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(LibCtx(), "RSA", nullptr));
      EVP_PKEY* raw = nullptr;
      if (ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
          EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) > 0)
        EVP_PKEY_keygen(ctx.get(), &raw);
      pk.reset(raw);
    } else {
      pk = GostGenerate(GostKindOfType(prov->Type));
    }
    ERR_clear_error();
    if (!pk) return Fail(w::NTE_FAIL);
    key->Spec = spec;
    key->Alg = KeyAlg(prov->Type, spec);
    key->PKey = Share(std::move(pk));
    // A non-pregen pair replaces the container's key of that spec at once. If storing fails, no
    // handle is returned.
    if (flags & w::CRYPT_PREGEN) {
      // Kept apart from the container until KP_X completes it.
      key->Pregen = true;
    } else {
      KeySlot slot;
      slot.Key = key->PKey;
      slot.Exportable = key->Exportable;
      if (!prov->Cont->Store(spec, slot)) return Fail(w::NTE_FAIL);
    }
    *phKey = AddKey(key);
    return 1;
  }
  // Symmetric keys are never stored in a container and keep Spec 0, which makes KP_CERTIFICATE
  // refuse them.
  const AlgInfo* a = FindAlg(prov->Type, Algid);
  size_t defLen = 0;
  if (!a || a->Class != AlgClass::Cipher || !CipherOf(Algid, &defLen)) return Fail(w::NTE_BAD_ALGID);
  size_t len = lengthBits ? lengthBits / 8 : defLen;
  // The length is in bytes and must be 5..256. Only RC4 and RC2 may differ from the default.
  // Example: AES-256 with no length gives 32 bytes, while AES-128 with 256 bits asks for 32 ≠ 16
  // and fails.
  if (lengthBits % 8 || len < 5 || len > 256 || (Algid != w::CALG_RC4 && Algid != w::CALG_RC2 && len != defLen))
    return Fail(w::NTE_BAD_FLAGS);
  key->Alg = Algid;
  key->Sym.resize(len);
  if (RAND_bytes_ex(LibCtx(), key->Sym.data(), len, 0) != 1) return Fail(w::NTE_FAIL);
  *phKey = AddKey(key);
  return 1;
}

CAPI_EXPORT BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  auto prov = FindProvider(hProv);
  if (!prov) return Fail(w::NTE_BAD_UID);
  if (!phUserKey) return Fail(w::ERROR_INVALID_PARAMETER);
  *phUserKey = 0;
  // Only the two key specs are accepted. Any other value fails as a bad key, not as a bad
  // parameter.
  if (dwKeySpec != w::AT_KEYEXCHANGE && dwKeySpec != w::AT_SIGNATURE) return Fail(w::NTE_BAD_KEY);
  KeySlot slot;
  if (!ContainerKey(prov, dwKeySpec, slot)) return Fail(w::NTE_NO_KEY);
  // The new handle shares the container's EVP_PKEY. Its Alg comes from the provider type, not from
  // the stored key.
  auto key = std::make_shared<Key>();
  key->Prov = prov;
  key->Spec = dwKeySpec;
  key->Alg = KeyAlg(prov->Type, dwKeySpec);
  key->PKey = slot.Key;
  key->Exportable = slot.Exportable;
  *phUserKey = AddKey(key);
  return 1;
}

CAPI_EXPORT BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  if (!RemoveKey(hKey)) return Fail(w::ERROR_INVALID_HANDLE);
  return 1;
}

CAPI_EXPORT BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType,
                                DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  auto key = FindKey(hKey);
  if (!key) return Fail(w::ERROR_INVALID_HANDLE);
  if (!pdwDataLen) return Fail(w::ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  std::shared_ptr<Key> exp;
  // An export key must be symmetric: a handle holding a key pair, or one with no key bytes, is
  // refused.
  if (hExpKey) {
    exp = FindKey(hExpKey);
    if (!exp) return Fail(w::ERROR_INVALID_HANDLE);
    if (exp->PKey || exp->Sym.empty()) return Fail(w::NTE_BAD_KEY);
  }
  Bytes blob;
  switch (dwBlobType) {
    // A public blob is never encrypted, even when an export key is given.
    case w::PUBLICKEYBLOB:
      if (!key->PKey) return Fail(w::NTE_BAD_KEY);
      blob = PublicBlob(key->PKey.get(), key->Alg);
      break;
    case w::PRIVATEKEYBLOB: {
      if (!key->PKey || key->PublicOnly) return Fail(w::NTE_BAD_KEY);
      if (!key->Exportable) return Fail(w::NTE_BAD_KEY_STATE);
      blob = PrivateBlob(key->PKey.get(), key->Alg);
      // The BLOBHEADER stays in the clear so the importer can read the type and ALG_ID. Both clear
      // copies of the body are cleansed whether or not encryption succeeds.
      if (exp) {
        // Under an export key everything after the BLOBHEADER is encrypted.
        Bytes body(blob.begin() + 8, blob.end()), enc;
        bool ok = CipherAll(*exp, true, body, enc);
        OPENSSL_cleanse(body.data(), body.size());
        OPENSSL_cleanse(blob.data() + 8, blob.size() - 8);
        if (!ok) return Fail(w::NTE_BAD_KEY);
        blob.resize(8);
        blob.insert(blob.end(), enc.begin(), enc.end());
      }
      break;
    }
    case w::SYMMETRICWRAPKEYBLOB: {
      // Our own layout: BLOBHEADER (type 11, the wrapped key's ALG_ID), then, encrypted
      // under the wrapping key: DWORD key length, the key bytes, 8 check bytes (the start
      // of the key's SHA-256). A wrong wrapping key fails the check on import.
      if (key->PKey || key->Sym.empty()) return Fail(w::NTE_BAD_KEY);
      if (!exp) return Fail(w::NTE_BAD_KEY);
      if (!key->Exportable) return Fail(w::NTE_BAD_KEY_STATE);
      Bytes body;
      PutDword(body, static_cast<DWORD>(key->Sym.size()));
      body.insert(body.end(), key->Sym.begin(), key->Sym.end());
      Bytes check = CheckBytes(key->Sym);
      body.insert(body.end(), check.begin(), check.end());
      Bytes enc;
      bool ok = CipherAll(*exp, true, body, enc);
      OPENSSL_cleanse(body.data(), body.size());
      if (!ok) return Fail(w::NTE_BAD_KEY);
      PutHeader(blob, w::SYMMETRICWRAPKEYBLOB, key->Alg);
      blob.insert(blob.end(), enc.begin(), enc.end());
      break;
    }
    default: return Fail(w::NTE_BAD_TYPE);
  }
  // The blob is cleansed after output on every path, since it may hold private material.
  BOOL r = PutBytes(blob.data(), blob.size(), pbData, pdwDataLen);
  OPENSSL_cleanse(blob.data(), blob.size());
  return r;
}

CAPI_EXPORT BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                                HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  auto prov = FindProvider(hProv);
  if (!prov) return Fail(w::NTE_BAD_UID);
  if (!phKey || !pbData) return Fail(w::ERROR_INVALID_PARAMETER);
  *phKey = 0;
  if (dwFlags & ~w::CRYPT_EXPORTABLE) return Fail(w::NTE_BAD_FLAGS);
  // At least a full BLOBHEADER is needed before any header byte is read.
  if (dwDataLen < 8) return Fail(w::NTE_BAD_DATA);
  BYTE type = pbData[0];
  if (pbData[1] != w::CUR_BLOB_VERSION) return Fail(w::NTE_BAD_VER);
  ALG_ID alg = GetDword(pbData + 4);
  std::shared_ptr<Key> unwrap;
  if (hPubKey) {
    unwrap = FindKey(hPubKey);
    if (!unwrap) return Fail(w::ERROR_INVALID_HANDLE);
    // A peer's public blob imported with an ephemeral key gives the agreed key.
    if (unwrap->Ephemeral) return ImportAgreedKey(prov, unwrap, pbData, dwDataLen, phKey);
    if (unwrap->PKey || unwrap->Sym.empty()) return Fail(w::NTE_BAD_KEY);
    // A false result is returned as it stands, without a new error code here.
    if (!MayImportUnderAgreedKey(*prov, *unwrap, type)) return 0;
  }
  Bytes body(pbData + 8, pbData + dwDataLen);
  // Every blob except a public one is decrypted under the unwrapping key before parsing, and the
  // ciphertext copy is then cleansed.
  if (unwrap && type != w::PUBLICKEYBLOB) {
    Bytes clear;
    if (!CipherAll(*unwrap, false, body, clear)) return Fail(w::NTE_BAD_DATA);
    OPENSSL_cleanse(body.data(), body.size());
    body.swap(clear);
  }
  auto key = std::make_shared<Key>();
  key->Prov = prov;
  key->Exportable = dwFlags & w::CRYPT_EXPORTABLE;
  key->Alg = alg;
  BOOL result = 1;
  switch (type) {
    case w::PUBLICKEYBLOB:
    case w::PRIVATEKEYBLOB: {
      const bool priv = type == w::PRIVATEKEYBLOB;
      // The ALG_ID must name a key-pair algorithm that this provider type offers, so an RSA blob
      // cannot be imported into a GOST type or the reverse.
      DWORD spec = SpecOfAlg(alg);
      if (!spec || !FindAlg(prov->Type, alg)) {
        result = Fail(w::NTE_BAD_ALGID);
        break;
      }
      ossl::PKeyPtr pk = IsRsaType(prov->Type) ? RsaFromBlob(body.data(), body.size(), priv)
                                               : GostFromBlob(body.data(), body.size(), priv);
      if (!pk || !SameBits(pk.get(), prov->Type)) {
        result = Fail(w::NTE_BAD_DATA);
        break;
      }
      key->PKey = Share(std::move(pk));
      // An imported private key replaces the container's key of its spec. A public key only gets a
      // handle, marked public-only so it cannot be exported as private.
      if (priv) {
        key->Spec = spec;
        KeySlot slot;
        slot.Key = key->PKey;
        slot.Exportable = key->Exportable;
        if (!prov->Cont->Store(spec, slot)) result = Fail(w::NTE_FAIL);
      } else {
        key->PublicOnly = true;
      }
      break;
    }
    case w::SYMMETRICWRAPKEYBLOB: {
      if (!unwrap) {
        result = Fail(w::NTE_BAD_KEY);
        break;
      }
      if (!CipherOf(alg)) {
        result = Fail(w::NTE_BAD_ALGID);
        break;
      }
      // Checks the length before reading: 4 bytes of length plus the check bytes. Example: a
      // 28-byte body with n = 16 passes, since 16 ≤ 28 − 12. With n = 17 it fails.
      if (body.size() < 4 + kCheckLen) {
        result = Fail(w::NTE_BAD_DATA);
        break;
      }
      DWORD n = GetDword(body.data());
      if (n < 5 || n > body.size() - 4 - kCheckLen) {
        result = Fail(w::NTE_BAD_DATA);
        break;
      }
      Bytes sym(body.begin() + 4, body.begin() + 4 + n);
      Bytes check = CheckBytes(sym);
      // A mismatch here is how a wrong unwrapping key, which still decrypts with valid padding, is
      // caught.
      if (std::memcmp(check.data(), body.data() + 4 + n, kCheckLen) != 0) {
        OPENSSL_cleanse(sym.data(), sym.size());
        result = Fail(w::NTE_BAD_DATA);
        break;
      }
      key->Sym = std::move(sym);
      break;
    }
    default: result = Fail(w::NTE_BAD_TYPE);
  }
  // The body is cleansed on every path. Failures recorded in result return only after that.
  OPENSSL_cleanse(body.data(), body.size());
  if (!result) return 0;
  *phKey = AddKey(key);
  return 1;
}

CAPI_EXPORT BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData,
                                DWORD dwFlags, HCRYPTKEY* phKey) {
  auto prov = FindProvider(hProv);
  if (!prov) return Fail(w::NTE_BAD_UID);
  auto hash = FindHash(hBaseData);
  if (!hash) return Fail(w::ERROR_INVALID_HANDLE);
  if (!phKey) return Fail(w::ERROR_INVALID_PARAMETER);
  *phKey = 0;
  // Only the low 16 bits are flags. The high 16 bits are the key length in bits.
  if ((dwFlags & 0xFFFF) & ~w::CRYPT_EXPORTABLE) return Fail(w::NTE_BAD_FLAGS);
  const AlgInfo* a = FindAlg(prov->Type, Algid);
  size_t defLen = 0;
  if (!a || a->Class != AlgClass::Cipher || !CipherOf(Algid, &defLen)) return Fail(w::NTE_BAD_ALGID);
  DWORD bits = dwFlags >> 16;
  size_t len = bits ? bits / 8 : defLen;
  std::lock_guard<std::mutex> g(hash->M);
  // Deriving finishes the hash, so no more data can be hashed into it afterwards.
  if (!hash->Finish()) return Fail(w::NTE_BAD_HASH);
  // The key is the start of the hash value.
  if (bits % 8 || len < 5 || len > hash->Value.size()) return Fail(w::NTE_BAD_FLAGS);
  auto key = std::make_shared<Key>();
  key->Prov = prov;
  key->Alg = Algid;
  key->Exportable = dwFlags & w::CRYPT_EXPORTABLE;
  key->Sym.assign(hash->Value.begin(), hash->Value.begin() + len);
  *phKey = AddKey(key);
  return 1;
}

CAPI_EXPORT BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                  DWORD dwFlags) {
  auto key = FindKey(hKey);
  if (!key) return Fail(w::ERROR_INVALID_HANDLE);
  if (!pdwDataLen) return Fail(w::ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  std::lock_guard<std::mutex> g(key->M);
  switch (dwParam) {
    case w::KP_ALGID: return PutDwordOut(key->Alg, pbData, pdwDataLen);
    case w::KP_KEYLEN:
      // A key pair reports its modulus or key size in bits, and a symmetric key its byte count ×
      // 8.
      return PutDwordOut(key->PKey ? static_cast<DWORD>(EVP_PKEY_get_bits(key->PKey.get()))
                                   : static_cast<DWORD>(key->Sym.size() * 8),
                         pbData, pdwDataLen);
    case w::KP_BLOCKLEN: {
      DWORD v = 0;
      // A key pair reports its key bits, a block cipher its block size in bits (AES 128), and RC4
      // 0.
      if (key->PKey) v = static_cast<DWORD>(EVP_PKEY_get_bits(key->PKey.get()));
      else if (const EVP_CIPHER* c = CipherOf(key->Alg); c && EVP_CIPHER_get_block_size(c) > 1)
        v = static_cast<DWORD>(EVP_CIPHER_get_block_size(c) * 8);
      return PutDwordOut(v, pbData, pdwDataLen);
    }
    case w::KP_PERMISSIONS: {
      // CRYPT_ENCRYPT 1, CRYPT_DECRYPT 2, CRYPT_EXPORT 4, CRYPT_READ 8, CRYPT_WRITE 0x10.
      DWORD v = 0x1 | 0x2 | 0x8 | 0x10 | (key->Exportable ? 0x4 : 0);
      return PutDwordOut(v, pbData, pdwDataLen);
    }
    case w::KP_CERTIFICATE: {
      KeySlot slot;
      // Only container-backed key pairs that are not pregen can hold a certificate. The
      // certificate is read from the container slot, not from the handle.
      if (!key->Spec || key->Pregen || !ContainerKey(key->Prov, key->Spec, slot))
        return Fail(w::NTE_BAD_KEY);
      if (slot.Certificate.empty()) return Fail(SCARD_E_NO_SUCH_CERTIFICATE);
      return PutBytes(slot.Certificate.data(), slot.Certificate.size(), pbData, pdwDataLen);
    }
    case w::KP_PUBLIC_BLOB: {
      if (!key->PKey) return Fail(w::NTE_BAD_KEY);
      // When the handle has no ALG_ID, the blob is tagged with the type's signature algorithm.
      Bytes b = PublicBlob(key->PKey.get(), key->Alg ? key->Alg : KeyAlg(key->Prov->Type, w::AT_SIGNATURE));
      return PutBytes(b.data(), b.size(), pbData, pdwDataLen);
    }
    case w::KP_PARAM_TEXT: {
      if (!key->PKey) return Fail(w::NTE_BAD_KEY);
      std::string text = IsRsaKey(key->PKey.get()) ? "RSA" : GostParamOid(key->PKey.get());
      return PutText(text, pbData, pdwDataLen);
    }
    case w::KP_IV: {
      const EVP_CIPHER* c = key->PKey ? nullptr : CipherOf(key->Alg);
      if (!c) return Fail(w::NTE_BAD_TYPE);
      // Reports an all-zero IV of the cipher's IV length, the same IV NewCipherCtx uses.
      Bytes iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(c)), 0);
      return PutBytes(iv.data(), iv.size(), pbData, pdwDataLen);
    }
    case w::KP_AGREE_PUBLIC:
    case w::KP_AGREE_PARAMS: return AgreeGetKeyParam(*key, dwParam, pbData, pdwDataLen);
    // Reading this parameter always fails, even on type 25.
    case w::KP_TYPE25_PARAM:
    default: return Fail(w::NTE_BAD_TYPE);
  }
}

CAPI_EXPORT BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                  DWORD dwFlags) {
  auto key = FindKey(hKey);
  if (!key) return Fail(w::ERROR_INVALID_HANDLE);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  std::lock_guard<std::mutex> g(key->M);
  switch (dwParam) {
    case w::KP_CERTIFICATE: {
      if (!key->Spec || key->Pregen) return Fail(w::NTE_BAD_KEY);
      // The certificate's length comes from its own DER header, and parsing is bounded by it. A
      // header that is not a SEQUENCE fails before parsing.
      size_t len = DerLength(pbData);
      if (!len) return Fail(w::NTE_BAD_DATA);
      const unsigned char* p = pbData;
      ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
      ERR_clear_error();
      if (!cert) return Fail(w::NTE_BAD_DATA);
      KeySlot slot;
      if (!ContainerKey(key->Prov, key->Spec, slot)) return Fail(w::NTE_NO_KEY);
      // The container's stored key is kept and only the certificate in its slot is replaced.
      slot.Certificate.assign(pbData, pbData + len);
      if (!key->Prov->Cont->Store(key->Spec, slot)) return Fail(w::NTE_FAIL);
      return 1;
    }
    case w::KP_X: {
      if (key->Ephemeral) return CompleteEphemeralKey(*key);
      // Completes a pre-generated key pair: it becomes the container's key of its spec.
      if (!key->Pregen) return Fail(w::NTE_BAD_KEY_STATE);
      KeySlot slot;
      slot.Key = key->PKey;
      slot.Exportable = key->Exportable;
      if (!key->Prov->Cont->Store(key->Spec, slot)) return Fail(w::NTE_FAIL);
      key->Pregen = false;
      return 1;
    }
    case w::KP_ALGID: {
      // Only symmetric keys can change algorithm. The stream state is dropped so the next DoCipher
      // call builds a context for the new cipher.
      if (key->PKey || !pbData) return Fail(w::NTE_BAD_TYPE);
      ALG_ID alg;
      std::memcpy(&alg, pbData, sizeof alg);
      if (!CipherOf(alg)) return Fail(w::NTE_BAD_ALGID);
      key->Alg = alg;
      key->Stream.reset();
      return 1;
    }
    case w::KP_AGREE_PUBLIC:
    case w::KP_AGREE_PARAMS: return AgreeSetKeyParam(*key, dwParam, pbData);
    case w::KP_TYPE25_PARAM:
      // Only the type-25 provider knows it; its key takes it without data.
      if (key->Prov->Type != 25 || !key->Spec) return Fail(w::NTE_BAD_TYPE);
      return 1;
    default: return Fail(w::NTE_BAD_TYPE);
  }
}

CAPI_EXPORT BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                              BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen) {
  // Decryption goes through the same DoCipher with encrypt set to false.
  return DoCipher(hKey, hHash, Final, dwFlags, pbData, pdwDataLen, dwBufLen, true);
}

// =========================================================================================
// Hashes and signatures
// =========================================================================================

CAPI_EXPORT BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                 HCRYPTHASH* phHash) {
  auto prov = FindProvider(hProv);
  if (!prov) return Fail(w::NTE_BAD_UID);
  if (!phHash) return Fail(w::ERROR_INVALID_PARAMETER);
  *phHash = 0;
  // Keyed hashes are not supported: any key handle is refused.
  if (hKey != 0) return Fail(w::NTE_BAD_KEY);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  const AlgInfo* a = FindAlg(prov->Type, Algid);
  // The hash must be a Hash row of this provider type and have a digest available.
  const EVP_MD* md = a && a->Class == AlgClass::Hash ? DigestOf(Algid) : nullptr;
  if (!md) return Fail(w::NTE_BAD_ALGID);
  auto hash = std::make_shared<Hash>();
  hash->Prov = prov;
  hash->Alg = Algid;
  hash->Md = md;
  hash->Ctx.reset(EVP_MD_CTX_new());
  // RSA-family digests use plain init. All others go through GOST's own init.
  bool ok = hash->Ctx && (RsaDigestName(Algid) ? EVP_DigestInit_ex(hash->Ctx.get(), md, nullptr) == 1
                                               : GostDigestInit(hash->Ctx.get(), md));
  ERR_clear_error();
  if (!ok) return Fail(w::NTE_FAIL);
  *phHash = AddHash(hash);
  return 1;
}

CAPI_EXPORT BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  if (!RemoveHash(hHash)) return Fail(w::ERROR_INVALID_HANDLE);
  return 1;
}

CAPI_EXPORT BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                               DWORD dwFlags) {
  auto hash = FindHash(hHash);
  if (!hash) return Fail(w::ERROR_INVALID_HANDLE);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  // A zero-length update is allowed with a null pointer and changes nothing.
  if (dwDataLen && !pbData) return Fail(w::ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(hash->M);
  // No data is accepted once the value is fixed by Finish or by HP_HASHVAL.
  if (hash->Final) return Fail(w::NTE_BAD_HASH_STATE);
  if (dwDataLen && EVP_DigestUpdate(hash->Ctx.get(), pbData, dwDataLen) != 1) return Fail(w::NTE_FAIL);
  return 1;
}

CAPI_EXPORT BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                   DWORD* pdwDataLen, DWORD dwFlags) {
  auto hash = FindHash(hHash);
  if (!hash) return Fail(w::ERROR_INVALID_HANDLE);
  if (!pdwDataLen) return Fail(w::ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  std::lock_guard<std::mutex> g(hash->M);
  switch (dwParam) {
    case w::HP_ALGID: return PutDwordOut(hash->Alg, pbData, pdwDataLen);
    case w::HP_HASHSIZE: return PutDwordOut(static_cast<DWORD>(EVP_MD_get_size(hash->Md)), pbData, pdwDataLen);
    case w::HP_HASHVAL: {
      // The size query and the too-small case both answer the digest size without finishing. Only
      // a large enough buffer finishes the hash, which then takes no more data.
      if (!pbData) return PutBytes(nullptr, static_cast<size_t>(EVP_MD_get_size(hash->Md)), nullptr, pdwDataLen);
      if (*pdwDataLen < static_cast<DWORD>(EVP_MD_get_size(hash->Md))) {
        *pdwDataLen = static_cast<DWORD>(EVP_MD_get_size(hash->Md));
        return Fail(w::ERROR_MORE_DATA);
      }
      if (!hash->Finish()) return Fail(w::NTE_FAIL);
      return PutBytes(hash->Value.data(), hash->Value.size(), pbData, pdwDataLen);
    }
    default: return Fail(w::NTE_BAD_TYPE);
  }
}

CAPI_EXPORT BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                   DWORD dwFlags) {
  auto hash = FindHash(hHash);
  if (!hash) return Fail(w::ERROR_INVALID_HANDLE);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  if (!pbData) return Fail(w::ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(hash->M);
  switch (dwParam) {
    case w::HP_HASHVAL: {
      // The value is taken as given and signed as it is.
      size_t n = static_cast<size_t>(EVP_MD_get_size(hash->Md));
      hash->Value.assign(pbData, pbData + n);
      hash->Final = true;
      return 1;
    }
    // Only the first byte of the given value is stored.
    case w::HP_DISPLAY: hash->Display = pbData[0]; return 1;
    case w::HP_INIT_VECTOR: hash->InitVector.assign(pbData, pbData + 32); return 1;
    case w::HP_OUTPUT_BITS: std::memcpy(&hash->OutputBits, pbData, sizeof(DWORD)); return 1;
    default: return Fail(w::NTE_BAD_TYPE);
  }
}

namespace {

// PKCS#1 v1.5 over a ready digest value: the digest is set only so OpenSSL adds the right
// DigestInfo. Signing asks for the length first, then signs, then trims to the length actually
// produced.
bool RsaSignOrVerify(EVP_PKEY* k, ALG_ID alg, const Bytes& value, Bytes& sig, bool sign) {
  const char* mdName = RsaDigestName(alg);
  if (!mdName) return false;
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(LibCtx(), k, nullptr));
  bool ok = ctx && (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), FetchedMd(mdName)) > 0;
  if (ok && sign) {
    size_t len = 0;
    ok = EVP_PKEY_sign(ctx.get(), nullptr, &len, value.data(), value.size()) > 0;
    if (ok) {
      sig.resize(len);
      ok = EVP_PKEY_sign(ctx.get(), sig.data(), &len, value.data(), value.size()) > 0;
      sig.resize(len);
    }
  } else if (ok) {
    ok = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), value.data(), value.size()) == 1;
  }
  ERR_clear_error();
  return ok;
}

}  // namespace

CAPI_EXPORT BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
  auto hash = FindHash(hHash);
  if (!hash) return Fail(w::ERROR_INVALID_HANDLE);
  if (!pdwSigLen) return Fail(w::ERROR_INVALID_PARAMETER);
  // A non-empty description is refused.
  if (szDescription && *szDescription) return Fail(w::ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  KeySlot slot;
  // The key comes from the hash's provider's container by spec, so an unknown spec fails here as
  // NTE_NO_KEY.
  if (!ContainerKey(hash->Prov, dwKeySpec, slot)) return Fail(w::NTE_NO_KEY);
  Bytes value;
  {
    // Finishing happens under the hash's lock and the value is copied, so signing runs without
    // holding the lock.
    std::lock_guard<std::mutex> g(hash->M);
    if (!hash->Finish()) return Fail(w::NTE_BAD_HASH);
    value = hash->Value;
  }
  // A GOST key must match the hash algorithm. For an RSA key, a hash with no RSA digest name makes
  // RsaSignOrVerify fail, and that failure is also reported as NTE_BAD_ALGID.
  if (!IsRsaKey(slot.Key.get()) && !GostHashFits(slot.Key.get(), hash->Alg)) return Fail(w::NTE_BAD_ALGID);
  Bytes sig;
  bool ok = IsRsaKey(slot.Key.get()) ? RsaSignOrVerify(slot.Key.get(), hash->Alg, value, sig, true)
                                     : GostSign(slot.Key.get(), value, sig);
  if (!ok) return Fail(w::NTE_BAD_ALGID);
  // CryptoAPI byte order: the reversal of what OpenSSL signs.
  sig = Reverse(std::move(sig));
  return PutBytes(sig.data(), sig.size(), pbSignature, pdwSigLen);
}

CAPI_EXPORT BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                       HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
  auto hash = FindHash(hHash);
  if (!hash) return Fail(w::ERROR_INVALID_HANDLE);
  auto key = FindKey(hPubKey);
  if (!key) return Fail(w::ERROR_INVALID_HANDLE);
  if (!pbSignature) return Fail(w::ERROR_INVALID_PARAMETER);
  if (szDescription && *szDescription) return Fail(w::ERROR_INVALID_PARAMETER);
  if (dwFlags != 0) return Fail(w::NTE_BAD_FLAGS);
  if (!key->PKey) return Fail(w::NTE_BAD_KEY);
  Bytes value;
  {
    std::lock_guard<std::mutex> g(hash->M);
    if (!hash->Finish()) return Fail(w::NTE_BAD_HASH);
    value = hash->Value;
  }
  // The caller's signature is reversed into OpenSSL's order before checking.
  Bytes sig = Reverse(Bytes(pbSignature, pbSignature + dwSigLen));
  EVP_PKEY* k = key->PKey.get();
  bool ok;
  // RSA keys need an RSA-family hash and GOST keys must not have one, so mixed pairs fail as
  // NTE_BAD_ALGID before any verification.
  if (IsRsaKey(k)) {
    if (!RsaDigestName(hash->Alg)) return Fail(w::NTE_BAD_ALGID);
    ok = RsaSignOrVerify(k, hash->Alg, value, sig, false);
  } else {
    if (RsaDigestName(hash->Alg)) return Fail(w::NTE_BAD_ALGID);
    ok = GostVerify(k, value, sig);
  }
  if (!ok) return Fail(w::NTE_BAD_SIGNATURE);
  return 1;
}
