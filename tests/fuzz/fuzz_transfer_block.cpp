// The public-key transfer reader (CapiTransfer): the unsigned content of a transfer becomes
// the standard block, and its text fields are read. The first byte picks the form: even,
// the rest is the unsigned content as bytes; odd, the rest is base64 text of it, as a
// transfer carries it (the signature around it is the message decoder's, fuzzed apart).
// Oracle: an accepted block has a body length within 0..3072 and nothing written beyond
// its size; converted Message-PRO and SafeTouch blocks name a ".cer" or ".req" file whose
// text fields read; a standard block of exactly its size comes back unchanged.
#include <cstring>
#include <string>
#include <vector>

#include "engine/wrapper/CapiReports.h"
#include "engine/engines/CapiTransfer.h"
#include "engine/runtime/MIMECODE.h"
#include "fuzz/FuzzTarget.h"

namespace {

using namespace korvel::signcore;

volatile uint8_t gSink;

void Check(const uint8_t* Data, size_t Size) {
  TCrProPublicKeyBlock block;
  const int32_t r = FillPublicKeyBlock(Data, Size, block);
  FUZZ_CHECK(r == 0 || r == 2 || r == 15 || r == 66);
  if (r != 0) return;
  const int32_t length = BlockBodyLength(block);
  FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) <= kCrProBodyMax);
  uint8_t x = 0;
  for (int32_t i = 0; i < length; ++i) x ^= block.Bytes[kCrProBodyOffset + static_cast<size_t>(i)];
  gSink = x;
  String uid, name;
  const int32_t ru = GetTransferText(block.Bytes.data() + kCrProUIDOffset, uid);
  const int32_t rn = GetTransferText(block.Bytes.data() + kCrProNameOffset, name);
  FUZZ_CHECK(ru == 0 || ru == 2);
  FUZZ_CHECK(rn == 0 || rn == 2);
  if (ru == 0) FUZZ_CHECK(uid.size() < kTransferFieldSize);
  if (Size == kMPro1BlockSize || Size == kVisualBlockSize) {
    FUZZ_CHECK(ru == 0 && rn == 0);
    FUZZ_CHECK(name.size() >= 4);
    const String ext = name.substr(name.size() - 4);
    FUZZ_CHECK(ext == u".cer" || ext == u".req");
    // The body ends the block's content: zeros after it.
    for (size_t i = kCrProBodyOffset + static_cast<size_t>(length); i < kCrProBlockSize; ++i)
      FUZZ_CHECK(block.Bytes[i] == 0);
  } else if (Size == kCrProBlockSize) {
    FUZZ_CHECK(std::memcmp(block.Bytes.data(), Data, kCrProBlockSize) == 0);
  } else {
    FUZZ_CHECK(block.Bytes[kCrProBlockSize - 1] == 0);
    if (Size < kCrProBlockSize) FUZZ_CHECK(block.Bytes[kCrProSignedCopyOffset] == 0);
  }
  // Text fields written back read the same.
  if (ru == 0) {
    uint8_t field[kTransferFieldSize];
    if (PutTransferText(field, uid) == 0) {
      String again;
      FUZZ_CHECK(GetTransferText(field, again) == 0 && again == uid);
    }
  }
  IsPlainFileNamePart(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t mode = Data[0];
  ++Data;
  --Size;
  if ((mode & 1) == 0) {
    // An exact copy, so that the sanitizers see any read beyond the content.
    const std::vector<uint8_t> bytes(Data, Data + Size);
    Check(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    return 0;
  }
  TBytes decoded;
  DecodeBufferSafe(reinterpret_cast<const char*>(Data), static_cast<int64_t>(Size), decoded);
  Check(decoded.empty() ? nullptr : decoded.data(), decoded.size());
  return 0;
}
