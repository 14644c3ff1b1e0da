// The provider wrapper pool over a CryptoAPI of the test's own: which parameters share a
// wrapper, provider selection and its error codes, the time-out binding, the key-cache
// thread and the library clean-up.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/binding/CapiErrors.h"
#include "engine/runtime/CapiFinal.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "engine/engines/ce_cpro.h"

using namespace korvel::signcore;

namespace {

// The test's CryptoAPI: which libraries bind, which providers exist.
struct TFakeCapi {
  // SetUp sets all four flags back to true, so a test that clears one affects only itself. The
  // fake services read Advapi, Crypt32 and Complete on each call, but read Enumerable only when
  // FakeServices builds them, so changing Enumerable needs the services installed again.
  bool Advapi = true, Crypt32 = true, Complete = true, Enumerable = true;
  // Installed providers as name and provider type, in the order EnumProviders reports them; the
  // parameter-info test expects exactly this order.
  std::vector<std::pair<String, uint32_t>> Providers = {
      {u"Microsoft Base Cryptographic Provider v1.0", 1},
      {u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80},
      {u"GOST R 34.10-2001 eToken CSP", 75},
  };
  // Atomic because wrappers are acquired from several threads at once. Acquired also supplies the
  // handles: each successful acquisition returns the new count, so handles start at 1 and are
  // never 0.
  std::atomic<int> Acquired{0}, Released{0};
  std::vector<std::pair<std::string, String>> Registered;
} gCapi;

// Returned by the error source that the OID test installs; only that test changes it, and it sets
// it back to 0.
uint32_t gLastError = 0;

// The lambdas capture nothing and read gCapi when called, so later flag changes take effect
// without building the services again. Enumerable is the exception, because it is checked once at
// the end of this function.
TCapiProviderServices FakeServices() {
  TCapiProviderServices s;
  s.LoadCryptoAPI = [] {};
  s.IsAdvapi32Loaded = [] { return gCapi.Advapi; };
  s.IsCrypt32Loaded = [] { return gCapi.Crypt32; };
  s.IsCryptoAPIComplete = [] { return gCapi.Complete; };
  // A null name succeeds only when type is 75. A non-null name succeeds only when it equals a
  // listed provider name exactly, and type is then ignored, so "No Such CSP" gets handle 0.
  s.AcquireVerifyContext = [](const char16_t* name, uint32_t type) -> HCRYPTPROV {
    // The loop body decides the result on its first pass, so the list order does not matter; an
    // empty Providers list would make every acquisition fail.
    for (const auto& p : gCapi.Providers)
      if ((!name && type == 75) || (name && p.first == name)) return static_cast<HCRYPTPROV>(++gCapi.Acquired);
    return 0;
  };
  s.ReleaseContext = [](HCRYPTPROV) { ++gCapi.Released; };
  // Copies the whole list and reports 0 as success.
  s.EnumProviders = [](std::vector<std::pair<String, uint32_t>>& list) {
    list = gCapi.Providers;
    return 0;
  };
  s.RegisterOIDInfo = [](const char* oid, const char16_t* name) {
    // An empty OID is the only input that fails; this returns false without touching gLastError.
    if (std::string(oid).empty()) return false;  // the test sets the last error
    gCapi.Registered.emplace_back(oid, name);
    return true;
  };
  // With EnumProviders null, the wrapper has no enumeration and uses its fixed provider list
  // instead.
  if (!gCapi.Enumerable) s.EnumProviders = nullptr;
  return s;
}

// Each entry of /proc/self/task is one thread of this process, and names starting with '.' are
// skipped. If the directory cannot be opened the count is 0, so comparisons of two counts then
// pass without checking anything.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class Pool : public ::testing::Test {
 protected:
  // The flags are reset before FakeServices runs, because that is when Enumerable is read. The
  // thread count is taken after CapiPoolStart, so TearDown checks only for threads started during
  // the test.
  void SetUp() override {
    gCapi.Advapi = gCapi.Crypt32 = gCapi.Complete = gCapi.Enumerable = true;
    SetCapiProviderServices(FakeServices());
    CapiPoolStart();
    FThreads = ThreadCount();
  }
  // Finalization must stop the key-cache thread and leave no extra thread behind. The hooks
  // changed by tests are then put back: wrapper factory, key clock, sweep interval (10000) and
  // default-constructed services.
  void TearDown() override {
    CapiFinalization();
    EXPECT_FALSE(KeyCacheManagerThreadRunning());
    EXPECT_EQ(ThreadCount(), FThreads);
    SetWrapperFactory(nullptr);
    SetKeyClock(nullptr);
    SetKeyCacheSweepInterval(10000);
    SetCapiProviderServices(TCapiProviderServices());
  }
  // Checks GetCryptoAPI's answer against expect with EXPECT, so a wrong code is reported but the
  // test goes on. Returns nullptr when GetCryptoAPI leaves the wrapper unset.
  static TCryptoAPI20_DLL* Get(TCryptoAPI20Engine& e, bool verify = true, bool fake = false, int32_t expect = 0) {
    TCryptoAPI20_DLL* w = nullptr;
    EXPECT_EQ(e.GetCryptoAPI(verify, w, fake), expect);
    return w;
  }
  int FThreads = 0;
};

