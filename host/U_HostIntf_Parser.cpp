#include "host/U_HostIntf_Parser.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/Qn_JSONUtils.h"
#include "common/Qn_ShortValues.h"
#include "platform/TextCodec.h"

namespace korvel {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TryStringToGUID(const std::string& Text, TGUID& G) {
  // {8-4-4-4-12}
  if (Text.size() != 38 || Text.front() != '{' || Text.back() != '}') return false;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (Text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexDigit(Text[i]), lo = HexDigit(Text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  G.D1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  G.D2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  G.D3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) G.D4[i] = bytes[8 + i];
  return true;
}

bool IsZeroGUID(const TGUID& G) { return G == TGUID{}; }

const TClassInfo& TwsCommand::StaticClassInfo() {
  static const TClassInfo info("TwsCommand", &TTraceParentObject::StaticClassInfo());
  return info;
}

void TwsCommand::Clear() {
  ID = TGUID{};
  Plugin.clear();
  Method.clear();
  Params.clear();
  FApartLine = std::string::npos;
  FApartValue.clear();
  SecretResult = false;
}

bool TwsCommand::Parse(const std::string& Text) { return ParseText(Text, nullptr); }

bool TwsCommand::Parse(std::string&& Text) { return ParseText(Text, &Text); }

namespace {

// String values longer than this are never copied by the JSON reader: the command reads
// them straight from its text.
constexpr size_t kLargeString = 64 * 1024;
// A command has at most this many "Params" elements and its JSON nests at most this deep;
// a text beyond either is refused as one that is no JSON, before anything of it is built.
constexpr size_t kMaxParams = 4096;
constexpr size_t kMaxDepth = 512;
// A number is at most this long, fraction and exponent included (no command reads one of
// more than a few digits); a longer one ends the parse as a text that is no JSON, before the
// reader makes a token of it.
constexpr size_t kMaxNumber = 1024;

#if defined(__x86_64__)
// The first of a quotation mark, a backslash or a control character at or after From in
// P[0..N), N when there is none; 32 bytes at a time.
__attribute__((target("avx2"))) size_t FindStringSpecialAvx2(const char* P, size_t N, size_t From) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  size_t i = From;
  for (; i + 32 <= N; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(P + i));
    const __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v));
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  for (; i < N; ++i)
    if (P[i] == '"' || P[i] == '\\' || static_cast<unsigned char>(P[i]) < 0x20) return i;
  return N;
}
#endif

size_t FindStringSpecial(const char* P, size_t N, size_t From) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return FindStringSpecialAvx2(P, N, From);
#endif
  for (size_t i = From; i < N; ++i)
    if (P[i] == '"' || P[i] == '\\' || static_cast<unsigned char>(P[i]) < 0x20) return i;
  return N;
}

