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
