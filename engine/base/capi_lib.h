#pragma once
// Fixed-capacity arrays of CryptoAPI records handed to the platform as (count, pointer).
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "engine/base/EngineCore.h"

namespace korvel::signcore {

// Owns a zero-filled block of MaxCount records; Append fills it from the front. Data the
// records point to belongs to the derived class, which frees it before this destructor
// frees the block.
template <typename T>
class TCAPIArray : public TObject {
  static_assert(std::is_trivially_copyable_v<T>, "TCAPIArray holds plain records only");

 public:
  explicit TCAPIArray(int MaxCount) : FMaxCount(MaxCount < 0 ? 0 : MaxCount) {
    if (FMaxCount > 0) {
      FArray = static_cast<T*>(std::calloc(static_cast<size_t>(FMaxCount), sizeof(T)));
      if (!FArray) throw std::bad_alloc();
    }
  }
  ~TCAPIArray() override { std::free(FArray); }
  TCAPIArray(const TCAPIArray&) = delete;
  TCAPIArray& operator=(const TCAPIArray&) = delete;
  const char* ClassName() const override { return "TCAPIArray"; }

  // Address of slot Index; any slot below the capacity is valid (unfilled ones are zero).
  T* GetItem(int Index) const {
    if (Index < 0 || Index >= FMaxCount)
      throw Exception("Out of index (" + std::to_string(Index) + " of " + std::to_string(FMaxCount) + ")");
    return FArray + Index;
  }
  // Copies Rec (shallow) into the next free slot.
  void Append(const T& Rec) {
    if (FCount >= FMaxCount) throw Exception("Maximum count exceed (" + std::to_string(FMaxCount) + ")");
    std::memcpy(static_cast<void*>(FArray + FCount), &Rec, sizeof(T));
    ++FCount;
  }
  T* pData() const { return FArray; }
  int Count() const { return FCount; }
  int MaxCount() const { return FMaxCount; }

 protected:
  T* FArray = nullptr;
  int FMaxCount;
  int FCount = 0;
};

}  // namespace korvel::signcore