// The index of the quotation mark that ends the JSON string whose content begins at From
// (N when none does); Plain tells whether the content holds no escape and no control
// character, so that it is its own value.
size_t JSONStringEnd(const char* P, size_t N, size_t From, bool& Plain) {
  Plain = true;
  size_t j = From;
  for (;;) {
    j = FindStringSpecial(P, N, j);
    if (j >= N || P[j] == '"') return std::min(j, N);
    Plain = false;
    j += P[j] == '\\' ? 2 : 1;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The index of the quotation mark ending the JSON string whose content begins at I, npos
// when the string is not valid JSON: a control character, a bad escape, a lone surrogate
// escape or bytes that are no UTF-8.
size_t ValidStringEnd(const char* P, size_t N, size_t I) {
  auto hex4 = [&](size_t At, uint32_t& V) {
    if (At + 4 > N) return false;
    V = 0;
    for (size_t k = At; k < At + 4; ++k) {
      const int d = HexDigit(P[k]);
      if (d < 0) return false;
      V = V << 4 | static_cast<uint32_t>(d);
    }
    return true;
  };
  // Whether the Count bytes after the lead byte at I lie in their ranges (the first in
  // [Lo, Hi], the others continuation bytes).
  auto tail = [&](size_t Count, unsigned Lo, unsigned Hi) {
    if (I + Count >= N) return false;
    const auto first = static_cast<unsigned char>(P[I + 1]);
    if (first < Lo || first > Hi) return false;
    for (size_t k = 2; k <= Count; ++k)
      if ((static_cast<unsigned char>(P[I + k]) & 0xC0) != 0x80) return false;
    I += Count + 1;
    return true;
  };
  while (I < N) {
    const auto c = static_cast<unsigned char>(P[I]);
    if (c == '"') return I;
    if (c < 0x20) return std::string::npos;
    if (c < 0x80 && c != '\\') {
      ++I;
      continue;
    }
    if (c == '\\') {
      if (I + 1 >= N) return std::string::npos;
      const char e = P[I + 1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        I += 2;
        continue;
      }
      uint32_t code = 0;
      if (e != 'u' || !hex4(I + 2, code)) return std::string::npos;
      I += 6;
      if (code >= 0xDC00 && code <= 0xDFFF) return std::string::npos;
      if (code >= 0xD800 && code <= 0xDBFF) {
        uint32_t low = 0;
        if (I + 1 >= N || P[I] != '\\' || P[I + 1] != 'u' || !hex4(I + 2, low) || low < 0xDC00 || low > 0xDFFF)
          return std::string::npos;
        I += 6;
      }
      continue;
    }
    bool ok = false;
    if (c >= 0xC2 && c <= 0xDF) ok = tail(1, 0x80, 0xBF);
    else if (c == 0xE0) ok = tail(2, 0xA0, 0xBF);
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) ok = tail(2, 0x80, 0xBF);
    else if (c == 0xED) ok = tail(2, 0x80, 0x9F);
    else if (c == 0xF0) ok = tail(3, 0x90, 0xBF);
    else if (c >= 0xF1 && c <= 0xF3) ok = tail(3, 0x80, 0xBF);
    else if (c == 0xF4) ok = tail(3, 0x80, 0x8F);
    if (!ok) return std::string::npos;
  }
  return std::string::npos;
}

// The index just past the JSON number starting at I, npos when it is not one, is longer
// than kMaxNumber or its value could be too large for a double (the reader refuses those).
size_t ValidNumberEnd(const char* P, size_t N, size_t I) {
  const size_t start = I;
  auto digits = [&] {
    const size_t from = I;
    while (I < N && P[I] >= '0' && P[I] <= '9' && I - start <= kMaxNumber) ++I;
    return I - from;
  };
  if (I < N && P[I] == '-') ++I;
  if (I >= N || P[I] < '0' || P[I] > '9') return std::string::npos;
  const size_t whole = P[I] == '0' ? (++I, 1) : digits();
  if (I < N && P[I] == '.') {
    ++I;
    if (digits() == 0) return std::string::npos;
  }
  size_t exponent = 0;
  if (I < N && (P[I] == 'e' || P[I] == 'E')) {
    ++I;
    bool negative = false;
    if (I < N && (P[I] == '+' || P[I] == '-')) negative = P[I++] == '-';
    const size_t from = I;
    const size_t count = digits();
    if (count == 0 || count > 4) return std::string::npos;
    if (!negative)
      for (size_t k = from; k < I; ++k) exponent = exponent * 10 + static_cast<size_t>(P[k] - '0');
  }
  // Below 10^300 the value is finite; anything nearer the limit is left to the reader.
  if (whole + exponent > 300 || I - start > kMaxNumber) return std::string::npos;
  return I;
}

// The index of the bracket closing the container whose contents begin at I (Object tells
// its kind, Depth how deep it nests), npos when the contents are not valid JSON, hold a
// comment or nest deeper than kMaxDepth. It lets the reader pass over values the command
// does not read without building them; whatever it does not pass is left to the reader,
// which accepts and refuses as always.
size_t SkipJSONContents(const char* P, size_t N, size_t I, bool Object, size_t Depth) {
  constexpr size_t npos = std::string::npos;
  std::vector<bool> objects{Object};  // the kinds of the containers open
  auto blanks = [&] {
    while (I < N && IsBlank(P[I])) ++I;
  };
  auto key = [&] {
    if (I >= N || P[I] != '"') return false;
    const size_t end = ValidStringEnd(P, N, I + 1);
    if (end == npos) return false;
    I = end + 1;
    blanks();
    if (I >= N || P[I] != ':') return false;
    ++I;
    blanks();
    return true;
  };
  bool first = true;  // at the start of a container's contents
  for (;;) {
    blanks();
    if (I >= N) return npos;
    if (first && P[I] == (objects.back() ? '}' : ']')) {
      first = false;
    } else {
      if (objects.back() && !key()) return npos;
      if (I >= N) return npos;
      const char c = P[I];
      if (c == '[' || c == '{') {
        if (++Depth > kMaxDepth) return npos;
        objects.push_back(c == '{');
        ++I;
        first = true;
        continue;
      }
      if (c == '"') {
        const size_t end = ValidStringEnd(P, N, I + 1);
        if (end == npos) return npos;
        I = end + 1;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        I = ValidNumberEnd(P, N, I);
        if (I == npos) return npos;
      } else {
        const char* literal = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : nullptr;
        const size_t length = literal ? std::strlen(literal) : 0;
        if (!literal || N - I < length || std::memcmp(P + I, literal, length) != 0) return npos;
        I += length;
      }
      blanks();
      if (I >= N) return npos;
    }
    // After a value (or at an empty container's end): a comma or the container's end.
    for (;;) {
      if (P[I] == ',') {
        ++I;
        first = false;
        break;
      }
      if (P[I] != (objects.back() ? '}' : ']')) return npos;
      objects.pop_back();
      if (objects.empty()) return I;
      --Depth;
      ++I;
      blanks();
      if (I >= N) return npos;
    }
  }
}

// The command's text as the JSON reader takes it, one character at a time, without a copy
// of it: a run of blanks outside strings comes as one blank, and a string longer than
// kLargeString as the short string "\u0000" (its content is read from the text later).
// The span of the string read last is kept for the reader's handler. A number longer than
// kMaxNumber comes as a control character, which the reader refuses at once.
class TCommandSource {
 public:
  explicit TCommandSource(const std::string& Text) : FText(Text.data()), FSize(Text.size()) { CheckNumber(); }

  bool AtEnd() const { return !FPlaceholder && FPos >= FSize; }
  char Current() const { return FPlaceholder ? *FPlaceholder : FLongNumber ? '\x01' : FText[FPos]; }
  const TwsCommand::TSpan& LastString() const { return FLast; }
  bool LastWasLarge() const { return FLastLarge; }
  // Whether the reader was stopped at a number longer than kMaxNumber.
  bool LongNumber() const { return FLongNumber; }

  // Passes the contents of the container just opened (Object tells its kind, Depth how
  // deep it nests) when they are valid JSON, so that the reader reads its closing bracket
  // next; leaves them to the reader otherwise.
  void SkipContents(bool Object, size_t Depth) {
    if (FPlaceholder || FInString || FLongNumber) return;
    const size_t end = SkipJSONContents(FText, FSize, FPos, Object, Depth);
    if (end != std::string::npos) FPos = end;
  }

  // Passes the current character.
  void Advance() {
    if (FPlaceholder) {
      if (*++FPlaceholder) return;
      FPlaceholder = nullptr;
      FPos = FLast.End + 1;
      FLastLarge = true;
      CheckNumber();
      return;
    }
    const char c = FText[FPos++];
    if (FInString) {
      if (FPos > FStringEnd) {
        FInString = false;
        CheckNumber();
      }
      return;
    }
    if (IsBlank(c)) {
      while (FPos < FSize && IsBlank(FText[FPos])) ++FPos;
      CheckNumber();
    } else if (c == '"') {
      bool plain = true;
      const size_t end = JSONStringEnd(FText, FSize, FPos, plain);
      FLast = {FPos, end, plain};
      FLastLarge = false;
      if (end < FSize && end - FPos > kLargeString) {
        FPlaceholder = kPlaceholder;
      } else {
        FInString = true;
        FStringEnd = end;
      }
    } else {
      CheckNumber();
    }
  }

 private:
  // Measures the number that begins at the current character, once, outside strings.
  void CheckNumber() {
    if (FPos < FNumberEnd || FPos >= FSize) return;
    const char c = FText[FPos];
    if (c != '-' && (c < '0' || c > '9')) return;
    size_t end = FPos + 1;
    while (end < FSize && end - FPos <= kMaxNumber &&
           ((FText[end] >= '0' && FText[end] <= '9') || FText[end] == '.' || FText[end] == 'e' || FText[end] == 'E' ||
            FText[end] == '+' || FText[end] == '-'))
      ++end;
    FNumberEnd = end;
    if (end - FPos > kMaxNumber) FLongNumber = true;
  }

  // What follows the opening quote of a large string.
  static constexpr const char* kPlaceholder = "\\u0000\"";

  const char* FText;
  size_t FSize;
  size_t FPos = 0;
  bool FInString = false;
  size_t FStringEnd = 0;  // the closing quote of the string being read
  const char* FPlaceholder = nullptr;
  TwsCommand::TSpan FLast;
  bool FLastLarge = false;
  size_t FNumberEnd = 0;  // the end of the number measured last
  bool FLongNumber = false;
};

class TSourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  TSourceIterator() = default;
  explicit TSourceIterator(TCommandSource* Source) : FSource(Source) {}
  char operator*() const { return FSource->Current(); }
  TSourceIterator& operator++() {
    FSource->Advance();
    return *this;
  }
  bool operator==(const TSourceIterator& Other) const { return Ended() == Other.Ended(); }
  bool operator!=(const TSourceIterator& Other) const { return !(*this == Other); }

 private:
  bool Ended() const { return !FSource || FSource->AtEnd(); }
  TCommandSource* FSource = nullptr;
};

