/*
 * Implements the TQnVariant tagged value: conversions between its kinds, text forms, comparisons,
 * arithmetic and bitwise operators, and translation to and from the VARIANT record. Each operation
 * reads varType, accepts or refuses the kind or kind pair, and on refusal raises with a lead text
 * followed by the DumpToString form of the operands. Integer kinds are handled as 64-bit patterns
 * that are cut to the result kind's width, so integer results wrap. Currency is a count of
 * ten-thousandths, computed exactly in 128 bits and refused when it leaves the 64-bit range.
 * Arithmetic result kinds come from lookup tables indexed by operand kind, and text forms read the
 * shared VarFormatSettings.
 */
#include "engine/runtime/VarTypes.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace korvel::signcore {

namespace {

using int128 = __int128;

// ---- Kind families ---------------------------------------------------------------------
bool IsIntKind(int t) {
  // The integer family is the seven fixed-width integer kinds. SysDate and SysTime are left out
  // here; IsSysKind admits them separately wherever an operation accepts them.
  switch (t) {
    case vtByte: case vtSmallint: case vtWord: case vtInt32: case vtUInt32: case vtInt64: case vtUInt64:
      return true;
    default:
      return false;
  }
}
bool IsFloatKind(int t) { return t == vtDouble || t == vtExtended; }
// Numeric means the integer kinds, the two float kinds and Currency. Calendar kinds are not
// numeric.
bool IsNumericKind(int t) { return IsIntKind(t) || IsFloatKind(t) || t == vtCurrency; }
bool IsTextKind(int t) { return t == vtChar || t == vtString || t == vtANSIChar || t == vtANSIString; }
bool IsAnsiKind(int t) { return t == vtANSIChar || t == vtANSIString; }
bool IsBoolKind(int t) { return t == vtBoolean || t == vtWordBool; }
bool IsSysKind(int t) { return t == vtSysDate || t == vtSysTime; }

// Every refusal in this file ends here or in Raise2. The message is the lead text followed by the
// dump of each operand, e.g. the lead plus "Int32:5".
[[noreturn]] void Raise(const char* lead, const TQnVariant& v) {
  throw ELVarConvertError(lead + StringToUtf8(v.DumpToString()));
}
[[noreturn]] void Raise2(const char* lead, const TQnVariant& v1, const char* sep, const TQnVariant& v2) {
  throw ELVarConvertError(lead + StringToUtf8(v1.DumpToString()) + sep + StringToUtf8(v2.DumpToString()));
}

// The value of an integer kind, SysDate or SysTime widened by its own signedness, as a 64-bit
// pattern.
uint64_t Widened(const TQnVariant& v) {
  // Signed kinds are sign-extended and unsigned kinds zero-extended: Smallint -2 gives
  // 0xFFFFFFFFFFFFFFFE, while Word 65534 gives 0x000000000000FFFE. Any kind not listed gives 0.
  switch (v.varType) {
    case vtByte: return v.vByte;
    case vtSmallint: return static_cast<uint64_t>(static_cast<int64_t>(v.vSmallint));
    case vtWord: return v.vWord;
    case vtInt32: return static_cast<uint64_t>(static_cast<int64_t>(v.vInt32));
    case vtUInt32: return v.vUInt32;
    case vtInt64: return static_cast<uint64_t>(v.vInt64);
    case vtUInt64: return v.vUInt64;
    case vtSysDate: return static_cast<uint64_t>(static_cast<int64_t>(v.vSysDate));
    case vtSysTime: return static_cast<uint64_t>(static_cast<int64_t>(v.vSysTime));
    default: return 0;
  }
}
// The mathematical value of an integer kind, SysDate or SysTime.
int128 Exact(const TQnVariant& v) {
  // UInt64 is taken directly. Sending a value of 2^63 or more through the int64 cast below would
  // read it as negative, e.g. 18446744073709551615 as -1.
  if (v.varType == vtUInt64) return static_cast<int128>(v.vUInt64);
  return static_cast<int128>(static_cast<int64_t>(Widened(v)));
}
// The value of a numeric kind in extended precision (Currency as count / 10,000).
long double ExtValue(const TQnVariant& v) {
  // Both float kinds read vDouble, so Extended values carry double precision.
  if (IsFloatKind(v.varType)) return v.vDouble;
  // A count of 12345 gives 1.2345.
  if (v.varType == vtCurrency) return static_cast<long double>(v.vCurrency) / 10000.0L;
  if (v.varType == vtUInt64) return static_cast<long double>(v.vUInt64);
  return static_cast<long double>(static_cast<int64_t>(Widened(v)));
}

// A value of kind t holding the 64-bit pattern reduced to the kind's width.
TQnVariant FromPattern(TBLSType t, uint64_t p) {
  // Only the integer kinds receive a payload; for any other t the result carries just the kind.
  // The casts keep the low bits: pattern 300 as vtByte is 44.
  TQnVariant r;
  r.varType = t;
  switch (t) {
    case vtByte: r.vByte = static_cast<uint8_t>(p); break;
    case vtSmallint: r.vSmallint = static_cast<int16_t>(p); break;
    case vtWord: r.vWord = static_cast<uint16_t>(p); break;
    case vtInt32: r.vInt32 = static_cast<int32_t>(p); break;
    case vtUInt32: r.vUInt32 = static_cast<uint32_t>(p); break;
    case vtInt64: r.vInt64 = static_cast<int64_t>(p); break;
    case vtUInt64: r.vUInt64 = p; break;
    default: break;
  }
  return r;
}
TQnVariant FromFloat(TBLSType t, long double value) {
  TQnVariant r;
  r.varType = t;
  // Results are narrowed to double even for vtExtended, because both float kinds store vDouble.
  r.vDouble = static_cast<double>(value);
  return r;
}

// Rounds num / den to the nearest integer, ties to even (den != 0).
int128 RoundDivEven(int128 num, int128 den) {
  // Moving the sign into num means the remainder test and the rounding step only have to consider
  // the sign of num.
  if (den < 0) {
    num = -num;
    den = -den;
  }
  int128 q = num / den;
  const int128 r = num % den;
  const int128 twice = (r < 0 ? -r : r) * 2;
  const int step = num < 0 ? -1 : 1;
  // Worked: 7/2 gives q 3 and r 1; twice is 2, which equals den, and q is odd, so the result is 4.
  // 5/2 stays 2. -7/2 gives q -3 and r -1 with step -1, so -4.
  if (twice > den || (twice == den && (q % 2 != 0))) q += step;
  return q;
}
bool FitsInt64(int128 v) {
  return v >= static_cast<int128>(std::numeric_limits<int64_t>::min()) &&
         v <= static_cast<int128>(std::numeric_limits<int64_t>::max());
}
// x rounded to an integer, ties to even, when it is a number inside the signed 64-bit range.
bool RoundToInt64(long double x, int64_t& out) {
  // NaN and the infinities are refused.
  if (!std::isfinite(x)) return false;
  const long double r = std::nearbyint(x);  // the default rounding: nearest, ties to even
  constexpr long double kTwo63 = 9223372036854775808.0L;
  // -2^63 is accepted and 2^63 is not, matching int64's range. long double holds both bounds
  // exactly.
  if (r < -kTwo63 || r >= kTwo63) return false;
  out = static_cast<int64_t>(r);
  return true;
}

String AnsiToString(std::string_view s) { return Utf8ToString(s); }
AnsiString StringToAnsi(std::u16string_view s) { return StringToUtf8(s); }
// One UTF-16 code unit in the ANSI code page: "?" when it has no one-byte form.
char CharToAnsiChar(char16_t c) { return c < 0x80 ? static_cast<char>(c) : '?'; }
// One ANSI byte as a UTF-16 code unit.
char16_t AnsiCharToChar(char c) {
  const String s = Utf8ToString(std::string_view(&c, 1));
  return s.empty() ? u'\0' : s[0];
}

// Text of a text kind as UTF-16 / as 8-bit.
String TextOf(const TQnVariant& v) {
  // Each text kind as UTF-16; any other kind gives an empty string.
  switch (v.varType) {
    case vtChar: return String(1, v.vChar);
    case vtString: return v.vString;
    case vtANSIChar: return String(1, AnsiCharToChar(v.vANSIChar));
    case vtANSIString: return AnsiToString(v.vANSIString);
    default: return String();
  }
}
AnsiString AnsiTextOf(const TQnVariant& v) {
  // Called only with ANSI kinds. A single ANSIChar becomes a one-byte string.
  return v.varType == vtANSIChar ? AnsiString(1, v.vANSIChar) : v.vANSIString;
}

String Hex16(const void* p) {
  char buf[17];
  // Sixteen uppercase hex digits, zero-padded, used for address dumps.
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return Utf8ToString(buf);
}

// Callers pass the magnitude and the sign separately, so INT64_MIN never has to be negated in
// signed arithmetic.
String DecimalText(uint64_t magnitude, bool negative) {
  String out = Utf8ToString(std::to_string(magnitude));
  return negative ? u"-" + out : out;
}

}  // namespace

// ---- Kind names and sizes ------------------------------------------------------------
const char* const BLSTypeNames[27] = {
    "None",     "COMObj",   "Byte",    "Smallint", "Word",       "Int32",      "UInt32",
    "Double",   "Extended", "Char",    "String",   "Boolean",    "WordBool",   "Pointer",
    "SysDate",  "SysTime",  "DateTime", "Variant", "Int64",      "UInt64",     "Currency",
    "ANSIChar", "ANSIString", "Bytes", "Obj",      "Array",      "Record"};

String BLSTypeToStr(int Value) {
  // Indexes BLSTypeNames, whose 27 entries run from vtNone to vtRecord in kind order. A value
  // outside that range is shown as, e.g., "TBLSType(40)".
  if (Value >= 0 && Value <= vtRecord) return Utf8ToString(BLSTypeNames[Value]);
  return Format("TBLSType(%d)", {Value});
}

