#pragma once
// PFX import shared by PFXImportCertStore (CapiPfxImport.cpp).
#include "stand-ins/cryptoapi/CapiInternal.h"

namespace korvel::capi {

// A memory store with the file's certificates, each private key in a memory-only container
// linked to its certificate; null with the last error set (ERROR_INVALID_PASSWORD for a
// wrong password, CRYPT_E_BAD_ENCODE for a file that cannot be read).
HCERTSTORE ImportPfx(const CRYPT_DATA_BLOB* blob, const char16_t* password, DWORD flags);

}  // namespace korvel::capi
