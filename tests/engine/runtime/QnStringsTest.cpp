// String lists (sorted search, duplicates, growth, owned objects, tolerant index access),
// growable text buffers and the small text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "engine/runtime/QnStrings.h"

using namespace korvel::signcore;

namespace {

template <class TList>
std::vector<typename std::decay_t<decltype(std::declval<TList&>().Get(0))>> Items(TList& list) {
  // Collects Get(i) for each index into a vector of Get's result type with reference and const
  // removed, so one helper serves both the ANSI and the UTF-16 lists.
  std::vector<std::decay_t<decltype(list.Get(0))>> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
  return out;
}

// Runs f and answers the EStringListError text, or a marker string when nothing was raised.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EStringListError& e) {
    return e.what();
  }
  return "<no EStringListError>";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Tolerant index access

TEST(QnStringList, ReadsOutsideTheListGiveEmptyAndNil) {
  TQnStringList list;
  list.Add(u"a");
  list.Add(u"b");
  list.Add(u"c");
  // Index 3 (equal to Count) and negative indexes give an empty string and a null object without
  // raising.
  for (int32_t index : {5, 3, -1, -100}) {
    EXPECT_EQ(list.Get(index), u"") << index;
    EXPECT_EQ(list.GetObject(index), nullptr) << index;
  }
  EXPECT_EQ(list.Strings(1), u"b");
}

TEST(QnStringList, WritesOutsideTheListFillItUpToTheIndex) {
  TObject marker;
  struct TCase {
    int32_t index;
    bool object;
    std::vector<String> expected;
    int32_t objectAt;
  };
  const TCase cases[] = {
      {5, false, {u"a", u"b", u"c", u"", u"", u"new"}, -1},
      {3, false, {u"a", u"b", u"c", u"new"}, -1},
      {-1, false, {u"a", u"b", u"c", u"new"}, -1},
      {1, false, {u"a", u"new", u"c"}, -1},
      {5, true, {u"a", u"b", u"c", u"", u"", u""}, 5},
      {-1, true, {u"a", u"b", u"c", u""}, 3},
      {0, true, {u"a", u"b", u"c"}, 0},
  };
  // Put past the end pads with empty items so the new one lands at the index: index 5 on three
  // items adds two blanks. Index -1 appends. PutObject pads the same way, and -1 appends one empty
  // item holding the object.
  for (const TCase& c : cases) {
    TQnStringList list;
    for (const char16_t* s : {u"a", u"b", u"c"}) list.Add(s);
    if (c.object) list.PutObject(c.index, &marker);
    else list.Put(c.index, u"new");
    EXPECT_EQ(Items(list), c.expected) << "index " << c.index << " object " << c.object;
    for (int32_t i = 0; i < list.Count(); ++i)
      EXPECT_EQ(list.GetObject(i), i == c.objectAt ? &marker : nullptr) << "index " << c.index << " at " << i;
  }
}

// ---------------------------------------------------------------------------------------
// The list rules shared by the ANSI and the UTF-16 list

TEST(QnANSIStringList, SortedCaseInsensitiveIgnoresDuplicates) {
  TQnANSIStringList list;
  list.SetSorted(true);
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("a"), 0);
  // "B" equals "b" when case is ignored, so it is not added and Add answers the index of the
  // existing match.
  EXPECT_EQ(list.Add("B"), 1);
  EXPECT_EQ(Items(list), (std::vector<AnsiString>{"a", "b"}));
}

TEST(QnANSIStringList, DuplicatesTable) {
  struct TCase {
    TDuplicates mode;
    bool raises;
    int32_t index;
    std::vector<AnsiString> after;
  };
  const TCase cases[] = {
      {TDuplicates::dupIgnore, false, 1, {"a", "k", "k", "z"}},
      // With duplicates accepted the new item goes before the equal ones.
      {TDuplicates::dupAccept, false, 1, {"a", "K", "k", "k", "z"}},
      {TDuplicates::dupError, true, 0, {"a", "k", "k", "z"}},
  };
  for (const TCase& c : cases) {
    TQnANSIStringList list;
    // Items added before sorting is on are never checked for duplicates, so both "k" stay and
    // SetSorted orders them as a, k, k, z.
    for (const char* s : {"z", "k", "a", "k"}) list.Add(s);  // unsorted: both k stay
    list.SetSorted(true);
    list.SetDuplicates(c.mode);
    if (c.raises) {
      EXPECT_EQ(MessageOf([&] { list.Add("K"); }), "String list does not allow duplicates");
    } else {
      // dupIgnore answers the existing match without adding. dupAccept inserts "K" at 1. dupError
      // raises and leaves the list unchanged.
      EXPECT_EQ(list.Add("K"), c.index);
    }
    EXPECT_EQ(Items(list), c.after) << static_cast<int>(c.mode);
  }
}

