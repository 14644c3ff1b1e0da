/*
 * Carries out the engine's fixed list-text comparison, the string list template with its tolerant
 * UTF-16 variant, the growable text buffers and the small text helpers. A sorted list keeps its
 * order through one path: AddObject asks Find for the position, then InsertItem calls Grow when
 * the entry count reaches FCapacity and inserts into FList. Sort, SetSorted and SetCaseSensitive
 * reorder with QuickSort through CompareStrings, which uses CompareListText. The buffered strings
 * keep a 1-based cursor FCurPos: the content is the first FCurPos - 1 units of a larger storage,
 * and GrowAndAppend enlarges that storage by the appended length plus one growth step.
 */
#include "engine/runtime/QnStrings.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

namespace korvel::signcore {

namespace {

// Upper case of the Latin letters a-z and of the Cyrillic letters а-я and ѐ-џ (ё among
// them); every other unit stays as it is.
char16_t FoldUnit(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  // Cyrillic а..я (0x0430..0x044F) map to А..Я (0x0410..0x042F).
  if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 0x20);
  // 0x0450..0x045F map 0x50 lower, onto 0x0400..0x040F: ё 0x0451 becomes Ё 0x0401.
  if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 0x50);
  return c;
}

}  // namespace

// Folded units decide first: "abc" against "ABD" differ at index 2, 'C' < 'D', so the answer is
// -1. A common prefix then puts the shorter text first: "ab" < "abc".
int CompareListText(std::u16string_view a, std::u16string_view b, bool caseSensitive) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = FoldUnit(a[i]), y = FoldUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Without case, "ab" and "AB" are equal. With case, the raw units decide: 'A' 0x41 < 'a' 0x61,
  // so "AB" comes first.
  if (!caseSensitive) return 0;
  // Case decides only between texts that are equal apart from it (upper case first), so
  // the case-sensitive order stays alphabetical.
  int r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Both texts are converted to UTF-16 on every call, so sorting an ANSI list converts them again at
// each comparison.
int CompareListText(std::string_view a, std::string_view b, bool caseSensitive) {
  return CompareListText(std::u16string_view(Utf8ToString(a)), std::u16string_view(Utf8ToString(b)),
                         caseSensitive);
}

// ---------------------------------------------------------------------------------------
// TCustomStringList

template <class StrT>
TCustomStringList<StrT>::~TCustomStringList() {
  // Frees the owned objects as well, through ClearItems.
  ClearItems();
}

template <class StrT>
void TCustomStringList<StrT>::IndexError(int32_t Index) {
  throw EStringListError(StringToUtf8(Format(u"List index out of bounds (%d)", {Index})));
}

namespace {
[[noreturn]] void SortedListError() { throw EStringListError("Operation not allowed on sorted list"); }
}  // namespace

template <class StrT>
void TCustomStringList<StrT>::ClearItems() {
  // Nothing is held, so there is nothing to free.
  if (FList.empty() && FCapacity == 0) return;
  std::vector<TItem> old;
  old.swap(FList);
  // The capacity starts again at 0, so the next insert begins the growth steps anew (0 -> 4).
  FCapacity = 0;
  // Owned objects are freed only after the list is empty, so their destructors never
  // see a half-cleared list.
  if (FOwnsObject)
    for (TItem& item : old) delete item.FObject;
}

template <class StrT>
void TCustomStringList<StrT>::Clear() {
  ClearItems();
}

template <class StrT>
void TCustomStringList<StrT>::Grow() {
  // Growth steps: 0 -> 4 -> 8 -> 12, then +16 up to 76, then a quarter each time (76 -> 95).
  int32_t delta = FCapacity > 64 ? FCapacity / 4 : FCapacity > 8 ? 16 : 4;
  if (FCapacity > std::numeric_limits<int32_t>::max() - delta) throw EOutOfMemory("Out of memory");
  FCapacity += delta;
  // Vector storage follows FCapacity, so Capacity() reports the reserved room.
  FList.reserve(static_cast<size_t>(FCapacity));
}

template <class StrT>
int TCustomStringList<StrT>::CompareStrings(const StrT& S1, const StrT& S2) const {
  return CompareListText(S1, S2, FCaseSensitive);
}

