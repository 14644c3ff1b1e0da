#pragma once
// The provider wrapper: one cryptographic service provider with the stores and the cached
// signing key of one set of engine parameters. Wrappers are pooled by the engines
// (ce_capi2); the work done with the stores and the key lives in the units of those jobs.
//
// The wrapper reaches CryptoAPI through TCapiProviderServices: the CryptoAPI binding's
// slots, or what a test puts in their place.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <map>

#include "engine/wrapper/KeyGenParams.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/wrapper/PubKeyIdent.h"
#include "engine/wrapper/TokenKeyWrite.h"
#include "engine/runtime/QnStrings.h"
#include "engine/binding/capi_cert.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/binding/cryptapi.h"
#include "engine/wrapper/cryptobj.h"

namespace korvel::signcore {

using HCRYPTPROV = uintptr_t;

// What the wrapper needs of the CryptoAPI binding.
struct TCapiProviderServices {
  void (*LoadCryptoAPI)() = nullptr;
  bool (*IsAdvapi32Loaded)() = nullptr;
  bool (*IsCrypt32Loaded)() = nullptr;
  bool (*IsCryptoAPIComplete)() = nullptr;
  // CryptAcquireContextW(name or nil, CRYPT_VERIFYCONTEXT) of the given type; 0 on failure
  // (the thread's last error tells why).
  HCRYPTPROV (*AcquireVerifyContext)(const char16_t* ProviderName, uint32_t ProviderType) = nullptr;
  void (*ReleaseContext)(HCRYPTPROV Prov) = nullptr;
  // The installed providers with their types; nullptr when CryptEnumProvidersW is not
  // bound. Answers 0 or an error code.
  int32_t (*EnumProviders)(std::vector<std::pair<String, uint32_t>>& List) = nullptr;
  // CryptRegisterOIDInfo of a CRYPT_OID_INFO (cbSize of the record, group 7 = enhanced key
  // usage) with flags 0; false on failure (the thread's last error tells why).
  bool (*RegisterOIDInfo)(const char* OID, const char16_t* Name) = nullptr;
};
void SetCapiProviderServices(const TCapiProviderServices& Services);
TCapiProviderServices CapiProviderServices();
// The services over the CryptoAPI binding (the ones in force until a test sets others).
TCapiProviderServices BindingProviderServices();

// The clock of the key cache: days on a monotonic scale (never set back by a change of the
// wall clock). Tests may put their own clock in place (nullptr restores the real one).
double KeyClockNow();
void SetKeyClock(double (*Clock)());

// True when TimeOutSeconds is 0 or NowTime and StoredTime are further apart than
// TimeOutSeconds × 1.1574e-5 days.
bool IsTimedOut(int32_t TimeOutSeconds, double StoredTime, double NowTime);

// The global certificate lock shared by all wrappers (taken after a wrapper's own
// key-operation lock).
std::recursive_mutex& GlobalCertificateLock();

// The process-wide information callback of Import 20.
void SetShowInfoCallback(TShowInfoFunc Func);
int32_t ShowInfo(int32_t InfoType, const char16_t* Text);

// The password callbacks a password request uses: those bound by the running operation
// on this thread, else the ones bound last by any thread.
void SetInternalPasswordCallback(TPassRequestFunc Func, TPassRequestExFunc FuncEx);
void InternalPasswordCallbacks(TPassRequestFunc& Func, TPassRequestExFunc& FuncEx);

class TCrypto_DLL : public TObject {
 public:
  const char* ClassName() const override { return "TCrypto_DLL"; }
  bool IsLibraryLoaded() const { return FIsLibraryLoaded; }
  bool IsAllFunctionInited() const { return FIsAllFunctionInited; }
  // A verification context of the default GOST provider, acquired and released at once.
  static void WarmUpGostProvider();

 protected:
  bool FIsLibraryLoaded = false;
  bool FIsAllFunctionInited = false;
};

class TCryptoAPI20_DLL : public TCrypto_DLL {
 public:
  TCryptoAPI20_DLL(const String& aProviderName, int32_t LoadKeyTimeOut, int32_t KeyRequestTimeOut);
  ~TCryptoAPI20_DLL() override;
  TCryptoAPI20_DLL(const TCryptoAPI20_DLL&) = delete;
  TCryptoAPI20_DLL& operator=(const TCryptoAPI20_DLL&) = delete;
  const char* ClassName() const override { return "TCryptoAPI20_DLL"; }

  bool IsAddLibraryLoaded() const { return FIsAddLibraryLoaded; }
  bool IsProviderLoaded() const { return FIsSelectedProviderLoaded || FIsDefaultProviderLoaded; }
  uint32_t GetProviderType();
  // Installed providers with their types (the fixed list when they cannot be enumerated).
  int32_t FillProviderList(std::vector<std::pair<String, uint32_t>>& ListOfCSP);
  const String& ProviderName() const { return FProviderName; }
  uint32_t ProviderType() const { return FProviderType; }
  HCRYPTPROV ProviderHandle() const { return FProviderHandle; }
  const char16_t* ProviderNameOrNil() const { return FProviderName.empty() ? nullptr : FProviderName.c_str(); }

  // Registers an enhanced key usage OID with its display name: 0, or the recorded error.
  int32_t RegisterOIDInfo(const AnsiString& OID, const String& Name);

  void StartKeyOperation();
  void EndKeyOperation();

  // Drops the stores and the cached signing key (the store and key units add their parts).
  virtual void ClearGlobalObjects();
  // Drops the cached signing key when its time-outs have passed (the signing-key cache).
  virtual void ResetCacheKeyOnTimeOut(double NowTime, int32_t InLastReq, int32_t InLastLoad);

  // Import 16: token providers move their long calls to worker threads.
  int32_t ImportNeedThreadFlag(bool aFlag);
  bool NeedThreadFlag() const { return FNeedThreadFlag; }
  // True when the flag is set and the provider is a token provider ("TOKEN" in its name).
  bool NeedWorkerThread() const;
  // Runs Work on a worker thread when NeedWorkerThread, waiting by polling, else directly.
  void RunWorker(const std::function<void()>& Work);

