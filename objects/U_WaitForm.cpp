// The wait form's requests, delays and main-thread steps.
#include "objects/U_WaitForm.h"

#include <atomic>

#include "objects/U_ThreadDialogs.h"

namespace korvel {

// ---- TWaitThreadScheduler

TWaitThreadScheduler::~TWaitThreadScheduler() { Stop(); }

void TWaitThreadScheduler::After(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FThread.joinable()) {
    FStopping = false;
    FThread = std::thread([this] { Run(); });
  }
  const auto added = FTasks.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  // The thread sleeps until its first task is due: only a task due before that one needs
  // to wake it. Equal delays, as the form's, never do, so a busy program's requests do not
  // wake the thread each time.
  if (added == FTasks.begin()) FWake.notify_all();
}

void TWaitThreadScheduler::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
    FTasks.clear();
    t = std::move(FThread);
  }
  FWake.notify_all();
  if (t.joinable()) t.join();
}

void TWaitThreadScheduler::Run() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStopping) {
    if (FTasks.empty()) {
      FWake.wait(lock);
      continue;
    }
    auto first = FTasks.begin();
    // A copy: Stop may clear the tasks, and free this entry, while the wait has the lock
    // released.
    const auto due = first->first;
    if (due > std::chrono::steady_clock::now()) {
      FWake.wait_until(lock, due);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    FTasks.erase(first);
    lock.unlock();
    task();
    lock.lock();
  }
}

// ---- TfmWait

TfmWait::TfmWait(TWaitScheduler* scheduler, TMainThreadExecutor* executor)
    : FScheduler(scheduler), FExecutor(executor) {
  if (!FScheduler) {
    FOwnScheduler = std::make_unique<TWaitThreadScheduler>();
    FScheduler = FOwnScheduler.get();
  }
}

TfmWait::~TfmWait() {
  Terminate();
  FOwnScheduler.reset();
}

void TfmWait::Terminate() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
  }
  if (FOwnScheduler) FOwnScheduler->Stop();
}

void TfmWait::ShowWithCaption(const std::string& aCaption) {
  DialogTrace(false, "Call WaitForm: ShowWithCaption", {{"ACaption", aCaption}});
  uint64_t request = 0;
  {
    std::unique_lock<std::mutex> lock(FLock, std::try_to_lock);
    if (!lock.owns_lock()) {
      DialogTrace(true, "Lock WaitForm: FAILED!");
      return;
    }
    if (FTerminated) return;
    FCaption = aCaption;
    FWantVisible = true;
    request = ++FRequest;
  }
  Schedule(false, request);
}

void TfmWait::Hide(bool noDelay) {
  DialogTrace(false, "Call WaitForm: Hide", {{"NoDelay", noDelay ? "True" : "False"}});
  uint64_t request = 0;
  {
    // Dropping a hide would leave the window up for good, so a hide waits for the lock,
    // which is only ever held to record a request.
    std::lock_guard<std::mutex> lock(FLock);
    if (FTerminated) return;
    FWantVisible = false;
    request = ++FRequest;
  }
  Schedule(noDelay, request);
}

void TfmWait::Click() {
  DialogTrace(false, "Click WaitForm: Hide!");
  Hide(true);
}

bool TfmWait::Latest(uint64_t request) const {
  std::lock_guard<std::mutex> lock(FLock);
  return request == FRequest;
}

void TfmWait::Schedule(bool noDelay, uint64_t request) {
  // No window to drive (a host without a GUI, a test without a view): the request is
  // recorded and there is no step to time or to carry to the main thread. SetView takes a
  // pending show up.
  if (!FView.load()) return;
  if (noDelay) {
    ProcessOnMainThread();
    return;
  }
  // The step is timed from this request: when a later request came meanwhile (short
  // operations one after another), the later one's own step decides, so a window never
  // shows sooner than the delay after the request that wants it.
  std::weak_ptr<int> alive = FAlive;
  FScheduler->After(ShowDelay, [this, alive, request] {
    if (alive.lock() && Latest(request)) ProcessOnMainThread();
  });
}

void TfmWait::ProcessOnMainThread() {
  bool onMain = FExecutor ? FExecutor->IsMainThread() : IsMainThread();
  if (onMain) {
    Process();
    return;
  }
  std::weak_ptr<int> alive = FAlive;
  auto task = [this, alive] {
    if (alive.lock()) Process();
  };
  if (FExecutor) FExecutor->Post(task);
  else PostToMainThread(task);
}

void TfmWait::Process() {
  bool want;
  std::string caption;
  {
    std::lock_guard<std::mutex> lock(FLock);
    want = FWantVisible;
    caption = FCaption;
  }
  // The last request wins: a request that a later one has settled changes nothing.
  IWaitFormView* view = FView.load();
  if (!view || want == view->Visible()) return;
  DialogTrace(false, want ? "Process WaitForm: Show" : "Process WaitForm: Hide");
  if (want) view->ShowStep(caption);
  else view->HideStep();
  DialogTrace(false, "Process WaitForm: Done");
}

void TfmWait::SetView(IWaitFormView* view) {
  FView = view;
  if (!view) return;
  uint64_t request = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FWantVisible) return;
    request = FRequest;
  }
  Schedule(false, request);
}

bool TfmWait::WantVisible() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWantVisible;
}

std::string TfmWait::Caption() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCaption;
}

// ---- the process-wide form

namespace {
std::atomic<bool> GWaitFormCreated{false};
std::atomic<bool> GWaitFormStopped{false};

TfmWait& WaitFormInstance() {
  static TfmWait instance;
  GWaitFormCreated = true;
  return instance;
}
}  // namespace

TfmWait* GetWaitForm() {
  if (GWaitFormStopped) return nullptr;
  return &WaitFormInstance();
}

TfmWait* ExistingWaitForm() {
  if (GWaitFormStopped || !GWaitFormCreated) return nullptr;
  return &WaitFormInstance();
}

void StopWaitForm() {
  if (GWaitFormStopped.exchange(true)) return;
  if (GWaitFormCreated) WaitFormInstance().Terminate();
}

}  // namespace korvel
