#pragma once
// The software tokens' cryptography over OpenSSL 3: RSA through the library itself, GOST
// R 34.10/34.11 through the GOST engine (loaded once through the engine API and handed to
// every GOST operation), CMS signatures, certificate requests and the certificate text.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/OsslOwners.h"

namespace korvel::tokens {

enum class TKeyKind { None, Rsa, Gost2001, Gost2012_256, Gost2012_512 };

// Loads the GOST engine on first use; false when it is not installed.
bool GostAvailable();

ossl::PKeyPtr GenerateRsa(int bits);
// ParamOid: the key's curve as dotted text (1.2.643.2.2.35.1, 1.2.643.7.1.2.1.2.1, ...).
ossl::PKeyPtr GenerateGost(TKeyKind kind, const std::string& paramOid);

std::string PrivateToPem(EVP_PKEY* k);
ossl::PKeyPtr PrivateFromPem(const std::string& pem);
std::string PublicToDer(EVP_PKEY* k);
ossl::PKeyPtr PublicFromDer(const std::string& der);
TKeyKind KindOf(EVP_PKEY* k);

// X then Y, each little-endian: a GOST public key's CKA_VALUE.
std::string GostPublicValue(EVP_PKEY* k);
void RsaPublicParts(EVP_PKEY* k, std::string& modulus, std::string& exponent);
ossl::PKeyPtr RsaPublicFromParts(const std::string& modulus, const std::string& exponent);

// An RSA key whose private operation is Sign (input: the block to pad as PKCS#1 v1.5 type 1,
// output: the signature); used for keys that live in another PKCS#11 module. Sign must
// outlive the key.
using TExternalSign = std::function<bool(const std::string& in, std::string& out)>;
ossl::PKeyPtr ExternalRsaKey(const std::string& modulus, const std::string& exponent, TExternalSign* sign);

// Raw signature: RSA PKCS#1 v1.5 over the input as given, GOST over the hash value.
bool SignRaw(EVP_PKEY* k, const std::string& in, std::string& out);
// The size of SignRaw's result.
size_t SignatureSize(EVP_PKEY* k);

// Digests by OpenSSL digest name ("SHA1", "md_gost94", "md_gost12_256", "md_gost12_512").
bool Digest(const std::string& mdName, const std::string& in, std::string& out);
// The digest that goes with a key in CMS and requests.
const EVP_MD* DigestFor(TKeyKind kind);

ossl::X509Ptr CertFromDer(const std::string& der);
std::string CertSubjectDer(X509* x);
std::string CertIssuerDer(X509* x);
std::string CertSerialDer(X509* x);

// DER CMS SignedData with signed attributes and the signer certificate.
bool CmsSign(EVP_PKEY* key, X509* cert, const std::vector<X509*>& extra, const std::string& data, bool detached,
             std::string& out, std::string& error);
// DER PKCS#10 request: subject (OID or name, value) pairs as UTF8String, extension
// (name or OID, value) pairs in OpenSSL's extension configuration syntax.
bool MakeCsr(EVP_PKEY* pub, EVP_PKEY* signer, const std::vector<std::pair<std::string, std::string>>& subject,
             const std::vector<std::pair<std::string, std::string>>& extensions, std::string& out, std::string& error);
// The certificate text of C_EX_GetCertificateInfoText.
std::string CertInfoText(X509* x);
// Object identifiers as DER and as dotted text; empty when not an identifier.
std::string OidFromDer(const std::string& der);
std::string OidToDer(const std::string& dotted);
// A self-signed certificate for a key (tokentool's fixtures): CN = commonName, valid from
// now + fromDays to now + toDays (days may be negative).
ossl::X509Ptr MakeSelfSigned(EVP_PKEY* key, const std::string& commonName, long serial, long fromDays, long toDays);
std::string CertToDer(X509* x);
// Whether now lies within the certificate's validity.
bool CertCurrentlyValid(X509* x);

}  // namespace korvel::tokens
