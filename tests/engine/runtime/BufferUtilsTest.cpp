// Output buffers, hexadecimal text, PEM unwrapping (checked against the openssl command
// line), UID lists, transliterated names, token IDs, device names and code page 1251.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "EngineTestUtil.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/CodePages.h"
#include "engine/runtime/DbugIntf.h"
#include "support/TestFiles.h"

using namespace korvel::signcore;
using korvel::signcore::test::Quoted;
using korvel::signcore::test::RunCommand;

namespace {

std::mutex gTraceMutex;
std::vector<String> gTrace;
void TraceSink(const char16_t* msg) {
  std::lock_guard<std::mutex> g(gTraceMutex);
  gTrace.emplace_back(msg);
}

std::string Str(const TBytes& b) { return std::string(b.begin(), b.end()); }

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

std::tm Time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Output buffers

TEST(BufferUtils, MoveToOutBufferRule) {
  const char source[] = "abcdef";
  struct TCase {
    bool nilDest;
    int32_t capacity;
    int32_t result;
    bool copied;
  };
  const TCase cases[] = {{true, 0, 0, false}, {true, 100, 0, false}, {false, 5, 77, false},
                         {false, 6, 0, true}, {false, 9, 0, true},   {false, -1, 77, false}};
  for (const TCase& c : cases) {
    char dest[10];
    std::memset(dest, '#', sizeof dest);
    int32_t outSize = c.capacity;
    EXPECT_EQ(MoveToOutBuffer(77, source, 6, c.nilDest ? nullptr : dest, outSize), c.result) << c.capacity;
    EXPECT_EQ(outSize, 6) << c.capacity;
    EXPECT_EQ(std::string(dest, 10), c.copied ? "abcdef####" : "##########") << c.capacity;
  }
}

TEST(BufferUtils, CopyToOutBufferHexForm) {
  const uint8_t bytes[] = {0x01, 0xAB};
  char dest[8];
  std::memset(dest, '#', sizeof dest);
  int32_t outSize = 8;
  EXPECT_EQ(CopyToOutBuffer(5, bytes, 2, dest, outSize, 0), 0);
  EXPECT_EQ(outSize, 4);
  EXPECT_EQ(std::string(dest, 8), "01AB####");
  outSize = 3;
  EXPECT_EQ(CopyToOutBuffer(5, bytes, 2, dest, outSize, 2), 5);
  EXPECT_EQ(outSize, 4);
  outSize = 8;
  EXPECT_EQ(CopyToOutBuffer(5, bytes, 2, dest, outSize, 1), 0);
  EXPECT_EQ(outSize, 2);
  EXPECT_EQ(std::memcmp(dest, bytes, 2), 0);
}

// ---------------------------------------------------------------------------------------
// Hexadecimal text

TEST(BufferUtils, BufferToHexLayout) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xFF};
  struct TCase {
    int len, group, line;
    const char* expected;
  };
  const TCase cases[] = {
      {5, 2, 4, "0102 0304 \r\n05"},
      {5, 255, 255, "0102030405"},
      {6, 1, 3, "01 02 03 \r\n04 05 FF"},
      {4, 0, 2, "0102\r\n0304"},
      {4, 2, 0, "0102 0304"},
      {4, -1, -5, "01020304"},
      {0, 2, 2, ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(BufferToHexA(bytes, c.len, c.group, c.line), c.expected) << c.len << "/" << c.group << "/" << c.line;
    EXPECT_EQ(StringToUtf8(BufferToHex(bytes, c.len, c.group, c.line)), c.expected);
  }
  EXPECT_EQ(ReversedBufferToHex(bytes, 3), u"030201");
  EXPECT_EQ(ReversedBufferToHex(bytes, 0), u"");
  std::vector<uint8_t> big(300, 0xA5);
  std::string unbroken;
  for (int i = 0; i < 255; ++i) unbroken += "A5";
  EXPECT_EQ(BufferToHexA(big.data(), 255, 255, 255), unbroken);
  EXPECT_EQ(BufferToHexA(big.data(), 256, 255, 255).substr(508), "A5 \r\nA5");
}

