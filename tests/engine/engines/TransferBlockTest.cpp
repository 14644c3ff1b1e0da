// The transfer blocks without the CryptoAPI library: how the unsigned content of a transfer
// becomes the standard block (Message-PRO and SafeTouch blocks converted, anything else
// taken as it is), the code page 1251 text fields, and the SafeTouch display header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/wrapper/CapiReports.h"
#include "engine/engines/CapiTransfer.h"
#include "support/Shell.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

using Bytes = std::vector<uint8_t>;

// The text in code page 1251 by iconv, independently of the engine.
std::string Cp1251(const std::string& Utf8) {
  std::string out;
  // The UTF-8 text is placed inside single quotes in the shell command, so it must not itself
  // contain a single quote.
  EXPECT_EQ(Shell("printf '%s' '" + Utf8 + "' | iconv -f UTF-8 -t CP1251", &out), 0);
  return out;
}

std::string Field(const TCrProPublicKeyBlock& b, size_t Offset, size_t Size) {
  const char* p = reinterpret_cast<const char*>(b.Bytes.data() + Offset);
  // Reads the zero-terminated text at Offset, stopping at Size bytes when no terminator comes
  // first.
  return std::string(p, ::strnlen(p, Size));
}

void Put(Bytes& b, size_t at, const std::string& s) { std::memcpy(b.data() + at, s.data(), s.size()); }

// A Message-PRO block (at Offset of a block of Size bytes) with its name, length and body.
Bytes MPro(size_t Size, size_t Offset, const std::string& Name, int32_t Length, const std::string& Body) {
  Bytes b(Size, 0);
  Put(b, Offset, Name);
  // The length is written little-endian at its fixed offset after the name, and the body starts at
  // its own fixed offset.
  WriteInt32LE(b.data() + Offset + kMPro1LengthOffset, Length);
  Put(b, Offset + kMPro1BodyOffset, Body);
  return b;
}

const std::string kBase64 = "MIIBszCCAR2gAwIBAgIBZDANBgkqhkiG9w0BAQsFADA=";

TEST(TransferBlock, MessageProAndSafeTouchBlocksBecomeStandardBlocks) {
  struct TCase {
    const char* What;
    size_t Size, Offset;
    std::string Name, Body;
    int32_t Length;
    std::string UID, FileName, StoredBody;
  } cases[] = {
      {"certificate armour", kMPro1BlockSize, 0, "Petrov",
       "-----BEGIN CERTIFICATE-----\r\n" + kBase64 + "\r\n-----END CERTIFICATE-----\r\n", 5, "Petrov", "Petrov.cer",
       kBase64},
      {"request armour", kMPro1BlockSize, 0, "Petrov",
       "-----BEGIN CERTIFICATE REQUEST-----\n\n" + kBase64 + "\n-----END CERTIFICATE REQUEST-----", 0, "Petrov",
       "Petrov.req", kBase64},
      {"no armour: the stored length", kMPro1BlockSize, 0, "Petrov", "0123456789", 4, "Petrov", "Petrov.cer", "0123"},
      {"empty name", kMPro1BlockSize, 0, "", "0123456789", 10, "", "new.cer", "0123456789"},
      {"SafeTouch block", kVisualBlockSize, kVisualMPro1Offset, "Sidorov",
       "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n" + kBase64 + "\r\n-----END NEW CERTIFICATE REQUEST-----", 7,
       "Sidorov", "Sidorov.req", kBase64},
  };
  // Armoured bodies keep only the base64 between the armour lines, whatever the line breaks or the
  // stored length. The armour decides .cer or .req, an unarmoured body keeps only its stored
  // length, and an empty name gives the file name new.cer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const Bytes in = MPro(c.Size, c.Offset, c.Name, c.Length, c.Body);
    TCrProPublicKeyBlock block;
    ASSERT_EQ(FillPublicKeyBlock(in.data(), in.size(), block), 0);
    EXPECT_EQ(Field(block, kCrProUIDOffset, 256), c.UID);
    EXPECT_EQ(Field(block, kCrProNameOffset, 256), c.FileName);
    ASSERT_EQ(BlockBodyLength(block), static_cast<int32_t>(c.StoredBody.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.Bytes.data() + kCrProBodyOffset), c.StoredBody.size()),
              c.StoredBody);
    // Nothing after the body.
    for (size_t i = kCrProBodyOffset + c.StoredBody.size(); i < kCrProBlockSize; ++i) ASSERT_EQ(block.Bytes[i], 0) << i;
  }
}

