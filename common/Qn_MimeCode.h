#pragma once
// Base64 ("MIME") conversions between byte data, the program's 8-bit texts, UTF-16
// texts and Base64 text: standard alphabet, "=" padding, no line breaks. Decoding is
// strict; malformed text raises EBase64DecodingException, the codec's own failures
// raise EMimeException.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Qn_Utils.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(EMimeException, Exception);

// A read-only stream over a buffer that the caller owns and keeps alive; never copies
// or frees it.
class TPointerStream : private std::streambuf, public std::istream {
 public:
  TPointerStream(const void* Data, std::size_t Size);
};

std::string EncodeMimeString(const std::string& Data);
std::string EncodeMimeText(const std::string& Data);
std::string EncodeMimeData(const std::string& Data);
std::string EncodeMimeValue(const std::string& Data);
// The same of a document that is used up (moved in): the part encoded stops taking memory
// as the encoding goes, so that a large document and its Base64 are not both held whole.
std::string EncodeMimeTaking(std::string Data);
// Empty for a null pointer or a size of 0.
std::string EncodeMimeBuffer(const void* Buffer, std::size_t Size);
// Base64 of the UTF-16LE code units, without a byte-order mark.
std::string EncodeMimeUnicode(const std::u16string& Text);
// Base64 of EF BB BF followed by the UTF-8 text; empty for an empty text.
std::string EncodeMimeUtf8Text(const std::string& Text);
// The Base64 text of the buffer as bytes with its length; empty for a null pointer or
// a size below 1.
void EncodeBuffer(const void* Buffer, int32_t Size, std::vector<uint8_t>& Output, int32_t& Length);

std::vector<uint8_t> DecodeMimeToBytes(const std::string& Text);
std::vector<uint8_t> DecodeMimeBytes(const std::string& Text);
std::string DecodeMimeString(const std::string& Text);
// DecodeMimeString into the text's own buffer (no second copy of a large document); the
// same errors, after which Text holds neither text nor bytes.
void DecodeMimeInPlace(std::string& Text);
std::string DecodeMimeText(const std::string& Text);
std::string DecodeMimeValue(const std::string& Text);
// UTF-16 text from the decoded bytes taken two at a time, low byte first.
std::u16string DecodeMimeUnicode(const std::string& Text);
// Decodes Length characters at Text (trailing spaces ignored) into Output.
void DecodeBuffer(const char* Text, int32_t Length, std::vector<uint8_t>& Output, int32_t& Size);
// Decoded bytes; a leading UTF-8 byte-order mark (with at least one byte after it) is
// removed.
std::string DecodeMimeToText(const std::string& Text);

}  // namespace korvel
