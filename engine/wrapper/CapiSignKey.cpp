// The signing-key cache of the provider wrapper (its state and reference counts are
// TSignKeyCache's): one open key context kept between operations (the PIN is typed once per
// load time-out), shared by concurrent operations through reference counts, dropped on a
// time-out, for another key or by the key-cache thread; the reader and device of a key, the
// device read back from a signature, and the public key of a private key.
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/capi_lib.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// The provider parameter as 8-bit text (up to its first zero); false on failure, with
// the failure recorded under the two texts when they are given.
bool ReadProvText(HCRYPTPROV hProv, DWORD Param, AnsiString& Text, const char16_t* LenContext = nullptr,
                  const char16_t* Context = nullptr) {
  // Both out-parameters are cleared up front, so every false return leaves Text empty.
  Text.clear();
  DWORD len = 0;
  // The first call passes no buffer and only asks for the length. A missing FCryptGetProvParam is
  // treated like a failed call.
  if (!FCryptGetProvParam || !FCryptGetProvParam(hProv, Param, nullptr, &len, 0)) {
    if (LenContext) RecordCapiError(LenContext, kErrCapiZeroError);
    return false;
  }
  // One zero byte more than the provider asked for, so the text is always terminated even when the
  // provider writes no zero of its own.
  std::vector<BYTE> data(len + 1, 0);
  if (!FCryptGetProvParam(hProv, Param, data.data(), &len, 0)) {
    if (Context) RecordCapiError(Context, kErrCapiZeroError);
    return false;
  }
  // Text is taken up to the first zero. Anything the provider put after it is dropped.
  Text.assign(reinterpret_cast<const char*>(data.data()));
  return true;
}

// The providers that CheckSignerKeyReader accepts, besides the single name it lets through before
// looking at the list. The names are compared exactly.
const char16_t* const kDigestReaderProviders[] = {
    u"GOST R 34.10-2001 eToken CSP",
    u"GOST R 34.10-2001 Rutoken CSP",
    u"GOST R 34.10-2001 AirKey CSP",
    u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
    u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider",
};

}  // namespace

// ---- loading the key ------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::InitSignParam(const TPubKeyIdentifiers& Ident, int32_t InLastReq, int32_t InLastLoad,
                                        bool bInstallCert, TSignCertParam& SignParam, bool& bLoaded,
                                        bool bCheckKeyPeriod, bool bShowInfo, int32_t aInfoType) {
  // Loads or reuses the cached key, then optionally checks the certificate's private-key usage
  // period. A non-zero result never leaves a reference taken for the caller.
  SendCryptDebugText(u"InitSignParam - start");
  int32_t r = LoadSignKeyInCash(SignParam, Ident, InLastReq, InLastLoad, bInstallCert, bLoaded, bShowInfo, aInfoType);
  // The period is checked only after a successful load, because only then does SignParam hold a
  // reference that may need giving back.
  if (bCheckKeyPeriod && r == 0) {
    // The reference just taken goes back on an error and on an exception alike: a reference
    // nobody gives back would keep the key (and its PIN) cached for good.
    try {
      r = CertCheckKeyPeriod(SignParam.aSignCert);
    } catch (...) {
      ReleaseSignParam(SignParam, bLoaded, false);
      throw;
    }
    // bLoaded is passed on, so a key loaded just now still gets its load time stamped when it is
    // dropped here.
    if (r != 0) ReleaseSignParam(SignParam, bLoaded, false);
  }
  SendCryptDebugText(Format(u"InitSignParam - finish Result=%d", {r}));
  return r;
}