// Two fresh engines share a pooled wrapper exactly when they agree on every pool criterion. In
// each case engine b differs from a in one parameter, or in the validity check, and the case
// states whether that difference splits the pool.
TEST_F(Pool, WrapperIdentityFollowsTheCriteria) {
  struct TCase {
    const char* What;
    int32_t Param;  // public number changed on the second engine (0: none)
    const char16_t* Value;
    bool Verify;
    bool Same;
  };
  const TCase cases[] = {
      {"identical parameters", 0, nullptr, true, true},
      {"CRL folder", 24, u"/tmp/crl", true, false},
      {"folder letter case", 4, u"a:\\ca", true, false},
      {"user UID", 2, u"Иванов", true, false},
      {"key time-out is no criterion", 9, u"120", true, true},
      {"hash algorithm is no criterion", 6, u"SHA1", true, true},
      {"without validity check", 0, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TCryptoAPI20Engine a, b;
    if (c.Param) {
      ASSERT_EQ(b.SetCryptoParamValue(c.Param, c.Value), 0);
    }
    TCryptoAPI20_DLL* wa = Get(a);
    // Only the last case passes verify false for b, which gives b a wrapper of its own.
    TCryptoAPI20_DLL* wb = Get(b, c.Verify);
    ASSERT_TRUE(wa && wb);
    EXPECT_EQ(wa == wb, c.Same);
    // A second lookup by the same engine must return the pooled pointer, not build a new wrapper.
    EXPECT_EQ(Get(a), wa);  // the pool keeps it
  }
  // The provider-only wrapper is shared by engines whose other parameters differ.
  TCryptoAPI20Engine x, y;
  // User UID and CRL folder split the pool in the table above, but not for fake lookups.
  y.SetCryptoParamValue(2, u"Other");
  y.SetCryptoParamValue(24, u"/tmp/other");
  EXPECT_EQ(Get(x, true, true), Get(y, true, true));
  // The criteria string of a fake lookup ends with a space.
  EXPECT_EQ(x.PoolCriteria(true, true), u"Fake Crypto Engine ");
  // Takes the last 18 characters, which is the exact length of "W/O check validity".
  EXPECT_EQ(x.PoolCriteria(false, false).substr(x.PoolCriteria(false, false).size() - 18), u"W/O check validity");
}

// An empty provider gives the default provider, type 1. A listed name is used as given. The
// unlisted 2001 Crypto-Pro name falls back to the listed 2012 one, type 80. An unknown name
// answers 9 with no wrapper.
TEST_F(Pool, ProviderSelectionAndItsCodes) {
  struct TCase {
    const char* What;
    const char16_t* Provider;
    int32_t Answer;
    const char16_t* Name;
    uint32_t Type;
  };
  const TCase cases[] = {
      {"empty: the default provider", u"", 0, u"Microsoft Base Cryptographic Provider v1.0", 1},
      {"named", u"GOST R 34.10-2001 eToken CSP", 0, u"GOST R 34.10-2001 eToken CSP", 75},
      {"Crypto-Pro falls back", u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 0,
       u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80},
      {"unknown", u"No Such CSP", 9, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TCryptoAPI20Engine e;
    e.SetCryptoParamValue(1, c.Provider);
    TCryptoAPI20_DLL* w = Get(e, true, false, c.Answer);
    if (c.Name) {
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->ProviderName(), String(c.Name));
      EXPECT_EQ(w->ProviderType(), c.Type);
      // The handle is nonzero because fake handles count up from 1.
      EXPECT_NE(w->ProviderHandle(), 0u);
    } else {
      EXPECT_EQ(w, nullptr);
    }
  }
  // The CryptoPro engine always asks for its fixed provider; not installed here, it falls
  // back to the newer Crypto-Pro provider.
  TCryptoPro11Engine cp;
  TCryptoAPI20_DLL* w = Get(cp);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ProviderName(), u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");

  struct TBind {
    bool Advapi, Crypt32, Complete;
    int32_t Answer;
  };
  // Each missing library has its own code: 62 when advapi is missing, 63 when only crypt32 is
  // missing, and 64 when both bind but the API is incomplete. The flags stay cleared after the
  // loop; SetUp resets them for the next test.
  for (const TBind& b : {TBind{false, false, false, 62}, TBind{true, false, false, 63}, TBind{true, true, false, 64}}) {
    gCapi.Advapi = b.Advapi;
    gCapi.Crypt32 = b.Crypt32;
    gCapi.Complete = b.Complete;
    TCryptoAPI20Engine e;
    e.SetCryptoParamValue(2, u"binding case");
    Get(e, true, false, b.Answer);
  }
  // Wrappers that failed were not pooled.
  EXPECT_EQ(PooledWrappers().size(), 4u);
}

TEST_F(Pool, ProviderListWithoutEnumerationIsTheFixedOne) {
  gCapi.Enumerable = false;
  // Installed again because Enumerable is read only when FakeServices builds the services.
  SetCapiProviderServices(FakeServices());
  // The wrapper is built directly, not through the pool. The 60 and 5 are its load and request
  // time-outs, as the key-times test shows.
  TCryptoAPI20_DLL w(u"Avest CSP Bel Pro", 60, 5);
  EXPECT_EQ(w.GetProviderType(), 423u);
  std::vector<std::pair<String, uint32_t>> list;
  EXPECT_EQ(w.FillProviderList(list), 0);
  // The fixed list has 17 entries, starting with the first Crypto-Pro provider and ending with the
  // Strong 2012 one, type 81.
  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list.front().first, u"Crypto-Pro Cryptographic Service Provider");
  EXPECT_EQ(list.back(), (std::pair<String, uint32_t>{u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81}));
}

