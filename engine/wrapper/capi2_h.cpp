/*
 * Holds the process-wide state of the provider wrappers and the wrapper's own setup and threading.
 * The CryptoAPI slots sit in a services record behind a mutex; BindingProviderServices fills it
 * from the binding, and every wrapper call copies the record under the lock before use, so
 * SetCapiProviderServices can swap it. The key-cache clock and the information callback are
 * atomics, and the password pair sits under its own mutex. The constructor checks the libraries,
 * picks a provider and acquires a verification context; RunWorker moves work to a thread only for
 * token providers with the thread flag set.
 */
#include "engine/wrapper/capi2_h.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <thread>

#include "engine/binding/CapiErrors.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnStrings.h"
#include "engine/binding/cryptapi.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace {

std::mutex& ServicesMutex() {
  static std::mutex m;
  return m;
}
TCapiProviderServices& Services() {
  // Built on first use from the binding, so the real slots are in force until
  // SetCapiProviderServices replaces them.
  static TCapiProviderServices s = BindingProviderServices();
  return s;
}

std::atomic<double (*)()> gKeyClock{nullptr};
std::atomic<TShowInfoFunc> gShowInfo{nullptr};

std::mutex& PasswordMutex() {
  static std::mutex m;
  return m;
}
// Guarded by PasswordMutex; the fallback for threads without operation-bound callbacks.
TPassRequestFunc gPassFunc = nullptr;
TPassRequestExFunc gPassFuncEx = nullptr;

// The group of enhanced key usage OIDs.
constexpr DWORD kEnhKeyUsageOidGroup = 7;

// The providers that are offered when the installed ones cannot be enumerated.
const std::pair<const char16_t*, uint32_t> kFixedProviders[] = {
    {u"Crypto-Pro Cryptographic Service Provider", 2},
    {u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", 71},
    {u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75},
    {u"Crypto-Pro GOST R 34.10-94 KC1 CSP", 71},
    {u"Crypto-Pro GOST R 34.10-2001 KC1 CSP", 75},
    {u"Microsoft Base Cryptographic Provider v1.0", 1},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", 1},
    {u"Microsoft Strong Cryptographic Provider", 1},
    {u"Dekart RSA Cryptographic Provider v1.0", 1},
    {u"Avest CSP", 420},
    {u"Avest CSP Base", 421},
    {u"Avest CSP Base Demo", 24},
    {u"Avest CSP Bel", 422},
    {u"Avest CSP Bel Pro", 423},
    {u"Crypto Soft Gost3410-94 and ElGamal Cryptographic Provider", 72},
    {u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80},
    {u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81},
};

const char16_t* BoolText(bool b) { return b ? u"True" : u"False"; }

}  // namespace