TEST(BufferUtils, HexToBufferTable) {
  struct TCase {
    const char16_t* hex;
    bool nilBuf;
    int32_t lenIn;
    bool result;
    int32_t lenOut;
    std::string bytes;  // the first bytes of the buffer afterwards
  };
  const TCase cases[] = {
      {u"0a1B", false, 4, true, 2, std::string("\x0a\x1b##", 4)},
      {u"0a1", false, 4, false, 4, "####"},
      {u"0a1B", true, 0, false, 2, "####"},
      {u"0a1B", false, 1, false, 1, "####"},
      {u"0aZZ1B", false, 4, false, 3, std::string("\x0a###", 4)},  // bytes before the bad pair stay
      {u"", false, 4, true, 0, "####"},
      {u"FFff", false, 2, true, 2, std::string("\xff\xff##", 4)},
  };
  for (const TCase& c : cases) {
    char buf[4];
    std::memset(buf, '#', sizeof buf);
    int32_t len = c.lenIn;
    EXPECT_EQ(HexToBuffer(c.hex, c.nilBuf ? nullptr : buf, len), c.result) << StringToUtf8(c.hex);
    EXPECT_EQ(len, c.lenOut) << StringToUtf8(c.hex);
    EXPECT_EQ(std::string(buf, 4), c.bytes) << StringToUtf8(c.hex);
  }
  char buf[4] = {'#', '#', '#', '#'};
  int32_t len = 4;
  EXPECT_TRUE(HexToReversedBuffer(u"010203", buf, len));
  EXPECT_EQ(std::string(buf, 4), "\x03\x02\x01#");
  len = 4;
  EXPECT_TRUE(HexToReversedBuffer(u"", buf, len));
  EXPECT_EQ(len, 0);
  EXPECT_EQ(std::string(buf, 4), "\x03\x02\x01#");
}

TEST(BufferUtils, ReverseBytesAndRecordAt) {
  char text[] = "abcde";
  ReverseBytes(text, 5);
  EXPECT_STREQ(text, "edcba");
  ReverseBytes(text, 0);
  EXPECT_STREQ(text, "edcba");
  int64_t records[4];
  EXPECT_EQ(RecordAt(records, 3, sizeof(int64_t)), &records[3]);
}

// ---------------------------------------------------------------------------------------
// PEM

TEST(BufferUtils, ArmourTableInItsOrder) {
  struct TCase {
    std::string text;
    int32_t pos;
    std::string begin;
  };
  const TCase cases[] = {
      {"x-----BEGIN CERTIFICATE-----", 2, "-----BEGIN CERTIFICATE-----"},
      {"-----BEGIN CERTIFICATE REQUEST-----", 1, "-----BEGIN CERTIFICATE REQUEST-----"},
      {"-----BEGIN NEW CERTIFICATE REQUEST-----", 1, "-----BEGIN NEW CERTIFICATE REQUEST-----"},
      {"-----BEGIN X509 CRL-----", 1, "-----BEGIN X509 CRL-----"},
      // Earlier rows of the table win over the text's order.
      {"-----BEGIN X509 CRL----- -----BEGIN PKCS7-----", 26, "-----BEGIN PKCS7-----"},
      {"-----BEGIN PKCS7----- -----BEGIN CERTIFICATE-----", 23, "-----BEGIN CERTIFICATE-----"},
      {"-----BEGIN RSA PRIVATE KEY-----", 0, ""},
  };
  for (const TCase& c : cases) {
    AnsiString begin, end;
    EXPECT_EQ(FindPEMArmour(c.text, begin, end), c.pos) << c.text;
    EXPECT_EQ(begin, c.begin);
    EXPECT_EQ(end, c.begin.empty() ? "" : ReplaceAll(c.begin, "BEGIN", "END"));
  }
}

