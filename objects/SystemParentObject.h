#pragma once
// The two layers from which both script-visible objects derive: TCryptParentObject (the
// sealing salt) and TSystemParentObject (the guarded file methods). Their method tables
// follow those of the script classes and end with the dialog layer's table.
#include "objects/VisualParentObject.h"

namespace korvel {

class TCryptParentObject : public TDialogsParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TCryptParentObject(TComponent* AOwner);
};

class TSystemParentObject : public TCryptParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TSystemParentObject(TComponent* AOwner);
};

}  // namespace korvel