// Storage size in bytes of the fixed-width kinds. Every other kind gives 0: None, String,
// ANSIString, Bytes, COMObj, Pointer, Obj, Variant, Array and Record. Size handles the string
// kinds and Bytes itself.
int32_t BLSTypeSize(int Value) {
  switch (Value) {
    case vtByte: case vtBoolean: case vtANSIChar:
      return 1;
    case vtSmallint: case vtWord: case vtChar: case vtWordBool:
      return 2;
    case vtInt32: case vtUInt32: case vtSysDate: case vtSysTime:
      return 4;
    case vtDouble: case vtExtended: case vtDateTime: case vtInt64: case vtUInt64: case vtCurrency:
      return 8;
    default:
      return 0;
  }
}

TVarBytes MakeVarBytes(std::vector<uint8_t> bytes) {
  return std::make_shared<std::vector<uint8_t>>(std::move(bytes));
}

// One instance for the whole process, made on the first call. ToString and DumpToString read it on
// every call, so changing its fields changes every later text form.
TVarFormatSettings& VarFormatSettings() {
  static TVarFormatSettings settings;
  return settings;
}

// ---- Code page 1251 --------------------------------------------------------------------
std::vector<uint8_t> StrToCP1251Bytes(std::u16string_view text) {
  // Upper half of code page 1251 as UTF-16, read once from iconv.
  static const std::array<char16_t, 128> kUpper = [] {
    // Entries stay 0 when iconv cannot open the code page, or when a byte does not convert to
    // exactly one UTF-16 unit. No character at or above 0x80 equals 0, so such bytes are never
    // chosen and their characters become "?".
    std::array<char16_t, 128> table{};
    iconv_t cd = iconv_open("UTF-16LE", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) return table;
    for (int b = 0x80; b <= 0xFF; ++b) {
      char in = static_cast<char>(b);
      char out[4] = {};
      char* pin = &in;
      char* pout = out;
      size_t inLeft = 1, outLeft = sizeof out;
      // outLeft == 2 means exactly one 2-byte unit was written into the 4 bytes of room.
      if (iconv(cd, &pin, &inLeft, &pout, &outLeft) != static_cast<size_t>(-1) && outLeft == 2)
        table[b - 0x80] = static_cast<char16_t>(static_cast<uint8_t>(out[0]) | (static_cast<uint8_t>(out[1]) << 8));
      // Resets the converter's shift state before the next byte is converted.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return table;
  }();
  // Produces one output byte per UTF-16 unit, except that a surrogate pair yields a single byte.
  std::vector<uint8_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    uint8_t b = '?';
    // Linear search of the upper half: the first byte whose unit equals c wins, and no match
    // leaves '?'.
    for (int k = 0; k < 128; ++k)
      if (kUpper[k] == c) {
        b = static_cast<uint8_t>(0x80 + k);
        break;
      }
    // A surrogate pair is one character without a form: one "?".
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
    out.push_back(b);
  }
  return out;
}

// ---- Text forms --------------------------------------------------------------------------
String FloatToStrGeneral(double value, char16_t sep) {
  // Non-finite values and zero are answered before formatting; zero of either sign gives "0".
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value < 0 ? u"-INF" : u"INF";
  if (value == 0) return u"0";
  char buf[64];
  // d.ddddddddddddddde±x: 15 significant digits, rounded, locale-independent.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  std::string s(buf, res.ptr);
  const bool negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  const size_t ePos = s.find('e');
  // to_chars writes the exponent with a sign, e.g. "e+03", which stoi reads as 3.
  int exponent = std::stoi(s.substr(ePos + 1));
  // The mantissa digits without the point: "1.23450000000000" becomes "123450000000000", and
  // dropping trailing zeros leaves "12345".
  std::string digits = s.substr(0, 1) + s.substr(2, ePos - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  String out = negative ? u"-" : u"";
  auto append = [&out](std::string_view t) {
    for (char c : t) out.push_back(static_cast<char16_t>(c));
  };
  // Plain notation is used for exponents -4 to 14, scientific otherwise. Worked: 1234.5 has
  // exponent 3 and intLen 4, so it gives "1234" + sep + "5". 1000 has digits "1", padded to
  // "1000".
  if (exponent >= -4 && exponent < 15) {
    if (exponent >= 0) {
      const size_t intLen = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= intLen) {
        append(digits);
        append(std::string(intLen - digits.size(), '0'));
      } else {
        append(std::string_view(digits).substr(0, intLen));
        out.push_back(sep);
        append(std::string_view(digits).substr(intLen));
      }
    } else {
      // Exponent -4 with digits "12" gives "0" + sep + "000" + "12", i.e. 0.00012.
      out.push_back(u'0');
      out.push_back(sep);
      append(std::string(static_cast<size_t>(-exponent - 1), '0'));
      append(digits);
    }
  } else {
    // Scientific form: 1e15 gives "1E15", and 1.5e-5 gives "1" + sep + "5E-5". A positive exponent
    // has no plus sign.
    out.push_back(static_cast<char16_t>(digits[0]));
    if (digits.size() > 1) {
      out.push_back(sep);
      append(std::string_view(digits).substr(1));
    }
    out.push_back(u'E');
    append(std::to_string(exponent));
  }
  return out;
}

// Currency count to text: the whole part, then up to four fraction digits with trailing zeros
// dropped. Count 12500 gives "1" + sep + "25", count -5 gives "-0" + sep + "0005", and count 30000
// gives "3".
String CurrencyToStr(int64_t count, char16_t sep) {
  const bool negative = count < 0;
  // Negating in unsigned arithmetic covers INT64_MIN, whose magnitude has no int64 form.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  String out = DecimalText(magnitude / 10000, negative);
  uint64_t frac = magnitude % 10000;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, 4 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out.push_back(sep);
    out += Utf8ToString(f);
  }
  return out;
}

