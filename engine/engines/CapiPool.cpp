// The process-wide pool of provider wrappers, one per criteria string built from the
// engine parameters, and the key-cache thread that sweeps it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "engine/runtime/CapiFinal.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnStrings.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

struct TPool {
  std::recursive_mutex Lock;
  bool Alive = false;
  std::vector<std::pair<String, TCryptoAPI20_DLL*>> Items;
};

// Made in place and never destroyed: at exit() the library's unload function runs after the
// exit handlers and frees nothing, so the pooled wrappers must stay reachable until the
// process ends. The clean-up empties the pool, so an unload by dlclose leaves nothing.
TPool& Pool() {
  alignas(TPool) static unsigned char storage[sizeof(TPool)];
  static TPool* pool = new (storage) TPool;
  return *pool;
}

std::atomic<TWrapperFactory> gFactory{nullptr};
std::atomic<TLocationOIDSource> gLocationOID{nullptr};

TCryptoAPI20_DLL* MakeWrapper(const String& Provider, int32_t Load, int32_t Req) {
  if (auto f = gFactory.load()) return f(Provider, Load, Req);
  return new TCryptoAPI20_DLL(Provider, Load, Req);
}


// ---- key-cache thread -----------------------------------------------------------------

struct TKeyCacheManagerThread {
  std::thread Thread;
  std::mutex Mutex;
  std::condition_variable StopEvent;
  bool Stopped = false;
};

std::mutex& ThreadVarMutex() {
  static std::mutex m;
  return m;
}
TKeyCacheManagerThread* gKeyCacheThread = nullptr;
std::atomic<int32_t> gSweepInterval{10000};

void SweepPool() {
  TPool& pool = Pool();
  std::lock_guard<std::recursive_mutex> lock(pool.Lock);
  for (auto& item : pool.Items) {
    // One wrapper's failure must not leave the others' keys open.
    try {
      item.second->ResetCacheKeyOnTimeOut(KeyClockNow(), item.second->LastReq, item.second->LastLoad);
    } catch (...) {
      std::string cls, msg;
      CurrentExceptionInfo(cls, msg);
      SendCryptDebugText(u"TKeyCacheManagerThread.Execute - " + S(cls) + u": " + S(msg));
    }
  }
}

void KeyCacheExecute(TKeyCacheManagerThread* Self) {
  SendCryptDebugText(u"TKeyCacheManagerThread.Execute - start");
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(Self->Mutex);
      if (Self->Stopped) break;
    }
    SweepPool();
    std::unique_lock<std::mutex> lock(Self->Mutex);
    if (Self->StopEvent.wait_for(lock, std::chrono::milliseconds(gSweepInterval.load()),
                                 [&] { return Self->Stopped; }))
      break;
  }
  SendCryptDebugText(u"TKeyCacheManagerThread.Execute - Terminated");
  SendCryptDebugText(u"TKeyCacheManagerThread.Execute - finish");
}

void FinalizePool() {
  TPool& pool = Pool();
  {
    std::lock_guard<std::recursive_mutex> lock(pool.Lock);
    if (!pool.Alive) return;
  }
  SendCryptDebugText(u"CAPI(CA) finalization start!");
  StopKeyCacheManagerThread();
  for (int32_t group : {1, 2, 4, 7}) SetOidGroupList(group, {});
  {
    std::lock_guard<std::recursive_mutex> lock(pool.Lock);
    SendCryptDebugText(u"CAPI(CA) Destroy start!");
    for (auto& item : pool.Items) {
      try {
        delete item.second;
      } catch (...) {
      }
    }
    pool.Items.clear();
    pool.Items.shrink_to_fit();
    SendCryptDebugText(u"CAPI(CA) Destroy end!");
    pool.Alive = false;
  }
  SendCryptDebugText(u"CAPI finish");
}

}  // namespace

void CapiPoolStart() {
  TPool& pool = Pool();
  std::lock_guard<std::recursive_mutex> lock(pool.Lock);
  pool.Alive = true;
  AddCapiFinalizer(&FinalizePool);
}

