// Date and number text helpers of the engine: padded numbers, SysDate and SysTime texts,
// the unsigned 64-bit parser and the XML escape table.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/runtime/QnDates.h"

using namespace korvel::signcore;

namespace {

TEST(QnDates, IntToZeroPaddedStr) {
  struct Case {
    int32_t value;
    uint8_t width;
    const char16_t* text;
  } cases[] = {
      {7, 2, u"07"},      {2021, 4, u"2021"}, {12345, 2, u"12345"}, {70000, 2, u"4464"},
      {0, 0, u"0"},       {0, 4, u"0000"},    {-1, 2, u"65535"},    {65536, 3, u"000"},
      {-65536, 1, u"0"},  {5, 10, u"0000000005"},
  };
  // Width is a minimum digit count, and wider numbers are not cut (12345 at width 2). Values
  // outside 0..65535 keep their low 16 bits: 70000 - 65536 = 4464, -1 gives 65535, and 65536 gives
  // 0, padded to "000".
  for (const auto& c : cases)
    EXPECT_EQ(IntToZeroPaddedStr(c.value, c.width), c.text) << c.value << " width " << int(c.width);
}

TEST(QnDates, SysDateToStrAndDateTime) {
  struct Case {
    TSysDate day;
    const char16_t* text;
    double dateTime;
  } cases[] = {
      {1, u"01.01.0001", -693593.0},     {693594, u"30.12.1899", 0.0},  {738000, u"29.07.2021", 44406.0},
      {693595, u"31.12.1899", 1.0},      {59, u"28.02.0001", -693535.0}, {730179, u"29.02.2000", 36585.0},
      {730180, u"01.03.2000", 36586.0},  {730485, u"31.12.2000", 36891.0}, {146097, u"31.12.0400", -547497.0},
      {146097 + 1, u"01.01.0401", -547496.0}, {36524, u"31.12.0100", -657070.0},
      {3652059, u"31.12.9999", 2958465.0},
      // Past year 65535 the year shows its low 16 bits: day 23936167 is 1 January 65536.
      {23936166, u"31.12.65535", 23242572.0}, {23936167, u"01.01.0000", 23242573.0},
  };
  // The DateTime is the day number minus 693594, the day of 30.12.1899: 738000 - 693594 = 44406,
  // and 1 - 693594 = -693593. Days 146097 and 36524 end the years 400 and 100, which checks the
  // leap rules.
  for (const auto& c : cases) {
    EXPECT_EQ(SysDateToStr(c.day), c.text) << c.day;
    EXPECT_EQ(SysDateToDateTime(c.day), c.dateTime) << c.day;
  }
}

TEST(QnDates, DayNumberOfZeroOrBelowIsRefused) {
  // Zero, negative and INT32_MIN days all raise EConvertError, and its message ends with the day
  // in decimal.
  for (TSysDate day : {0, -1, INT32_MIN}) {
    try {
      SysDateToStr(day);
      ADD_FAILURE() << day;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid SysDate value: " + std::to_string(day));
    }
    EXPECT_THROW(SysDateToDateTime(day), EConvertError);
  }
}

TEST(QnDates, SysTimeToStrAndDateTime) {
  struct Case {
    TSysTime time;
    const char16_t* text;
  } cases[] = {
      {0, u"00:00:00.0000"},
      {863999999, u"23:59:59.9999"},
      {450305000, u"12:30:30.5000"},
      {1, u"00:00:00.0001"},
      {864000000, u"24:00:00.0000"},
      // Outside a day each part prints its low 16 bits: -1 gives parts 0, 0, 0 and -1.
      {-1, u"00:00:00.65535"},
      {-36000000, u"65535:00:00.0000"},
      {INT32_MAX, u"59:39:08.3647"},
  };
  // TSysTime counts 1/10000 second. 450305000 = 12 × 36000000 + 30 × 600000 + 30 × 10000 + 5000.
  // 864000000 prints hour 24 rather than wrapping. INT32_MAX is 214748 s plus 3647, that is 59 h
  // 39 min 8 s.
  for (const auto& c : cases) EXPECT_EQ(SysTimeToStr(c.time), c.text) << c.time;
  // The value is divided by 864000000, one day's units: 432000000 gives 0.5. Negative times
  // convert too.
  EXPECT_DOUBLE_EQ(SysTimeToDateTime(432000000), 0.5);
  EXPECT_EQ(SysTimeToDateTime(0), 0.0);
  EXPECT_EQ(SysTimeToDateTime(-864000000), -1.0);
  EXPECT_EQ(SysTimeToDateTime(864000000), 1.0);
}

TEST(QnDates, ValUInt64) {
  struct Case {
    const char16_t* text;
    uint64_t value;
    int32_t code;
  } cases[] = {
      {u"18446744073709551615", UINT64_MAX, 0},
      {u"18446744073709551616", 1844674407370955161ull, 20},
      {u"  +$ff", 255, 0},
      {u"0x1F", 31, 0},
      {u"-1", 0, 1},
      {u"+", 0, 2},
      {u"0x", 0, 3},
      {u"12x", 12, 3},
      {u"1x2", 1, 2},
      {u"", 0, 1},
      {u"   ", 0, 4},
      {u"0", 0, 0},
      {u"007", 7, 0},
      {u"x10", 16, 0},
      {u"X10", 16, 0},
      {u"0X10", 16, 0},
      {u"$FFFFFFFFFFFFFFFF", UINT64_MAX, 0},
      {u"$10000000000000000", 0x1000000000000000ull, 18},
      {u"$aBcD", 0xABCD, 0},
      {u"12 ", 12, 3},
      {u" 12", 12, 0},
      {u"\t12", 0, 1},
      {u"++1", 0, 2},
      {u"$g", 0, 2},
      {u"99999999999999999999", 9999999999999999999ull, 20},
      {u"1a", 1, 2},
  };
  for (const auto& c : cases) {
    // The code starts at -7 to prove ValUInt64 always writes it. On success the code is 0.
    // Otherwise it is the 1-based position of the first bad character, or length + 1 when the text
    // ends too soon: "+" gives 2 and "   " gives 4. The value keeps the digits read before
    // stopping, and the 20th digit that overflows gives code 20. Only spaces are skipped, so
    // "\t12" fails at position 1.
    int32_t code = -7;
    const uint64_t v = ValUInt64(c.text, code);
    EXPECT_EQ(v, c.value) << std::u16string_view(c.text).size();
    EXPECT_EQ(code, c.code) << "value " << c.value;
  }
}

TEST(QnDates, XmlEscapeTables) {
  const char16_t syms[] = {u'<', u'>', u'&', u'"', u'\''};
  const char16_t* xml[] = {u"&lt;", u"&gt;", u"&amp;", u"&quot;", u"&apos;"};
  const char* xmlAnsi[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(TSymTable[i].sym, syms[i]);
    EXPECT_EQ(TSymTable[i].xml, xml[i]);
    // The ANSI table pairs the same five characters, in the same order, with the same entities;
    // its char is widened before the comparison.
    EXPECT_EQ(static_cast<char16_t>(TSymTableAnsi[i].sym), syms[i]);
    EXPECT_EQ(TSymTableAnsi[i].xml, xmlAnsi[i]);
  }
}

}  // namespace
