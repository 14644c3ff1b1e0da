#pragma once
// The provider wrapper: one cryptographic service provider with the stores and the cached
// signing key of one set of engine parameters. Wrappers are pooled by the engines
// (ce_capi2); the work done with the stores and the key lives in the units of those jobs.
//
// The wrapper reaches CryptoAPI through TCapiProviderServices: the CryptoAPI binding's
// slots, or what a test puts in their place.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <map>

#include "engine/base/capi_keys.h"
#include "engine/base/cryptobj.h"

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

  // ---- key containers and the signing-key cache (capi_keys.cpp, capi_signkey.cpp) ----
  // Container name (and disk folder) of a certificate by the container-name location.
  int32_t IGetContainerNameFromCert(PCCERT_CONTEXT Cert, const String& aUIDLocation, String& ContainerName,
                                    String& DiskDir, int32_t IteratorLocation, const String& aContainerNameLocation);
  int32_t GetContainerNameFromCert(PCCERT_CONTEXT Cert, const TSignKeyIdent& Ident, bool bTryCommonName,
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
  int32_t InitSignParam(const TSignKeyIdent& Ident, int32_t InLastReq, int32_t InLastLoad, bool bInstallCert,
                        TSignCertParam& SignParam, bool& bLoaded, bool bCheckKeyPeriod, bool bShowInfo,
                        int32_t aInfoType);
  int32_t LoadSignKeyInCash(TSignCertParam& SignParam, const TSignKeyIdent& Ident, int32_t InLastReq,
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
  int32_t GetSignerSecretKeyReaderSlot(HCRYPTPROV hProv);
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

}  // namespace korvel::signcore
