// The locked, sorted name/value list.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/Qn_List.h"

using namespace korvel;

namespace {

enum class Op { Set, AddOrSet, AddPair };

struct Step {
  Op Kind;
  std::string Name;
  std::string Value;
  int32_t Position;  // AddPair: where; others: the expected result (-2 when none)
};

// Each case builds a fresh list in its own mode and runs its steps in order. In mode 0 the
// expected texts show lists kept sorted by name. AddOrSetValue returns the index it used: a goes
// to 0, c to 1, b goes in at 1 and pushes c to 2, and the second c is found at 2 and replaced.
// AddPair with -1 lets the list choose the place, while any other position is used as given, so z
// stays before m. Mode 1 keeps duplicates and appends. Mode 2 appends unsorted and finds by
// scanning.
TEST(ParamsList, OperationsTable) {
  struct Case {
    const char* Title;
    uint8_t Mode;
    std::vector<Step> Steps;
    std::string Text;  // GetText("=", CR LF) afterwards
  } cases[] = {
      {"sorted by name", 0, {{Op::Set, "b", "2", -2}, {Op::Set, "a", "1", -2}}, "a=1\r\nb=2\r\n"},
      {"set replaces in place", 0, {{Op::Set, "a", "1", -2}, {Op::Set, "a", "9", -2}}, "a=9\r\n"},
      {"letter case counts, upper first", 0, {{Op::Set, "a", "1", -2}, {Op::Set, "A", "2", -2}}, "A=2\r\na=1\r\n"},
      {"AddOrSetValue positions", 0,
       {{Op::AddOrSet, "a", "1", 0}, {Op::AddOrSet, "c", "3", 1}, {Op::AddOrSet, "b", "2", 1}, {Op::AddOrSet, "c", "4", 2}},
       "a=1\r\nb=2\r\nc=4\r\n"},
      {"AddPair -1 orders, other positions insert", 0,
       {{Op::AddPair, "m", "1", -1}, {Op::AddPair, "z", "2", 0}, {Op::AddPair, "b", "3", -1}},
       "b=3\r\nz=2\r\nm=1\r\n"},
      {"mode 1 never finds", 1, {{Op::Set, "x", "1", -2}, {Op::Set, "x", "2", -2}, {Op::AddOrSet, "a", "3", 2}},
       "x=1\r\nx=2\r\na=3\r\n"},
      {"mode 2 finds in list order", 2, {{Op::Set, "x", "1", -2}, {Op::Set, "a", "2", -2}, {Op::Set, "x", "3", -2}},
       "x=3\r\na=2\r\n"},
      {"empty list", 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Title);
    // With no comparison given, names compare with letter case counting, and upper case sorts
    // first: "A=2" comes before "a=1".
    TQnParamsList list(nullptr, c.Mode);
    for (const auto& s : c.Steps) {
      switch (s.Kind) {
        case Op::Set:
          list.SetValue(s.Name, s.Value);
          break;
        case Op::AddOrSet:
          // On a mismatch, the name is printed with the failure, so the failing step within the
          // case can be seen.
          EXPECT_EQ(list.AddOrSetValue(s.Name, s.Value), s.Position) << s.Name;
          break;
        case Op::AddPair:
          list.AddPair(s.Name, s.Value, s.Position);
          break;
      }
    }
    // GetText writes name, separator and value for each pair, and puts the line end after every
    // pair, the last included.
    EXPECT_EQ(list.GetText("=", "\r\n"), c.Text);
  }
}

// SetValue on an existing name replaces the value but keeps the first one, which
// InitialValueFromIndex still returns. Default lookups count letter case, and indexes outside
// 0..Count-1 give empty strings rather than throwing.
TEST(ParamsList, LookupsAndBounds) {
  TQnParamsList list;
  list.SetValue("Name", "first");
  list.SetValue("Other", "x");
  list.SetValue("Name", "second");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetValue("Name"), "second");
  EXPECT_EQ(list.InitialValueFromIndex(list.IndexOfName("Name")), "first");
  EXPECT_EQ(list.GetValue("name"), "");
  EXPECT_EQ(list.IndexOfName("NAME"), -1);
  EXPECT_EQ(list.IndexOfName("Other"), 1);
  // -1 and 2 (equal to Count) are the two indexes just outside the list.
  for (int32_t i : {-1, 2}) {
    EXPECT_EQ(list.Names(i), "");
    EXPECT_EQ(list.ValueFromIndex(i), "");
  }
  EXPECT_EQ(list.Names(0), "Name");
  EXPECT_EQ(list.ValueFromIndex(1), "x");
  EXPECT_EQ(list.GetText(": ", ";"), "Name: second;Other: x;");

  // A comparison of its own: names without regard to letter case.
  TQnParamsList blind([](const std::string& a, const std::string& b) {
    std::string x = a, y = b;
    for (auto& ch : x) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (auto& ch : y) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return x.compare(y);
  });
  // Under this comparison "KEY" equals "Key", so the second SetValue replaces the value instead of
  // adding a name, and a lookup by "key" finds it.
  blind.SetValue("Key", "1");
  blind.SetValue("KEY", "2");
  EXPECT_EQ(blind.Count(), 1);
  EXPECT_EQ(blind.GetValue("key"), "2");
}

struct Item {
  int Key = 0;
};
// The subclass supplies Compare, negative when the item sorts before the key, and GetKey. The list
// keeps items sorted by these.
class TIntList : public TQnSortedObjectList<Item, int> {
 public:
  using TQnSortedObjectList::TQnSortedObjectList;
  int Compare(const Item& item, const int& key) const override { return item.Key - key; }
  int GetKey(const Item& item) const override { return item.Key; }
};

TEST(ParamsList, SortedObjectList) {
  TIntList list(0);
  // The second 3 is not added in mode 0, so the four adds leave three items.
  for (int k : {5, 1, 3, 3}) list.Add(std::make_unique<Item>(Item{k}));
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Items(0)->Key, 1);
  EXPECT_EQ(list.Items(2)->Key, 5);
  int32_t pos = -9;
  // A miss returns null and sets pos to where the key would go: 4 belongs between 3 and 5 at 2,
  // and 9 belongs at the end, 3.
  EXPECT_EQ(list.Find(4, pos), nullptr);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(list.Find(9, pos), nullptr);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(list.FindLocked(3)->Key, 3);
  EXPECT_THROW(list.Items(3), EListError);
  list.Delete(0);
  EXPECT_EQ(list.Items(0)->Key, 3);

  // Assign moves the items: the source is left empty and the target holds both. An unknown mode
  // such as 7 finds nothing and reports -1.
  TIntList other(2);
  other.Assign(list);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(other.Count(), 2);
  TIntList unknownMode(7);
  EXPECT_EQ(unknownMode.Find(1, pos), nullptr);
  EXPECT_EQ(pos, -1);
}

TEST(ParamsList, ConcurrentWritersAndReaders) {
  TQnParamsList list;
  std::vector<std::thread> threads;
  // Odd threads write and even threads read. Names repeat every 50 iterations, and Names(i % 60)
  // also asks for indexes past the end.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string name = "n" + std::to_string(i % 50);
        if (t % 2)
          list.SetValue(name, std::to_string(t));
        else
          (void)list.GetText("=", "\n"), (void)list.GetValue(name), (void)list.Names(i % 60);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Once all threads are joined, exactly 50 distinct names must remain, in strictly increasing
  // order, so sorting held under concurrent writes.
  EXPECT_EQ(list.Count(), 50);
  for (int i = 1; i < list.Count(); ++i) EXPECT_LT(list.Names(i - 1), list.Names(i));
}

}  // namespace
