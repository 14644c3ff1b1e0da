#pragma once
// The wrapper's hash choice, the key proofs of a new key, the request hash shown on a
// SafeTouch reader, and the questions about key algorithms; with the algorithm families and
// the proof's encoding they rest on.
#include <cstdint>

#include "engine/runtime/EngineCore.h"
#include "engine/wrapper/PubKeyIdent.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

class TCryptoAPI20_DLL;

// The public-key algorithm families by OID.
bool IsRSAAlgOID(const String& OID);
bool IsAvestAlgOID(const String& OID);
bool IsGost2001AlgOID(const String& OID);
bool IsGost2012AlgOID(const String& OID);

// Whether the own key algorithm SelfOID suits EngineName when the correspondent's is DestOID.
bool IsSignAlgCompatible(const String& EngineName, const String& SelfOID, const String& DestOID);

// The hash ALG_ID: by the public-key algorithm (when given), else by the provider type
// (2, 71, 75: 0x801E; 80: 0x8021; 81: 0x8022), else the hash OID's own; with no hash OID an
// RSA key (or, without a key OID, an RSA provider type 1, 12, 24) gets SHA-256 on type 24
// and SHA-1 elsewhere. 0 or 0x80090008.
int32_t GetProvHashAlgID(ALG_ID& AlgId, uint32_t ProviderType, const String& PKeyAlgOID, const String& HashOID);

// The key proof of the "CCERT" container mode from a signature in CryptoAPI (little-endian)
// order: a DER octet string of the signature reversed (the length in the long form from 128
// bytes on). No Buffer: Size := the length, 0; Size below it: Size := the length, 5;
// otherwise written and Size := the length.
int32_t MakeCCERTKeyProof(const BYTE* Sign, DWORD SignLen, void* Buffer, int32_t& Size);

class TKeyProofs {
 public:
  explicit TKeyProofs(TCryptoAPI20_DLL& Owner) : FOwner(Owner) {}
  TKeyProofs(const TKeyProofs&) = delete;
  TKeyProofs& operator=(const TKeyProofs&) = delete;

  // The hash ALG_ID for a key: the algorithm of hProv's key when it can be read (else
  // PKeyAlgOID), then by the provider type, then HashOID's own (0x80090008 when unknown).
  int32_t GetProvHashAlgID(ALG_ID& AlgId, HCRYPTPROV hProv, const String& PKeyAlgOID, const String& HashOID);
  // The DER bit string of the public key of hProv's key dwKeySpec. A Buffer smaller than
  // Size needs: 5 with Size unchanged; otherwise Size := the length (and the bytes written).
  static int32_t GetDerPublicKeyForCCERTSign(HCRYPTPROV hProv, uint32_t dwKeySpec, void* Buffer, int32_t& Size);
  // The proof that the holder of the current key (hSignProv) asks for the new key (hProv):
  // the new key's encoded public key hashed and signed with the current key, as a DER
  // octet string of the signature in big-endian order. No Buffer: Size := the length, 0;
  // Size below it: Size := the length, 5.
  int32_t CalculateHashForCCERT(HCRYPTPROV hSignProv, HCRYPTPROV hProv, uint32_t dwKeySpec, void* Buffer,
                                int32_t& Size);
  // Hashes the to-be-signed request on hProv with the hash shown on the device (the SafeTouch
  // reader shows the request and the user confirms it there). 0 or the error.
  int32_t CalculateHashForSafeTouch(HCRYPTPROV hProv, const CERT_REQUEST_INFO* RequestInfo);
  // The same on a worker thread when the provider needs one (key generation calls this).
  int32_t HashRequestOnGenerateKeyForSafeTouchInThread(HCRYPTPROV Crypto, const CERT_REQUEST_INFO* CertReqInfo);
  // Whether the wrapper's provider offers the algorithm of the OID.
  int32_t CheckAlgSupport(const AnsiString& aAlgOID, bool& bSupport);
  // The public-key algorithm OID of a certificate (DER or base64), of the UID's certificate
  // and of the own certificate.
  static int32_t GetPKeyAlgOIDByCert(const void* CertBuff, int32_t CertSize, AnsiString& PKeyAlgOID);
  int32_t GetPKeyAlgOIDByUID(const TPubKeyIdentifiers& Identifier, const String& UID, AnsiString& PKeyAlgOID);
  int32_t GetSelfPKeyAlgOID(const TPubKeyIdentifiers& Identifier, AnsiString& PKeyAlgOID);
  // Whether the own key algorithm suits the engine EngineName and the correspondent UID.
  int32_t CheckSignAlgCompatible(const TPubKeyIdentifiers& Identifier, const String& EngineName, const String& UID,
                                 bool& bCompatible);

 private:
  TCryptoAPI20_DLL& FOwner;
};

}  // namespace korvel::signcore