uint32_t Hex4(const char* t, size_t i, size_t e) {
  if (i + 4 > e) throw EConvertError("Invalid JSON escape");
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = HexDigit(t[k]);
    if (d < 0) throw EConvertError("Invalid JSON escape");
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// Decodes the content of a JSON string, t[b..e) between its quotes, to out and answers the
// decoded length. No escape decodes longer than it is written, so out may lie in the same
// text at or before t + b: the writing never overtakes the reading.
size_t DecodeJSONString(const char* t, size_t b, size_t e, char* out) {
  char* const start = out;
  for (size_t i = b; i < e; ++i) {
    // A run of plain characters goes over in one piece.
    size_t run = i;
    while (run < e && t[run] != '\\' && static_cast<unsigned char>(t[run]) >= 0x20) ++run;
    if (run > i) {
      std::memmove(out, t + i, run - i);
      out += run - i;
      i = run;
      if (i == e) break;
    }
    const char c = t[i];
    if (static_cast<unsigned char>(c) < 0x20) throw EConvertError("Invalid JSON string");
    if (++i >= e) throw EConvertError("Invalid JSON escape");
    switch (t[i]) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '/': *out++ = '/'; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u': {
        uint32_t code = Hex4(t, i + 1, e);
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && i + 6 < e && t[i + 1] == '\\' && t[i + 2] == 'u') {
          const uint32_t low = Hex4(t, i + 3, e);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        std::string utf8;  // at most four bytes: no allocation
        platform::AppendUtf8(code, utf8);  // a lone surrogate becomes U+FFFD
        std::memcpy(out, utf8.data(), utf8.size());
        out += utf8.size();
        break;
      }
      default: throw EConvertError("Invalid JSON escape");
    }
  }
  return static_cast<size_t>(out - start);
}