  // ---- key containers and the signing-key cache (CapiKeys.cpp, CapiSignKey.cpp) ----
  // Container name (and disk folder) of a certificate by the container-name location.
  int32_t IGetContainerNameFromCert(PCCERT_CONTEXT Cert, const String& aUIDLocation, String& ContainerName,
                                    String& DiskDir, int32_t IteratorLocation, const String& aContainerNameLocation);
  int32_t GetContainerNameFromCert(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& Ident, bool bTryCommonName,
                                   String& ContainerName, String& DiskDir);
  // The certificate's key-provider link (58 without one).
  int32_t GetCertKeyProvInfoEx(PCCERT_CONTEXT Cert, String& ContainerName, bool bUseCertAsIs, uint32_t& dwKeySpec,
                               uint32_t& ProvType, String& ProvName);
  int32_t GetCertKeyContainerName(PCCERT_CONTEXT Cert, String& ContainerName);
  // Opens the key container of the certificate for signing.
  int32_t AcquireContextForSign(PCCERT_CONTEXT Cert, const String& aContainerNameLocation, const String& DiskDir,
                                String& ContainerName, HCRYPTPROV& hProv, uint32_t& dwKeySpec, bool bForPasswordChange,
                                bool bInstallCert);
  int32_t AcquireContextForSign(PCCERT_CONTEXT Cert, const String& aContainerNameLocation, const String& DiskDir,
                                String& ContainerName, TCryptSignSet& Set, bool bForPasswordChange, bool bInstallCert);
  int32_t AcquireContextSysRef(PCCERT_CONTEXT Cert, bool bInstallCert, uint32_t& dwKeySpec, uint32_t& ProvType,
                               String& ProvName, String& ContainerName, HCRYPTPROV& hProv);
  int32_t CheckAndAcquireContext(PCCERT_CONTEXT Cert, const String& ContainerName, uint32_t& dwKeySpec,
                                 HCRYPTPROV& hProv);
  // 0 when the container's key is the certificate's, else 87.
  int32_t CertMatchKey(HCRYPTPROV hProv, PCCERT_CONTEXT Cert, uint32_t& dwKeySpec);
  // Moves the key of hProv into a new verification context that replaces hProv.
  int32_t CreateVerContextWithSKey(HCRYPTPROV& hProv, uint32_t dwKeySpec, const String& NamePrefix);
  // Container search and the key-provider link in "MY".
  int32_t CertMatchContainer(const char16_t* pszProvider, uint32_t dwProvType, PCCERT_CONTEXT CertContext,
                             const char16_t* pszContainer, uint32_t& dwKeySpec);
  bool ProvFindCertContainer(const char16_t* pszProvider, uint32_t dwProvType, PCCERT_CONTEXT CertContext,
                             String& ContainerName, uint32_t& dwKeySpec);
  int32_t FindCertContainer(PCCERT_CONTEXT aSignCert, String& ProviderName, String& ContainerName,
                            uint32_t& dwKeySpec);
  int32_t InstallCertWithKeyInMyStore(const String& ProvName, const String& ContainerName, bool& bInstalled,
                                      PCCERT_CONTEXT Cert, uint32_t dwKeySpec);
  int32_t InstallCertAndKeyContext(PCCERT_CONTEXT aSignCert, bool& bInstalled);
  // The token serial of the key device against TokenID (101 when they differ).
  int32_t CheckSecretKeyDeviceID(HCRYPTPROV hProv, const String& ProvName, bool bForce, int32_t& TokenErrorCode,
                                 AnsiString& TokenID, const AnsiString& DeviceName);

  // The signing-key cache: one open key context per wrapper, shared by the operations.
  int32_t InitSignParam(const TPubKeyIdentifiers& Ident, int32_t InLastReq, int32_t InLastLoad, bool bInstallCert,
                        TSignCertParam& SignParam, bool& bLoaded, bool bCheckKeyPeriod, bool bShowInfo,
                        int32_t aInfoType);
  int32_t LoadSignKeyInCash(TSignCertParam& SignParam, const TPubKeyIdentifiers& Ident, int32_t InLastReq,
                            int32_t InLastLoad, bool bInstallCert, bool& bLoaded, bool bShowInfo, int32_t aInfoType);
  // Gives the operation's reference back and stamps the load and request times.
  void ReleaseSignParam(TSignCertParam& Param, bool bLoaded, bool bUsed);
  // 108 when the private-key usage period has not started or is over.
  int32_t CertCheckKeyPeriod(PCCERT_CONTEXT Cert);
  int32_t SetSignKeyContext(TSignCertParam& SignParam);
  int32_t SetCertKeyProperties(const String& Context, PCCERT_CONTEXT Cert, TSignCertParam& SignParam);
  bool IsKeyCNG(PCCERT_CONTEXT Cert);
  int32_t CashCryptContextAddRef(TCryptSignSet& Set);
  int32_t CashCryptReleaseContext(HCRYPTPROV& hProv);
  int32_t CashCryptReleaseContextInKeySection(HCRYPTPROV& hProv);
  bool IsKeyTimeOut(double NowTime, int32_t InLastReq, int32_t InLastLoad);
  // Drops the cached key (ClearGlobalObjects' part).
  void ClearSignKeyCache();
  void GetSignerReaderName(HCRYPTPROV hProv, AnsiString& ReaderName);
  static int32_t GetSignerSecretKeyReaderSlot(HCRYPTPROV hProv);
  int32_t CheckSignerKeyReader(HCRYPTPROV hProv);
  AnsiString GetSignDeviceFromSign(const void* aSign, int32_t aSignSize);
  int32_t GetPublicKeyFromPrivateKey(HCRYPTPROV& hProv, void* Buffer, uint32_t& Size, String& AlgOID,
                                     String& AlgParams, uint32_t& dwKeySpec, const AnsiString& PKeyAlgOID);
  int32_t GetPublicKeyFromPrivateKeyEx(HCRYPTPROV& hProv, uint32_t dwKeySpec, void* Buffer, uint32_t& Size,
                                       String& AlgOID, String& AlgParams, const AnsiString& PKeyAlgOID);
  static bool CheckPubKeyInfo(const CERT_PUBLIC_KEY_INFO* Info, size_t MemSize);

