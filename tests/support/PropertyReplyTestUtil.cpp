/*
 * Checks, property by property, that an object's advance reply-length figure agrees with the
 * escaped JSON length of the text its getter really produces.
 */
#include "support/PropertyReplyTestUtil.h"

#include <gtest/gtest.h>

#include "common/Qn_JSONUtils.h"
#include "objects/QnObjectDispatcherEx.h"

namespace korvel::test {

namespace {

// Flips ASCII letter case, so "Name" becomes "nAME", and the length lookup must ignore case.
std::string OtherCase(const std::string& Name) {
  std::string other = Name;
  for (char& c : other)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return other;
}

bool IsText(TTypeKind Kind) {
  return Kind == TTypeKind::tkSString || Kind == TTypeKind::tkAString || Kind == TTypeKind::tkWString ||
         Kind == TTypeKind::tkUString;
}

}  // namespace

void ExpectReplyLengthsOfEveryProperty(TParentObject& Object, const std::string& Context,
                                       const std::set<std::string>& Untold) {
  TPropertyReplyLengths& lengths = Object;
  for (const TPropInfo* prop : Object.ClassType().Properties()) {
    SCOPED_TRACE(Context + ": " + prop->Name);
    uint64_t told = 0;
    const bool measured = lengths.PropertyReplyLength(OtherCase(prop->Name), told);
    uint64_t made = 0;
    try {
      // A getter that throws leaves made at 0.
      made = JSONEscapedUtf8Length(ResultToText(GetPropValue(Object, prop->Name, true)));
    } catch (const std::exception&) {
    }
    if (Untold.count(prop->Name)) {
      EXPECT_FALSE(measured);
      continue;
    }
    ASSERT_TRUE(measured);
    if (IsText(prop->PropType->Kind)) {
      EXPECT_EQ(told, made);
    } else {
      // A non-text bound only has to cover the reply and stay within 64.
      EXPECT_GE(told, made);
      EXPECT_LE(told, 64u);
    }
  }
}

}  // namespace korvel::test