int32_t TCryptoAPI20_DLL::LoadSignKeyInCash(TSignCertParam& SignParam, const TPubKeyIdentifiers& Ident,
                                            int32_t InLastReq, int32_t InLastLoad, bool bInstallCert, bool& bLoaded,
                                            bool bShowInfo, int32_t aInfoType) {
  // bLoaded stays false on every early return. It is set to true only once a fresh context has
  // been acquired.
  bLoaded = false;
  SendCryptDebugText(u"InitParam - LoadSignKeyInCash start");
  // Without a certificate nothing can be looked up, so no lock is taken and no cache state
  // changes.
  if (!SignParam.aSignCert) return kErrCertRead;
  // KeysOnDisk decides both whether the cached key may be reused and whether its container is
  // deleted after the last release.
  SignParam.KeysOnDisk = StartsWithKeyword(Ident.aContainerNameLocation, u"DISK:");
  SendCryptDebugText(u"InitParam - LoadSignKeyInCash GetContainerNameFromCert");
  SignParam.ContainerName.clear();
  AnsiString thumb;
  // The certificate thumbprint identifies the cached key. Without one, the container name found
  // for the certificate stands in as that identity, and it is kept in ContainerName so it is not
  // searched for twice.
  if (GetCertThumbprint(SignParam.aSignCert, thumb) != 0 || thumb.empty()) {
    const int32_t r = GetContainerNameFromCert(SignParam.aSignCert, Ident, true, SignParam.ContainerName, SignParam.aDir);
    if (r != 0) return r;
    thumb = StringToUtf8(SignParam.ContainerName);
  }

  SendCryptDebugText(u"InitParam - LoadSignKeyInCash try CryptoApiKeyOperation.Enter");
  // The recursive lock is held until the method returns and covers every F* cache field.
  // CashCryptReleaseContextInKeySection can therefore be called again from inside.
  std::lock_guard<std::recursive_mutex> lock(CryptoApiKeyOperation);
  SendCryptDebugText(u"InitParam - LoadSignKeyInCash CryptoApiKeyOperation.Enter");
  const double now = KeyClockNow();
  int32_t r = 0;
  // The cached key is another certificate's (disk keys included: a new own certificate
  // with the same folder must not sign with the old key), came from the other kind of
  // container, or its time is up.
  if (FSignCryptoProv.hProv &&
      (thumb != FSignKeyContainerThmb || FKeysOnDisk != SignParam.KeysOnDisk ||
       (Ident.UseHardwareDigest == 0 && IsKeyTimeOut(now, InLastReq, InLastLoad)))) {
    SendCryptDebugText(u"InitParam - LoadSignKeyInCash FCryptReleaseContext (old)");
    // The release zeroes FSignCryptoProv.hProv through its reference parameter, so the branch
    // below loads a new key.
    CashCryptReleaseContext(FSignCryptoProv.hProv);
    ForgetCachedKey();
  }
  if (!FSignCryptoProv.hProv) {
    // ContainerName can already be filled by the no-thumbprint path above; the search is done only
    // when it is still empty.
    if (SignParam.ContainerName.empty()) {
      r = GetContainerNameFromCert(SignParam.aSignCert, Ident, true, SignParam.ContainerName, SignParam.aDir);
      if (r != 0) return r;
    }
    if (bShowInfo) {
      const String subject = NameBlobText(SignParam.aSignCert->pCertInfo->Subject, w::CERT_X500_NAME_STR);
      // A non-zero answer from ShowInfo cancels the load before any container is opened, so
      // nothing needs releasing.
      if (ShowInfo(aInfoType, subject.c_str()) != 0) return kErrCancelled;
    }
    TCryptSignSet set;
    r = AcquireContextForSign(SignParam.aSignCert, Ident.aContainerNameLocation, SignParam.aDir,
                              SignParam.ContainerName, set, false, bInstallCert);
    if (r != 0) return r;
    // From here the caller must pass bLoaded on to ReleaseSignParam, so that LastLoadKeyTime is
    // stamped again when the key is given back.
    bLoaded = true;
    PreviousLoadKeyTimeOut = InLastLoad;
    LastLoadKeyTime = KeyClockNow();
    GetSignerReaderName(set.hProv, FSignReaderName);
    // A failed lookup leaves no partial device name behind.
    if (GetUniqueContainerName(set.hProv, FSignDeviceName) != 0) FSignDeviceName.clear();
    // The verification context is made only when caching is asked for and at least one time-out is
    // non-zero. With both at 0 it is skipped.
    if (Ident.CashVerifyContext && (InLastLoad != 0 || InLastReq != 0)) {
      r = CreateVerContextWithSKey(set.hProv, set.dwKeySpec, SignParam.ContainerName);
      if (r != 0) {
        // The handle is not yet in FCachedContexts, so it is released directly rather than through
        // CashCryptReleaseContext.
        FCryptReleaseContext(set.hProv, 0);
        FSignReaderName.clear();
        FSignDeviceName.clear();
        return r;
      }
    }
    FSignCryptoProv = set;
    FSignKeyContainerName = SignParam.ContainerName;
    // The cache keeps a reference of its own, count 1. Each caller adds one more below, so a
    // cached key with two callers has Count 3.
    TCachedContext& cached = FCachedContexts[set.hProv];
    cached.Count = 1;
    cached.ContainerName = FSignKeyContainerName;
    cached.KeysOnDisk = SignParam.KeysOnDisk;
    FCacheContextCount = 1;
  }
  // Set on the reuse path too, so the next call compares against the kind of the container
  // actually cached.
  FKeysOnDisk = SignParam.KeysOnDisk;
  SignParam.ContainerName = FSignKeyContainerName;
  FSignKeyContainerThmb = thumb;

  SendCryptDebugText(u"InitParam - LoadSignKeyInCash FCryptContextAddRef");
  // The caller's own reference. It is given back through ReleaseSignParam, or in this method when
  // setting the key on the certificate fails.
  r = CashCryptContextAddRef(FSignCryptoProv);
  if (r == 0) {
    SendCryptDebugText(u"InitParam - LoadSignKeyInCash Assign Param");
    SignParam.aSignProv = FSignCryptoProv;
    try {
      SignParam.aDeviceInfo = MakeSignDeviceName(FSignReaderName, FSignDeviceName);
      // Attaches the cached context to the caller's certificate. If this fails or throws, the
      // reference taken just above is given back at once.
      r = SetSignKeyContext(SignParam);
    } catch (...) {
      CashCryptReleaseContext(SignParam.aSignProv.hProv);
      throw;
    }
    if (r != 0) {
      CashCryptReleaseContext(SignParam.aSignProv.hProv);
    } else {
      SendCryptDebugText(u"Init Sign Final");
    }
  }
  // The request time is stamped only when the caller really got the key, so a failed attempt does
  // not extend the time-out.
  if (r == 0) {
    PreviousKeyRequestTimeOut = InLastReq;
    LastKeyRequestTime = KeyClockNow();
  }
  SendCryptDebugText(u"InitParam - LoadSignKeyInCash try CryptoApiKeyOperation.Leave");
  SendCryptDebugText(u"InitParam - LoadSignKeyInCash CryptoApiKeyOperation.Leave");
  return r;
}

