// PFX import. Left out of one test-only build of the library, so that callers can be tried
// against a library without it.
#include "stand-ins/cryptoapi/CapiPfx.h"

using namespace korvel::capi;

CAPI_EXPORT HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags) {
  return ImportPfx(pPFX, szPassword, dwFlags);
}
