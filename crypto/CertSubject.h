#pragma once
// The subject of a certificate as the program's questions show it.
#include <cstddef>
#include <string>

namespace korvel {

// The subject of a certificate (DER or PEM) as one line, "CN=..., O=..." in the order of the
// certificate, control characters escaped; "" when the bytes are no certificate.
std::string CertificateSubjectLine(const void* Data, size_t Size);

}  // namespace korvel
