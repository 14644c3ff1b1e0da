#include "platform/TextCodec.h"

namespace korvel::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Reads one character at Text[i]: its code point and how many bytes it takes, or
// kReplacement with the length of the maximal subpart when the sequence there is ill-formed
// (at least one byte). The allowed second bytes exclude overlong forms, surrogates and
// values above U+10FFFF, so a sequence whose bytes all fit is well-formed.
char32_t DecodeUtf8(std::string_view Text, size_t i, size_t& Length, bool& Valid) {
  const auto lead = static_cast<unsigned char>(Text[i]);
  Length = 1;
  Valid = true;
  if (lead < 0x80) return lead;
  size_t need;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    Valid = false;
    return kReplacement;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= Text.size()) {
      Valid = false;
      return kReplacement;
    }
    const auto c = static_cast<unsigned char>(Text[i + k]);
    const bool fits = k == 1 ? c >= low && c <= high : (c & 0xC0) == 0x80;
    if (!fits) {
      Valid = false;
      return kReplacement;
    }
    code = (code << 6) | (c & 0x3F);
    Length = k + 1;
  }
  return code;
}

// Both directions stop at the first ill-formed part when Strict is set (false), and
// replace it otherwise.
bool ToUtf16(std::string_view Text, bool Strict, std::u16string& Out) {
  Out.clear();
  Out.reserve(Text.size());
  for (size_t i = 0; i < Text.size();) {
    size_t length;
    bool valid;
    const char32_t code = DecodeUtf8(Text, i, length, valid);
    if (!valid && Strict) return false;
    AppendUtf16(code, Out);
    i += length;
  }
  return true;
}

bool ToUtf8(std::u16string_view Text, bool Strict, std::string& Out) {
  Out.clear();
  Out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    char32_t code = Text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (Text[i + 1] - 0xDC00);
      ++i;
    } else if (IsSurrogate(code)) {
      if (Strict) return false;
      code = kReplacement;
    }
    AppendUtf8(code, Out);
  }
  return true;
}

}  // namespace

void AppendUtf8(char32_t Code, std::string& Out) {
  if (IsSurrogate(Code) || Code > 0x10FFFF) Code = kReplacement;
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

void AppendUtf16(char32_t Code, std::u16string& Out) {
  if (IsSurrogate(Code) || Code > 0x10FFFF) Code = kReplacement;
  if (Code >= 0x10000) {
    Code -= 0x10000;
    Out += static_cast<char16_t>(0xD800 + (Code >> 10));
    Out += static_cast<char16_t>(0xDC00 + (Code & 0x3FF));
  } else {
    Out += static_cast<char16_t>(Code);
  }
}

std::u16string Utf8ToUtf16(std::string_view Text) {
  std::u16string out;
  ToUtf16(Text, false, out);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view Text) {
  std::string out;
  ToUtf8(Text, false, out);
  return out;
}

std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view Text) {
  std::u16string out;
  if (!ToUtf16(Text, true, out)) return std::nullopt;
  return out;
}

std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view Text) {
  std::string out;
  if (!ToUtf8(Text, true, out)) return std::nullopt;
  return out;
}

}  // namespace korvel::platform
