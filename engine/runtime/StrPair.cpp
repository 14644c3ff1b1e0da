/*
 * Implements the owning pair list. Pairs live in a vector of unique pointers, so a pointer handed
 * out by Add or GetItems keeps pointing at its pair while other pairs are appended; it lasts until
 * that pair is deleted, the list is cleared or the list is destroyed. All index access goes
 * through GetItems, which checks bounds before anything is read.
 */
#include "engine/runtime/StrPair.h"

namespace korvel::signcore {

TStringPair* TStringPairList::GetItems(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(StringToUtf8(Format(u"List index out of bounds (%d)", {Index})));
  return FList[static_cast<size_t>(Index)].get();
}

TStringPair* TStringPairList::Add() {
  FList.push_back(std::make_unique<TStringPair>());
  return FList.back().get();
}

void TStringPairList::AddPair(const String& SourceString, const String& TargetString) {
  FList.push_back(std::make_unique<TStringPair>(SourceString, TargetString));
}

void TStringPairList::Delete(int32_t Index) {
  // Used here only for its bounds check. An out-of-range Index raises EListError before erase is
  // handed an iterator outside the vector.
  GetItems(Index);
  FList.erase(FList.begin() + Index);
}

void TStringPairList::Assign(const TStringPairList& SourceList) {
  // Assigning a list to itself would clear the source before copying from it, so it returns at
  // once and leaves the list unchanged.
  if (&SourceList == this) return;
  Clear();
  for (const auto& pair : SourceList.FList) AddPair(pair->Source(), pair->Target());
}

int32_t TStringPairList::FindBySource(const String& Value) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i]->Source() == Value) return static_cast<int32_t>(i);
  return -1;
}

int32_t TStringPairList::FindByTarget(const String& Value) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i]->Target() == Value) return static_cast<int32_t>(i);
  return -1;
}

int32_t TStringPairList::IndexOf(const TStringPair* Item) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == Item) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace korvel::signcore
