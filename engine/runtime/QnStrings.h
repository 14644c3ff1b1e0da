#pragma once
// Growable text buffers, the string lists of the engine (UTF-16 and ANSI, one template
// for both) and a few small text helpers.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// Raised by the string lists: index out of bounds, duplicates refused, sorted-list misuse.
KORVEL_DECLARE_EXCEPTION(EStringListError, Exception);

// What a sorted list does with a string equal to one it holds.
enum class TDuplicates { dupIgnore, dupAccept, dupError };

// "Locale" comparison of the lists, the same on every machine: ordinal comparison of
// UTF-16 units after folding Latin a-z and the Cyrillic letters (Ё included) to upper
// case; a case-sensitive comparison then orders texts that differ only in case by their
// units (upper case first). ANSI (UTF-8) texts are compared as UTF-16.
int CompareListText(std::u16string_view a, std::u16string_view b, bool caseSensitive);
int CompareListText(std::string_view a, std::string_view b, bool caseSensitive);

// An ordered list of strings, each with an optional object. StrT is String (UTF-16) or
// AnsiString; the two forms are instantiated in QnStrings.cpp.
template <class StrT>
class TCustomStringList : public TObject {
 public:
  // Comparison for CustomSort: negative, 0 or positive for the entries at I1 and I2.
  using TListSortCompare = int (*)(TCustomStringList& List, int32_t I1, int32_t I2);

  TCustomStringList() = default;
  explicit TCustomStringList(bool OwnsObjects) : FOwnsObject(OwnsObjects) {}
  ~TCustomStringList() override;
  TCustomStringList(const TCustomStringList&) = delete;
  TCustomStringList& operator=(const TCustomStringList&) = delete;

  int32_t Add(const StrT& S) { return AddObject(S, nullptr); }
  virtual int32_t AddObject(const StrT& S, TObject* AObject);
  // Replaces the content (strings and object references) with a copy of Source's.
  virtual void Assign(const TCustomStringList& Source);
  virtual void Clear();
  virtual void Delete(int32_t Index);
  virtual void Exchange(int32_t Index1, int32_t Index2);
  // Binary search of a sorted list: true when found; Index is the entry or the place
  // where S belongs (with duplicates accepted, the first of the equal entries).
  virtual bool Find(const StrT& S, int32_t& Index);
  virtual int32_t IndexOf(const StrT& S);
  virtual void Insert(int32_t Index, const StrT& S);
  virtual void InsertObject(int32_t Index, const StrT& S, TObject* AObject);
  virtual void CustomSort(TListSortCompare Compare);
  void Sort();

  virtual int32_t GetCount();
  virtual StrT Get(int32_t Index);
  virtual TObject* GetObject(int32_t Index);
  virtual void Put(int32_t Index, const StrT& S);
  virtual void PutObject(int32_t Index, TObject* AObject);

  int32_t Count() { return GetCount(); }
  StrT Strings(int32_t Index) { return Get(Index); }
  TObject* Objects(int32_t Index) { return GetObject(Index); }

  bool Sorted() const { return FSorted; }
  void SetSorted(bool Value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);
  bool OwnsObjects() const { return FOwnsObject; }
  void SetOwnsObjects(bool Value) { FOwnsObject = Value; }
  // Entries the storage holds room for.
  int32_t Capacity() const { return FCapacity; }

  // Compares two strings by the list's rule (case-sensitive or not).
  virtual int CompareStrings(const StrT& S1, const StrT& S2) const;

 protected:
  virtual void InsertItem(int32_t Index, const StrT& S, TObject* AObject);
  [[noreturn]] static void IndexError(int32_t Index);
  // The unlocked parts that the destructor and the locked list's descendants use.
  void ClearItems();

 private:
  struct TItem {
    StrT FString;
    TObject* FObject = nullptr;
  };
  void Grow();
  void QuickSort(int32_t L, int32_t R, TListSortCompare Compare);

  std::vector<TItem> FList;
  int32_t FCapacity = 0;
  bool FSorted = false;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
  bool FCaseSensitive = false;
  bool FOwnsObject = false;
};

extern template class TCustomStringList<String>;
extern template class TCustomStringList<AnsiString>;

// The engine's UTF-16 string list.
class TStringList : public TCustomStringList<String> {
 public:
  using TCustomStringList::TCustomStringList;
  const char* ClassName() const override { return "TStringList"; }
};

// A string list whose index access tolerates indexes outside the list: reads give an
// empty string or nil, writes first fill the list up to the index.
class TQnStringList : public TStringList {
 public:
  using TStringList::TStringList;
  const char* ClassName() const override { return "TQnStringList"; }

