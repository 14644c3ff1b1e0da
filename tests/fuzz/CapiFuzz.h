#pragma once
// What the CryptoAPI library's fuzz targets share: the library's exports they call (linked
// directly), and a state folder of the process's own, so that nothing the library keeps
// reaches the user's folders.
#include <stdlib.h>

#include <mutex>

#include "support/CapiMsgApi.h"
#include "platform/WinCrypt.h"

extern "C" {
BOOL CryptEncodeObject(DWORD, LPCSTR, const void*, BYTE*, DWORD*);
DWORD CertNameToStrW(DWORD, PCERT_NAME_BLOB, DWORD, LPWSTR, DWORD);
PCERT_EXTENSION CertFindExtension(LPCSTR, DWORD, CERT_EXTENSION[]);
BOOL CertGetIntendedKeyUsage(DWORD, PCERT_INFO, BYTE*, DWORD);
BOOL CertCompareCertificate(DWORD, PCERT_INFO, PCERT_INFO);
}

namespace korvel::fuzz {

inline void UseOwnCapiHome() {
  static std::once_flag once;
  std::call_once(once, [] {
    char folder[] = "/tmp/korvel-fuzz-capi-XXXXXX";
    if (!mkdtemp(folder)) abort();
    setenv("KORVEL_CAPI_HOME", folder, 1);
  });
}

}  // namespace korvel::fuzz