TEST(BufferUtils, CertutilDecodeMatchesOpenssl) {
  korvel::test::TTempDir dir;
  std::string d = Quoted(dir.Path());
  std::string key = Quoted(dir / "key.pem"), cert = Quoted(dir / "cert.pem");
  RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=Test -days 2 -keyout " +
             key + " -out " + cert + " 2>/dev/null");
  RunCommand("openssl req -new -key " + key + " -subj /CN=Request -out " + Quoted(dir / "req.pem"));
  RunCommand("openssl crl2pkcs7 -nocrl -certfile " + cert + " -out " + Quoted(dir / "p7.pem"));
  dir.Write("index.txt", "");
  dir.Write("crlnumber", "01\n");
  dir.Write("ca.cnf", "[ca]\ndefault_ca = CA\n[CA]\ndatabase = " + (dir / "index.txt") + "\ncrlnumber = " +
                          (dir / "crlnumber") + "\ndefault_md = sha256\ndefault_crl_days = 1\n");
  RunCommand("openssl ca -gencrl -config " + Quoted(dir / "ca.cnf") + " -keyfile " + key + " -cert " + cert +
             " -out " + Quoted(dir / "crl.pem") + " 2>/dev/null");
  struct TCase {
    const char* file;
    const char* tool;
    const char* from;  // armour words to put in place of the tool's own, or nothing
    const char* to;
  };
  const TCase cases[] = {
      {"cert.pem", "x509", nullptr, nullptr},
      {"req.pem", "req", nullptr, nullptr},
      {"req.pem", "req", "CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"},
      {"crl.pem", "crl", nullptr, nullptr},
      {"p7.pem", "pkcs7", nullptr, nullptr},
  };
  for (const TCase& c : cases) {
    std::string pem = korvel::test::ReadFile(dir / c.file);
    ASSERT_FALSE(pem.empty()) << c.file;
    std::string der = RunCommand(std::string("openssl ") + c.tool + " -in " + Quoted(dir / c.file) + " -outform DER");
    ASSERT_FALSE(der.empty());
    if (c.from) pem = ReplaceAll(pem, c.from, c.to);
    std::string crlf = ReplaceAll(pem, "\n", "\r\n");
    // The bare base64 body without armour lines.
    std::string bare;
    for (size_t pos = 0; pos < pem.size();) {
      size_t eol = pem.find('\n', pos);
      std::string line = pem.substr(pos, eol - pos);
      if (line.rfind("-----", 0) != 0) bare += line + "\r\n";
      pos = eol == std::string::npos ? pem.size() : eol + 1;
    }
    for (const std::string& text : {pem, crlf, bare, "Header text\r\n" + crlf + "trailing words"}) {
      TBytes data;
      EXPECT_TRUE(CertutilDecode(text.data(), static_cast<int64_t>(text.size()), data)) << c.file;
      EXPECT_TRUE(Str(data) == der) << c.file << (c.from ? " (renamed armour)" : "");
    }
  }
}

TEST(BufferUtils, CertutilDecodeTracesFailuresAndNeverRaises) {
  SetDebugSink(&TraceSink);
  {
    std::lock_guard<std::mutex> g(gTraceMutex);
    gTrace.clear();
  }
  const std::string bad = "-----BEGIN CERTIFICATE-----\r\nMII B\r\n-----END CERTIFICATE-----\r\n";
  TBytes data{1};
  EXPECT_FALSE(CertutilDecode(bad.data(), static_cast<int64_t>(bad.size()), data));
  EXPECT_TRUE(data.empty());
  EXPECT_FALSE(CertutilDecode(nullptr, 0, data));
  SetDebugSink(nullptr);
  std::lock_guard<std::mutex> g(gTraceMutex);
  EXPECT_EQ(gTrace, (std::vector<String>{u"CertutilDecode: EMimeException: Error mime decode. Wrong symbol \" \" at "
                                         u"position 4."}));
}

// ---------------------------------------------------------------------------------------
// UID lists

