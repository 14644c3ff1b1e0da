// Several threads hashing and signing at once; the last error stays per thread.
#include <atomic>
#include <barrier>
#include <thread>

#include "support/CapiTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

class CapiThreads : public CapiTest {};

// Each thread runs 15 rounds. Even rounds hash and sign in the shared named container and odd
// rounds in the thread's own verify context. Rounds where r % 3 == 0 use SHA-1 and the rest use
// SHA-256: round 3, for example, is odd and a multiple of 3, so it uses the own context with
// SHA-1.
TEST_F(CapiThreads, SigningAndHashingInParallel) {
  constexpr int kThreads = 6, kRounds = 15;
  // One shared disk container signed with by every thread, and one context per thread.
  {
    // The container is created and given a signature key before any thread starts, because the
    // threads open it with flags 0, which needs it to exist already.
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0;
    ASSERT_TRUE(C.CryptAcquireContextW(&h, u"shared", nullptr, 24, w::CRYPT_NEWKEYSET));
    ASSERT_TRUE(C.CryptGenKey(h, w::AT_SIGNATURE, 0, &k));
    C.CryptDestroyKey(k);
    C.CryptReleaseContext(h, 0);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HCRYPTPROV own = 0, shared = 0;
      bool ok = C.CryptAcquireContextW(&own, nullptr, nullptr, 24, w::CRYPT_VERIFYCONTEXT) &&
                C.CryptAcquireContextW(&shared, u"shared", nullptr, 24, 0);
      HCRYPTKEY key = 0;
      // The own context gets its own signature key, so odd rounds have a key to sign with and to
      // fetch back for verifying.
      ok = ok && C.CryptGenKey(own, w::AT_SIGNATURE, 0, &key);
      for (int r = 0; ok && r < kRounds; ++r) {
        HCRYPTPROV prov = r % 2 ? own : shared;
        std::string data = "thread " + std::to_string(t) + " round " + std::to_string(r);
        HCRYPTHASH h = 0;
        BYTE sig[512];
        DWORD n = sizeof sig;
        HCRYPTKEY verifyKey = 0;
        // The chain stops at the first failing call. The signature is checked with the user key of
        // the provider the hash was made in.
        ok = C.CryptCreateHash(prov, r % 3 ? w::CALG_SHA_256 : w::CALG_SHA1, 0, 0, &h) &&
             C.CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
             C.CryptSignHashW(h, w::AT_SIGNATURE, nullptr, 0, sig, &n) &&
             C.CryptGetUserKey(prov, w::AT_SIGNATURE, &verifyKey) &&
             C.CryptVerifySignatureW(h, sig, n, verifyKey, nullptr, 0);
        // Cleanup runs on every path, because each handle stays 0 unless its call succeeded.
        if (verifyKey) C.CryptDestroyKey(verifyKey);
        if (h) C.CryptDestroyHash(h);
      }
      // A failure stops that thread's remaining rounds, so failures counts threads, not rounds.
      if (!ok) ++failures;
      if (key) C.CryptDestroyKey(key);
      if (own) C.CryptReleaseContext(own, 0);
      if (shared) C.CryptReleaseContext(shared, 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Each thread provokes a different failure, and codes[t] is the error that case t must leave
// behind for that thread alone.
TEST_F(CapiThreads, LastErrorIsPerThread) {
  const DWORD codes[] = {w::NTE_BAD_ALGID, w::NTE_NO_KEY, w::NTE_BAD_KEYSET, w::NTE_BAD_UID};
  // The barrier count must equal the number of threads, or arrive_and_wait never returns.
  std::barrier sync(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      HCRYPTPROV p = 0;
      HCRYPTHASH h = 0;
      HCRYPTKEY k = 0;
      C.CryptAcquireContextW(&p, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT);
      switch (t) {
        case 0: C.CryptCreateHash(p, w::CALG_BELT_HASH, 0, 0, &h); break;
        case 1: C.CryptGetUserKey(p, w::AT_KEYEXCHANGE, &k); break;
        case 2: {
          HCRYPTPROV q = 0;
          C.CryptAcquireContextW(&q, u"nowhere", nullptr, 1, 0);
          break;
        }
        // 0x1234567 is a handle that no call in this test returned.
        case 3: C.CryptReleaseContext(0x1234567, 0); break;
      }
      sync.arrive_and_wait();  // every thread has set its error before any reads
      if (C.GetLastError() != codes[t]) ++wrong;
      // This second wait keeps every thread's release call until all four threads have read their
      // own error.
      sync.arrive_and_wait();
      C.CryptReleaseContext(p, 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvel::test
