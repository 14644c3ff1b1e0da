// Text codecs by identifier and the CRC-32.
#include <gtest/gtest.h>

#include <random>

#include "common/Qn_CrUtils.h"

namespace korvel {
namespace {

// Both helpers pass the string's length cast to int32_t, so zero bytes inside the input are kept
// rather than ending it.
std::string Enc(TStringFormatClass f, const std::string& in) { return f->Encode(in.data(), int32_t(in.size())); }
std::string Dec(TStringFormatClass f, const std::string& in) { return f->Decode(in.data(), int32_t(in.size())); }

TEST(CrUtils, RegistryNamesAndIdentifiers) {
  struct Case {
    int32_t id;
    const char* name;
    const char* cls;
  } cases[] = {{1, "copy Input to Output", "TStringFormat"}, {16, "Hexadecimal", "TStringFormat_HEX"},
               {1016, "Hexadecimal lowercase", "TStringFormat_HEXL"}, {4196, "MIME Base 64", "TStringFormat_MIME64"},
               {21845, "UU Coding", "TStringFormat_UU"}, {22616, "XX Coding", "TStringFormat_XX"}};
  for (const Case& c : cases) {
    TStringFormatClass f = FindStringFormat(c.id);
    ASSERT_NE(f, nullptr) << c.id;
    EXPECT_EQ(f->GetID(), c.id);
    EXPECT_EQ(f->GetName(), c.name);
    EXPECT_STREQ(f->ClassName(), c.cls);
  }
  // Identifier -1 resolves to the same registered MIME64 object. An unregistered identifier such
  // as 7 gives nullptr rather than throwing.
  EXPECT_EQ(FindStringFormat(-1), TStringFormat_MIME64::Class());
  EXPECT_EQ(FindStringFormat(7), nullptr);
  // Each cast must succeed for the size to be read, so these lines also require MIME64 to be
  // reached through the HEX type and XX through the UU type. HEX and HEXL share one alphabet size.
  EXPECT_EQ(dynamic_cast<const TStringFormat_HEX*>(TStringFormat_HEXL::Class())->Alphabet().size(), 48u);
  EXPECT_EQ(dynamic_cast<const TStringFormat_HEX*>(TStringFormat_HEX::Class())->Alphabet().size(), 48u);
  EXPECT_EQ(dynamic_cast<const TStringFormat_HEX*>(TStringFormat_MIME64::Class())->Alphabet().size(), 85u);
  EXPECT_EQ(dynamic_cast<const TStringFormat_UU*>(TStringFormat_UU::Class())->Alphabet().size(), 68u);
  EXPECT_EQ(dynamic_cast<const TStringFormat_UU*>(TStringFormat_XX::Class())->Alphabet().size(), 74u);
}

// A format of our own: one that refuses byte input, and its registration in place of HEX.
class TRefusingFormat : public TStringFormat_HEX {
 public:
  bool IsValidInput(const void*, int32_t, bool) const override { return false; }
  const char* ClassName() const override { return "TRefusing_Format"; }
  std::string GetName() const override { return TStringFormat::GetName(); }
};

TEST(CrUtils, RegistrationReplacesByIdentifier) {
  // Static so the object outlives the test, since the registry keeps its address until the
  // built-in HEX is registered back below.
  static const TRefusingFormat refusing;
  // Registration replaces whatever format already holds the same identifier, here 16, so
  // EncodeStringFormat with 16 now reaches the refusing format.
  RegisterStringFormats({&refusing});
  EXPECT_EQ(FindStringFormat(16), &refusing);
  EXPECT_EQ(refusing.GetName(), "Format");
  try {
    EncodeStringFormat("ab", 2, 16);
    FAIL() << "no exception";
  } catch (const EStringFormat& e) {
    EXPECT_STREQ(e.what(), "Input can not be convert to Format Format.");
    EXPECT_STREQ(e.ClassName(), "EStringFormat");
  }
  // Restoring the built-in object matters because the registry is shared by every later test in
  // the process.
  RegisterStringFormats({TStringFormat_HEX::Class()});
  EXPECT_EQ(FindStringFormat(16), TStringFormat_HEX::Class());
  EXPECT_EQ(EncodeStringFormat("ab", 2, 16), "6162");
}

TEST(CrUtils, EncodeByIdentifierKnownVectors) {
  // Built with an explicit length because the first byte is zero and a plain literal would stop
  // there.
  const std::string bytes("\x00\xAB\xFF", 3);
  struct Case {
    int32_t id;
    std::string in, out;
  } cases[] = {{16, bytes, "00ABFF"},       {1016, bytes, "00abff"},  {-1, "abc", "YWJj"},
               {4196, "ab", "YWI="},        {4196, "a", "YQ=="},      {4196, bytes, "AKv/"},
               {1, "as is", "as is"},       {21845, "Cat", "#0V%T"},  {22616, "Cat", "1Eq3o"},
               {0, "abc", ""},              {16, "", ""}};
  // Identifier 0 yields empty output for any input, and empty input yields empty output. The
  // MIME64 vectors show "=" padding up to a multiple of four characters, e.g. two bytes give three
  // characters plus one "=".
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeStringFormat(c.in.data(), int32_t(c.in.size()), c.id), c.out) << c.id;
  }
  // A negative length runs to the first zero byte.
  EXPECT_EQ(EncodeStringFormat("ab\0cd", -1, 16), "6162");
  // A null pointer gives empty text even with a positive length.
  EXPECT_EQ(EncodeStringFormat(nullptr, 3, 16), "");
  try {
    EncodeStringFormat("x", 1, 7);
    FAIL() << "no exception";
  } catch (const EStringFormat& e) {
    EXPECT_STREQ(e.what(), "String Format \"7\" not exists.");
  }
}