// When the API is complete, parameter 1 reports type 7 and a buffer holding the installed provider
// names joined by CRLF in enumeration order. When the API is incomplete the call still answers 0,
// but reports type 6.
TEST_F(Pool, ParamInfoListsTheInstalledProviders) {
  TCryptoAPI20Engine e;
  char16_t buf[1000];
  int32_t type = 0, len = 1000;
  ASSERT_EQ(e.GetParamInfo(1, type, buf, len), 0);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(String(buf),
            u"Microsoft Base Cryptographic Provider v1.0\r\nCrypto-Pro GOST R 34.10-2012 Cryptographic Service "
            u"Provider\r\nGOST R 34.10-2001 eToken CSP");
  gCapi.Complete = false;
  TCryptoAPI20Engine other;
  other.SetCryptoParamValue(1, u"Another");
  // Set back to the buffer size so the second call has the full capacity, whatever the first call
  // left in len.
  len = 1000;
  ASSERT_EQ(other.GetParamInfo(1, type, buf, len), 0);
  EXPECT_EQ(type, 6);
}

// Eight threads look up the same default parameters at once, yet they get one wrapper and start
// one key-cache thread. The workers are joined before counting, so the single extra thread is the
// cache thread. A second wrapper with different criteria starts no more threads.
TEST_F(Pool, ManyThreadsShareOneWrapperAndOneCacheThread) {
  const int before = ThreadCount();
  std::vector<TCryptoAPI20_DLL*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      TCryptoAPI20Engine e;
      // Each thread writes only its own slot of got, and the slots are read after join, so no lock
      // is needed.
      e.GetCryptoAPI(true, got[static_cast<size_t>(i)], false);
    });
  for (auto& t : threads) t.join();
  for (auto* w : got) EXPECT_EQ(w, got[0]);
  EXPECT_EQ(PooledWrappers().size(), 1u);
  EXPECT_TRUE(KeyCacheManagerThreadRunning());
  EXPECT_EQ(ThreadCount(), before + 1);
  TCryptoAPI20Engine other;
  other.SetCryptoParamValue(24, u"/tmp/x");
  Get(other);
  EXPECT_EQ(ThreadCount(), before + 1);  // no second thread
}

