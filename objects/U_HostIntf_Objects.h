#pragma once
// The plug-in host's live script objects: TwsPluginObject wraps one live object (it owns
// the object it made and holds the object's dispatcher), TwsPluginObjects is the registry
// of live objects. An object owned by either is a root object of the object model.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "objects/ParentObject.h"
#include "objects/QnPluginObjectDispatcherEx.h"

namespace korvel {

class TwsPluginObject : public TTraceParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TwsPluginObject(TComponent* AOwner);
  ~TwsPluginObject() override;

  // Makes the script object of that class, owned by this wrapper, as the dispatcher's target.
  TParentObject* CreatePluginObject(const TParentObjectClass& Class);
  TParentObject* PluginObject() const { return FPluginObject; }
  TQnPluginObjectDispatcher& Dispatcher() { return *FDispatcher; }

  // The lock every command on the object runs under. TryLockFor gives up after Timeout
  // (false), so that a command never waits without end for one that holds the object.
  void Lock() override { FCommandLock.lock(); }
  void Unlock() override { FCommandLock.unlock(); }
  bool TryLockFor(std::chrono::milliseconds Timeout) { return FCommandLock.try_lock_for(Timeout); }

  // The account of kept data the wrapper counts its object's in (the registry's, shared
  // with every live object); while none is given, nothing is counted.
  void SetKeptDataAccount(std::shared_ptr<std::atomic<uint64_t>> Account);
  // Counts what the object keeps between commands now in the account, in place of what
  // was counted before (the caller holds the command lock). The wrapper's end takes the
  // object's share out of the account.
  void CountKeptData();
  // The object's share as last counted.
  uint64_t KeptDataBytes() const { return FKeptBytes.load(); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> FKeptAccount;
  std::atomic<uint64_t> FKeptBytes{0};
  std::recursive_timed_mutex FCommandLock;
  TParentObject* FPluginObject = nullptr;
  std::unique_ptr<TQnPluginObjectDispatcher> FDispatcher;
};

// More room in the limit of the data live objects keep, for data the command running on
// this thread is about to keep that its request could not foretell (a file it reads);
// false when it does not fit. True outside a command of the command layer.
bool ReserveKeptData(uint64_t Bytes);

// The command layer's side: while the scope lives, ReserveKeptData on its thread asks Room.
class TKeptDataRoomScope {
 public:
  explicit TKeptDataRoomScope(std::function<bool(uint64_t Bytes)> Room);
  ~TKeptDataRoomScope();
  TKeptDataRoomScope(const TKeptDataRoomScope&) = delete;
  TKeptDataRoomScope& operator=(const TKeptDataRoomScope&) = delete;

 private:
  friend bool ReserveKeptData(uint64_t Bytes);
  std::function<bool(uint64_t Bytes)> FRoom;
  TKeptDataRoomScope* FPrevious;
};

class TwsPluginObjects : public TTraceParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TwsPluginObjects(TComponent* AOwner);
};

}  // namespace korvel