// The content of a JSON string (between its quotes) with its escapes decoded.
void AppendJSONString(const std::string& t, size_t b, size_t e, std::string& out) {
  const size_t at = out.size();
  out.resize(at + (e - b));
  out.resize(at + DecodeJSONString(t.data(), b, e, out.data() + at));
}

}  // namespace

// A JSON value the command reads: the text of a number or a Boolean, a string as its span
// in the command's text, or the kind of a value that has no text.
struct TwsCommand::TValue {
  enum TKind : uint8_t { kMissing, kText, kString, kNull, kArray, kObject };
  TKind Kind = kMissing;
  std::string Text;
  TSpan Span;
};

// What the command needs of its JSON text: "ID", "Plugin", "Method" and the elements of
// "Params" (at most two members each; of a member its name's span and its value). Nothing
// else of the text is kept, so that blanks, numbers, strings and nesting elsewhere in a
// body take no memory.
struct TwsCommand::TParsed {
  struct TMember {
    TSpan Key;
    TValue Value;
  };
  struct TElement {
    bool Object = false;
    size_t Count = 0;  // distinct member names (a repeated name's last value counts)
    TMember Members[2];
  };
  bool TopObject = false;
  TValue ID, Plugin, Method, Params;
  std::vector<TElement> Elements;
};

// A command lives for one request and no page addresses it: it takes no GUID.
TwsCommand::TwsCommand(TComponent* AOwner) : TTraceParentObject(AOwner, TUnaddressed{}) {}

TwsCommand::~TwsCommand() = default;

namespace {

// The reader's handler: keeps what TParsed holds and refuses nesting and "Params" beyond
// their limits.
class TCommandReader {
 public:
  using TValue = TwsCommand::TValue;
  using TParsed = TwsCommand::TParsed;

