#pragma once
// Key and certificate objects as the software token stores them; shared by the module
// (C_GenerateKeyPair, C_CreateObject) and tokentool.
#include <string>

#include "TokenCrypto.h"
#include "TokenState.h"

namespace korvel::tokens {

inline std::string UlongBytes(CK_ULONG v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
inline std::string BoolBytes(bool b) { return std::string(1, b ? '\1' : '\0'); }

// Fills the public (po) and private (ko) key objects of a new key pair. Their Attrs hold
// the caller's templates on entry; the key's own attributes are added, and the private key
// is made sensitive and not extractable whatever the template said. The key file name is
// left to the caller.
void BuildKeyObjects(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType, const std::string& gostParams,
                     const std::string& hashParams, TObject& po, TObject& ko);

// A certificate object with the attributes taken from the DER.
TObject CertificateObject(const std::string& der, const std::string& id, const std::string& label);

}  // namespace korvel::tokens
