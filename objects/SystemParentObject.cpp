#include "objects/SystemParentObject.h"

namespace korvel {

const TClassInfo& TCryptParentObject::StaticClassInfo() {
  static const TClassInfo info("TCryptParentObject", &TDialogsParentObject::StaticClassInfo());
  return info;
}

TCryptParentObject::TCryptParentObject(TComponent* AOwner) : TDialogsParentObject(AOwner) {}

const TClassInfo& TSystemParentObject::StaticClassInfo() {
  static const TClassInfo info("TSystemParentObject", &TCryptParentObject::StaticClassInfo());
  return info;
}

TSystemParentObject::TSystemParentObject(TComponent* AOwner) : TCryptParentObject(AOwner) {}

}  // namespace korvel
