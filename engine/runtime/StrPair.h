#pragma once
// An ordered list of (Source, Target) string pairs that owns its pairs: used as caches of
// object-identifier information, searched by either side.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// Raised for an index outside the pair list.
KORVEL_DECLARE_EXCEPTION(EListError, Exception);

class TStringPair : public TObject {
 public:
  TStringPair() = default;
  TStringPair(String ASource, String ATarget) : FSource(std::move(ASource)), FTarget(std::move(ATarget)) {}
  const char* ClassName() const override { return "TStringPair"; }

  void Assign(const TStringPair& SourcePair) {
    FSource = SourcePair.FSource;
    FTarget = SourcePair.FTarget;
  }
  const String& Source() const { return FSource; }
  void SetSource(const String& Value) { FSource = Value; }
  const String& Target() const { return FTarget; }
  void SetTarget(const String& Value) { FTarget = Value; }

 private:
  String FSource;
  String FTarget;
};

class TStringPairList : public TObject {
 public:
  TStringPairList() = default;
  ~TStringPairList() override { Clear(); }
  TStringPairList(const TStringPairList&) = delete;
  TStringPairList& operator=(const TStringPairList&) = delete;
  const char* ClassName() const override { return "TStringPairList"; }

  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  // The pair at Index; outside the list EListError "List index out of bounds (%d)".
  TStringPair* GetItems(int32_t Index) const;
  const String& GetSource(int32_t Index) const { return GetItems(Index)->Source(); }
  void SetSource(int32_t Index, const String& Value) { GetItems(Index)->SetSource(Value); }
  const String& GetTarget(int32_t Index) const { return GetItems(Index)->Target(); }
  void SetTarget(int32_t Index, const String& Value) { GetItems(Index)->SetTarget(Value); }

  // Appends an empty pair for the caller to fill; the list keeps owning it.
  TStringPair* Add();
  void AddPair(const String& SourceString, const String& TargetString);
  void Delete(int32_t Index);
  void Clear() { FList.clear(); }
  // Clear, then a copy of every pair of SourceList in order.
  void Assign(const TStringPairList& SourceList);
  // Index of the first pair whose side equals Value exactly (case-sensitive); -1 when none.
  int32_t FindBySource(const String& Value) const;
  int32_t FindByTarget(const String& Value) const;
  // Position of that very pair object; -1 when absent.
  int32_t IndexOf(const TStringPair* Item) const;

 private:
  std::vector<std::unique_ptr<TStringPair>> FList;
};

}  // namespace korvel::signcore
