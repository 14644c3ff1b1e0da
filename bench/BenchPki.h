#pragma once
// Keys and certificates for benchmarks that sign: key pairs made in containers of the
// CryptoAPI library (read back as OpenSSL keys), certificates issued over them, the CA
// trusted in the library's ROOT store, DER files. A failure ends the program.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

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
// The XML sign configuration (XMLCryptoParamsData) of one key of the CryptoAPI engine named
// UID, with the provider and hash algorithm given (an empty provider: the type's default):
// its certificate is the file UID.der, CA certificates lie in ca/ and subscribers' in ab/,
// all in the user's key folder, where a page's relative names are taken.
std::string SignConfiguration(const std::string& UID, const std::string& Provider, const std::string& Hash);
// Writes the files sign configurations name into the key folder: the CA as ca/ca.cer and
// each (UID, certificate) as UID.der and ab/UID.cer.
void WriteSignFiles(const std::string& KeyFolder, X509* CA, const std::vector<std::pair<std::string, X509*>>& Certs);

}  // namespace korvel::bench
