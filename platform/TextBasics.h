#pragma once
// Small text rules shared by both programs: trimming the ends of a text, and comparing
// texts with ASCII letters taken without regard to case (keywords, header names, token
// labels; every other character must be equal).
#include <string>
#include <string_view>

namespace korvel::platform {

// The characters Trim takes off both ends when it is given no set of its own: every
// character up to the blank (control characters and the blank itself).
std::string Trim(std::string_view Text);
std::u16string Trim(std::u16string_view Text);
// Only the characters in Chars are taken off both ends.
std::string Trim(std::string_view Text, std::string_view Chars);

bool SameTextAscii(std::string_view A, std::string_view B);
bool SameTextAscii(std::u16string_view A, std::u16string_view B);
bool StartsWithNoCase(std::string_view Text, std::string_view Prefix);

}  // namespace korvel::platform
