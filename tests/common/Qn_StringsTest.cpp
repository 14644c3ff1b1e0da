// Text helpers and the text forms of argument-list elements and variants.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/Qn_Strings.h"

using namespace korvel;

namespace {

// PosTextEx returns the 1-based position of the first match at or after the start offset, ignoring
// case, or 0; a start past the only match, a start beyond the text, or an empty pattern all give
// 0.
TEST(Strings, SmallOperations) {
  EXPECT_EQ(PosTextEx("B", "abc", 1), 2);
  EXPECT_EQ(PosTextEx("B", "abc", 3), 0);
  EXPECT_EQ(PosTextEx("B", "abc", 4), 0);
  EXPECT_EQ(PosTextEx("bC", "ABCBC", 3), 4);
  EXPECT_EQ(PosTextEx("", "abc", 1), 0);
  // Positions count bytes, so the capital letter after the two-byte "ж" is found at 3.
  EXPECT_EQ(PosTextEx("Ж", "жЖ", 1), 3);  // only A..Z are folded

  // FetchToken hands back the text before the first separator and leaves the rest after it; with
  // no separator the whole text is returned and the source is emptied.
  std::string t = "a|b|c";
  EXPECT_EQ(FetchToken(t, "|"), "a");
  EXPECT_EQ(t, "b|c");
  t = "abc";
  EXPECT_EQ(FetchToken(t, "|"), "abc");
  EXPECT_EQ(t, "");

  // Padding only ever lengthens: a text already wider than the width comes back unchanged.
  EXPECT_EQ(PadLeftText('0', "7", 3), "007");
  EXPECT_EQ(PadLeftText('0', "1234", 3), "1234");
  EXPECT_EQ(TrimCharText("__a_b__", '_'), "a_b");
  EXPECT_EQ(TrimCharText("____", '_'), "");
  EXPECT_EQ(RemoveCharsText("a-b c-d", "- "), "abcd");
  EXPECT_EQ(IntegerToText(-12), "-12");
  // The lowest 32-bit value parses; each bad text below (empty, trailing letters, one past the
  // maximum, a hex prefix) raises EConvertError quoting the text.
  EXPECT_EQ(TextToInt("-2147483648"), INT32_MIN);
  for (const char* bad : {"", "12a", "2147483648", "0x10"}) {
    try {
      TextToInt(bad);
      // Reached only when TextToInt failed to throw.
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("\"") + bad + "\" is an invalid integer");
    }
  }
}