TCapiProviderServices BindingProviderServices() {
  TCapiProviderServices s;
  s.LoadCryptoAPI = &LoadCryptoAPI;
  s.IsAdvapi32Loaded = &IsAdvapi32Loaded;
  s.IsCrypt32Loaded = &IsCrypt32Loaded;
  s.IsCryptoAPIComplete = &IsCryptoAPIComplete;
  s.AcquireVerifyContext = [](const char16_t* Name, uint32_t Type) -> HCRYPTPROV {
    ::HCRYPTPROV h = 0;
    // Answers 0 both when the binding's function is unbound and when the acquire fails.
    if (!FCryptAcquireContextW || !FCryptAcquireContextW(&h, nullptr, Name, Type, wincrypt::CRYPT_VERIFYCONTEXT)) return 0;
    return static_cast<HCRYPTPROV>(h);
  };
  s.ReleaseContext = [](HCRYPTPROV Prov) {
    if (FCryptReleaseContext) FCryptReleaseContext(static_cast<::HCRYPTPROV>(Prov), 0);
  };
  s.EnumProviders = [](std::vector<std::pair<String, uint32_t>>& List) -> int32_t {
    if (!FCryptEnumProvidersW) return -1;
    // Runs until the list ends: ERROR_NO_MORE_ITEMS makes the enumeration a success, any other
    // error is returned with the entries gathered so far left in List.
    for (DWORD index = 0;; ++index) {
      DWORD type = 0, size = 0;
      // The call with a nil name only asks for the byte size of the name.
      if (!FCryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size)) {
        const uint32_t e = GetCAPILastError();
        return e == wincrypt::ERROR_NO_MORE_ITEMS ? 0 : static_cast<int32_t>(e);
      }
      // size is in bytes, so it is divided by the character width; the extra character leaves room
      // for the terminator.
      String name(size / sizeof(char16_t) + 1, u'\0');
      if (!FCryptEnumProvidersW(index, nullptr, 0, &type, reinterpret_cast<LPWSTR>(name.data()), &size))
        return static_cast<int32_t>(GetCAPILastError());
      // Cuts the string at the first NUL, dropping the terminator and any slack.
      name.resize(StrLen16(name.c_str()));
      List.emplace_back(name, type);
    }
  };
  s.RegisterOIDInfo = [](const char* OID, const char16_t* Name) -> bool {
    if (!FCryptRegisterOIDInfo) return false;
    CRYPT_OID_INFO info{};
    info.cbSize = sizeof(info);
    info.pszOID = OID;
    info.pwszName = reinterpret_cast<LPCWSTR>(Name);
    info.dwGroupId = kEnhKeyUsageOidGroup;
    return FCryptRegisterOIDInfo(&info, 0) != 0;
  };
  return s;
}

void SetCapiProviderServices(const TCapiProviderServices& S) {
  std::lock_guard<std::mutex> lock(ServicesMutex());
  Services() = S;
}

TCapiProviderServices CapiProviderServices() {
  std::lock_guard<std::mutex> lock(ServicesMutex());
  return Services();
}

double KeyClockNow() {
  if (auto clock = gKeyClock.load()) return clock();
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // Seconds since the steady clock's epoch over 86400 give days, e.g. 43200 s gives 0.5.
  return std::chrono::duration<double>(since).count() / 86400.0;
}

void SetKeyClock(double (*Clock)()) { gKeyClock.store(Clock); }

bool IsTimedOut(int32_t TimeOutSeconds, double StoredTime, double NowTime) {
  if (TimeOutSeconds == 0) return true;
  // 1.1574e-5 is about 1/86400, one second in days, so 60 s allows a gap of about 0.00069 days;
  // fabs makes the order of the two times irrelevant.
  return std::fabs(NowTime - StoredTime) > TimeOutSeconds * 1.1574e-5;
}

std::recursive_mutex& GlobalCertificateLock() {
  static std::recursive_mutex lock;
  return lock;
}

void SetShowInfoCallback(TShowInfoFunc Func) { gShowInfo.store(Func); }

int32_t ShowInfo(int32_t InfoType, const char16_t* Text) {
  if (auto f = gShowInfo.load()) f(InfoType, Text);
  // Without a callback the text is dropped; the answer is always 0.
  return 0;
}

void SetInternalPasswordCallback(TPassRequestFunc Func, TPassRequestExFunc FuncEx) {
  // The operation running on this thread answers with these until it ends; other threads
  // without an operation of their own fall back to the last ones set.
  RebindOperationPasswordCallbacks({Func, FuncEx});
  std::lock_guard<std::mutex> lock(PasswordMutex());
  gPassFunc = Func;
  gPassFuncEx = FuncEx;
}

void InternalPasswordCallbacks(TPassRequestFunc& Func, TPassRequestExFunc& FuncEx) {
  TPasswordCallbacks bound;
  if (OperationPasswordCallbacks(bound)) {
    Func = bound.Func;
    FuncEx = bound.FuncEx;
    return;
  }
  std::lock_guard<std::mutex> lock(PasswordMutex());
  Func = gPassFunc;
  FuncEx = gPassFuncEx;
}

// ---- TCrypto_DLL ----------------------------------------------------------------------