TEST(TransferBlock, RefusedBlocks) {
  const std::string longArmoured =
      "-----BEGIN CERTIFICATE-----\r\n" + std::string(3073, 'A') + "\r\n-----END CERTIFICATE-----";
  struct TCase {
    const char* What;
    Bytes In;
    int32_t Expect;
  } cases[] = {
      {"Message-PRO length over 3072", MPro(kMPro1BlockSize, 0, "X", 3073, "x"), 66},
      {"Message-PRO length -1", MPro(kMPro1BlockSize, 0, "X", -1, "x"), 66},
      {"Message-PRO armoured body over 3072", MPro(kMPro1BlockSize, 0, "X", 0, longArmoured), 66},
      {"SafeTouch length 5000", MPro(kVisualBlockSize, kVisualMPro1Offset, "X", 5000, "x"), 66},
      {"Message-PRO name without terminator", MPro(kMPro1BlockSize, 0, std::string(256, 'N'), 1, "x"), 2},
      {"Message-PRO name too long for its extension", MPro(kMPro1BlockSize, 0, std::string(252, 'N'), 1, "x"), 2},
  };
  // Body lengths over 3072, negative lengths and armoured bodies over 3072 give 66 for both block
  // kinds; names that do not fit give 2.
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    TCrProPublicKeyBlock block;
    EXPECT_EQ(FillPublicKeyBlock(c.In.data(), c.In.size(), block), c.Expect);
  }
  // A name of 251 bytes fits with ".cer" and its terminator.
  const Bytes fits = MPro(kMPro1BlockSize, 0, std::string(251, 'N'), 1, "x");
  TCrProPublicKeyBlock block;
  EXPECT_EQ(FillPublicKeyBlock(fits.data(), fits.size(), block), 0);
  EXPECT_EQ(Field(block, kCrProNameOffset, 256), std::string(251, 'N') + ".cer");
}

TEST(TransferBlock, StandardBlocksOfAnySizeAndTheirBodyLength) {
  struct TCase {
    size_t Size;
    int32_t Length;
    int32_t Expect;
  } cases[] = {{kCrProBlockSize, 3072, 0},     {kCrProBlockSize, 0, 0},      {kCrProBlockSize, 3073, 15},
               {kCrProBlockSize, 5000, 15},    {kCrProBlockSize, -1, 15},    {600, 100, 0},
               {kCrProBlockSize + 500, 10, 0}, {0, 0, 0},                    {514, 0, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    Bytes in(c.Size, 0x41);
    // A block too short to reach the body has no length field to write, and the 0-byte block is
    // still accepted.
    if (c.Size >= kCrProBodyOffset) WriteInt32LE(in.data() + kCrProLengthOffset, c.Length);
    TCrProPublicKeyBlock block;
    ASSERT_EQ(FillPublicKeyBlock(in.data(), in.size(), block), c.Expect);
    if (c.Expect != 0) continue;
    const size_t copied = std::min(c.Size, kCrProBlockSize);
    if (copied) {
      EXPECT_EQ(std::memcmp(block.Bytes.data(), in.data(), std::min(copied, kCrProSignedCopyOffset)), 0);
    }
    // Shorter blocks lose their signed copy's first byte and every block its last byte,
    // unless it is exactly a standard block.
    if (c.Size < kCrProBlockSize && c.Size > kCrProSignedCopyOffset) {
      EXPECT_EQ(block.Bytes[kCrProSignedCopyOffset], 0);
    }
    if (c.Size != kCrProBlockSize) {
      EXPECT_EQ(block.Bytes[kCrProBlockSize - 1], 0);
    }
  }
  // Only a block of exactly the standard size keeps both its last byte and the first byte of its
  // signed copy.
  Bytes exact(kCrProBlockSize, 0x41);
  WriteInt32LE(exact.data() + kCrProLengthOffset, 1);
  TCrProPublicKeyBlock block;
  ASSERT_EQ(FillPublicKeyBlock(exact.data(), exact.size(), block), 0);
  EXPECT_EQ(block.Bytes[kCrProBlockSize - 1], 0x41);
  EXPECT_EQ(block.Bytes[kCrProSignedCopyOffset], 0x41);
}

TEST(TransferBlock, TextFieldsAreCodePage1251AndNeverCut) {
  uint8_t field[256];
  const std::string cyr = "Иванов Пётр Сергеевич";
  // The field takes the text in code page 1251 plus a terminator, and GetTransferText turns it
  // back into the same UTF-8.
  ASSERT_EQ(PutTransferText(field, Utf8ToString(cyr)), 0);
  const std::string expected = Cp1251(cyr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), ::strnlen(reinterpret_cast<const char*>(field), 256)),
            expected);
  String back;
  ASSERT_EQ(GetTransferText(field, back), 0);
  EXPECT_EQ(StringToUtf8(back), cyr);

  struct TCase {
    std::string Text;
    int32_t Expect;
  } cases[] = {{std::string(255, 'A'), 0},
               {std::string(256, 'A'), 2},
               {"Ж" + std::string(254, 'A'), 0},
               {"Ж" + std::string(255, 'A'), 2},
               {"漢字", 2},
               {"Иван 😀", 2},
               {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text.size());
    std::memset(field, 0x5A, sizeof field);
    ASSERT_EQ(PutTransferText(field, Utf8ToString(c.Text)), c.Expect);
    if (c.Expect != 0) {
      EXPECT_EQ(field[0], 0x5A) << "nothing written";
      continue;
    }
    ASSERT_EQ(GetTransferText(field, back), 0);
    EXPECT_EQ(StringToUtf8(back), c.Text);
  }
  // A field without its terminator does not read.
  std::memset(field, 'A', sizeof field);
  // 256 bytes without a zero cannot be read and give 2.
  EXPECT_EQ(GetTransferText(field, back), 2);
}

