#pragma once
// The CryptoAPI library loaded as its callers load it (dlopen + entry points by name), a
// state folder of its own per test, and helpers to hand data to the openssl command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/WinCrypt.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {

using Bytes = std::vector<uint8_t>;

struct CapiLib {
  void* Handle = nullptr;
#define CAPI_SLOT(name) PFN_##name name = nullptr;
  CAPI_SLOT(CryptAcquireContextW)
  CAPI_SLOT(CryptEnumProvidersW)
  CAPI_SLOT(CryptVerifySignatureW)
  CAPI_SLOT(CryptSignHashW)
  CAPI_SLOT(CryptContextAddRef)
  CAPI_SLOT(CryptGetProvParam)
  CAPI_SLOT(CryptReleaseContext)
  CAPI_SLOT(CryptSetProvParam)
  CAPI_SLOT(CryptDeriveKey)
  CAPI_SLOT(CryptDestroyKey)
  CAPI_SLOT(CryptExportKey)
  CAPI_SLOT(CryptGenKey)
  CAPI_SLOT(CryptGenRandom)
  CAPI_SLOT(CryptGetKeyParam)
  CAPI_SLOT(CryptGetUserKey)
  CAPI_SLOT(CryptImportKey)
  CAPI_SLOT(CryptSetKeyParam)
  CAPI_SLOT(CryptDecrypt)
  CAPI_SLOT(CryptEncrypt)
  CAPI_SLOT(CryptCreateHash)
  CAPI_SLOT(CryptDestroyHash)
  CAPI_SLOT(CryptGetHashParam)
  CAPI_SLOT(CryptHashData)
  CAPI_SLOT(CryptSetHashParam)
  CAPI_SLOT(CryptExportPublicKeyInfo)
  CAPI_SLOT(CryptExportPublicKeyInfoEx)
  CAPI_SLOT(CryptImportPublicKeyInfo)
  CAPI_SLOT(CryptHashPublicKeyInfo)
  CAPI_SLOT(CertOpenStore)
  CAPI_SLOT(CryptEncodeObject)
  CAPI_SLOT(GetLastError)
  CAPI_SLOT(SetLastError)
  CAPI_SLOT(CapiErrorText)
#undef CAPI_SLOT
};

// The library of the build (once per process).
const CapiLib& Capi();
std::string CapiLibraryPath();
std::string CapiTestOnlyLibrary(const std::string& name);

std::string Hex(const Bytes& b);
Bytes Reversed(Bytes b);
void WriteBytes(const std::string& path, const Bytes& b);
Bytes ReadBytes(const std::string& path);

// DER SubjectPublicKeyInfo of a CERT_PUBLIC_KEY_INFO, built here independently.
Bytes SpkiDer(const CERT_PUBLIC_KEY_INFO& info);
// The container's public key of a spec as PEM file, through CryptExportPublicKeyInfo.
std::string ExportPublicPem(HCRYPTPROV prov, DWORD spec, const TTempDir& dir, const std::string& name,
                            bool gost);

// Every test gets its own state folder.
class CapiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const CapiLib& C = Capi();
  TTempDir Dir;
  std::string OldHome;
  bool HadHome = false;
};

// Owner of a provider handle in a test.
struct ProvHolder {
  HCRYPTPROV H = 0;
  ~ProvHolder() {
    if (H) Capi().CryptReleaseContext(H, 0);
  }
};

}  // namespace korvel::test
