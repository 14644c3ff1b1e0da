/*
 * Keeps, for each component, a locked list of the components it owns. A component adds itself to
 * its owner's list when made and frees its owned components when freed. An owned component freed
 * first takes itself out of the owner's list, so either order of destruction leaves no stale
 * pointer behind.
 */
#include "objects/Component.h"

#include <algorithm>

namespace korvel {

const TClassInfo& TComponent::StaticClassInfo() {
  // Name and Tag are published with the field itself serving as both reader and writer.
  static const TClassInfo info("TComponent", &TObject::StaticClassInfo(),
                               {Property("Name", TypeInfoAnsiString, &TComponent::Name, &TComponent::Name),
                                Property("Tag", TypeInfoInt64, &TComponent::Tag, &TComponent::Tag)});
  return info;
}

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner) FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Owned components go first, the last made first.
  for (;;) {
    TComponent* c = nullptr;
    {
      std::lock_guard<std::mutex> guard(FComponentsLock);
      if (FComponents.empty()) break;
      // The child is taken from the back and removed under the lock but deleted outside it. Its
      // owner link is cleared first, so its destructor does not call RemoveComponent on this owner
      // while it is being torn down.
      c = FComponents.back();
      FComponents.pop_back();
    }
    c->FOwner = nullptr;
    delete c;
  }
  if (FOwner) FOwner->RemoveComponent(this);
}

int32_t TComponent::ComponentCount() const {
  std::lock_guard<std::mutex> guard(FComponentsLock);
  return static_cast<int32_t>(FComponents.size());
}

TComponent* TComponent::Components(int32_t Index) const {
  std::lock_guard<std::mutex> guard(FComponentsLock);
  // at() throws std::out_of_range for a bad index; a negative index turns into a huge size_t and
  // throws as well.
  return FComponents.at(static_cast<size_t>(Index));
}

void TComponent::InsertComponent(TComponent* Component) {
  std::lock_guard<std::mutex> guard(FComponentsLock);
  FComponents.push_back(Component);
}

void TComponent::RemoveComponent(TComponent* Component) {
  std::lock_guard<std::mutex> guard(FComponentsLock);
  auto it = std::find(FComponents.begin(), FComponents.end(), Component);
  // Only the first match is removed; a component that is not in the list is ignored.
  if (it != FComponents.end()) FComponents.erase(it);
}

TComponent* Application() {
  static TComponent* app = new TComponent(nullptr);  // lives for the whole process
  return app;
}

}  // namespace korvel