template <class StrT>
bool TCustomStringList<StrT>::Find(const StrT& S, int32_t& Index) {
  bool found = false;
  // Assumes the entries are in CompareStrings order. L ends at the insertion point. For [A,B,B,C]
  // and B with duplicates accepted: I=1 matches (H=0), I=0 is less (L=1), so Index is 1, the first
  // B.
  int32_t L = 0, H = static_cast<int32_t>(FList.size()) - 1;
  while (L <= H) {
    int32_t I = L + (H - L) / 2;
    int C = CompareStrings(FList[I].FString, S);
    if (C < 0) {
      L = I + 1;
    } else {
      H = I - 1;
      if (C == 0) {
        found = true;
        // With duplicates accepted the search goes on to the left and ends at the first
        // equal entry; otherwise it stops at the one it met.
        if (FDuplicates != TDuplicates::dupAccept) L = I;
      }
    }
  }
  Index = L;
  return found;
}

template <class StrT>
int32_t TCustomStringList<StrT>::IndexOf(const StrT& S) {
  // An unsorted list gives the first entry that is equal by the list's rule (case-insensitive by
  // default).
  if (!FSorted) {
    for (size_t i = 0; i < FList.size(); ++i)
      if (CompareStrings(FList[i].FString, S) == 0) return static_cast<int32_t>(i);
    return -1;
  }
  int32_t index = 0;
  return Find(S, index) ? index : -1;
}

template <class StrT>
int32_t TCustomStringList<StrT>::AddObject(const StrT& S, TObject* AObject) {
  int32_t index;
  // An unsorted list always appends. A sorted one inserts at Find's position, before any equal
  // entries when duplicates are accepted.
  if (!FSorted) {
    index = static_cast<int32_t>(FList.size());
  } else if (Find(S, index)) {
    switch (FDuplicates) {
      case TDuplicates::dupIgnore:
        // The existing entry's index comes back and nothing is inserted, so AObject is not stored.
        return index;
      case TDuplicates::dupError:
        throw EStringListError("String list does not allow duplicates");
      case TDuplicates::dupAccept:
        break;
    }
  }
  InsertItem(index, S, AObject);
  return index;
}

template <class StrT>
void TCustomStringList<StrT>::InsertItem(int32_t Index, const StrT& S, TObject* AObject) {
  // Grows only when the entry count has reached the reserved count.
  if (static_cast<int32_t>(FList.size()) == FCapacity) Grow();
  FList.insert(FList.begin() + Index, TItem{S, AObject});
}

template <class StrT>
void TCustomStringList<StrT>::Insert(int32_t Index, const StrT& S) {
  InsertObject(Index, S, nullptr);
}

template <class StrT>
void TCustomStringList<StrT>::InsertObject(int32_t Index, const StrT& S, TObject* AObject) {
  // A positional insert would break the order of a sorted list. Index equal to Count appends.
  if (FSorted) SortedListError();
  if (Index < 0 || Index > static_cast<int32_t>(FList.size())) IndexError(Index);
  InsertItem(Index, S, AObject);
}

template <class StrT>
void TCustomStringList<StrT>::Delete(int32_t Index) {
  if (Index < 0 || Index >= static_cast<int32_t>(FList.size())) IndexError(Index);
  TObject* obj = FList[Index].FObject;
  FList.erase(FList.begin() + Index);
  // The object is freed only after its entry is gone from the list.
  if (FOwnsObject) delete obj;
}

template <class StrT>
void TCustomStringList<StrT>::Exchange(int32_t Index1, int32_t Index2) {
  int32_t n = static_cast<int32_t>(FList.size());
  if (Index1 < 0 || Index1 >= n) IndexError(Index1);
  if (Index2 < 0 || Index2 >= n) IndexError(Index2);
  // Strings move together with their objects. There is no sorted check, so the caller keeps the
  // order of a sorted list.
  std::swap(FList[Index1], FList[Index2]);
}

