#include "common/Qn_Utils.h"

#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Groups of 32 alphabet characters at a time with AVX2 (nibble look-ups as W. Muła and
// D. Lemire describe), into O at W, from In at I, until 64 characters or fewer are left or
// a block holds anything but alphabet characters. Each store lands behind what is read
// next, so O may be In.
__attribute__((target("avx2"))) void DecodeBlocksAvx2(const uint8_t* In, std::size_t N, uint8_t* O,
                                                      std::size_t& I, std::size_t& W) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                           -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                        10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  while (I + 64 <= N) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In + I));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i loNibbles = _mm256_and_si256(v, nibble);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) return;  // not all alphabet characters
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), hiNibbles));
    v = _mm256_add_epi8(v, roll);  // the 6-bit values
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(O + W), v);
    I += 32;
    W += 24;
  }
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// Strict decoding: only alphabet characters, "=" only in the last one or two places of
// the last group, length a multiple of four. Errors are reported in reading order.
// Whole groups of alphabet characters are decoded straight into the output; the
// character-wise loop takes over at the first group that holds anything else (padding,
// a wrong character) and at a short last group. O receives at most N / 4 * 3 + 2 bytes
// and may be In itself: every byte is written behind the ones still to be read. Answers
// the number of bytes written.
std::size_t StrictDecodeInto(const uint8_t* In, std::size_t N, uint8_t* O) {
  std::size_t i = 0, w = 0;
#if defined(__x86_64__)
  if (N >= 64 && HaveAvx2()) DecodeBlocksAvx2(In, N, O, i, w);
#endif
  for (; i + 4 <= N; i += 4, w += 3) {
    const uint32_t a = kBase64Table.Value[In[i]], b = kBase64Table.Value[In[i + 1]],
                   c = kBase64Table.Value[In[i + 2]], d = kBase64Table.Value[In[i + 3]];
    if ((a | b | c | d) & 64) break;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    O[w] = static_cast<uint8_t>(v >> 16);
    O[w + 1] = static_cast<uint8_t>(v >> 8);
    O[w + 2] = static_cast<uint8_t>(v);
  }
  uint32_t acc = 0;
  int bits = 0;
  for (; i < N; ++i) {
    const char c = static_cast<char>(In[i]);
    if (c == '=') {
      if (i % 4 < 2) RaiseEarlyPadding();
      for (std::size_t j = i + 1; j < N; ++j) {
        if (In[j] == '=') continue;
        if (Base64Value(static_cast<char>(In[j])) < 0) RaiseNonValid();
        RaiseEarlyPadding();
      }
      if (N - i > 2) RaiseEarlyPadding();
      break;
    }
    const int v = Base64Value(c);
    if (v < 0) RaiseNonValid();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      O[w++] = static_cast<uint8_t>((acc >> bits) & 0xFF);
    }
  }
  if (N % 4 != 0) throw EBase64DecodingException("Input stream was truncated at non-4 byte boundary");
  return w;
}

template <typename Out>
void StrictDecode(std::string_view s, Out& out) {
  out.resize(s.size() / 4 * 3 + 2);
  const std::size_t w = StrictDecodeInto(reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                         reinterpret_cast<uint8_t*>(out.data()));
  out.resize(w);
}

}  // namespace

std::size_t DecodeBase64Into(const char* Text, std::size_t Size, char* Out) {
  return StrictDecodeInto(reinterpret_cast<const uint8_t*>(Text), Size, reinterpret_cast<uint8_t*>(Out));
}

std::string LoadResourceText(const std::string& ResourceName) {
  return platform::LoadResourceText(ResourceName);
}

void AppendBase64(const void* Buffer, std::size_t Size, std::string& Out) {
  if (!Buffer || Size == 0) return;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  // The text grows once by its whole length and is written through a pointer: no length
  // check and no growth per group of four.
  const std::size_t start = Out.size();
  Out.resize(start + (Size + 2) / 3 * 4);
  char* o = Out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= Size; i += 3, o += 4) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (const std::size_t rest = Size - i; rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string EncodeBase64Buffer(const void* Buffer, std::size_t Size) {
  std::string out;
  if (!Buffer || Size == 0) return out;
  out.reserve((Size + 2) / 3 * 4);
  AppendBase64(Buffer, Size, out);
  return out;
}

std::vector<uint8_t> DecodeBase64ToBytes(const std::string& Text) {
  std::vector<uint8_t> out;
  StrictDecode(Text, out);
  return out;
}

void DecodeBase64InPlace(std::string& Text) {
  // The buffer keeps its whole size: the pages past the bytes stay the program's for
  // whoever reuses the buffer (the next request's body).
  const std::size_t w = StrictDecodeInto(reinterpret_cast<const uint8_t*>(Text.data()), Text.size(),
                                         reinterpret_cast<uint8_t*>(Text.data()));
  Text.resize(w);
}

const char* ReleaseReadPages(const char* Begin, const char* End) {
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(Begin);
  const uintptr_t from = (begin + page - 1) / page * page;
  const uintptr_t to = reinterpret_cast<uintptr_t>(End) / page * page;
  if (End <= Begin || to <= from || madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) != 0)
    return Begin;
  return Begin + (to - begin);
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
