#include "common/Qn_JSONUtils.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/Qn_Utils.h"
#include "platform/TextCodec.h"

namespace korvel {

nlohmann::ordered_json ParseJSONString(const std::string& Text) {
  try {
    return nlohmann::ordered_json::parse(Text, nullptr, true, true);
  } catch (const nlohmann::json::exception& e) {
    throw EJSONParser(e.what());
  }
}

bool FindJSONMember(const nlohmann::ordered_json& Object, const std::string& Name,
                    const nlohmann::ordered_json*& Value) {
  Value = nullptr;
  if (!Object.is_object()) return false;
  const auto it = Object.find(Name);
  if (it == Object.end()) return false;
  Value = &*it;
  return true;
}

std::string JSONValueAsText(const nlohmann::ordered_json& Value) {
  switch (Value.type()) {
    case nlohmann::ordered_json::value_t::string:
      return Value.get_ref<const std::string&>();
    case nlohmann::ordered_json::value_t::boolean:
      return Value.get<bool>() ? "True" : "False";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return Value.dump();
    case nlohmann::ordered_json::value_t::null:
      throw EConvertError("Cannot convert data from Null value");
    case nlohmann::ordered_json::value_t::array:
      throw EConvertError("Cannot convert data from array value");
    default:
      throw EConvertError("Cannot convert data from object value");
  }
}

bool JSONArrayToStrings(const nlohmann::ordered_json& Array, std::vector<std::string>& List) {
  List.clear();
  if (!Array.is_array()) throw EInvalidCast("Invalid type cast");
  bool result = true;
  for (const auto& element : Array) {
    if (!element.is_object()) throw EInvalidCast("Invalid type cast");
    if (element.size() == 1) {
      const auto it = element.begin();
      List.push_back(it.key() + "=" + JSONValueAsText(it.value()));
    } else if (element.size() == 2) {
      auto it = element.begin();
      std::string line = JSONValueAsText(it.value()) + "=";
      ++it;
      List.push_back(line + JSONValueAsText(it.value()));
    } else {
      result = false;
    }
  }
  return result;
}

std::u16string JSONEscapeString(const std::u16string& Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t extra = 0;
  for (const char16_t c : Text) {
    if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == u'"' || c == u'/' || c == u'\\')
      extra += 1;
    else if (c < 32 || c > 127)
      extra += 5;
  }
  if (extra == 0) return Text;
  std::u16string out;
  out.reserve(Text.size() + extra);
  for (const char16_t c : Text) {
    switch (c) {
      case 8: out += u"\\b"; break;
      case 9: out += u"\\t"; break;
      case 10: out += u"\\n"; break;
      case 12: out += u"\\f"; break;
      case 13: out += u"\\r"; break;
      case u'"':
      case u'/':
      case u'\\':
        out += u'\\';
        out += c;
        break;
      default:
        if (c < 32 || c > 127) {
          out += u"\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += static_cast<char16_t>(kHex[(c >> shift) & 0xF]);
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

// The escaped length of an ASCII character: 2 for the short escapes, 6 for the other
// control characters, 1 for the rest.
size_t EscapedAsciiLength(unsigned char c) {
  if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == '"' || c == '/' || c == '\\') return 2;
  return c < 32 ? 6 : 1;
}

// The end of the run of bytes above 127 that starts at From.
size_t NonAsciiRunEnd(std::string_view Text, size_t From) {
  while (From < Text.size() && static_cast<unsigned char>(Text[From]) > 127) ++From;
  return From;
}

void AppendUnicodeEscape(char16_t c, std::string& Out) {
  static const char kHex[] = "0123456789ABCDEF";
  Out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) Out += kHex[(c >> shift) & 0xF];
}

// Where a part of a text may end: at a byte that the UTF-8 decoder starts a character at
// whatever came before. No sequence takes in a byte that is not a continuation byte, nor
// a continuation byte behind three others (a sequence has at most four bytes).
bool CharacterBoundary(std::string_view Text, size_t At) {
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(Text[i]) & 0xC0) == 0x80; };
  if (At == 0 || At >= Text.size() || !continuation(At)) return true;
  return At >= 3 && continuation(At - 1) && continuation(At - 2) && continuation(At - 3);
}

