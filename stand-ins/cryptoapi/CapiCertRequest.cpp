// CryptSignAndEncodeCertificate: a PKCS#10 request signed with the key of a container,
// the signature algorithm written as the caller gives it.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "stand-ins/cryptoapi/CapiCodec.h"
#include "stand-ins/cryptoapi/CapiContainers.h"

using namespace korvel::capi;
namespace w = wincrypt;
namespace ossl = korvel::ossl;

// Signs and encodes a certificate request. CryptSignAndEncodeCertificate checks its arguments,
// finds the provider and the key for the key spec, and looks up the hash of the signature OID
// through CryptFindOIDInfo. It then encodes the CERT_REQUEST_INFO and the algorithm identifier.
// The key type picks the signer: RSA keys take a one-shot digest-sign with the digest
// RsaDigestName names, while other keys are hashed with the GOST digest and signed by GostSign.
// The result is SEQUENCE { request info, algorithm, BIT STRING signature }, handed out under
// PutBytes' size-query convention.
extern "C" PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId);

namespace {

// Maps a CALG hash to the digest name EVP_DigestSignInit_ex takes; any other hash gives null,
// which SignRsa turns into failure.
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

bool SignRsa(EVP_PKEY* key, ALG_ID hashAlg, const Bytes& tbs, Bytes& sig) {
  const char* md = RsaDigestName(hashAlg);
  if (!md) return false;
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign, with a null output, only reports the maximum signature length, so
  // the buffer can be sized before the second call signs.
  bool ok = ctx && EVP_DigestSignInit_ex(ctx.get(), nullptr, md, LibCtx(), nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx.get(), sig.data(), &len, tbs.data(), tbs.size()) == 1;
    // The signing call may write fewer bytes than it first reported, so the buffer is trimmed to
    // the actual length.
    sig.resize(len);
  }
  // The OpenSSL error queue is emptied on success and failure alike, so no queued error outlives
  // this call.
  ERR_clear_error();
  return ok;
}

bool SignGost(EVP_PKEY* key, ALG_ID hashAlg, const Bytes& tbs, Bytes& sig) {
  const EVP_MD* md = GostDigest(hashAlg);
  if (!md) return false;
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // GOST signing hashes first: the digest is finished here, and GostSign receives only its bytes,
  // not the to-be-signed data.
  bool ok = ctx && GostDigestInit(ctx.get(), md) && EVP_DigestUpdate(ctx.get(), tbs.data(), tbs.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out, &len) == 1;
  ERR_clear_error();
  return ok && GostSign(key, Bytes(out, out + len), sig);
}

}  // namespace

CAPI_EXPORT BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                               DWORD dwKeySpec, DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                               const void* pvStructInfo,
                                               PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                               const void* pvHashAuxInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
  (void)pvHashAuxInfo;
  if (!pcbEncoded || !pvStructInfo || !pSignatureAlgorithm || !pSignatureAlgorithm->pszObjId)
    return Fail(w::ERROR_INVALID_PARAMETER);
  if (!(dwCertEncodingType & w::X509_ASN_ENCODING)) return Fail(w::ERROR_FILE_NOT_FOUND);
  // Only X509_CERT_REQUEST_TO_BE_SIGNED is accepted; the struct type is compared as a small
  // integer constant, not as OID text.
  if (reinterpret_cast<uintptr_t>(lpszStructType) != w::X509_CERT_REQUEST_TO_BE_SIGNED)
    return Fail(w::ERROR_FILE_NOT_FOUND);
  auto prov = FindProvider(hCryptProvOrNCryptKey);
  if (!prov) return Fail(w::NTE_BAD_UID);
  // The hash comes from the signature algorithm's OID information.
  const char* sigOid = pSignatureAlgorithm->pszObjId;
  PCCRYPT_OID_INFO info = CryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>(sigOid),
                                           w::CRYPT_SIGN_ALG_OID_GROUP_ID);
  // A CNG-only entry has no CryptoAPI hash to sign with, so it fails like an unknown OID.
  if (!info || info->Algid == w::CALG_OID_INFO_CNG_ONLY) return Fail(w::NTE_BAD_ALGID);
  KeySlot slot;
  if (!ContainerKey(prov, dwKeySpec, slot)) return Fail(w::NTE_NO_KEY);
  Bytes tbs, alg;
  try {
    tbs = EncodeRequestInfo(*static_cast<const CERT_REQUEST_INFO*>(pvStructInfo));
    // Working on a copy means adding default parameters never changes the caller's identifier.
    CRYPT_ALGORITHM_IDENTIFIER a = *pSignatureAlgorithm;
    // RSA signatures carry NULL parameters when the caller gives none.
    static const uint8_t kNull[] = {0x05, 0x00};
    // The 19-character prefix matches the PKCS#1 signature OIDs, such as 1.2.840.113549.1.1.11.
    if (!a.Parameters.cbData && std::strncmp(sigOid, "1.2.840.113549.1.1.", 19) == 0) {
      a.Parameters.cbData = sizeof kNull;
      a.Parameters.pbData = const_cast<uint8_t*>(kNull);
    }
    alg = EncodeAlgorithm(a);
  } catch (const Asn1Error& e) {
    return Fail(e.Code);
  }
  Bytes sig;
  bool rsa = EVP_PKEY_is_a(slot.Key.get(), "RSA");
  // Any key that is not RSA goes to the GOST signer. RSA failure is reported as a bad algorithm
  // (an unsupported hash), and other failures as a bad key.
  bool ok = rsa ? SignRsa(slot.Key.get(), info->Algid, tbs, sig) : SignGost(slot.Key.get(), info->Algid, tbs, sig);
  if (!ok) return Fail(rsa ? w::NTE_BAD_ALGID : w::NTE_BAD_KEY);
  Bytes body = tbs;
  Append(body, alg);
  // The leading zero byte is the BIT STRING's count of unused bits.
  Bytes bits{0};
  Append(bits, sig);
  PutTlv(body, 0x03, bits);
  Bytes der = Tlv(0x30, body);
  return PutBytes(der.data(), der.size(), pbEncoded, pcbEncoded);
}
