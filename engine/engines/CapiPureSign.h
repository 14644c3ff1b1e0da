#pragma once
// Bare signatures that need no private key: the check of a bare signature with a given
// certificate and the parameter block of that check. The algorithm families, the hash
// ALG_ID for a key algorithm and the key proof's encoding come with the wrapper's key
// proofs.
#include <cstdint>
#include <vector>

#include "engine/runtime/MIMECODE.h"
#include "engine/binding/capi_cert.h"
#include "engine/wrapper/KeyProofs.h"

namespace korvel::signcore {

// Checks a bare signature over Data with the public key of Cert (DER or base64) on a
// verification context of the provider. With Invert the signature is taken in big-endian
// order (it is reversed before the check). 0, or the platform's code (81 when it left none).
int32_t VerifyPureSignature(const String& ProviderName, uint32_t ProviderType, const void* Cert, DWORD CertLen,
                            const void* Data, DWORD DataLen, std::vector<BYTE> Sign, const String& HashAlgorithm,
                            bool Invert);

// The parameter block of the bare-signature check: base64 certificate, byte 1, base64 data,
// byte 1, base64 signature. False unless all three parts are there, non-empty and decode.
bool SplitPureSignBlock(const void* Block, int32_t Size, TBytes& Cert, TBytes& Data, TBytes& Sign);

}  // namespace korvel::signcore
