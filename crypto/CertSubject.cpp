/*
 * Reads a certificate with OpenSSL, DER first and PEM second, and prints its subject name as one
 * line through a memory BIO. Null, empty or unreadable input gives an empty string.
 */
#include "crypto/CertSubject.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/OsslOwners.h"

namespace korvel {

std::string CertificateSubjectLine(const void* Data, size_t Size) {
  if (!Data || Size == 0) return {};
  const auto* p = static_cast<const unsigned char*>(Data);
  // d2i_X509 advances p but not Data, so the PEM attempt still starts at the first byte.
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(Size)));
  if (!cert) {
    ossl::BioPtr bio(BIO_new_mem_buf(Data, static_cast<int>(Size)));
    if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  std::string text;
  if (cert) {
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT |
                                ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_2253;
    if (out && X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, flags) >= 0) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(out.get(), &data);
      if (data && size > 0) text.assign(data, static_cast<size_t>(size));
    }
  }
  // This empties the error queue left by a failed parse, so later OpenSSL calls do not see stale
  // errors.
  ERR_clear_error();
  return text;
}

}  // namespace korvel