void TCryptoAPI20_DLL::ReleaseSignParam(TSignCertParam& Param, bool bLoaded, bool bUsed) {
  // The times are stamped under the same lock as the release: the key-cache thread reads
  // them there.
  std::lock_guard<std::recursive_mutex> lock(CryptoApiKeyOperation);
  // This also zeroes Param.aSignProv.hProv, so a second call with the same SignParam releases
  // nothing.
  CashCryptReleaseContextInKeySection(Param.aSignProv.hProv);
  // The time is taken after the release. The time-outs run from the moment a key was last handed
  // back, not from when it was taken.
  if (bLoaded) LastLoadKeyTime = KeyClockNow();
  if (bUsed) LastKeyRequestTime = KeyClockNow();
}

int32_t TCryptoAPI20_DLL::CertCheckKeyPeriod(PCCERT_CONTEXT Cert) {
  TDateTime notBefore = 0, notAfter = 0;
  // An error reading the usage period is returned as it is, and no date is compared.
  const int32_t r = GetCertPrivateKeyUsagePeriod(Cert->pCertInfo, notBefore, notAfter);
  if (r != 0) return r;
  const TDateTime now = NowUTC();
  SendCryptDebugText(Format(u"CertCheckKeyPeriod - NotBefore=%s (GMT), NotAfter=%s (GMT), Now=%s (GMT)",
                            {DateTimeToText(notBefore), DateTimeToText(notAfter), DateTimeToText(now)}));
  // A bound of 0 means no bound. For example, notBefore 0 with notAfter earlier than now gives
  // kErrKeyPeriod; with both at 0 the check always passes.
  if ((notBefore > 0 && notBefore > now) || (notAfter > 0 && now > notAfter)) return kErrKeyPeriod;
  return 0;
}

// ---- the key context on the certificate -------------------------------------------------

bool TCryptoAPI20_DLL::IsKeyCNG(PCCERT_CONTEXT Cert) {
  const char* oid = Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  // Without the OID or the lookup function the key is treated as a non-CNG key.
  if (!oid || !FCryptFindOIDInfo) return false;
  const CRYPT_OID_INFO* info = FCryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>(oid),
                                                 w::CRYPT_PUBKEY_ALG_OID_GROUP_ID);
  const long long algid = info ? static_cast<long long>(info->Algid) : 0;
  SendCryptDebugText(Format(u"SetSignKeyContext - IsKeyCNG: OID=%s, Algid=%d", {oid, algid}));
  // Only an OID entry whose Algid is all ones counts as CNG. An OID missing from the table gives
  // false.
  return info && info->Algid == 0xFFFFFFFF;
}