namespace {

// Applies a date or time format of the settings.
String FormatDateTimeText(std::u16string_view fmt, int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi,
                          int32_t s, int32_t ms) {
  String out;
  bool afterHour = false;
  size_t i = 0;
  // Reads the format as runs of one repeated character. A run of y, m, d, h, n, s or z in either
  // case becomes one field, and any other run is copied unchanged.
  while (i < fmt.size()) {
    const char16_t c = fmt[i];
    const char16_t lower = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    size_t run = 1;
    while (i + run < fmt.size() && fmt[i + run] == c) ++run;
    auto number = [&out](int32_t value, int width) { out += IntToZeroPaddedStr(value, static_cast<uint8_t>(width)); };
    switch (lower) {
      case u'y':
        // A run of one or two y gives the year modulo 100 in two digits; three or more give four
        // digits. Year 345 gives "45" or "0345".
        if (run <= 2) number(y % 100, 2);
        else number(y, 4);
        afterHour = false;
        break;
      case u'm':
        // An m run right after an h run means minutes, so "hh:mm" shows minutes. The ":" run takes
        // the default branch, which leaves afterHour set.
        if (afterHour) number(mi, run >= 2 ? 2 : 1);
        else number(mo, run >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case u'd':
        number(d, run >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case u'h':
        number(h, run >= 2 ? 2 : 1);
        afterHour = true;
        break;
      case u'n':
        number(mi, run >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case u's':
        number(s, run >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case u'z':
        // z gives milliseconds: three digits for a run of three or more, unpadded otherwise.
        number(ms, run >= 3 ? 3 : 1);
        afterHour = false;
        break;
      default:
        out.append(run, c);
        break;
    }
    i += run;
  }
  return out;
}

}  // namespace

// Splits the value into a whole day count and the milliseconds of its fraction, and moves the day
// by SysDateDelta to a day number for DecodeSysDate. It prints the date with ShortDateFormat and
// appends LongTimeFormat only when the millisecond part is not zero.
String DateTimeToStr(TDateTime value, const TVarFormatSettings& settings) {
  constexpr double kMaxDays = 3652059.0 - SysDateDelta;  // 31 December 9999
  constexpr double kMinDays = 1.0 - SysDateDelta;        // 1 January 1
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(value > kMinDays - 1 && value < kMaxDays + 1))
    throw EConvertError(StringToUtf8(u"Invalid DateTime value: " + FloatToStrGeneral(value, u'.')));
  double whole = std::trunc(value);
  // The fraction's magnitude is used, so -1.25 gives a whole part of -1 and 21600000 ms, i.e. six
  // hours.
  int64_t msec = std::llround(std::fabs(value - whole) * 86400000.0);
  // Rounding can reach a full day when the fraction is within half a millisecond of 1. The time
  // then becomes 0 and the day moves one further from zero.
  if (msec >= 86400000) {
    msec = 0;
    whole += value < 0 ? -1 : 1;
  }
  const int64_t day = static_cast<int64_t>(whole) + SysDateDelta;
  // Checked again because the carry above can push a value that passed the first test out of
  // range.
  if (day < 1 || day > 3652059)
    throw EConvertError(StringToUtf8(u"Invalid DateTime value: " + FloatToStrGeneral(value, u'.')));
  int32_t y = 0, mo = 0, d = 0;
  DecodeSysDate(static_cast<TSysDate>(day), y, mo, d);
  // Worked: msec 45296789 gives 12 h, 34 min, 56 s and 789 ms.
  const auto h = static_cast<int32_t>(msec / 3600000), mi = static_cast<int32_t>(msec / 60000 % 60),
             s = static_cast<int32_t>(msec / 1000 % 60), ms = static_cast<int32_t>(msec % 1000);
  String out = FormatDateTimeText(settings.ShortDateFormat, y, mo, d, h, mi, s, ms);
  if (msec != 0) out += u" " + FormatDateTimeText(settings.LongTimeFormat, y, mo, d, h, mi, s, ms);
  return out;
}

// ---- VARIANT record ----------------------------------------------------------------------
void VARIANT::Clear() {
  // Frees the heap object owned under the current vt, then leaves the record empty. Every setter
  // below calls this first, so a VARIANT owns at most one object at a time.
  switch (vt) {
    case VT_BSTR: case varUStr74: case varUString: delete bstrVal; break;
    case varAnsiStr72: case varString: delete strVal; break;
    case VT_DISPATCH: case VT_UNKNOWN: delete punkVal; break;
    case VT_ARRAY | VT_UI1: delete parray; break;
    default: break;
  }
  vt = VT_EMPTY;
  // The payload is reset so that a later Clear or copy finds no pointer from the freed value.
  record = {nullptr, nullptr};
}

// Starts empty so that the Clear inside the assignment has nothing to free.
VARIANT::VARIANT(const VARIANT& other) : vt(VT_EMPTY), record{nullptr, nullptr} { *this = other; }

// Deep copy: owned strings, interface holders and byte arrays are duplicated through the setters,
// and a null pointer in other becomes an empty value. Every other vt copies the raw record.
VARIANT& VARIANT::operator=(const VARIANT& other) {
  if (this == &other) return *this;
  Clear();
  switch (other.vt) {
    case VT_BSTR: case varUStr74: case varUString: SetText(other.vt, other.bstrVal ? *other.bstrVal : String()); break;
    case varAnsiStr72: case varString: SetAnsiText(other.vt, other.strVal ? *other.strVal : AnsiString()); break;
    case VT_DISPATCH: case VT_UNKNOWN: SetInterface(other.vt, other.punkVal ? *other.punkVal : nullptr); break;
    case VT_ARRAY | VT_UI1: SetByteArray(other.parray ? *other.parray : std::vector<uint8_t>()); break;
    default:
      vt = other.vt;
      record = other.record;
      break;
  }
  // The reserved words are copied for every vt, including those that went through the setters.
  wReserved1 = other.wReserved1;
  wReserved2 = other.wReserved2;
  wReserved3 = other.wReserved3;
  return *this;
}

VARIANT::~VARIANT() { Clear(); }

// Clear runs before the new allocation so the previously owned object is freed first; vt is set
// only after the pointer is in place.
void VARIANT::SetText(VARTYPE code, const String& text) {
  Clear();
  bstrVal = new String(text);
  vt = code;
}
void VARIANT::SetAnsiText(VARTYPE code, const AnsiString& text) {
  Clear();
  strVal = new AnsiString(text);
  vt = code;
}
void VARIANT::SetInterface(VARTYPE code, IInterfacePtr intf) {
  Clear();
  punkVal = new IInterfacePtr(std::move(intf));
  vt = code;
}
void VARIANT::SetByteArray(const std::vector<uint8_t>& bytes) {
  Clear();
  parray = new std::vector<uint8_t>(bytes);
  vt = VT_ARRAY | VT_UI1;
}

// ---- TQnVariant: storage, elements, VARIANT -------------------------------------------------
TQnVariant::TQnVariant(const VARIANT& v) : vUInt64(0) { SetAsVariant(v); }

// Size in bytes: two per UTF-16 unit for String, one per byte for ANSIString and Bytes, with a
// missing Bytes array counting as 0. Other kinds use BLSTypeSize.
int32_t TQnVariant::Size() const {
  switch (varType) {
    case vtString: return static_cast<int32_t>(vString.size() * 2);
    case vtANSIString: return static_cast<int32_t>(vANSIString.size());
    case vtBytes: return vBytes ? static_cast<int32_t>(vBytes->size()) : 0;
    default: return BLSTypeSize(varType);
  }
}

// Length in elements, unlike Size: String "ab" has Length 2 and Size 4. Kinds without elements are
// refused.
int32_t TQnVariant::Length() const {
  switch (varType) {
    case vtString: return static_cast<int32_t>(vString.size());
    case vtANSIString: return static_cast<int32_t>(vANSIString.size());
    case vtBytes: return vBytes ? static_cast<int32_t>(vBytes->size()) : 0;
    default: Raise("Incompatible type in variant length operator: ", *this);
  }
}

// A negative L empties either string kind but is a range error for Bytes. Growing fills with zero
// units or zero bytes.
void TQnVariant::SetLength(TQnVariant& v, int32_t L) {
  switch (v.varType) {
    case vtString:
      v.vString.resize(L > 0 ? static_cast<size_t>(L) : 0, u'\0');
      break;
    case vtANSIString:
      v.vANSIString.resize(L > 0 ? static_cast<size_t>(L) : 0, '\0');
      break;
    case vtBytes: {
      if (L < 0) throw ERangeError("Range check error");
      // A resized array is this value's own: copies that shared the old one keep it.
      auto fresh = std::make_shared<std::vector<uint8_t>>(v.vBytes ? *v.vBytes : std::vector<uint8_t>());
      fresh->resize(static_cast<size_t>(L), 0);
      v.vBytes = std::move(fresh);
      break;
    }
    default:
      Raise("Incompatible type in variant SetLength procedure: ", v);
  }
}

// String and ANSIString elements are numbered from 1, Bytes elements from 0: in "ab", index 1 is
// 'a', while the first byte of a Bytes value is index 0. A missing Bytes array refuses every
// index.
TQnVariant TQnVariant::GetElement(int32_t Index) const {
  switch (varType) {
    case vtString:
      if (Index < 1 || static_cast<size_t>(Index) > vString.size()) throw ERangeError("Range check error");
      return TQnVariant(vString[static_cast<size_t>(Index) - 1]);
    case vtANSIString:
      if (Index < 1 || static_cast<size_t>(Index) > vANSIString.size()) throw ERangeError("Range check error");
      return TQnVariant(vANSIString[static_cast<size_t>(Index) - 1]);
    case vtBytes:
      if (Index < 0 || !vBytes || static_cast<size_t>(Index) >= vBytes->size()) throw ERangeError("Range check error");
      return TQnVariant((*vBytes)[static_cast<size_t>(Index)]);
    default:
      Raise("Incompatible type in get variant element: ", *this);
  }
}

// The value is converted before the index is checked, so an incompatible value raises a conversion
// error even when the index is also bad. Index rules match GetElement.
void TQnVariant::SetElement(int32_t Index, const TQnVariant& Value) {
  switch (varType) {
    case vtString: {
      const char16_t c = Value.ToChar();
      if (Index < 1 || static_cast<size_t>(Index) > vString.size()) throw ERangeError("Range check error");
      vString[static_cast<size_t>(Index) - 1] = c;
      break;
    }
    case vtANSIString: {
      const char c = Value.ToANSIChar();
      if (Index < 1 || static_cast<size_t>(Index) > vANSIString.size()) throw ERangeError("Range check error");
      vANSIString[static_cast<size_t>(Index) - 1] = c;
      break;
    }
    case vtBytes: {
      const uint8_t b = Value.ToByte();
      if (Index < 0 || !vBytes || static_cast<size_t>(Index) >= vBytes->size()) throw ERangeError("Range check error");
      (*vBytes)[static_cast<size_t>(Index)] = b;  // in the shared array
      break;
    }
    default:
      Raise("Incompatible type in set variant element: ", *this);
  }
}

void TQnVariant::SetAsSysDate(TSysDate v) {
  varType = vtSysDate;
  vSysDate = v;
}

void TQnVariant::SetAsSysTime(TSysTime v) {
  varType = vtSysTime;
  vSysTime = v;
}

// Maps VARIANT codes to kinds, widening where there is no exact kind: VT_I1 becomes Smallint and
// VT_R4 becomes Double. VT_EMPTY and VT_NULL both become None, and any nonzero VT_BOOL becomes 1.
// Codes not listed raise with the numeric vt in the message.
void TQnVariant::SetAsVariant(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: case VT_NULL: varType = vtNone; return;
    case VT_I2: varType = vtSmallint; vSmallint = v.iVal; return;
    case VT_I1: varType = vtSmallint; vSmallint = v.cVal; return;
    case VT_I4: varType = vtInt32; vInt32 = v.lVal; return;
    case VT_R4: varType = vtDouble; vDouble = v.fltVal; return;
    case VT_R8: varType = vtDouble; vDouble = v.dblVal; return;
    case VT_CY: varType = vtCurrency; vCurrency = v.cyVal; return;
    case VT_DATE: varType = vtDateTime; vDateTime = v.date; return;
    case VT_BSTR: case varUStr74: case varUString:
      vString = v.bstrVal ? *v.bstrVal : String();
      varType = vtString;
      return;
    case VT_DISPATCH:
      vCOMObj = v.punkVal ? *v.punkVal : nullptr;
      varType = vtCOMObj;
      return;
    case VT_BOOL: varType = vtBoolean; vBoolean = v.boolVal != 0 ? 1 : 0; return;
    case VT_UI1: varType = vtByte; vByte = v.bVal; return;
    case VT_UI2: varType = vtWord; vWord = v.uiVal; return;
    case VT_UI4: varType = vtUInt32; vUInt32 = v.ulVal; return;
    case VT_I8: varType = vtInt64; vInt64 = v.llVal; return;
    case VT_UI8: varType = vtUInt64; vUInt64 = v.ullVal; return;
    case varAnsiStr72: case varString:
      vANSIString = v.strVal ? *v.strVal : AnsiString();
      varType = vtANSIString;
      return;
    default:
      throw ELVarConvertError("Incompatible type in delphi variant to variant conversion: " + std::to_string(v.vt));
  }
}

// The reverse mapping. None becomes VT_NULL, COM objects go out as VT_UNKNOWN, Char and String as
// varUString, the ANSI kinds as varString, Bytes as a VT_UI1 array, and SysDate and SysTime as
// VT_I4. Kinds without a code raise.
VARIANT TQnVariant::ToVariant() const {
  VARIANT r;
  switch (varType) {
    case vtNone: r.vt = VT_NULL; break;
    case vtCOMObj: r.SetInterface(VT_UNKNOWN, vCOMObj); break;
    case vtByte: r.vt = VT_UI1; r.bVal = vByte; break;
    case vtSmallint: r.vt = VT_I2; r.iVal = vSmallint; break;
    case vtWord: r.vt = VT_UI2; r.uiVal = vWord; break;
    case vtInt32: case vtSysDate: case vtSysTime: r.vt = VT_I4; r.lVal = vInt32; break;
    case vtUInt32: r.vt = VT_UI4; r.ulVal = vUInt32; break;
    case vtDouble: case vtExtended: r.vt = VT_R8; r.dblVal = vDouble; break;
    case vtChar: r.SetText(varUString, String(1, vChar)); break;
    case vtString: r.SetText(varUString, vString); break;
    // Any nonzero boolean becomes VARIANT_TRUE.
    case vtBoolean: r.vt = VT_BOOL; r.boolVal = vBoolean != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case vtWordBool: r.vt = VT_BOOL; r.boolVal = vWordBool != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case vtDateTime: r.vt = VT_DATE; r.date = vDateTime; break;
    case vtInt64: r.vt = VT_I8; r.llVal = vInt64; break;
    case vtUInt64: r.vt = VT_UI8; r.ullVal = vUInt64; break;
    case vtCurrency: r.vt = VT_CY; r.cyVal = vCurrency; break;
    case vtANSIChar: r.SetAnsiText(varString, AnsiString(1, vANSIChar)); break;
    case vtANSIString: r.SetAnsiText(varString, vANSIString); break;
    case vtBytes: r.SetByteArray(vBytes ? *vBytes : std::vector<uint8_t>()); break;
    default: Raise("Incompatible type in variant to delphi variant conversion: ", *this);
  }
  return r;
}

IInterfacePtr TQnVariant::ToInterface() const {
  if (varType != vtCOMObj) Raise("Incompatible type in variant to COMObject conversion: ", *this);
  return vCOMObj;
}

// ---- Text forms ----------------------------------------------------------------------------
String TQnVariant::ToString() const {
  // Floats and Currency use the shared settings' DecimalSeparator; DateTime uses the settings'
  // date and time formats.
  const TVarFormatSettings& fs = VarFormatSettings();
  switch (varType) {
    case vtNone: return String();
    case vtByte: case vtSmallint: case vtWord: case vtInt32: case vtInt64: {
      // Signed kinds split into magnitude and sign, so Int64 -9223372036854775808 prints without
      // overflow.
      const auto v = static_cast<int64_t>(Widened(*this));
      return DecimalText(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0);
    }
    case vtUInt32: case vtUInt64: return DecimalText(Widened(*this), false);
    case vtDouble: case vtExtended: return FloatToStrGeneral(vDouble, fs.DecimalSeparator);
    case vtCurrency: return CurrencyToStr(vCurrency, fs.DecimalSeparator);
    case vtChar: return String(1, vChar);
    case vtString: return vString;
    case vtBoolean: return vBoolean != 0 ? u"True" : u"False";
    case vtWordBool: return vWordBool != 0 ? u"True" : u"False";
    case vtSysDate: return SysDateToStr(vSysDate);
    case vtSysTime: return SysTimeToStr(vSysTime);
    case vtDateTime: return DateTimeToStr(vDateTime, fs);
    case vtANSIChar: case vtANSIString: return TextOf(*this);
    default: Raise("Incompatible type in variant to string conversion: ", *this);
  }
}

// The ANSI kinds return their bytes directly. COMObj, Pointer, Variant, Bytes, Obj and every kind
// after Obj are refused. All other kinds go through ToString and then StringToAnsi.
AnsiString TQnVariant::ToANSIString() const {
  switch (varType) {
    case vtANSIChar: case vtANSIString: return AnsiTextOf(*this);
    case vtCOMObj: case vtPointer: case vtVariant: case vtBytes: case vtObj:
      Raise("Incompatible type in variant to ansistring conversion: ", *this);
    default:
      if (varType > vtObj) Raise("Incompatible type in variant to ansistring conversion: ", *this);
      return StringToAnsi(ToString());
  }
}

// Debug text: the kind name, then a value part chosen by kind. Examples: Int32 5 gives "Int32:5",
// String ab gives String:"ab", a 3-byte Bytes value gives "Bytes[3]", and a null Pointer gives
// "Pointer:nil". Every conversion error here is built from this text, and the calendar lambda
// keeps an out-of-range date from turning the dump itself into an exception.
String TQnVariant::DumpToString() const {
  String out = BLSTypeToStr(varType);
  // A calendar value without a calendar text shows its raw number.
  auto calendar = [this](auto raw) -> String {
    try {
      return ToString();
    } catch (const EConvertError&) {
      return raw();
    }
  };
  switch (varType) {
    case vtNone:
      break;
    case vtCOMObj:
      out += vCOMObj ? u":$" + Hex16(vCOMObj.get()) : String(u":nil");
      break;
    case vtPointer:
      out += vPointer ? u":$" + Hex16(vPointer) : String(u":nil");
      break;
    case vtChar: case vtString: case vtANSIChar: case vtANSIString:
      out += u":\"" + ToString() + u"\"";
      break;
    case vtSysDate:
      out += u":<" + calendar([this] { return Format("%d", {vSysDate}); }) + u">";
      break;
    case vtSysTime:
      out += u":<" + ToString() + u">";
      break;
    case vtDateTime:
      out += u":<" + calendar([this] { return FloatToStrGeneral(vDateTime, VarFormatSettings().DecimalSeparator); }) + u">";
      break;
    case vtBytes:
      out += u"[" + Format("%d", {Length()}) + u"]";
      break;
    case vtObj:
      // Objects show their class name and hex address.
      out += vObj ? u":" + Utf8ToString(vObj->ClassName()) + u"." + Hex16(vObj) : String(u":nil");
      break;
    case vtVariant:
      out += u":?";
      break;
    default:
      // Kinds after Obj have no text form here and show ":?".
      if (varType > vtObj) out += u":?";
      else out += u":" + ToString();
      break;
  }
  return out;
}

// ---- Conversions ---------------------------------------------------------------------------
namespace {
// Shared by the integer conversions. Only integer kinds and SysDate/SysTime are accepted; floats,
// Currency and text are refused. The caller's cast keeps the low bits of the widened pattern, so
// Int32 300 gives ToByte 44 and Int32 -1 gives ToUInt32 4294967295.
uint64_t IntegerPattern(const TQnVariant& v, const char* lead) {
  if (!IsIntKind(v.varType) && !IsSysKind(v.varType)) Raise(lead, v);
  return Widened(v);
}
}  // namespace

uint8_t TQnVariant::ToByte() const {
  return static_cast<uint8_t>(IntegerPattern(*this, "Incompatible type in variant to byte conversion: "));
}
int16_t TQnVariant::ToSmallint() const {
  return static_cast<int16_t>(IntegerPattern(*this, "Incompatible type in variant to smallint conversion: "));
}
uint16_t TQnVariant::ToWord() const {
  return static_cast<uint16_t>(IntegerPattern(*this, "Incompatible type in variant to word conversion: "));
}
int32_t TQnVariant::ToInt32() const {
  return static_cast<int32_t>(IntegerPattern(*this, "Incompatible type in variant to int32 conversion: "));
}
uint32_t TQnVariant::ToUInt32() const {
  return static_cast<uint32_t>(IntegerPattern(*this, "Incompatible type in variant to uint32 conversion: "));
}
int64_t TQnVariant::ToInt64() const {
  return static_cast<int64_t>(IntegerPattern(*this, "Incompatible type in variant to int64 conversion: "));
}
uint64_t TQnVariant::ToUInt64() const {
  return IntegerPattern(*this, "Incompatible type in variant to uint64 conversion: ");
}

double TQnVariant::ToDouble() const {
  // Integer and calendar kinds convert by value, with UInt64 read as unsigned. DateTime returns
  // its day count unchanged.
  if (IsIntKind(varType) || IsSysKind(varType)) {
    if (varType == vtUInt64) return static_cast<double>(vUInt64);
    return static_cast<double>(static_cast<int64_t>(Widened(*this)));
  }
  if (IsFloatKind(varType) || varType == vtDateTime) return vDouble;
  if (varType == vtCurrency) {
    // Exact count over an exact divisor: one rounding while the count fits a double.
    if (vCurrency > -(int64_t{1} << 53) && vCurrency < (int64_t{1} << 53))
      return static_cast<double>(vCurrency) / 10000.0;
    // Beyond ±2^53 the count is divided in long double and then rounded once more to double.
    return static_cast<double>(static_cast<long double>(vCurrency) / 10000.0L);
  }
  Raise("Incompatible type in variant to double conversion: ", *this);
}

long double TQnVariant::ToExtended() const {
  if (IsIntKind(varType) || IsSysKind(varType)) return ExtValue(*this);
  if (IsFloatKind(varType) || varType == vtDateTime) return vDouble;
  if (varType == vtCurrency) return static_cast<long double>(vCurrency) / 10000.0L;
  Raise("Incompatible type in variant to extended conversion: ", *this);
}

Currency TQnVariant::ToCurrency() const {
  const char* lead = "Incompatible type in variant to currency conversion: ";
  if (IsIntKind(varType) || IsSysKind(varType)) {
    // Integers become count = value × 10000 in 128 bits and are refused if that leaves int64.
    // Int32 5 gives count 50000; values above 922337203685477 are refused.
    const int128 v = Exact(*this) * 10000;
    if (!FitsInt64(v)) Raise(lead, *this);
    return Currency{static_cast<int64_t>(v)};
  }
  if (IsFloatKind(varType) || varType == vtDateTime) {
    int64_t count = 0;
    // Floats are scaled, then rounded to nearest with ties to even: 1.23456 scales to about
    // 12345.6 and gives count 12346. NaN, infinities and out-of-range values are refused.
    if (!RoundToInt64(static_cast<long double>(vDouble) * 10000.0L, count)) Raise(lead, *this);
    return Currency{count};
  }
  if (varType == vtCurrency) return Currency{vCurrency};
  Raise(lead, *this);
}

char16_t TQnVariant::ToChar() const {
  // Only the two character kinds are accepted.
  if (varType == vtChar) return vChar;
  if (varType == vtANSIChar) return AnsiCharToChar(vANSIChar);
  Raise("Incompatible type in variant to char conversion: ", *this);
}

char TQnVariant::ToANSIChar() const {
  if (varType == vtANSIChar) return vANSIChar;
  // Units below 0x80 pass unchanged; any other unit becomes '?'.
  if (varType == vtChar) return CharToAnsiChar(vChar);
  Raise("Incompatible type in variant to ansichar conversion: ", *this);
}

bool TQnVariant::ToBoolean() const {
  // Only the boolean kinds are accepted; any nonzero byte or word counts as true.
  if (varType == vtBoolean) return vBoolean != 0;
  if (varType == vtWordBool) return vWordBool != 0;
  Raise("Incompatible type in variant to boolean conversion: ", *this);
}

void* TQnVariant::ToPointer() const {
  // Pointer and Obj both give their address, which lets the comparisons treat them alike.
  if (varType == vtPointer) return vPointer;
  if (varType == vtObj) return vObj;
  Raise("Incompatible type in variant to pointer conversion: ", *this);
}

TVarBytes TQnVariant::ToBytes() const {
  // String is encoded to code page 1251 with unmappable characters as "?", and ANSIString is
  // copied byte for byte. Bytes returns the array it already holds rather than a new one.
  switch (varType) {
    case vtString: return MakeVarBytes(StrToCP1251Bytes(vString));
    case vtANSIString: return MakeVarBytes(std::vector<uint8_t>(vANSIString.begin(), vANSIString.end()));
    case vtBytes: return vBytes;
    default: Raise("Incompatible type in variant to Tbytes conversion: ", *this);
  }
}

TDateTime TQnVariant::ToDateTime() const {
  // Only calendar kinds are accepted; SysDate and SysTime are converted to a day count.
  switch (varType) {
    case vtSysDate: return SysDateToDateTime(vSysDate);
    case vtSysTime: return SysTimeToDateTime(vSysTime);
    case vtDateTime: return vDateTime;
    default: Raise("Incompatible type in variant to datetime conversion: ", *this);
  }
}

// ---- Comparisons ---------------------------------------------------------------------------
namespace {

// Unordered covers both NaN and "not equal" for kinds that have equality only.
enum class TOrder { Less, Equal, Greater, Unordered };

template <typename T>
TOrder OrderOf(const T& a, const T& b) {
  // Uses only < and ==, so it serves int128, long double, double and both string types. NaN fails
  // all three tests.
  if (a < b) return TOrder::Less;
  if (b < a) return TOrder::Greater;
  if (a == b) return TOrder::Equal;
  return TOrder::Unordered;  // NaN
}

// Whether the pair may be compared for equality / ordered.
bool EqualityAccepted(const TQnVariant& a, const TQnVariant& b) {
  // None on the left accepts any right kind. None on the right accepts left kinds up to Obj except
  // Variant. An integer kind accepts any number or calendar kind. COMObj meets a Pointer only when
  // that pointer is nil.
  const int l = a.varType, r = b.varType;
  if (l == vtNone) return true;
  if (r == vtNone) return l <= vtObj && l != vtVariant;
  switch (l) {
    case vtCOMObj: return r == vtCOMObj || (r == vtPointer && b.vPointer == nullptr);
    case vtDouble: case vtExtended: case vtCurrency: return IsNumericKind(r);
    case vtChar: case vtString: case vtANSIChar: case vtANSIString: return IsTextKind(r);
    case vtBoolean: case vtWordBool: return IsBoolKind(r);
    case vtPointer: return (r == vtCOMObj && a.vPointer == nullptr) || r == vtPointer || r == vtObj;
    case vtSysDate: return IsIntKind(r) || r == vtSysDate || r == vtDateTime;
    case vtSysTime: return IsIntKind(r) || r == vtSysTime || r == vtDateTime;
    case vtDateTime: return r == vtSysDate || r == vtSysTime || r == vtDateTime;
    case vtBytes: return r == vtBytes;
    case vtObj: return r == vtPointer || r == vtObj;
    default: return IsIntKind(l) && (IsNumericKind(r) || IsSysKind(r));
  }
}
bool OrderingAccepted(const TQnVariant& a, const TQnVariant& b) {
  // Ordering is narrower than equality: only numbers, text and calendar kinds can be ordered.
  // None, booleans, pointers, objects, COM objects and Bytes are always refused.
  const int l = a.varType, r = b.varType;
  if (IsIntKind(l)) return IsNumericKind(r) || IsSysKind(r);
  if (IsFloatKind(l) || l == vtCurrency) return IsNumericKind(r);
  if (IsTextKind(l)) return IsTextKind(r);
  if (l == vtSysDate) return IsIntKind(r) || r == vtSysDate || r == vtDateTime;
  if (l == vtSysTime) return IsIntKind(r) || r == vtSysTime || r == vtDateTime;
  if (l == vtDateTime) return r == vtSysDate || r == vtSysTime || r == vtDateTime;
  return false;
}

// Order of two numbers by their mathematical values.
TOrder CompareNumbers(const TQnVariant& a, const TQnVariant& b) {
  const int l = a.varType, r = b.varType;
  // If either side is a float, both are compared in long double; otherwise the comparison is exact
  // in 128 bits.
  if (IsFloatKind(l) || IsFloatKind(r)) {
    long double x = ExtValue(a), y = ExtValue(b);
    // Currency against a float: the stored count against the float times 10,000.
    if (l == vtCurrency) {
      // Worked: Currency 1.5 (count 15000) against Double 1.5 compares 15000 with 1.5 × 10000 =
      // 15000, giving Equal.
      x = static_cast<long double>(a.vCurrency);
      y = static_cast<long double>(b.vDouble) * 10000.0L;
    } else if (r == vtCurrency) {
      x = static_cast<long double>(a.vDouble) * 10000.0L;
      y = static_cast<long double>(b.vCurrency);
    }
    return OrderOf(x, y);
  }
  if (l == vtCurrency || r == vtCurrency) {
    // An integer against Currency is scaled to ten-thousandths, so Int32 2 against count 20000 is
    // Equal.
    const int128 x = l == vtCurrency ? static_cast<int128>(a.vCurrency) : Exact(a) * 10000;
    const int128 y = r == vtCurrency ? static_cast<int128>(b.vCurrency) : Exact(b) * 10000;
    return OrderOf(x, y);
  }
  // Exact keeps both values, so UInt64 18446744073709551615 compares greater than Int64 -1.
  return OrderOf(Exact(a), Exact(b));
}

// SysDate and SysTime go through their DateTime conversions; any other kind is read as vDateTime.
double CalendarAsDateTime(const TQnVariant& v) {
  if (v.varType == vtSysDate) return SysDateToDateTime(v.vSysDate);
  if (v.varType == vtSysTime) return SysTimeToDateTime(v.vSysTime);
  return v.vDateTime;
}

// Order of an accepted pair of non-empty values. Kinds with equality only answer Equal or
// Unordered (unequal).
TOrder CompareAccepted(const TQnVariant& a, const TQnVariant& b) {
  const int l = a.varType, r = b.varType;
  // The test reduces to "either side is DateTime". Such pairs are compared as day counts.
  if ((l == vtDateTime && r != vtDateTime) || (r == vtDateTime && l != vtDateTime) ||
      (l == vtDateTime && r == vtDateTime))
    return OrderOf(CalendarAsDateTime(a), CalendarAsDateTime(b));
  // A calendar kind against an integer or against its own kind compares the raw numbers, e.g.
  // SysDate against Int32.
  if (IsSysKind(l) || IsSysKind(r)) return OrderOf(Exact(a), Exact(b));
  if (IsNumericKind(l)) return CompareNumbers(a, b);
  if (IsTextKind(l)) {
    // Two ANSI values compare as byte strings. Any mix with UTF-16 compares as UTF-16 text, with
    // the ANSI side converted first.
    if (IsAnsiKind(l) && IsAnsiKind(r)) return OrderOf(AnsiTextOf(a), AnsiTextOf(b));
    return OrderOf(TextOf(a), TextOf(b));
  }
  if (IsBoolKind(l)) {
    if (l == vtBoolean && r == vtBoolean) return a.vBoolean == b.vBoolean ? TOrder::Equal : TOrder::Unordered;
    // Mixed boolean kinds compare by truth, so WordBool -1 equals Boolean 1.
    return a.ToBoolean() == b.ToBoolean() ? TOrder::Equal : TOrder::Unordered;
  }
  if (l == vtCOMObj || r == vtCOMObj) {
    if (l == vtCOMObj && r == vtCOMObj) return a.vCOMObj == b.vCOMObj ? TOrder::Equal : TOrder::Unordered;
    const IInterfacePtr& intf = l == vtCOMObj ? a.vCOMObj : b.vCOMObj;
    // A COM object against a Pointer, which is accepted only when the pointer is nil, is equal
    // only when the interface is also nil.
    return intf == nullptr ? TOrder::Equal : TOrder::Unordered;
  }
  if (l == vtPointer || l == vtObj) {
    const void* x = a.ToPointer();
    const void* y = b.ToPointer();
    return x == y ? TOrder::Equal : TOrder::Unordered;
  }
  if (l == vtBytes) {
    const size_t na = a.vBytes ? a.vBytes->size() : 0, nb = b.vBytes ? b.vBytes->size() : 0;
    if (na != nb) return TOrder::Unordered;
    // Bytes values are equal when their sizes and contents match. A missing array counts as empty,
    // so two empty values are equal.
    return na == 0 || *a.vBytes == *b.vBytes ? TOrder::Equal : TOrder::Unordered;
  }
  return TOrder::Unordered;
}

bool Equal(const TQnVariant& a, const TQnVariant& b, const char* lead) {
  // A COM object against a non-nil pointer is refused from either side.
  if (!EqualityAccepted(a, b) || (a.varType == vtCOMObj && b.varType == vtPointer && b.vPointer) ||
      (b.varType == vtCOMObj && a.varType == vtPointer && a.vPointer))
    Raise2(lead, a, " and ", b);
  // None against None is equal; None against any accepted kind is unequal.
  if (a.varType == vtNone || b.varType == vtNone) return a.varType == b.varType;
  return CompareAccepted(a, b) == TOrder::Equal;
}

TOrder Ordered(const TQnVariant& a, const TQnVariant& b, const char* lead) {
  // A refused pair raises rather than giving an answer.
  if (!OrderingAccepted(a, b)) Raise2(lead, a, " and ", b);
  return CompareAccepted(a, b);
}

}  // namespace

bool TQnVariant::op_Equality(const TQnVariant& v1, const TQnVariant& v2) {
  return Equal(v1, v2, "Incompatible type in variant equality comparision: ");
}
// Refused pairs raise here too; they are not counted as unequal.
bool TQnVariant::op_Inequality(const TQnVariant& v1, const TQnVariant& v2) {
  return !Equal(v1, v2, "Incompatible type in variant not equality comparision: ");
}
bool TQnVariant::op_GreaterThan(const TQnVariant& v1, const TQnVariant& v2) {
  // A NaN operand yields Unordered, so >, >=, < and <= are all false for it.
  return Ordered(v1, v2, "Incompatible type in variant greater comparision: ") == TOrder::Greater;
}
bool TQnVariant::op_GreaterThanOrEqual(const TQnVariant& v1, const TQnVariant& v2) {
  const TOrder o = Ordered(v1, v2, "Incompatible type in variant greater equal comparision: ");
  return o == TOrder::Greater || o == TOrder::Equal;
}
bool TQnVariant::op_LessThan(const TQnVariant& v1, const TQnVariant& v2) {
  return Ordered(v1, v2, "Incompatible type in variant lesser comparision: ") == TOrder::Less;
}
bool TQnVariant::op_LessThanOrEqual(const TQnVariant& v1, const TQnVariant& v2) {
  const TOrder o = Ordered(v1, v2, "Incompatible type in variant lesser equal comparision: ");
  return o == TOrder::Less || o == TOrder::Equal;
}

// Equality that lets text meet a non-text value. When both sides or neither side are text, this is
// plain equality. Otherwise the text side is first parsed into the other side's family: String
// "12" against Int32 12 parses to Int64 12 and is Equal, and "0x1F" against Word 31 also matches.
// Unparsable text raises the parser's error.
bool TQnVariant::EqualTI(const TQnVariant& Arg) const {
  const bool selfText = IsTextKind(varType), argText = IsTextKind(Arg.varType);
  if (selfText == argText) return op_Equality(*this, Arg);
  const TQnVariant& t = selfText ? *this : Arg;
  const TQnVariant& o = selfText ? Arg : *this;
  TQnVariant parsed = t;
  switch (o.varType) {
    case vtByte: case vtSmallint: case vtWord: case vtInt32: case vtUInt32: case vtSysDate: case vtSysTime: case vtInt64:
      parsed = TQnVariant(static_cast<int64_t>(_StrToInt64(t.ToString())));
      break;
    case vtUInt64:
      parsed = TQnVariant(static_cast<uint64_t>(_StrToUInt64(t.ToString())));
      break;
    // DateTime and Currency sides are compared with the parsed Double under the usual acceptance
    // rules.
    case vtDouble: case vtExtended: case vtDateTime: case vtCurrency:
      parsed = TQnVariant(_StrToDouble(t.ToString()));
      break;
    case vtBoolean: case vtWordBool:
      parsed = TQnVariant(_StrToBool(t.ToString()));
      break;
    // Any other kind keeps the text unparsed, so op_Equality decides and may refuse the pair.
    default:
      break;
  }
  return op_Equality(parsed, o);
}

// None sorts below everything: None > x is false for every x, including None, and x > None is true
// for any other x.
bool TQnVariant::GreaterThanNL(const TQnVariant& v2) const {
  if (varType == vtNone) return false;
  if (v2.varType == vtNone) return true;
  return op_GreaterThan(*this, v2);
}

// ---- Text parsers ----------------------------------------------------------------------------
int64_t TQnVariant::_StrToInt64(std::u16string_view s) {
  auto fail = [s]() -> int64_t {
    throw ELVarConvertError(StringToUtf8(Format("(113972) Error converting _StrToInt64. Val: %s", {s})));
  };
  size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  unsigned base = 10;
  if (i < s.size() && (s[i] == u'$' || s[i] == u'x' || s[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  // A sign or prefix with no digits after it, or an empty string, fails.
  if (i >= s.size()) return fail();
  uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i];
    unsigned d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else return fail();
    // Overflow is caught before it happens: value × base + d must stay at most UINT64_MAX.
    if (value > (UINT64_MAX - d) / base) return fail();
    value = value * base + d;
  }
  if (base == 10) {
    // Decimal: the signed range, -9223372036854775808 to 9223372036854775807.
    if (value > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return fail();
  }
  // Hexadecimal digits give any 64-bit pattern ($FFFFFFFFFFFFFFFF is -1).
  return static_cast<int64_t>(negative ? 0 - value : value);
}

// Delegates to ValUInt64; any nonzero code fails.
uint64_t TQnVariant::_StrToUInt64(std::u16string_view s) {
  int32_t code = 0;
  const uint64_t v = ValUInt64(s, code);
  if (code != 0)
    throw ELVarConvertError(StringToUtf8(Format("(436323) Error converting _StrToUInt64. Val: %s", {s})));
  return v;
}

// Validates the text itself (spaces, sign, digits with at most one point, optional exponent) and
// copies it into plain ASCII without the sign, then lets from_chars do the rounding. Worked: "
// -1.5e3" gives text "1.5e3" and the result -1500.
double TQnVariant::_StrToDouble(std::u16string_view s) {
  auto fail = [s]() -> double {
    throw ELVarConvertError(StringToUtf8(Format("(733168) Error converting _StrToDouble. Val: %s", {s})));
  };
  size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  std::string text;  // sign, digits, "." and exponent, checked here
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  size_t mantissaDigits = 0;
  long intDigits = 0, fracDigits = 0;
  long firstInt = 0, firstFrac = 0;  // 1-based place of the first nonzero digit
  bool point = false;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= u'0' && c <= u'9') {
      ++mantissaDigits;
      if (point) ++fracDigits;
      else ++intDigits;
      // Records the place of the first nonzero digit once, counted in the part where it falls:
      // "0.003" gives firstFrac 3, and "120" gives firstInt 1.
      if (c != u'0' && firstInt == 0 && firstFrac == 0) (point ? firstFrac : firstInt) = point ? fracDigits : intDigits;
      text.push_back(static_cast<char>(c));
    } else if (c == u'.' && !point) {
      point = true;
      text.push_back('.');
    } else {
      // The first other character ends the mantissa. Anything there other than an exponent later
      // fails the end check.
      break;
    }
  }
  if (mantissaDigits == 0) return fail();
  long exponent = 0;
  if (i < s.size() && (s[i] == u'E' || s[i] == u'e')) {
    text.push_back('e');
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) expNegative = s[i++] == u'-';
    if (expNegative) text.push_back('-');
    size_t expDigits = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i, ++expDigits) {
      text.push_back(static_cast<char>(s[i]));
      // The exponent stops growing once it reaches 100000, already far past the double range, so
      // long exponent strings cannot overflow it.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - u'0');
    }
    if (expDigits == 0) return fail();
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return fail();
  // A mantissa of only zeros returns a signed zero without parsing, e.g. "-0.000e5" gives -0.0.
  if (firstInt == 0 && firstFrac == 0) return negative ? -0.0 : 0.0;
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large fails; too small is zero. The leading digit stands for 10^(magnitude - 1).
    const long magnitude = exponent + (firstInt != 0 ? intDigits - firstInt + 1 : 1 - firstFrac);
    // Worked: "0.001e-400" has firstFrac 3, so magnitude is -400 + 1 - 3 = -402 and the result is
    // 0. "12e400" has magnitude 400 + 2 - 1 + 1 = 402 and fails.
    if (magnitude > 0) return fail();
    value = 0;
  } else if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return fail();
  }
  if (std::isinf(value)) return fail();
  return negative ? -value : value;
}

