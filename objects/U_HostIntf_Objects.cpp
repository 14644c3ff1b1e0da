#include "objects/U_HostIntf_Objects.h"

namespace korvel {

const TClassInfo& TwsPluginObject::StaticClassInfo() {
  static const TClassInfo info("TwsPluginObject", &TTraceParentObject::StaticClassInfo());
  return info;
}

TwsPluginObject::TwsPluginObject(TComponent* AOwner)
    : TTraceParentObject(AOwner), FDispatcher(std::make_unique<TQnPluginObjectDispatcher>()) {}

TwsPluginObject::~TwsPluginObject() {
  // The object goes with the owned components; the dispatcher must not point at it.
  FDispatcher->Target = nullptr;
}

TParentObject* TwsPluginObject::CreatePluginObject(const TParentObjectClass& Class) {
  FPluginObject = Class.Create(this);
  FDispatcher->Target = FPluginObject;
  return FPluginObject;
}

const TClassInfo& TwsPluginObjects::StaticClassInfo() {
  static const TClassInfo info("TwsPluginObjects", &TTraceParentObject::StaticClassInfo());
  return info;
}

TwsPluginObjects::TwsPluginObjects(TComponent* AOwner) : TTraceParentObject(AOwner) {}

}  // namespace korvel
