// The owning list of string pairs and its exact searches.
#include <gtest/gtest.h>

#include "engine/runtime/StrPair.h"

using namespace korvel::signcore;

// Both finds return the first index whose text matches exactly, case included: "ABC" is 1, "abc"
// 2, "Abc" and the empty text -1, and the target "32798" stops at 1.
TEST(StrPair, ExactFirstMatchSearches) {
  TStringPairList list;
  list.AddPair(u"1.2.643.2.2.3", u"GOST R 34.11/34.10-2001");
  list.AddPair(u"ABC", u"32798");
  list.AddPair(u"abc", u"32798");
  // Add with no arguments appends an empty pair and returns it for filling in place.
  TStringPair* filled = list.Add();
  filled->SetSource(u"1.2.840.113549.1.1.5");
  filled->SetTarget(u"sha1RSA");
  struct TCase {
    const char16_t* value;
    int32_t bySource;
    int32_t byTarget;
  };
  const TCase cases[] = {
      {u"ABC", 1, -1}, {u"abc", 2, -1}, {u"Abc", -1, -1}, {u"32798", -1, 1},
      {u"sha1RSA", -1, 3}, {u"SHA1RSA", -1, -1}, {u"", -1, -1}, {u"1.2.643.2.2.3", 0, -1},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(list.FindBySource(c.value), c.bySource) << StringToUtf8(c.value);
    EXPECT_EQ(list.FindByTarget(c.value), c.byTarget) << StringToUtf8(c.value);
  }
  EXPECT_EQ(list.IndexOf(filled), 3);
  // IndexOf matches the pair object, not its strings, so an equal pair outside the list gives -1.
  TStringPair stranger(u"ABC", u"32798");
  EXPECT_EQ(list.IndexOf(&stranger), -1);
}

TEST(StrPair, IndexErrorsEditsAndCopies) {
  TStringPairList list;
  list.AddPair(u"a", u"1");
  list.AddPair(u"b", u"2");
  // One past the end and -1 both throw EListError with the index in the message.
  for (int32_t index : {2, -1}) {
    try {
      list.GetItems(index);
      ADD_FAILURE() << index;
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(index) + ")");
      EXPECT_STREQ(e.ClassName(), "EListError");
    }
  }
  EXPECT_THROW(list.Delete(5), EListError);
  EXPECT_THROW(list.SetTarget(2, u"x"), EListError);
  list.SetSource(1, u"B");
  list.SetTarget(0, u"one");
  EXPECT_EQ(list.GetSource(1), u"B");
  EXPECT_EQ(list.GetTarget(0), u"one");

  TStringPairList copy;
  copy.AddPair(u"gone", u"gone");
  // Assign drops the existing pair and copies each one, so the copy keeps "one" after the source
  // deletes it.
  copy.Assign(list);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_NE(copy.GetItems(0), list.GetItems(0)) << "pairs are copied, not shared";
  EXPECT_EQ(copy.GetSource(1), u"B");
  list.Delete(0);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetSource(0), u"B");
  EXPECT_EQ(copy.GetTarget(0), u"one");
  TStringPair p;
  p.Assign(*copy.GetItems(1));
  EXPECT_EQ(p.Source(), u"B");
  EXPECT_EQ(p.Target(), u"2");
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
}
