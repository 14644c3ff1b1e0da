#pragma once
// Conversion between UTF-8 and UTF-16 (char16_t) text, with one rule for ill-formed input
// for both programs and the libraries beside them.
//
// The plain conversions replace each ill-formed part with U+FFFD: in UTF-8 each maximal
// subpart of an ill-formed sequence (a stray continuation byte, a sequence cut short, an
// overlong form, an encoded surrogate, a value above U+10FFFF, a byte that never starts a
// sequence) becomes one U+FFFD and reading goes on after it; in UTF-16 each lone surrogate
// becomes one U+FFFD. The strict conversions refuse such input instead: they serve names
// that become parts of paths, where two different ill-formed names must never reach one file.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

std::u16string Utf8ToUtf16(std::string_view Text);
std::string Utf16ToUtf8(std::u16string_view Text);

// No value when Text is not well-formed.
std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view Text);
std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view Text);

// Append the form of one code point; a surrogate or a value above U+10FFFF, which no
// well-formed text holds, is appended as U+FFFD.
void AppendUtf8(char32_t Code, std::string& Out);
void AppendUtf16(char32_t Code, std::u16string& Out);

}  // namespace korvel::platform
