#include "common/Qn_MimeCode.h"

#include <algorithm>
#include <new>
#include <sstream>

#include "platform/TextCodec.h"

namespace korvel {

namespace {

std::string Format2(const char* pattern, const std::string& a, const std::string& b) {
  std::string s = pattern;
  const std::size_t first = s.find("%s");
  s.replace(first, 2, a);
  s.replace(s.find("%s", first + a.size()), 2, b);
  return s;
}

}  // namespace

TPointerStream::TPointerStream(const void* Data, std::size_t Size) : std::istream(this) {
  char* p = const_cast<char*>(static_cast<const char*>(Data));
  if (p) setg(p, p, p + Size);
}

std::string EncodeMimeString(const std::string& Data) { return EncodeBase64Buffer(Data.data(), Data.size()); }
std::string EncodeMimeText(const std::string& Data) { return EncodeMimeString(Data); }
std::string EncodeMimeData(const std::string& Data) { return EncodeMimeString(Data); }
std::string EncodeMimeValue(const std::string& Data) { return EncodeMimeString(Data); }

std::string EncodeMimeTaking(std::string Data) {
  // Encoded a few megabytes at a time; the pages encoded go back to the system at once.
  constexpr std::size_t kStep = std::size_t(3) << 20;  // a multiple of 3: no padding inside
  std::string out;
  out.reserve((Data.size() + 2) / 3 * 4);
  const char* released = Data.data();
  for (std::size_t i = 0; i < Data.size(); i += kStep) {
    const std::size_t n = std::min(kStep, Data.size() - i);
    AppendBase64(Data.data() + i, n, out);
    released = ReleaseReadPages(released, Data.data() + i + n);
  }
  return out;
}

std::string EncodeMimeBuffer(const void* Buffer, std::size_t Size) { return EncodeBase64Buffer(Buffer, Size); }

std::string EncodeMimeUnicode(const std::u16string& Text) {
  std::string bytes;
  bytes.reserve(Text.size() * 2);
  for (const char16_t u : Text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return EncodeMimeString(bytes);
}

std::string EncodeMimeUtf8Text(const std::string& Text) {
  if (Text.empty()) return {};
  // The program's 8-bit texts are UTF-8 already: the mark goes in front unchanged.
  const std::string buffer = "\xEF\xBB\xBF" + Text;
  std::vector<uint8_t> encoded;
  int32_t length = 0;
  EncodeBuffer(buffer.data(), static_cast<int32_t>(buffer.size()), encoded, length);
  return std::string(encoded.begin(), encoded.end());
}

void EncodeBuffer(const void* Buffer, int32_t Size, std::vector<uint8_t>& Output, int32_t& Length) {
  Output.clear();
  Length = 0;
  if (!Buffer || Size < 1) return;
  const std::string text = EncodeBase64Buffer(Buffer, static_cast<std::size_t>(Size));
  if (text.empty()) return;
  try {
    Output.assign(text.begin(), text.end());
    Length = static_cast<int32_t>(Output.size());
  } catch (...) {
    Output.clear();
    Length = 0;
    std::string cls, msg;
    CurrentExceptionInfo(cls, msg);
    throw EMimeException(Format2("Error in EncodeBuffer on GetMem %s:%s", cls, msg));
  }
}

std::vector<uint8_t> DecodeMimeToBytes(const std::string& Text) {
  std::vector<uint8_t> bytes = DecodeBase64ToBytes(Text);
  if (bytes.empty() && !Text.empty()) throw EMimeException("Error mime decode");
  return bytes;
}

std::vector<uint8_t> DecodeMimeBytes(const std::string& Text) { return DecodeMimeToBytes(Text); }

std::string DecodeMimeString(const std::string& Text) {
  if (Text.empty()) return {};
  // Decoded straight into the text, with a few bytes of room past the data so that a
  // caller can append a terminator without moving the whole buffer.
  std::string bytes(Text.size() / 4 * 3 + 5, '\0');
  bytes.resize(DecodeBase64Into(Text.data(), Text.size(), bytes.data()));
  if (bytes.empty()) throw EMimeException("Error mime decode");
  return bytes;
}

void DecodeMimeInPlace(std::string& Text) {
  if (Text.empty()) return;
  DecodeBase64InPlace(Text);
  if (Text.empty()) throw EMimeException("Error mime decode");
}

std::string DecodeMimeText(const std::string& Text) { return DecodeMimeString(Text); }
std::string DecodeMimeValue(const std::string& Text) { return DecodeMimeString(Text); }

std::u16string DecodeMimeUnicode(const std::string& Text) {
  const std::string bytes = DecodeMimeString(Text);
  if (bytes.size() % 2 != 0)
    throw EMimeException("Wrong length (" + std::to_string(bytes.size()) +
                         ") buffer after decode in DecodeMimeUnicode");
  std::u16string out(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                   (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return out;
}

void DecodeBuffer(const char* Text, int32_t Length, std::vector<uint8_t>& Output, int32_t& Size) {
  Output.clear();
  Size = 0;
  if (!Text || Length < 1) return;
  while (Length > 0 && Text[Length - 1] == ' ') --Length;
  TPointerStream source(Text, static_cast<std::size_t>(Length));
  std::ostringstream target;
  DecodeBase64Stream(source, target);
  const std::string decoded = std::move(target).str();
  if (decoded.empty()) throw EMimeException("Error mime decode");
  try {
    Output.assign(decoded.begin(), decoded.end());
    Size = static_cast<int32_t>(Output.size());
  } catch (...) {
    Output.clear();
    Size = 0;
    std::string cls, msg;
    CurrentExceptionInfo(cls, msg);
    throw EMimeException(Format2("Error in DecodeBuffer on GetMem %s:%s", cls, msg));
  }
}

std::string DecodeMimeToText(const std::string& Text) {
  if (Text.empty()) return {};
  std::vector<uint8_t> bytes;
  int32_t size = 0;
  DecodeBuffer(Text.data(), static_cast<int32_t>(Text.size()), bytes, size);
  if (bytes.size() > 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    // Every malformed sequence becomes U+FFFD, as a round trip through UTF-16 does.
    return platform::Utf16ToUtf8(platform::Utf8ToUtf16(
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + 3, bytes.size() - 3)));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace korvel
