/*
 * Trimming and ASCII case-blind comparison are written once as templates over the character type;
 * the public functions only choose the trim predicate or the character type.
 */
#include "platform/TextBasics.h"

#include <type_traits>

namespace korvel::platform {

namespace {

// Advances b and moves e back while Trimmed holds; an all-trimmed text gives an empty result, and
// "  ab\n" gives "ab".
template <typename Char, typename Keep>
std::basic_string<Char> TrimIf(std::basic_string_view<Char> Text, Keep Trimmed) {
  size_t b = 0, e = Text.size();
  while (b < e && Trimmed(Text[b])) ++b;
  while (e > b && Trimmed(Text[e - 1])) --e;
  return std::basic_string<Char>(Text.substr(b, e - b));
}

template <typename Char>
bool UpToBlank(Char c) {
  // The unsigned cast keeps bytes from 0x80 up, such as UTF-8 sequence bytes, from counting as
  // blanks when char is signed.
  return static_cast<std::make_unsigned_t<Char>>(c) <= ' ';
}

template <typename Char>
Char LowerAscii(Char c) {
  // Only A to Z fold; every other character must match exactly.
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char>
bool SameAscii(std::basic_string_view<Char> A, std::basic_string_view<Char> B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (LowerAscii(A[i]) != LowerAscii(B[i])) return false;
  return true;
}

}  // namespace

std::string Trim(std::string_view Text) { return TrimIf(Text, UpToBlank<char>); }

std::u16string Trim(std::u16string_view Text) { return TrimIf(Text, UpToBlank<char16_t>); }

std::string Trim(std::string_view Text, std::string_view Chars) {
  return TrimIf(Text, [Chars](char c) { return Chars.find(c) != std::string_view::npos; });
}

bool SameTextAscii(std::string_view A, std::string_view B) { return SameAscii(A, B); }

bool SameTextAscii(std::u16string_view A, std::u16string_view B) { return SameAscii(A, B); }

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && SameAscii(Text.substr(0, Prefix.size()), Prefix);
}

}  // namespace korvel::platform