  TCommandReader(const std::string& Text, TCommandSource& Source, TParsed& Parsed)
      : FText(Text), FSource(Source), FParsed(Parsed) {}

  std::string Error;

  // A value's text is made only where the value is kept.
  bool null() { return Place(Kind(TValue::kNull)); }
  bool boolean(bool v) { return !Kept() || Place(Scalar(v ? "True" : "False")); }
  bool number_integer(int64_t v) { return !Kept() || Place(Scalar(std::to_string(v))); }
  bool number_unsigned(uint64_t v) { return !Kept() || Place(Scalar(std::to_string(v))); }
  bool number_float(double v, const std::string&) {
    return !Kept() || Place(Scalar(nlohmann::ordered_json(v).dump()));
  }
  bool string(std::string&) {
    if (!Kept()) return true;
    TValue value = Kind(TValue::kString);
    value.Span = FSource.LastString();
    return Place(value);
  }
  bool binary(nlohmann::ordered_json::binary_t&) { return true; }  // JSON text has none
  bool start_object(size_t) { return Open(TValue::kObject); }
  bool start_array(size_t) { return Open(TValue::kArray); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& Name) {
    if (FDepth == 1 && FParsed.TopObject) {
      FTopMember = nullptr;
      FParamsMember = false;
      if (FSource.LastWasLarge()) return true;
      if (Name == "ID") FTopMember = &FParsed.ID;
      else if (Name == "Plugin") FTopMember = &FParsed.Plugin;
      else if (Name == "Method") FTopMember = &FParsed.Method;
      else if (Name == "Params") FParamsMember = true;
    } else if (FDepth == 3 && FInParams && FParsed.Elements.back().Object) {
      auto& element = FParsed.Elements.back();
      const TwsCommand::TSpan key = FSource.LastString();
      FMember = nullptr;
      for (size_t i = 0; i < std::min<size_t>(element.Count, 2); ++i)
        if (SameName(element.Members[i].Key, Name)) FMember = &element.Members[i];
      if (!FMember) {
        if (element.Count < 2) {
          FMember = &element.Members[element.Count];
          FMember->Key = key;
        }
        ++element.Count;
      }
    }
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& E) {
    Error = E.what();
    return false;
  }

 private:
  static TValue Kind(TValue::TKind K) {
    TValue value;
    value.Kind = K;
    return value;
  }
  static TValue Scalar(std::string Text) {
    TValue value = Kind(TValue::kText);
    value.Text = std::move(Text);
    return value;
  }

  // Whether the member name read now (Name as the reader decoded it) is the one kept at
  // Kept.
  bool SameName(const TwsCommand::TSpan& Kept, const std::string& Name) const {
    auto text = [&](const TwsCommand::TSpan& s) {
      std::string t;
      if (s.Plain) t.assign(FText, s.Begin, s.End - s.Begin);
      else AppendJSONString(FText, s.Begin, s.End, t);
      return t;
    };
    const std::string large = FSource.LastWasLarge() ? text(FSource.LastString()) : std::string();
    const std::string_view current = FSource.LastWasLarge() ? std::string_view(large) : std::string_view(Name);
    if (Kept.Plain) return std::string_view(FText).substr(Kept.Begin, Kept.End - Kept.Begin) == current;
    return text(Kept) == current;
  }

  // Whether a value where the reader is now is one the command reads.
  bool Kept() const {
    return FDepth == 0 || (FDepth == 1 && FParsed.TopObject && (FTopMember || FParamsMember)) ||
           (FDepth == 2 && FInParams) || (FDepth == 3 && FInParams && FMember);
  }

  // A value where the reader is now: kept when it is one the command reads.
  bool Place(const TValue& Value) {
    if (FDepth == 0) {
      FParsed.TopObject = Value.Kind == TValue::kObject;
    } else if (FDepth == 1 && FParsed.TopObject) {
      if (FTopMember) *FTopMember = Value;
      if (FParamsMember) {
        FParsed.Params = Value;
        FParsed.Elements.clear();
        FInParams = Value.Kind == TValue::kArray;
      }
    } else if (FDepth == 2 && FInParams) {
      if (FParsed.Elements.size() >= kMaxParams) {
        Error = "More than " + std::to_string(kMaxParams) + " elements in Params";
        return false;
      }
      FParsed.Elements.emplace_back();
      FParsed.Elements.back().Object = Value.Kind == TValue::kObject;
      FMember = nullptr;
    } else if (FDepth == 3 && FInParams && FMember) {
      FMember->Value = Value;
    }
    return true;
  }

