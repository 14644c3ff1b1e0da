// The engine's lock object and the locked string list: re-entry, exclusion between
// threads (ordered by latches, never by sleeps), the switch-off and the owner names.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/runtime/QnThreads.h"

using namespace korvel::signcore;

namespace {

// Lets a test ask, from any thread, whether the lock is free at this moment.
class TProbedLock : public TQnThreadSafetyClass {
 public:
  // Asks from a fresh thread started by std::async and waited for with get(), because the lock
  // re-enters: a try_lock from the holding thread itself would succeed and tell nothing.
  bool FreeForOtherThread() {
    return std::async(std::launch::async, [this] {
             if (!FLock.try_lock()) return false;
             FLock.unlock();
             return true;
           }).get();
  }
};

// An event log shared by the threads of one test.
class TEvents {
 public:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(FMutex);
    FList.push_back(e);
  }
  std::vector<std::string> List() {
    std::lock_guard<std::mutex> g(FMutex);
    return FList;
  }

 private:
  std::mutex FMutex;
  std::vector<std::string> FList;
};

// Reports a class name other than the lock's own, so the owner test can tell which object
// OwnerClassName describes.
class TNamed : public TObject {
 public:
  const char* ClassName() const override { return "TNamed"; }
};

}  // namespace

// Two Lock calls, one of them given a name, need two UnLock calls; the probe looks after each
// step.
TEST(QnThreadSafetyClass, ReentersOnOneThreadAndFreesOnlyAfterTheLastUnLock) {
  TProbedLock lock;
  lock.Lock();
  lock.Lock(u"Nested");
  EXPECT_FALSE(lock.FreeForOtherThread());
  lock.UnLock();
  EXPECT_FALSE(lock.FreeForOtherThread()) << "one UnLock of two entries must keep the lock";
  lock.UnLock();
  EXPECT_TRUE(lock.FreeForOtherThread());
}

TEST(QnThreadSafetyClass, AnotherThreadEntersOnlyAfterTheLastUnLock) {
  TQnThreadSafetyClass lock;
  TEvents events;
  // The count_down only shows the other thread has started, not that it already blocks in Lock;
  // the order still holds because this thread keeps one entry until both its events are logged.
  std::latch waiting(1);
  lock.Lock();
  lock.Lock();
  std::thread other([&] {
    waiting.count_down();
    lock.Lock();
    events.Add("other entered");
    lock.UnLock();
  });
  waiting.wait();
  lock.UnLock();
  events.Add("first unlock");
  events.Add("last unlock");
  lock.UnLock();
  other.join();
  // "other entered" can only come third: the other thread's Lock returns after the last UnLock,
  // which follows both of this thread's events.
  EXPECT_EQ(events.List(), (std::vector<std::string>{"first unlock", "last unlock", "other entered"}));
}

// UseCriticalSection starts true; switched off, Lock leaves the underlying lock free for other
// threads, and switched back on it excludes them again, each Lock being undone under the setting
// it was taken with.
TEST(QnThreadSafetyClass, SwitchedOffLockProtectsNothing) {
  TProbedLock lock;
  EXPECT_TRUE(lock.UseCriticalSection());
  lock.SetUseCriticalSection(false);
  lock.Lock();
  EXPECT_TRUE(lock.FreeForOtherThread());
  lock.UnLock();
  lock.SetUseCriticalSection(true);
  lock.Lock();
  EXPECT_FALSE(lock.FreeForOtherThread());
  lock.UnLock();
}

// Without SetOwnerObject the owner is the lock itself and the name is its class; a null owner
// gives back null and the name "nil".
TEST(QnThreadSafetyClass, OwnerIsTheLockUntilSetAndNilHasItsName) {
  TQnThreadSafetyClass lock;
  EXPECT_EQ(lock.OwnerObject(), &lock);
  EXPECT_EQ(lock.OwnerClassName(), u"TQnThreadSafetyClass");
  TNamed owner;
  lock.SetOwnerObject(&owner);
  EXPECT_EQ(lock.OwnerObject(), &owner);
  EXPECT_EQ(lock.OwnerClassName(), u"TNamed");
  lock.SetOwnerObject(nullptr);
  EXPECT_EQ(lock.OwnerObject(), nullptr);
  EXPECT_EQ(lock.OwnerClassName(), u"nil");
}

TEST(QnThreadSafeStringList, HolderCallsOperationsWhileOthersWaitForTheLastUnLock) {
  TQnThreadSafeStringList list;
  TEvents events;
  std::latch waiting(1);
  list.Lock();
  list.Lock();
  // The holder's own operations do not block it, nested ones included (an add that
  // inserts, a sort that compares and exchanges).
  list.Add(u"b");
  list.Add(u"a");
  list.Sort();
  // Put at index 3 of the sorted list a, b pads index 2 with an empty string, giving a, b, "", d
  // and a count of 4.
  list.Put(3, u"d");
  EXPECT_EQ(list.Count(), 4);
  std::thread other([&] {
    waiting.count_down();
    // Count waits for the last UnLock, so it sees the "e" added between the two UnLocks and
    // reports 5.
    int32_t n = list.Count();
    events.Add("other counted " + std::to_string(n));
  });
  waiting.wait();
  list.UnLock();
  list.Add(u"e");
  events.Add("last unlock");
  list.UnLock();
  other.join();
  EXPECT_EQ(events.List(), (std::vector<std::string>{"last unlock", "other counted 5"}));
  EXPECT_EQ(list.Get(0), u"a");
  EXPECT_EQ(list.Get(2), u"");
}

TEST(QnThreadSafeStringList, LockIsReleasedWhenAnOperationRaises) {
  TQnThreadSafeStringList list;
  list.Add(u"x");
  // Delete(7) and Exchange(0, 3) name indexes past the one item; if either throw left the lock
  // held, the Add below would block for good.
  EXPECT_THROW(list.Delete(7), EStringListError);
  EXPECT_THROW(list.Exchange(0, 3), EStringListError);
  // Another thread can still use the list: the lock was left on the way out.
  auto other = std::async(std::launch::async, [&] { return list.Add(u"y"); });
  EXPECT_EQ(other.get(), 1);
}

TEST(QnThreadSafeStringList, ConcurrentAddsLoseNothing) {
  TQnThreadSafeStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupAccept);
  constexpr int kThreads = 4, kEach = 500;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // All four threads leave the latch together, so their adds overlap instead of running one
      // after another.
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) list.Add(Utf8ToString(std::to_string(t * kEach + i)));
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(list.Count(), kThreads * kEach);
  for (int32_t i = 1; i < list.Count(); ++i) EXPECT_LE(list.CompareStrings(list.Get(i - 1), list.Get(i)), 0);
}

TEST(QnThreadSafeStringList, OwnedObjectsAreFreedByClearAndDestruction) {
  static int alive = 0;
  struct TCounted : TObject {
    TCounted() { ++alive; }
    ~TCounted() override { --alive; }
  };
  {
    TQnThreadSafeStringList list(true);
    list.AddObject(u"a", new TCounted);
    // PutObject at index 3 pads the one-item list to four items, as Put does.
    list.PutObject(3, new TCounted);
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(alive, 2);
    // The list made with true frees attached objects: deleting "a" frees its object, and the end
    // of the block frees the remaining two with the list.
    list.Delete(0);
    EXPECT_EQ(alive, 1);
    list.AddObject(u"c", new TCounted);
  }
  EXPECT_EQ(alive, 0);
}
