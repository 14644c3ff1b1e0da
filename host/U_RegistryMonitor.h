#pragma once
// A monitor of one registry key: a thread that waits for changes of the key and reports
// each one through its change callback, run on the main thread.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/HostLog.h"
#include "platform/Registry.h"

namespace korvel {

// "HKCU", "HKLM", ... as the log names root keys; "UNKNOWN(<decimal>)" for others.
std::string RootKeyName(platform::HKEY root);

// Queues work to the main thread; false when the main thread takes no more work.
using TPostToMainThread = std::function<bool(std::function<void()> task)>;

class TRegMonThread {
 public:
  using TChangeEvent = std::function<void(TRegMonThread* Sender)>;

  // Created suspended; the owner sets the key and the callback, then calls Start.
  // Folder: the registry folder, empty for the default one.
  explicit TRegMonThread(THostLogProc log = {}, std::string folder = {});
  // Stops the thread and waits for it.
  ~TRegMonThread();
  TRegMonThread(const TRegMonThread&) = delete;
  TRegMonThread& operator=(const TRegMonThread&) = delete;

  void SetRootKey(platform::HKEY root) { FRootKey = root; }
  void SetKey(const std::string& key) { FKey = key; }
  void SetWatchSubTree(bool value) { FWatchSubTree = value; }
  void SetFilter(uint32_t filter) { FFilter = filter; }
  void SetOnChange(TChangeEvent event) { FOnChange = std::move(event); }
  // How the callback reaches the main thread. Without one it runs on the monitor thread.
  void SetMainThread(TPostToMainThread post) { FPost = std::move(post); }

  platform::HKEY RootKey() const { return FRootKey; }
  const std::string& Key() const { return FKey; }

  // Starts the thread (4 MB stack).
  void Start();
  // Asks the thread to end and wakes it; a callback still waiting for the main thread
  // is given up, so the thread ends without the main thread's help.
  void Stop();
  // Waits until the thread has ended.
  void WaitFor();
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }

 private:
  static void* ThreadProc(void* self);
  void Execute();
  bool OpenAndAttach();
  void RunChangeCallback();

  struct TStop;
  THostLogProc FLog;
  std::string FFolder;
  platform::HKEY FRootKey = platform::HKEY_CURRENT_USER;
  std::string FKey;
  bool FWatchSubTree = false;
  uint32_t FFilter = platform::REG_NOTIFY_CHANGE_NAME | platform::REG_NOTIFY_CHANGE_LAST_SET;
  TChangeEvent FOnChange;
  TPostToMainThread FPost;

  std::unique_ptr<platform::TRegistry> FRegistry;
  platform::TRegKeyWatch FWatch;
  std::shared_ptr<TStop> FStop;  // the stop event, shared with queued callbacks
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  pthread_t FThread{};
  bool FStarted = false;
  bool FJoined = false;
};

}  // namespace korvel
