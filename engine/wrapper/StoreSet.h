#pragma once
// The certificate stores of one provider wrapper and the chain engines built over them:
// the correspondents' store, the trusted roots, the issuers (CA certificates and CRLs),
// the own certificate, the objects imported before the stores could be built, the
// serials whose root is not to be installed, and the folder texts the stores were built
// from. The wrapper derives from it, so its members keep their names there.
//
// The chain engines live here because each is built over two of these stores (the
// restricted root store and the issuer store as additional store) and goes whenever
// they change or are cleared: every change of the issuer store rebuilds them.
//
// Callers hold GlobalCertificateLock() unless a member says it takes the lock itself.
// The chain checks are defined in ChainCheck.cpp, the rest in StoreSet.cpp.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/binding/cryptapi.h"
#include "engine/wrapper/PubKeyIdent.h"

namespace korvel::signcore {

class TStoreSet {
 public:
  TStoreSet() = default;
  TStoreSet(const TStoreSet&) = delete;
  TStoreSet& operator=(const TStoreSet&) = delete;

  // Read access for the other store units and tests (under the global lock).
  HCERTSTORE LocalStore() const { return FLocalStore; }
  HCERTSTORE RootStore() const { return FRootStore; }
  HCERTSTORE IssuerCertificateStore() const { return FIssuerCertificateStore; }
  PCCERT_CONTEXT FileUserCert() const { return FFileUserCert; }
  bool LocalStoreIsMY() const { return FLocalStore_Is_MY; }
  HCERTCHAINENGINE ChainEngine() const { return FChainEngine; }
  HCERTCHAINENGINE ChainEngineRoot() const { return FChainEngineRoot; }

  // Frees the stores, the own certificate read from its file and the chain engines, and
  // forgets the folder texts: the next call builds them anew from the folders.
  void ClearPublicKeyObjects();
  // Frees what was imported while the stores were not built, and the skip-install list.
  void ClearImportedObjects();
  // Closes the "MY" system store opened by GetCertFrom_MY_Store.
  void CloseMyStore();

  // The own certificate is known: read from its file or named by the parameters.
  bool CheckSelfCertificateLoaded(const TPubKeyIdentifiers& PubKeyIdent);

  // Look-ups in the correspondents' store. By serial: with Cert the one of its issuer and
  // serial, else the serial under the own certificate's issuer, then under each issuer of
  // the issuer list.
  PCCERT_CONTEXT FindCertBySN(const String& SN, HCERTSTORE Store, PCCERT_CONTEXT Cert);
  PCCERT_CONTEXT FindCertByUID(const String& UID, const String& UIDLocation, PCCERT_CONTEXT Prev);
  // The certificate of the same issuer and serial in "MY" (57 when there is none); takes
  // the global certificate lock.
  int32_t GetCertFrom_MY_Store(PCCERT_CONTEXT Cert, PCCERT_CONTEXT& Found);
  // Records UID -> serial of the certificate (only for UID locations other than serials).
  void AddCertToGlobalList(PCCERT_CONTEXT Cert, const String& UIDLocation);
  // Deletes the certificates of the UID from the correspondent store with their index
  // entries; with Cert only the one of the same issuer and serial. Not found is success.
  // The caller holds the global certificate lock.
  int32_t InternalRemoveAbonentFromStore(const String& UID, const String& UIDLocation, PCCERT_CONTEXT Cert);
  // The same under the global lock, also for certificates waiting for the stores.
  int32_t RemoveAbonentFromStore(const String& UID, const String& aUIDLocation);

  // CA certificates: the issuer store and list, the trusted roots and the skip-install list.
  int32_t CheckForCACertAndIncludeItToList(const String& SourceName, PCCERT_CONTEXT Cert);
  void AddSkipInstallRoot(const String& SN);
  void DelSkipInstallRoot(const String& SN);
  bool IsSkipInstallRoot(const String& SN);
  int32_t AddCACertInRoot(const TPubKeyIdentifiers& Param, PCCERT_CONTEXT pCertContext);
  int32_t AddCACert(const TPubKeyIdentifiers& Param, const String& SearchCriteria, PCCERT_CONTEXT pCertContext);
  int32_t IncludeNewRootCACertInRootStore(const TPubKeyIdentifiers& Param, const void* aCertBuffer,
                                          int32_t aCertBufferLen, bool bSkipInstallRoot);
  int32_t IncludeNewCACertInList(const String& aFilename);

  // The chain engines: over the restricted roots and the issuers, and over the system
  // roots with the issuers.
  int32_t InitChain();
  int32_t InitChainRoot();
  // Chain checks with the trust status turned into an error code.
  int32_t VerifyCertEx(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent, HCERTCHAINENGINE hChainEngine);
  int32_t VerifySingleCertInLocalStore(PCCERT_CONTEXT Cert, bool bIgnoreUntrustedRoot);
  int32_t VerifyCertWithEngine(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t VerifyCertIfNeeded(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t VerifyCertIfNeededLocked(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t VerifyIfSameCert(PCCERT_CONTEXT Cert, PCCERT_CONTEXT Other, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t CheckCertFullChain(PCCERT_CONTEXT Cert, HCERTSTORE Store);

 protected:
  ~TStoreSet() = default;

  // The subjects of the store's certificates to the trace (when a trace is bound).
  void TraceStoreNames(HCERTSTORE Store, const String& TraceName);

  PCCERT_CONTEXT FFileUserCert = nullptr;
  HCERTSTORE FLocalStore = nullptr;
  bool FLocalStore_Is_MY = false;
  // UID -> serial text, only for UID locations other than "SN"/"ZEL_SN".
  std::unique_ptr<std::vector<std::pair<String, String>>> FGlobalCertList;
  HCERTSTORE FRootStore = nullptr;
  HCERTSTORE FIssuerCertificateStore = nullptr;
  // Source name -> own reference to a CA certificate.
  std::unique_ptr<std::vector<std::pair<String, PCCERT_CONTEXT>>> FIssuerCertificateList;
  HCERTSTORE FMyStore = nullptr;
  PCCERT_CONTEXT FImportedSelfCert = nullptr;
  std::unique_ptr<std::vector<std::pair<String, PCCERT_CONTEXT>>> FImportedCACerts;
  std::unique_ptr<std::vector<std::pair<String, PCCERT_CONTEXT>>> FImportedABCerts;
  std::unique_ptr<std::vector<PCCRL_CONTEXT>> FImportedCRLs;
  std::unique_ptr<std::vector<String>> FSkipInstallRootCACerts;
  String FUserCertificate, FUIDLocation, FAbonentCertificate, FCACertificate, FCRLPath;
  bool FVerifyCertificate = true;
  HCERTCHAINENGINE FChainEngine = nullptr;
  HCERTCHAINENGINE FChainEngineRoot = nullptr;
  CERT_CHAIN_ENGINE_CONFIG FChainConfig{};
  CERT_CHAIN_ENGINE_CONFIG FChainConfigRoot{};
  CERT_CHAIN_PARA FChainPara{};
  CERT_CHAIN_PARA FChainParaRoot{};
  HCERTSTORE FAdditionalStores[1] = {nullptr};
  HCERTSTORE FAdditionalStoresRoot[1] = {nullptr};
};

}  // namespace korvel::signcore