  TCryptSignSet FSignCryptoProv;
  String FSignKeyContainerName;
  AnsiString FSignKeyContainerThmb;
  AnsiString FSignReaderName;
  AnsiString FSignDeviceName;
  bool FKeysOnDisk = false;
  // References held on the cached context (1 for the cache itself plus one per operation).
  int32_t FCacheContextCount = 0;

  TPassRequestFunc FPassReqFunc = nullptr;
  // Seconds after the last use / after loading at which the cached key is dropped.
  int32_t LastReq = 0;
  int32_t LastLoad = 0;
  int32_t PreviousKeyRequestTimeOut = 0;
  int32_t PreviousLoadKeyTimeOut = 0;
  double LastKeyRequestTime = 0;
  double LastLoadKeyTime = 0;

  // ---- identification, public-key objects, CA-store helpers, chains and CRLs ----
  // Callers of the store work hold GlobalCertificateLock() unless a member says it takes
  // the lock itself.
 public:
  // UIDs: the serial text for "SN"/"ZEL_SN", else the first subject attribute of the OID.
  static void GetUIDFromCertInfo(const CERT_INFO* CertInfo, const String& UIDLocation, String& UID);
  static void GetUIDFromCertContext(PCCERT_CONTEXT Cert, const String& UIDLocation, String& UID);
  static int32_t GetUIDFromCertBuffer(const void* aCertBuf, int32_t aCertSize, const String& aUIDLocation, String& UID);
  static int32_t GetUIDFromCertFile(const String& aCertFile, const String& aUIDLocation, String& UID);
  static int32_t GetUIDFromReqFile(const String& aReqFile, const String& aUIDLocation, String& UID);
  static int32_t GetUIDFromReqBuffer(const void* aReqBuf, int32_t aReqSize, const String& aUIDLocation, String& UID);
  // The own certificate's UID (and with CheckSKeyReady its key container's name).
  int32_t GetCurrentCertNameEx(const TPubKeyIdentifiers& PubKeyIdent, String& CertName, String& ContainerName,
                               int32_t InLastReq, int32_t InLastLoad, bool CheckSKeyReady, bool bInstallCert);
  int32_t GetCurrentCertName(const TPubKeyIdentifiers& PubKeyIdent, String& CertName, int32_t InLastReq,
                             int32_t InLastLoad, bool CheckSKeyReady);
  int32_t GetUIDBySN(const TPubKeyIdentifiers& PubKeyIdent, const String& SN, String& UID);
  // PEM text (with its NUL) of the certificate of the UID; 5 with the size set when the
  // buffer is nil or smaller.
  int32_t GetCertificateByUID(const String& aUID, const TPubKeyIdentifiers& PubKeyIdent, char* aCertificateBuffer,
                              int32_t& aCertificateBufferSize);
  PCCERT_CONTEXT FindCertBySN(const String& SN, HCERTSTORE Store, PCCERT_CONTEXT Cert);
  int32_t GetPublicKeyObjectsBySNandIssuer(const TPubKeyIdentifiers& PubKeyIdent, const CERT_INFO* CertInfo,
                                           PCCERT_CONTEXT& Cert);
  int32_t GetCertFrom_MY_Store(PCCERT_CONTEXT Cert, PCCERT_CONTEXT& Found);
  void AddCertToGlobalList(PCCERT_CONTEXT Cert, const String& UIDLocation);
  int32_t LoadSelfCertificate(const TPubKeyIdentifiers& PubKeyIdent, const void* CertBuffer, int32_t CertBufferSize);
  bool CheckSelfCertificateLoaded(const TPubKeyIdentifiers& PubKeyIdent);
  static void GetSubjectKeyIdText(PCCERT_CONTEXT Cert, String& Text);
  static int32_t MakeContainerNameReqValue(const String& Name, void* Buffer, int32_t& Size);
  static int32_t MakePreviousCertValue(const CERT_INFO* CertInfo, void* Buffer, int32_t& Size);
  static void GetSerialFromDeviceName(const String& Prefix, const String& DeviceName, String& Serial);
  uint32_t GetKeySpecByAlgOID(const String& AlgOID);
  static bool IsAvestProviderType(uint32_t ProvType);
  int32_t GetUniqueContainerName(::HCRYPTPROV hProv, AnsiString& Name);
  // Frees the own certificate read from its file, then drops the cached signing key.
  void ClearSecretKeyAndCurrentCert();
  // Prepares the signing parameters of the certificate (the signing-key cache) and gives
  // them back at once: the container name of its key, or the error of the preparation.
  int32_t PrepareSignContainerName(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                   int32_t InLastLoad, bool bInstallCert, String& ContainerName);