// The end of the part of at least MaxIn bytes (fewer at the text's end) from From.
size_t PartEnd(std::string_view Text, size_t From, size_t MaxIn) {
  size_t end = From + std::min(Text.size() - From, std::max<size_t>(MaxIn, 1));
  while (!CharacterBoundary(Text, end)) ++end;
  return end;
}

}  // namespace

// Bytes above 127 only ever form characters among themselves, so each run of them is
// converted on its own, as the whole text's UTF-16 form would have it; a long run in parts
// cut between characters, so that no UTF-16 copy of it is made whole.
size_t JSONEscapedUtf8Length(std::string_view Text) {
  constexpr size_t kRunPart = 64 * 1024;
  size_t length = 0;
  for (size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (c <= 127) {
      length += EscapedAsciiLength(c);
      ++i;
      continue;
    }
    const size_t end = std::min(NonAsciiRunEnd(Text, i), PartEnd(Text, i, kRunPart));
    length += 6 * platform::Utf8ToUtf16(Text.substr(i, end - i)).size();
    i = end;
  }
  return length;
}

size_t JSONEscapedBase64Length(std::string_view Data) {
  const auto* p = reinterpret_cast<const unsigned char*>(Data.data());
  const size_t n = Data.size();
  size_t slashes = 0;  // the six-bit groups of 63, which are written "/"
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t group = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    slashes += ((group >> 18) & 63) == 63;
    slashes += ((group >> 12) & 63) == 63;
    slashes += ((group >> 6) & 63) == 63;
    slashes += (group & 63) == 63;
  }
  if (i < n) {
    // The last one or two bytes: their two or three groups, then "=" padding.
    const uint32_t group = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0);
    slashes += ((group >> 18) & 63) == 63;
    slashes += ((group >> 12) & 63) == 63;
    if (i + 1 < n) slashes += ((group >> 6) & 63) == 63;
  }
  return (n + 2) / 3 * 4 + slashes;
}

size_t JSONEscapedUtf16PairsLength(std::string_view Data) {
  size_t length = 0;
  for (size_t i = 0; i + 2 <= Data.size(); i += 2) {
    const auto low = static_cast<unsigned char>(Data[i]), high = static_cast<unsigned char>(Data[i + 1]);
    length += high == 0 && low <= 127 ? EscapedAsciiLength(low) : 6;
  }
  return length;
}

size_t AppendJSONEscapedUtf8Part(std::string_view Text, size_t From, size_t MaxIn, std::string& Out) {
  if (From >= Text.size()) return Text.size();
  const size_t end = PartEnd(Text, From, MaxIn);
  AppendJSONEscapedUtf8(Text.substr(From, end - From), Out);
  return end;
}

void AppendJSONEscapedUtf8(std::string_view Text, std::string& Out) {
  for (size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (c > 127) {
      const size_t end = NonAsciiRunEnd(Text, i);
      for (char16_t unit : platform::Utf8ToUtf16(Text.substr(i, end - i))) AppendUnicodeEscape(unit, Out);
      i = end;
      continue;
    }
    // A run of characters that need no escape goes over in one piece.
    size_t run = i;
    while (run < Text.size() && EscapedAsciiLength(static_cast<unsigned char>(Text[run])) == 1 &&
           static_cast<unsigned char>(Text[run]) <= 127)
      ++run;
    if (run > i) {
      Out.append(Text.data() + i, run - i);
      i = run;
      continue;
    }
    switch (c) {
      case 8: Out += "\\b"; break;
      case 9: Out += "\\t"; break;
      case 10: Out += "\\n"; break;
      case 12: Out += "\\f"; break;
      case 13: Out += "\\r"; break;
      case '"':
      case '/':
      case '\\':
        Out += '\\';
        Out += static_cast<char>(c);
        break;
      default: AppendUnicodeEscape(c, Out);
    }
    ++i;
  }
}

void TakeJSONEscapedUtf8(std::string Text, std::string& Out) {
  constexpr size_t kStep = size_t(4) << 20;
  const char* released = Text.data();
  for (size_t i = 0; i < Text.size();) {
    // A piece ends before an ASCII character: a character's bytes stay in one piece.
    size_t end = std::min(Text.size(), i + kStep);
    while (end < Text.size() && static_cast<unsigned char>(Text[end]) > 127) ++end;
    AppendJSONEscapedUtf8(std::string_view(Text).substr(i, end - i), Out);
    released = ReleaseReadPages(released, Text.data() + end);
    i = end;
  }
}

}  // namespace korvel
