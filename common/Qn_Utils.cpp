#include "common/Qn_Utils.h"

#include <sys/utsname.h>

#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>
#include <string_view>

#include "platform/Resources.h"

namespace korvel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 alphabet character, -1 for any other character.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void RaiseNonValid() {
  throw EBase64DecodingException("Non-valid Base64 Encoding character in input");
}
[[noreturn]] void RaiseEarlyPadding() {
  throw EBase64DecodingException("Unexpected padding character '=' before end of input stream");
}

// Base64Value as a table over all byte values (64: not an alphabet character).
struct TBase64Table {
  uint8_t Value[256];
  constexpr TBase64Table() : Value() {
    for (auto& v : Value) v = 64;
    for (int i = 0; i < 64; ++i) Value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr TBase64Table kBase64Table;

// Strict decoding: only alphabet characters, "=" only in the last one or two places of
// the last group, length a multiple of four. Errors are reported in reading order.
// Whole groups of four alphabet characters are decoded straight into the output; the
// character-wise loop takes over at the first group that holds anything else (padding,
// a wrong character) and at a short last group.
template <typename Out>
void StrictDecode(std::string_view s, Out& out) {
  const std::size_t n = s.size();
  out.resize(n / 4 * 3);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t i = 0, w = 0;
  for (; i + 4 <= n; i += 4, w += 3) {
    const uint32_t a = kBase64Table.Value[in[i]], b = kBase64Table.Value[in[i + 1]],
                   c = kBase64Table.Value[in[i + 2]], d = kBase64Table.Value[in[i + 3]];
    if ((a | b | c | d) & 64) break;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[w] = static_cast<uint8_t>(v >> 16);
    o[w + 1] = static_cast<uint8_t>(v >> 8);
    o[w + 2] = static_cast<uint8_t>(v);
  }
  out.resize(w);
  uint32_t acc = 0;
  int bits = 0;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '=') {
      if (i % 4 < 2) RaiseEarlyPadding();
      for (std::size_t j = i + 1; j < n; ++j) {
        if (s[j] == '=') continue;
        if (Base64Value(s[j]) < 0) RaiseNonValid();
        RaiseEarlyPadding();
      }
      if (n - i > 2) RaiseEarlyPadding();
      break;
    }
    const int v = Base64Value(c);
    if (v < 0) RaiseNonValid();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xFF));
    }
  }
  if (n % 4 != 0) throw EBase64DecodingException("Input stream was truncated at non-4 byte boundary");
}

}  // namespace

std::string LoadResourceText(const std::string& ResourceName) {
  return platform::LoadResourceText(ResourceName);
}

std::string EncodeBase64Buffer(const void* Buffer, std::size_t Size) {
  std::string out;
  if (!Buffer || Size == 0) return out;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  out.reserve((Size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= Size; i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = Size - i; rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<uint8_t> DecodeBase64ToBytes(const std::string& Text) {
  std::vector<uint8_t> out;
  StrictDecode(Text, out);
  return out;
}

void DecodeBase64Stream(std::istream& Source, std::ostream& Target) {
  const std::string text{std::istreambuf_iterator<char>(Source), std::istreambuf_iterator<char>()};
  std::string out;
  StrictDecode(text, out);
  Target.write(out.data(), static_cast<std::streamsize>(out.size()));
}

std::string DecodeBase64String(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : Text) {
    if (c == '=') break;
    const int v = Base64Value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string Utf8ToAnsiText(const std::string& Text) { return Text; }

int32_t AnsiTextLength(const std::string& Text) { return static_cast<int32_t>(Text.size()); }

std::string UIntToText(uint32_t Value) { return std::to_string(Value); }

std::string GetWindowsVersionName() {
  std::string name;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
      name = name.substr(1, name.size() - 2);
    break;
  }
  utsname u{};
  const bool haveUname = uname(&u) == 0;
  if (name.empty()) name = haveUname ? u.sysname : "Linux";
  if (haveUname) name += std::string(" Build ") + u.release;
  return name;
}

bool IsWindows64() {
  if (sizeof(void*) == 8) return true;
  utsname u{};
  if (uname(&u) != 0) throw Exception("IsWindows64: bad process handle");
  return std::string_view(u.machine).find("64") != std::string_view::npos;
}

std::string GetWindowsBitnessText() {
  return GetWindowsVersionName() + (IsWindows64() ? " 64-bit" : " 32-bit");
}

}  // namespace korvel
