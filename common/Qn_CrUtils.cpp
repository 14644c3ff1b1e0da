/*
 * Implements the string formats declared in the header, their registry and a CRC-32 update. Each
 * format's Encode and Decode turn a pointer and a length into a byte view through InputBytes, so a
 * negative length means input that ends at a zero byte. HEXL reuses HEX's coding with another
 * alphabet, and XX reuses UU's. MIME64 inherits HEX's IsValidInput, which checks against MIME64's
 * own Alphabet. The registry is built on first use with the six built-in formats, and every later
 * registration or lookup takes its mutex.
 */
#include "common/Qn_CrUtils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/Qn_MimeCode.h"
#include "common/qn_crconst.h"

namespace korvel {

namespace {

// The input as bytes: a negative length runs up to the first zero byte.
std::string_view InputBytes(const void* Input, int32_t Length) {
  // A null pointer or a zero length gives an empty view, so no codec ever reads through a null
  // pointer.
  if (Input == nullptr || Length == 0) return {};
  const char* p = static_cast<const char*>(Input);
  if (Length < 0) return std::string_view(p, std::strlen(p));
  return std::string_view(p, static_cast<size_t>(Length));
}

// Formats one integer into a 128-byte buffer; snprintf cuts longer text short instead of
// overrunning the buffer.
std::string FormatInt(const char* fmt, int32_t value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// Puts value in place of the first "%s" in fmt, so names are inserted without passing them through
// printf.
std::string FormatText(const char* fmt, const std::string& value) {
  std::string out;
  const char* at = std::strstr(fmt, "%s");
  out.append(fmt, static_cast<size_t>(at - fmt));
  out += value;
  out += at + 2;
  return out;
}

// Value of c among the first `count` characters of the table, or -1.
int CodeOf(const std::string& table, size_t count, char c) {
  // The count limit lets a table hold code characters first and tolerated filler characters after
  // them: characters past count are found but give -1.
  size_t pos = table.find(c);
  return pos != std::string::npos && pos < count ? static_cast<int>(pos) : -1;
}

// In the HEX table the first 16 characters are digit values, 'X' and '$' (positions 16 and 17)
// mark a prefix, and the rest are tolerated filler.
const std::string kHexTable = std::string("0123456789ABCDEFX$ abcdefhHx()[]{},;:-_/\\*+\"'\t\n\r");
const std::string kHexLTable = std::string("0123456789abcdefX$ ABCDEFhHx()[]{},;:-_/\\*+\"'\t\n\r");
const std::string kMimeTable =
    std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= $()[]{},;:-_\\*\"'\t\n\r");
// The UU alphabet is '`' for value 0 followed by '!' through '_' for 1 to 63, which makes 64 code
// characters; the four whitespace characters after them are allowed but carry no value.
const std::string kUUTable = [] {
  std::string t = "`";
  for (char c = '!'; c <= '_'; ++c) t.push_back(c);
  return t + " \t\n\r";
}();
const std::string kXXTable =
    std::string("+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz \"()[]'\t\n\r");

bool AllInTable(std::string_view in, const std::string& table) {
  for (char c : in)
    if (table.find(c) == std::string::npos) return false;
  return true;
}

// Each piece of up to 45 bytes gets a length character table[n] and then four characters for every
// three bytes; a short last group is padded with zero bits. For example, 4 bytes give table[4]
// followed by 8 code characters.
std::string UUEncode(std::string_view in, const std::string& table) {
  std::string out;
  for (size_t piece = 0; piece < in.size(); piece += 45) {
    size_t n = std::min<size_t>(45, in.size() - piece);
    out.push_back(table[n]);
    for (size_t i = 0; i < n; i += 3) {
      uint32_t v = uint32_t(uint8_t(in[piece + i])) << 16;
      if (i + 1 < n) v |= uint32_t(uint8_t(in[piece + i + 1])) << 8;
      if (i + 2 < n) v |= uint8_t(in[piece + i + 2]);
      for (int shift = 18; shift >= 0; shift -= 6) out.push_back(table[(v >> shift) & 63]);
    }
  }
  return out;
}

std::string UUDecode(std::string_view in, const std::string& table, const std::string& name) {
  std::string out;
  size_t pos = 0;
  while (pos < in.size()) {
    // A piece must start directly with its length character, and a value above 45 or a non-code
    // character raises EStringFormat.
    int n = CodeOf(table, 64, in[pos++]);
    if (n < 0 || n > 45) throw EStringFormat(FormatText(qn_crconst::sinvalidstringformat, name));
    for (int done = 0; done < n; done += 3) {
      uint32_t v = 0;
      int got = 0;
      // Characters outside the first 64 are skipped. If the input ends early, the missing 6-bit
      // groups count as zero, and only the bytes up to n are written.
      while (got < 4 && pos < in.size()) {
        int c = CodeOf(table, 64, in[pos++]);
        if (c < 0) continue;
        v = (v << 6) | uint32_t(c);
        ++got;
      }
      v <<= 6 * (4 - got);
      for (int k = 0; k < 3 && done + k < n; ++k) out.push_back(char((v >> (16 - 8 * k)) & 0xFF));
    }
  }
  return out;
}

// Each piece: a length character (value <= 45), then the code characters for its bytes:
// four per group of three as written by the encoder; the last piece may also end after
// the minimal ceil(4n/3) characters.
bool UUValid(std::string_view in, const std::string& table) {
  if (!AllInTable(in, table)) return false;
  size_t pos = 0;
  while (pos < in.size()) {
    int n = CodeOf(table, 64, in[pos++]);
    if (n < 0 || n > 45) return false;
    // want is the encoder's full group size, while minimal is the fewest characters that still
    // carry n bytes. For n = 4, want = 8 and minimal = 6.
    size_t want = size_t((n + 2) / 3) * 4, minimal = size_t((4 * n + 2) / 3), got = 0;
    while (got < want && pos < in.size())
      if (CodeOf(table, 64, in[pos++]) >= 0) ++got;
    // A piece may be shorter than want only when the input ends within it and at least minimal
    // code characters arrived.
    if (got < want && (pos < in.size() || got < minimal)) return false;
    while (pos < in.size() && CodeOf(table, 64, in[pos]) < 0) ++pos;
  }
  return true;
}

// The process-wide list of format classes; Lock guards Items.
struct Registry {
  std::mutex Lock;
  std::vector<TStringFormatClass> Items;
};

void AddLocked(Registry& r, const std::vector<TStringFormatClass>& classes) {
  for (TStringFormatClass c : classes) {
    // Null entries and entries with ID -1 are skipped. An ID that is already present replaces that
    // entry in place, which keeps its position in the list.
    if (c == nullptr || c->GetID() == -1) continue;
    bool replaced = false;
    for (auto& item : r.Items)
      if (item->GetID() == c->GetID()) {
        item = c;
        replaced = true;
        break;
      }
    if (!replaced) r.Items.push_back(c);
  }
}

Registry& TheRegistry() {
  // Built once on first use; a function-local static's initialization runs only once, even when
  // several threads reach it. The object is never deleted, so it stays valid for the whole
  // process.
  static Registry* registry = [] {
    auto* r = new Registry;
    AddLocked(*r, {TStringFormat::Class(), TStringFormat_HEX::Class(), TStringFormat_HEXL::Class(),
                   TStringFormat_MIME64::Class(), TStringFormat_UU::Class(), TStringFormat_XX::Class()});
    return r;
  }();
  return *registry;
}

}  // namespace

// ---- copy ----

std::string TStringFormat::Decode(const void* Input, int32_t Length) const {
  return std::string(InputBytes(Input, Length));
}
std::string TStringFormat::Encode(const void* Input, int32_t Length) const {
  return std::string(InputBytes(Input, Length));
}
std::string TStringFormat::GetName() const {
  // A class that does not override GetName gets the text after the first underscore of its
  // ClassName; for example, "TStringFormat_X" gives "X". The base class itself gets the copy
  // format's name.
  std::string cls = ClassName();
  if (cls == "TStringFormat") return qn_crconst::sfmt_copy;
  size_t us = cls.find('_');
  return us == std::string::npos ? cls : cls.substr(us + 1);
}
int32_t TStringFormat::GetID() const { return 1; }
bool TStringFormat::IsValidInput(const void*, int32_t, bool) const { return true; }
TStringFormatClass TStringFormat::Class() {
  // Every Class() returns the address of one static, constant instance, which is the
  // TStringFormatClass value used as the format's handle.
  static const TStringFormat instance;
  return &instance;
}

// ---- hexadecimal ----

std::string TStringFormat_HEX::Decode(const void* Input, int32_t Length) const {
  std::string out;
  bool prefixSeen = false;
  int high = -1;
  for (char c : InputBytes(Input, Length)) {
    // Lower-case letters are folded to upper case before the lookup, so "x" is read as the 'X'
    // prefix mark and "a" to "f" as digits. The lookup always uses kHexTable, even for HEXL.
    char up = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    int v = CodeOf(kHexTable, 18, up);
    if (v < 0) continue;
    // For "0x1F", the '0' is first taken as a high nibble; the 'X' then clears it, and only 0x1F
    // is output. Prefix marks after the first are skipped, and an odd last digit is dropped.
    if (v >= 16) {
      // The first "0x" or "$" mark drops what came before it.
      if (!prefixSeen) {
        prefixSeen = true;
        out.clear();
        high = -1;
      }
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(char(high << 4 | v));
      high = -1;
    }
  }
  return out;
}
std::string TStringFormat_HEX::Encode(const void* Input, int32_t Length) const {
  const std::string& table = Alphabet();
  std::string out;
  for (unsigned char b : InputBytes(Input, Length)) {
    // The high nibble comes first, so byte 0xA5 becomes "A5" with the HEX alphabet and "a5" with
    // the HEXL alphabet.
    out.push_back(table[b >> 4]);
    out.push_back(table[b & 15]);
  }
  return out;
}
std::string TStringFormat_HEX::GetName() const { return qn_crconst::sfmt_hex; }
int32_t TStringFormat_HEX::GetID() const { return 16; }
bool TStringFormat_HEX::IsValidInput(const void* Input, int32_t Length, bool IsFormatText) const {
  // Bytes to be encoded are always accepted; format text must consist only of alphabet characters,
  // filler included.
  return !IsFormatText || AllInTable(InputBytes(Input, Length), Alphabet());
}
const std::string& TStringFormat_HEX::Alphabet() const { return kHexTable; }
TStringFormatClass TStringFormat_HEX::Class() {
  static const TStringFormat_HEX instance;
  return &instance;
}

std::string TStringFormat_HEXL::GetName() const { return qn_crconst::sfmt_hexl; }
int32_t TStringFormat_HEXL::GetID() const { return 1016; }
const std::string& TStringFormat_HEXL::Alphabet() const { return kHexLTable; }
TStringFormatClass TStringFormat_HEXL::Class() {
  static const TStringFormat_HEXL instance;
  return &instance;
}

// ---- MIME Base64 ----

std::string TStringFormat_MIME64::Decode(const void* Input, int32_t Length) const {
  std::string codes;
  for (char c : InputBytes(Input, Length))
    if (CodeOf(kMimeTable, 65, c) >= 0) codes.push_back(c);
  // Padding to a multiple of four with '=' lets unpadded input decode. For example, "QQ" becomes
  // "QQ==" and yields one byte.
  if (codes.size() % 4) codes.append(4 - codes.size() % 4, '=');
  std::string out;
  for (size_t i = 0; i < codes.size(); i += 4) {
    uint32_t v = 0;
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      int c = CodeOf(kMimeTable, 65, codes[i + size_t(k)]);
      // Each '=' counts as zero bits and removes one output byte from its group.
      if (c == 64) {
        ++pads;
        c = 0;
      }
      v = (v << 6) | uint32_t(c);
    }
    for (int k = 0; k < 3 - pads; ++k) out.push_back(char((v >> (16 - 8 * k)) & 0xFF));
  }
  return out;
}
std::string TStringFormat_MIME64::Encode(const void* Input, int32_t Length) const {
  const std::string_view in = InputBytes(Input, Length);
  return EncodeMimeBuffer(in.data(), in.size());
}
std::string TStringFormat_MIME64::GetName() const { return qn_crconst::sfmt_mime64; }
int32_t TStringFormat_MIME64::GetID() const { return 4196; }
const std::string& TStringFormat_MIME64::Alphabet() const { return kMimeTable; }
TStringFormatClass TStringFormat_MIME64::Class() {
  static const TStringFormat_MIME64 instance;
  return &instance;
}