TEST(CrUtils, EveryFormatRoundTrips) {
  // A fixed seed keeps the random inputs the same on every run.
  std::mt19937 rng(7);
  // Lengths 45, 46 and 90 sit on and around the 45-byte UU line size that the piece check below
  // shows.
  std::vector<std::string> inputs = {"", "a", "ab", "abc", std::string("\0\xff\x80", 3), std::string(45, 'x'),
                                     std::string(46, 'y'), std::string(90, 'z')};
  for (size_t len : {1u, 2u, 3u, 44u, 47u, 133u, 1000u}) {
    std::string s(len, '\0');
    for (char& c : s) c = char(rng());
    inputs.push_back(s);
  }
  for (int32_t id : {1, 16, 1016, 4196, 21845, 22616}) {
    TStringFormatClass f = FindStringFormat(id);
    for (const std::string& in : inputs) {
      const std::string text = Enc(f, in);
      EXPECT_EQ(Dec(f, text), in) << id << " len " << in.size();
      // The third argument picks the check: true tests encoded text for decoding, false tests raw
      // input for encoding. Every format must accept both here.
      EXPECT_TRUE(f->IsValidInput(text.data(), int32_t(text.size()), true)) << id << " " << text;
      EXPECT_TRUE(f->IsValidInput(in.data(), int32_t(in.size()), false));
    }
  }
}

TEST(CrUtils, DecodersSkipAndMarks) {
  auto hex = TStringFormat_HEX::Class(), hexl = TStringFormat_HEXL::Class(), mime = TStringFormat_MIME64::Class();
  struct Case {
    TStringFormatClass f;
    std::string in, out;
  } cases[] = {
      {hex, "0x1F2e", "\x1F\x2E"},       {hex, "$ff", "\xFF"},           {hexl, "0X1f2E", "\x1F\x2E"},
      {hex, "AB CD", "\xAB\xCD"},        {hex, "ABC", "\xAB"},           {hex, "12 0x34 $56", "\x34\x56"},
      {hex, "{ab, cd}", "\xAB\xCD"},     {mime, "YWI", "ab"},            {mime, "YWI=", "ab"},
      {mime, "YW\r\nJj", "abc"},         {mime, "Y W J j", "abc"},
  };
  // As the vectors show, HEX decoding skips a 0x, 0X or $ mark, spaces, commas and braces, and
  // drops an odd last digit; the "12 0x34 $56" vector also loses the digits before the 0x mark.
  // MIME64 accepts missing padding and embedded spaces or line breaks.
  for (const Case& c : cases) EXPECT_EQ(Dec(c.f, c.in), c.out) << c.in;

  // 46 bytes split into a full 45-byte line of 60 characters led by 'M', then a 1-byte line led by
  // '!' with 4 characters, with no separator between them: 1 + 60 + 1 + 4.
  const std::string pieces = Enc(TStringFormat_UU::Class(), std::string(46, 'q'));
  ASSERT_EQ(pieces.size(), 1u + 60u + 1u + 4u);
  EXPECT_EQ(pieces[0], 'M');
  EXPECT_EQ(pieces[61], '!');

  EXPECT_TRUE(hex->IsValidInput("zz", 2, false));
  // "zz" is acceptable raw input but not hex text.
  EXPECT_FALSE(hex->IsValidInput("zz", 2, true));
  // The length character announces three bytes, which need four characters, so three characters
  // are rejected.
  EXPECT_FALSE(TStringFormat_UU::Class()->IsValidInput("#0V", 3, true));
  EXPECT_TRUE(TStringFormat_UU::Class()->IsValidInput("#0V%T", 5, true));
}

TEST(CrUtils, UUAndXXRejectBadLengthCharacter) {
  struct Case {
    TStringFormatClass f;
    std::string in, message;
  } cases[] = {{TStringFormat_UU::Class(), "\n#0V%T", "Input is not an valid UU Coding Format."},
               {TStringFormat_XX::Class(), "\n1Eq3o", "Input is not an valid XX Coding Format."},
               {TStringFormat_UU::Class(), "Z", "Input is not an valid UU Coding Format."}};
  for (const Case& c : cases) {
    try {
      // Each case must throw: either a leading line break sits where the length character belongs,
      // or a length character stands alone with no data.
      Dec(c.f, c.in);
      ADD_FAILURE() << "no exception for " << c.in;
    } catch (const EStringFormat& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(CrUtils, Crc32) {
  const std::string digits = "123456789";
  // The register starts at all ones and UpdateCrc32 does not complement it; the caller complements
  // the final register.
  const uint32_t reg = UpdateCrc32(0xFFFFFFFFu, digits.data(), 9);
  EXPECT_EQ(reg, 0x340BC6D9u);
  EXPECT_EQ(~reg, 0xCBF43926u);
  // In pieces gives the same register.
  EXPECT_EQ(UpdateCrc32(UpdateCrc32(0xFFFFFFFFu, digits.data(), 4), digits.data() + 4, 5), reg);
  // A null pointer, zero length or negative length leaves the register unchanged. Unlike
  // EncodeStringFormat, a negative length is not read up to a zero byte here.
  EXPECT_EQ(UpdateCrc32(0x1234u, nullptr, 5), 0x1234u);
  EXPECT_EQ(UpdateCrc32(0x1234u, "x", 0), 0x1234u);
  EXPECT_EQ(UpdateCrc32(0x1234u, "x", -1), 0x1234u);
  // The standard check value of "The quick brown fox jumps over the lazy dog".
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(~UpdateCrc32(0xFFFFFFFFu, fox.data(), int32_t(fox.size())), 0x414FA339u);
}

}  // namespace
}  // namespace korvel