int32_t TCryptoAPI20_DLL::SetSignKeyContext(TSignCertParam& SignParam) {
  SignParam.KeyIsCNG = IsKeyCNG(SignParam.aSignCert);
  // The strings are copied into SignParam so that the raw pointers below point at storage that
  // lives as long as SignParam does. Those fields must not be changed while the certificate
  // properties are in use.
  SignParam.aKeyInfoContainer = FSignKeyContainerName;
  SignParam.aKeyInfoProvider = FProviderName;
  SignParam.aKeyInfo = CRYPT_KEY_PROV_INFO{};
  SignParam.aKeyInfo.pwszContainerName = reinterpret_cast<LPWSTR>(SignParam.aKeyInfoContainer.data());
  SignParam.aKeyInfo.pwszProvName = reinterpret_cast<LPWSTR>(SignParam.aKeyInfoProvider.data());
  SignParam.aKeyInfo.dwProvType = 0;
  SignParam.aKeyInfo.dwFlags = 1;
  SignParam.aKeyInfo.dwKeySpec = SignParam.aSignProv.dwKeySpec;
  SignParam.aSignKeyContext = CERT_KEY_CONTEXT{};
  SignParam.aSignKeyContext.cbSize = sizeof(CERT_KEY_CONTEXT);
  SignParam.aSignKeyContext.hCryptProv = SignParam.aSignProv.hProv;
  SignParam.aSignKeyContext.dwKeySpec = SignParam.aSignProv.dwKeySpec;
  // For a CNG key both the provider-info and the key-context properties are set; for any other key
  // only the key context.
  return SetCertKeyProperties(u"SetSignKeyContext", SignParam.aSignCert, SignParam);
}

int32_t TCryptoAPI20_DLL::SetCertKeyProperties(const String& Context, PCCERT_CONTEXT Cert, TSignCertParam& SignParam) {
  // Without CryptContextAddRef the certificate must not release the context it is given.
  const DWORD flags = FCryptContextAddRef ? 0 : w::CERT_STORE_NO_CRYPT_RELEASE_FLAG;
  SendCryptDebugText(Context + Format(u" - FCertSetCertificateContextProperty, dwFlags=0x%x", {flags}));
  // Only CNG keys also get the provider-info property.
  if (SignParam.KeyIsCNG) {
    SendCryptDebugText(Context + u" - Set CNG KEY");
    if (!FCertSetCertificateContextProperty(Cert, w::CERT_KEY_PROV_INFO_PROP_ID, 0, &SignParam.aKeyInfo))
      return RecordCapiError(Context + u" - FCertSetCertificateContextProperty CERT_KEY_PROV_INFO_PROP_ID", kErrCapiZeroError);
  }
  SendCryptDebugText(Context + u" - Set KEY");
  // Set without flag 1, the CryptoAPI library takes the property's own reference on the
  // context itself (released with the certificate), so no further reference is added here.
  if (!FCertSetCertificateContextProperty(Cert, w::CERT_KEY_CONTEXT_PROP_ID, flags, &SignParam.aSignKeyContext))
    return RecordCapiError(Context + u" - FCertSetCertificateContextProperty CERT_KEY_CONTEXT_PROP_ID", kErrCapiZeroError);
  return 0;
}

// ---- reference counts -----------------------------------------------------------------

int32_t TCryptoAPI20_DLL::CashCryptReleaseContext(HCRYPTPROV& hProv) {
  TraceReferences(u"CashCryptReleaseContext - Start ", u"Context.hProv", hProv);
  // A zero handle is a no-op, so releasing an already released SignParam is harmless.
  if (!hProv) return 0;
  // Taken before the release, because hProv may be the reference to FSignCryptoProv.hProv itself
  // and is zeroed below.
  const bool current = hProv == FSignCryptoProv.hProv;
  auto it = FCachedContexts.find(hProv);
  TCachedContext cached;
  // A handle that is not in the map is judged by a default-built record.
  if (it != FCachedContexts.end()) cached = it->second;
  // The last reference, Count 1 or below, is the one that clears the PIN, frees the provider
  // context without condition and may delete a disk container.
  const bool last = cached.Count <= 1;
  if (last) {
    // The last reference: the PIN the provider keeps goes first.
    if (FCryptSetProvParam && FCryptSetProvParam(hProv, w::PP_KEYEXCHANGE_PIN, nullptr, 0))
      SendCryptDebugText(Format(u"CashCryptReleaseContext - FCryptSetProvParam PP_KEYEXCHANGE_PIN=nil ОК, ContainerName=%s",
                                {cached.ContainerName}));
    else
      TraceLastError(Format(u"CashCryptReleaseContext - FCryptSetProvParam PP_KEYEXCHANGE_PIN=nil, ContainerName=%s",
                            {cached.ContainerName}));
  }
  // With CryptContextAddRef, every cached reference was also a provider reference, so each release
  // frees one. Without it, only the last does.
  if (FCryptContextAddRef || last) FCryptReleaseContext(hProv, 0);
  if (it != FCachedContexts.end()) {
    if (--it->second.Count <= 0) FCachedContexts.erase(it);
  }
  // Only the current key's counter follows the map. For example, Count 3 becomes 2, so
  // FCacheContextCount is 2, and ResetCacheKeyOnTimeOut still refuses to drop the key.
  if (current) FCacheContextCount = last ? 0 : cached.Count - 1;
  // Zeroing through the reference is what makes a repeated release a no-op.
  hProv = 0;
  TraceReferences(u"CashCryptReleaseContext - ", u"FSignCryptoProv.hProv", FSignCryptoProv.hProv);
  // Runs after the handle is freed, using the copy of the record, because the map entry may
  // already be erased.
  if (last) DeleteDiskKeyCache(cached);
  return 0;
}

