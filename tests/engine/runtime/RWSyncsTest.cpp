// The reader/writer lock with real threads. Threads report what they did to an event
// log; the tests assert the order of events, never how long anything took. A writer
// that waits shows itself through its requestor id.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/RWSyncs.h"

using namespace korvel::signcore;

namespace {

// Mutex-guarded event log; At gives the position of the first match, and the tests compare
// positions to prove which thread went first.
class TEventLog {
 public:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(FMutex);
    FEvents.push_back(e);
  }
  bool Has(const std::string& e) {
    std::lock_guard<std::mutex> lock(FMutex);
    for (const auto& x : FEvents)
      if (x == e) return true;
    return false;
  }
  // Position of an event (-1 when missing).
  int At(const std::string& e) {
    std::lock_guard<std::mutex> lock(FMutex);
    for (size_t i = 0; i < FEvents.size(); ++i)
      if (FEvents[i] == e) return static_cast<int>(i);
    return -1;
  }

 private:
  std::mutex FMutex;
  std::vector<std::string> FEvents;
};

// Spins with yield and no timeout, so a condition that never comes true hangs the test instead of
// failing it.
template <class F>
void WaitUntil(F done) {
  while (!done()) std::this_thread::yield();
}

// A thread that writes once: it reports its id, then "<name>-in" once it holds the lock,
// and lets go when Release counts down.
std::thread Writer(TRWCriticalSection& cs, TEventLog& log, const std::string& name, std::atomic<uint32_t>& id,
                   std::latch& release) {
  // name is copied into the thread because the caller's string may be a temporary; the other
  // references must outlive the thread, so every caller joins it. The id is stored before
  // BeginWrite so a waiting loop can match it against WriteRequestorID.
  return std::thread([&cs, &log, name, &id, &release] {
    id = CurrentThreadID();
    cs.BeginWrite();
    log.Add(name + "-in");
    // Built at zero, as most callers here do, the latch lets the writer leave as soon as it is in.
    release.wait();
    log.Add(name + "-out");
    cs.EndWrite();
  });
}

}  // namespace

// Two readers hold the lock, a writer waits, and a late reader arrives; the late reader must stay
// out until the writer has finished, and the writer must wait for both earlier readers.
TEST(EngineRWSyncs, WaitingWriterHoldsBackNewReaders) {
  TRWCriticalSection cs;
  TEventLog log;
  std::latch reading(2), readersGo(1), writerGo(1);
  std::vector<std::thread> readers;
  for (const char* name : {"r1", "r2"}) {
    readers.emplace_back([&, name = std::string(name)] {
      cs.BeginRead();
      reading.count_down();
      readersGo.wait();
      log.Add(name + "-out");
      cs.EndRead();
    });
  }
  reading.wait();
  EXPECT_EQ(cs.ReadCount(), 2);
  std::atomic<uint32_t> writerId{0};
  std::thread writer = Writer(cs, log, "w", writerId, writerGo);
  // A WriteRequestorID equal to the writer's id shows it is waiting, not merely started.
  WaitUntil([&] { return writerId != 0 && cs.WriteRequestorID() == writerId; });
  std::thread late([&] {
    log.Add("r4-trying");
    cs.BeginRead();
    log.Add("r4-in");
    cs.EndRead();
  });
  WaitUntil([&] { return log.Has("r4-trying"); });
  EXPECT_FALSE(log.Has("w-in"));
  readersGo.count_down();
  WaitUntil([&] { return log.Has("w-in"); });
  // Once in, the writer is no longer a requestor, so the id reads 0.
  EXPECT_EQ(cs.WriteRequestorID(), 0u);
  EXPECT_TRUE(cs.Writing());
  writerGo.count_down();
  for (auto& t : readers) t.join();
  writer.join();
  late.join();
  EXPECT_LT(log.At("r1-out"), log.At("w-in"));
  EXPECT_LT(log.At("r2-out"), log.At("w-in"));
  EXPECT_LT(log.At("w-out"), log.At("r4-in"));
  EXPECT_EQ(cs.ReadCount(), 0);
  EXPECT_FALSE(cs.Writing());
}

// A thread that already reads may read again while a writer waits; only threads without a read are
// held back.
TEST(EngineRWSyncs, ReadersAlreadyInNestWhileAWriterWaits) {
  TRWCriticalSection cs;
  TEventLog log;
  cs.BeginRead();
  std::atomic<uint32_t> writerId{0};
  std::latch writerGo(0);
  std::thread writer = Writer(cs, log, "w", writerId, writerGo);
  WaitUntil([&] { return writerId != 0 && cs.WriteRequestorID() == writerId; });
  cs.BeginRead();  // would dead-lock if it had to pass the writers' lock
  EXPECT_EQ(cs.ReadCount(), 2);
  cs.EndRead();
  EXPECT_FALSE(log.Has("w-in"));
  log.Add("main-out");
  cs.EndRead();
  writer.join();
  EXPECT_LT(log.At("main-out"), log.At("w-in"));
}

