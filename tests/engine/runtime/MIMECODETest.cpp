// Base64 against the openssl command line on buffers across the decoder's staging area,
// the error texts, and the unpadded input the decoder once dropped.
#include <gtest/gtest.h>

#include <random>

#include "EngineTestUtil.h"
#include "engine/runtime/MIMECODE.h"
#include "support/TestFiles.h"

using namespace korvel::signcore;
using korvel::signcore::test::Quoted;
using korvel::signcore::test::RunCommand;

namespace {

// Copies each byte of a TBytes into a std::string, so decoded results compare directly with string
// literals and print readably when a check fails.
std::string Str(const TBytes& b) { return std::string(b.begin(), b.end()); }

std::string Decoded(std::string_view text) {
  TBytes out;
  // The length is passed explicitly as int64_t, so the view needs no terminating NUL. Any
  // exception from DecodeBuffer reaches the calling test.
  DecodeBuffer(text.data(), static_cast<int64_t>(text.size()), out);
  return Str(out);
}

std::string MimeError(std::string_view text) {
  // The output starts with three bytes so the check after a failure proves that DecodeBuffer
  // emptied it, not just left it alone.
  TBytes out{1, 2, 3};
  try {
    DecodeBuffer(text.data(), static_cast<int64_t>(text.size()), out);
  } catch (const EMimeException& e) {
    EXPECT_TRUE(out.empty()) << "no output after a failure";
    EXPECT_STREQ(e.ClassName(), "EMimeException");
    // Returns the whole message so callers compare every character of it. A decode that raises
    // nothing gives the marker string instead, which matches no expected message.
    return e.what();
  }
  return "<no EMimeException>";
}

// Base64 with CR LF after every 64 characters, as PEM bodies have it.
std::string WithLineBreaks(const std::string& b64) {
  std::string out;
  // Every slice of up to 64 characters gets CR LF, the last short one included, because substr
  // stops at the end. A 70-character input gives 64 + CR LF + 6 + CR LF, and an empty input stays
  // empty.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\r\n";
  return out;
}

}  // namespace

TEST(EngineMimeCode, SmallCases) {
  struct TCase {
    std::string plain;
    std::string encoded;
  };
  // Three bytes fill four characters with no padding, one byte leaves two '=', and two bytes leave
  // one. The last case checks that bytes with the high bit set round-trip.
  const TCase cases[] = {{"abc", "YWJj"}, {"a", "YQ=="}, {"ab", "YWI="}, {"abcd", "YWJjZA=="}, {"\xff\xfe", "//4="}};
  for (const TCase& c : cases) {
    EXPECT_EQ(MimeEncodeAnsiString(c.plain), c.encoded);
    EXPECT_EQ(Decoded(c.encoded), c.plain);
  }
  // CR and LF are skipped anywhere, even inside a four-character group.
  EXPECT_EQ(Decoded("Y\r\nW\nJ\rj\r\n"), "abc");
  // Decoding ends at the first '='.
  EXPECT_EQ(Decoded("YQ==YWJj"), "a");
  EXPECT_EQ(Decoded("=YWJj"), "");
}

TEST(EngineMimeCode, UnpaddedInputDecodesEveryByte) {
  // The capacity once was (Len div 4) x 3, which dropped all of "YWJjYQ".
  struct TCase {
    std::string text;
    std::string plain;
  };
  // Each character carries 6 bits, so "Y" (6 bits) holds no whole byte and gives nothing. "YWJ"
  // (18 bits) gives two bytes, and "YWJjYQ" gives 3 + 1.
  const TCase cases[] = {{"YWJjYQ", "abca"}, {"YWJjYWI", "abcab"}, {"YQ", "a"}, {"Y", ""}, {"YWJ", "ab"}};
  for (const TCase& c : cases) EXPECT_EQ(Decoded(c.text), c.plain) << c.text;
  // Long unpadded text below and above the staging area.
  for (size_t n : {1000u, 1021u, 1400u, 3000u}) {
    std::string plain(n, '\0');
    // Because 7 is odd, i * 7 + 3 taken modulo 256 passes through all 256 byte values in each run
    // of 256 positions.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7 + 3);
    std::string text = MimeEncodeAnsiString(plain);
    while (!text.empty() && text.back() == '=') text.pop_back();
    EXPECT_EQ(Decoded(text), plain) << n;
  }
}