  bool Open(TValue::TKind K) {
    if (!Place(Kind(K))) return false;
    if (FDepth == 3 && FInParams) FMember = nullptr;  // a member value of its own members
    if (++FDepth > kMaxDepth) {
      Error = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    // Contents of which nothing is read are passed over without being built: all but those
    // of the top-level object, of the array of "Params" and of its object elements.
    const bool read = (FDepth == 1 && K == TValue::kObject) || (FDepth == 2 && FInParams) ||
                      (FDepth == 3 && FInParams && FParsed.Elements.back().Object);
    if (!read) FSource.SkipContents(K == TValue::kObject, FDepth);
    return true;
  }

  bool Close() {
    --FDepth;
    if (FDepth == 1) FInParams = false;
    if (FDepth == 2 && FInParams) FMember = nullptr;
    return true;
  }

  const std::string& FText;
  TCommandSource& FSource;
  TParsed& FParsed;
  size_t FDepth = 0;
  TValue* FTopMember = nullptr;  // the top-level member whose value comes next
  bool FParamsMember = false;    // "Params" comes next
  bool FInParams = false;        // within the array of "Params"
  TParsed::TMember* FMember = nullptr;  // the element member whose value comes next
};

}  // namespace

bool TwsCommand::ParseText(const std::string& Text, std::string* Owned) {
  Clear();
  struct TRelease {
    TwsCommand& Command;
    ~TRelease() {
      Command.FParsed.reset();
      Command.FText = nullptr;
      Command.FOwnedText = nullptr;
    }
  } release{*this};
  FText = &Text;
  FOwnedText = Owned;
  if (!ParseJSON(Text)) return false;
  if (!ParseID() && !ParsePlugin()) return false;
  return ParseMethod() && ParseParams();
}

bool TwsCommand::ParseJSON(const std::string& Text) {
  auto parsed = std::make_unique<TParsed>();
  TCommandSource source(Text);
  TCommandReader reader(Text, source, *parsed);
  bool ok = false;
  try {
    ok = nlohmann::ordered_json::sax_parse(TSourceIterator(&source), TSourceIterator(), &reader,
                                           nlohmann::ordered_json::input_format_t::json, true, true);
  } catch (const std::exception& e) {
    reader.Error = e.what();
  }
  if (!ok && source.LongNumber()) reader.Error = "A number longer than " + std::to_string(kMaxNumber) + " characters";
  if (!ok) {
    ObjectTraceError(this, "ParseJSON: EXCEPTION parsing JSON command! " + reader.Error);
    return false;
  }
  if (!parsed->TopObject) {
    ObjectTraceError(this, "ParseJSON: FAILED parsing");
    return false;
  }
  FParsed = std::move(parsed);
  return true;
}

const TwsCommand::TValue* TwsCommand::ParseValue(const std::string& Name) {
  const TValue* value = Name == "ID"       ? &FParsed->ID
                        : Name == "Plugin" ? &FParsed->Plugin
                        : Name == "Method" ? &FParsed->Method
                                           : &FParsed->Params;
  if (value->Kind != TValue::kMissing) return value;
  if (Name != "ID") ObjectTraceError(this, "Field " + Name + " NOT FOUND!");
  return nullptr;
}

void TwsCommand::ValueRefused(const std::string& Name, const std::string& FailWord) {
  ObjectTraceMessage(this, "ParseValue: " + Name + " " + FailWord + "!!!");
}

void TwsCommand::AppendValue(const TValue& Value, std::string& Out) {
  switch (Value.Kind) {
    case TValue::kText: Out += Value.Text; return;
    case TValue::kNull: throw EConvertError("Cannot convert data from Null value");
    case TValue::kArray: throw EConvertError("Cannot convert data from array value");
    case TValue::kObject: throw EConvertError("Cannot convert data from object value");
    case TValue::kMissing: return;
    case TValue::kString: break;
  }
  const TSpan span = Value.Span;
  if (span.Plain) Out.append(*FText, span.Begin, span.End - span.Begin);
  else AppendJSONString(*FText, span.Begin, span.End, Out);
}

std::string TwsCommand::TakeOverText(const TSpan& Span, const std::string& Head, const std::string& Tail) {
  std::string line = Head;
  if (!FOwnedText || line.size() > Span.Begin) {
    // A text lent, not handed over: the value is copied.
    TValue value;
    value.Kind = TValue::kString;
    value.Span = Span;
    AppendValue(value, line);
    return line + Tail;
  }
  // The head is written in front of the value and the value moved (or decoded) up to it.
  std::string& own = *FOwnedText;
  std::memcpy(own.data(), Head.data(), Head.size());
  size_t length = Span.End - Span.Begin;
  if (Span.Plain) std::memmove(own.data() + Head.size(), own.data() + Span.Begin, length);
  else length = DecodeJSONString(own.data(), Span.Begin, Span.End, own.data() + Head.size());
  own.resize(Head.size() + length);
  own += Tail;
  line = std::move(own);
  FText = nullptr;  // the text is used up
  FOwnedText = nullptr;
  return line;
}

std::string TwsCommand::ValueText(const TValue& Value) {
  std::string text;
  AppendValue(Value, text);
  return text;
}

// True when "ID" held a GUID (then "Plugin" is not read).
bool TwsCommand::ParseID() {
  const auto* value = ParseValue("ID");
  if (!value) return false;
  const std::string text = ValueText(*value);
  if (TryStringToGUID(text, ID)) return true;
  ObjectTraceError(this, "Wrong Object GUID: " + ValueForErrorText(text));
  ValueRefused("ID", "FAILED");
  return false;
}

bool TwsCommand::ParsePlugin() {
  const auto* value = ParseValue("Plugin");
  if (!value) return false;
  const std::string text = ValueText(*value);
  if (FindObjectClassByID(text)) {
    Plugin = text;
    return true;
  }
  ObjectTraceError(this, "Wrong Object Class: " + ValueForErrorText(text));
  ValueRefused("Plugin", "WRONG");
  return false;
}

bool TwsCommand::ParseMethod() {
  const auto* value = ParseValue("Method");
  if (!value) return false;
  std::string text = ValueText(*value);
  if (text.empty()) {
    ValueRefused("Method", "EMPTY");
    return false;
  }
  Method = std::move(text);
  return true;
}

bool TwsCommand::ParseParams() {
  const auto* value = ParseValue("Params");
  if (!value) return false;
  if (value->Kind != TValue::kArray) {
    ValueRefused("Params", "- not a JSONArray");
    return false;
  }
  // An element's line is name=value: of one member its name and value, of two their two
  // values.
  auto parts = [](const TParsed::TElement& e) {
    TValue name;
    if (e.Count == 1) {
      name.Kind = TValue::kString;
      name.Span = e.Members[0].Key;
    }
    return std::make_pair(e.Count == 1 ? name : e.Members[0].Value, e.Members[e.Count - 1].Value);
  };
  // The longest string beyond kLargeString becomes its line in the text's own buffer, after
  // every other part has been copied out of the text; the other parts are copied.
  auto& elements = FParsed->Elements;
  const TParsed::TElement* large = nullptr;
  bool largeFirst = false;
  TSpan largeSpan;
  size_t largest = kLargeString;
  for (const auto& e : elements) {
    if (!e.Object || (e.Count != 1 && e.Count != 2)) continue;
    const auto [first, second] = parts(e);
    for (const TValue* v : {&first, &second}) {
      if (v->Kind != TValue::kString || v->Span.End - v->Span.Begin <= largest) continue;
      largest = v->Span.End - v->Span.Begin;
      large = &e;
      largeFirst = v == &first;
      largeSpan = v->Span;
    }
  }
  Params.clear();
  Params.reserve(elements.size());
  bool result = true;
  size_t largeLine = 0;
  std::string head, tail;  // the large value's line around it
  for (const auto& e : elements) {
    if (!e.Object) throw EInvalidCast("Invalid type cast");
    if (e.Count != 1 && e.Count != 2) {
      result = false;
      continue;
    }
    const auto [first, second] = parts(e);
    std::string line;
    if (&e == large) {
      largeLine = Params.size();
      if (largeFirst) {
        tail = "=";
        AppendValue(second, tail);
      } else {
        AppendValue(first, head);
        head += '=';
      }
    } else {
      AppendValue(first, line);
      line += '=';
      AppendValue(second, line);
    }
    Params.push_back(std::move(line));
  }
  if (large) {
    // A value after a name without "=" stands apart from its line at the start of the
    // text's own buffer: whoever takes it then needs no byte moved (as cutting the name
    // off its line would move the whole value).
    if (FOwnedText && tail.empty() && head.find('=') + 1 == head.size()) {
      FApartValue = TakeOverText(largeSpan, std::string(), std::string());
      FApartLine = largeLine;
      Params[largeLine] = std::move(head);
    } else {
      Params[largeLine] = TakeOverText(largeSpan, head, tail);
    }
  }
  return result;
}

std::string TwsCommand::EncodeReply(Variant Result) const { return EncodeReplyParts(std::move(Result)).TakeText(); }

TwsReply TwsCommand::EncodeReplyParts(Variant Result) const {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ID"] = GUIDToString(ID);
  reply["Plugin"] = Plugin;
  reply["Method"] = Method;
  reply["Result"] = "";
  // The writer's text ends with "Result":""} ; the escaped result goes between those quotes.
  TwsReply parts;
  parts.Head = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  parts.Head.resize(parts.Head.size() - 2);
  // A text result is taken over, not copied.
  parts.Result = Result.IsText() ? Result.TakeText() : ResultToText(Result);
  parts.Measure();
  return parts;
}

void TwsReply::Measure() { FSize = Head.size() + JSONEscapedUtf8Length(Result) + 2; }

bool TwsReply::NextPart(std::string& Out, size_t MaxPart) {
  switch (FStage) {
    case 0:
      Out += Head;
      FStage = Result.empty() ? 2 : 1;
      return true;
    case 1: {
      // An escaped byte takes at most six.
      const size_t start = Out.size();
      while (FDone < Result.size() && Out.size() - start < std::max<size_t>(MaxPart / 2, 1))
        FDone = AppendJSONEscapedUtf8Part(Result, FDone, (MaxPart - (Out.size() - start)) / 6 + 1, Out);
      if (FDone >= Result.size()) FStage = 2;
      return true;
    }
    case 2:
      Out += "\"}";
      FStage = 3;
      return true;
    default: return false;
  }
}

std::string TwsReply::Text() const {
  std::string text;
  text.reserve(FSize);
  text += Head;
  AppendJSONEscapedUtf8(Result, text);
  text += "\"}";
  return text;
}

std::string TwsReply::TakeText() {
  std::string text;
  text.reserve(FSize);
  text += Head;
  // The result is escaped straight into the reply and gives its memory back as it goes.
  TakeJSONEscapedUtf8(std::move(Result), text);
  Result = std::string();
  text += "\"}";
  return text;
}

std::string TwsCommand::TakeValue(size_t Index) {
  std::string& line = Params.at(Index);
  if (Index == FApartLine) {
    FApartLine = std::string::npos;
    return std::move(FApartValue);
  }
  const size_t eq = line.find('=');
  if (eq != std::string::npos) line.erase(0, eq + 1);
  return std::move(line);
}

std::string TwsCommand::Line(size_t Index) const {
  return Index == FApartLine ? Params.at(Index) + FApartValue : Params.at(Index);
}

size_t TwsCommand::LineSize(size_t Index) const {
  return Params.at(Index).size() + (Index == FApartLine ? FApartValue.size() : 0);
}

std::vector<std::string> TwsCommand::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(Params.size());
  for (size_t i = 0; i < Params.size(); ++i) lines.push_back(Line(i));
  return lines;
}

size_t TwsCommand::ValueSize(size_t Index) const {
  if (Index == FApartLine) return FApartValue.size();
  const std::string& line = Params.at(Index);
  const size_t eq = line.find('=');
  return eq == std::string::npos ? line.size() : line.size() - eq - 1;
}

TVariantArgs TwsCommand::ParamsToVariants() const {
  TVariantArgs args;
  args.reserve(Params.size());
  for (size_t i = 0; i < Params.size(); ++i) {
    const std::string& line = Params[i];
    const auto pos = line.find('=');
    if (i == FApartLine) args.emplace_back(FApartValue);
    else args.emplace_back(pos == std::string::npos ? line : line.substr(pos + 1));
  }
  return args;
}

std::string TwsCommand::ParamsText() const {
  std::string text;
  for (size_t i = 0; i < Params.size(); ++i) text += (i ? ";" : "") + Line(i);
  return text;
}

}  // namespace korvel
