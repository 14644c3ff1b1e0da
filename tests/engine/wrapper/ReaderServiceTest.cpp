// The reader list from the private pcscd of the SafeTouch tests (four vpcd devices, two
// readers each).
#include <gtest/gtest.h>

#include "BindingsTestUtil.h"
#include "engine/binding/CapiSCard.h"

namespace korvel::test {
namespace {

class ReaderService : public BindingsTest {};

TEST_F(ReaderService, ListsEveryReaderOfTheService) {
  signcore::TQnANSIStringList list;
  list.Add("stale");
  ASSERT_TRUE(signcore::IsWinSCardReady());
  ASSERT_TRUE(signcore::SCardFillReaders(list));
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.GetCount(); ++i) names.push_back(list.Get(i));
  const std::vector<std::string> expected = {"SafeTech SafeTouch 00 00",   "SafeTech SafeTouch 00 01",
                                             "SAFETECH SAFETOUCH 1 00 00", "SAFETECH SAFETOUCH 1 00 01",
                                             "Other Reader 00 00",         "Other Reader 00 01",
                                             "Comma, Reader 00 00",        "Comma, Reader 00 01"};
  EXPECT_EQ(names, expected);
  // A second listing on the library loaded once gives the same.
  ASSERT_TRUE(signcore::SCardFillReaders(list));
  EXPECT_EQ(list.GetCount(), 8);
  EXPECT_EQ(Count("CryptLoadLibrary - Start load library winscard.dll"), 1u);
}

}  // namespace
}  // namespace korvel::test