TEST(TransferBlock, SafeTouchHeaderBytes) {
  // Each entry is a tag byte, a two-byte big-endian length, then the value; the final 0xFF entry
  // has a length but no value bytes.
  auto entry = [](uint8_t tag, const std::string& value, size_t length) {
    std::string e;
    e.push_back(static_cast<char>(tag));
    e.push_back(static_cast<char>(length >> 8));
    e.push_back(static_cast<char>(length & 0xFF));
    return e + value;
  };
  const std::string expected = entry(0x01, "55", 2) + entry(0x02, "\xFF", 1) +
                               entry(0xF1, Cp1251("Запрос на подпись"), 17) +
                               entry(0xF2, Cp1251("открытого ключа"), 15) +
                               entry(0xF3, Cp1251("для отправки в банк"), 19) + entry(0xF4, " ", 1) +
                               entry(0xF5, Cp1251("Подписать?"), 10) + entry(0xFF, "", 8619);
  // The byte count is 5+4+20+18+22+4+13+3, since each entry adds 3 header bytes and each Cyrillic
  // letter is one byte.
  ASSERT_EQ(expected.size(), 89u);
  const auto& header = VisualBlockHeader();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data()), header.size()), expected);
}

TEST(TransferBlock, PlainFileNames) {
  // Dots are allowed anywhere except as a whole name of "." or "..", and non-ASCII letters are
  // allowed.
  for (const char* ok : {"Ivanov.cer", "Иванов.req", "a b.cer", "..x", "x.."}) {
    EXPECT_TRUE(IsPlainFileNamePart(Utf8ToString(ok))) << ok;
  }
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                                std::string("a/b"), std::string("a\\b"), std::string("/etc/passwd"),
                                std::string("a\nb"), std::string("a\x01", 2), std::string("\xC2\x98x")}) {
    // Empty names, path separators of either kind, absolute paths, control characters (including
    // U+0098, encoded C2 98) and "."/".." are refused.
    EXPECT_FALSE(IsPlainFileNamePart(Utf8ToString(bad))) << bad;
  }
  // A lone surrogate has no file name of its own; a pair is a character like any other.
  EXPECT_FALSE(IsPlainFileNamePart(String{u'a', char16_t(0xD800), u'.', u'c'}));
  EXPECT_FALSE(IsPlainFileNamePart(String{char16_t(0xDC00), u'x'}));
  // The emoji is a surrogate pair in UTF-16 and counts as a single character.
  EXPECT_TRUE(IsPlainFileNamePart(u"\U0001F600.cer"));
}

}  // namespace
}  // namespace korvel::test
