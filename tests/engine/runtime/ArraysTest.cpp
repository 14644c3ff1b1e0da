// The record array handed to the platform and the view over records it returned.
#include <gtest/gtest.h>

#include "engine/runtime/RGenUtil.h"
#include "engine/binding/capi_lib.h"

using namespace korvel::signcore;

namespace {

struct TRec {
  int Id;
  const char* Name;
  double Value;
};

template <typename F>
std::string RaisedText(F f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

}  // namespace

TEST(EngineArrays, AppendUpToTheCapacity) {
  TCAPIArray<TRec> a(16);
  for (int i = 0; i < 16; ++i) a.Append(TRec{i, "n", i * 1.5});
  EXPECT_EQ(a.Count(), 16);
  EXPECT_EQ(RaisedText([&] { a.Append(TRec{}); }), "Maximum count exceed (16)");
  EXPECT_EQ(a.Count(), 16);
  EXPECT_EQ(a.pData()[15].Id, 15);
  EXPECT_EQ(a.GetItem(3), a.pData() + 3);
}

TEST(EngineArrays, IndexIsCheckedAgainstTheCapacity) {
  TCAPIArray<TRec> a(4);
  const char* name = "shared";
  a.Append(TRec{7, name, 2.0});
  EXPECT_EQ(a.GetItem(0)->Name, name);  // shallow copy
  const TRec* spare = a.GetItem(1);     // beyond the count, still zero
  EXPECT_EQ(spare->Id, 0);
  EXPECT_EQ(spare->Name, nullptr);
  EXPECT_EQ(a.GetItem(3)->Value, 0.0);
  const struct {
    int Index;
    const char* Text;
  } cases[] = {{4, "Out of index (4 of 4)"}, {-1, "Out of index (-1 of 4)"}, {100, "Out of index (100 of 4)"}};
  for (const auto& c : cases) EXPECT_EQ(RaisedText([&] { a.GetItem(c.Index); }), c.Text);
  TCAPIArray<TRec> none(0);
  EXPECT_EQ(RaisedText([&] { none.Append(TRec{}); }), "Maximum count exceed (0)");
}

TEST(EngineArrays, RecordsListViewsForeignRecords) {
  const TRec recs[3] = {{1, "a", 0.5}, {2, "b", 1.5}, {3, "c", 2.5}};
  TRecordsList<TRec> list(recs);
  EXPECT_EQ(list.GetItemP(2), &recs[2]);
  EXPECT_EQ(list.GetItem(1).Id, 2);
  TRecordsList<TRec> unset;
  EXPECT_EQ(RaisedText([&] { unset.GetItem(0); }), "Start point of TRecordsList not set");
  EXPECT_EQ(RaisedText([&] { unset.GetItemP(0); }), "Start point of TRecordsList not set");
  unset.SetStart(recs + 1);
  EXPECT_EQ(unset.GetItem(0).Value, 1.5);
}