// The first finalization releases the one acquired context, stops the cache thread and empties the
// pool; the second does nothing. After that, a lookup answers 1 instead of creating a pool again.
// TearDown then finalizes a third time.
TEST_F(Pool, FinalizationTwiceAndNoPoolAfterwards) {
  TCryptoAPI20Engine e;
  ASSERT_NE(Get(e), nullptr);
  EXPECT_TRUE(KeyCacheManagerThreadRunning());
  const int released = gCapi.Released;
  CapiFinalization();
  EXPECT_FALSE(KeyCacheManagerThreadRunning());
  EXPECT_EQ(gCapi.Released, released + 1);
  EXPECT_TRUE(PooledWrappers().empty());
  CapiFinalization();
  EXPECT_EQ(gCapi.Released, released + 1);
  Get(e, true, false, 1);
}

// A wrapper that counts the sweeps of the key-cache thread; one of them fails each time.
std::mutex gSweepMutex;
std::condition_variable gSweepSeen;
std::map<String, int> gSweeps;

// The key-cache thread calls ResetCacheKeyOnTimeOut on each pooled wrapper at every sweep. This
// override counts the calls per Tag.
class TCountingWrapper : public TCryptoAPI20_DLL {
 public:
  using TCryptoAPI20_DLL::TCryptoAPI20_DLL;
  String Tag;
  void ResetCacheKeyOnTimeOut(double, int32_t, int32_t) override {
    {
      // The count is changed under the mutex, and the notify comes after the lock is released, so
      // the waiting test wakes up to a current count.
      std::lock_guard<std::mutex> g(gSweepMutex);
      ++gSweeps[Tag];
    }
    gSweepSeen.notify_all();
    if (Tag == u"first") throw korvel::Exception("sweep failure");
  }
};

TEST_F(Pool, EverySweepReachesEveryWrapperEvenAfterAFailure) {
  // The factory runs before the new wrapper joins the pool, so the first wrapper built sees an
  // empty pool and is tagged "first".
  SetWrapperFactory([](const String& p, int32_t l, int32_t r) -> TCryptoAPI20_DLL* {
    auto* w = new TCountingWrapper(p, l, r);
    w->Tag = PooledWrappers().empty() ? u"first" : u"second";
    return w;
  });
  // A short interval makes several sweeps happen within the test.
  SetKeyCacheSweepInterval(20);
  TCryptoAPI20Engine a, b;
  b.SetCryptoParamValue(24, u"/tmp/b");
  Get(a);
  Get(b);
  std::unique_lock<std::mutex> lock(gSweepMutex);
  // Both counts must reach 3. That can happen only if the exception thrown by "first" ends neither
  // the sweep nor the thread, and "second" is still reached each time. The wait has no time limit.
  gSweepSeen.wait(lock, [] { return gSweeps[u"second"] >= 3 && gSweeps[u"first"] >= 3; });
}

