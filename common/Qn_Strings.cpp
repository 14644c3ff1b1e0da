#include "common/Qn_Strings.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace korvel {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

// 1-based position of sub in text at or after offset, exact case; 0 when not found.
int32_t PosExact(std::string_view sub, std::string_view text, int32_t offset) {
  if (sub.empty() || offset < 1) return 0;
  size_t p = text.find(sub, static_cast<size_t>(offset - 1));
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1);
}

int32_t FindText(std::string_view sub, std::string_view text, int32_t offset, bool caseSensitive) {
  return caseSensitive ? PosExact(sub, text, offset) : PosTextEx(sub, text, offset);
}

bool TryTextToInt64(const std::string& text, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const char* b = text.data() + i;
  const char* e = text.data() + text.size();
  if (b < e && *b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

bool TryTextToInt32(const std::string& text, int32_t& out) {
  int64_t v;
  if (!TryTextToInt64(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

double TextToFloat(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  const char* first = text.data() + b;
  const char* last = text.data() + e;
  if (first < last && *first == '+') ++first;
  double v = 0;
  auto r = std::from_chars(first, last, v);
  if (first == last || r.ec != std::errc() || r.ptr != last)
    throw EConvertError("\"" + text + "\" is an invalid float");
  return v;
}

std::string HexAddress(const void* p, int minDigits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", minDigits, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

}  // namespace

int32_t PosTextEx(std::string_view subText, std::string_view text, int32_t offset) {
  if (subText.empty() || offset < 1) return 0;
  if (static_cast<int64_t>(text.size()) < static_cast<int64_t>(offset) + static_cast<int64_t>(subText.size()) - 1)
    return 0;
  const size_t last = text.size() - subText.size();
  for (size_t i = static_cast<size_t>(offset - 1); i <= last; ++i) {
    size_t k = 0;
    while (k < subText.size() && LowerAscii(text[i + k]) == LowerAscii(subText[k])) ++k;
    if (k == subText.size()) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

int32_t TextToInt(const std::string& text) {
  int32_t v;
  if (!TryTextToInt32(text, v)) throw EConvertError("\"" + text + "\" is an invalid integer");
  return v;
}

std::string IntegerToText(int32_t value) { return std::to_string(value); }

std::string FetchToken(std::string& text, std::string_view separator) {
  size_t p = separator.empty() ? std::string::npos : text.find(separator);
  if (p == std::string::npos) {
    std::string all = std::move(text);
    text.clear();
    return all;
  }
  std::string token = text.substr(0, p);
  text.erase(0, p + separator.size());
  return token;
}

std::string PadLeftText(char padChar, const std::string& text, int32_t width) {
  if (static_cast<int64_t>(text.size()) >= width) return text;
  return std::string(static_cast<size_t>(width) - text.size(), padChar) + text;
}

std::string TrimCharText(const std::string& text, char ch) {
  size_t b = text.find_first_not_of(ch);
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(ch);
  return text.substr(b, e - b + 1);
}

std::string RemoveCharsText(const std::string& text, std::string_view charSet) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (charSet.find(c) == std::string_view::npos) out += c;
  return out;
}

std::string BooleanToText(bool value) { return value ? "TRUE" : "FALSE"; }

bool TextToBoolean(const std::string& text, bool defaultValue) {
  if (SameName(text, "TRUE") || text == "1" || text == "-1") return true;
  if (SameName(text, "FALSE") || text == "0") return false;
  return defaultValue;
}

std::string PrefixEveryLine(const std::string& text, const std::string& prefix, const std::string& separator) {
  if (text.empty() || prefix.empty() || separator.empty()) return text;
  std::string out;
  size_t start = 0;
  while (true) {
    size_t p = text.find(separator, start);
    if (p == std::string::npos) {
      if (start < text.size()) out += prefix + text.substr(start);
      break;
    }
    out += prefix;
    out.append(text, start, p + separator.size() - start);
    start = p + separator.size();
  }
  return out;
}

std::string EscapeText(const std::string& text, std::string_view charSet, char escapeChar) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == escapeChar || charSet.find(c) != std::string_view::npos) {
      const unsigned char u = static_cast<unsigned char>(c);
      out += escapeChar;
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeText(const std::string& text, char escapeChar, int32_t startPos) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  size_t i = startPos > 1 ? static_cast<size_t>(startPos - 1) : 0;
  out.reserve(text.size());
  while (i < text.size()) {
    const char c = text[i];
    if (c == escapeChar && i + 1 < text.size()) {
      if (text[i + 1] == escapeChar) {
        out += escapeChar;
        i += 2;
        continue;
      }
      if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 3;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string ReplaceAllText(const std::string& text, std::string_view findText, std::string_view replacement,
                           int32_t startPos, bool caseSensitive) {
  if (findText.empty()) return text;
  std::vector<size_t> hits;  // 0-based starts
  int32_t p = FindText(findText, text, startPos < 1 ? 1 : startPos, caseSensitive);
  while (p > 0) {
    hits.push_back(static_cast<size_t>(p - 1));
    p = FindText(findText, text, p + static_cast<int32_t>(findText.size()), caseSensitive);
  }
  if (hits.empty()) return text;
  std::string out;
  out.reserve(text.size() + hits.size() * replacement.size());
  size_t from = 0;
  for (size_t h : hits) {
    out.append(text, from, h - from);
    out.append(replacement);
    from = h + findText.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

void ReplaceBetweenMarks(std::string& text, std::string_view startMark, std::string_view endMark,
                         bool caseSensitive, std::string_view newText) {
  const int32_t s = FindText(startMark, text, 1, caseSensitive);
  if (s <= 0) return;
  const int32_t e = FindText(endMark, text, s + static_cast<int32_t>(startMark.size()), caseSensitive);
  if (e <= 0) return;
  const size_t from = static_cast<size_t>(s - 1);
  const size_t to = static_cast<size_t>(e - 1) + endMark.size();
  text.replace(from, to - from, newText);
}

std::string ExtractBetween(const std::string& text, std::string_view startMark, std::string_view endMark,
                           int32_t& pos, int32_t& endPos) {
  if (!startMark.empty()) pos = PosTextEx(startMark, text, pos);
  if (pos <= 0) {
    endPos = 0;
    return {};
  }
  pos += static_cast<int32_t>(startMark.size());
  endPos = PosTextEx(endMark, text, pos);
  if (endPos <= 0) {
    endPos = 0;
    return {};
  }
  endPos -= 1;
  if (endPos < pos) return {};
  return text.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(endPos - pos + 1));
}

int32_t EnumValueFromText(const TTypeInfo& enumType, const std::string& text, std::string_view prefix) {
  if (text.empty()) return 0;
  std::string name = (!prefix.empty() && !StartsWithText(text, prefix)) ? std::string(prefix) + text : text;
  const int64_t v = GetEnumValue(enumType, name);
  if (v < 0) throw EPropertyConvertError("Invalid property element: \"" + name + "\"");
  return static_cast<int32_t>(v);
}

uint32_t SetFromText(const TTypeInfo& setType, const std::string& text, std::string_view prefix) {
  static const TTypeInfo kNoElements{TTypeKind::tkEnumeration, ""};
  const TTypeInfo& elements = setType.CompType ? *setType.CompType : kNoElements;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '[')) ++i;
  uint32_t bits = 0;
  auto isSep = [](char c) { return c == ' ' || c == ',' || c == ']'; };
  while (i < text.size()) {
    while (i < text.size() && isSep(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !isSep(text[i])) ++i;
    if (i == start) break;
    const int32_t ord = EnumValueFromText(elements, text.substr(start, i - start), prefix);
    // Elements at ordinal 32 and above have no bit in a 32-bit set value.
    if (ord >= 0 && ord < 32) bits |= uint32_t{1} << ord;
  }
  return bits;
}

void SetPropertyFromText(TObject& instance, std::string_view propName, const std::string& text,
                         std::string_view prefix) {
  const TPropInfo* prop = GetPropInfo(instance, propName);
  if (!prop) return;
  const TTypeInfo& type = *prop->PropType;
  switch (type.Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar: {
      int32_t v;
      SetOrdProp(instance, *prop, TryTextToInt32(text, v) ? v : 0);
      break;
    }
    case TTypeKind::tkEnumeration:
      SetOrdProp(instance, *prop, EnumValueFromText(type, text, prefix));
      break;
    case TTypeKind::tkSet:
      SetOrdProp(instance, *prop, SetFromText(type, text, prefix));
      break;
    case TTypeKind::tkFloat:
      SetFloatProp(instance, *prop, TextToFloat(text));
      break;
    case TTypeKind::tkSString:
    case TTypeKind::tkAString:
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      SetStrProp(instance, *prop, text);
      break;
    case TTypeKind::tkInt64:
    case TTypeKind::tkQWord: {
      // The whole 64-bit range is read, not only 32 bits.
      int64_t v;
      SetOrdProp(instance, *prop, TryTextToInt64(text, v) ? v : 0);
      break;
    }
    default:
      break;
  }
}

TVarRec::TVarRec(char16_t v) : FKind(vtWideChar), FText(platform::Utf16ToUtf8(std::u16string(1, v))) {}
TVarRec::TVarRec(const char16_t* v) : FKind(vtUnicodeString), FText(v ? platform::Utf16ToUtf8(v) : std::string()) {}
TVarRec::TVarRec(const std::u16string& v) : FKind(vtUnicodeString), FText(platform::Utf16ToUtf8(v)) {}

TVarRec TVarRec::Interface(const void* v) {
  TVarRec r(v);
  r.FKind = vtInterface;
  return r;
}

std::string VarRecToText(const TVarRec& v) {
  switch (v.FKind) {
    case TVarRec::vtInteger:
    case TVarRec::vtInt64:
      return std::to_string(v.FInt);
    case TVarRec::vtQWord:
      return std::to_string(v.FUInt);
    case TVarRec::vtBoolean:
      return BooleanToText(v.FInt != 0);
    case TVarRec::vtChar:
    case TVarRec::vtWideChar:
    case TVarRec::vtString:
    case TVarRec::vtUnicodeString:
      return v.FText;
    case TVarRec::vtExtended:
      return FloatToGeneralText(v.FFloat);
    case TVarRec::vtCurrency:
      return CurrencyToGeneralText(TCurrency{v.FInt});
    case TVarRec::vtPointer:
      return HexAddress(v.FPtr, 4);
    case TVarRec::vtObject:
      if (!v.FPtr) return HexAddress(nullptr, 4);
      return static_cast<const TObject*>(v.FPtr)->ClassName() + "(" + HexAddress(v.FPtr, 4) + ")";
    case TVarRec::vtClass:
      return v.FPtr ? static_cast<const TClassInfo*>(v.FPtr)->ClassName() : std::string();
    case TVarRec::vtInterface:
      return HexAddress(v.FPtr, 8);
    case TVarRec::vtVariant:
      return VariantToText(v.FVariant);
  }
  return {};
}

std::string VariantToText(const Variant& v) { return v.ToText(); }

}  // namespace korvel