TEST(EngineMimeCode, WrongSymbolsNameCharacterAndPosition) {
  struct TCase {
    std::string text;
    std::string message;
  };
  const TCase cases[] = {
      {"YW Jj", "Error mime decode. Wrong symbol \" \" at position 3."},
      {"YWJj\tYQ==", "Error mime decode. Wrong symbol \"\t\" at position 5."},
      {"YW-J", "Error mime decode. Wrong symbol \"-\" at position 3."},
      {"\xC0YWJ", "Error mime decode. Wrong symbol \"А\" at position 1."},  // byte C0 read as 1251
  };
  // Positions count from 1: the space in "YW Jj" is the third character and the tab is the fifth.
  for (const TCase& c : cases) EXPECT_EQ(MimeError(c.text), c.message);
  // The safe form gives nothing instead.
  TBytes out{1};
  // The length 5 is the character count of "YW Jj". The output starts non-empty to show that it
  // gets cleared.
  DecodeBufferSafe("YW Jj", 5, out);
  EXPECT_TRUE(out.empty());
  // A symbol after the first '=' is never read.
  EXPECT_EQ(Decoded("YQ== !"), "a");
}

TEST(EngineMimeCode, EmptyInputAndImpossibleSizes) {
  TBytes out{1};
  // A null pointer with a non-zero length gives empty output and raises nothing.
  EncodeBuffer(nullptr, 5, out);
  EXPECT_TRUE(out.empty());
  char c = 'x';
  EncodeBuffer(&c, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(MimeEncodeAnsiString(""), "");
  try {
    // An INT64_MAX length cannot be allocated. The allocation failure comes back wrapped in
    // EMimeException, whose text names the function and the inner exception class.
    EncodeBuffer(&c, INT64_MAX, out);
    ADD_FAILURE() << "no exception";
  } catch (const EMimeException& e) {
    EXPECT_STREQ(e.what(), "Error in EncodeBuffer on GetMem EOutOfMemory:Out of memory");
  }
  try {
    DecodeBuffer(&c, INT64_MAX, out);
    ADD_FAILURE() << "no exception";
  } catch (const EMimeException& e) {
    EXPECT_STREQ(e.what(), "Error in DecodeBuffer on GetMem EOutOfMemory:Out of memory");
  }
  out = {1};
  // The safe form swallows that failure and leaves the output empty.
  EncodeBufferSafe(&c, INT64_MAX, out);
  EXPECT_TRUE(out.empty());
}

TEST(EngineMimeCode, StringForms) {
  // The UTF-16 text is converted to the same bytes the narrow literal holds before it is encoded.
  EXPECT_EQ(MimeEncodeStringToAnsi(u"Привет"), MimeEncodeAnsiString("Привет"));
  EXPECT_EQ(MimeEncodeString(u"abc"), u"YWJj");
  // Two little-endian bytes per UTF-16 unit: "aЖ" is 61 00 16 04.
  EXPECT_EQ(MimeEncodeWideString(u"aЖ"), MimeEncodeAnsiString(std::string("a\0\x16\x04", 4)));
  EXPECT_EQ(MimeEncodeWideString(u""), "");
}

TEST(EngineMimeCode, AgreesWithOpensslAcrossTheStagingArea) {
  korvel::test::TTempDir dir;
  // A fixed seed gives the same extra sizes and bytes on every run.
  std::mt19937 rng(20261214);
  std::vector<size_t> sizes = {0, 1, 2, 3, 4, 5, 766, 767, 768, 769, 1017, 1018, 1019, 1020, 1021,
                               1022, 1023, 1024, 1025, 1026, 1359, 1360, 1361, 2047, 2048, 2049, 3071, 4095, 4096, 4100};
  // Ten more sizes, each in 0..4100.
  for (int i = 0; i < 10; ++i) sizes.push_back(rng() % 4101);
  for (size_t n : sizes) {
    std::string plain(n, '\0');
    for (char& ch : plain) ch = static_cast<char>(rng());
    std::string file = dir.Write("plain.bin", plain);
    std::string reference = RunCommand("openssl base64 -A -in " + Quoted(file));
    std::string ours = MimeEncodeAnsiString(plain);
    EXPECT_EQ(ours, reference) << n << " bytes";
    EXPECT_EQ(Decoded(reference), plain) << n << " bytes";
    // The decoder must skip the CR LF pairs that WithLineBreaks puts at each 64-character
    // boundary.
    EXPECT_EQ(Decoded(WithLineBreaks(reference)), plain) << n << " bytes with line breaks";
    // openssl reads our text back to the same bytes.
    std::string encodedFile = dir.Write("text.b64", WithLineBreaks(ours));
    // Without -A, openssl expects line-broken input when decoding, so our text is given breaks
    // first.
    EXPECT_EQ(RunCommand("openssl base64 -d -in " + Quoted(encodedFile)), plain) << n << " bytes";
  }
}
