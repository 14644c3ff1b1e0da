// The command parser passes over values it does not read without building them. These
// tests check that this changes nothing: every body is parsed once as it is and once with
// an empty comment after each opening bracket (which the parser ignores as JSON, but which
// makes it read every value in full), and both must give the same outcome and the same
// command; a body that is no JSON must be refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "host/U_HostIntf_Parser.h"

using namespace korvel;

namespace {

// The body with "/**/" after every opening bracket outside strings and comments.
std::string ReadInFull(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    out += c;
    if (c == '"') {
      for (++i; i < Text.size(); ++i) {
        out += Text[i];
        if (Text[i] == '\\' && i + 1 < Text.size()) out += Text[++i];
        else if (Text[i] == '"') break;
      }
    } else if (c == '/' && i + 1 < Text.size() && (Text[i + 1] == '*' || Text[i + 1] == '/')) {
      const std::string end = Text[i + 1] == '*' ? "*/" : "\n";
      const size_t stop = Text.find(end, i + 2);
      const size_t last = stop == std::string::npos ? Text.size() : stop + end.size();
      out.append(Text, i + 1, last - i - 1);
      i = last - 1;
    } else if (c == '[' || c == '{') {
      out += "/**/";
    }
  }
  return out;
}

struct TOutcome {
  int Result = 0;  // 1 parsed, 0 refused, -1 raised
  TGUID ID;
  std::string Plugin, Method;
  std::vector<std::string> Params;
  bool operator==(const TOutcome&) const = default;
};

TOutcome ParseCommand(const std::string& Text) {
  TOutcome outcome;
  TwsCommand command(nullptr);
  try {
    outcome.Result = command.Parse(Text) ? 1 : 0;
  } catch (const std::exception&) {
    outcome.Result = -1;
  }
  outcome.ID = command.ID;
  outcome.Plugin = command.Plugin;
  outcome.Method = command.Method;
  outcome.Params = command.Params;
  return outcome;
}

std::string Printable(const std::string& Text) {
  std::string out;
  for (const unsigned char c : Text.substr(0, 300)) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Checks one body both ways, and that a body that is no JSON is refused.
void CheckBody(const std::string& Text) {
  const TOutcome direct = ParseCommand(Text);
  const TOutcome full = ParseCommand(ReadInFull(Text));
  EXPECT_TRUE(direct == full) << "body: " << Printable(Text) << "\nresults " << direct.Result << " / "
                              << full.Result;
  if (!nlohmann::json::accept(Text, true)) {
    EXPECT_EQ(direct.Result, 0) << "body: " << Printable(Text);
  }
}

const std::string kHead = R"({"ID":"{00000000-0000-0000-0000-000000000001}","Method":"M",)";

// Bodies with Value where the parser does not read it: a top-level member, a Params element
// that is an array, and a third member of an element.
std::vector<std::string> Placed(const std::string& Value) {
  return {kHead + R"("Params":[{"a":"b"}],"N":[)" + Value + "]}",
          kHead + R"("Params":[[)" + Value + R"(],{"a":"b"}]})",
          kHead + R"("Params":[{"a":"b","c":"d","e":[)" + Value + "]}]}",
          kHead + R"("Params":[{"a":{"x":)" + Value + R"(},"c":"d"}]})",
          "[" + Value + "]"};
}

}  // namespace

