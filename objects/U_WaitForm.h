#pragma once
// The wait form: one process-wide window that names the operation being waited for. Show
// and hide requests come from any thread and never block; a show takes effect after
// 1500 ms, so operations that end sooner never flash a window, and a request that a later
// one has settled does nothing (its delayed step is dropped once a later request came).
// The window itself is changed only on the main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvel {

class TMainThreadExecutor;

// The window of the wait form; called on the main thread only.
class IWaitFormView {
 public:
  virtual ~IWaitFormView() = default;
  virtual void ShowStep(const std::string& caption) = 0;
  virtual void HideStep() = 0;
  virtual bool Visible() const = 0;
};

// Runs a task on a thread of its own after a delay.
class TWaitScheduler {
 public:
  virtual ~TWaitScheduler() = default;
  virtual void After(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// One timer thread with a queue of delayed tasks; started on the first task.
class TWaitThreadScheduler : public TWaitScheduler {
 public:
  ~TWaitThreadScheduler() override;
  void After(std::chrono::milliseconds delay, std::function<void()> task) override;
  // Drops the waiting tasks and ends the thread (it starts again with the next task).
  void Stop();

 private:
  void Run();
  std::mutex FLock;
  std::condition_variable FWake;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> FTasks;
  std::thread FThread;
  bool FStopping = false;
};

class TfmWait {
 public:
  static constexpr std::chrono::milliseconds ShowDelay{1500};

  // Scheduler and Executor may be given by tests; by default the form has its own timer
  // thread and uses the main-thread executor of the dialog layer.
  explicit TfmWait(TWaitScheduler* scheduler = nullptr, TMainThreadExecutor* executor = nullptr);
  ~TfmWait();
  TfmWait(const TfmWait&) = delete;
  TfmWait& operator=(const TfmWait&) = delete;

  // Asks for the window with ACaption, shown after ShowDelay. Dropped (with an error
  // trace) when another request holds the lock at that moment.
  void ShowWithCaption(const std::string& aCaption);
  // Asks for the window to be hidden after ShowDelay or, with NoDelay, at once. A hide
  // request is never dropped: it waits for the lock.
  void Hide(bool noDelay);
  // The window's click handler: hides it at once.
  void Click();

  // Main thread: the window to drive (nullptr: none). A show asked for before there was a
  // window is delivered to it after the delay.
  void SetView(IWaitFormView* view);
  IWaitFormView* View() const { return FView.load(); }
  bool WantVisible() const;
  std::string Caption() const;
  // Stops the timer thread and takes no further requests.
  void Terminate();

 private:
  void Schedule(bool noDelay, uint64_t request);
  bool Latest(uint64_t request) const;
  void ProcessOnMainThread();
  void Process();

  std::unique_ptr<TWaitThreadScheduler> FOwnScheduler;
  TWaitScheduler* FScheduler;
  TMainThreadExecutor* FExecutor;
  // Set on the main thread, read by the threads asking: with no window nothing is timed
  // or posted, the requests are only recorded.
  std::atomic<IWaitFormView*> FView{nullptr};
  mutable std::mutex FLock;
  bool FWantVisible = false;
  bool FTerminated = false;
  uint64_t FRequest = 0;  // the number of the latest show or hide request
  std::string FCaption;
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

// The process-wide wait form, created on the first call; nullptr once the program ends.
TfmWait* GetWaitForm();
// The process-wide wait form when it has been created, else nullptr.
TfmWait* ExistingWaitForm();
// Program end: hides nothing further, stops the timer thread; GetWaitForm answers nullptr.
void StopWaitForm();

}  // namespace korvel