TEST(BufferUtils, DecodeUIDsListKeepsEmptyPieces) {
  struct TCase {
    const char16_t* text;
    std::vector<String> pieces;
  };
  const TCase cases[] = {
      {u"a;;b;", {u"a", u"", u"b", u""}},
      {u"one", {u"one"}},
      {u";", {u"", u""}},
      {u" x ; y", {u" x ", u" y"}},
      {u"", {}},
      {nullptr, {}},
  };
  for (const TCase& c : cases) {
    TQnStringList wide;
    wide.Add(u"kept");
    EXPECT_EQ(DecodeUIDsList(c.text, &wide), static_cast<int32_t>(c.pieces.size()));
    std::vector<String> got;
    for (int32_t i = 1; i < wide.Count(); ++i) got.push_back(wide.Get(i));
    EXPECT_EQ(got, c.pieces);
    EXPECT_EQ(wide.Get(0), u"kept");

    TQnANSIStringList ansi;
    TObject* asObject = &ansi;
    EXPECT_EQ(DecodeUIDsList(c.text, asObject), static_cast<int32_t>(c.pieces.size()));
    ASSERT_EQ(ansi.Count(), static_cast<int32_t>(c.pieces.size()));
    for (int32_t i = 0; i < ansi.Count(); ++i) EXPECT_EQ(ansi.Get(i), StringToUtf8(c.pieces[i]));
  }
  TQnANSIStringList cyr;
  DecodeUIDsList(u"Иван;Ёж", &cyr);
  EXPECT_EQ(cyr.Get(1), "Ёж");
}

TEST(BufferUtils, DecodeUIDsListRefusesOtherObjects) {
  TObject notAList;
  for (TObject* list : {static_cast<TObject*>(nullptr), &notAList}) {
    try {
      DecodeUIDsList(u"a;b", list);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), "Exception");
      EXPECT_STREQ(e.what(), "Wrong object of \"UIDList\" argument passed into the DecodeUIDsList function");
    }
  }
  EXPECT_THROW(DecodeUIDsList(u"", static_cast<TQnANSIStringList*>(nullptr)), Exception);
}

// ---------------------------------------------------------------------------------------
// Names

TEST(BufferUtils, TranslitFileNames) {
  const std::tm when = Time(2026, 3, 7, 9, 5, 4);
  struct TCase {
    const char16_t* text;
    const char16_t* name;
  };
  const TCase cases[] = {
      {u"Иванов Иван", u"IVANOV (07-03-2026 09-05-04)"},
      {u"Петров", u"PETROV (07-03-2026 09-05-04)"},
      {u"Ян Ли", u"YAN LI (07-03-2026 09-05-04)"},
      {u"АБВГДЕЁЖЗИЙЫКЛМНОПРСТУФХШЩЧЦЬЪЭЮЯ", u"ABVGDEEGHZIIYEKLMNOPRSTUFHSHSHCCHTC''EAUYA (07-03-2026 09-05-04)"},
      {u"съёмка-Ъ", u"S'EMKA-' (07-03-2026 09-05-04)"},
      {u"Smith & Co", u"SMITH (07-03-2026 09-05-04)"},
      {u"", u" (07-03-2026 09-05-04)"},
  };
  for (const TCase& c : cases) {
    String name = MakeTranslitFileName(c.text, when);
    EXPECT_EQ(name, c.name) << StringToUtf8(c.text);
    EXPECT_EQ(StripTimestampSuffix(name), String(c.name).substr(0, String(c.name).size() - 22));
  }
  EXPECT_EQ(MakeTranslitFileName(u"Ёж", Time(1999, 12, 31, 23, 59, 58)), u"EGH (31-12-1999 23-59-58)");
  // The clock of the machine: the same layout, 22 characters after the word.
  String now = MakeTranslitFileName(u"Сидоров");
  ASSERT_EQ(now.size(), 7u + 22u);
  EXPECT_EQ(now.substr(0, 9), u"SIDOROV (");
  EXPECT_EQ(StripTimestampSuffix(now), u"SIDOROV");
}

