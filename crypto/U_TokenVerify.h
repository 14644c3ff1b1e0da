#pragma once
// Checks a detached CMS signature the way the token connector's VerifyData answers it: the
// signature over the signed attributes and the digest of the content, with OpenSSL (GOST
// keys and digests through the GOST engine). The certificate chain is not judged here.
#include <cstddef>
#include <string>
#include <vector>

namespace korvel {

struct TCmsVerifyResult {
  bool Valid = false;
  // The signer certificate's serial number as upper-case hexadecimal digits without
  // separators (the form the token library prints it in).
  std::string SignerSerial;
  // OpenSSL's reason when the check failed.
  std::string Reason;
};

// Sign is a DER (or PEM) CMS SignedData without content; Data is the content. The signer
// certificate comes from the CMS; when the CMS carries none, FallbackCertificate (DER) is
// used.
TCmsVerifyResult VerifyDetachedCms(const void* Data, std::size_t DataSize, const void* Sign, std::size_t SignSize,
                                   const std::vector<unsigned char>& FallbackCertificate);

}  // namespace korvel