void TCrypto_DLL::WarmUpGostProvider() {
  const TCapiProviderServices s = CapiProviderServices();
  if (!s.AcquireVerifyContext) return;
  // Type 75 with no name opens the default provider of that type; the context is released at once
  // and a failure is ignored.
  if (const HCRYPTPROV h = s.AcquireVerifyContext(nullptr, 75)) {
    if (s.ReleaseContext) s.ReleaseContext(h);
  }
}

// ---- TCryptoAPI20_DLL -----------------------------------------------------------------

TCryptoAPI20_DLL::TCryptoAPI20_DLL(const String& aProviderName, int32_t LoadKeyTimeOut, int32_t KeyRequestTimeOut) {
  SendCryptDebugText(Format(u"CryptoAPI20_DLL.Create - Start aProviderName=%s", {aProviderName}));
  // Both the current and previous time-outs start at the given values, and both key-cache times at
  // now.
  LastReq = PreviousKeyRequestTimeOut = KeyRequestTimeOut;
  LastLoad = PreviousLoadKeyTimeOut = LoadKeyTimeOut;
  LastKeyRequestTime = LastLoadKeyTime = KeyClockNow();

  const TCapiProviderServices s = CapiProviderServices();
  if (s.LoadCryptoAPI) s.LoadCryptoAPI();
  // A missing check function counts as not loaded; all three checks must pass before any provider
  // is touched.
  FIsLibraryLoaded = s.IsAdvapi32Loaded && s.IsAdvapi32Loaded();
  FIsAddLibraryLoaded = s.IsCrypt32Loaded && s.IsCrypt32Loaded();
  FIsAllFunctionInited = FIsLibraryLoaded && FIsAddLibraryLoaded && s.IsCryptoAPIComplete && s.IsCryptoAPIComplete();

  if (FIsAllFunctionInited) {
    WarmUpGostProvider();
    if (!aProviderName.empty()) {
      FProviderName = aProviderName;
      GetProviderType();
      if (AcquireProvider()) {
        FIsSelectedProviderLoaded = true;
      } else if (aProviderName.find(u"Crypto-Pro") != String::npos) {
        FProviderName = u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
        GetProviderType();
        FIsSelectedProviderLoaded = AcquireProvider();
      }
    } else {
      // Without a name the fixed base provider of type 1 is used and recorded as the default
      // provider.
      FProviderName = u"Microsoft Base Cryptographic Provider v1.0";
      FProviderType = 1;
      FIsDefaultProviderLoaded = AcquireProvider();
    }
  }
  SendCryptDebugText(Format(u"CryptoAPI20_DLL.Create - Finish FProviderName=%s, FProviderType=%d, FIsAllFunctionInited=%s",
                            {FProviderName, FProviderType, BoolText(FIsAllFunctionInited)}));
}

bool TCryptoAPI20_DLL::AcquireProvider() {
  const TCapiProviderServices s = CapiProviderServices();
  // An empty name goes in as nil; failure leaves FProviderHandle 0 and reports the thread's last
  // error.
  FProviderHandle = s.AcquireVerifyContext ? s.AcquireVerifyContext(ProviderNameOrNil(), FProviderType) : 0;
  if (FProviderHandle) return true;
  ReportLastError(Format(u"CryptoAPI20_DLL.Create - can not load provider %s", {FProviderName}));
  return false;
}

TCryptoAPI20_DLL::~TCryptoAPI20_DLL() {
  SendCryptDebugText(u"CryptoAPI20_DLL.Destroy (unload library)!");
  // Exceptions from the clean-up are swallowed so the provider context below is still released.
  try {
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    ClearGlobalObjects();
    ClearImportedObjects();
    CloseMyStore();
  } catch (...) {
  }
  if (FProviderHandle) {
    const TCapiProviderServices s = CapiProviderServices();
    if (s.ReleaseContext) s.ReleaseContext(FProviderHandle);
    FProviderHandle = 0;
  }
  FProviderName.clear();
  FProviderType = 0;
  SendCryptDebugText(u"CryptoAPI20_DLL.Destroy finish");
}