// ---- UU and XX ----

std::string TStringFormat_UU::Decode(const void* Input, int32_t Length) const {
  return UUDecode(InputBytes(Input, Length), Alphabet(), GetName());
}
std::string TStringFormat_UU::Encode(const void* Input, int32_t Length) const {
  return UUEncode(InputBytes(Input, Length), Alphabet());
}
std::string TStringFormat_UU::GetName() const { return qn_crconst::sfmt_uu; }
int32_t TStringFormat_UU::GetID() const { return 21845; }
bool TStringFormat_UU::IsValidInput(const void* Input, int32_t Length, bool IsFormatText) const {
  return !IsFormatText || UUValid(InputBytes(Input, Length), Alphabet());
}
const std::string& TStringFormat_UU::Alphabet() const { return kUUTable; }
TStringFormatClass TStringFormat_UU::Class() {
  static const TStringFormat_UU instance;
  return &instance;
}

std::string TStringFormat_XX::GetName() const { return qn_crconst::sfmt_xx; }
int32_t TStringFormat_XX::GetID() const { return 22616; }
const std::string& TStringFormat_XX::Alphabet() const { return kXXTable; }
TStringFormatClass TStringFormat_XX::Class() {
  static const TStringFormat_XX instance;
  return &instance;
}

// ---- registry ----