// Case-insensitive for ASCII letters. Only TRUE and FALSE are accepted, with no surrounding
// spaces.
bool TQnVariant::_StrToBool(std::u16string_view s) {
  String upper(s);
  for (auto& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  if (upper == u"TRUE") return true;
  if (upper == u"FALSE") return false;
  throw ELVarConvertError(StringToUtf8(Format("(984587) Error converting _StrToDouble. Val: %s", {s})));
}

// ---- Operators -------------------------------------------------------------------------------
namespace {

// Result kinds of the arithmetic operators, rows v1 and columns v2 in the order
// B S W I U D E I64 U64 C (SD last in addition); X refuses the pair.
constexpr TBLSType B = vtByte, S = vtSmallint, W = vtWord, I = vtInt32, U = vtUInt32, D = vtDouble,
                   E = vtExtended, I64 = vtInt64, U64 = vtUInt64, C = vtCurrency, X = vtNone;

// kAddKinds[ia][ib] is the result kind; row and column 10 hold SysDate, so SysDate plus an integer
// kind gives Int32, while SysDate with a float, Currency or SysDate is refused. Worked: Byte +
// Byte stays Byte and wraps, so 200 + 100 gives 44. Smallint + UInt32 gives Int64, and Byte +
// Currency gives Currency.
constexpr TBLSType kAddKinds[11][11] = {
    /* B   */ {B, S, W, I, U, D, E, I64, U64, C, I},
    /* S   */ {S, S, I, I, I64, D, E, I64, U64, C, I},
    /* W   */ {W, I, W, I, U, D, E, I64, U64, C, I},
    /* I   */ {I, I, I, I, I64, D, E, I64, U64, C, I},
    /* U   */ {U, I64, U, I64, U, D, E, I64, U64, C, I},
    /* D   */ {D, D, D, D, D, D, E, D, D, D, X},
    /* E   */ {E, E, E, E, E, E, E, E, E, E, X},
    /* I64 */ {I64, I64, I64, I64, I64, D, E, I64, I64, C, I},
    /* U64 */ {U64, I64, U64, I64, U64, D, E, I64, U64, C, I},
    /* C   */ {C, C, C, C, C, D, E, C, C, C, X},
    /* SD  */ {I, I, I, I, I, X, X, I, I, X, X},
};

// Subtraction widens more than addition: Byte - Byte gives Smallint, so 1 - 2 is -1, and UInt32 -
// UInt32 gives Int64. SysDate has no row here because op_Subtraction handles it first.
constexpr TBLSType kSubKinds[10][10] = {
    /* B   */ {S, S, I, I, I64, D, E, I64, I64, C},
    /* S   */ {S, S, I, I, I64, D, E, I64, I64, C},
    /* W   */ {I, I, I, I, I64, D, E, I64, U64, C},
    /* I   */ {I, I, I, I, I64, D, E, I64, I64, C},
    /* U   */ {I64, I64, I64, I64, I64, D, E, I64, I64, C},
    /* D   */ {D, D, D, D, D, D, E, D, D, D},
    /* E   */ {E, E, E, E, E, E, E, E, E, E},
    /* I64 */ {I64, I64, I64, I64, I64, D, E, I64, I64, C},
    /* U64 */ {I64, I64, I64, I64, I64, D, E, I64, I64, C},
    /* C   */ {C, C, C, C, C, D, E, C, C, C},
};

// Products of two narrow kinds move to a wider kind: Byte × Byte gives Word, and Int32 × Int32
// gives Int64.
constexpr TBLSType kMulKinds[10][10] = {
    /* B   */ {W, I, U, I64, U64, D, E, I64, U64, C},
    /* S   */ {I, I, I, I64, I64, D, E, I64, I64, C},
    /* W   */ {U, I, U, I64, U64, D, E, I64, U64, C},
    /* I   */ {I64, I64, I64, I64, I64, D, E, I64, I64, C},
    /* U   */ {U64, I64, U64, I64, U64, D, E, I64, U64, C},
    /* D   */ {D, D, D, D, D, D, E, D, D, D},
    /* E   */ {E, E, E, E, E, E, E, E, E, E},
    /* I64 */ {I64, I64, I64, I64, I64, D, E, I64, I64, C},
    /* U64 */ {U64, I64, U64, I64, U64, D, E, I64, U64, C},
    /* C   */ {C, C, C, C, C, D, E, C, C, C},
};

// Division by families: rows and columns an integer kind, D, E, C.
constexpr TBLSType kDivKinds[4][4] = {
    /* int */ {D, D, E, C},
    /* D   */ {D, D, E, D},
    /* E   */ {E, E, E, E},
    /* C   */ {C, D, E, C},
};

// div and mod, integer kinds only, in the order B S W I U I64 U64.
constexpr TBLSType kIntDivKinds[7][7] = {
    /* B   */ {B, S, I, I, I64, I64, I64},
    /* S   */ {S, S, I, I, I64, I64, I64},
    /* W   */ {I, I, I, I, I64, I64, U64},
    /* I   */ {I, I, I, I, I64, I64, I64},
    /* U   */ {I64, I64, I64, I64, I64, I64, I64},
    /* I64 */ {I64, I64, I64, I64, I64, I64, I64},
    /* U64 */ {I64, I64, I64, I64, I64, I64, I64},
};

// Row and column of the add, subtract and multiply tables. Index 10 (SysDate) exists only in the
// addition table, and callers of the 10×10 tables refuse it.
int ArithIndex(int t) {
  switch (t) {
    case vtByte: return 0;
    case vtSmallint: return 1;
    case vtWord: return 2;
    case vtInt32: return 3;
    case vtUInt32: return 4;
    case vtDouble: return 5;
    case vtExtended: return 6;
    case vtInt64: return 7;
    case vtUInt64: return 8;
    case vtCurrency: return 9;
    case vtSysDate: return 10;
    default: return -1;
  }
}
// Row and column of kIntDivKinds, which covers the integer kinds only.
int IntIndex(int t) {
  switch (t) {
    case vtByte: return 0;
    case vtSmallint: return 1;
    case vtWord: return 2;
    case vtInt32: return 3;
    case vtUInt32: return 4;
    case vtInt64: return 5;
    case vtUInt64: return 6;
    default: return -1;
  }
}
// Row and column of kDivKinds; every integer kind shares row 0.
int DivFamily(int t) {
  if (IsIntKind(t)) return 0;
  if (t == vtDouble) return 1;
  if (t == vtExtended) return 2;
  if (t == vtCurrency) return 3;
  return -1;
}

enum class TArith { Add, Sub, Mul, Div };

const char* const kAddLead = "Incompatible type in variant add operator: ";
const char* const kSubLead = "Incompatible type in variant subtract operator: ";
const char* const kMulLead = "Incompatible type in variant multiply operator: ";
const char* const kDivLead = "Incompatible type in variant divide operator: ";

// The operation on two operands whose result kind r the tables chose.
TQnVariant Compute(TArith op, TBLSType r, const TQnVariant& a, const TQnVariant& b, const char* lead) {
  if (r == vtDouble || r == vtExtended) {
    // Integer divided by integer uses the two values as doubles: Int32 7 / Int32 2 gives Double
    // 3.5.
    if (op == TArith::Div && IsIntKind(a.varType) && IsIntKind(b.varType))
      return FromFloat(r, static_cast<double>(ExtValue(a)) / static_cast<double>(ExtValue(b)));
    const long double x = ExtValue(a), y = ExtValue(b);
    switch (op) {
      case TArith::Add: return FromFloat(r, x + y);
      case TArith::Sub: return FromFloat(r, x - y);
      case TArith::Mul: return FromFloat(r, x * y);
      case TArith::Div: return FromFloat(r, x / y);
    }
  }
  if (r == vtCurrency) {
    // Exact in ten-thousandths, rounded to the nearest, ties to even.
    const bool ca = a.varType == vtCurrency, cb = b.varType == vtCurrency;
    // Worked: Currency 1.5 (15000) × Int32 3 gives 45000, i.e. 4.5. Currency 1.5 × Currency 2.5
    // gives 15000 × 25000 / 10000 = 37500, i.e. 3.75.
    const int128 ta = ca ? static_cast<int128>(a.vCurrency) : Exact(a) * 10000;
    const int128 tb = cb ? static_cast<int128>(b.vCurrency) : Exact(b) * 10000;
    int128 count = 0;
    switch (op) {
      case TArith::Add: count = ta + tb; break;
      case TArith::Sub: count = ta - tb; break;
      case TArith::Mul:
        if (ca && cb) count = RoundDivEven(ta * tb, 10000);
        else count = ca ? ta * Exact(b) : Exact(a) * tb;
        break;
      case TArith::Div:
        if (tb == 0) Raise2(lead, a, " and ", b);  // no finite quotient
        // The dividend is scaled once more so the quotient stays in ten-thousandths. Currency 1 /
        // Int32 3 is 100000000 / 30000, rounded to 3333, i.e. 0.3333. Currency 0.0001 / Int32 2 is
        // 10000 / 20000, a tie at 0.5, which rounds to the even value 0.
        count = RoundDivEven(ta * 10000, tb);
        break;
    }
    // A count beyond the int64 range raises instead of wrapping.
    if (!FitsInt64(count)) Raise2(lead, a, " and ", b);
    return TQnVariant(Currency{static_cast<int64_t>(count)});
  }
  // Unsigned arithmetic on the widened patterns wraps modulo 2^64, and FromPattern keeps the low
  // bits. Smallint -1 + Word 1 has result kind Int32; its patterns 0xFFFFFFFFFFFFFFFF and 1 sum to
  // 0.
  const uint64_t x = Widened(a), y = Widened(b);
  switch (op) {
    case TArith::Add: return FromPattern(r, x + y);
    case TArith::Sub: return FromPattern(r, x - y);
    case TArith::Mul: return FromPattern(r, x * y);
    case TArith::Div: break;
  }
  // The division table holds no integer result kind, so a Div call always returns from one of the
  // branches above.
  return TQnVariant();
}

// Adds or subtracts a count of days, so DateTime 1.25 + Int32 2 gives 3.25.
TQnVariant DateTimeShift(const TQnVariant& dt, const TQnVariant& days, bool add) {
  const double n = static_cast<double>(ExtValue(days));
  return TQnVariant(TVarDateTime{add ? dt.vDateTime + n : dt.vDateTime - n});
}

// The result kind comes from kIntDivKinds. Signed division truncates toward zero and mod takes the
// dividend's sign, as in C++: -7 div 2 is -3 and -7 mod 2 is -1. A zero divisor raises EDivByZero.
TQnVariant IntDivMod(bool isMod, const TQnVariant& a, const TQnVariant& b, const char* lead) {
  const int ia = IntIndex(a.varType), ib = IntIndex(b.varType);
  if (ia < 0 || ib < 0) Raise2(lead, a, " and ", b);
  const TBLSType r = kIntDivKinds[ia][ib];
  uint64_t result = 0;
  if (a.varType == vtUInt64 || b.varType == vtUInt64) {
    // Unsigned on the 64-bit patterns; a negative operand enters sign-extended.
    const uint64_t x = Widened(a), y = Widened(b);
    if (y == 0) throw EDivByZero("Division by zero");
    result = isMod ? x % y : x / y;
  } else {
    const auto x = static_cast<int64_t>(Widened(a)), y = static_cast<int64_t>(Widened(b));
    if (y == 0) throw EDivByZero("Division by zero");
    if (x == std::numeric_limits<int64_t>::min() && y == -1)
      result = isMod ? 0 : static_cast<uint64_t>(x);  // wraps as every other integer result
    else
      result = static_cast<uint64_t>(isMod ? x % y : x / y);
  }
  return FromPattern(r, result);
}

enum class TBitOp { And, Or, Xor };

// Two integer kinds combine their widened patterns and take whichever kind comes later in the kind
// order: Smallint -1 AND Word 255 gives Word 255. Two boolean kinds combine truth values. Any
// other pair raises, with the boolean message when the left side is boolean.
TQnVariant Bitwise(TBitOp op, const TQnVariant& a, const TQnVariant& b, const char* boolLead, const char* intLead,
                   const char* intSep) {
  if (IsIntKind(a.varType) && IsIntKind(b.varType)) {
    const TBLSType r = std::max(a.varType, b.varType);
    const uint64_t x = Widened(a), y = Widened(b);
    return FromPattern(r, op == TBitOp::And ? (x & y) : op == TBitOp::Or ? (x | y) : (x ^ y));
  }
  if (IsBoolKind(a.varType) && IsBoolKind(b.varType)) {
    const bool x = a.ToBoolean(), y = b.ToBoolean();
    const bool truth = op == TBitOp::And ? (x && y) : op == TBitOp::Or ? (x || y) : (x != y);
    // A pair of WordBools gives a WordBool, using -1 for true.
    if (a.varType == vtWordBool && b.varType == vtWordBool) {
      TQnVariant r;
      r.varType = vtWordBool;
      r.vWordBool = truth ? -1 : 0;
      return r;
    }
    // Xor of two Booleans works on their raw bytes.
    if (op == TBitOp::Xor && a.varType == vtBoolean && b.varType == vtBoolean) {
      TQnVariant r;
      r.varType = vtBoolean;
      r.vBoolean = static_cast<uint8_t>(a.vBoolean ^ b.vBoolean);
      return r;
    }
    return TQnVariant(truth);
  }
  if (IsBoolKind(a.varType)) Raise2(boolLead, a, " and ", b);
  Raise2(intLead, a, intSep, b);
}

}  // namespace

// Two text values concatenate and stay ANSI only when both sides are ANSI, so ANSIChar 'a' +
// String "b" gives String "ab". DateTime plus an integer kind shifts the date. Everything else
// goes through kAddKinds, whose X entries are refused.
TQnVariant TQnVariant::op_Addition(const TQnVariant& v1, const TQnVariant& v2) {
  const int l = v1.varType, r = v2.varType;
  if (IsTextKind(l) && IsTextKind(r)) {
    if (IsAnsiKind(l) && IsAnsiKind(r)) return TQnVariant(AnsiTextOf(v1) + AnsiTextOf(v2));
    return TQnVariant(TextOf(v1) + TextOf(v2));
  }
  if (l == vtDateTime && IsIntKind(r)) return DateTimeShift(v1, v2, true);
  const int ia = ArithIndex(l), ib = ArithIndex(r);
  if (ia < 0 || ib < 0 || kAddKinds[ia][ib] == X) Raise2(kAddLead, v1, " and ", v2);
  return Compute(TArith::Add, kAddKinds[ia][ib], v1, v2, kAddLead);
}

TQnVariant TQnVariant::op_Subtraction(const TQnVariant& v1, const TQnVariant& v2) {
  const int l = v1.varType, r = v2.varType;
  // SysDate minus an integer kind or another SysDate always gives Int32, the difference of the raw
  // numbers.
  if (l == vtSysDate) {
    if (!IsIntKind(r) && r != vtSysDate) Raise2(kSubLead, v1, " and ", v2);
    return Compute(TArith::Sub, vtInt32, v1, v2, kSubLead);
  }
  if (l == vtDateTime && IsIntKind(r)) return DateTimeShift(v1, v2, false);
  const int ia = ArithIndex(l), ib = ArithIndex(r);
  // Index 10 (SysDate on the right) is refused because SysDate is handled only on the left, above.
  if (ia < 0 || ib < 0 || ia > 9 || ib > 9) Raise2(kSubLead, v1, " and ", v2);
  return Compute(TArith::Sub, kSubKinds[ia][ib], v1, v2, kSubLead);
}

TQnVariant TQnVariant::op_Multiply(const TQnVariant& v1, const TQnVariant& v2) {
  const int ia = ArithIndex(v1.varType), ib = ArithIndex(v2.varType);
  if (ia < 0 || ib < 0 || ia > 9 || ib > 9) Raise2(kMulLead, v1, " and ", v2);
  return Compute(TArith::Mul, kMulKinds[ia][ib], v1, v2, kMulLead);
}

TQnVariant TQnVariant::op_Division(const TQnVariant& v1, const TQnVariant& v2) {
  // Accepts integer kinds, Double, Extended and Currency. Calendar kinds and all others are
  // refused.
  const int fa = DivFamily(v1.varType), fb = DivFamily(v2.varType);
  if (fa < 0 || fb < 0) Raise2(kDivLead, v1, " and ", v2);
  return Compute(TArith::Div, kDivKinds[fa][fb], v1, v2, kDivLead);
}

TQnVariant TQnVariant::op_IntDivide(const TQnVariant& v1, const TQnVariant& v2) {
  return IntDivMod(false, v1, v2, "Incompatible type in variant div operator: ");
}

TQnVariant TQnVariant::op_Modulus(const TQnVariant& v1, const TQnVariant& v2) {
  return IntDivMod(true, v1, v2, "Incompatible type in variant mod operator: ");
}

TQnVariant TQnVariant::op_BitwiseAnd(const TQnVariant& v1, const TQnVariant& v2) {
  return Bitwise(TBitOp::And, v1, v2, "Incompatible type in variant AND operator: ",
                 "Incompatible type in variant bitwise AND operator: ", " and ");
}

TQnVariant TQnVariant::op_BitwiseOr(const TQnVariant& v1, const TQnVariant& v2) {
  return Bitwise(TBitOp::Or, v1, v2, "Incompatible type in variant OR operator: ",
                 "Incompatible type in variant bitwise OR operator: ", " OR ");
}

TQnVariant TQnVariant::op_BitwiseXOR(const TQnVariant& v1, const TQnVariant& v2) {
  return Bitwise(TBitOp::Xor, v1, v2, "Incompatible type in variant XOR operator: ",
                 "Incompatible type in variant bitwise XOR operator: ", " XOR ");
}

// Widens so the negation fits: Byte 200 gives Smallint -200, Word 65535 gives Int32 -65535, and
// UInt32 gives Int64. Int64 and UInt64 give Int64 patterns that wrap. Floats flip their sign and
// Currency negates its count; other kinds raise.
TQnVariant TQnVariant::op_UnaryNegation(const TQnVariant& v) {
  const uint64_t negated = 0 - Widened(v);
  switch (v.varType) {
    case vtByte: case vtSmallint: return FromPattern(vtSmallint, negated);
    case vtWord: case vtInt32: return FromPattern(vtInt32, negated);
    case vtUInt32: case vtInt64: case vtUInt64: return FromPattern(vtInt64, negated);
    case vtDouble: case vtExtended: return FromFloat(v.varType, -static_cast<long double>(v.vDouble));
    case vtCurrency:
      if (v.vCurrency == std::numeric_limits<int64_t>::min()) break;  // no positive counterpart
      return TQnVariant(Currency{-v.vCurrency});
    default:
      break;
  }
  Raise("Incompatible type in variant negate operator: ", v);
}

TQnVariant TQnVariant::op_UnaryPlus(const TQnVariant& v) {
  // Returns an unchanged copy for any numeric kind; every other kind is refused.
  if (!IsNumericKind(v.varType)) Raise("Incompatible type in variant positive operator: ", v);
  return v;
}

// Integer kinds complement their bits within their own kind, so Byte 15 gives 240. Boolean flips
// bit 0. WordBool gives -1 for 0 and 0 for any other value.
TQnVariant TQnVariant::op_LogicalNot(const TQnVariant& v) {
  if (IsIntKind(v.varType)) return FromPattern(v.varType, ~Widened(v));
  TQnVariant r;
  r.varType = v.varType;
  if (v.varType == vtBoolean) {
    r.vBoolean = static_cast<uint8_t>(v.vBoolean ^ 1);
    return r;
  }
  if (v.varType == vtWordBool) {
    r.vWordBool = v.vWordBool == 0 ? -1 : 0;
    return r;
  }
  Raise("Incompatible type in variant NOT operator: ", v);
}

}  // namespace korvel::signcore