TEST(QnANSIStringList, FindGoesLeftOnlyWhenDuplicatesAreAccepted) {
  for (TDuplicates mode : {TDuplicates::dupAccept, TDuplicates::dupIgnore}) {
    TQnANSIStringList list;
    // Duplicates are accepted while filling so five "m" sit at indexes 1..5. Changing the mode
    // afterwards affects only Find.
    list.SetDuplicates(TDuplicates::dupAccept);
    list.SetSorted(true);
    for (const char* s : {"m", "m", "m", "m", "m", "a", "z"}) list.Add(s);
    list.SetDuplicates(mode);
    int32_t index = -1;
    EXPECT_TRUE(list.Find("M", index));
    // Under dupAccept, Find walks left to the first equal item. Otherwise the binary search over
    // 0..6 stops at its first midpoint, 3.
    if (mode == TDuplicates::dupAccept) EXPECT_EQ(index, 1);
    else EXPECT_EQ(index, 3);  // the middle entry the search meets first
    EXPECT_FALSE(list.Find("n", index));
    // A failed Find answers the insertion point: "n" goes after the m's and before "z".
    EXPECT_EQ(index, 6);
    EXPECT_EQ(list.IndexOf("Z"), 6);
    EXPECT_EQ(list.IndexOf("q"), -1);
  }
}