// Time-outs are no pool criterion, so the same wrapper keeps coming back, and each lookup copies
// the engine's current load and request time-outs into it. Cases from the table: " 120 " gives 120
// once the spaces are trimmed; empty values give 60 and 5; "30","abc" answers 19 and gives 30 and
// 5; an invalid load "x" answers 19 and gives 60 and 5, so the valid "7" is not applied; "-1","+9"
// gives -1 and 9.
TEST_F(Pool, TimeOutsAreBoundAtEveryLookup) {
  struct TCase {
    const char16_t* Load;
    const char16_t* Req;
    int32_t Answer;
    int32_t LastLoad, LastReq;
  };
  const TCase cases[] = {
      {u"60", u"5", 0, 60, 5},     {u" 120 ", u"0", 0, 120, 0}, {u"", u"", 0, 60, 5},
      {u"30", u"abc", 19, 30, 5},  {u"x", u"7", 19, 60, 5},     {u"-1", u"+9", 0, -1, 9},
  };
  TCryptoAPI20Engine e;
  TCryptoAPI20_DLL* w = Get(e);
  ASSERT_NE(w, nullptr);
  for (const auto& c : cases) {
    e.SetCryptoParamValue(9, c.Load);
    e.SetCryptoParamValue(10, c.Req);
    int32_t load = 0, req = 0;
    EXPECT_EQ(e.GetTimeOuts(load, req), c.Answer);
    EXPECT_EQ(Get(e), w);
    EXPECT_EQ(w->LastLoad, c.LastLoad);
    EXPECT_EQ(w->LastReq, c.LastReq);
  }
}

