#pragma once
// The CryptoAPI library as its callers load it (dlopen, entry points by name), a state
// folder per test, certificates made by the openssl command line, and small DER helpers
// of the tests' own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/WinCrypt.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {

using Bytes = std::vector<uint8_t>;

struct CertApi {
#define CERT_SLOT(name) PFN_##name name = nullptr;
  CERT_SLOT(CryptAcquireContextW)
  CERT_SLOT(CryptReleaseContext)
  CERT_SLOT(CryptGetProvParam)
  CERT_SLOT(CryptGenKey)
  CERT_SLOT(CryptDestroyKey)
  CERT_SLOT(CryptExportPublicKeyInfo)
  CERT_SLOT(CertCreateCertificateContext)
  CERT_SLOT(CertFreeCertificateContext)
  CERT_SLOT(CertDuplicateCertificateContext)
  CERT_SLOT(CertCompareCertificate)
  CERT_SLOT(CertFindExtension)
  CERT_SLOT(CertGetIntendedKeyUsage)
  CERT_SLOT(CertGetCertificateContextProperty)
  CERT_SLOT(CertSetCertificateContextProperty)
  CERT_SLOT(CertNameToStrW)
  CERT_SLOT(CertOpenStore)
  CERT_SLOT(CertOpenSystemStoreA)
  CERT_SLOT(CertCloseStore)
  CERT_SLOT(CertDuplicateStore)
  CERT_SLOT(CertSaveStore)
  CERT_SLOT(CertEnumCertificatesInStore)
  CERT_SLOT(CertDeleteCertificateFromStore)
  CERT_SLOT(CertFindCertificateInStore)
  CERT_SLOT(CertAddCertificateContextToStore)
  CERT_SLOT(CertGetIssuerCertificateFromStore)
  CERT_SLOT(CryptEncodeObject)
  CERT_SLOT(CryptDecodeObject)
  CERT_SLOT(CryptSignAndEncodeCertificate)
  CERT_SLOT(CryptFindOIDInfo)
  CERT_SLOT(CryptEnumOIDInfo)
  CERT_SLOT(CryptRegisterOIDInfo)
  CERT_SLOT(GetLastError)
  CERT_SLOT(SetLastError)
  CERT_SLOT(KorvelSetRootStorePrompt)
#undef CERT_SLOT
};

const CertApi& Api();

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& b);
std::string Hex(const uint8_t* p, size_t n);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// Certificates made once per test process by openssl (files in one folder).
struct Fixtures {
  std::string Dir;
  std::string RsaDer, RsaPem, RsaCaDer, RsaCaPem, GostDer, GostPem, RsaKeyPem;
  bool Gost = false;
};
const Fixtures& Fix();

// A whole DER item's parts, read independently of the library.
struct Item {
  uint8_t Tag = 0;
  size_t HeaderLen = 0, Len = 0;
};
Item ReadItem(const Bytes& b, size_t at);
// The children of the constructed item at offset `at` (offsets of each child).
std::vector<size_t> Children(const Bytes& b, size_t at);
Bytes Slice(const Bytes& b, size_t at);  // the whole item at `at`

// Every test gets its own KORVEL_CAPI_HOME.
class CapiCertTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const CertApi& C = Api();
  TTempDir Home;
  std::string OldHome;
  bool HadHome = false;
};

// Owner of a context in a test.
struct CtxHolder {
  PCCERT_CONTEXT P = nullptr;
  explicit CtxHolder(PCCERT_CONTEXT p = nullptr) : P(p) {}
  ~CtxHolder() {
    if (P) Api().CertFreeCertificateContext(P);
  }
  CtxHolder(const CtxHolder&) = delete;
  CtxHolder& operator=(const CtxHolder&) = delete;
};

PCCERT_CONTEXT Context(const std::string& derPath);

}  // namespace korvel::test
