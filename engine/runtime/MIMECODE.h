#pragma once
// Base64 of byte blocks and strings. Results are byte vectors; an empty vector means no
// data. Encoded text has no line breaks and no terminator.
#include <cstdint>
#include <vector>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

KORVEL_DECLARE_EXCEPTION(EMimeException, Exception);

using TBytes = std::vector<uint8_t>;

// Base64 of Len bytes at Data; Buf is empty for nil Data or Len not above 0. Raises
// EMimeException when the memory cannot be had.
void EncodeBuffer(const void* Data, int64_t Len, TBytes& Buf);
// Decodes Len characters: stops at the first '=', skips CR and LF, and raises
// EMimeException naming any other character outside the alphabet with its 1-based
// position. Buf is empty when nothing was decoded.
void DecodeBuffer(const char* Text, int64_t Len, TBytes& Buf);
// The same without exceptions: after a failure Buf is empty.
void EncodeBufferSafe(const void* Data, int64_t Len, TBytes& Buf) noexcept;
void DecodeBufferSafe(const char* Text, int64_t Len, TBytes& Buf) noexcept;

// Base64 of S's bytes.
AnsiString MimeEncodeAnsiString(const AnsiString& S);
// S in the system ANSI code page (UTF-8), then base64.
AnsiString MimeEncodeStringToAnsi(const String& S);
// The same as engine text.
String MimeEncodeString(const String& S);
AnsiString MimeEncodeBufferToAnsi(const void* Data, int64_t Len);
// Base64 of S's UTF-16 little-endian bytes, two per unit.
AnsiString MimeEncodeWideString(const String& S);

}  // namespace korvel::signcore
