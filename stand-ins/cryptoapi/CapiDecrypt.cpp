// CryptDecrypt: RC4 (and the other symmetric keys) with the key. Left out of one test-only
// build of the library, so that callers can be tried against a library without it.
#include "stand-ins/cryptoapi/CapiObjects.h"

using namespace korvel::capi;

CAPI_EXPORT BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                              BYTE* pbData, DWORD* pdwDataLen) {
  return DoCipher(hKey, hHash, Final, dwFlags, pbData, pdwDataLen, 0, false);
}
