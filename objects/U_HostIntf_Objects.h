#pragma once
// The plug-in host's live script objects: TwsPluginObject wraps one live object (it owns
// the object it made and holds the object's dispatcher), TwsPluginObjects is the registry
// of live objects. An object owned by either is a root object of the object model.
#include <chrono>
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

 private:
  std::recursive_timed_mutex FCommandLock;
  TParentObject* FPluginObject = nullptr;
  std::unique_ptr<TQnPluginObjectDispatcher> FDispatcher;
};

class TwsPluginObjects : public TTraceParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TwsPluginObjects(TComponent* AOwner);
};

}  // namespace korvel
