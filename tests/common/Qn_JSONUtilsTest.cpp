#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Qn_JSONUtils.h"
#include "common/Qn_MimeCode.h"
#include "platform/TextCodec.h"

using namespace korvel;

TEST(JSONUtils, ArrayToNameValueLines) {
  struct Case {
    const char* Json;
    bool Result;
    std::vector<std::string> Lines;
  } cases[] = {
      {R"([{"a": 1}, {"name": "x", "value": "y"}])", true, {"a=1", "x=y"}},
      {R"([{"a": 1}, {}, {"b": true}])", false, {"a=1", "b=True"}},
      {R"([{"a": 1, "b": 2, "c": 3}, {"k": "v"}])", false, {"k=v"}},
      {R"([{"zz": "second", "aa": "first"}, {"f": 1.5}, {"n": false}])", true, {"second=first", "f=1.5", "n=False"}},
      {"[]", true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list{"old"};
    EXPECT_EQ(JSONArrayToStrings(ParseJSONString(c.Json), list), c.Result) << c.Json;
    EXPECT_EQ(list, c.Lines) << c.Json;
  }
}

TEST(JSONUtils, ArrayToStringsRaisesForValuesWithoutText) {
  struct Case { const char* Json; const char* Class; const char* Message; } cases[] = {
      {R"([{"a": 1}, 5])", "EInvalidCast", "Invalid type cast"},
      {R"([{"a": 1}, {"b": null}])", "EConvertError", "Cannot convert data from Null value"},
      {R"([{"a": 1}, {"b": [1]}])", "EConvertError", "Cannot convert data from array value"},
      {R"([{"a": 1}, {"b": {"c": 1}}])", "EConvertError", "Cannot convert data from object value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list;
    try {
      JSONArrayToStrings(ParseJSONString(c.Json), list);
      ADD_FAILURE() << "no error for " << c.Json;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.Class);
      EXPECT_STREQ(e.what(), c.Message);
    }
    EXPECT_EQ(list, std::vector<std::string>{"a=1"}) << "lines before the failure stay";
  }
}

TEST(JSONUtils, EscapeString) {
  struct Case { std::u16string In, Out; } cases[] = {
      {u"", u""},
      {u"plain text 123 ~", u"plain text 123 ~"},
      {u"a\"b/c\\d\ne", u"a\\\"b\\/c\\\\d\\ne"},
      {u"\b\t\f\r", u"\\b\\t\\f\\r"},
      {std::u16string(u"\x00\x01\x0B\x1F", 4), u"\\u0000\\u0001\\u000B\\u001F"},
      {u"\x7F", u"\x7F"},
      {u"\u0410", u"\\u0410"},
      {u"\u00E9\uFFFF", u"\\u00E9\\uFFFF"},
      {u"\U0001F600", u"\\uD83D\\uDE00"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONEscapeString(c.In), c.Out);
}

// UTF-8 text escaped straight to ASCII: exactly what escaping its UTF-16 form gives, for
// every escape, characters of two to four bytes, and ill-formed sequences (each one
// replacement character, as the UTF-16 form has it), also beside ASCII characters.
TEST(JSONUtils, EscapedUtf8IsTheEscapedUtf16Form) {
  const std::string cases[] = {
      "",
      "plain text 123 ~\x7F",
      "a\"b/c\\d\ne\b\t\f\r",
      std::string("\x00\x01\x0B\x1F", 4),
      "\xD0\x96 \xC3\xA9\xEF\xBF\xBF \xF0\x9F\x98\x80",
      "\xFF",                      // a byte no character starts with
      "\xD0",                      // a character cut short at the end
      "\xD0" "a\xE2\x82z",            // cut short before ASCII
      "\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80",  // overlong, surrogate, above U+10FFFF
      "\xE2\x82\xAC\xE2\x82",          // a whole character, then a cut one
  };
  for (const std::string& c : cases) {
    const std::u16string wide = JSONEscapeString(platform::Utf8ToUtf16(c));
    const std::string expected(wide.begin(), wide.end());  // the escaped form is ASCII
    std::string out = "head:";
    AppendJSONEscapedUtf8(c, out);
    EXPECT_EQ(out, "head:" + expected) << c;
    EXPECT_EQ(JSONEscapedUtf8Length(c), expected.size()) << c;
    std::string taken;
    TakeJSONEscapedUtf8(c, taken);
    EXPECT_EQ(taken, expected) << c;
  }
}

// A large text moved in is escaped a few megabytes at a time: characters whose bytes lie
// across a piece's edge stay whole.
TEST(JSONUtils, EscapingAMovedLargeTextKeepsCharactersWhole) {
  const size_t piece = size_t(4) << 20;
  std::string text;
  for (size_t edge : {piece, 2 * piece + 1}) {
    text.append(edge - 1 - text.size(), 'a');
    text += "\xF0\x9F\x98\x80/\xD0\x96";  // four bytes across the edge, an escape, two bytes
  }
  text += "\xE2\x82";  // cut short at the very end
  const std::u16string wide = JSONEscapeString(platform::Utf8ToUtf16(text));
  const std::string expected(wide.begin(), wide.end());
  std::string out;
  out.reserve(JSONEscapedUtf8Length(text));
  std::string moved = text;
  TakeJSONEscapedUtf8(std::move(moved), out);
  EXPECT_TRUE(out == expected);
  EXPECT_EQ(out.size(), expected.size());
}

// A text escaped in parts of any size, each part ending between characters, gives what it
// gives escaped whole, also where a part would cut a character, an ill-formed sequence or
// a long run of continuation bytes; the length of a long run of bytes above 127 is read in
// parts too.
TEST(JSONUtils, EscapingInPartsGivesTheWholeEscape) {
  std::string text = "a\xF0\x9F\x98\x80/\xD0\x96\xE2\x82\xAC\xE2\x82z\xC0\xAF\x01\"";
  text += std::string(9, '\x80') + "\xF4\x8F\xBF\xBF" + std::string(5, '\xBF') + "\xD0";
  const std::u16string wide = JSONEscapeString(platform::Utf8ToUtf16(text));
  const std::string expected(wide.begin(), wide.end());
  for (size_t part = 1; part <= 9; ++part) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
      const size_t next = AppendJSONEscapedUtf8Part(text, at, part, out);
      ASSERT_GT(next, at);
      ASSERT_LE(next, at + part + 3) << "a part ends within three bytes of its size";
      at = next;
    }
    EXPECT_EQ(out, expected) << "parts of " << part;
  }
  // A run of bytes above 127 longer than the parts the length is read in.
  std::string run;
  for (int i = 0; i < 40000; ++i) run += "\xD0\x96\x80";
  const std::u16string runWide = JSONEscapeString(platform::Utf8ToUtf16(run));
  EXPECT_EQ(JSONEscapedUtf8Length(run), runWide.size());
}

