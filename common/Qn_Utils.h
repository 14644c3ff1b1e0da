#pragma once
// Small helpers used all over the program: reading an embedded resource as text, the
// Base64 conversions the MIME codec builds on (buffers, streams, strict and lenient
// decoding), the operating-system text of the log header and a few text conversions.
// The whole-file helpers of this unit live in Qn_FileUtils.h, included here.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Qn_FileUtils.h"

namespace korvel {

// Raised by strict Base64 decoding for text that is not clean Base64.
KORVEL_DECLARE_EXCEPTION(EBase64DecodingException, Exception);

// The whole content of the program's embedded resource of that name, byte for byte;
// an empty text when there is no such resource.
std::string LoadResourceText(const std::string& ResourceName);

// Strict decoding of Size characters at Text into Out, which may be Text itself (each byte
// is written behind the characters still to be read); answers the number of bytes written
// (at most Size / 4 * 3 + 2). Raises EBase64DecodingException as the decodings below.
std::size_t DecodeBase64Into(const char* Text, std::size_t Size, char* Out);

// Base64 text (standard alphabet, "=" padding, no line breaks) of Size bytes at Buffer.
std::string EncodeBase64Buffer(const void* Buffer, std::size_t Size);
// The same appended to Out (whose room the caller reserves).
void AppendBase64(const void* Buffer, std::size_t Size, std::string& Out);
// Strict decoding; raises EBase64DecodingException for text that is not clean Base64.
std::vector<uint8_t> DecodeBase64ToBytes(const std::string& Text);
// The same decoding into the text's own buffer, which keeps its whole capacity: on return
// Text holds the bytes. On an exception Text holds neither text nor bytes.
void DecodeBase64InPlace(std::string& Text);
// For a large buffer read once from front to back into a new one and then freed (a
// document encoded or escaped): hands the pages that lie wholly inside [Begin, End) back
// to the system, so that the source and what is made from it are never both held whole;
// the bytes there read as zero afterwards. Answers where the part handed back ends
// (Begin when no whole page lies inside): the Begin of the next call on the same buffer.
const char* ReleaseReadPages(const char* Begin, const char* End);
// Strict decoding of Source from its current position to its end, written to Target.
void DecodeBase64Stream(std::istream& Source, std::ostream& Target);
// Lenient decoding: characters outside the alphabet are skipped, missing padding is
// supplied, decoding ends at the padding. Never raises for stray characters.
std::string DecodeBase64String(const std::string& Text);

// The text in the system's 8-bit code page, which is UTF-8 here: returned unchanged.
std::string Utf8ToAnsiText(const std::string& Text);
// The length of the text in bytes.
int32_t AnsiTextLength(const std::string& Text);
// Decimal text of an unsigned 32-bit number.
std::string UIntToText(uint32_t Value);

// The operating system's name for the log header: the distribution's name, " Build "
// and the kernel release.
std::string GetWindowsVersionName();
// True when the operating system is 64-bit.
bool IsWindows64();
// GetWindowsVersionName() + " 64-bit" or " 32-bit".
std::string GetWindowsBitnessText();

}  // namespace korvel