int32_t TCryptoAPI20_DLL::CashCryptReleaseContextInKeySection(HCRYPTPROV& hProv) {
  if (!hProv) return 0;
  SendCryptDebugText(u"CashCryptReleaseContextInKeySection try Critic.BeginWrite");
  // The recursive mutex lets this be called by code that already holds the key lock.
  std::lock_guard<std::recursive_mutex> lock(CryptoApiKeyOperation);
  SendCryptDebugText(u"CashCryptReleaseContextInKeySection Critic.BeginWrite");
  const int32_t r = CashCryptReleaseContext(hProv);
  SendCryptDebugText(u"CashCryptReleaseContextInKeySection Critic.EndWrite");
  return r;
}

void TCryptoAPI20_DLL::DeleteDiskKeyCache(const TCachedContext& Context) {
  if (!Context.KeysOnDisk || Context.ContainerName.empty()) return;
  // With the delete-keyset flag the call removes the container; the handle is not used afterwards.
  HCRYPTPROV none = 0;
  if (!FCryptAcquireContextW(&none, reinterpret_cast<LPCWSTR>(Context.ContainerName.c_str()),
                             reinterpret_cast<LPCWSTR>(ProviderNameOrNil()), FProviderType, w::CRYPT_DELETEKEYSET))
    TraceLastError(u"DeleteDiskKeyCache - Delete keys");
}

int32_t TCryptoAPI20_DLL::PrepareSignContainerName(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent,
                                                   int32_t InLastReq, int32_t InLastLoad, bool bInstallCert,
                                                   String& ContainerName) {
  TSignCertParam param;
  // A duplicate, so the key properties set by the load are not set on the caller's context handle
  // itself. It is freed on the normal path and on the exception path alike.
  param.aSignCert = FCertDuplicateCertificateContext(Cert);
  bool loaded = false;
  int32_t r = 0;
  try {
    // The period check and the info prompt are both off, because only the container name is
    // wanted.
    r = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, bInstallCert, param, loaded, false, false, 0);
    if (r == 0) {
      ContainerName = param.ContainerName;
      // The reference is given back at once. The key itself stays cached under the usual
      // time-outs.
      ReleaseSignParam(param, loaded, false);
    }
  } catch (...) {
    FCertFreeCertificateContext(param.aSignCert);
    throw;
  }
  FCertFreeCertificateContext(param.aSignCert);
  return r;
}

void TCryptoAPI20_DLL::ClearSecretKeyAndCurrentCert() {
  {
    // The file certificate is guarded by the global certificate lock, which is let go before the
    // key lock is taken in ClearSignKeyCache.
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    if (FFileUserCert) FCertFreeCertificateContext(FFileUserCert);
    FFileUserCert = nullptr;
  }
  ClearSignKeyCache();
}

void TCryptoAPI20_DLL::ClearSignKeyCache() {
  std::lock_guard<std::recursive_mutex> lock(CryptoApiKeyOperation);
  // This gives back the cache's own reference only. A key still held by callers stays open until
  // they release it, because Count stays above 0.
  CashCryptReleaseContext(FSignCryptoProv.hProv);
  ForgetCachedKey();
}