// Import 16 sets the thread flags. NeedThreadFlag is true only for flag 1, and a worker thread is
// needed only when flag 1 is combined with the eToken provider. RunWorker runs its callback on
// another thread exactly when a worker is needed.
TEST_F(Pool, ThreadFlagAndWorkerDecision) {
  struct TCase {
    const char16_t* Provider;
    int32_t Flags;
    bool Worker;
  };
  const TCase cases[] = {
      {u"GOST R 34.10-2001 eToken CSP", 1, true},
      {u"GOST R 34.10-2001 eToken CSP", 2, false},
      {u"GOST R 34.10-2001 eToken CSP", 0, false},
      {u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 1, false},
  };
  for (const auto& c : cases) {
    TCryptoAPI20Engine e;
    e.SetCryptoParamValue(1, c.Provider);
    EXPECT_EQ(e.Import(16, c.Flags, nullptr, 0), 0);
    TCryptoAPI20_DLL* w = Get(e);
    EXPECT_EQ(w->NeedThreadFlag(), c.Flags == 1);
    EXPECT_EQ(w->NeedWorkerThread(), c.Worker);
    std::thread::id ran;
    w->RunWorker([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran != std::this_thread::get_id(), c.Worker);
  }
  gCapi.Advapi = false;
  TCryptoAPI20Engine broken;
  // Without advapi, Import answers 62, the same code a failed binding answers.
  broken.SetCryptoParamValue(2, u"other");
  EXPECT_EQ(broken.Import(16, 1, nullptr, 0), 62);
}

// A successful registration stores the OID narrowed to char and the name unchanged. On failure the
// call answers the last error when it is nonzero, reinterpreted as int32_t, and 81 when it is 0.
// The error source is removed at the end so later tests are unaffected.
TEST_F(Pool, RegisterOIDInfoGoesToTheProviderWrapper) {
  SetCapiErrorSource([] { return gLastError; }, nullptr);
  gCapi.Registered.clear();
  TCryptoAPI20Engine e;
  EXPECT_EQ(e.RegisterOIDInfo(u"1.2.643.3.131.1.1", u"ИНН"), 0);
  ASSERT_EQ(gCapi.Registered.size(), 1u);
  EXPECT_EQ(gCapi.Registered[0].first, "1.2.643.3.131.1.1");
  EXPECT_EQ(gCapi.Registered[0].second, u"ИНН");
  gLastError = 0x80092004;
  EXPECT_EQ(e.RegisterOIDInfo(u"", u"x"), static_cast<int32_t>(0x80092004));
  gLastError = 0;
  EXPECT_EQ(e.RegisterOIDInfo(u"", u"x"), 81);
  SetCapiErrorSource(nullptr, nullptr);
}

// With an empty parameter 22, ResetAllKeys creates no wrapper; with "CN" it creates one pooled
// wrapper.
TEST_F(Pool, ClearCashNeedsAUIDLocation) {
  TCryptoAPI20Engine e;
  e.SetCryptoParamValue(22, u"");
  e.ResetAllKeys();
  EXPECT_TRUE(PooledWrappers().empty());
  e.SetCryptoParamValue(22, u"CN");
  e.ResetAllKeys();
  EXPECT_EQ(PooledWrappers().size(), 1u);
}

// ---- password callbacks bound per operation ----

int32_t PassA(const char16_t*, char16_t*, int32_t) { return 1; }
int32_t PassB(const char16_t*, char16_t*, int32_t) { return 1; }
int32_t PassFallBack(const char16_t*, char16_t*, int32_t) { return 1; }

// Returns the extended callback that the calling thread sees at this moment; the plain callback is
// read and dropped.
TPassRequestExFunc SeenNow() {
  TPassRequestFunc f = nullptr;
  TPassRequestExFunc ex = nullptr;
  InternalPasswordCallbacks(f, ex);
  return ex;
}

// Sets the process-wide slot from a thread that runs no operation.
void SetFallBack(TPassRequestExFunc Func) {
  // The slot is set from a thread with no operation running, so no operation binding can hide the
  // change. The join makes sure the slot is set before SetFallBack returns.
  std::thread([Func] { SetInternalPasswordCallback(nullptr, Func); }).join();
}

class PasswordBinding : public Pool {
 protected:
  void SetUp() override {
    Pool::SetUp();
    // Import 15 takes the callback's address as the data pointer, with pointer size. None is never
    // given a callback.
    ASSERT_EQ(A.Import(15, 0, reinterpret_cast<const void*>(&PassA), sizeof(void*)), 0);
    ASSERT_EQ(B.Import(15, 0, reinterpret_cast<const void*>(&PassB), sizeof(void*)), 0);
  }
  void TearDown() override {
    // The slot is cleared before the pool is finalized, so the next test starts with no fallback.
    SetFallBack(nullptr);
    Pool::TearDown();
  }
  // One operation of E that binds its wrapper (which sets the process-wide slot, as every
  // operation does) and answers with the callback it then sees.
  TPassRequestExFunc Operation(TCryptoAPI20Engine& E) {
    TPassRequestExFunc seen = nullptr;
    EXPECT_EQ(E.Guard("Operation", [&] {
      Get(E);
      seen = SeenNow();
      return 0;
    }), 0);
    return seen;
  }
  TCryptoAPI20Engine A, B, None;
};

TEST_F(PasswordBinding, ALaterOperationOnTheThreadSeesOnlyItsOwn) {
  EXPECT_EQ(Operation(A), &PassA);
  // The third engine's result is null even though A's callback was bound just before, so one
  // operation's binding does not carry over to the next.
  EXPECT_EQ(Operation(None), nullptr);  // an engine without a callback prompts nobody
  EXPECT_EQ(Operation(B), &PassB);
  // Between operations only the process-wide slot answers: the last one bound.
  EXPECT_EQ(SeenNow(), &PassB);
  // An operation that does not bind a wrapper still answers with its own engine's.
  TPassRequestExFunc seen = &PassFallBack;
  // No lookup happens here, yet A's callback is seen, so the binding comes from Guard itself
  // rather than from the lookup.
  EXPECT_EQ(A.Guard("Plain", [&] {
    seen = SeenNow();
    return 0;
  }), 0);
  EXPECT_EQ(seen, &PassA);
}

TEST_F(PasswordBinding, TheBindingEndsWithAnException) {
  // The fallback set before the operation comes back once the throwing operation ends.
  SetFallBack(&PassFallBack);
  TPassRequestExFunc seen = nullptr;
  EXPECT_EQ(A.Guard("Throwing", [&]() -> int32_t {
    seen = SeenNow();
    throw korvel::Exception("refused");
  }), 3);
  EXPECT_EQ(seen, &PassA);
  EXPECT_EQ(SeenNow(), &PassFallBack);
}

TEST_F(PasswordBinding, NestedOperationsGiveTheOuterBindingBack) {
  std::vector<TPassRequestExFunc> seen;
  // The inner operation binds B's callback, and when it ends A's callback is in force again, not
  // the process-wide slot.
  EXPECT_EQ(A.Guard("Outer", [&] {
    seen.push_back(SeenNow());
    EXPECT_EQ(B.Guard("Inner", [&] {
      seen.push_back(SeenNow());
      return 0;
    }), 0);
    seen.push_back(SeenNow());
    return 0;
  }), 0);
  EXPECT_EQ(seen, (std::vector<TPassRequestExFunc>{&PassA, &PassB, &PassA}));
}

TEST_F(PasswordBinding, ConcurrentOperationsEachSeeTheirOwn) {
  // Both operations have bound their wrapper (each overwriting the process-wide slot)
  // before either asks for its callback.
  std::mutex m;
  std::condition_variable cv;
  int bound = 0;
  // Each thread overwrites the process-wide slot during its lookup and then waits until both have
  // done so. Whatever the slot holds afterwards, each thread must still see its own engine's
  // callback. The wait is capped at 60 seconds so a stuck partner fails the test instead of
  // hanging it.
  auto run = [&](TCryptoAPI20Engine& E, TPassRequestExFunc& Seen) {
    E.Guard("Concurrent", [&] {
      Get(E);
      std::unique_lock<std::mutex> lock(m);
      ++bound;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return bound == 2; }));
      lock.unlock();
      Seen = SeenNow();
      return 0;
    });
  };
  TPassRequestExFunc seenA = nullptr, seenB = nullptr;
  std::thread ta([&] { run(A, seenA); });
  std::thread tb([&] { run(B, seenB); });
  ta.join();
  tb.join();
  EXPECT_EQ(seenA, &PassA);
  EXPECT_EQ(seenB, &PassB);
}