  // Public-key objects.
  int32_t GetPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, const String& UID, PCCERT_CONTEXT& Cert,
                              bool bNeedSelfCert);
  int32_t InitPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, bool bNeedSelfCert);
  void ClearPublicKeyObjects();
  void ClearImportedObjects();
  PCCERT_CONTEXT FindCertByUID(const String& UID, const String& UIDLocation, PCCERT_CONTEXT Prev);
  static void GetUIDFromSubject(const CERT_NAME_BLOB& Subject, const String& LocationOID, String& UID);
  int32_t CheckForCACertAndIncludeItToList(const String& SourceName, PCCERT_CONTEXT Cert);
  bool IsAbonent_InStore(const String& aUID, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t GetCurrentCertCN(const TPubKeyIdentifiers& PubKeyIdent, String& CertName);
  int32_t GetPublicKeyReport(const String& aUID, const TPubKeyIdentifiers& PubKeyIdent, String& aReport);

  // CA-store helpers.
  static int32_t LoadCertFile(const String& FileName, PCCERT_CONTEXT& Cert);
  static int32_t AddCertificateToLocalStore(HCERTSTORE Store, const String& FileName);
  static bool IsRootCA(PCCERT_CONTEXT pCertContext);
  static bool IsRootCACertificate(const void* aCertBuffer, int32_t aCertBufferLen);
  void AddSkipInstallRoot(const String& SN);
  void DelSkipInstallRoot(const String& SN);
  bool IsSkipInstallRoot(const String& SN);
  int32_t AddCACertInRoot(const TPubKeyIdentifiers& Param, PCCERT_CONTEXT pCertContext);
  int32_t AddCACert(const TPubKeyIdentifiers& Param, const String& SearchCriteria, PCCERT_CONTEXT pCertContext);
  int32_t IncludeNewRootCACertInRootStore(const TPubKeyIdentifiers& Param, const void* aCertBuffer,
                                          int32_t aCertBufferLen, bool bSkipInstallRoot);
  int32_t IncludeNewCACertInList(const String& aFilename);

  // Chains and CRLs.
  int32_t VerifyCertEx(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent, HCERTCHAINENGINE hChainEngine);
  int32_t VerifySingleCertInLocalStore(PCCERT_CONTEXT Cert, bool bIgnoreUntrustedRoot);
  int32_t VerifyCertWithEngine(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t VerifyCertIfNeeded(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t VerifyCertIfNeededLocked(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t VerifyIfSameCert(PCCERT_CONTEXT Cert, PCCERT_CONTEXT Other, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t InitChain();
  int32_t InitChainRoot();
  int32_t CheckCertFullChain(PCCERT_CONTEXT Cert, HCERTSTORE Store);
  static int32_t FCreateCRLContextByBase64Buffer(const void* Buffer, int32_t Size, PCCRL_CONTEXT& CRL);
  static int32_t CreateCRLContextByBuffer(const void* Buffer, int32_t Size, PCCRL_CONTEXT& CRL);
  static int32_t CreateCRLContextByFile(const String& FileName, PCCRL_CONTEXT& CRL);
  static int32_t FGetCRLIssuer(const String& aCRLFile, void* aIssuerBlob, int32_t& aIssuerBlobSize);
  static int32_t FAddCRLToLocalStore(HCERTSTORE Store, PCCRL_CONTEXT CRL);
  int32_t IncludeCRLinCash(const String& CRLFileName, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t IncludeCRLBuffer(const void* aCRLBuffer, int32_t aCRLLen, const TPubKeyIdentifiers& PubKeyIdent);

  // Read access for the other store units and tests (under the global lock).
  HCERTSTORE LocalStore() const { return FLocalStore; }
  HCERTSTORE RootStore() const { return FRootStore; }
  HCERTSTORE IssuerCertificateStore() const { return FIssuerCertificateStore; }
  PCCERT_CONTEXT FileUserCert() const { return FFileUserCert; }
  bool LocalStoreIsMY() const { return FLocalStore_Is_MY; }
  HCERTCHAINENGINE ChainEngine() const { return FChainEngine; }
  // Maps the chain status (0x1000000 removed) to a code; 0 for none or 0x40 alone.
  static int32_t TrustStatusToCode(uint32_t Status);

 protected:
  // A new memory store with the wrapper's provider (none for the Avest types).
  HCERTSTORE OpenMemoryStore();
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
  // ---- end of identification, public-key objects, chains and CRLs ----

  // ---- certificate stores and installation (CapiStores.cpp) ----
 public:
  // The DER bytes of a certificate given as DER or base64/PEM. With DerBuffer given and too
  // small: DerBufferSize := needed, 5; else the bytes are copied; DerBufferSize := needed, 0.
  int32_t GetDerCertificateByBuffer(const void* CertBuffer, int32_t CertBufferSize, void* DerBuffer,
                                    int32_t& DerBufferSize);
  // A correspondent certificate into the correspondent store: afterwards the store holds
  // exactly this one certificate of its UID (31 for a certificate without UID). When the
  // certificate fails its check the earlier certificates of the UID are put back and the
  // check's code is answered. The caller holds the global certificate lock.
  int32_t IncludeCertificateContext(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent);
  // The same for DER or base64/PEM bytes, and for a file (which is then also offered to the
  // issuer list); both take the global certificate lock.
  int32_t IncludeCertificateBuffer(const void* aCertBuffer, int32_t aCertLen, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t IncludeCertificate(const String& aCertFilename, const TPubKeyIdentifiers& PubKeyIdent);
  // Deletes the certificates of the UID from the correspondent store with their index
  // entries; with Cert only the one of the same issuer and serial. Not found is success.
  // The caller holds the global certificate lock.
  int32_t InternalRemoveAbonentFromStore(const String& UID, const String& UIDLocation, PCCERT_CONTEXT Cert);
  // The same under the global lock, also for certificates waiting for the stores.
  int32_t RemoveAbonentFromStore(const String& UID, const String& aUIDLocation);
  // Writes the own certificate into its key container (KP_CERTIFICATE of its key).
  int32_t InstallCertificateToCurrentKeyContainer(const TPubKeyIdentifiers& PubKeyIdent);
  // Deletes the own key container once AskDelKeyRequest (when given) answers 1 for it; any
  // other answer leaves it and gives 0.
  int32_t DeleteSelfKey(const TPubKeyIdentifiers& PubKeyIdent, TDelKeyRequestFunc AskDelKeyRequest, const void* aData,
                        int32_t aSize, int32_t InLastReq, int32_t InLastLoad);
  // BufLen random bytes of the wrapper's provider (23 for no buffer or no length).
  int32_t GetRandomFromMsDRV(void* Buffer, int32_t BufLen);
  // ---- end of certificate stores and installation ----

  // ---- keys kept in a folder (CapiDiskKeys.cpp) ----
 public:
  // The RC4 password key from the MD5 of the password (99 for an empty password).
  int32_t DeriveKeyFromPassword(HCRYPTPROV hProv, const String& Password, HCRYPTKEY& hKey);
  // Asks the user for the password of keys in Dir and makes the password and export keys
  // (both 0 for an empty password: the key is then written in clear).
  int32_t GetExportMasterKeys(HCRYPTPROV hProv, const String& Dir, bool bNewPassword, HCRYPTKEY& PswKey,
                              HCRYPTKEY& ExpKey, const String& Name);
  int32_t ExportOneKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, const String& FileName, uint32_t BlobType);
  // Writes Dir/Id.key (and Dir/Id.mk under a password); NTE_EXISTS when the key file exists.
  int32_t ExportKeysInDir(HCRYPTPROV hProv, HCRYPTKEY hKey, bool bEncrypt, bool bNewPassword, const String& Name,
                          const String& Id, const String& Dir);
  // The key file identifier: SHA-1 of the public-key blob as 40 hexadecimal characters.
  int32_t GetPkeyThmbPrint(const void* PublicKeyBlob, uint32_t Size, AnsiString& Id);
  // Opens the key of the certificate kept in DiskDir (or under the same path on a removable
  // drive) in a memory-only container named after the folder: 0 with hProv, dwKeySpec and
  // the container's name, 91 when no key file is there, or the error of the last try.
  int32_t CheckAndAcquireContextDisk(PCCERT_CONTEXT Cert, const String& DiskDir, bool bForPasswordChange,
                                     uint32_t& dwKeySpec, HCRYPTPROV& hProv, String& ContainerName);
  // Changes the password of the own certificate's key kept in a folder ("DISK:" only, 98
  // otherwise).
  int32_t SetKeyNewPassword(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad);
  // ---- end of keys kept in a folder ----

  // ---- hash choice, key proofs, the request hash and algorithm questions (CapiPureSign.cpp) ----
 public:
  // The hash ALG_ID for a key: the algorithm of hProv's key when it can be read (else
  // PKeyAlgOID), then by the provider type, then HashOID's own (0x80090008 when unknown).
  int32_t GetProvHashAlgID(ALG_ID& AlgId, HCRYPTPROV hProv, const String& PKeyAlgOID, const String& HashOID);
  // The DER bit string of the public key of hProv's key dwKeySpec. A Buffer smaller than
  // Size needs: 5 with Size unchanged; otherwise Size := the length (and the bytes written).
  int32_t GetDerPublicKeyForCCERTSign(HCRYPTPROV hProv, uint32_t dwKeySpec, void* Buffer, int32_t& Size);
  // The proof that the holder of the current key (hSignProv) asks for the new key (hProv):
  // the new key's encoded public key hashed and signed with the current key, as a DER
  // octet string of the signature in big-endian order. No Buffer: Size := the length, 0;
  // Size below it: Size := the length, 5.
  int32_t CalculateHashForCCERT(HCRYPTPROV hSignProv, HCRYPTPROV hProv, uint32_t dwKeySpec, void* Buffer,
                                int32_t& Size);
  // Hashes the to-be-signed request on hProv with the hash shown on the device (the SafeTouch
  // reader shows the request and the user confirms it there). 0 or the error.
  int32_t CalculateHashForSafeTouch(HCRYPTPROV hProv, const CERT_REQUEST_INFO* RequestInfo);
  // The same on a worker thread when the provider needs one (key generation calls this).
  int32_t HashRequestOnGenerateKeyForSafeTouchInThread(HCRYPTPROV Crypto, const CERT_REQUEST_INFO* CertReqInfo);
  // Whether the wrapper's provider offers the algorithm of the OID.
  int32_t CheckAlgSupport(const AnsiString& aAlgOID, bool& bSupport);
  // The public-key algorithm OID of a certificate (DER or base64), of the UID's certificate
  // and of the own certificate.
  int32_t GetPKeyAlgOIDByCert(const void* CertBuff, int32_t CertSize, AnsiString& PKeyAlgOID);
  int32_t GetPKeyAlgOIDByUID(const TPubKeyIdentifiers& Identifier, const String& UID, AnsiString& PKeyAlgOID);
  int32_t GetSelfPKeyAlgOID(const TPubKeyIdentifiers& Identifier, AnsiString& PKeyAlgOID);
  // Whether the own key algorithm suits the engine EngineName and the correspondent UID.
  int32_t CheckSignAlgCompatible(const TPubKeyIdentifiers& Identifier, const String& EngineName, const String& UID,
                                 bool& bCompatible);
  // ---- end of hash choice, key proofs, the request hash and algorithm questions ----

  // ---- engine folders and certificate files (CapiDirs.cpp) ----
 public:
  // Writes the certificates of Store as PEM files DestDir/name.cer, name = the UID by
  // UIDLocation, else "cer" + a counter from 1 (counted per written file); a UID that is no
  // plain file name counts as empty. Without DestDir the PEM texts go to the trace; with
  // bNamesOnly only the names. Takes the global certificate lock.
  void SaveCertificatesFromStore(HCERTSTORE Store, const String& DestDir, const String& TraceName, bool bNamesOnly,
                                 const String& UIDLocation);
  // Refill of the folders from the stores: the own certificate (UID or "cer0") and the
  // correspondents into the correspondents' folder; the trusted roots and the CA
  // certificates into the CA folder by serial; the CRLs into DestPath as "crl" + N + ".crl".
  // Keywords ("MY", "ROOT") name no folder and are left alone.
  void SaveAbonentsCertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent);
  void SaveCACertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent);
  void SaveCRLsToDisk(const String& DestPath);
  // ---- end of engine folders and certificate files ----
  // ---- token serials (CapiBindings.cpp) ----
 public:
  // The token serial of a key device: from the device name for the eToken CSP and for
  // Rutoken devices (empty for an unknown device, answer 0); for an eToken under another
  // provider from the eToken library by the reader slot of hProv, else from the device name
  // (84 when that gives none). TokenErrorCode receives the library's code.
  static int32_t IGetTokenID(HCRYPTPROV hProv, const String& ProvName, const AnsiString& DeviceName,
                             int32_t& TokenErrorCode, AnsiString& sID);
  // The token serial of the own certificate's key device.
  int32_t GetTokenID(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                     int32_t& TokenErrorCode, AnsiString& sID);
  // ---- end of token serials ----
  // ---- certificate selection, PFX import and certificate names (CapiSelect.cpp) ----
 public:
  // The certificates of the system store StoreName that pass the filter of Params (and, with
  // bCheckSubject, of KGParam) in a store of their own (the system store itself when no
  // check is asked for). The caller closes Store.
  int32_t PrepareSelectCertStore(const TPubKeyIdentifiers& PubKeyIdent, const TSelectCertParams& Params,
                                 HCERTSTORE& Store, const AnsiString& StoreName, const TKeyGenParameters& KGParam);
  // How many certificates of the store pass the filter.
  int32_t CalcCertsInSysStore(const TPubKeyIdentifiers& PubKeyIdent, const AnsiString& StoreName, int32_t& CertCount,
                              const TSelectCertParams& Params, const TKeyGenParameters& KGParam);
  // With bSelectOneCert the certificate the selection library's dialog gives (nothing chosen:
  // 0 and an empty text; library missing: -1); otherwise the selection texts of all
  // certificates that pass, joined by CR LF CR LF.
  int32_t SelectCertificate(const TPubKeyIdentifiers& PubKeyIdent, HWND hWindow, const TSelectCertParams& Params,
                            const TKeyGenParameters& KGParam, const AnsiString& StoreName, const String& Title,
                            const String& DisplayString, AnsiString& Base64Cert);
  // Container name CR LF provider name CR LF PEM text (with its NUL); always 0.
  int32_t GetOneCertTextForSelect(PCCERT_CONTEXT Cert, AnsiString& Base64Cert);
  // The names of the certificate's key-provider property (empty for a property of size 0).
  int32_t GetCertKeyProvInfo(PCCERT_CONTEXT Cert, String& ContainerName, String& ProvName);
  // The PEM text (with its NUL) of the certificate kept with the key of the container.
  int32_t ExportCertificates(const String& ContainerName, AnsiString& Base64Cert);
  // The filter steps.
  static bool CertMatchSubject(PCCERT_CONTEXT Cert, const String& Wanted, const char* OID);
  static bool CheckPolicies(PCCERT_CONTEXT Cert, const String& aCertPolicies);
  static bool CheckSignTool(PCCERT_CONTEXT Cert, const String& aSignTool);
  static bool CheckIssuerSKI(PCCERT_CONTEXT Cert, const String& IssuersSKI);
  static bool CertMatchSubjectParams(PCCERT_CONTEXT Cert, const TKeyGenParameters& KGParam);
  bool CertIsActual(PCCERT_CONTEXT Cert, bool bActual, bool bCheckNotAfter, bool bCheckNotBefore,
                    bool bIgnoreUntrustedRoot);
  // The private key of the PFX's certificate into the key folder AKeyPath, that certificate
  // as PEM to ACertPath, the others as AChainPath/cert_<n>.cer; ProvName is the provider of
  // the imported key. Every imported key and container is gone afterwards.
  int32_t ExportFromPFX(const CRYPT_DATA_BLOB& AData, const String& AKeyPath, const String& ACertPath,
                        const String& AChainPath, String& ProvName);
  // The subject or issuer name of a certificate (DER or base64) as CertNameToStrW of the
  // string type; aDataSize in characters, no terminator written (5 when too small).
  static int32_t GetCertName(DWORD dwStrType, const void* CertBuffer, int32_t CertBufferSize, char16_t* aData,
                             int32_t& aDataSize);
  static int32_t GetCertIssuerName(DWORD dwStrType, const void* CertBuffer, int32_t CertBufferSize, char16_t* aData,
                                   int32_t& aDataSize);
  static String GetCertNameBySubject(DWORD dwStrType, const CERT_NAME_BLOB& Subject);
  // The subject in X.500 form.
  static String CertName(PCCERT_CONTEXT Cert);
  // ---- end of certificate selection, PFX import and certificate names ----

  // ---- container search and certificate installation (CapiContainers.cpp) ----
 public:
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
  // ---- end of container search and certificate installation ----
  // ---- key generation, requests and container lists (KeyGeneration.cpp, CertRequest.cpp, ContainerList.cpp) ----
 public:
  TKeyGeneration& KeyGeneration() { return FKeyGeneration; }

  // Container lists.
  int32_t GetContainerNamesListEx(TStringList& CNameList, const char16_t* pszProvider, uint32_t dwProvType,
                                  PCCERT_CONTEXT CertContext, uint32_t dwParam, uint32_t& dwKeySpec) {
    return FKeyGeneration.GetContainerNamesListEx(CNameList, pszProvider, dwProvType, CertContext, dwParam, dwKeySpec);
  }
  int32_t GetContainerNamesList(TStringList& CNameList, PCCERT_CONTEXT CertContext, uint32_t dwParam) {
    return FKeyGeneration.GetContainerNamesList(CNameList, CertContext, dwParam);
  }
  int32_t GetContainerNamesListByCert(TStringList& CNameList, const void* CertBuf, int32_t CertSize, uint32_t aFlags) {
    return FKeyGeneration.GetContainerNamesListByCert(CNameList, CertBuf, CertSize, aFlags);
  }

  // The generation.
  int32_t GenerateNewKeys(TKeyGenParameters& aKGParam, int32_t DeviceSerialNumber, AnsiString& Request,
                          const char16_t* aContainerNameLocation, int32_t IteratorLocation) {
    return FKeyGeneration.GenerateNewKeys(aKGParam, DeviceSerialNumber, Request, aContainerNameLocation,
                                          IteratorLocation);
  }
  int32_t GenerateNewKeysAvest(TKeyGenParameters& aKGParam, uint32_t dwKeySpec, int32_t DeviceSerialNumber,
                               const char16_t* aContainerNameLocation, const void* pbNameEncoded,
                               uint32_t cbNameEncoded, const String& aUserUID, const FILETIME& ValidFrom,
                               const FILETIME& ValidTo, AnsiString& RequestStr) {
    return FKeyGeneration.GenerateNewKeysAvest(aKGParam, dwKeySpec, DeviceSerialNumber, aContainerNameLocation,
                                               pbNameEncoded, cbNameEncoded, aUserUID, ValidFrom, ValidTo, RequestStr);
  }
  int32_t InternalKeyGen(HCRYPTPROV hSignProv, uint32_t dwKeySpec, bool bKeysOnDisk, const String& DiskDir,
                         const String& ContainerName, const String& IteratorStr, uint32_t cbSubject,
                         const void* pbSubject, uint32_t cAttribute, CRYPT_ATTRIBUTE* rgAttribute,
                         TCERT_EXTENSIONS* pExtensions, TKeyGenParameters& aKGParam, const FILETIME& ValidFrom,
                         const FILETIME& ValidTo, AnsiString& Request, String& Report) {
    return FKeyGeneration.InternalKeyGen(hSignProv, dwKeySpec, bKeysOnDisk, DiskDir, ContainerName, IteratorStr,
                                         cbSubject, pbSubject, cAttribute, rgAttribute, pExtensions, aKGParam,
                                         ValidFrom, ValidTo, Request, Report);
  }
  int32_t GetCertKeyGenParams(const void* CertBuf, int32_t CertLen, const std::vector<String>& ParamNames,
                              const TPubKeyIdentifiers& Identifier, AnsiString& sInfo) {
    return FKeyGeneration.GetCertKeyGenParams(CertBuf, CertLen, ParamNames, Identifier, sInfo);
  }
  int32_t GetFreeContainerNameIterator(const TKeyGenParameters& aKGParam, const char16_t* aContainerNameLocation) {
    return FKeyGeneration.GetFreeContainerNameIterator(aKGParam, aContainerNameLocation);
  }
  int32_t GetFreeContainerNameIteratorInThread(const TKeyGenParameters& aKGParam,
                                               const char16_t* aContainerNameLocation) {
    return FKeyGeneration.GetFreeContainerNameIteratorInThread(aKGParam, aContainerNameLocation);
  }
  int32_t GetRandom16ContainerName(String& Name) { return FKeyGeneration.GetRandom16ContainerName(Name); }
  int32_t FindSafeTouchReader(AnsiString& ReaderName) { return FKeyGeneration.FindSafeTouchReader(ReaderName); }

  // Subject names, request extensions and the request.
  int32_t CreateEncodedSubjectFromParams(const TKeyGenParameters& aKGParam, const String& Iterator,
                                         uint32_t& cbEncoded, void* pbEncoded) {
    return FKeyGeneration.CreateEncodedSubjectFromParams(aKGParam, Iterator, cbEncoded, pbEncoded);
  }
  static int32_t ParseKeyUsageNames(const String& KUNames, uint8_t& Usage) {
    return TKeyGeneration::ParseKeyUsageNames(KUNames, Usage);
  }
  int32_t CreateSecretKUExtension(const String& KUNames, void* pbOut, uint32_t& cbOut) {
    return FKeyGeneration.CreateSecretKUExtension(KUNames, pbOut, cbOut);
  }
  int32_t CreateKeyUsageExtension(const String& ContainerName, const String& IteratorStr, uint32_t& cbOut,
                                  void* pbOut, const String& KUNames, int32_t Period, const FILETIME& ValidTo,
                                  const FILETIME& ValidFrom) {
    return FKeyGeneration.CreateKeyUsageExtension(ContainerName, IteratorStr, cbOut, pbOut, KUNames, Period, ValidTo,
                                                  ValidFrom);
  }
  int32_t CreateSMIMECapabilitiesExtension(const String& OIDs, void* pbOut, uint32_t& cbOut) {
    return FKeyGeneration.CreateSMIMECapabilitiesExtension(OIDs, pbOut, cbOut);
  }
  int32_t CreateCertTemplateExtension(const String& Text, bool& fCritical, uint32_t& cbOut, void* pbOut) {
    return FKeyGeneration.CreateCertTemplateExtension(Text, fCritical, cbOut, pbOut);
  }
  int32_t CreateEnhancedKeyUsageExtension(const String& OIDs, void* pbOut, uint32_t& cbOut) {
    return FKeyGeneration.CreateEnhancedKeyUsageExtension(OIDs, pbOut, cbOut);
  }
  int32_t CreateEKUExtensionsValue(const String& OIDs, void* pbOut, uint32_t& cbOut) {
    return FKeyGeneration.CreateEKUExtensionsValue(OIDs, pbOut, cbOut);
  }
  int32_t AddEKUExtension(TCertExtensionsList& List, const String& OIDs) {
    return FKeyGeneration.AddEKUExtension(List, OIDs);
  }
  int32_t CreateAvestPeriodExtension(const String& Text, void* pbOut, uint32_t& cbOut) {
    return FKeyGeneration.CreateAvestPeriodExtension(Text, pbOut, cbOut);
  }
  int32_t EncodeTitleValue(const String& Text, void* pbOut, uint32_t& cbOut) {
    return FKeyGeneration.EncodeTitleValue(Text, pbOut, cbOut);
  }
  int32_t FCreateCertRequestString(HCRYPTPROV& hProv, uint32_t dwKeySpec, const String& IteratorStr,
                                   const void* pbSubject, uint32_t cbSubject, uint32_t cAttribute,
                                   CRYPT_ATTRIBUTE* rgAttribute, const AnsiString& SignAlgOID,
                                   int32_t UseHardwareDigest, AnsiString& Request) {
    return FKeyGeneration.FCreateCertRequestString(hProv, dwKeySpec, IteratorStr, pbSubject, cbSubject, cAttribute,
                                                   rgAttribute, SignAlgOID, UseHardwareDigest, Request);
  }
  int32_t InsertNewUIDInEncodedSubject(const String& NewUID, const String& UIDLocationOID, uint32_t& cbOut,
                                       void* pbOut, uint32_t cbIn, const void* pbIn) {
    return FKeyGeneration.InsertNewUIDInEncodedSubject(NewUID, UIDLocationOID, cbOut, pbOut, cbIn, pbIn);
  }
  int32_t MakeNewSubjectForRegenKey(const String& aNewUID, const String& aUIDLocation, uint32_t& cbOut, void* pbOut,
                                    uint32_t cbIn, const void* pbIn, const String& aCurrentUID) {
    return FKeyGeneration.MakeNewSubjectForRegenKey(aNewUID, aUIDLocation, cbOut, pbOut, cbIn, pbIn, aCurrentUID);
  }
  void GetKeyGenSubjectByCert(TKeyGenParameters& Param, PCCERT_CONTEXT aSignCert) {
    FKeyGeneration.GetKeyGenSubjectByCert(Param, aSignCert);
  }
  static int32_t GetRequestInfoFromFile(const String& FileName, TDecodedBuffer& RequestInfo, uint32_t& Size) {
    return TKeyGeneration::GetRequestInfoFromFile(FileName, RequestInfo, Size);
  }
  static HCERTSTORE OpenSystemStoreByName(const String& Name) { return TKeyGeneration::OpenSystemStoreByName(Name); }

 private:
  TKeyGeneration FKeyGeneration{*this};
  // ---- end of key generation, requests and container lists ----
  // ---- the token key write (TokenKeyWrite.cpp) ----
 public:
  TTokenKeyWrite& TokenKeyWrite() { return FTokenKeyWrite; }
  int32_t CopyDHKeyParam(uint32_t dwParam, HCRYPTKEY hSrcKey, HCRYPTKEY hDstKey) {
    return FTokenKeyWrite.CopyDHKeyParam(dwParam, hSrcKey, hDstKey);
  }
  int32_t GenerateKeyAndWriteItInContext(HCRYPTPROV hProv, uint32_t dwKeySpec, HCRYPTKEY& hKey, uint32_t dwFlags) {
    return FTokenKeyWrite.GenerateKeyAndWriteItInContext(hProv, dwKeySpec, hKey, dwFlags);
  }
  bool CryptImportKeyInThread(HCRYPTPROV phProv, const void* pbData, uint32_t dwDataLen, HCRYPTKEY hPubKey,
                              uint32_t dwFlags, HCRYPTKEY* phKey, const char16_t* FailureContext = nullptr,
                              int32_t* FailureCode = nullptr) {
    return FTokenKeyWrite.CryptImportKeyInThread(phProv, pbData, dwDataLen, hPubKey, dwFlags, phKey, FailureContext,
                                                 FailureCode);
  }

 private:
  TTokenKeyWrite FTokenKeyWrite{*this};
  // ---- end of the token key write ----

  // ---- key regeneration and remote key generation (CapiRemoteGen.cpp) ----
 public:
  // A new key pair for the current user and the request for it, keeping most of the current
  // certificate's identity; NextKeyReportStr receives the key report of the new key.
  int32_t GenerateNewKeysForCurrentUser(String aNewUID, TKeyGenParameters& aKGParam,
                                        const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                        bool MakeNewSubject, AnsiString& RequestStr, String& NextKeyReportStr);
  // The three request builders (generic providers, type 25, Avest). Cert is the current
  // certificate; hSignProv its opened key for the "CCERT" location, else 0.
  int32_t InternalGenerateNewKeysForCurrentUser(const String& aNewUID, PCCERT_CONTEXT Cert, HCRYPTPROV hSignProv,
                                                String& Report, AnsiString& Request, uint32_t cbSubject,
                                                const void* pbSubject, const FILETIME& ValidTo,
                                                const FILETIME& ValidFrom, const TPubKeyIdentifiers& PubKeyIdent,
                                                TKeyGenParameters& aKGParam, int32_t Iterator);
  int32_t InternalGenerateNewKeysForTumarUser(const String& aNewUID, PCCERT_CONTEXT Cert, String& Report,
                                              AnsiString& Request, uint32_t cbSubject, const void* pbSubject,
                                              const FILETIME& ValidTo, const FILETIME& ValidFrom,
                                              const TPubKeyIdentifiers& PubKeyIdent, TKeyGenParameters& aKGParam,
                                              int32_t Iterator);
  int32_t InternalGenerateNewKeysForAvestUser(const String& aNewUID, PCCERT_CONTEXT Cert, AnsiString& Request,
                                              uint32_t cbSubject, const void* pbSubject, const FILETIME& ValidTo,
                                              const FILETIME& ValidFrom, const TPubKeyIdentifiers& PubKeyIdent,
                                              TKeyGenParameters& aKGParam, int32_t Iterator);
  // The issued certificate against the key in its container (67 when it is another key);
  // the certificate is then written into the container.
  int32_t CheckNewKeyReady(const void* CertBuffer, int32_t CertBufferSize, const TPubKeyIdentifiers& PubKeyIdent,
                           bool bInstallCert);
  // The new certificate and its key can be loaded and opened: 0 or the first error.
  int32_t RemoteGenerateCreateLocalStore(const TPubKeyIdentifiers& PubKeyIdent);
  // ---- end of key regeneration and remote key generation ----

 protected:
  // Acquires a verification context of FProviderName; false (traced) on failure.
  bool AcquireProvider();

  std::recursive_mutex CryptoApiKeyOperation;
  bool FIsAddLibraryLoaded = false;
  bool FIsSelectedProviderLoaded = false;
  bool FIsDefaultProviderLoaded = false;
  bool FNeedThreadFlag = false;
  String FProviderName;
  uint32_t FProviderType = 0;
  HCRYPTPROV FProviderHandle = 0;

  // ---- the signing-key cache: references per context ----
  // Every context the cache handed out keeps its own count, container and disk flag, so the
  // release of an older context neither wipes nor deletes the key cached after it.
  struct TCachedContext {
    int32_t Count = 0;
    String ContainerName;
    bool KeysOnDisk = false;
  };
  std::map<HCRYPTPROV, TCachedContext> FCachedContexts;
  // Deletes the temporary key set of a disk key whose last reference is gone.
  void DeleteDiskKeyCache(const TCachedContext& Context);
};

// The report of a certificate that GetPublicKeyReport hands out (installed by the report
// unit; until then the report answers -1).
using TCertReportSource = int32_t (*)(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent,
                                      PCCERT_CONTEXT Cert, String& Report);
void SetCertReportSource(TCertReportSource Source);

}  // namespace korvel::signcore