void TCryptoAPI20_DLL::ResetCacheKeyOnTimeOut(double NowTime, int32_t InLastReq, int32_t InLastLoad) {
  // A cheap check without the lock. It is made again under the lock with a fresh clock, since
  // another thread may have reloaded or released the key in between.
  if (!FSignCryptoProv.hProv || !IsKeyTimeOut(NowTime, InLastReq, InLastLoad)) return;
  SendCryptDebugText(u"ResetCacheKeyOnTimeOut try Critic.BeginWrite");
  std::lock_guard<std::recursive_mutex> lock(CryptoApiKeyOperation);
  SendCryptDebugText(u"ResetCacheKeyOnTimeOut Critic.BeginWrite");
  // A count above 1 means some caller still holds the key, so it is kept even after its time is
  // up.
  if (FCacheContextCount > 1) {
    SendCryptDebugText(Format(u"ResetCacheKeyOnTimeOut - Cache in use, do not reset: ContainerName=%s, FCacheContextCount=%d ",
                              {FSignKeyContainerName, FCacheContextCount}));
  } else if (FSignCryptoProv.hProv && IsKeyTimeOut(KeyClockNow(), InLastReq, InLastLoad)) {
    SendCryptDebugText(Format(u"ResetCacheKeyOnTimeOut - ContainerName=%s, FCacheContextCount=%d ",
                              {FSignKeyContainerName, FCacheContextCount}));
    CashCryptReleaseContext(FSignCryptoProv.hProv);
    ForgetCachedKey();
  }
  SendCryptDebugText(u"ResetCacheKeyOnTimeOut Critic.EndWrite");
}

// ---- reader and device of a key ---------------------------------------------------------

void TCryptoAPI20_DLL::GetSignerReaderName(HCRYPTPROV hProv, AnsiString& ReaderName) {
  ReaderName.clear();
  AnsiString fq;
  if (!ReadProvText(hProv, w::PP_FQCN, fq) || fq.rfind("\\\\.\\", 0) != 0) return;
  const AnsiString rest = fq.substr(4);
  // Without a further backslash, find gives npos and the whole rest is taken.
  ReaderName = rest.substr(0, rest.find('\\'));
}

