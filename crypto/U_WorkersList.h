#pragma once
// The list of worker classes a token connector can make, found by worker ID.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/U_Worker.h"

namespace korvel {

// A worker class: its ID and name, and how to make one.
struct TBaseWorkerClass {
  std::string (*GetID)();
  std::string (*GetName)();
  std::unique_ptr<TBaseWorker> (*Create)();
};

class TWorkerClassesList {
 public:
  void Add(const TBaseWorkerClass* Class) { FItems.push_back(Class); }
  const TBaseWorkerClass* Items(int32_t Index) const { return FItems.at(static_cast<std::size_t>(Index)); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // The first class whose ID equals ID without regard to case; -1 when none.
  int32_t IndexOf(const std::string& ID) const;

 private:
  std::vector<const TBaseWorkerClass*> FItems;
};

// The makers' worker classes in their order: Rutoken ECP, JaCarta GOST, eToken GOST.
const TBaseWorkerClass& RuTokenWorkerClass();
const TBaseWorkerClass& JaCartaWorkerClass();
const TBaseWorkerClass& eTokenWorkerClass();
// A list holding the three.
TWorkerClassesList MakersWorkerClasses();

}  // namespace korvel

namespace korvel {

// The workers a connector created, in creation order; owns them. A worker is found by its
// address, which is the engine handle the connector hands out.
template <class T>
class TWorkersList {
 public:
  T* Add(std::unique_ptr<T> Worker) {
    FItems.push_back(std::move(Worker));
    return FItems.back().get();
  }
  // The worker at that address; nullptr for 0 or an address not in the list.
  T* Find(uintptr_t Address) const {
    if (Address == 0) return nullptr;
    for (const auto& w : FItems)
      if (reinterpret_cast<uintptr_t>(w.get()) == Address) return w.get();
    return nullptr;
  }
  // Takes the worker out and destroys it; false when it is not in the list.
  bool Remove(uintptr_t Address) {
    for (auto it = FItems.begin(); it != FItems.end(); ++it)
      if (reinterpret_cast<uintptr_t>(it->get()) == Address) {
        FItems.erase(it);
        return true;
      }
    return false;
  }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<T>> FItems;
};

}  // namespace korvel
