#pragma once
// What the message, chain, CRL and PFX functions share: hash algorithms by OID, signing and
// checking digests with RSA and GOST keys, the private key behind a certificate, and the
// signed-data record with its DER reader and writer.
#include <span>
#include <string>
#include <vector>

#include "stand-ins/cryptoapi/CapiCertObjects.h"
#include "stand-ins/cryptoapi/CapiObjects.h"

namespace korvel::capi {

// Hash of bytes under a hash OID (RSA family and GOST); false for an unknown OID.
bool DigestByOid(const std::string& oid, const uint8_t* p, size_t n, Bytes& out);
bool KnownDigestOid(const std::string& oid);

// Public key of an encoded SubjectPublicKeyInfo; null when it cannot be read.
ossl::PKeyPtr PublicKeyFromSpki(const uint8_t* p, size_t n);
ossl::PKeyPtr PublicKeyOf(const CERT_PUBLIC_KEY_INFO& info);

// Signature of a digest in message byte order (RSA PKCS#1 v1.5, GOST as the engine writes
// it), and its check.
bool SignDigest(EVP_PKEY* key, const std::string& hashOid, const Bytes& hash, Bytes& sig);
bool VerifyDigest(EVP_PKEY* key, const std::string& hashOid, const Bytes& hash, const Bytes& sig);
// Largest signature the key makes.
size_t SignatureSize(EVP_PKEY* key);

// Private key of a certificate: its key context property, else the container its key
// provider property names. Null with the last error set when it has none.
SharedKey CertPrivateKey(PCCERT_CONTEXT cert);
// Private key of a provider handle and key spec.
SharedKey ProviderKey(HCRYPTPROV prov, DWORD spec);

// One signer of a signed message.
struct SignerRec {
  int Version = 1;
  Bytes Issuer;   // encoded Name (version 1)
  Bytes Serial;   // INTEGER content, big-endian
  Bytes KeyId;    // subject key identifier (version 3)
  Bytes DigestAlg;  // whole AlgorithmIdentifier
  bool HasSignedAttrs = false;
  std::vector<Bytes> SignedAttrs;  // each a whole Attribute
  Bytes SigAlg;
  Bytes Signature;
  std::vector<Bytes> UnsignedAttrs;
};

// A signed message (ContentInfo around SignedData). The content is not held here but
// looked at where it lies (the caller's buffer during a call, a message handle's buffer, or
// Storage), so that a large content is neither copied into the record nor out of it again.
// Moving keeps Content valid; a copy could not, so there is none.
struct SignedMsg {
  SignedMsg() = default;
  SignedMsg(SignedMsg&&) = default;
  SignedMsg& operator=(SignedMsg&&) = default;
  SignedMsg(const SignedMsg&) = delete;
  SignedMsg& operator=(const SignedMsg&) = delete;

  std::string ContentType = wincrypt::szOID_RSA_data;
  bool HasContent = false;
  std::span<const uint8_t> Content;
  Bytes Storage;  // the bytes Content looks at when no one else holds them
  std::vector<Bytes> Certs;
  std::vector<Bytes> Crls;
  std::vector<SignerRec> Signers;
};

// Parses a signed message (DER; BER is normalised through OpenSSL first). False when it
// is not one. The content is looked at in p's bytes (in out.Storage after a normalisation):
// they must outlive out's use of it.
bool ParseSignedMsg(const uint8_t* p, size_t n, SignedMsg& out);

// The DER of a signed message into the caller's buffer under the size-query convention of
// PutBytes. The lengths around the content follow from its size, so the message's size is
// known before anything is written, and the content is copied once, straight to its place.
BOOL PutSignedMsg(const SignedMsg& m, BYTE* out, DWORD* outLen) noexcept;

// An Attribute from a CRYPT_ATTRIBUTE, and the OID of an encoded Attribute.
Bytes EncodeAttribute(const CRYPT_ATTRIBUTE& a);
Bytes MakeAttribute(const char* oid, const Bytes& value);
std::string AttributeOid(const Bytes& attr);
// The signed-attribute SET as it is hashed.
Bytes SignedAttrsForHash(const SignerRec& s);
// Algorithm OID of an AlgorithmIdentifier.
std::string AlgOid(const Bytes& alg);
// An AlgorithmIdentifier of a hash OID (NULL parameters for the RSA family).
Bytes HashAlgDer(const CRYPT_ALGORITHM_IDENTIFIER& alg);

// The certificate of a signer among DER certificates; -1 when none.
int FindSignerCert(const SignerRec& s, const std::vector<Bytes>& certs);
// Checks signer s over the content with the public key: 0 or the platform's code.
DWORD CheckSigner(const SignerRec& s, const uint8_t* content, size_t contentLen, EVP_PKEY* key);
// Builds a signer: signed attributes (content type + digest + the caller's), signature.
// With sign false nothing is hashed or signed: digests and signature are zero bytes of
// their sizes (size queries); with noSignature the signature value is the hash of the
// signed attributes.
bool BuildSigner(SignerRec& s, const std::string& hashOid, const uint8_t* content, size_t contentLen,
                 const std::string& contentType, EVP_PKEY* key, bool sign, bool noSignature,
                 const std::string& sigAlgOid);

// Layouts of the message records into an output block.
void LayoutAttributes(OutBlock& o, size_t off, const std::vector<Bytes>& attrs);
void LayoutAlgorithm(OutBlock& o, size_t off, const Bytes& alg);

// A store's lifetime token (null when the handle is not a live store) and its folder
// (empty for memory stores) (CapiStores.cpp).
std::shared_ptr<void> StoreToken(HCERTSTORE h, std::string* folder);

// The CRLs of a store as DER, in order of addition (CapiCrl.cpp).
std::vector<Bytes> StoreCrls(HCERTSTORE h);

// CMC_DATA_INFO of an encoded PKIData (CapiCmc.cpp); throws Asn1Error.
void DecodeCmcData(const uint8_t* p, size_t n, OutBlock& o);

// Copy of a certificate's bytes as an OpenSSL certificate.
ossl::X509Ptr X509Of(const uint8_t* der, size_t n);

}  // namespace korvel::capi
