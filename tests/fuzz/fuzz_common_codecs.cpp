// The text codecs of the common library: the format classes (hexadecimal, MIME Base64, UU,
// XX), the strict Base64 of the MIME unit and the CRC-32 update. The first byte picks the
// codec, the rest is its input. Oracle: whatever a decoder accepts, encoding it and decoding
// that gives the same bytes; the CRC agrees with a bit-at-a-time reference and with itself
// over any split of the input.
#include <string>
#include <vector>

#include "common/Qn_CrUtils.h"
#include "common/Qn_MimeCode.h"
#include "fuzz/FuzzTarget.h"

namespace {

using korvel::fuzz::AsText;

uint32_t ReferenceCrc(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

// Decode, encode, decode again: the bytes must survive.
void FormatRoundTrip(korvel::TStringFormatClass format, const std::string& text) {
  std::string bytes;
  try {
    bytes = format->Decode(text.data(), static_cast<int32_t>(text.size()));
  } catch (const std::exception&) {
    return;  // refused input
  }
  const std::string encoded = format->Encode(bytes.data(), static_cast<int32_t>(bytes.size()));
  FUZZ_CHECK(bytes.empty() || format->IsValidInput(encoded.data(), static_cast<int32_t>(encoded.size()), true));
  const std::string again = format->Decode(encoded.data(), static_cast<int32_t>(encoded.size()));
  FUZZ_CHECK(again == bytes);
  // Encoding any bytes and decoding them back also holds for the raw input.
  const std::string raw = format->Encode(text.data(), static_cast<int32_t>(text.size()));
  FUZZ_CHECK(format->Decode(raw.data(), static_cast<int32_t>(raw.size())) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t which = Data[0] % 7;
  const std::string text = AsText(Data + 1, Size - 1);
  switch (which) {
    case 0: FormatRoundTrip(korvel::TStringFormat_HEX::Class(), text); break;
    case 1: FormatRoundTrip(korvel::TStringFormat_HEXL::Class(), text); break;
    case 2: FormatRoundTrip(korvel::TStringFormat_MIME64::Class(), text); break;
    case 3: FormatRoundTrip(korvel::TStringFormat_UU::Class(), text); break;
    case 4: FormatRoundTrip(korvel::TStringFormat_XX::Class(), text); break;
    case 5: {
      std::vector<uint8_t> bytes;
      try {
        bytes = korvel::DecodeMimeToBytes(text);
      } catch (const std::exception&) {
        break;
      }
      const std::string encoded = korvel::EncodeMimeBuffer(bytes.data(), bytes.size());
      FUZZ_CHECK(korvel::DecodeMimeToBytes(encoded) == bytes);
      std::vector<uint8_t> out;
      int32_t size = 0;
      korvel::DecodeBuffer(encoded.data(), static_cast<int32_t>(encoded.size()), out, size);
      FUZZ_CHECK(size >= 0 && static_cast<size_t>(size) <= out.size());
      FUZZ_CHECK(std::vector<uint8_t>(out.begin(), out.begin() + size) == bytes);
      break;
    }
    default: {
      const auto* p = Data + 1;
      const size_t n = Size - 1;
      const uint32_t whole = korvel::UpdateCrc32(0xFFFFFFFFu, p, static_cast<int32_t>(n));
      FUZZ_CHECK(whole == ReferenceCrc(0xFFFFFFFFu, p, n));
      const size_t cut = n ? Data[0] % (n + 1) : 0;
      const uint32_t first = korvel::UpdateCrc32(0xFFFFFFFFu, p, static_cast<int32_t>(cut));
      FUZZ_CHECK(korvel::UpdateCrc32(first, p + cut, static_cast<int32_t>(n - cut)) == whole);
      break;
    }
  }
  return 0;
}
