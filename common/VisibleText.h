#pragma once
// A text from a page, a certificate, a token or a file name as a question or an error text
// shows it: every character that shows nothing, or that changes how the text around it
// reads or where its lines go, is written out, so that the user reads what the text holds.
// Only what is shown is written so; what is stored or compared stays as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

// Characters that change how a text reads or where its lines go: control characters (C0,
// DEL, C1), direction controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and
// the line and paragraph separators (U+2028, U+2029).
bool IsLayoutControl(char32_t C);
// Characters that show nothing where a text is shown: the layout controls above and every
// default-ignorable code point of Unicode (soft hyphen, joiners and zero-width spaces,
// fillers, variation selectors, tags and the code points reserved among them).
bool IsInvisibleCharacter(char32_t C);
// One step through UTF-8 text: the code point at Pos and its length in bytes; length 0 when
// the byte at Pos begins no well-formed sequence.
size_t NextCodePoint(std::string_view Text, size_t Pos, char32_t& Code);
// The text with each invisible character written as \uXXXX (a code point above U+FFFF as
// its UTF-16 surrogate pair) and each byte that is no UTF-8 as \xXX.
std::string VisibleText(std::string_view Text);

}  // namespace korvel
