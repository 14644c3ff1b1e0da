#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <vector>

#include "common/Qn_MimeCode.h"
#include "common/Qn_SysTools.h"
#include "common/Qn_Utils.h"
#include "support/TestFiles.h"

using namespace korvel;

namespace {

const char kNonValid[] = "Non-valid Base64 Encoding character in input";
const char kPadding[] = "Unexpected padding character '=' before end of input stream";
const char kTruncated[] = "Input stream was truncated at non-4 byte boundary";

template <typename F>
std::string ErrorOf(F&& f, std::string* className = nullptr) {
  try {
    f();
  } catch (const Exception& e) {
    if (className) *className = e.ClassName();
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(MimeCode, EncodesGroupsWithPadding) {
  struct Case { std::string In, Out; } cases[] = {
      {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"ABCD", "QUJDRA=="},
      {std::string("\x00\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMimeString(c.In), c.Out) << c.In;
    EXPECT_EQ(EncodeMimeText(c.In), c.Out);
    EXPECT_EQ(DecodeMimeString(c.Out), c.In) << c.Out;
    EXPECT_EQ(DecodeBase64String(c.Out), c.In);
  }
  EXPECT_EQ(EncodeMimeBuffer(nullptr, 5), "");
  EXPECT_EQ(EncodeMimeBuffer("abc", 0), "");
  std::vector<uint8_t> out{1};
  int32_t length = 7;
  EncodeBuffer(nullptr, 3, out, length);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(length, 0);
  EncodeBuffer("AB", 2, out, length);
  EXPECT_EQ(std::string(out.begin(), out.end()), "QUI=");
  EXPECT_EQ(length, 4);
}

TEST(MimeCode, RoundTripAgreesWithOpenssl) {
  test::TTempDir dir;
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(rng());
  const std::string file = dir.Write("data.bin", data);
  const std::string encoded = EncodeMimeString(data);
  EXPECT_EQ(RunCommandCaptureOutput({"openssl", "base64", "-A", "-in", file}), encoded);
  EXPECT_EQ(DecodeMimeString(encoded), data);
  const std::vector<uint8_t> bytes = DecodeMimeToBytes(encoded);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
  EXPECT_EQ(DecodeMimeBytes(encoded), bytes);
  EXPECT_EQ(DecodeBase64ToBytes(encoded), bytes);
}

// A document moved in is encoded a few megabytes at a time, the part encoded handed back
// as it goes: the same text as the copying form, across the steps' edges and with every
// kind of ending; the large one agrees with openssl.
TEST(MimeCode, EncodingAMovedDocumentGivesTheSameText) {
  std::mt19937 rng(11);
  const size_t step = size_t(3) << 20;
  for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4096), step - 1, step, step + 1, step + 2,
                      2 * step + 4097}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string expected = EncodeMimeString(data);
    std::string moved = data;
    EXPECT_EQ(EncodeMimeTaking(std::move(moved)), expected) << size;
    if (size == 2 * step + 4097) {
      test::TTempDir dir;
      EXPECT_EQ(RunCommandCaptureOutput({"openssl", "base64", "-A", "-in", dir.Write("data.bin", data)}), expected);
    }
  }
}

TEST(MimeCode, StrictDecodingErrors) {
  struct Case { const char* In; const char* Message; } cases[] = {
      {"QUJD\r\n", kNonValid},  {"QU JD", kNonValid},   {"QUJ-", kNonValid}, {"QUJ", kTruncated},
      {"QUJDQQ", kTruncated},   {"QQ=", kTruncated},    {"Q=JD", kPadding},  {"QQ=A", kPadding},
      {"QQ==QUJD", kPadding},   {"QQ===", kPadding},    {"=QUJ", kPadding},  {"QQ==\n", kNonValid},
  };
  for (const auto& c : cases) {
    std::string cls;
    EXPECT_EQ(ErrorOf([&] { DecodeMimeString(c.In); }, &cls), c.Message) << c.In;
    EXPECT_EQ(cls, "EBase64DecodingException");
    EXPECT_EQ(ErrorOf([&] { DecodeBase64ToBytes(c.In); }), c.Message) << c.In;
  }
  EXPECT_EQ(DecodeMimeString(""), "");
  EXPECT_TRUE(DecodeMimeToBytes("").empty());
  EXPECT_TRUE(DecodeBase64ToBytes("").empty());
}

TEST(MimeCode, LenientDecodingSkipsStrayCharactersAndSuppliesPadding) {
  struct Case { const char* In; const char* Out; } cases[] = {
      {"", ""},          {"QQ", "A"},       {"QUI", "AB"},         {"QUJDRA", "ABCD"},
      {"QU\r\nJD", "ABC"}, {" QUJD\n", "ABC"}, {"QUJD\r\nRA==", "ABCD"}, {"QQ==junk", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64String(c.In), c.Out) << c.In;
}

TEST(MimeCode, Utf16AndUtf8TextForms) {
  EXPECT_EQ(EncodeMimeUnicode(u"A"), "QQA=");
  const std::u16string text = u"Подпись \U0001D11E x";
  EXPECT_EQ(DecodeMimeUnicode(EncodeMimeUnicode(text)), text);
  std::string cls;
  EXPECT_EQ(ErrorOf([] { DecodeMimeUnicode("QUJD"); }, &cls),
            "Wrong length (3) buffer after decode in DecodeMimeUnicode");
  EXPECT_EQ(cls, "EMimeException");

  EXPECT_EQ(EncodeMimeUtf8Text(""), "");
  EXPECT_EQ(DecodeMimeString(EncodeMimeUtf8Text("abc")), "\xEF\xBB\xBF" "abc");
  for (const std::string s : {"abc", "Привет, мир", "x"}) EXPECT_EQ(DecodeMimeToText(EncodeMimeUtf8Text(s)), s);
  const std::string mark = EncodeMimeString("\xEF\xBB\xBF");
  EXPECT_EQ(DecodeMimeToText(mark), "\xEF\xBB\xBF");
  EXPECT_EQ(DecodeMimeToText(EncodeMimeUtf8Text("Да") + "   "), "Да");
  EXPECT_EQ(DecodeMimeToText(EncodeMimeString("\xFF\x01")), "\xFF\x01");  // no mark: bytes as they are
  EXPECT_EQ(DecodeMimeToText(EncodeMimeString("\xEF\xBB\xBF" "a\xFF")), "a\xEF\xBF\xBD");
  EXPECT_EQ(DecodeMimeToText(""), "");
  EXPECT_EQ(ErrorOf([] { DecodeMimeToText("    "); }, &cls), "Error mime decode");
  EXPECT_EQ(cls, "EMimeException");
}

TEST(MimeCode, BufferAndStreamDecoding) {
  std::vector<uint8_t> out{9};
  int32_t size = 5;
  DecodeBuffer(nullptr, 4, out, size);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(size, 0);
  const char text[] = "QUJD  ";
  DecodeBuffer(text, 6, out, size);
  EXPECT_EQ(std::string(out.begin(), out.end()), "ABC");
  EXPECT_EQ(size, 3);
  EXPECT_EQ(ErrorOf([&] { DecodeBuffer("QU\nJD", 5, out, size); }), kNonValid);

  std::istringstream source("skipQUJDRA==");
  source.seekg(4);
  std::ostringstream target;
  target << "x";
  DecodeBase64Stream(source, target);
  EXPECT_EQ(target.str(), "xABCD");

  TPointerStream stream(text, 4);
  std::string read;
  stream >> read;
  EXPECT_EQ(read, "QUJD");
}

// Decoding in the text's own buffer gives what decoding into a new one gives, for lengths
// around the 32-character blocks of the vector decoder and for a wrong character or early
// padding placed inside a block, at its edges and in the tail.
TEST(MimeCode, DecodingInPlaceAgreesWithDecodingIntoACopy) {
  std::mt19937 rng(11);
  for (size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 95u, 96u, 97u, 1000u, 65536u + 7u}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::string text = EncodeMimeString(data);
    DecodeMimeInPlace(text);
    EXPECT_EQ(text, data) << size;
  }
  const std::string clean = EncodeMimeString(std::string(300, 'q'));  // 400 characters
  for (size_t at : {0u, 5u, 31u, 32u, 63u, 64u, 200u, 398u}) {
    for (char bad : {'*', '=', '\n', '\xC3'}) {
      std::string text = clean;
      text[at] = bad;
      std::string copyClass, placeClass;
      const std::string copyError = ErrorOf([&] { DecodeMimeString(text); }, &copyClass);
      const std::string placeError = ErrorOf([&] { DecodeMimeInPlace(text); }, &placeClass);
      EXPECT_EQ(placeError, copyError) << at << " " << int(bad);
      EXPECT_EQ(placeClass, copyClass);
      EXPECT_NE(placeError, "<no error>");
    }
  }
}

// The decoder that writes where its caller says, into the same buffer at the text's own
// place or ahead of it (a command's text decoded where its head began), gives the bytes and
// their count, for lengths around the vector decoder's blocks; a wrong character raises as
// the other decodings do.
TEST(MimeCode, DecodingIntoTheTextsOwnBufferAheadOfIt) {
  std::mt19937 rng(13);
  for (size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 95u, 96u, 97u, 65536u + 7u}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string text = EncodeMimeString(data);
    for (size_t ahead : {0u, 1u, 17u}) {
      std::string buffer = std::string(ahead, '{') + text;
      const size_t n = DecodeBase64Into(buffer.data() + ahead, text.size(), buffer.data());
      ASSERT_EQ(n, size) << size << " " << ahead;
      EXPECT_EQ(buffer.compare(0, n, data), 0) << size << " " << ahead;
    }
  }
  std::string wrong = EncodeMimeString(std::string(100, 'q'));
  wrong[70] = '*';
  EXPECT_EQ(ErrorOf([&] { DecodeBase64Into(wrong.data(), wrong.size(), wrong.data()); }), kNonValid);
}

// A large document decoded in place keeps the whole buffer of its text: the pages past
// its bytes stay the program's, so that the buffer, handed back for the next request's
// body, takes that body without the system mapping those pages again.
TEST(MimeCode, DecodingInPlaceKeepsThePagesPastTheBytes) {
  std::mt19937 rng(12);
  std::string data(size_t(6) << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::string text = EncodeMimeString(data);
  const size_t capacity = text.capacity();
  DecodeMimeInPlace(text);
  ASSERT_EQ(text, data);
  EXPECT_EQ(text.capacity(), capacity);
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<uintptr_t>(text.data());
  const uintptr_t from = (base + text.size() + 1 + page - 1) / page * page;
  const uintptr_t to = (base + text.capacity()) / page * page;
  ASSERT_GE(to - from, size_t(1) << 20);
  std::vector<unsigned char> resident((to - from) / page);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(from), to - from, resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }),
            static_cast<std::ptrdiff_t>(resident.size()));
  // What lies past the bytes is the tail of the text, overwritten when the string grows.
  text.append(size_t(1) << 20, 'x');
  EXPECT_EQ(text.compare(0, data.size(), data), 0);
  EXPECT_EQ(text.find_first_not_of('x', data.size()), std::string::npos);
}