  String Get(int32_t Index) override;
  TObject* GetObject(int32_t Index) override;
  void Put(int32_t Index, const String& S) override;
  void PutObject(int32_t Index, TObject* AObject) override;
};

// The list of ANSI strings (bytes in the system ANSI code page, UTF-8 here): reader
// names and UID lists as the smart-card service and the CryptoAPI hand them over.
class TQnANSIStringList : public TCustomStringList<AnsiString> {
 public:
  using TCustomStringList::TCustomStringList;
  const char* ClassName() const override { return "TQnANSIStringList"; }
};

// Growable UTF-16 text: appending costs no quadratic copying. The storage always holds
// at least one growth step; the content is its first CurPos - 1 characters.
class TQnBufferedString : public TObject {
 public:
  static constexpr int32_t DefaultIncrement = 102400;
  TQnBufferedString();
  const char* ClassName() const override { return "TQnBufferedString"; }

  virtual void SetBufferedString(const String& S);
  virtual String GetBufferedString() const;
  virtual String AsWideString() const { return GetBufferedString(); }
  virtual void AddToBufferedString(std::u16string_view Value);
  virtual void ClearBufferedString();

  String BufferedString() const { return GetBufferedString(); }
  int32_t CurrentBufferSize() const { return FCurPos - 1; }
  // Sets the capacity; content beyond it is cut.
  void SetCurrentBufferSize(int32_t N);
  int32_t BuffSizeIncrement() const { return FBuffSizeIncrement; }
  // 0 or below restores the default step.
  void SetBuffSizeIncrement(int32_t N);
  // Characters the storage holds room for.
  int32_t Capacity() const { return static_cast<int32_t>(FBufferedString.size()); }

 private:
  String FBufferedString;
  int32_t FCurPos = 1;
  int32_t FBuffSizeIncrement = DefaultIncrement;
};

// The same for 8-bit text.
class TQnBufferedAnsiString : public TObject {
 public:
  static constexpr int32_t DefaultIncrement = 102400;
  TQnBufferedAnsiString();
  const char* ClassName() const override { return "TQnBufferedAnsiString"; }

  virtual void SetBufferedString(const AnsiString& S);
  virtual AnsiString GetBufferedString() const;
  virtual String AsWideString() const;
  virtual void AddToBufferedString(std::string_view Value);
  virtual void ClearBufferedString();
  // Writes the content bytes; nothing when empty.
  virtual void SaveToStream(std::ostream& Stream) const;

  AnsiString BufferedString() const { return GetBufferedString(); }
  int32_t CurrentBufferSize() const { return FCurPos - 1; }
  void SetCurrentBufferSize(int32_t N);
  int32_t BuffSizeIncrement() const { return FBuffSizeIncrement; }
  void SetBuffSizeIncrement(int32_t N);
  int32_t Capacity() const { return static_cast<int32_t>(FBufferedString.size()); }

 private:
  AnsiString FBufferedString;
  int32_t FCurPos = 1;
  int32_t FBuffSizeIncrement = DefaultIncrement;
};

// Upper case by the fixed rules of the engine: Latin, Latin-1 and Cyrillic letters
// (Ё and the other Cyrillic letters of U+0450..U+045F included); others unchanged.
String UpperCaseText(std::u16string_view Text);

// The parts of Text between the separators Sep, empty parts included (an empty text is one
// empty part).
std::vector<String> SplitText(const String& Text, char16_t Sep);

// "TRUE" or "FALSE".
String BoolToText(bool B);

// Overwrites the text's characters with zeros, then empties it (passwords).
void WipeText(String& Text);
void WipeText(AnsiString& Text);
// Length of a zero-terminated 8-bit text (0 for nullptr).
size_t AnsiStrLen(const char* P);
// Copies at most MaxLen bytes of S into Dest and always adds a zero byte: Dest must
// hold MaxLen + 1 bytes. Returns Dest.
char* AnsiStrPLCopy(char* Dest, std::string_view S, size_t MaxLen);

// A whole decimal integer (an optional sign and decimal digits) whose magnitude is at most
// Limit. False (Value unchanged) for anything else.
bool ParseDecimal(std::u16string_view Text, int64_t Limit, int64_t& Value);
// Integer text as the platform's StrToInt reads it: an optional sign and decimal digits,
// within 32 bits. False (Value unchanged) for anything else.
bool TryStrToInt32(std::u16string_view Text, int32_t& Value);

}  // namespace korvel::signcore
