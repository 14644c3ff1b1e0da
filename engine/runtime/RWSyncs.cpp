#include "engine/runtime/RWSyncs.h"

#include <sched.h>
#include <unistd.h>

namespace korvel::signcore {

void TManualResetEvent::SetEvent() {
  std::lock_guard<std::mutex> lock(FMutex);
  FSignalled = true;
  FChanged.notify_all();
}

void TManualResetEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(FMutex);
  FSignalled = false;
}

bool TManualResetEvent::IsSignalled() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FSignalled;
}

uint32_t CurrentThreadID() {
  thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
  return id;
}

TRWCriticalSection::TRWCriticalSection() : FActiveThreads(4) {}

TRWCriticalSection::~TRWCriticalSection() {
  // Readers of other threads must be gone before the members go; the write lock is let
  // go again at once because a held mutex may not be destroyed.
  BeginWrite();
  EndWrite();
}

void TRWCriticalSection::TakeReallocFlag(uint32_t Me) {
  uint32_t expected = 0;
  while (!FReallocFlag.compare_exchange_weak(expected, Me, std::memory_order_acquire)) {
    expected = 0;
    sched_yield();
  }
}

void TRWCriticalSection::ReleaseReallocFlag() { FReallocFlag.store(0, std::memory_order_release); }

int32_t TRWCriticalSection::FindEntry(uint32_t Me) const {
  const int32_t usable = static_cast<int32_t>(FActiveThreads.size()) - 1;
  for (int32_t i = 0; i < usable; ++i)
    if (FActiveThreads[i].ThreadID.load(std::memory_order_relaxed) == Me) return i;
  return -1;
}

bool TRWCriticalSection::RequestorOnly() const {
  const uint32_t requestor = FWriteRequestorID.load();
  if (requestor == 0) return false;
  const size_t usable = FActiveThreads.size() - 1;
  for (size_t i = 0; i < usable; ++i) {
    const uint32_t id = FActiveThreads[i].ThreadID.load(std::memory_order_relaxed);
    if (id != 0 && id != requestor) return false;
  }
  return true;
}

int32_t TRWCriticalSection::ActiveThreadCapacity() {
  TakeReallocFlag(CurrentThreadID());
  const auto n = static_cast<int32_t>(FActiveThreads.size());
  ReleaseReallocFlag();
  return n;
}

void TRWCriticalSection::BeginRead() {
  const uint32_t me = CurrentThreadID();
  // A thread that reads already nests without the writers' lock.
  TakeReallocFlag(me);
  const int32_t own = FindEntry(me);
  if (own >= 0 && !FWriting.load()) {
    FCount.fetch_add(1);
    FActiveThreads[own].RecursionCount.fetch_add(1);
  }
  ReleaseReallocFlag();
  if (own >= 0) return;

  // New readers pass the writers' lock, so a waiting or active writer holds them back.
  Lock();
  try {
    if (!FWriting.load()) {  // the writer's own nested read counts nothing
      if (FCount.fetch_add(1) == 0) FReadExit.ResetEvent();
      int32_t entry = FindEntry(me);
      if (entry >= 0) {
        FActiveThreads[entry].RecursionCount.fetch_add(1);
      } else {
        const int32_t usable = static_cast<int32_t>(FActiveThreads.size()) - 1;
        for (int32_t i = 0; i < usable && entry < 0; ++i)
          if (FActiveThreads[i].ThreadID.load(std::memory_order_relaxed) == 0) entry = i;
        if (entry < 0) {
          // Grow by two; the former spare entry becomes this thread's.
          TakeReallocFlag(me);
          FActiveThreads.resize(FActiveThreads.size() + 2);
          ReleaseReallocFlag();
          entry = usable;
        }
        FActiveThreads[entry].RecursionCount.store(1);
        FActiveThreads[entry].ThreadID.store(me);
      }
    }
  } catch (...) {
    UnLock();
    throw;
  }
  UnLock();
}

void TRWCriticalSection::EndRead() {
  if (FWriting.load()) return;  // the writer's own nested read
  const uint32_t me = CurrentThreadID();
  TakeReallocFlag(me);
  int32_t entry = FindEntry(me);
  if (entry < 0) entry = static_cast<int32_t>(FActiveThreads.size()) - 1;
  if (FActiveThreads[entry].RecursionCount.fetch_sub(1) - 1 == 0) FActiveThreads[entry].ThreadID.store(0);
  // The count goes down under the flag together with the entry, so that a writer that
  // looks at both under the flag never sees a reader that is half gone.
  const bool leftAlone = FCount.fetch_sub(1) - 1 == 0 || RequestorOnly();
  ReleaseReallocFlag();
  if (leftAlone) FReadExit.SetEvent();
}

bool TRWCriticalSection::TryStartWriting() {
  TakeReallocFlag(CurrentThreadID());
  const bool alone = FCount.load() == 0 || RequestorOnly();
  if (alone) {
    FSaveReadCount = FCount.load();
    FCount.store(0);
    FWriteRequestorID.store(0);
    FWriting.store(true);
  }
  ReleaseReallocFlag();
  return alone;
}

void TRWCriticalSection::BeginWrite() {
  Lock();
  if (!FWriting.load()) {
    FWriteRequestorID.store(CurrentThreadID());
    // Wait for the readers of other threads; the test runs again at each signal, since
    // a reader may have come in just as the last one left.
    if (!TryStartWriting()) FReadExit.WaitFor([this] { return TryStartWriting(); });
  }
  FCount.fetch_add(1);
}

void TRWCriticalSection::EndWrite() {
  if (FCount.fetch_sub(1) - 1 == 0) {
    FCount.store(FSaveReadCount);
    FSaveReadCount = 0;
    FWriting.store(false);
  }
  UnLock();
}

}  // namespace korvel::signcore
