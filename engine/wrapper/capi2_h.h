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

#include "engine/wrapper/EngineFolders.h"
#include "engine/wrapper/KeyGenParams.h"
#include "engine/wrapper/KeyProofs.h"
#include "engine/wrapper/PubKeyIdent.h"
#include "engine/wrapper/RemoteKeyGen.h"
#include "engine/wrapper/SignKeyCache.h"
#include "engine/wrapper/StoreSet.h"
#include "engine/wrapper/TokenSerials.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/wrapper/TokenKeyWrite.h"
#include "engine/runtime/QnStrings.h"
#include "engine/binding/capi_cert.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/wrapper/CertSelection.h"
#include "engine/wrapper/ContainerSearch.h"
#include "engine/wrapper/DiskKeys.h"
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

class TCryptoAPI20_DLL : public TCrypto_DLL, public TSignKeyCache, public TStoreSet {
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

  // The signing-key cache (its state and reference counts in TSignKeyCache): one open key
  // context per wrapper, shared by the operations.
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
  // Gives one reference on the context back; the last one wipes the provider's PIN first and
  // deletes the temporary key set of a disk key. Always 0.
  int32_t CashCryptReleaseContext(HCRYPTPROV& hProv);
  // The same under the key-operation lock.
  int32_t CashCryptReleaseContextInKeySection(HCRYPTPROV& hProv);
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

  // The engine's password callback, given to the wrapper at each use of the pool.
  TPassRequestFunc FPassReqFunc = nullptr;