template <class StrT>
void TCustomStringList<StrT>::Assign(const TCustomStringList& Source) {
  if (&Source == this) return;
  // Read through the source's own accessors, so a locked source is read under its lock.
  auto& src = const_cast<TCustomStringList&>(Source);
  std::vector<TItem> copy;
  int32_t n = src.GetCount();
  copy.reserve(static_cast<size_t>(n));
  // Goes through the virtual Get and GetObject, so an override such as TQnStringList's is used.
  // Objects are copied as pointers.
  for (int32_t i = 0; i < n; ++i) copy.push_back(TItem{src.Get(i), src.GetObject(i)});
  Clear();
  // Re-adding applies this list's sorting and duplicate rules to the copied entries.
  for (TItem& item : copy) AddObject(item.FString, item.FObject);
}

template <class StrT>
void TCustomStringList<StrT>::QuickSort(int32_t L, int32_t R, TListSortCompare Compare) {
  int32_t I, J, P;
  do {
    I = L;
    J = R;
    // Compare works on indexes, so the pivot is followed by its position P, not by its value.
    P = L + (R - L) / 2;
    do {
      while (Compare(*this, I, P) < 0) ++I;
      while (Compare(*this, J, P) > 0) --J;
      if (I <= J) {
        if (I != J) std::swap(FList[I], FList[J]);
        // When a swap moves the pivot entry, P follows it to its new index.
        if (P == I) P = J;
        else if (P == J) P = I;
        ++I;
        --J;
      }
    } while (I <= J);
    // Recurses into the left part and loops on the right part.
    if (L < J) QuickSort(L, J, Compare);
    L = I;
  } while (I < R);
}

template <class StrT>
void TCustomStringList<StrT>::CustomSort(TListSortCompare Compare) {
  // Does nothing on a sorted list, so SetSorted sorts before setting FSorted, and SetCaseSensitive
  // clears FSorted for the duration of the sort.
  if (!FSorted && FList.size() > 1) QuickSort(0, static_cast<int32_t>(FList.size()) - 1, Compare);
}

template <class StrT>
void TCustomStringList<StrT>::Sort() {
  // A lambda without captures converts to the function-pointer type and, being inside a member,
  // may read FList.
  CustomSort([](TCustomStringList& List, int32_t I1, int32_t I2) {
    return List.CompareStrings(List.FList[I1].FString, List.FList[I2].FString);
  });
}

template <class StrT>
void TCustomStringList<StrT>::SetSorted(bool Value) {
  if (FSorted == Value) return;
  if (Value) Sort();
  FSorted = Value;
}

template <class StrT>
void TCustomStringList<StrT>::SetCaseSensitive(bool Value) {
  if (FCaseSensitive == Value) return;
  FCaseSensitive = Value;
  if (FSorted) {
    FSorted = false;
    Sort();
    FSorted = true;
  }
}

template <class StrT>
int32_t TCustomStringList<StrT>::GetCount() {
  return static_cast<int32_t>(FList.size());
}

template <class StrT>
StrT TCustomStringList<StrT>::Get(int32_t Index) {
  if (Index < 0 || Index >= static_cast<int32_t>(FList.size())) IndexError(Index);
  return FList[Index].FString;
}

template <class StrT>
TObject* TCustomStringList<StrT>::GetObject(int32_t Index) {
  if (Index < 0 || Index >= static_cast<int32_t>(FList.size())) IndexError(Index);
  return FList[Index].FObject;
}

template <class StrT>
void TCustomStringList<StrT>::Put(int32_t Index, const StrT& S) {
  if (FSorted) SortedListError();
  if (Index < 0 || Index >= static_cast<int32_t>(FList.size())) IndexError(Index);
  // Changing a string could break a sorted order. PutObject has no such check because only strings
  // decide the order.
  FList[Index].FString = S;
}

template <class StrT>
void TCustomStringList<StrT>::PutObject(int32_t Index, TObject* AObject) {
  if (Index < 0 || Index >= static_cast<int32_t>(FList.size())) IndexError(Index);
  FList[Index].FObject = AObject;
}

// These explicit instantiations match the extern templates of the header.
template class TCustomStringList<String>;
template class TCustomStringList<AnsiString>;

// ---------------------------------------------------------------------------------------
// TQnStringList