void RegisterStringFormats(const std::vector<TStringFormatClass>& Classes) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.Lock);
  AddLocked(r, Classes);
}

TStringFormatClass FindStringFormat(int32_t ID) {
  // An ID of -1 stands for kDefaultStringFormat.
  if (ID == -1) ID = kDefaultStringFormat;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.Lock);
  for (TStringFormatClass c : r.Items)
    if (c->GetID() == ID) return c;
  return nullptr;
}

std::string EncodeStringFormat(const void* Input, int32_t Length, int32_t FormatID) {
  // An ID of 0, a null pointer or an empty input gives an empty result before any lookup, so none
  // of these cases can raise.
  if (Input == nullptr || FormatID == 0) return {};
  std::string_view in = InputBytes(Input, Length);
  if (in.empty()) return {};
  TStringFormatClass format = FindStringFormat(FormatID);
  if (format == nullptr) throw EStringFormat(FormatInt(qn_crconst::sstringformatexists, FormatID));
  // The view's size is passed on, so a negative Length has already been resolved to the length up
  // to the zero byte.
  const auto size = static_cast<int32_t>(in.size());
  if (!format->IsValidInput(in.data(), size, false))
    throw EStringFormat(FormatText(qn_crconst::sinvalidformatstring, format->GetName()));
  return format->Encode(in.data(), size);
}

// ---- CRC-32 ----

uint32_t UpdateCrc32(uint32_t Start, const void* Buffer, int32_t Length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Builds the byte table for the reflected polynomial: each entry is its index shifted right
      // eight times, with the polynomial XORed in whenever a 1 bit falls out.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  if (Buffer == nullptr || Length <= 0) return Start;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  uint32_t crc = Start;
  // Processes one byte per step, low bit first. Callers that need the usual CRC-32 value start at
  // 0xFFFFFFFF and complement the result.
  for (int32_t i = 0; i < Length; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
  return crc;
}

}  // namespace korvel