TEST(CommandParse, UnreadValuesAreCheckedAsTheyWereRead) {
  const std::string nested509 = std::string(509, '[') + std::string(509, ']');
  const std::string nested510 = std::string(510, '[') + std::string(510, ']');
  const std::vector<std::string> values = {
      "1", "-0", "0.5e-3", "1E+2", "123456789012345678901234567890", "-1.5e307", "1e308", "1e309", "9e999",
      "0.00001e310", std::string(299, '9'), std::string(301, '9'), std::string(400, '9') + ".5", "1e00001",
      "1e-99999", "01", "-01", "1.", ".5", "-", "-a", "1e", "1e+", "1E-", "+1", "1.e5", "0x10", "NaN",
      "Infinity", "-Infinity", "1 2", "1,", ",1", "tru", "true", "false", "null", "nul", "True", "nullx",
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0041\u00e9\uD83D\uDE00")", R"("\uD83D")", R"("\uDE00")",
      R"("\uD83D\u0041")", R"("\uD83Dx")", R"("\u12G4")", R"("\u12")", R"("\x")", R"("\)", "\"a", "\"\x01\"",
      "\"\x1F\"", "\"\x7F\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\xA0\x80\"",
      "\"\xE0\x9F\xBF\"", "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x90\x80\x80\"",
      "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\xFF\"", "\"\x80\"", "\"\xE1\x80\"", "[]", "{}", "[ ]", "{ }", "[1,]", "[,]", "{\"a\":1,}",
      "{\"a\" 1}", "{1:2}", "{\"a\":}", "{\"a\":1 \"b\":2}", "[[[]]]", "[{\"a\":[{\"b\":null}]}]", "[}", "{]",
      "[", "]", "}", "{", "/* c */ 1", "1 // c\n", "[1 /* c */, 2]", "/ 1", "/* open", "\t\r\n 1 \t\r\n",
      "\v1", "\f1", "\"\t\"", nested509, nested510,
  };
  for (const auto& value : values)
    for (const auto& body : Placed(value)) CheckBody(body);
  // Nesting to the limit and one past it, where the parser passes over a value.
  for (size_t depth = 508; depth <= 513; ++depth) {
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    CheckBody(kHead + R"("Params":[],"N":)" + nested + "}");
    CheckBody(kHead + R"("Params":[)" + nested + "]}");
    CheckBody(kHead + R"("Params":[{"a":"b","c":)" + nested + "}]}");
    CheckBody(nested);
  }
  // Bodies whose unread parts end early or are followed by more.
  for (const char* tail : {"", " ", "x", "]", "}", "]}", "} x", "}}", "} /* c */", "} //", "}\x01"})
    CheckBody(kHead + R"("Params":[{"a":"b"}],"N":[1,[2,{"k":"v"}]])" + std::string(tail));
}

TEST(CommandParse, MutatedCommandsAreCheckedAsTheyWereRead) {
  const std::vector<std::string> seeds = {
      kHead + R"("Params":[{"a":"b"},[1,2.5e3,-0,[true,false,null]],{"n":"k","v":"1","x":[{"y":"\u00e9\n"}]}],)"
              R"("N":[1,"s\"t",{"k":[-1.5E-2,{}]},[]]})",
      kHead + R"("Params":[[[[17,17,17]]],{"a":{"b":[1,2]},"c":3}], "N" : { "x" : [ 1 , 2 ] , "y" : "\uD83D\uDE00" } })",
      kHead + R"("Params":[{"v":"é"},["\t",0.0,1e5]],"N":[[[[]]]]})",
  };
  const std::string alphabet = std::string("[]{},:\"\\-+.0123456789eEtrufalsn /*\n\x01\x7F") + "\xC3\xA9\xED\xA0\xF4\x90\x80";
  std::mt19937 random(20261215);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int round = 0; round < 4000; ++round) {
    std::string body = seeds[pick(seeds.size())];
    for (size_t edits = 1 + pick(3); edits; --edits) {
      const size_t at = pick(body.size());
      switch (pick(4)) {
        case 0: body[at] = alphabet[pick(alphabet.size())]; break;
        case 1: body.erase(at, 1); break;
        case 2: body.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        default: {
          const size_t length = 1 + pick(std::min<size_t>(12, body.size() - at));
          body.insert(pick(body.size()), body.substr(at, length));
        }
      }
      if (body.empty()) body = "{";
    }
    CheckBody(body);
  }
}
