#pragma once
// The Windows Cyrillic code page 1251, where the engine's formats name it (raw bytes
// taken as text, texts for the bank's binary formats), converted through iconv.
#include <cstddef>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// Bytes in code page 1251 as engine text. The one byte without a character in that code
// page (0x98) becomes U+0098, as the Windows conversion gives; with Strict set it raises
// EConvertError instead.
String CP1251ToString(const void* Source, size_t Len, bool Strict = false);
// Engine text in code page 1251. A character without a 1251 form becomes "?"; with
// Strict set it raises EConvertError naming the character: the strict form is the one
// for the bank's binary formats, which refuse rather than replace.
AnsiString StringToCP1251(std::u16string_view Text, bool Strict);

}  // namespace korvel::signcore