int32_t TCryptoAPI20_DLL::GetSignerSecretKeyReaderSlot(HCRYPTPROV hProv) {
  AnsiString fq;
  if (!ReadProvText(hProv, w::PP_FQCN, fq)) {
    TraceLastError(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot");
    return -1;
  }
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot KeyDeviceName=%s", {fq}));
  int32_t slot = -1;
  // The slot is the last character of the reader part when it is a digit. For example, "\\.\Reader
  // 1\cont" gives 1. Any other form gives -1.
  if (fq.rfind("\\\\.\\", 0) == 0) {
    const size_t end = fq.find('\\', 4);
    if (end != AnsiString::npos && end > 4) {
      const char c = fq[end - 1];
      if (c >= '0' && c <= '9') slot = c - '0';
    }
  }
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot Result=%d", {slot}));
  return slot;
}

int32_t TCryptoAPI20_DLL::CheckSignerKeyReader(HCRYPTPROV hProv) {
  // This provider is accepted without reading the reader name.
  if (FProviderName == u"Tumar CSP") return 0;
  bool known = false;
  // The loop checks the name against every entry of kDigestReaderProviders.
  for (const char16_t* name : kDigestReaderProviders) known = known || FProviderName == name;
  if (!known) return kErrReaderNotSupported;
  AnsiString fq;
  // With both context texts given, a failed read is recorded before kErrReaderNotSupported is
  // returned.
  if (!ReadProvText(hProv, w::PP_FQCN, fq, u"CheckSignerKeyReader - FCryptGetProvParam len",
                    u"CheckSignerKeyReader - FCryptGetProvParam"))
    return kErrReaderNotSupported;
  SendCryptDebugText(Format(u"CheckSignerKeyReader - ReaderName=%s", {fq}));
  const String prefix = UpperCaseText(u"\\\\.\\SAFETECH SafeTouch ");
  const String upper = UpperCaseText(Utf8ToString(fq));
  // The comparison ignores case because both sides are upper-cased. Only a reader name starting
  // with the fixed prefix passes; any other gives 75.
  return upper.rfind(prefix, 0) == 0 ? 0 : 75;
}

AnsiString TCryptoAPI20_DLL::GetSignDeviceFromSign(const void* aSign, int32_t aSignSize) {
  AnsiString result;
  // Opened for a detached signature. A missing decode function counts as a failed open and is
  // traced the same way.
  HCRYPTMSG msg = FCryptMsgOpenToDecode ? FCryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0,
                                                                FProviderHandle, nullptr, nullptr)
                                        : nullptr;
  if (!msg) {
    TraceLastError(u"GetSignDeviceFromSign - FCryptMsgOpenToDecode");
  } else {
    DWORD len = 0;
    std::vector<BYTE> attrs;
    // The final flag is set, so the whole signature is given as the only chunk.
    if (!FCryptMsgUpdate(msg, static_cast<const BYTE*>(aSign), static_cast<DWORD>(aSignSize), 1)) {
      TraceLastError(u"GetSignDeviceFromSign - FCryptMsgUpdate");
    } else if (!FCryptMsgGetParam(msg, w::CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &len)) {
      TraceLastError(u"GetSignDeviceFromSign - FCryptMsgGetParam (len)");
    } else {
      attrs.assign(len, 0);
      if (!FCryptMsgGetParam(msg, w::CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, attrs.data(), &len)) {
        TraceLastError(u"GetSignDeviceFromSign - FCryptMsgGetParam");
        attrs.clear();
      }
    }
    // Any failure above leaves attrs empty, so nothing is decoded.
    const auto* list = attrs.empty() ? nullptr : reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
    // Only the first attribute is looked at, and only its first value. Its OID must be exactly
    // 2.5.4.5.
    if (list && list->cAttr > 0 && list->rgAttr[0].pszObjId && std::strcmp(list->rgAttr[0].pszObjId, "2.5.4.5") == 0 &&
        list->rgAttr[0].cValue > 0) {
      const CRYPT_ATTR_BLOB& v = list->rgAttr[0].rgValue[0];
      DWORD n = 0;
      const LPCSTR type = reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(w::X509_OCTET_STRING));
      // Two-step decode: the length first, then the octet string into a buffer of that size.
      if (!FCryptDecodeObject(w::ENCODING_TYPE, type, v.pbData, v.cbData, 0, nullptr, &n)) {
        TraceLastError(u"GetSignDeviceFromSign - FCryptDecodeObject (len)");
      } else {
        std::vector<BYTE> blob(n, 0);
        if (!FCryptDecodeObject(w::ENCODING_TYPE, type, v.pbData, v.cbData, 0, blob.data(), &n)) {
          TraceLastError(u"GetSignDeviceFromSign - FCryptDecodeObject");
        } else {
          const auto* octets = reinterpret_cast<const CRYPT_DATA_BLOB*>(blob.data());
          // The octets are taken only when they are between 1 and 1024 bytes long and end with a
          // zero, so the text read stops inside the decoded data.
          if (octets->cbData >= 1 && octets->cbData <= 1024 && octets->pbData[octets->cbData - 1] == 0)
            result.assign(reinterpret_cast<const char*>(octets->pbData));
        }
      }
    }
    // The message is closed on every path where it was opened.
    FCryptMsgClose(msg);
  }
  SendCryptDebugText(Format(u"GetSignDeviceFromSign - Result=%s", {result}));
  return result;
}

// ---- public key of a private key --------------------------------------------------------

