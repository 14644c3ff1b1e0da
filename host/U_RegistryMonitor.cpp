/*
 * Watches one registry key on its own pthread and hands each change to a callback. The thread
 * opens the key and attaches a watch, then polls two descriptors: the eventfd in TStop, which Stop
 * signals, and the watch. On a confirmed change it closes the key, runs the callback either
 * directly or posted to the main thread, and then reopens the key. Stop sets FTerminated before it
 * signals, so a woken poll loops back and ends. WaitFor joins only once, and the destructor runs
 * both Stop and WaitFor.
 */
#include "host/U_RegistryMonitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace korvel {

using namespace platform;

std::string RootKeyName(HKEY root) {
  switch (root) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKCU";
    case HKEY_LOCAL_MACHINE: return "HKLM";
    case HKEY_USERS: return "HKEY_USERS";
    case HKEY_PERFORMANCE_DATA: return "HKEY_PERFORMANCE_DATA";
    case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    case HKEY_DYN_DATA: return "HKEY_DYN_DATA";
    default: return "UNKNOWN(" + std::to_string(root) + ")";
  }
}

// The stop event, and the hand-shake with a callback queued to the main thread.
struct TRegMonThread::TStop {
  int Fd = -1;
  std::mutex Lock;
  std::condition_variable Changed;
  bool Stopped = false;
  TStop() {
    // The eventfd is never read, so once it is signalled it stays readable and every later poll
    // returns at once.
    Fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~TStop() { ::close(Fd); }
  void Signal() {
    uint64_t one = 1;
    // Retried only on EINTR. Even if the write fails, the flag below still wakes a callback
    // hand-shake that is waiting.
    while (::write(Fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(Lock);
    Stopped = true;
    Changed.notify_all();
  }
};

TRegMonThread::TRegMonThread(THostLogProc log, std::string folder)
    : FLog(std::move(log)), FFolder(std::move(folder)), FStop(std::make_shared<TStop>()) {}

TRegMonThread::~TRegMonThread() {
  Stop();
  WaitFor();
}

void TRegMonThread::Start() {
  // A second call does nothing, and WaitFor joins only a thread that this method started.
  if (FStarted) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4 * 1024 * 1024);
  int rc = pthread_create(&FThread, &attr, &TRegMonThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "Registry monitor thread");
  FStarted = true;
}

void TRegMonThread::Stop() {
  FTerminated.store(true);
  FStop->Signal();
}

void TRegMonThread::WaitFor() {
  if (FStarted && !FJoined) {
    pthread_join(FThread, nullptr);
    FJoined = true;
  }
}

void* TRegMonThread::ThreadProc(void* self) {
  auto* thread = static_cast<TRegMonThread*>(self);
  thread->Execute();
  // Set after Execute returns by any path; TProxyMonitor::Running reads it through Finished.
  thread->FFinished.store(true);
  return nullptr;
}

bool TRegMonThread::OpenAndAttach() {
  // The registry object is kept across reopenings; only its key is closed and opened again.
  if (!FRegistry) FRegistry = std::make_unique<TRegistry>(FFolder);
  FRegistry->SetRootKey(FRootKey);
  if (!FRegistry->OpenKeyReadOnly(FKey)) {
    HostLog(FLog, llError, "Can not open registry!");
    return false;
  }
  // The watch stays armed across a reported change, so changes made while the callback
  // ran (its own write included) are reported next.
  if (FWatch.Fd() < 0) {
    std::string folder = FFolder.empty() ? RegistryFolder() : FFolder;
    if (!FWatch.Attach(folder, FRootKey, FKey, FFilter)) {
      HostLog(FLog, llError, "Error attaching registry monitor!");
      return false;
    }
  }
  return true;
}

void TRegMonThread::RunChangeCallback() {
  if (!FOnChange) return;
  if (!FPost) {
    FOnChange(this);
    return;
  }
  struct TCall {
    bool Running = false, Done = false, Abandoned = false;
  };
  auto call = std::make_shared<TCall>();
  auto stop = FStop;
  // The task shares call and the stop state with this thread, so both stay alive for a task that
  // runs after this method has returned.
  bool posted = FPost([this, call, stop] {
    {
      std::lock_guard<std::mutex> lock(stop->Lock);
      if (call->Abandoned) return;
      call->Running = true;
    }
    try {
      FOnChange(this);
    } catch (...) {
      HostLogException(FLog, "Registry monitor thread");
    }
    std::lock_guard<std::mutex> lock(stop->Lock);
    call->Done = true;
    stop->Changed.notify_all();
  });
  // If the task was not posted, the change goes unreported and the loop carries on.
  if (!posted) return;
  std::unique_lock<std::mutex> lock(stop->Lock);
  // Waits until the task has finished, or until Stop arrives while the task has not yet started. A
  // task already running is waited out.
  stop->Changed.wait(lock, [&] { return call->Done || (stop->Stopped && !call->Running); });
  // Marked under the lock, so a task that starts later sees the mark and returns without calling
  // FOnChange.
  if (!call->Done) call->Abandoned = true;
}

void TRegMonThread::Execute() {
  try {
    if (!OpenAndAttach()) return;
    HostLog(FLog, llInfo, "Starting registry monitor...", RootKeyName(FRootKey) + "\\" + FKey);
    for (;;) {
      if (FTerminated.load()) {
        HostLog(FLog, llInfo, "Registry monitor stopped.");
        return;
      }
      pollfd fds[2] = {{FStop->Fd, POLLIN, 0}, {FWatch.Fd(), POLLIN, 0}};
      // The timeout is infinite, so only the stop event, a watch event or a signal ends the wait,
      // and EINTR just retries.
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (fds[0].revents) continue;  // the stop event: round the loop, which ends it
      // Readiness alone is not taken as a change; the watch must confirm it.
      if (!fds[1].revents || !FWatch.Changed()) continue;
      // The key stays closed while the callback runs, and OpenAndAttach reopens it unless the
      // thread was stopped in the meantime.
      FRegistry->CloseKey();
      RunChangeCallback();
      if (FTerminated.load()) continue;
      if (!OpenAndAttach()) return;
    }
  } catch (...) {
    // An exception is logged and ends the thread, and ThreadProc still sets FFinished afterwards.
    HostLogException(FLog, "Registry monitor thread");
  }
}

}  // namespace korvel
