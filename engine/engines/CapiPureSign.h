#pragma once
// Bare signatures and algorithm questions that need no private key: the hash ALG_ID for a
// key algorithm, the check of a bare signature with a given certificate, the parameter
// block of the bare-signature check, and which own signature algorithm suits another
// engine or correspondent.
#include <cstdint>
#include <vector>

#include "engine/runtime/MIMECODE.h"
#include "engine/binding/capi_cert.h"

namespace korvel::signcore {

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

// Checks a bare signature over Data with the public key of Cert (DER or base64) on a
// verification context of the provider. With Invert the signature is taken in big-endian
// order (it is reversed before the check). 0, or the platform's code (81 when it left none).
int32_t VerifyPureSignature(const String& ProviderName, uint32_t ProviderType, const void* Cert, DWORD CertLen,
                            const void* Data, DWORD DataLen, std::vector<BYTE> Sign, const String& HashAlgorithm,
                            bool Invert);

// The parameter block of the bare-signature check: base64 certificate, byte 1, base64 data,
// byte 1, base64 signature. False unless all three parts are there, non-empty and decode.
bool SplitPureSignBlock(const void* Block, int32_t Size, TBytes& Cert, TBytes& Data, TBytes& Sign);

// The key proof of the "CCERT" container mode from a signature in CryptoAPI (little-endian)
// order: a DER octet string of the signature reversed (the length in the long form from 128
// bytes on). No Buffer: Size := the length, 0; Size below it: Size := the length, 5;
// otherwise written and Size := the length.
int32_t MakeCCERTKeyProof(const BYTE* Sign, DWORD SignLen, void* Buffer, int32_t& Size);

}  // namespace korvel::signcore
