// The engine's Base64 and hexadecimal texts (MIMECODE, BufferUtils). The first byte picks
// the codec, the rest is its input. Oracle: what a decoder accepts, encoded and decoded
// again, gives the same bytes; PEM or bare Base64 through CertutilDecode never raises.
#include <string>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/MIMECODE.h"
#include "fuzz/FuzzTarget.h"

namespace {

using namespace korvel::signcore;

void Base64RoundTrip(const std::string& text) {
  TBytes bytes;
  try {
    DecodeBuffer(text.data(), static_cast<int64_t>(text.size()), bytes);
  } catch (const std::exception&) {
    return;
  }
  TBytes encoded;
  EncodeBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), encoded);
  TBytes again;
  DecodeBuffer(reinterpret_cast<const char*>(encoded.data()), static_cast<int64_t>(encoded.size()), again);
  FUZZ_CHECK(again == bytes);
  TBytes safe;
  DecodeBufferSafe(text.data(), static_cast<int64_t>(text.size()), safe);
  FUZZ_CHECK(safe == bytes);
}

void HexRoundTrip(const std::string& text) {
  // The text as UTF-16 units, two input bytes per unit (a lone last byte is dropped).
  std::u16string hex;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    hex.push_back(static_cast<char16_t>(static_cast<uint8_t>(text[i]) | (static_cast<uint8_t>(text[i + 1]) << 8)));
  int32_t need = 0;
  FUZZ_CHECK(!HexToBuffer(hex.c_str(), nullptr, need));
  if (need < 0 || need > 1 << 20) return;
  std::vector<uint8_t> buf(static_cast<size_t>(need) + 1);
  int32_t len = static_cast<int32_t>(buf.size());
  if (!HexToBuffer(hex.c_str(), buf.data(), len)) return;
  FUZZ_CHECK(len == need);
  const AnsiString back = BufferToHexA(buf.data(), len, 0, 0);
  FUZZ_CHECK(back.size() == static_cast<size_t>(len) * 2);
  std::u16string back16(back.begin(), back.end());
  std::vector<uint8_t> again(static_cast<size_t>(len) + 1);
  int32_t len2 = static_cast<int32_t>(again.size());
  FUZZ_CHECK(HexToBuffer(back16.c_str(), again.data(), len2));
  FUZZ_CHECK(len2 == len);
  FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + len, again.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const std::string text = korvel::fuzz::AsText(Data + 1, Size - 1);
  switch (Data[0] % 3) {
    case 0: Base64RoundTrip(text); break;
    case 1: HexRoundTrip(text); break;
    default: {
      TBytes out;
      (void)CertutilDecode(text.data(), static_cast<int64_t>(text.size()), out);
      break;
    }
  }
  return 0;
}
