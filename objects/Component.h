#pragma once
// Component ownership as the tray program's object model uses it: a component may have an
// owner, which frees it when the owner itself is freed; a component freed on its own
// leaves its owner's list. Name and Tag are published for every component.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/Published.h"

namespace korvel {

class TComponent : public TObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  int32_t ComponentCount() const;
  TComponent* Components(int32_t Index) const;

  std::string Name;
  intptr_t Tag = 0;

 private:
  void InsertComponent(TComponent* Component);
  void RemoveComponent(TComponent* Component);

  TComponent* FOwner = nullptr;
  // Components may be made and freed on several threads under one owner.
  mutable std::mutex FComponentsLock;
  std::vector<TComponent*> FComponents;
};

// The process-wide application component, the owner of objects made with CreateDefault.
TComponent* Application();

}  // namespace korvel