uint32_t TCryptoAPI20_DLL::GetProviderType() {
  // Reset first so a failed enumeration or an unknown name leaves type 0.
  FProviderType = 0;
  if (FProviderName.empty()) return 0;
  std::vector<std::pair<String, uint32_t>> list;
  if (FillProviderList(list) != 0) return 0;
  const String wanted = UpperCaseText(FProviderName);
  for (const auto& [name, type] : list) {
    if (UpperCaseText(name) == wanted) {
      FProviderType = type;
      break;
    }
  }
  return FProviderType;
}

int32_t TCryptoAPI20_DLL::FillProviderList(std::vector<std::pair<String, uint32_t>>& ListOfCSP) {
  const TCapiProviderServices s = CapiProviderServices();
  if (s.EnumProviders) {
    const int32_t r = s.EnumProviders(ListOfCSP);
    if (r == 0 && ListOfCSP.empty()) FProviderType = 0;
    return r;
  }
  // Without an enumeration slot the fixed list is appended and counts as success.
  for (const auto& [name, type] : kFixedProviders) ListOfCSP.emplace_back(name, type);
  return 0;
}

int32_t TCryptoAPI20_DLL::RegisterOIDInfo(const AnsiString& OID, const String& Name) {
  const TCapiProviderServices s = CapiProviderServices();
  if (s.RegisterOIDInfo && s.RegisterOIDInfo(OID.c_str(), Name.c_str())) return 0;
  return RecordCapiError(u"RegisterOIDInfo - FCryptRegisterOIDInfo ", kErrCapiZeroError);
}

void TCryptoAPI20_DLL::StartKeyOperation() {
  SendCryptDebugText(u"StartKeyOperation try Critic.BeginWrite");
  CryptoApiKeyOperation.lock();
  SendCryptDebugText(u"StartKeyOperation Critic.BeginWrite");
  // The wrapper's lock comes before the global certificate lock, and EndKeyOperation releases them
  // in reverse, the order the header requires of every holder.
  GlobalCertificateLock().lock();
}

void TCryptoAPI20_DLL::EndKeyOperation() {
  GlobalCertificateLock().unlock();
  CryptoApiKeyOperation.unlock();
  SendCryptDebugText(u"EndKeyOperation Critic.EndWrite");
}

void TCryptoAPI20_DLL::ClearGlobalObjects() {
  // The public-key objects: the next call builds them anew from the folders.
  ClearPublicKeyObjects();
  ClearSignKeyCache();
}

int32_t TCryptoAPI20_DLL::ImportNeedThreadFlag(bool aFlag) {
  FNeedThreadFlag = aFlag;
  return 0;
}

bool TCryptoAPI20_DLL::NeedWorkerThread() const {
  // A name such as "GOST R 34.10-2001 eToken CSP" qualifies only after ImportNeedThreadFlag(true).
  return FNeedThreadFlag && UpperCaseText(FProviderName).find(u"TOKEN") != String::npos;
}

void TCryptoAPI20_DLL::RunWorker(const std::function<void()>& Work) {
  if (!NeedWorkerThread()) {
    Work();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;
  // The worker answers password requests with the callbacks of the operation it works for.
  TPasswordCallbacks callbacks;
  // The calling thread's operation callbacks are captured here, since the new thread has none
  // bound.
  const bool bound = OperationPasswordCallbacks(callbacks);
  std::thread worker([&] {
    try {
      std::optional<TOperationPasswordScope> passwords;
      // The scope binds the callbacks on the worker while Work runs and ends before done is set.
      if (bound) passwords.emplace(callbacks);
      Work();
    } catch (...) {
      // An exception from Work is carried over and rethrown on the caller after join.
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  // The caller waits by polling: half a second at a time, with a short pause between.
  for (;;) {
    std::unique_lock<std::mutex> lock(m);
    // The predicate also catches a notify sent before the wait began; the lock is dropped during
    // the pause so the worker can set done.
    if (cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return done; })) break;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The worker has finished before the locals it captured by reference go out of scope.
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel::signcore