bool TCryptoAPI20_DLL::CheckPubKeyInfo(const CERT_PUBLIC_KEY_INFO* Info, size_t MemSize) {
  const auto* start = reinterpret_cast<const BYTE*>(Info);
  const BYTE* params = Info->Algorithm.Parameters.pbData;
  // A key without algorithm parameters has nothing that could point outside the block.
  if (!params) return true;
  const BYTE* end = start + MemSize;
  // The parameters must start after the record's start and end inside the block. A pointer
  // anywhere else is traced and rejected.
  if (params > start && params + Info->Algorithm.Parameters.cbData <= end) return true;
  const size_t oidLen = Info->Algorithm.pszObjId ? std::strlen(Info->Algorithm.pszObjId) : 0;
  SendCryptDebugText(Format(u"CheckPubKeyInfo - Real min size %d, mem size total %d",
                            {static_cast<long long>(oidLen + Info->PublicKey.cbData +
                                                    Info->Algorithm.Parameters.cbData + 25),
                             static_cast<long long>(MemSize)}));
  SendCryptDebugText(Format(u"CheckPubKeyInfo - ERROR. Start address %x (end %x), Alg data address %x (end %x)",
                            {reinterpret_cast<uintptr_t>(start), reinterpret_cast<uintptr_t>(end),
                             reinterpret_cast<uintptr_t>(params),
                             reinterpret_cast<uintptr_t>(params + Info->Algorithm.Parameters.cbData)}));
  return false;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyFromPrivateKeyEx(HCRYPTPROV& hProv, uint32_t dwKeySpec, void* Buffer,
                                                       uint32_t& Size, String& AlgOID, String& AlgParams,
                                                       const AnsiString& PKeyAlgOID) {
  SendCryptDebugText(Format(u"GetPublicKeyFromPrivateKeyEx - FCryptExportPublicKeyInfo calc size (dwKeySpec=%d, PKeyAlgOID=%s)",
                            {dwKeySpec, PKeyAlgOID}));
  const bool withOID = !PKeyAlgOID.empty();
  auto exportInfo = [&](CERT_PUBLIC_KEY_INFO* Info, DWORD* Len) -> BOOL {
    if (withOID)
      return FCryptExportPublicKeyInfoEx(hProv, dwKeySpec, w::ENCODING_TYPE, const_cast<char*>(PKeyAlgOID.c_str()), 0,
                                         nullptr, Info, Len);
    return FCryptExportPublicKeyInfo(hProv, dwKeySpec, w::ENCODING_TYPE, Info, Len);
  };
  int32_t r = 0;
  DWORD len = 0;
  if (!exportInfo(nullptr, &len)) {
    r = RecordCapiError(withOID ? u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfoEx calc"
                                : u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfo calc",
                        kErrCapiZeroError);
  } else {
    // A zeroed block of 8-byte units, so the record inside is aligned.
    std::vector<uint64_t> block((len + 7) / 8 + 1, 0);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    SendCryptDebugText(Format(u"GetPublicKeyFromPrivateKeyEx - try FCryptExportPublicKeyInfo. Ask KeyInfoSize=%d", {len}));
    // The second call may lower len; the new value is only traced.
    if (!exportInfo(info, &len)) {
      r = RecordCapiError(withOID ? u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfoEx"
                                  : u"GetPublicKeyFromPrivateKey - FCryptExportPublicKeyInfo",
                          kErrCapiZeroError);
    } else {
      SendCryptDebugText(Format(u"GetPublicKeyFromPrivateKeyEx - FCryptExportPublicKeyInfo OK. New KeyInfoSize=%d", {len}));
      const uint32_t keyLen = info->PublicKey.cbData;
      // A null Buffer is a size query. Size is set to the key length and nothing is copied, while
      // AlgOID and AlgParams are still filled.
      if (Buffer && Size < keyLen) {
        r = kErrBufferTooSmall;
      } else {
        AlgOID = Utf8ToString(info->Algorithm.pszObjId ? info->Algorithm.pszObjId : "");
        AlgParams.clear();
        // Parameters are hex-encoded only when they lie inside the block; otherwise AlgParams
        // stays empty.
        if (CheckPubKeyInfo(info, block.size() * sizeof(uint64_t)) && info->Algorithm.Parameters.pbData)
          AlgParams = BufferToHex(info->Algorithm.Parameters.pbData, info->Algorithm.Parameters.cbData, 0, 0);
        SendCryptDebugText(
            Format(u"GetPublicKeyFromPrivateKeyEx - GetAlgOIDandParamFromIdentifier: %s %s", {AlgOID, AlgParams}));
        Size = keyLen;
        if (Buffer && keyLen) std::memcpy(Buffer, info->PublicKey.pbData, keyLen);
      }
    }
  }
  SendCryptDebugText(Format(u"GetPublicKeyFromPrivateKeyEx - finish Result=%d", {r}));
  return r;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyFromPrivateKey(HCRYPTPROV& hProv, void* Buffer, uint32_t& Size, String& AlgOID,
                                                     String& AlgParams, uint32_t& dwKeySpec,
                                                     const AnsiString& PKeyAlgOID) {
  // The first attempt uses the key spec chosen from PKeyAlgOID; the caller learns through
  // dwKeySpec which spec worked.
  dwKeySpec = GetKeySpecByAlgOID(Utf8ToString(PKeyAlgOID));
  const int32_t first = GetPublicKeyFromPrivateKeyEx(hProv, dwKeySpec, Buffer, Size, AlgOID, AlgParams, PKeyAlgOID);
  if (first == 0) return 0;
  // The other of the two key specs. A key stored under the other spec is still found.
  const uint32_t other = dwKeySpec == w::AT_KEYEXCHANGE ? w::AT_SIGNATURE : w::AT_KEYEXCHANGE;
  const int32_t second = GetPublicKeyFromPrivateKeyEx(hProv, other, Buffer, Size, AlgOID, AlgParams, PKeyAlgOID);
  if (second == 0) {
    dwKeySpec = other;
    return 0;
  }
  // When the second attempt's code equals NTE_NO_KEY, the first attempt's code is returned; any
  // other second failure is reported as it is.
  return static_cast<uint32_t>(second) == w::NTE_NO_KEY ? first : second;
}

}  // namespace korvel::signcore
