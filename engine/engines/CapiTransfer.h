#pragma once
// The binary blocks that public-key transfers carry: the standard block (13828 bytes), the
// SafeTouch block (8708 bytes, made for the signing device's display) and the Message-PRO
// block (8452 bytes, read only). All integers are little-endian; the UID and file-name
// fields are code page 1251 texts, zero-padded, as the bank's side reads and writes them.
#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// Standard block.
inline constexpr size_t kCrProBlockSize = 13828;
inline constexpr size_t kCrProUIDOffset = 0;
inline constexpr size_t kCrProNameOffset = 256;
inline constexpr size_t kCrProLengthOffset = 512;
inline constexpr size_t kCrProBodyOffset = 516;
inline constexpr size_t kCrProBodyMax = 3072;
inline constexpr size_t kCrProSignedCopyOffset = 3588;
inline constexpr size_t kCrProSignedCopyMax = 10240;
// A text field (UID, file name, Message-PRO name): 255 bytes of text and its terminator.
inline constexpr size_t kTransferFieldSize = 256;

// SafeTouch block: display header, zeros, then a Message-PRO block from byte 256.
inline constexpr size_t kVisualBlockSize = 8708;
inline constexpr size_t kVisualHeaderSize = 89;
inline constexpr size_t kVisualMPro1Offset = 256;
// Message-PRO block: name, body length, body text.
inline constexpr size_t kMPro1BlockSize = 8452;
inline constexpr size_t kMPro1LengthOffset = 256;
inline constexpr size_t kMPro1BodyOffset = 260;
inline constexpr size_t kMPro1BodyMax = 8192;

struct TCrProPublicKeyBlock {
  std::array<uint8_t, kCrProBlockSize> Bytes{};
};

// The SafeTouch display header: tag, big-endian length, value; its last entry (tag 0xFF)
// covers the rest of the block.
const std::array<uint8_t, kVisualHeaderSize>& VisualBlockHeader();

int32_t ReadInt32LE(const uint8_t* p);
void WriteInt32LE(uint8_t* p, int32_t v);

// Text into a 256-byte field in code page 1251: 0, or 2 (nothing written) when the text has
// a character outside the code page or takes more than 255 bytes. Texts are never cut.
int32_t PutTransferText(uint8_t* Field, const String& Text);
// The text of a 256-byte field, up to its terminator: 0, or 2 when the field holds no
// terminator (the text would be longer than 255 bytes).
int32_t GetTransferText(const uint8_t* Field, String& Text);

// Fills the standard block from the unsigned content of a transfer: Message-PRO and
// SafeTouch blocks are converted, anything else is taken as a standard block (cut or
// zero-filled to its size). 0; 66 for a Message-PRO body over 3072 bytes or with a
// negative length; 2 for a Message-PRO name that does not fit a field with its extension;
// 15 for a standard block whose body length lies outside 0..3072.
int32_t FillPublicKeyBlock(const uint8_t* Data, size_t Size, TCrProPublicKeyBlock& Block);

// The body length field (checked by FillPublicKeyBlock to be within 0..3072).
int32_t BlockBodyLength(const TCrProPublicKeyBlock& Block);


}  // namespace korvel::signcore
