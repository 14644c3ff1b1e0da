#pragma once
// GOST key agreement of the token providers (CapiGostAgree.cpp): ephemeral key pairs
// (0xAA25), their parameters 103 and 106, the completion of a pre-generated one (KP_X),
// the agreed key made by importing a peer's public blob with an ephemeral key, and the
// import of a private key under an agreed key.
#include "stand-ins/cryptoapi/CapiObjects.h"

namespace korvel::capi {

// The token GOST providers (type 75), added after the built-in list's own entries.
void AddTokenGostProviders(std::vector<ProviderEntry>& list);

// CryptGenKey of CALG_DH_EL_EPHEM: an ephemeral key pair, made now or (CRYPT_PREGEN) when
// KP_X completes it.
BOOL GenEphemeralKey(const std::shared_ptr<Provider>& prov, DWORD flags, HCRYPTKEY* phKey);
// Key parameters 103 and 106 of an ephemeral key (the caller holds the key's lock).
BOOL AgreeGetKeyParam(Key& key, DWORD param, BYTE* out, DWORD* outLen);
BOOL AgreeSetKeyParam(Key& key, DWORD param, const BYTE* data);
// KP_X on a pre-generated ephemeral key: makes its key pair on the parameter set given.
BOOL CompleteEphemeralKey(Key& key);
// CryptImportKey of a PUBLICKEYBLOB with an ephemeral key as hPubKey: the agreed key.
BOOL ImportAgreedKey(const std::shared_ptr<Provider>& prov, const std::shared_ptr<Key>& own, const BYTE* blob,
                     DWORD blobLen, HCRYPTKEY* phKey);
// Whether a blob of the type may be imported under the agreed key: only a private-key blob,
// with the key set to CALG_PRO_EXPORT, on its own context, after provider parameter 107
// announced the import (the announcement is used up). Sets the error when not.
bool MayImportUnderAgreedKey(Provider& prov, const Key& unwrap, BYTE blobType);

// The public key of a GOST PUBLICKEYBLOB's body (after the BLOBHEADER); null when unsound.
ossl::PKeyPtr GostPublicFromBlob(const uint8_t* body, size_t len);

}  // namespace korvel::capi
