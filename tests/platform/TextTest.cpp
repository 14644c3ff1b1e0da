// The one UTF-8/UTF-16 conversion and the small text rules of platform/.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/TextBasics.h"
#include "platform/TextCodec.h"

using namespace korvel::platform;

namespace {

// Hex bytes of a text, so a failing case shows what came out.
std::string HexOf(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string HexOf(std::u16string_view s) {
  std::string out;
  char buf[8];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

struct Utf8Case {
  const char* Title;
  std::string In;
  std::u16string Out;  // the plain conversion; each U+FFFD stands for one maximal subpart
};

const std::u16string kR(1, u'\uFFFD');

const Utf8Case kUtf8Cases[] = {
    {"empty", "", u""},
    {"one byte", "A~\x7F", u"A~\x7F"},
    {"two bytes", "\xC2\x80\xD0\x96\xDF\xBF", u"\u0080\u0416\u07FF"},
    {"three bytes", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF", u"\u0800\u20AC\uFFFF"},
    {"three bytes around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
    {"four bytes", "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0001F600\U0010FFFF"},
    {"stray continuation byte", "a\x80" "b", u"a" + kR + u"b"},
    {"two stray continuation bytes", "\xBF\x80", kR + kR},
    {"lead byte without continuation", "\xC3" "a", kR + u"a"},
    {"cut two-byte sequence at the end", "a\xD0", u"a" + kR},
    {"cut three-byte sequence at the end", "a\xE2\x82", u"a" + kR},
    {"cut four-byte sequence at the end", "a\xF0\x9F\x98", u"a" + kR},
    {"cut sequence before a character", "\xE2\x82" "a", kR + u"a"},
    {"overlong slash in two bytes", "\xC0\xAF", kR + kR},
    {"overlong in three bytes", "\xE0\x80\xAF", kR + kR + kR},
    {"overlong in four bytes", "\xF0\x80\x80\xAF", kR + kR + kR + kR},
    {"encoded high surrogate", "\xED\xA0\x80", kR + kR + kR},
    {"encoded low surrogate", "\xED\xBF\xBF", kR + kR + kR},
    {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", kR + kR + kR + kR + kR + kR},
    {"above U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", kR + kR + kR + kR + kR},
    {"bytes that never start a sequence", "\xFE\xFF", kR + kR},
    {"valid text after an ill-formed part", "\xE2\x28\xA1", kR + u"(" + kR},
};

TEST(TextCodec, Utf8ToUtf16Table) {
  for (const auto& c : kUtf8Cases) {
    const std::u16string got = Utf8ToUtf16(c.In);
    EXPECT_EQ(HexOf(got), HexOf(c.Out)) << c.Title;
    const bool wellFormed = got.find(u'\uFFFD') == std::u16string::npos;
    const auto strict = Utf8ToUtf16Strict(c.In);
    EXPECT_EQ(strict.has_value(), wellFormed) << c.Title;
    if (strict) {
      EXPECT_EQ(*strict, c.Out) << c.Title;
    }
    // The replaced text is well-formed: it goes to UTF-8 and back unchanged, and well-formed
    // input comes back byte for byte.
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(got)), got) << c.Title;
    if (wellFormed) {
      EXPECT_EQ(Utf16ToUtf8(got), c.In) << c.Title;
    }
  }
}

TEST(TextCodec, Utf16ToUtf8Table) {
  const char16_t high = 0xD83D, low = 0xDE00;
  const struct {
    const char* Title;
    std::u16string In;
    std::string Out;
    bool WellFormed;
  } cases[] = {
      {"empty", u"", "", true},
      {"one to three bytes", u"A\u0416\u20AC", "A\xD0\x96\xE2\x82\xAC", true},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF", true},
      {"lone high surrogate", std::u16string{u'a', high, u'b'}, "a\xEF\xBF\xBD" "b", false},
      {"lone high surrogate at the end", std::u16string{u'a', high}, "a\xEF\xBF\xBD", false},
      {"lone low surrogate", std::u16string{low, u'a'}, "\xEF\xBF\xBD" "a", false},
      {"pair in the wrong order", std::u16string{low, high}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"two high surrogates then a low one", std::u16string{high, high, low}, "\xEF\xBF\xBD\xF0\x9F\x98\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexOf(Utf16ToUtf8(c.In)), HexOf(c.Out)) << c.Title;
    const auto strict = Utf16ToUtf8Strict(c.In);
    EXPECT_EQ(strict.has_value(), c.WellFormed) << c.Title;
    if (strict) {
      EXPECT_EQ(*strict, c.Out) << c.Title;
    }
  }
}

TEST(TextCodec, AppendUtf8OfOneCodePoint) {
  const struct {
    char32_t Code;
    std::string Out;
  } cases[] = {{0x41, "A"},
               {0xE9, "\xC3\xA9"},
               {0xFFFF, "\xEF\xBF\xBF"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"},
               {0xD800, "\xEF\xBF\xBD"},
               {0x110000, "\xEF\xBF\xBD"}};
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(c.Code, out);
    EXPECT_EQ(HexOf(out), HexOf("x" + c.Out)) << static_cast<unsigned>(c.Code);
  }
}

TEST(TextBasics, TrimTakesItsSetOffBothEnds) {
  EXPECT_EQ(Trim(std::string_view(" \t\r\n\x01 a b \x1F\x7F \0", 14)), "a b \x1F\x7F");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim(" \x01\t"), "");
  EXPECT_EQ(Trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // bytes above the blank stay
  EXPECT_EQ(Trim(u"\u0001 \u0416 \u00A0"), u"\u0416 \u00A0");
  EXPECT_EQ(Trim(u"  "), u"");
  EXPECT_EQ(Trim("\v a\tb \f", " \t\r\n"), "\v a\tb \f");
  EXPECT_EQ(Trim(" \t a\tb \r\n", " \t\r\n"), "a\tb");
  EXPECT_EQ(Trim("\t\r x \r", " \t"), "\r x \r");
  EXPECT_EQ(Trim("  ", " "), "");
}

TEST(TextBasics, AsciiLettersCompareWithoutCase) {
  EXPECT_TRUE(SameTextAscii("Content-Type", "content-TYPE"));
  EXPECT_TRUE(SameTextAscii("", ""));
  EXPECT_FALSE(SameTextAscii("abc", "abcd"));
  EXPECT_FALSE(SameTextAscii("[", "{"));                   // only letters fold
  EXPECT_FALSE(SameTextAscii("\xD0\x96", "\xD0\xB6"));     // Ж and ж are not ASCII
  EXPECT_FALSE(SameTextAscii(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  EXPECT_TRUE(SameTextAscii(u"Avest CSP", u"AVEST csp"));
  EXPECT_FALSE(SameTextAscii(u"\u0416", u"\u0436"));
  EXPECT_TRUE(StartsWithNoCase("DISK:folder", "disk:"));
  EXPECT_TRUE(StartsWithNoCase("x", ""));
  EXPECT_FALSE(StartsWithNoCase("dis", "disk:"));
  EXPECT_FALSE(StartsWithNoCase("DISC:", "disk:"));
}

}  // namespace