TEST(QnANSIStringList, IndexOutOfBoundsNamesTheIndex) {
  TQnANSIStringList list;
  list.Add("a");
  list.Add("b");
  // The ANSI list's Strings and Objects raise on out-of-range indexes, unlike the tolerant Get,
  // and the message carries the index.
  EXPECT_EQ(MessageOf([&] { list.Strings(2); }), "List index out of bounds (2)");
  EXPECT_EQ(MessageOf([&] { list.Objects(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(MessageOf([&] { list.Delete(2); }), "List index out of bounds (2)");
  EXPECT_EQ(MessageOf([&] { list.Insert(3, "x"); }), "List index out of bounds (3)");
  list.SetSorted(true);
  // Insert on a sorted list raises whatever the index.
  EXPECT_EQ(MessageOf([&] { list.Insert(0, "x"); }), "Operation not allowed on sorted list");
}

TEST(QnANSIStringList, GrowsByFourSixteenAndAQuarter) {
  TQnANSIStringList list;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 130; ++i) {
    list.Add(std::to_string(i));
    // A capacity is recorded only when it changes.
    if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
  }
  // A capacity of 8 or less grows by 4 (8 to 12), 12 through 60 grow by 16 (60 to 76), and 76 and
  // above grow by a quarter rounded down (95 plus 23 gives 118).
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // Clear releases the storage as well, so the capacity drops to 0.
  EXPECT_EQ(list.Capacity(), 0);
}

TEST(QnStringList, CyrillicAndLatinFoldTheSameEverywhere) {
  struct TCase {
    const char16_t* a;
    const char16_t* b;
    int insensitive;
    int sensitive;
  };
  const TCase cases[] = {
      {u"abc", u"ABC", 0, 1},
      {u"иванов", u"ИВАНОВ", 0, 1},
      {u"ёлка", u"ЁЛКА", 0, 1},
      {u"Ёж", u"ёж", 0, -1},
      {u"а", u"Б", -1, -1},
      {u"ab", u"abc", -1, -1},
      {u"b", u"A", 1, 1},
      {u"", u"", 0, 0},
  };
  // Results are -1, 0 or 1. Case-insensitive comparison folds Latin and Cyrillic, including Ё and
  // ё. Case-sensitive comparison orders by letter first and case second: "а" precedes "Б" although
  // it is lowercase. Between equal letters uppercase comes first, and a proper prefix sorts first.
  for (const TCase& c : cases) {
    EXPECT_EQ(CompareListText(std::u16string_view(c.a), std::u16string_view(c.b), false), c.insensitive)
        << StringToUtf8(c.a) << " " << StringToUtf8(c.b);
    EXPECT_EQ(CompareListText(std::u16string_view(c.a), std::u16string_view(c.b), true), c.sensitive)
        << StringToUtf8(c.a) << " " << StringToUtf8(c.b);
    // The ANSI list compares its UTF-8 bytes by the same rule.
    EXPECT_EQ(CompareListText(std::string_view(StringToUtf8(c.a)), std::string_view(StringToUtf8(c.b)), false),
              c.insensitive);
  }
}

TEST(QnStringList, SortAndCaseSensitivity) {
  TStringList list;
  for (const char16_t* s : {u"Яков", u"борис", u"Анна", u"ёж", u"Борис"}) list.Add(s);
  list.SetSorted(true);
  // "ёж" sorts ahead of every other Cyrillic word, "Анна" included.
  EXPECT_EQ(list.Get(0), u"ёж");
  EXPECT_EQ(list.Get(1), u"Анна");
  EXPECT_EQ(list.Get(4), u"Яков");
  int32_t found = list.IndexOf(u"БОРИС");
  // Ignoring case, "Борис" and "борис" are equal, so the search may stop at either one.
  EXPECT_TRUE(found == 2 || found == 3) << found;
  // Turning case sensitivity on re-sorts the list, putting "Борис" before "борис".
  list.SetCaseSensitive(true);
  EXPECT_EQ(Items(list), (std::vector<String>{u"ёж", u"Анна", u"Борис", u"борис", u"Яков"}));
  EXPECT_EQ(list.IndexOf(u"БОРИС"), -1);
  EXPECT_EQ(list.IndexOf(u"борис"), 3);
}

TEST(QnStringList, AssignCopiesAndOwnedObjectsAreFreedAfterEmptying) {
  // The values are static because a local class cannot use the enclosing function's automatic
  // variables. The destructor records owner's Count at the moment it runs.
  static int alive = 0;
  static int countSeenByDestructor = -1;
  static TStringList* owner = nullptr;
  struct TCounted : TObject {
    TCounted() { ++alive; }
    ~TCounted() override {
      --alive;
      if (owner) countSeenByDestructor = owner->Count();
    }
  };
  TStringList source;
  source.Add(u"x");
  source.Add(u"y");
  {
    // The true argument makes the list own its objects.
    TStringList list(true);
    owner = &list;
    list.AddObject(u"one", new TCounted);
    list.AddObject(u"two", new TCounted);
    list.Clear();
    EXPECT_EQ(alive, 0);
    // Clear frees the owned objects only after the entries are gone, so each destructor sees Count
    // 0.
    EXPECT_EQ(countSeenByDestructor, 0);
    list.AddObject(u"three", new TCounted);
    // owner is reset so later destructors do not read the list.
    owner = nullptr;
    list.SetOwnsObjects(false);
    TObject* kept = list.GetObject(0);
    // Assign does not free "three" once ownership is off. It is deleted by hand, and alive returns
    // to 0 only if each object dies exactly once.
    list.Assign(source);
    EXPECT_EQ(Items(list), (std::vector<String>{u"x", u"y"}));
    delete kept;
  }
  EXPECT_EQ(alive, 0);
}

TEST(QnStringList, CustomSortUsesTheCallersOrder) {
  TStringList list;
  for (const char16_t* s : {u"ccc", u"a", u"bb"}) list.Add(s);
  list.CustomSort([](TCustomStringList<String>& l, int32_t i1, int32_t i2) {
    // The comparator returns a negative value when i1 belongs first. Here it is the size of i2
    // minus the size of i1, so longer strings come first.
    return static_cast<int>(l.Get(i2).size()) - static_cast<int>(l.Get(i1).size());
  });
  EXPECT_EQ(Items(list), (std::vector<String>{u"ccc", u"bb", u"a"}));
  list.Exchange(0, 2);
  EXPECT_EQ(Items(list), (std::vector<String>{u"a", u"bb", u"ccc"}));
}

// ---------------------------------------------------------------------------------------
// Buffered strings

TEST(QnBufferedString, NewBufferHoldsOneGrowthStepAndNoContent) {
  TQnBufferedString b;
  EXPECT_EQ(b.CurrentBufferSize(), 0);
  // A new buffer reserves one step of 102400 characters, and adding an empty string does not grow
  // it.
  EXPECT_EQ(b.Capacity(), 102400);
  EXPECT_EQ(b.BufferedString(), u"");
  b.AddToBufferedString(u"");
  EXPECT_EQ(b.Capacity(), 102400);
}

TEST(QnBufferedString, GrowsByValuePlusStepInOneGo) {
  TQnBufferedString b;
  String big(150000, u'ж');
  b.AddToBufferedString(big);
  // Growth is the current capacity plus the value's length plus one step, in a single step: 102400
  // + 150000 + 102400 = 354800.
  EXPECT_EQ(b.Capacity(), 102400 + 150000 + 102400);
  EXPECT_EQ(b.CurrentBufferSize(), 150000);
  b.AddToBufferedString(u"xy");
  EXPECT_EQ(b.Capacity(), 102400 + 150000 + 102400);
  EXPECT_EQ(b.BufferedString(), big + u"xy");
}

TEST(QnBufferedString, FillsExactlyBeforeGrowing) {
  TQnBufferedString b;
  b.SetBuffSizeIncrement(4);
  b.ClearBufferedString();
  // Exactly filling the capacity does not grow it. Only the next character triggers growth (4 + 1
  // + 4).
  b.AddToBufferedString(u"abcd");
  EXPECT_EQ(b.Capacity(), 4);
  b.AddToBufferedString(u"e");
  EXPECT_EQ(b.Capacity(), 4 + 1 + 4);
  EXPECT_EQ(b.AsWideString(), u"abcde");
}

TEST(QnBufferedString, CapacityAndStepWrites) {
  TQnBufferedString b;
  b.AddToBufferedString(u"0123456789");
  // Shrinking the size truncates the content and trims the capacity to 5. A larger size later
  // leaves the content unchanged.
  b.SetCurrentBufferSize(5);
  EXPECT_EQ(b.BufferedString(), u"01234");
  EXPECT_EQ(b.Capacity(), 5);
  b.AddToBufferedString(u"Z");
  EXPECT_EQ(b.BufferedString(), u"01234Z");
  b.SetCurrentBufferSize(50);
  EXPECT_EQ(b.BufferedString(), u"01234Z");
  for (int32_t step : {-1, 0}) {
    // A zero or negative step falls back to 102400.
    b.SetBuffSizeIncrement(step);
    EXPECT_EQ(b.BuffSizeIncrement(), 102400);
  }
  b.SetBuffSizeIncrement(7);
  EXPECT_EQ(b.BuffSizeIncrement(), 7);
  // SetBufferedString sets the capacity to exactly the text length, so the next addition grows it
  // by 3 + 1 + 7.
  b.SetBufferedString(u"new");
  EXPECT_EQ(b.Capacity(), 3);
  EXPECT_EQ(b.CurrentBufferSize(), 3);
  b.AddToBufferedString(u"!");
  EXPECT_EQ(b.Capacity(), 3 + 1 + 7);
  EXPECT_EQ(b.BufferedString(), u"new!");
}

TEST(QnBufferedAnsiString, SavesExactlyTheContent) {
  TQnBufferedAnsiString b;
  std::ostringstream empty;
  b.SaveToStream(empty);
  EXPECT_EQ(empty.str(), "");
  b.AddToBufferedString("Привет, ");
  b.AddToBufferedString("мир");
  std::ostringstream out;
  // SaveToStream writes only the content, not the unused capacity. AsWideString converts the UTF-8
  // bytes to UTF-16.
  b.SaveToStream(out);
  EXPECT_EQ(out.str(), "Привет, мир");
  EXPECT_EQ(b.AsWideString(), u"Привет, мир");
  EXPECT_EQ(b.Capacity(), 102400);
}

// ---------------------------------------------------------------------------------------
// Small helpers

TEST(QnStringsHelpers, BoolTextLengthAndBoundedCopy) {
  EXPECT_EQ(BoolToText(true), u"TRUE");
  EXPECT_EQ(BoolToText(false), u"FALSE");
  // A null pointer has length 0.
  EXPECT_EQ(AnsiStrLen(nullptr), 0u);
  EXPECT_EQ(AnsiStrLen("abc"), 3u);
  struct TCase {
    const char* source;
    size_t maxLen;
    const char* expected;
  };
  const TCase cases[] = {{"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"abc", 0, ""}, {"", 4, ""}};
  for (const TCase& c : cases) {
    char dest[8];
    // Filling with 'X' makes any write past the terminator visible.
    std::memset(dest, 'X', sizeof dest);
    // At most maxLen characters are copied, then a terminator; with maxLen 0 only the terminator
    // is written.
    AnsiStrPLCopy(dest, c.source, c.maxLen);
    EXPECT_STREQ(dest, c.expected);
    EXPECT_EQ(dest[std::strlen(c.expected) + 1], 'X') << "wrote past the terminator";
  }
}