std::vector<TCryptoAPI20_DLL*> PooledWrappers() {
  TPool& pool = Pool();
  std::lock_guard<std::recursive_mutex> lock(pool.Lock);
  std::vector<TCryptoAPI20_DLL*> out;
  for (auto& item : pool.Items) out.push_back(item.second);
  return out;
}

void SetWrapperFactory(TWrapperFactory Factory) { gFactory.store(Factory); }
void SetLocationOIDSource(TLocationOIDSource Source) { gLocationOID.store(Source); }
void SetKeyCacheSweepInterval(int32_t Milliseconds) { gSweepInterval.store(Milliseconds); }

namespace {
// A sweep touches the wrappers and the CryptoAPI library's objects, which the exit
// handlers destroy; at exit() the thread therefore ends first. The handler is registered
// when the thread first starts, after those objects were made, so it runs before theirs.
void StopKeyCacheAtExit() {
  NoteProcessExit();
  if (KeyCacheManagerThreadRunning()) StopKeyCacheManagerThread();
}
std::once_flag gStopAtExitRegistered;
}  // namespace

void StartKeyCacheManagerThread() {
  std::call_once(gStopAtExitRegistered, [] { std::atexit(&StopKeyCacheAtExit); });
  std::lock_guard<std::mutex> lock(ThreadVarMutex());
  if (gKeyCacheThread) return;
  auto* t = new TKeyCacheManagerThread();
  t->Thread = std::thread(&KeyCacheExecute, t);
  gKeyCacheThread = t;
}

void StopKeyCacheManagerThread() {
  SendCryptDebugText(u"StopKeyCacheManagerThread - start");
  TKeyCacheManagerThread* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(ThreadVarMutex());
    t = gKeyCacheThread;
    gKeyCacheThread = nullptr;
  }
  if (!t) return;
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    t->Stopped = true;
  }
  t->StopEvent.notify_all();
  // The stop event wakes the thread at once; it ends after the sweep it may be in.
  if (t->Thread.joinable()) t->Thread.join();
  delete t;
  SendCryptDebugText(u"StopKeyCacheManagerThread - finish");
}

bool KeyCacheManagerThreadRunning() {
  std::lock_guard<std::mutex> lock(ThreadVarMutex());
  return gKeyCacheThread != nullptr;
}

// ---- engine side ----------------------------------------------------------------------

String TCryptoAPI20Engine::PoolCriteria(bool aVerifyCert, bool aFake) {
  if (aFake) return u"Fake Crypto Engine " + platform::Trim(GetParamValue(0));
  const String keyword = platform::Trim(GetParamValue(21));
  const TLocationOIDSource location = gLocationOID.load();
  // Folders keep their letter case: file names on this system are case-sensitive.
  String criteria = platform::Trim(GetParamValue(0)) + platform::Trim(GetParamValue(1)) +
                    (location ? location(keyword) : UpperCaseText(keyword)) + ExpandZivadRoot(GetParamValue(3)) +
                    ExpandZivadRoot(GetParamValue(2)) + ExpandZivadRoot(GetParamValue(4)) +
                    ExpandZivadRoot(GetParamValue(22)) + ExpandZivadRoot(GetParamValue(23));
  if (!aVerifyCert) criteria += u"W/O check validity";
  // Each caller (a web page's origin) has wrappers of its own: a signing key opened with
  // one page's password is never used for another page.
  if (!CallerOrigin().empty()) criteria += u"\x01" + CallerOrigin();
  return criteria;
}

