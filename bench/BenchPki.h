#pragma once
// Keys and certificates for benchmarks that sign: key pairs made in containers of the
// CryptoAPI library (read back as OpenSSL keys), certificates issued over them, the CA
// trusted in the library's ROOT store, DER files. A failure ends the program.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "platform/WinCrypt.h"

namespace korvel::bench {

// Prints the failure and OpenSSL's error queue, and ends the program.
[[noreturn]] void PkiDie(const std::string& What);

// A key pair made in a container of the CryptoAPI library, exportable, and read back as an
// OpenSSL key: RSA from the PRIVATEKEYBLOB, GOST from the PKCS#8 the library's blob holds.
EVP_PKEY* MakeContainerKey(const std::u16string& Container, DWORD ProvType, ALG_ID Alg, DWORD Bits);
// A certificate for Subject's key, issued by Issuer (self-signed without one).
X509* NewCertificate(const char* CN, EVP_PKEY* Subject, X509* Issuer, EVP_PKEY* IssuerKey, long Serial, bool CA);
// The CA becomes a root of the CryptoAPI library's ROOT store, as a bank's root is on a
// client's computer.
void TrustRoot(X509* Cert);
void WriteDer(const std::string& Path, X509* Cert);

}  // namespace korvel::bench
