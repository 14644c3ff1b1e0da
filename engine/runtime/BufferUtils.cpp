/*
 * Converts between raw byte buffers and text for a signing runtime: hex encoding and decoding
 * (plain and byte-reversed), copying results into caller buffers with a size query, unwrapping
 * PEM-armoured text before decoding, splitting semicolon-separated UID lists, and building or
 * parsing file and device names. MoveToOutBuffer is the common exit for caller buffers, and
 * CopyToOutBuffer feeds it either raw bytes or their hex text. CertutilDecode relies on
 * FindPEMArmour to locate the body. The remaining helpers are independent.
 */
#include "engine/runtime/BufferUtils.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/CodePages.h"
#include "engine/runtime/DbugIntf.h"

namespace korvel::signcore {

// OutSize carries the capacity in and the required size out. A null Dest is a size query that
// returns 0, and too small a capacity returns ErrorCode with OutSize already set to Size.
int32_t MoveToOutBuffer(int32_t ErrorCode, const void* Source, int32_t Size, void* Dest, int32_t& OutSize) {
  int32_t capacity = OutSize;
  OutSize = Size;
  if (!Dest) return 0;
  if (capacity < Size) return ErrorCode;
  if (Size > 0) std::memcpy(Dest, Source, static_cast<size_t>(Size));
  return 0;
}

int32_t CopyToOutBuffer(int32_t ErrorCode, const void* Source, int32_t Size, void* Dest, int32_t& OutSize,
                        int32_t OutType) {
  // OutType 1 copies the raw bytes. Any other value copies their hex text, with separators only
  // every 255 bytes.
  if (OutType == 1) return MoveToOutBuffer(ErrorCode, Source, Size, Dest, OutSize);
  AnsiString hex = BufferToHexA(Source, Size, 255, 255);
  if (hex.size() > static_cast<size_t>(INT32_MAX)) throw EOutOfMemory("Out of memory");
  return MoveToOutBuffer(ErrorCode, hex.data(), static_cast<int32_t>(hex.size()), Dest, OutSize);
}

// For bytes 01 02 03 04 05 with GroupBytes 2 and LineBytes 4, the result is "0102 0304 \r\n05".
// When both counts divide i, the space comes before the line break. A zero or negative count turns
// that separator off.
AnsiString BufferToHexA(const void* Data, int64_t Len, int32_t GroupBytes, int32_t LineBytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  AnsiString out;
  if (!Data || Len <= 0) return out;
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  out.reserve(static_cast<size_t>(Len) * 3);
  for (int64_t i = 0; i < Len; ++i) {
    if (i > 0 && GroupBytes > 0 && i % GroupBytes == 0) out.push_back(' ');
    if (i > 0 && LineBytes > 0 && i % LineBytes == 0) out += "\r\n";
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

String BufferToHex(const void* Data, int64_t Len, int32_t GroupBytes, int32_t LineBytes) {
  AnsiString a = BufferToHexA(Data, Len, GroupBytes, LineBytes);
  return String(a.begin(), a.end());
}

// The bytes are reversed in a copy, so {0x01,0x02} gives "0201" and the caller's buffer is left
// unchanged.
String ReversedBufferToHex(const void* Data, int64_t Len) {
  if (!Data || Len <= 0) return String();
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  TBytes copy(p, p + Len);
  std::reverse(copy.begin(), copy.end());
  return BufferToHex(copy.data(), Len, 255, 255);
}

namespace {

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// The input must have an even number of characters. With a null Buf only Len is set to the byte
// count and false is returned. A bad digit stops decoding with false, leaving earlier bytes
// already written.
bool HexToBuffer(const char16_t* Hex, void* Buf, int32_t& Len) {
  size_t chars = StrLen16(Hex);
  if (chars % 2 != 0) return false;
  if (chars / 2 > static_cast<size_t>(INT32_MAX)) return false;
  int32_t needed = static_cast<int32_t>(chars / 2);
  if (!Buf) {
    Len = needed;
    return false;
  }
  if (Len < needed) return false;
  Len = needed;
  uint8_t* out = static_cast<uint8_t*>(Buf);
  for (int32_t i = 0; i < needed; ++i) {
    int hi = HexValue(Hex[2 * i]), lo = HexValue(Hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Bytes are reversed only after a full successful decode, so "0102" yields {0x02,0x01}.
bool HexToReversedBuffer(const String& Hex, void* Buf, int32_t& Len) {
  bool ok = HexToBuffer(Hex.c_str(), Buf, Len);
  if (ok) ReverseBytes(Buf, Len);
  return ok;
}

void ReverseBytes(void* Buf, int64_t Count) {
  if (!Buf || Count <= 0) return;
  uint8_t* p = static_cast<uint8_t*>(Buf);
  std::reverse(p, p + Count);
}

namespace {

struct TArmour {
  const char* Begin;
  const char* End;
};
// Checked in this order: the first begin line found in the text wins.
const TArmour kArmours[] = {
    {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
    {"-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"},
    {"-----BEGIN PKCS7-----", "-----END PKCS7-----"},
    {"-----BEGIN NEW CERTIFICATE REQUEST-----", "-----END NEW CERTIFICATE REQUEST-----"},
    {"-----BEGIN X509 CRL-----", "-----END X509 CRL-----"},
};

}  // namespace

// Returns the 1-based position of the first matching begin line, capped at INT32_MAX, or 0 when
// none is found. The begin and end lines are cleared first, so they are empty on a miss.
int32_t FindPEMArmour(const AnsiString& Text, AnsiString& BeginLine, AnsiString& EndLine) {
  BeginLine.clear();
  EndLine.clear();
  for (const TArmour& a : kArmours) {
    size_t pos = Text.find(a.Begin);
    if (pos != AnsiString::npos) {
      BeginLine = a.Begin;
      EndLine = a.End;
      return static_cast<int32_t>(std::min<size_t>(pos + 1, INT32_MAX));
    }
  }
  return 0;
}

// Without armour the whole text is the body. With armour the body runs from the end of the begin
// line to the end line, or to the text end when that line is absent. CR and LF are removed before
// decoding. Exceptions are logged and leave Data empty, so the result is true only when bytes were
// decoded.
bool CertutilDecode(const void* Source, int64_t Len, TBytes& Data) noexcept {
  Data.clear();
  try {
    AnsiString text;
    if (Source && Len > 0) text.assign(static_cast<const char*>(Source), static_cast<size_t>(Len));
    AnsiString beginLine, endLine;
    size_t start = 0, stop = text.size();
    if (FindPEMArmour(text, beginLine, endLine) > 0) {
      start = text.find(beginLine) + beginLine.size();
      size_t end = text.find(endLine, start);
      if (end != AnsiString::npos) stop = end;
    }
    AnsiString body;
    body.reserve(stop - start);
    for (size_t i = start; i < stop; ++i)
      if (text[i] != '\r' && text[i] != '\n') body.push_back(text[i]);
    DecodeBuffer(body.data(), static_cast<int64_t>(body.size()), Data);
  } catch (...) {
    Data.clear();
    try {
      std::string className, message;
      CurrentExceptionInfo(className, message);
      SendCryptDebugText(u"CertutilDecode: " + Utf8ToString(className) + u": " + Utf8ToString(message));
    } catch (...) {
    }
  }
  return !Data.empty();
}

namespace {

[[noreturn]] void WrongUIDList() {
  throw Exception("Wrong object of \"UIDList\" argument passed into the DecodeUIDsList function");
}

// Every semicolon ends a piece, so "a;;b" adds three pieces including an empty one, and a trailing
// ';' adds an empty last piece. Empty or zero-length text adds nothing and returns 0.
template <class TAdd>
int32_t SplitUIDs(const char16_t* Text, TAdd add) {
  size_t n = StrLen16(Text);
  if (n == 0) return 0;
  std::u16string_view text(Text, n);
  int32_t added = 0;
  size_t from = 0;
  while (true) {
    size_t semi = text.find(u';', from);
    add(text.substr(from, semi == std::u16string_view::npos ? std::u16string_view::npos : semi - from));
    ++added;
    if (semi == std::u16string_view::npos) break;
    from = semi + 1;
  }
  return added;
}

}  // namespace

int32_t DecodeUIDsList(const char16_t* Text, TCustomStringList<String>* List) {
  if (!List) WrongUIDList();
  return SplitUIDs(Text, [List](std::u16string_view piece) { List->Add(String(piece)); });
}

int32_t DecodeUIDsList(const char16_t* Text, TQnANSIStringList* List) {
  if (!List) WrongUIDList();
  return SplitUIDs(Text, [List](std::u16string_view piece) { List->Add(StringToUtf8(piece)); });
}

// Dispatches on the object's dynamic type. A null or unsupported object throws.
int32_t DecodeUIDsList(const char16_t* Text, TObject* List) {
  if (auto* wide = dynamic_cast<TCustomStringList<String>*>(List)) return DecodeUIDsList(Text, wide);
  if (auto* ansi = dynamic_cast<TQnANSIStringList*>(List)) return DecodeUIDsList(Text, ansi);
  WrongUIDList();
}

namespace {

// The transliteration table: stored file names depend on it, so it never changes.
const std::u16string_view kTranslitLetters = u"АБВГДЕЁЖЗИЙЫКЛМНОПРСТУФХШЩЧЦЬЪЭЮЯ";
// Entry k is the text for the letter at index k of kTranslitLetters.
const char16_t* const kTranslitTexts[] = {u"A", u"B",  u"V", u"G", u"D", u"E",  u"E",   u"GH", u"Z", u"I",  u"IY",
                                          u"E", u"K",  u"L", u"M", u"N", u"O",  u"P",   u"R",  u"S", u"T",  u"U",
                                          u"F", u"H",  u"SH", u"SHC", u"CH", u"TC", u"'", u"'", u"EA", u"U", u"YA"};
static_assert(sizeof kTranslitTexts / sizeof kTranslitTexts[0] == 33);

// Only the last two digits are kept, so 7 gives "07" and 123 gives "23".
String TwoDigits(int v) {
  String s;
  s.push_back(static_cast<char16_t>(u'0' + (v / 10) % 10));
  s.push_back(static_cast<char16_t>(u'0' + v % 10));
  return s;
}

}  // namespace

// Letters found in the table are replaced by their text, and every other character is kept as it
// is. "Ivan Petrov" has its blank at index 4, so only "IVAN" is used, while for "Li Wei" the blank
// at index 2 keeps the whole text. The suffix has the form " (DD-MM-YYYY HH-MM-SS)".
String MakeTranslitFileName(const String& Text, const std::tm& LocalTime) {
  size_t blank = Text.find(u' ');
  // The word is the text before the first blank when that blank stands at position 4
  // or later (1-based); otherwise the whole text.
  String word = blank != String::npos && blank >= 3 ? Text.substr(0, blank) : Text;
  word = UpperCaseText(word);
  String out;
  out.reserve(word.size() * 2 + 22);
  for (char16_t c : word) {
    size_t k = kTranslitLetters.find(c);
    if (k != std::u16string_view::npos) out += kTranslitTexts[k];
    else out.push_back(c);
  }
  int year = LocalTime.tm_year + 1900;
  String yyyy;
  for (int div = 1000; div > 0; div /= 10) yyyy.push_back(static_cast<char16_t>(u'0' + (year / div) % 10));
  out += u" (" + TwoDigits(LocalTime.tm_mday) + u"-" + TwoDigits(LocalTime.tm_mon + 1) + u"-" + yyyy + u" " +
         TwoDigits(LocalTime.tm_hour) + u"-" + TwoDigits(LocalTime.tm_min) + u"-" + TwoDigits(LocalTime.tm_sec) +
         u")";
  return out;
}

String MakeTranslitFileName(const String& Text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return MakeTranslitFileName(Text, local);
}

// Undoes the 22-character suffix that MakeTranslitFileName appends: a blank plus 21 characters
// from '(' to ')'. Only the brackets are checked. A 21-character name that matches yields an empty
// string.
String StripTimestampSuffix(const String& Name) {
  size_t n = Name.size();
  if (n < 21 || Name[n - 21] != u'(' || Name[n - 1] != u')') return Name;
  return n >= 22 ? Name.substr(0, n - 22) : String();
}

// Upper-cases ASCII letters and drops leading zeros, so "00ab1" gives "AB1" and "000" gives an
// empty string.
AnsiString NormalizeTokenID(const AnsiString& ID) {
  AnsiString out = ID;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  size_t first = out.find_first_not_of('0');
  return first == AnsiString::npos ? AnsiString() : out.substr(first);
}

// An empty reader leaves the device name unbracketed, which SplitSignDeviceName reads back as
// having no reader.
AnsiString MakeSignDeviceName(const AnsiString& Reader, const AnsiString& Device) {
  if (Reader.empty()) return Device;
  return "[" + Reader + "]:" + Device;
}

// "[R]:dev" gives reader "R" and device "dev". Any name not in this form comes back whole as the
// device with an empty reader.
void SplitSignDeviceName(const AnsiString& Name, String& Reader, AnsiString& Device) {
  Reader.clear();
  Device = Name;
  if (Name.empty() || Name[0] != '[') return;
  size_t mark = Name.find("]:");
  // "]:" must stand after the '[' (1-based position above 1).
  if (mark == AnsiString::npos || mark < 1) return;
  Reader = Utf8ToString(std::string_view(Name).substr(1, mark - 1));
  Device = Name.substr(mark + 2);
}

// The two encoded parts are separated by a CRLF.
AnsiString JoinBase64Parts(const AnsiString& Text, const void* Data, int64_t DataLen) {
  return MimeEncodeAnsiString(Text) + "\r\n" + MimeEncodeBufferToAnsi(Data, DataLen);
}

// Size is set to the byte count, two bytes per code unit, before Dest is checked, so a null Dest
// works as a size query that returns false. The high byte is written first.
bool TextToBigEndianUnicode(const String& Text, void* Dest, int32_t& Size) {
  if (Text.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
  Size = static_cast<int32_t>(Text.size() * 2);
  if (Text.empty()) return true;
  if (!Dest) return false;
  uint8_t* out = static_cast<uint8_t*>(Dest);
  for (size_t i = 0; i < Text.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(Text[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(Text[i] & 0xFF);
  }
  return true;
}

String AnsiBytesToString(const void* Source, int64_t Len) {
  if (!Source || Len <= 0) return String();
  return CP1251ToString(Source, static_cast<size_t>(Len));
}

// Byte arithmetic only, so index 3 with a record size of 16 points 48 bytes past Base.
void* RecordAt(void* Base, int64_t Index, int64_t RecordSize) {
  return static_cast<uint8_t*>(Base) + Index * RecordSize;
}

}  // namespace korvel::signcore