TEST(Strings, BooleanTexts) {
  EXPECT_EQ(BooleanToText(true), "TRUE");
  EXPECT_EQ(BooleanToText(false), "FALSE");
  // True and false texts match without regard to case, "1" and "-1" read as true and "0" as false;
  // anything else, even " 1" with its space, gives the default.
  struct Case { const char* Text; bool Default; bool Expected; } cases[] = {
      {"true", false, true}, {"TrUe", false, true}, {"1", false, true}, {"-1", false, true},
      {"false", true, false}, {"FALSE", true, false}, {"0", true, false},
      {" 1", false, false}, {" 1", true, true}, {"yes", true, true}, {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToBoolean(c.Text, c.Default), c.Expected) << c.Text;
}

TEST(Strings, EscapingRoundTripsAndKeepsBrokenEscapes) {
  // The escape character itself is always escaped, as %25, though it is not in the set; each
  // escape is two uppercase hex digits.
  EXPECT_EQ(EscapeText("50% <a>", "<>", '%'), "50%25 %3Ca%3E");
  EXPECT_EQ(EscapeText("\x01\xff", std::string_view("\x01\xff", 2), '%'), "%01%FF");
  // "%%" yields one "%", lowercase hex is accepted, and an escape lacking two hex digits is kept
  // as written; "%%41" gives "%41" because the doubled mark is consumed first.
  struct Case { const char* In; const char* Out; } cases[] = {
      {"%%", "%"}, {"%41%4a", "AJ"}, {"%4", "%4"}, {"%G1", "%G1"}, {"end%", "end%"}, {"%%41", "%41"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeText(c.In, '%', 1), c.Out) << c.In;
  // The third argument is a 1-based start, and text before it is dropped: from 3, "ab%41" gives
  // "A".
  EXPECT_EQ(UnescapeText("ab%41", '%', 3), "A");
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  // All 256 bytes plus a trailing "%%x" survive a round trip whether the set is empty, small or
  // every byte.
  for (std::string_view set : {std::string_view(""), std::string_view("\"'#$&<>"), std::string_view(all)})
    EXPECT_EQ(UnescapeText(EscapeText(all + "%%x", set, '%'), '%', 1), all + "%%x");
}

TEST(Strings, ReplacingAndSpans) {
  // With false both "X" and "x" are replaced, with true only "x"; matches are taken left to right
  // without overlap, so "xxxx" becomes "yy"; a start of 2 spares the first "x"; an empty pattern
  // changes nothing.
  EXPECT_EQ(ReplaceAllText("aXbxc", "x", "--", 1, false), "a--b--c");
  EXPECT_EQ(ReplaceAllText("aXbxc", "x", "--", 1, true), "aXb--c");
  EXPECT_EQ(ReplaceAllText("xxxx", "xx", "y", 1, true), "yy");
  EXPECT_EQ(ReplaceAllText("x.x.x", "x", "", 2, true), "x..");
  EXPECT_EQ(ReplaceAllText("abc", "", "z", 1, true), "abc");

  // Only the first span, marks included, is replaced, so "#Fmiddle#F" goes and the later "#Fc#F"
  // stays.
  std::string t = "a#Fmiddle#Fb#Fc#F";
  ReplaceBetweenMarks(t, "#F", "#F", true, "");
  EXPECT_EQ(t, "ab#Fc#F");
  t = "x<B>y</b>z";
  // False matches the marks without regard to case; with true, "<b>" never matches "<B>", so the
  // text is left alone.
  ReplaceBetweenMarks(t, "<b>", "</B>", false, "-");
  EXPECT_EQ(t, "x-z");
  t = "x<B>y</b>z";
  ReplaceBetweenMarks(t, "<b>", "</b>", true, "-");
  EXPECT_EQ(t, "x<B>y</b>z");

  // In "x%Date%y" the content runs from position 3 to 6, and pos and endPos come back as those
  // bounds; starting past the closing mark finds no pair, so both reset to 0, as they do for an
  // unclosed start mark.
  const std::string text = "x%Date%y";
  int32_t pos = 1, endPos = 0;
  EXPECT_EQ(ExtractBetween(text, "%", "%", pos, endPos), "Date");
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(endPos, 6);
  pos = endPos + 1 + 1;
  EXPECT_EQ(ExtractBetween(text, "%", "%", pos, endPos), "");
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(endPos, 0);
  pos = 1;
  EXPECT_EQ(ExtractBetween("a[open", "[", "]", pos, endPos), "");
  EXPECT_EQ(endPos, 0);
}

TEST(Strings, PrefixEveryLine) {
  // A trailing separator gets no prefixed empty line after it, yet empty lines between separators
  // are prefixed; an empty prefix or separator leaves the text unchanged.
  EXPECT_EQ(PrefixEveryLine("a\r\nb", "> ", "\r\n"), "> a\r\n> b");
  EXPECT_EQ(PrefixEveryLine("a\r\nb\r\n", "> ", "\r\n"), "> a\r\n> b\r\n");
  EXPECT_EQ(PrefixEveryLine("\r\n\r\n", "#", "\r\n"), "#\r\n#\r\n");
  EXPECT_EQ(PrefixEveryLine("a", "", "\r\n"), "a");
  EXPECT_EQ(PrefixEveryLine("a", "#", ""), "a");
}

// TThing is a minimal published class whose StaticClassInfo names it "TThing" with TObject as
// parent, so object and class-info texts show that name.
class TThing : public TObject {
  KORVEL_PUBLISHED_CLASS()
};
const TClassInfo& TThing::StaticClassInfo() {
  static const TClassInfo info("TThing", &TObject::StaticClassInfo());
  return info;
}

// The snprintf width is a minimum, so a full address prints more than the given digits, in
// uppercase, as VarRecToText prints pointers.
std::string Hex(const void* p, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// Doubles print with fewer digits than a round trip needs (0.1 + 0.2 shows as 0.3) and an
// uppercase exponent without padding; a currency of 123450 reads as 12.345; an object shows its
// class name and address.
TEST(Strings, ArgumentListElementsAsText) {
  TThing thing;
  const TObject* none = nullptr;
  int local = 0;
  struct Case { TVarRec Value; std::string Expected; } cases[] = {
      {int32_t(-5), "-5"},
      {true, "TRUE"},
      {false, "FALSE"},
      {'Z', "Z"},
      {char16_t(0x0416), "Ж"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.3"},
      {1e20, "1E20"},
      {-2.5e-7, "-2.5E-7"},
      {TCurrency{123450}, "12.345"},
      {TCurrency{-70000}, "-7"},
      {int64_t(-9000000000), "-9000000000"},
      {uint64_t(18446744073709551615ULL), "18446744073709551615"},
      {"text", "text"},
      {std::string("8-bit"), "8-bit"},
      {u"Привет", "Привет"},
      {static_cast<const void*>(&local), Hex(&local, 4)},
      {none, "0000"},
      {static_cast<const TObject*>(&thing), "TThing(" + Hex(&thing, 4) + ")"},
      {&TThing::StaticClassInfo(), "TThing"},
      {TVarRec::Interface(reinterpret_cast<const void*>(uintptr_t(0xAB))), "000000AB"},
      {Variant(int32_t(7)), "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(VarRecToText(c.Value), c.Expected);
  EXPECT_EQ(VarRecToText(static_cast<const void*>(nullptr)), "0000");
}

TEST(Strings, VariantsAsText) {
  // Empty and null give "", a currency of 5 gives 0.0005, and dates print as yyyy.mm.dd
  // hh:nn:ss:zzz even before 1899-12-30.
  struct Case { Variant Value; std::string Expected; } cases[] = {
      {Variant(), ""},
      {Variant::Null(), ""},
      {Variant::OfType(varSmallint, int64_t(-3)), "-3"},
      {Variant::OfType(varByte, int64_t(255)), "255"},
      {Variant(uint32_t(4000000000u)), "4000000000"},
      {Variant(uint64_t(18446744073709551615ULL)), "18446744073709551615"},
      {Variant::OfType(varSingle, 0.5), "0.5"},
      {Variant(1234567.125), "1234567.125"},
      {Variant(TCurrency{5}), "0.0005"},
      {Variant::Date(DateTimeFromParts(2023, 1, 2, 3, 4, 5, 6)), "2023.01.02 03:04:05:006"},
      {Variant::Date(DateTimeFromParts(1899, 12, 30, 0, 0, 0, 0)), "1899.12.30 00:00:00:000"},
      {Variant::Date(DateTimeFromParts(1800, 3, 1, 23, 59, 59, 999)), "1800.03.01 23:59:59:999"},
      {Variant(u"Текст"), "Текст"},
      {Variant("plain"), "plain"},
      {Variant(true), "TRUE"},
      {Variant(false), "FALSE"},
      {Variant::OfType(varDispatch, int64_t(0)), "IDispatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VariantToText(c.Value), c.Expected) << c.Value.VarType();
    // Taking the text gives the same text; a text value is emptied, others stay as they were.
    Variant taken = c.Value;
    EXPECT_EQ(taken.TakeText(), c.Expected) << c.Value.VarType();
    // Only text variants are emptied by TakeText; every other type keeps its type.
    EXPECT_EQ(taken.VarType(), c.Value.IsText() ? varEmpty : c.Value.VarType());
  }

  // Variants with no text form raise EVariantError whose message ends with the type name and code
  // in parentheses.
  struct Bad { Variant Value; std::string Tail; } bad[] = {
      {Variant::OfType(varError, int64_t(0)), "Error (10)"},
      {Variant::OfType(varUnknown, int64_t(0)), "Unknown (13)"},
      {Variant::OfType(varDecimal, int64_t(0)), "Decimal (14)"},
      {Variant(std::vector<Variant>{Variant(1)}), "Array of Variant (8204)"},
  };
  for (const auto& b : bad) {
    try {
      VariantToText(b.Value);
      ADD_FAILURE() << b.Tail;
    } catch (const EVariantError& e) {
      const std::string m = e.Message();
      // Guards the substr below against a message shorter than the expected tail.
      ASSERT_GE(m.size(), b.Tail.size());
      EXPECT_EQ(m.substr(m.size() - b.Tail.size()), b.Tail) << m;
    }
  }
}

TEST(Strings, VariantConversions) {
  // Boolean text matches without regard to case, and other numeric text counts as true when
  // nonzero; text that is neither raises.
  EXPECT_TRUE(Variant("TRUE").ToBoolean());
  EXPECT_FALSE(Variant("False").ToBoolean());
  EXPECT_TRUE(Variant("2").ToBoolean());
  EXPECT_EQ(Variant("42").ToInt64(), 42);
  EXPECT_EQ(Variant(2.5).ToInt64(), 2);  // to even
  EXPECT_DOUBLE_EQ(Variant("1e3").ToDouble(), 1000.0);
  EXPECT_THROW(Variant("abc").ToInt64(), EVariantError);
  EXPECT_THROW(Variant("maybe").ToBoolean(), EVariantError);
  // A surrogate pair becomes one four-byte UTF-8 sequence, and a stray byte in UTF-8 becomes
  // U+FFFD.
  EXPECT_EQ(Variant(std::u16string(u"\U0001F600")).ToText(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(platform::Utf8ToUtf16("\xF0\x9F\x98\x80\xFF"), std::u16string(u"\U0001F600\uFFFD"));
}

}  // namespace
