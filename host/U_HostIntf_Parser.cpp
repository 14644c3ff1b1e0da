#include "host/U_HostIntf_Parser.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/Qn_JSONUtils.h"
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

// A command lives for one request and no page addresses it: it takes no GUID.
TwsCommand::TwsCommand(TComponent* AOwner) : TTraceParentObject(AOwner, TUnaddressed{}) {}

TwsCommand::~TwsCommand() = default;

void TwsCommand::Clear() {
  ID = TGUID{};
  Plugin.clear();
  Method.clear();
  Params.clear();
  SecretResult = false;
}

bool TwsCommand::Parse(const std::string& Text) { return ParseText(Text, nullptr); }

bool TwsCommand::Parse(std::string&& Text) { return ParseText(Text, &Text); }

bool TwsCommand::ParseText(const std::string& Text, std::string* Owned) {
  Clear();
  struct TRelease {
    TwsCommand& Command;
    ~TRelease() {
      Command.FData.reset();
      Command.FText = nullptr;
      Command.FOwnedText = nullptr;
      Command.FLargeStrings.clear();
    }
  } release{*this};
  FText = &Text;
  FOwnedText = Owned;
  if (!ParseJSON(Text)) return false;
  if (!ParseID() && !ParsePlugin()) return false;
  return ParseMethod() && ParseParams();
}