  // ---- identification, public-key objects, CA-store helpers, chains and CRLs ----
  // The stores, the chain engines and the members that work on them alone are TStoreSet's
  // (StoreSet.h). Callers of the store work hold GlobalCertificateLock() unless a member
  // says it takes the lock itself. Units: CertIdent.cpp, CapiPubKeys.cpp, ChainCheck.cpp.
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
  int32_t GetPublicKeyObjectsBySNandIssuer(const TPubKeyIdentifiers& PubKeyIdent, const CERT_INFO* CertInfo,
                                           PCCERT_CONTEXT& Cert);
  int32_t LoadSelfCertificate(const TPubKeyIdentifiers& PubKeyIdent, const void* CertBuffer, int32_t CertBufferSize);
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
  static void GetUIDFromSubject(const CERT_NAME_BLOB& Subject, const String& LocationOID, String& UID);
  bool IsAbonent_InStore(const String& aUID, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t GetCurrentCertCN(const TPubKeyIdentifiers& PubKeyIdent, String& CertName);
  int32_t GetPublicKeyReport(const String& aUID, const TPubKeyIdentifiers& PubKeyIdent, String& aReport);

  // CA-store helpers.
  static int32_t LoadCertFile(const String& FileName, PCCERT_CONTEXT& Cert);
  static int32_t AddCertificateToLocalStore(HCERTSTORE Store, const String& FileName);
  static bool IsRootCA(PCCERT_CONTEXT pCertContext);
  static bool IsRootCACertificate(const void* aCertBuffer, int32_t aCertBufferLen);

  // CRLs.
  static int32_t FCreateCRLContextByBase64Buffer(const void* Buffer, int32_t Size, PCCRL_CONTEXT& CRL);
  static int32_t CreateCRLContextByBuffer(const void* Buffer, int32_t Size, PCCRL_CONTEXT& CRL);
  static int32_t CreateCRLContextByFile(const String& FileName, PCCRL_CONTEXT& CRL);
  static int32_t FGetCRLIssuer(const String& aCRLFile, void* aIssuerBlob, int32_t& aIssuerBlobSize);
  static int32_t FAddCRLToLocalStore(HCERTSTORE Store, PCCRL_CONTEXT CRL);
  int32_t IncludeCRLinCash(const String& CRLFileName, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t IncludeCRLBuffer(const void* aCRLBuffer, int32_t aCRLLen, const TPubKeyIdentifiers& PubKeyIdent);

  // Maps the chain status (0x1000000 removed) to a code; 0 for none or 0x40 alone.
  static int32_t TrustStatusToCode(uint32_t Status);

 protected:
  // A new memory store with the wrapper's provider (none for the Avest types).
  HCERTSTORE OpenMemoryStore();
  // ---- end of identification, public-key objects, chains and CRLs ----

  // ---- certificate stores and installation (StoreInstall.cpp) ----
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
  // InternalRemoveAbonentFromStore and RemoveAbonentFromStore are TStoreSet's.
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
  TDiskKeys& DiskKeys() { return FDiskKeys; }
  int32_t DeriveKeyFromPassword(HCRYPTPROV hProv, const String& Password, HCRYPTKEY& hKey) {
    return FDiskKeys.DeriveKeyFromPassword(hProv, Password, hKey);
  }
  int32_t ExportOneKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, const String& FileName, uint32_t BlobType) {
    return FDiskKeys.ExportOneKey(hKey, hExpKey, FileName, BlobType);
  }
  int32_t ExportKeysInDir(HCRYPTPROV hProv, HCRYPTKEY hKey, bool bEncrypt, bool bNewPassword, const String& Name,
                          const String& Id, const String& Dir) {
    return FDiskKeys.ExportKeysInDir(hProv, hKey, bEncrypt, bNewPassword, Name, Id, Dir);
  }
  int32_t GetPkeyThmbPrint(const void* PublicKeyBlob, uint32_t Size, AnsiString& Id) {
    return FDiskKeys.GetPkeyThmbPrint(PublicKeyBlob, Size, Id);
  }
  int32_t CheckAndAcquireContextDisk(PCCERT_CONTEXT Cert, const String& DiskDir, bool bForPasswordChange,
                                     uint32_t& dwKeySpec, HCRYPTPROV& hProv, String& ContainerName) {
    return FDiskKeys.CheckAndAcquireContextDisk(Cert, DiskDir, bForPasswordChange, dwKeySpec, hProv, ContainerName);
  }
  int32_t SetKeyNewPassword(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad) {
    return FDiskKeys.SetKeyNewPassword(PubKeyIdent, InLastReq, InLastLoad);
  }

 private:
  // The password change reads the imported own certificate and takes the key-operation lock.
  friend class TDiskKeys;
  TDiskKeys FDiskKeys{*this};
  // ---- end of keys kept in a folder ----

  // ---- hash choice, key proofs, the request hash and algorithm questions (CapiPureSign.cpp) ----
 public:
  // The hash choice, the key proofs and the algorithm questions (TKeyProofs).
  int32_t GetProvHashAlgID(ALG_ID& AlgId, HCRYPTPROV hProv, const String& PKeyAlgOID, const String& HashOID) {
    return FKeyProofs.GetProvHashAlgID(AlgId, hProv, PKeyAlgOID, HashOID);
  }
  int32_t GetDerPublicKeyForCCERTSign(HCRYPTPROV hProv, uint32_t dwKeySpec, void* Buffer, int32_t& Size) {
    return TKeyProofs::GetDerPublicKeyForCCERTSign(hProv, dwKeySpec, Buffer, Size);
  }
  int32_t CalculateHashForCCERT(HCRYPTPROV hSignProv, HCRYPTPROV hProv, uint32_t dwKeySpec, void* Buffer,
                                int32_t& Size) {
    return FKeyProofs.CalculateHashForCCERT(hSignProv, hProv, dwKeySpec, Buffer, Size);
  }
  int32_t CalculateHashForSafeTouch(HCRYPTPROV hProv, const CERT_REQUEST_INFO* RequestInfo) {
    return FKeyProofs.CalculateHashForSafeTouch(hProv, RequestInfo);
  }
  int32_t HashRequestOnGenerateKeyForSafeTouchInThread(HCRYPTPROV Crypto, const CERT_REQUEST_INFO* CertReqInfo) {
    return FKeyProofs.HashRequestOnGenerateKeyForSafeTouchInThread(Crypto, CertReqInfo);
  }
  int32_t CheckAlgSupport(const AnsiString& aAlgOID, bool& bSupport) {
    return FKeyProofs.CheckAlgSupport(aAlgOID, bSupport);
  }
  int32_t GetPKeyAlgOIDByCert(const void* CertBuff, int32_t CertSize, AnsiString& PKeyAlgOID) {
    return TKeyProofs::GetPKeyAlgOIDByCert(CertBuff, CertSize, PKeyAlgOID);
  }
  int32_t GetSelfPKeyAlgOID(const TPubKeyIdentifiers& Identifier, AnsiString& PKeyAlgOID) {
    return FKeyProofs.GetSelfPKeyAlgOID(Identifier, PKeyAlgOID);
  }
  int32_t CheckSignAlgCompatible(const TPubKeyIdentifiers& Identifier, const String& EngineName, const String& UID,
                                 bool& bCompatible) {
    return FKeyProofs.CheckSignAlgCompatible(Identifier, EngineName, UID, bCompatible);
  }
  TKeyProofs& KeyProofs() { return FKeyProofs; }

 private:
  TKeyProofs FKeyProofs{*this};

 public:
  // ---- end of hash choice, key proofs, the request hash and algorithm questions ----

  // ---- engine folders and certificate files (CapiDirs.cpp) ----
 public:
  // The dumps that refill the engine's folders from the stores (TEngineFolders).
  void SaveCertificatesFromStore(HCERTSTORE Store, const String& DestDir, const String& TraceName, bool bNamesOnly,
                                 const String& UIDLocation) {
    FEngineFolders.SaveCertificatesFromStore(Store, DestDir, TraceName, bNamesOnly, UIDLocation);
  }
  void SaveAbonentsCertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
    FEngineFolders.SaveAbonentsCertificatesToDisk(PubKeyIdent);
  }
  void SaveCACertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
    FEngineFolders.SaveCACertificatesToDisk(PubKeyIdent);
  }
  void SaveCRLsToDisk(const String& DestPath) { FEngineFolders.SaveCRLsToDisk(DestPath); }
  TEngineFolders& EngineFolders() { return FEngineFolders; }

 private:
  friend class TEngineFolders;
  TEngineFolders FEngineFolders{*this};

 public:
  // ---- end of engine folders and certificate files ----
  // ---- token serials (CapiBindings.cpp) ----
 public:
  // The token serial of a key device (TTokenSerials::IGetTokenID).
  static int32_t IGetTokenID(HCRYPTPROV hProv, const String& ProvName, const AnsiString& DeviceName,
                             int32_t& TokenErrorCode, AnsiString& sID) {
    return TTokenSerials::IGetTokenID(hProv, ProvName, DeviceName, TokenErrorCode, sID);
  }
  // The token serial of the own certificate's key device.
  int32_t GetTokenID(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                     int32_t& TokenErrorCode, AnsiString& sID) {
    return FTokenSerials.GetTokenID(PubKeyIdent, InLastReq, InLastLoad, TokenErrorCode, sID);
  }
  TTokenSerials& TokenSerials() { return FTokenSerials; }

 private:
  friend class TTokenSerials;
  TTokenSerials FTokenSerials{*this};

 public:
  // ---- end of token serials ----
  // ---- certificate selection, PFX import and certificate names (CertSelection.cpp) ----
 public:
  TCertSelection& Selection() { return FSelection; }
  int32_t CalcCertsInSysStore(const TPubKeyIdentifiers& PubKeyIdent, const AnsiString& StoreName, int32_t& CertCount,
                              const TSelectCertParams& Params, const TKeyGenParameters& KGParam) {
    return FSelection.CalcCertsInSysStore(PubKeyIdent, StoreName, CertCount, Params, KGParam);
  }
  int32_t SelectCertificate(const TPubKeyIdentifiers& PubKeyIdent, HWND hWindow, const TSelectCertParams& Params,
                            const TKeyGenParameters& KGParam, const AnsiString& StoreName, const String& Title,
                            const String& DisplayString, AnsiString& Base64Cert) {
    return FSelection.SelectCertificate(PubKeyIdent, hWindow, Params, KGParam, StoreName, Title, DisplayString,
                                        Base64Cert);
  }
  int32_t ExportCertificates(const String& ContainerName, AnsiString& Base64Cert) {
    return FSelection.ExportCertificates(ContainerName, Base64Cert);
  }
  static bool CheckPolicies(PCCERT_CONTEXT Cert, const String& aCertPolicies) {
    return TCertSelection::CheckPolicies(Cert, aCertPolicies);
  }
  static bool CheckSignTool(PCCERT_CONTEXT Cert, const String& aSignTool) {
    return TCertSelection::CheckSignTool(Cert, aSignTool);
  }
  static bool CheckIssuerSKI(PCCERT_CONTEXT Cert, const String& IssuersSKI) {
    return TCertSelection::CheckIssuerSKI(Cert, IssuersSKI);
  }
  static bool CertMatchSubjectParams(PCCERT_CONTEXT Cert, const TKeyGenParameters& KGParam) {
    return TCertSelection::CertMatchSubjectParams(Cert, KGParam);
  }
  int32_t ExportFromPFX(const CRYPT_DATA_BLOB& AData, const String& AKeyPath, const String& ACertPath,
                        const String& AChainPath, String& ProvName) {
    return FSelection.ExportFromPFX(AData, AKeyPath, ACertPath, AChainPath, ProvName);
  }
  static int32_t GetCertName(DWORD dwStrType, const void* CertBuffer, int32_t CertBufferSize, char16_t* aData,
                             int32_t& aDataSize) {
    return TCertSelection::GetCertName(dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
  }
  static int32_t GetCertIssuerName(DWORD dwStrType, const void* CertBuffer, int32_t CertBufferSize, char16_t* aData,
                                   int32_t& aDataSize) {
    return TCertSelection::GetCertIssuerName(dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
  }

 private:
  TCertSelection FSelection{*this};
  // ---- end of certificate selection, PFX import and certificate names ----

  // ---- container search and certificate installation (ContainerSearch.cpp) ----
 public:
  TContainerSearch& ContainerSearch() { return FContainerSearch; }
  int32_t FindContainer(const void* CertData, int32_t CertSize, String& ProviderName, String& ContainerName,
                        uint32_t& dwKeySpec) {
    return FContainerSearch.FindContainer(CertData, CertSize, ProviderName, ContainerName, dwKeySpec);
  }
  int32_t GetCertificateFromContainer(HCRYPTPROV hProv, uint32_t dwKeySpec, PCCERT_CONTEXT& Cert) {
    return FContainerSearch.GetCertificateFromContainer(hProv, dwKeySpec, Cert);
  }
  int32_t InstallCertsInContainerInMY(const String& CurrentContainer, uint32_t dwKeySpec, bool InstallOnlyCurrent,
                                      const String& Criteria, TStringList& ContainerList) {
    return FContainerSearch.InstallCertsInContainerInMY(CurrentContainer, dwKeySpec, InstallOnlyCurrent, Criteria,
                                                        ContainerList);
  }
  int32_t InstallContainerCertsForSSL(const TPubKeyIdentifiers& PubKeyIdent, const String& Criteria) {
    return FContainerSearch.InstallContainerCertsForSSL(PubKeyIdent, Criteria);
  }
  int32_t InstallSelfCertAndKey(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad) {
    return FContainerSearch.InstallSelfCertAndKey(PubKeyIdent, InLastReq, InLastLoad);
  }
  int32_t ExportKeyName(const void* CertBuf, int32_t CertLen, String& KeyName) {
    return FContainerSearch.ExportKeyName(CertBuf, CertLen, KeyName);
  }
  int32_t GetProvVersion(void* pVersion, int32_t& len) { return FContainerSearch.GetProvVersion(pVersion, len); }

 private:
  TContainerSearch FContainerSearch{*this};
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
  TRemoteKeyGen& RemoteKeyGen() { return FRemoteKeyGen; }
  int32_t GenerateNewKeysForCurrentUser(String aNewUID, TKeyGenParameters& aKGParam,
                                        const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                        bool MakeNewSubject, AnsiString& RequestStr, String& NextKeyReportStr) {
    return FRemoteKeyGen.GenerateNewKeysForCurrentUser(std::move(aNewUID), aKGParam, PubKeyIdent, InLastReq,
                                                       InLastLoad, MakeNewSubject, RequestStr, NextKeyReportStr);
  }
  int32_t CheckNewKeyReady(const void* CertBuffer, int32_t CertBufferSize, const TPubKeyIdentifiers& PubKeyIdent,
                           bool bInstallCert) {
    return FRemoteKeyGen.CheckNewKeyReady(CertBuffer, CertBufferSize, PubKeyIdent, bInstallCert);
  }
  int32_t RemoteGenerateCreateLocalStore(const TPubKeyIdentifiers& PubKeyIdent) {
    return FRemoteKeyGen.RemoteGenerateCreateLocalStore(PubKeyIdent);
  }

 private:
  TRemoteKeyGen FRemoteKeyGen{*this};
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
  // Deletes the temporary key set of a disk key whose last reference is gone.
  void DeleteDiskKeyCache(const TCachedContext& Context);
};

// The report of a certificate that GetPublicKeyReport hands out (installed by the report
// unit; until then the report answers -1).
using TCertReportSource = int32_t (*)(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent,
                                      PCCERT_CONTEXT Cert, String& Report);
void SetCertReportSource(TCertReportSource Source);

}  // namespace korvel::signcore