// The worker thread has no binding of its own and the slot holds another callback, but inside
// RunWorker it still sees the callback of the operation that started it.
TEST_F(PasswordBinding, AWorkerThreadAnswersForItsOperation) {
  A.SetCryptoParamValue(1, u"GOST R 34.10-2001 eToken CSP");
  ASSERT_EQ(A.Import(16, 1, nullptr, 0), 0);
  TPassRequestExFunc inWorker = nullptr;
  EXPECT_EQ(A.Guard("Worker", [&] {
    TCryptoAPI20_DLL* w = Get(A);
    EXPECT_TRUE(w->NeedWorkerThread());
    SetFallBack(&PassFallBack);  // another engine's binding in the process-wide slot
    w->RunWorker([&] { inWorker = SeenNow(); });
    return 0;
  }), 0);
  EXPECT_EQ(inWorker, &PassA);
}

// ---- key times ----

TEST(KeyTimes, TimeOutTable) {
  // Times are in days, so one second is 1/86400. A time-out of 0 is always expired. Exactly 5 s
  // after a 5-second time-out is expired, while 4.9 s is not. A stored time later than now also
  // counts as expired.
  const double sec = 1.0 / 86400;
  struct TCase {
    int32_t T;
    double Stored, Now;
    bool Expired;
  };
  const TCase cases[] = {
      {0, 1.0, 1.0, true},           {5, 1.0, 1.0 + 4.9 * sec, false}, {5, 1.0, 1.0 + 5 * sec, true},
      {5, 1.0 + 5 * sec, 1.0, true},  {60, 2.0, 2.0 + 59 * sec, false}, {60, 2.0, 2.0 + 61 * sec, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTimedOut(c.T, c.Stored, c.Now), c.Expired) << c.T << " " << c.Now;
}

double gClock = 0;
TEST(KeyTimes, WrapperTimesComeFromTheKeyClock) {
  // The wrapper constructor takes both its load time and its request time from the key clock.
  SetKeyClock([] { return gClock; });
  gClock = 42.5;
  TCryptoAPI20_DLL w(u"", 60, 5);
  EXPECT_EQ(w.LastKeyRequestTime, 42.5);
  EXPECT_EQ(w.LastLoadKeyTime, 42.5);
  EXPECT_EQ(w.LastReq, 5);
  EXPECT_EQ(w.LastLoad, 60);
  // With the clock hook cleared, the default clock is used again, and two readings in a row never
  // go backwards.
  SetKeyClock(nullptr);
  const double a = KeyClockNow(), b = KeyClockNow();
  EXPECT_LE(a, b);
}

}  // namespace
