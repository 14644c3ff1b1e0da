#pragma once
// Key containers of the wrapper's provider: the container that holds a certificate's key,
// the certificate kept with a container's key, the links of those certificates with their
// keys in "MY", the key file identifier of a certificate and the provider version.
//
// The search keeps no state of its own: it works with its wrapper's provider, stores and
// signing-key cache through the wrapper that owns it.
#include <cstdint>
#include <vector>

#include "engine/binding/cryptapi.h"
#include "engine/runtime/EngineCore.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/PubKeyIdent.h"

namespace korvel::signcore {

class TCryptoAPI20_DLL;

class TContainerSearch {
 public:
  explicit TContainerSearch(TCryptoAPI20_DLL& Owner) : FOwner(Owner) {}
  TContainerSearch(const TContainerSearch&) = delete;
  TContainerSearch& operator=(const TContainerSearch&) = delete;

  // The provider and container holding the key of the certificate (DER or base64).
  int32_t FindContainer(const void* CertData, int32_t CertSize, String& ProviderName, String& ContainerName,
                        uint32_t& dwKeySpec);
  // The certificate kept with the key of dwKeySpec (the caller frees it).
  int32_t GetCertificateFromContainer(HCRYPTPROV hProv, uint32_t dwKeySpec, PCCERT_CONTEXT& Cert);
  // Links the certificates of the listed containers with their keys in "MY": the number
  // installed, or -2 when nothing was installed and nothing tried.
  int32_t InstallCertsInContainerInMY(const String& CurrentContainer, uint32_t dwKeySpec, bool InstallOnlyCurrent,
                                      const String& Criteria, TStringList& ContainerList);
  static bool CertMatchesAllEKU(const CERT_INFO* CertInfo, const std::vector<AnsiString>& OIDs);
  static bool CertHasEKU(const CERT_INFO* CertInfo, const AnsiString& OID);
  int32_t InstallContainerCertsForSSL(const TPubKeyIdentifiers& PubKeyIdent, const String& Criteria);
  int32_t InstallSelfCertAndKey(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad);
  // The disk key file identifier of the certificate's public key.
  int32_t ExportKeyName(const void* CertBuf, int32_t CertLen, String& KeyName);
  int32_t GetProvVersion(void* pVersion, int32_t& len);
  int32_t GetProvVersionEx(HCRYPTPROV hProv, void* pVersion, int32_t& len);

 private:
  TCryptoAPI20_DLL& FOwner;
};

}  // namespace korvel::signcore