int32_t TCryptoAPI20Engine::GetCryptoAPI(bool aVerifyCert, TCryptoAPI20_DLL*& Wrapper, bool aFake) {
  Wrapper = nullptr;
  TPool& pool = Pool();
  std::lock_guard<std::recursive_mutex> lock(pool.Lock);
  // After the library's clean-up there is no pool any more.
  if (!pool.Alive) return kErrNotLoaded;
  try {
    const String criteria = PoolCriteria(aVerifyCert, aFake);
    SendCryptDebugText(u"GetCryptoAPI - Search TCryptoAPI20_DLL by Criteria=" + criteria);
    for (auto& item : pool.Items) {
      if (item.first == criteria) {
        Wrapper = item.second;
        break;
      }
    }
    if (!Wrapper) {
      SendCryptDebugText(u"GetCryptoAPI - Create new TCryptoAPI20_DLL by Criteria=" + criteria);
      int32_t load = 60, req = 5;
      GetTimeOuts(load, req);
      std::unique_ptr<TCryptoAPI20_DLL> w(MakeWrapper(platform::Trim(GetParamValue(0)), load, req));
      if (!w->IsLibraryLoaded()) return kErrAdvapiNotLoaded;
      if (!w->IsAddLibraryLoaded()) return kErrCrypt32NotLoaded;
      if (!w->IsAllFunctionInited()) return kErrCapiIncomplete;
      if (!w->IsProviderLoaded() || w->GetProviderType() == 0) return kErrProviderNotFound;
      pool.Items.emplace_back(criteria, w.get());
      Wrapper = w.release();
      StartKeyCacheManagerThread();
    }
    Wrapper->FPassReqFunc = FPassReqFunc;
    SetInternalPasswordCallback(FPassReqFunc, FPassReqExFunc);
    BindTimeOuts(*Wrapper);
    return 0;
  } catch (...) {
    Wrapper = nullptr;
    RecordException("GetCryptoAPI");
    SendCryptDebugText(u"GetCryptoAPI - Exception " + FFiledCause->GetLastExceptionInfo());
    return kErrFailed;
  }
}

int32_t TCryptoAPI20Engine::GetTimeOuts(int32_t& LoadKeyTimeOut, int32_t& KeyRequestTimeOut) {
  LoadKeyTimeOut = 60;
  KeyRequestTimeOut = 5;
  const String load = platform::Trim(GetParamValue(8));
  if (!load.empty() && !TryStrToInt32(load, LoadKeyTimeOut)) return kErrBadTimeOut;
  const String req = platform::Trim(GetParamValue(9));
  if (!req.empty() && !TryStrToInt32(req, KeyRequestTimeOut)) return kErrBadTimeOut;
  return 0;
}

void TCryptoAPI20Engine::BindTimeOuts(TCryptoAPI20_DLL& Wrapper) { GetTimeOuts(Wrapper.LastLoad, Wrapper.LastReq); }

void TCryptoAPI20Engine::ResetAllKeys() {
  SendCryptDebugText(u"################# Ms Capi - Clear Cash Start");
  TCryptoAPI20_DLL* w = nullptr;
  if (GetParamValue(21).empty() || GetCryptoAPI(true, w, false) != 0) return;
  SendCryptDebugText(u"################# Ms Capi StoreMultiUseSynchronizer - Enter");
  w->StartKeyOperation();
  try {
    w->ClearGlobalObjects();
  } catch (...) {
    w->EndKeyOperation();
    throw;
  }
  w->EndKeyOperation();
  SendCryptDebugText(u"################# Ms Capi StoreMultiUseSynchronizer - Leave");
}

int32_t TCryptoAPI20Engine::ImportNeedThreadFlag(bool NeedThread) {
  return Guard("ImportNeedThreadFlag", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    return w->ImportNeedThreadFlag(NeedThread);
  });
}

int32_t TCryptoAPI20Engine::RegisterOIDInfo(const String& aOID, const String& aOIDName) {
  return Guard("RegisterOIDInfo", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    return w->RegisterOIDInfo(StringToUtf8(aOID), aOIDName);
  });
}

int32_t TCryptoAPI20Engine::SetShowInfoCallBackFunction(int32_t aFlags, const void* aData) {
  const int32_t r = TCryptoEngine::SetShowInfoCallBackFunction(aFlags, aData);
  SetShowInfoCallback(FShowInfoFunc);
  return r;
}

}  // namespace korvel::signcore