String TQnStringList::Get(int32_t Index) {
  // Any index outside 0..Count-1, negative ones included, reads as an empty string instead of
  // raising.
  if (Index < 0 || Index >= GetCount()) return String();
  return TStringList::Get(Index);
}

TObject* TQnStringList::GetObject(int32_t Index) {
  if (Index < 0 || Index >= GetCount()) return nullptr;
  return TStringList::GetObject(Index);
}

void TQnStringList::Put(int32_t Index, const String& S) {
  if (Index >= 0 && Index < GetCount()) {
    TStringList::Put(Index, S);
    return;
  }
  // On an unsorted list with Count 2, Put(5, "x") adds empty strings at 2, 3 and 4, then "x" at 5.
  // A negative Index just appends.
  if (Index >= 0)
    while (GetCount() < Index) Add(String());
  Add(S);
}

void TQnStringList::PutObject(int32_t Index, TObject* AObject) {
  if (Index >= 0 && Index < GetCount()) {
    TStringList::PutObject(Index, AObject);
    return;
  }
  if (Index >= 0)
    while (GetCount() < Index) Add(String());
  // The object is placed as in Put, under an empty string.
  AddObject(String(), AObject);
}

// ---------------------------------------------------------------------------------------
// Buffered strings

namespace {

template <class Str, class View>
void GrowAndAppend(Str& storage, int32_t& curPos, int32_t increment, View value) {
  if (value.empty()) return;
  int64_t capacity = static_cast<int64_t>(storage.size());
  // Free units after the 1-based cursor. For capacity 10 and cursor 8 (7 used), room is 3, so
  // appending 5 grows the storage to 10 + 5 + increment.
  int64_t room = capacity - curPos + 1;
  int64_t len = static_cast<int64_t>(value.size());
  if (room < len) {
    int64_t grown = capacity + len + increment;
    if (grown > std::numeric_limits<int32_t>::max()) throw EOutOfMemory("Out of memory");
    storage.resize(static_cast<size_t>(grown));
  }
  // Writing starts at zero-based index curPos - 1, the first free unit.
  std::copy(value.begin(), value.end(), storage.begin() + (curPos - 1));
  curPos += static_cast<int32_t>(len);
}

template <class Str>
void SetCapacity(Str& storage, int32_t& curPos, int32_t n) {
  if (n < 0) n = 0;
  storage.resize(static_cast<size_t>(n));
  // Cutting the capacity to 3 while 7 units are used moves the cursor to 4, leaving 3 units of
  // content.
  if (n < curPos - 1) curPos = n + 1;
}

}  // namespace

TQnBufferedString::TQnBufferedString() { ClearBufferedString(); }

void TQnBufferedString::ClearBufferedString() {
  // The storage is reset to one growth step of zeros, using the current step size.
  FBufferedString.assign(static_cast<size_t>(FBuffSizeIncrement), u'\0');
  FCurPos = 1;
}

void TQnBufferedString::AddToBufferedString(std::u16string_view Value) {
  GrowAndAppend(FBufferedString, FCurPos, FBuffSizeIncrement, Value);
}

String TQnBufferedString::GetBufferedString() const { return FBufferedString.substr(0, FCurPos - 1); }

void TQnBufferedString::SetBufferedString(const String& S) {
  // The storage holds exactly S, with no spare room, so the next append grows by its length plus
  // the step.
  FBufferedString = S;
  FBufferedString.shrink_to_fit();
  FCurPos = static_cast<int32_t>(S.size()) + 1;
}

void TQnBufferedString::SetCurrentBufferSize(int32_t N) { SetCapacity(FBufferedString, FCurPos, N); }

void TQnBufferedString::SetBuffSizeIncrement(int32_t N) { FBuffSizeIncrement = N > 0 ? N : DefaultIncrement; }

TQnBufferedAnsiString::TQnBufferedAnsiString() { ClearBufferedString(); }

void TQnBufferedAnsiString::ClearBufferedString() {
  FBufferedString.assign(static_cast<size_t>(FBuffSizeIncrement), '\0');
  FCurPos = 1;
}

