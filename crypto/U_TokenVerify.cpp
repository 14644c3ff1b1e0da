// The GOST engine is driven through OpenSSL's engine interface, deprecated in OpenSSL 3
// but the way that engine is loaded.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/U_TokenVerify.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "platform/OsslOwners.h"

namespace korvel {

namespace {

// Loads the GOST engine once and makes its key formats, key methods and digests known to
// OpenSSL, so that GOST certificates decode and GOST signatures verify. Without the engine
// only the algorithms OpenSSL itself has are checked.
void LoadGostEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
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
    ENGINE_register_pkey_meths(e);
    ENGINE_register_digests(e);
    ENGINE_register_ciphers(e);
    // The engine stays loaded for the process: OpenSSL keeps pointers to its methods.
    ENGINE_free(e);
  });
}

std::string OpenSSLReason() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("signature check failed") : text;
}

std::string SerialHex(const ASN1_INTEGER* Serial) {
  ossl::BignumPtr bn(ASN1_INTEGER_to_BN(Serial, nullptr));
  if (!bn) return {};
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  if (bytes.empty()) bytes.assign(1, '\0');
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

ossl::CmsPtr ReadCms(const void* Sign, std::size_t SignSize) {
  ossl::BioPtr in(BIO_new_mem_buf(Sign, static_cast<int>(SignSize)));
  if (!in) return nullptr;
  ossl::CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  if (cms) return cms;
  ERR_clear_error();
  in.reset(BIO_new_mem_buf(Sign, static_cast<int>(SignSize)));
  if (!in) return nullptr;
  cms.reset(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
  return cms;
}

}  // namespace

TCmsVerifyResult VerifyDetachedCms(const void* Data, std::size_t DataSize, const void* Sign, std::size_t SignSize,
                                   const std::vector<unsigned char>& FallbackCertificate) {
  TCmsVerifyResult result;
  LoadGostEngine();
  ERR_clear_error();
  if (!Sign || SignSize == 0 || SignSize > static_cast<std::size_t>(INT32_MAX) ||
      DataSize > static_cast<std::size_t>(INT32_MAX)) {
    result.Reason = "empty or oversized signature";
    return result;
  }
  auto cms = ReadCms(Sign, SignSize);
  if (!cms) {
    result.Reason = OpenSSLReason();
    return result;
  }
  // Extra certificates: the fallback one, used only when the CMS names no certificate of
  // its own for the signer.
  ossl::X509StackPtr extra(sk_X509_new_null());
  if (!FallbackCertificate.empty()) {
    const unsigned char* p = FallbackCertificate.data();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(FallbackCertificate.size())));
    // The stack owns the certificate once it holds it.
    if (cert && extra && sk_X509_push(extra.get(), cert.get()) > 0) (void)cert.release();
    ERR_clear_error();
  }
  ossl::BioPtr content(BIO_new_mem_buf(DataSize ? Data : "", static_cast<int>(DataSize)));
  ossl::X509StorePtr store(X509_STORE_new());
  const unsigned int flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
  if (!content || !store || CMS_verify(cms.get(), extra.get(), store.get(), content.get(), nullptr, flags) != 1) {
    result.Reason = OpenSSLReason();
    return result;
  }
  // The signer that verified: its certificate's serial.
  STACK_OF(X509)* found = CMS_get0_signers(cms.get());
  if (found && sk_X509_num(found) > 0) result.SignerSerial = SerialHex(X509_get0_serialNumber(sk_X509_value(found, 0)));
  sk_X509_free(found);
  result.Valid = true;
  return result;
}

}  // namespace korvel