TEST(JSONUtils, ParseAndFindMember) {
  const auto json = ParseJSONString("{\"Name\": \"v\", /* note */ \"b\": 2}");
  const nlohmann::ordered_json* value = nullptr;
  EXPECT_TRUE(FindJSONMember(json, "Name", value));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, "v");
  EXPECT_FALSE(FindJSONMember(json, "name", value));
  EXPECT_EQ(value, nullptr);
  EXPECT_FALSE(FindJSONMember(ParseJSONString("[1]"), "Name", value));
  EXPECT_EQ(json.begin().key(), "Name");

  for (const char* bad : {"{\"a\": }", "", "[1,"}) {
    try {
      ParseJSONString(bad);
      ADD_FAILURE() << "parsed " << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), "EJSONParser");
    }
  }
}

// The escaped length of data's Base64 text, measured without making it: every length's
// padding, and "/" (escaped as two characters) in every place of a group.
TEST(JSONUtils, EscapedBase64LengthIsThatOfTheTextMade) {
  std::vector<std::string> cases = {"", std::string(1, '\xFF'), std::string(2, '\xFF'), std::string(3, '\xFF'),
                                    std::string(4, '\xFF'), "\x03\xF0\x3F", "\x00\x0F\xFF", "\xFC", "\x0F\xC0"};
  std::string all;
  for (int i = 0; i < 1000; ++i) all += static_cast<char>(i * 131 % 256);
  for (size_t n = 0; n < 8; ++n) cases.push_back(all.substr(n));
  for (const std::string& c : cases)
    EXPECT_EQ(JSONEscapedBase64Length(c), JSONEscapedUtf8Length(EncodeMimeString(c))) << c.size() << " bytes";
}

// The escaped length of the text whose UTF-16 units a buffer holds as byte pairs, measured
// without making it, is that of the text made from those units: ASCII with its short and
// long escapes, units above 127 and above 255, a surrogate pair, lone surrogates of each
// half, units with a low byte of an ASCII character, an odd byte at the end.
TEST(JSONUtils, EscapedUtf16PairsLengthIsThatOfTheTextMade) {
  auto pairs = [](const std::u16string& Units) {
    std::string bytes;
    for (char16_t u : Units) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    return bytes;
  };
  const std::u16string units = u"A\"/\\\b\t\n\f\r\x01\x1F\x7F\x80\xFF\x100\x4141\x0436\xD83D\xDE00\xDC00\xD800x\xFFFF";
  std::vector<std::string> cases = {"", "A", pairs(units), pairs(units) + "Z", pairs(std::u16string(1000, u'\xD800'))};
  for (size_t i = 0; i < units.size(); ++i) cases.push_back(pairs(units.substr(i, 1)));
  for (const std::string& c : cases) {
    std::u16string made(c.size() / 2, u'\0');
    for (size_t i = 0; i < made.size(); ++i)
      made[i] = static_cast<char16_t>(static_cast<unsigned char>(c[2 * i]) | static_cast<unsigned char>(c[2 * i + 1]) << 8);
    EXPECT_EQ(JSONEscapedUtf16PairsLength(c), JSONEscapedUtf8Length(platform::Utf16ToUtf8(made))) << c.size() << " bytes";
  }
}
