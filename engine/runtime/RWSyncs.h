#pragma once
// A re-entrant reader/writer lock: many threads read at once, a writer works alone.
// Reads and writes nest per thread; a thread that reads may start writing (its own
// reads do not hold it back), and a writer may read inside its write. A thread waiting
// to write holds back threads that are new to reading; threads that already read may
// nest further reads meanwhile.
//
// Two threads that both hold a read lock and both call BeginWrite dead-lock: the first
// waits for the second's reads to end while holding the writers' lock the second needs.
// Callers that upgrade must make sure only one thread does so at a time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/runtime/QnThreads.h"

namespace korvel::signcore {

// A manual-reset event: once signalled it stays so until reset.
class TManualResetEvent {
 public:
  explicit TManualResetEvent(bool Signalled) : FSignalled(Signalled) {}
  void SetEvent();
  void ResetEvent();
  bool IsSignalled();
  // Waits without a time limit until the event is signalled and Ready() holds; Ready is
  // asked again at every signal.
  template <class TReady>
  void WaitFor(TReady Ready) {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return FSignalled && Ready(); });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FSignalled;
};

// One reading thread: its identifier (0 for a free entry) and how many reads it holds.
struct TActiveThreadRecord {
  std::atomic<uint32_t> ThreadID{0};
  std::atomic<int32_t> RecursionCount{0};

  TActiveThreadRecord() = default;
  TActiveThreadRecord(const TActiveThreadRecord& Other)
      : ThreadID(Other.ThreadID.load(std::memory_order_relaxed)),
        RecursionCount(Other.RecursionCount.load(std::memory_order_relaxed)) {}
};

// The calling thread's kernel thread id.
uint32_t CurrentThreadID();

class TRWCriticalSection : public TQnThreadSafetyClass {
 public:
  TRWCriticalSection();
  // Waits until the write lock can be had (readers of other threads have left); no
  // thread may use the object afterwards.
  ~TRWCriticalSection() override;
  const char* ClassName() const override { return "TRWCriticalSection"; }

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

  // Free for the owner's use; the lock never touches it.
  int32_t FId = 0;

  // State as another thread sees it (for diagnostics and tests).
  int32_t ReadCount() const { return FCount.load(); }
  uint32_t WriteRequestorID() const { return FWriteRequestorID.load(); }
  bool Writing() const { return FWriting.load(); }
  // Entries of the reader array, the spare last one included.
  int32_t ActiveThreadCapacity();

 private:
  void TakeReallocFlag(uint32_t Me);
  void ReleaseReallocFlag();
  // Index of Me's entry among the usable entries (not the spare last one), or -1.
  int32_t FindEntry(uint32_t Me) const;
  // True when a thread waits to write and no other thread holds an entry.
  bool RequestorOnly() const;
  // Under the flag: when no reader of another thread is left, puts the read count aside
  // and starts the write.
  bool TryStartWriting();

  TManualResetEvent FReadExit{true};
  std::atomic<int32_t> FCount{0};
  int32_t FSaveReadCount = 0;
  std::vector<TActiveThreadRecord> FActiveThreads;
  std::atomic<uint32_t> FWriteRequestorID{0};
  std::atomic<uint32_t> FReallocFlag{0};
  std::atomic<bool> FWriting{false};
};

}  // namespace korvel::signcore