namespace {

// String values longer than this are read straight from the command's text.
constexpr size_t kLargeString = 64 * 1024;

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
// (the text's size when none does); Plain tells whether the content holds no escape and
// no control character, so that it is its own value.
size_t JSONStringEnd(const std::string& Text, size_t From, bool& Plain) {
  Plain = true;
  size_t j = From;
  for (;;) {
    j = FindStringSpecial(Text.data(), Text.size(), j);
    if (j >= Text.size() || Text[j] == '"') return std::min(j, Text.size());
    Plain = false;
    j += Text[j] == '\\' ? 2 : 1;
  }
}

// The command's text with every large string value replaced by the placeholder
// "\u0000" + its index; Spans receives the large values' content (between the quotes).
std::string CommandSkeleton(const std::string& Text, std::vector<TwsCommand::TSpan>& Spans) {
  std::string out;
  char previous = 0;  // the last character outside blanks
  for (size_t i = 0; i < Text.size();) {
    const char c = Text[i];
    if (c != '"') {
      out += c;
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') previous = c;
      ++i;
      continue;
    }
    bool plain = true;
    const size_t end = JSONStringEnd(Text, i + 1, plain);
    if (previous == ':' && end - i - 1 > kLargeString && end < Text.size()) {
      out += "\"\\u0000" + std::to_string(Spans.size()) + "\"";
      Spans.push_back({i + 1, end, plain});
    } else {
      out.append(Text, i, std::min(end + 1, Text.size()) - i);
    }
    previous = '"';
    i = end + 1;
  }
  return out;
}

uint32_t Hex4(const std::string& t, size_t i) {
  if (i + 4 > t.size()) throw EConvertError("Invalid JSON escape");
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = t[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else throw EConvertError("Invalid JSON escape");
  }
  return v;
}

// The content of a JSON string (between its quotes) with its escapes decoded.
void AppendJSONString(const std::string& t, size_t b, size_t e, std::string& out) {
  for (size_t i = b; i < e; ++i) {
    // A run of plain characters goes over in one piece.
    size_t run = i;
    while (run < e && t[run] != '\\' && static_cast<unsigned char>(t[run]) >= 0x20) ++run;
    if (run > i) {
      out.append(t, i, run - i);
      i = run;
      if (i == e) break;
    }
    const char c = t[i];
    if (static_cast<unsigned char>(c) < 0x20) throw EConvertError("Invalid JSON string");
    if (++i >= e) throw EConvertError("Invalid JSON escape");
    switch (t[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t code = Hex4(t, i + 1);
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && i + 6 < e && t[i + 1] == '\\' && t[i + 2] == 'u') {
          const uint32_t low = Hex4(t, i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        platform::AppendUtf8(code, out);  // a lone surrogate becomes U+FFFD
        break;
      }
      default: throw EConvertError("Invalid JSON escape");
    }
  }
}

}  // namespace

void TwsCommand::AppendStringValue(nlohmann::ordered_json& V, std::string& Out) {
  if (!V.is_string()) {
    Out += JSONValueAsText(V);
    return;
  }
  std::string& text = V.get_ref<std::string&>();
  if (FText && text.size() > 1 && text[0] == '\0') {
    const size_t index = static_cast<size_t>(std::stoull(text.substr(1)));
    if (index < FLargeStrings.size()) {
      const TSpan span = FLargeStrings[index];
      // The one large value of a text handed over becomes the line in the text's own
      // buffer: the line's start is written in front of it and the value moved up.
      if (FOwnedText && FLargeStrings.size() == 1 && span.Plain && Out.size() <= span.Begin) {
        std::string& own = *FOwnedText;
        std::memcpy(own.data(), Out.data(), Out.size());
        std::memmove(own.data() + Out.size(), own.data() + span.Begin, span.End - span.Begin);
        own.resize(Out.size() + (span.End - span.Begin));
        Out.swap(own);
        FText = nullptr;  // the text is used up
        FOwnedText = nullptr;
        return;
      }
      if (span.Plain) {
        Out.append(*FText, span.Begin, span.End - span.Begin);
      } else {
        Out.reserve(Out.size() + (span.End - span.Begin));
        AppendJSONString(*FText, span.Begin, span.End, Out);
      }
      return;
    }
  }
  Out += text;
  text = std::string();  // the parsed copy goes at once
}

bool TwsCommand::ParseJSON(const std::string& Text) {
  try {
    FLargeStrings.clear();
    auto data = std::make_unique<nlohmann::ordered_json>(ParseJSONString(CommandSkeleton(Text, FLargeStrings)));
    if (!data->is_object()) {
      ObjectTraceError(this, "ParseJSON: FAILED parsing");
      return false;
    }
    FData = std::move(data);
    return true;
  } catch (const std::exception& e) {
    ObjectTraceError(this, std::string("ParseJSON: EXCEPTION parsing JSON command! ") + e.what());
    return false;
  }
}

const nlohmann::ordered_json* TwsCommand::ParseValue(const std::string& Name) {
  const nlohmann::ordered_json* value = nullptr;
  if (FindJSONMember(*FData, Name, value)) return value;
  if (Name != "ID") ObjectTraceError(this, "Field " + Name + " NOT FOUND!");
  return nullptr;
}

void TwsCommand::ValueRefused(const std::string& Name, const std::string& FailWord) {
  ObjectTraceMessage(this, "ParseValue: " + Name + " " + FailWord + "!!!");
}

// True when "ID" held a GUID (then "Plugin" is not read).
bool TwsCommand::ParseID() {
  const auto* value = ParseValue("ID");
  if (!value) return false;
  const std::string text = JSONValueAsText(*value);
  if (TryStringToGUID(text, ID)) return true;
  ObjectTraceError(this, "Wrong Object GUID: " + text);
  ValueRefused("ID", "FAILED");
  return false;
}

bool TwsCommand::ParsePlugin() {
  const auto* value = ParseValue("Plugin");
  if (!value) return false;
  const std::string text = JSONValueAsText(*value);
  if (FindObjectClassByID(text)) {
    Plugin = text;
    return true;
  }
  ObjectTraceError(this, "Wrong Object Class: " + text);
  ValueRefused("Plugin", "WRONG");
  return false;
}

bool TwsCommand::ParseMethod() {
  const auto* value = ParseValue("Method");
  if (!value) return false;
  std::string text = JSONValueAsText(*value);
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
  if (!value->is_array()) {
    ValueRefused("Params", "- not a JSONArray");
    return false;
  }
  // The parsed data is thrown away after the parse: its strings are moved into the lines
  // instead of copied, so that a large parameter is held once more at most.
  auto& array = const_cast<nlohmann::ordered_json&>(*value);
  Params.clear();
  Params.reserve(array.size());
  bool result = true;
  for (auto& element : array) {
    if (!element.is_object()) throw EInvalidCast("Invalid type cast");
    if (element.size() != 1 && element.size() != 2) {
      result = false;
      continue;
    }
    auto it = element.begin();
    std::string line;
    if (element.size() == 1) {
      line = it.key();
    } else {
      AppendStringValue(it.value(), line);
      ++it;
    }
    line += '=';
    AppendStringValue(it.value(), line);
    Params.push_back(std::move(line));
  }
  return result;
}

std::string TwsCommand::EncodeReply(Variant Result) const {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ID"] = GUIDToString(ID);
  reply["Plugin"] = Plugin;
  reply["Method"] = Method;
  reply["Result"] = "";
  // The writer's text ends with "Result":""} ; the escaped result goes between those quotes.
  std::string text = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.resize(text.size() - 2);
  // A text result is taken over, not copied, and escaped straight into the reply.
  std::string result = Result.IsText() ? Result.TakeText() : ResultToText(Result);
  Result = Variant();
  text.reserve(text.size() + JSONEscapedUtf8Length(result) + 2);
  TakeJSONEscapedUtf8(std::move(result), text);
  text += "\"}";
  return text;
}

TVariantArgs TwsCommand::ParamsToVariants() const {
  TVariantArgs args;
  args.reserve(Params.size());
  for (const auto& line : Params) {
    auto pos = line.find('=');
    args.emplace_back(pos == std::string::npos ? line : line.substr(pos + 1));
  }
  return args;
}

std::string TwsCommand::ParamsText() const {
  std::string text;
  for (const auto& line : Params) text += (text.empty() ? "" : ";") + line;
  return text;
}

}  // namespace korvel
