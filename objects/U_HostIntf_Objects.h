#pragma once
// The plug-in host's live script objects: TwsPluginObject wraps one live object (it owns
// the object it made and holds the object's dispatcher), TwsPluginObjects is the registry
// of live objects. An object owned by either is a root object of the object model.
#include <memory>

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

 private:
  TParentObject* FPluginObject = nullptr;
  std::unique_ptr<TQnPluginObjectDispatcher> FDispatcher;
};

class TwsPluginObjects : public TTraceParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TwsPluginObjects(TComponent* AOwner);
};

}  // namespace korvel
