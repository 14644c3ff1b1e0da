/*
 * Encodes bytes to base64 and decodes base64 text back to bytes, using the standard alphabet and
 * '=' padding. EncodeBuffer and DecodeBuffer do the work into byte vectors. Each first empties its
 * output and raises EMimeException through GetMemError when a size is too large or the reservation
 * fails. The Safe variants catch any exception and leave the vector empty. The string helpers turn
 * their text into bytes (UTF-8, or UTF-16 little-endian for MimeEncodeWideString) and pass them
 * through MimeEncodeBufferToAnsi.
 */
#include "engine/runtime/MIMECODE.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine/runtime/CodePages.h"

namespace korvel::signcore {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character in the alphabet, -1 for the others.
struct TDecodeTable {
  // Indexed by the unsigned byte value; built once, on first use, by the function-local static in
  // DecodeTable.
  int8_t Value[256];
  TDecodeTable() {
    std::memset(Value, -1, sizeof Value);
    for (int i = 0; i < 64; ++i) Value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
const TDecodeTable& DecodeTable() {
  static const TDecodeTable table;
  return table;
}

// Sizes larger than any block the process could hold count as an allocation failure
// (and keep the size arithmetic inside 64 bits).
constexpr int64_t kMaxBlock = std::numeric_limits<int64_t>::max() / 4;

[[noreturn]] void GetMemError(const char* routine, const char* className, const std::string& message) {
  throw EMimeException(StringToUtf8(Format(u"Error in %s on GetMem %s:%s", {routine, className, message})));
}

// Allocates Size bytes for the routine, raising its GetMem error on failure.
void Allocate(TBytes& buf, int64_t size, const char* routine) {
  try {
    if (size > kMaxBlock) throw std::bad_alloc();
    buf.reserve(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    GetMemError(routine, "EOutOfMemory", "Out of memory");
  } catch (const std::length_error&) {
    GetMemError(routine, "EOutOfMemory", "Out of memory");
  }
}

}  // namespace

void EncodeBuffer(const void* Data, int64_t Len, TBytes& Buf) {
  Buf.clear();
  Buf.shrink_to_fit();
  if (!Data || Len <= 0) return;
  if (Len > kMaxBlock) GetMemError("EncodeBuffer", "EOutOfMemory", "Out of memory");
  // Four characters for each started group of three bytes, e.g. 5 bytes give 4 * (1 + 1) = 8
  // characters.
  int64_t outLen = 4 * (Len / 3 + (Len % 3 != 0 ? 1 : 0));
  Allocate(Buf, outLen, "EncodeBuffer");
  Buf.resize(static_cast<size_t>(outLen));
  const uint8_t* in = static_cast<const uint8_t*>(Data);
  uint8_t* out = Buf.data();
  int64_t i = 0;
  for (; i + 3 <= Len; i += 3) {
    // Three bytes make 24 bits, split into four 6-bit indices from the top, e.g. "Man" = 0x4D616E
    // gives "TWFu".
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  int64_t rest = Len - i;
  // One byte left gives two characters plus "=="; two bytes give three characters plus "=".
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = '=';
  }
}

void DecodeBuffer(const char* Text, int64_t Len, TBytes& Buf) {
  Buf.clear();
  Buf.shrink_to_fit();
  if (!Text || Len <= 0) return;
  if (Len > kMaxBlock) GetMemError("DecodeBuffer", "EOutOfMemory", "Out of memory");
  // Room for every byte the characters can give: 3 per group of 4, and for a last
  // unpadded group of 2 or 3 characters its 1 or 2 bytes.
  int64_t capacity = (Len / 4) * 3 + ((Len % 4) * 6) / 8;
  TBytes out;
  Allocate(out, capacity, "DecodeBuffer");
  const TDecodeTable& table = DecodeTable();
  uint32_t acc = 0;
  int bits = 0;
  for (int64_t i = 0; i < Len; ++i) {
    unsigned char c = static_cast<unsigned char>(Text[i]);
    // Everything after the first '=' is ignored, whether or not it is in the alphabet.
    if (c == '=') break;
    if (c == '\r' || c == '\n') continue;
    int v = table.Value[c];
    if (v < 0) {
      // The position counts every character from 1, CR and LF included; bytes from 0x80 up are
      // shown through code page 1251.
      String symbol = c < 0x80 ? String(1, static_cast<char16_t>(c)) : CP1251ToString(&c, 1);
      throw EMimeException(StringToUtf8(
          Format(u"Error mime decode. Wrong symbol \"%s\" at position %d.", {symbol, static_cast<long long>(i + 1)})));
    }
    // A full group is written out only when a further character arrives, so a group of four that
    // ends the text is left for the tail code below.
    if (bits == 24) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      bits = 0;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
  }
  // The bits left: 6 give nothing, 12 one byte, 18 two, 24 three.
  int bytes = bits / 8;
  // Bits beyond whole bytes are dropped, e.g. "TQ" gives acc 19 * 64 + 16 = 1232 in 12 bits, and
  // 1232 >> 4 = 77, the single byte 'M'.
  uint32_t tail = acc >> (bits % 8);
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(tail >> (8 * k)));
  // Nothing decoded leaves Buf as it was cleared at the start.
  if (out.empty()) return;
  out.shrink_to_fit();
  Buf.swap(out);
}

void EncodeBufferSafe(const void* Data, int64_t Len, TBytes& Buf) noexcept {
  try {
    EncodeBuffer(Data, Len, Buf);
  } catch (...) {
    Buf.clear();
  }
}

void DecodeBufferSafe(const char* Text, int64_t Len, TBytes& Buf) noexcept {
  try {
    DecodeBuffer(Text, Len, Buf);
  } catch (...) {
    Buf.clear();
  }
}

AnsiString MimeEncodeBufferToAnsi(const void* Data, int64_t Len) {
  TBytes buf;
  EncodeBuffer(Data, Len, buf);
  return AnsiString(buf.begin(), buf.end());
}

AnsiString MimeEncodeAnsiString(const AnsiString& S) { return MimeEncodeBufferToAnsi(S.data(), static_cast<int64_t>(S.size())); }

AnsiString MimeEncodeStringToAnsi(const String& S) { return MimeEncodeAnsiString(StringToUtf8(S)); }

String MimeEncodeString(const String& S) {
  AnsiString a = MimeEncodeStringToAnsi(S);
  // Every base64 character is ASCII, so widening each byte to one UTF-16 unit keeps the text.
  return String(a.begin(), a.end());
}

AnsiString MimeEncodeWideString(const String& S) {
  // char16_t is little-endian on the targets; write the bytes explicitly all the same.
  std::string bytes;
  bytes.reserve(S.size() * 2);
  for (char16_t u : S) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return MimeEncodeAnsiString(bytes);
}

}  // namespace korvel::signcore