// Writing on a thread that reads twice: ReadCount gives the write count while writing and the two
// reads again afterwards, and another writer still waits for both EndRead calls.
TEST(EngineRWSyncs, ReaderBecomesWriterWithoutWaitingForItself) {
  TRWCriticalSection cs;
  cs.BeginRead();
  cs.BeginRead();
  cs.BeginWrite();
  EXPECT_TRUE(cs.Writing());
  EXPECT_EQ(cs.ReadCount(), 1);  // the write count; the two reads are put aside
  cs.EndWrite();
  EXPECT_FALSE(cs.Writing());
  EXPECT_EQ(cs.ReadCount(), 2);  // the reads are in force again
  TEventLog log;
  std::atomic<uint32_t> writerId{0};
  std::latch writerGo(0);
  std::thread writer = Writer(cs, log, "w", writerId, writerGo);
  WaitUntil([&] { return writerId != 0 && cs.WriteRequestorID() == writerId; });
  cs.EndRead();
  EXPECT_EQ(cs.ReadCount(), 1);
  log.Add("main-out");
  cs.EndRead();
  writer.join();
  EXPECT_LT(log.At("main-out"), log.At("w-in"));
}

// Reads nested in a write on the same thread change neither ReadCount nor the reader capacity, and
// leave nothing to release after EndWrite.
TEST(EngineRWSyncs, ReadsInsideAWriteCountNothing) {
  TRWCriticalSection cs;
  cs.BeginWrite();
  const int32_t capacity = cs.ActiveThreadCapacity();
  cs.BeginRead();
  cs.BeginRead();
  EXPECT_EQ(cs.ReadCount(), 1);
  cs.EndRead();
  cs.EndRead();
  EXPECT_EQ(cs.ReadCount(), 1);
  cs.EndWrite();
  EXPECT_EQ(cs.ReadCount(), 0);
  EXPECT_EQ(cs.ActiveThreadCapacity(), capacity);
  // No read entry was left behind: another thread writes at once.
  TEventLog log;
  std::atomic<uint32_t> writerId{0};
  std::latch writerGo(0);
  Writer(cs, log, "w", writerId, writerGo).join();
  EXPECT_TRUE(log.Has("w-out"));
}

// Two BeginWrite calls count 2 and need two EndWrite calls; after one, a reader from another
// thread still waits.
TEST(EngineRWSyncs, NestedWritesNeedAsManyEnds) {
  TRWCriticalSection cs;
  TEventLog log;
  cs.BeginWrite();
  cs.BeginWrite();
  EXPECT_EQ(cs.ReadCount(), 2);
  cs.EndWrite();
  EXPECT_TRUE(cs.Writing());
  std::thread reader([&] {
    log.Add("r-trying");
    cs.BeginRead();
    log.Add("r-in");
    cs.EndRead();
  });
  WaitUntil([&] { return log.Has("r-trying"); });
  EXPECT_FALSE(log.Has("r-in"));
  log.Add("main-out");
  cs.EndWrite();
  reader.join();
  EXPECT_LT(log.At("main-out"), log.At("r-in"));
  EXPECT_FALSE(cs.Writing());
}

// The capacity starts at 4 and, in each case, ends above the number of reading threads, stepping
// by two: 3 readers keep 4, 4 or 5 need 6, 6 need 8.
TEST(EngineRWSyncs, ReaderArrayGrowsByTwo) {
  const struct {
    int Readers;
    int Capacity;
  } cases[] = {{1, 4}, {3, 4}, {4, 6}, {5, 6}, {6, 8}};
  for (const auto& c : cases) {
    TRWCriticalSection cs;
    EXPECT_EQ(cs.ActiveThreadCapacity(), 4);
    std::latch reading(c.Readers), go(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.Readers; ++i) {
      threads.emplace_back([&] {
        cs.BeginRead();
        cs.BeginRead();  // nested: no second entry
        reading.count_down();
        go.wait();
        cs.EndRead();
        cs.EndRead();
      });
    }
    reading.wait();
    EXPECT_EQ(cs.ActiveThreadCapacity(), c.Capacity) << c.Readers;
    // ReadCount still counts both nested reads of each thread, though each thread takes one entry.
    EXPECT_EQ(cs.ReadCount(), 2 * c.Readers);
    go.count_down();
    for (auto& t : threads) t.join();
    EXPECT_EQ(cs.ReadCount(), 0);
    // Every entry is free again: a writer from another thread gets in at once.
    TEventLog log;
    std::atomic<uint32_t> writerId{0};
    std::latch writerGo(0);
    Writer(cs, log, "w", writerId, writerGo).join();
  }
}

// Six threads run 300 steps each; (i + t) % 3 == 0 picks exactly 100 of any 300 consecutive i, so
// 600 writes in all, the rest being nested reads.
TEST(EngineRWSyncs, ManyThreadsKeepWritesAlone) {
  TRWCriticalSection cs;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // A plain long changed only inside writes, so it reaches 600 only if no two increments overlap.
  long shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((i + t) % 3 == 0) {
          cs.BeginWrite();
          // inside counts threads in the write section: a writer that finds another there, or a
          // reader that finds any, flags an overlap.
          if (inside.fetch_add(1) != 0) overlap = true;
          ++shared;
          inside.fetch_sub(1);
          cs.EndWrite();
        } else {
          cs.BeginRead();
          cs.BeginRead();
          if (inside.load() != 0) overlap = true;
          cs.EndRead();
          cs.EndRead();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(shared, 600);
  EXPECT_EQ(cs.ReadCount(), 0);
}