void TQnBufferedAnsiString::AddToBufferedString(std::string_view Value) {
  GrowAndAppend(FBufferedString, FCurPos, FBuffSizeIncrement, Value);
}

AnsiString TQnBufferedAnsiString::GetBufferedString() const { return FBufferedString.substr(0, FCurPos - 1); }

String TQnBufferedAnsiString::AsWideString() const { return Utf8ToString(GetBufferedString()); }

void TQnBufferedAnsiString::SetBufferedString(const AnsiString& S) {
  FBufferedString = S;
  FBufferedString.shrink_to_fit();
  FCurPos = static_cast<int32_t>(S.size()) + 1;
}

void TQnBufferedAnsiString::SaveToStream(std::ostream& Stream) const {
  // Only the content is written, never the unused room behind it.
  if (FCurPos > 1) Stream.write(FBufferedString.data(), FCurPos - 1);
}

void TQnBufferedAnsiString::SetCurrentBufferSize(int32_t N) { SetCapacity(FBufferedString, FCurPos, N); }

void TQnBufferedAnsiString::SetBuffSizeIncrement(int32_t N) {
  FBuffSizeIncrement = N > 0 ? N : DefaultIncrement;
}

// ---------------------------------------------------------------------------------------
// Small helpers

std::vector<String> SplitText(const String& Text, char16_t Sep) {
  // "a,,b" gives "a", "", "b"; "a," gives "a", ""; "" gives a single empty part.
  std::vector<String> parts;
  size_t start = 0;
  while (true) {
    const size_t stop = Text.find(Sep, start);
    parts.push_back(Text.substr(start, stop == String::npos ? String::npos : stop - start));
    if (stop == String::npos) break;
    start = stop + 1;
  }
  return parts;
}

String UpperCaseText(std::u16string_view Text) {
  String out(Text);
  for (char16_t& c : out) {
    c = FoldUnit(c);
    // Latin-1 letters à..þ (not ÷) have their capitals 0x20 below.
    if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) c = static_cast<char16_t>(c - 0x20);
  }
  return out;
}

String BoolToText(bool B) { return B ? u"TRUE" : u"FALSE"; }

size_t AnsiStrLen(const char* P) { return P ? std::strlen(P) : 0; }

char* AnsiStrPLCopy(char* Dest, std::string_view S, size_t MaxLen) {
  size_t n = std::min(S.size(), MaxLen);
  if (n) std::memcpy(Dest, S.data(), n);
  // The terminator goes at index n, at most MaxLen, so Dest needs MaxLen + 1 bytes.
  Dest[n] = '\0';
  return Dest;
}

bool ParseDecimal(std::u16string_view Text, int64_t Limit, int64_t& Value) {
  if (Text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (Text[0] == u'+' || Text[0] == u'-') {
    negative = Text[0] == u'-';
    i = 1;
  }
  // A sign with no digits is refused, and so is any space or other character.
  if (i >= Text.size()) return false;
  int64_t v = 0;
  for (; i < Text.size(); ++i) {
    if (Text[i] < u'0' || Text[i] > u'9') return false;
    v = v * 10 + (Text[i] - u'0');
    // The magnitude is checked at each digit, so longer inputs stop before the multiplication can
    // grow past the limit.
    if (v > Limit) return false;
  }
  Value = negative ? -v : v;
  return true;
}

bool TryStrToInt32(std::u16string_view Text, int32_t& Value) {
  int64_t v = 0;
  // A limit of 2^31 lets "-2147483648" through as INT32_MIN, while "2147483648" passes the parse
  // and is refused here for exceeding INT32_MAX.
  if (!ParseDecimal(Text, 2147483648LL, v) || v > INT32_MAX) return false;
  Value = static_cast<int32_t>(v);
  return true;
}

void WipeText(String& Text) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead stores
  // before clear.
  volatile char16_t* p = Text.data();
  for (size_t i = 0; i < Text.size(); ++i) p[i] = 0;
  Text.clear();
}

void WipeText(AnsiString& Text) {
  volatile char* p = Text.data();
  for (size_t i = 0; i < Text.size(); ++i) p[i] = 0;
  Text.clear();
}

}  // namespace korvel::signcore
