#pragma once
// A non-owning indexed view over an array of records that the platform returned (the
// RDNs of a decoded name, the attributes of one RDN). The count lives in the platform
// structure the caller walks, so indexes are not checked here.
#include <cstring>
#include <type_traits>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

template <typename T>
class TRecordsList : public TObject {
  static_assert(std::is_trivially_copyable_v<T>, "TRecordsList views plain records only");

 public:
  TRecordsList() = default;
  explicit TRecordsList(const void* Start) : Fp(static_cast<const T*>(Start)) {}
  const char* ClassName() const override { return "TRecordsList"; }

  void SetStart(const void* Start) { Fp = static_cast<const T*>(Start); }
  // Address of record Index: start + Index * sizeof(T).
  const T* GetItemP(int Index) const {
    if (!Fp) throw Exception("Start point of TRecordsList not set");
    return Fp + Index;
  }
  // A copy of record Index.
  T GetItem(int Index) const {
    T rec;
    std::memcpy(static_cast<void*>(&rec), GetItemP(Index), sizeof(T));
    return rec;
  }

 private:
  const T* Fp = nullptr;
};

}  // namespace korvel::signcore