TEST(BufferUtils, StripTimestampSuffixLeavesOtherNames) {
  for (const char16_t* name : {u"IVANOV", u"", u"A (07-03-2026 09-05-04", u"(x)", u"IVANOV 07-03-2026 09-05-04)"})
    EXPECT_EQ(StripTimestampSuffix(name), name);
  EXPECT_EQ(StripTimestampSuffix(u"(07-03-2026 09-05-04)"), u"");
}

TEST(BufferUtils, TokenIDsAndDeviceNames) {
  EXPECT_EQ(NormalizeTokenID("00a1b"), "A1B");
  EXPECT_EQ(NormalizeTokenID("000"), "");
  EXPECT_EQ(NormalizeTokenID("0x0f"), "X0F");
  EXPECT_EQ(MakeSignDeviceName("Reader 1", "dev"), "[Reader 1]:dev");
  EXPECT_EQ(MakeSignDeviceName("", "dev"), "dev");
  struct TCase {
    const char* name;
    const char16_t* reader;
    const char* device;
  };
  const TCase cases[] = {
      {"[Reader 1]:dev", u"Reader 1", "dev"}, {"dev", u"", "dev"},           {"[x", u"", "[x"},
      {"[]:dev", u"", "dev"},                 {"[a]:b]:c", u"a", "b]:c"},    {"x[a]:b", u"", "x[a]:b"},
      {"[Считыватель]:токен", u"Считыватель", "токен"},
  };
  for (const TCase& c : cases) {
    String reader = u"old";
    AnsiString device = "old";
    SplitSignDeviceName(c.name, reader, device);
    EXPECT_EQ(reader, c.reader) << c.name;
    EXPECT_EQ(device, c.device) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Texts and code page 1251

TEST(BufferUtils, JoinBase64PartsAndBigEndianText) {
  const uint8_t data[] = {0xFF, 0x00};
  EXPECT_EQ(JoinBase64Parts("abc", data, 2), "YWJj\r\n/wA=");
  EXPECT_EQ(JoinBase64Parts("", nullptr, 0), "\r\n");
  uint8_t out[6] = {9, 9, 9, 9, 9, 9};
  int32_t size = -1;
  EXPECT_TRUE(TextToBigEndianUnicode(u"aЖ", out, size));
  EXPECT_EQ(size, 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0x00, 0x61, 0x04, 0x16, 9, 9}));
  size = -1;
  EXPECT_TRUE(TextToBigEndianUnicode(u"", nullptr, size));
  EXPECT_EQ(size, 0);
}

TEST(CodePages, Cyrillic1251BothWays) {
  const std::string cp1251 = "\xC0\xE1\xE2 \xA8\xB8 \xB9 z";  // "Абв Ёё № z"
  EXPECT_EQ(AnsiBytesToString(cp1251.data(), static_cast<int64_t>(cp1251.size())), u"Абв Ёё № z");
  EXPECT_EQ(AnsiBytesToString(nullptr, 3), u"");
  EXPECT_EQ(StringToCP1251(u"Абв Ёё № z", true), cp1251);
  // The one byte without a character.
  EXPECT_EQ(CP1251ToString("\x98", 1), String(1, char16_t{0x98}));
  EXPECT_THROW(CP1251ToString("a\x98", 2, true), EConvertError);
  // Characters without a 1251 form: "?" in the lenient form, refused in the strict one.
  struct TCase {
    const char16_t* text;
    const char* lenient;
  };
  const TCase cases[] = {{u"a中b", "a?b"}, {u"😀x", "?x"}, {u"\xD800", "?"}, {u"ä", "?"}};
  for (const TCase& c : cases) {
    EXPECT_EQ(StringToCP1251(c.text, false), c.lenient);
    EXPECT_THROW(StringToCP1251(c.text, true), EConvertError);
  }
}
