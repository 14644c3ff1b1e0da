#include "common/VisibleText.h"

#include <cstdio>

#include "platform/TextCodec.h"

namespace korvel {

bool IsLayoutControl(char32_t C) {
  return C < 0x20 || (C >= 0x7F && C <= 0x9F) || C == 0x061C || C == 0x200E || C == 0x200F ||
         (C >= 0x202A && C <= 0x202E) || (C >= 0x2066 && C <= 0x2069) || C == 0x2028 || C == 0x2029;
}

// The default-ignorable code points are those of the Default_Ignorable_Code_Point property
// of Unicode's DerivedCoreProperties.
bool IsInvisibleCharacter(char32_t C) {
  static constexpr struct {
    char32_t First, Last;
  } kDefaultIgnorable[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  if (IsLayoutControl(C)) return true;
  for (const auto& range : kDefaultIgnorable)
    if (C >= range.First && C <= range.Last) return true;
  return false;
}

size_t NextCodePoint(std::string_view Text, size_t Pos, char32_t& Code) {
  for (size_t len = 1; len <= 4 && Pos + len <= Text.size(); ++len) {
    const auto wide = platform::Utf8ToUtf16Strict(Text.substr(Pos, len));
    if (!wide) continue;
    if (wide->size() == 1) {
      Code = (*wide)[0];
    } else {
      Code = 0x10000 + ((static_cast<char32_t>((*wide)[0]) - 0xD800) << 10) + ((*wide)[1] - 0xDC00);
    }
    return len;
  }
  return 0;
}

std::string VisibleText(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  char hex[16];
  for (size_t i = 0; i < Text.size();) {
    char32_t code = 0;
    const size_t len = NextCodePoint(Text, i, code);
    if (len == 0) {
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(Text[i]));
      out += hex;
      ++i;
      continue;
    }
    if (IsInvisibleCharacter(code)) {
      // Each UTF-16 unit as four digits, as JSON writes it: a code point above U+FFFF
      // becomes its surrogate pair, so that no digit of the text joins the escape.
      const auto unit = [&](unsigned Unit) {
        std::snprintf(hex, sizeof hex, "\\u%04X", Unit);
        out += hex;
      };
      if (code > 0xFFFF) {
        unit(0xD800 + ((code - 0x10000) >> 10));
        unit(0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        unit(static_cast<unsigned>(code));
      }
    } else {
      out.append(Text, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace korvel
