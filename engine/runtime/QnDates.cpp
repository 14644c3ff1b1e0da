/*
 * Converts the engine's day numbers and ten-thousandth-second times to TDateTime and to
 * fixed-format text, and parses unsigned 64-bit numbers. SysDateToStr splits a day number with
 * DecodeSysDate, and SysTimeToStr divides out hours, minutes, seconds and ten-thousandths; both
 * pad each part through IntToZeroPaddedStr.
 */
#include "engine/runtime/QnDates.h"

#include <string>

namespace korvel::signcore {

String IntToZeroPaddedStr(int32_t Value, uint8_t Width) {
  // Only the low 16 bits are shown, e.g. -1 gives "65535" and 70000 gives "4464".
  const auto low = static_cast<uint16_t>(static_cast<uint32_t>(Value) & 0xFFFFu);
  std::string digits = std::to_string(low);
  String out;
  if (digits.size() < Width) out.assign(Width - digits.size(), u'0');
  for (char c : digits) out.push_back(static_cast<char16_t>(c));
  return out;
}

TDateTime SysDateToDateTime(TSysDate D) {
  if (D <= 0) throw EConvertError(StringToUtf8(Format("Invalid SysDate value: %d", {D})));
  // E.g. 693595 gives 1.0, 31 December 1899.
  return static_cast<TDateTime>(static_cast<int64_t>(D) - SysDateDelta);
}

TDateTime SysTimeToDateTime(TSysTime T) {
  return static_cast<double>(T) / static_cast<double>(SysTimeUnitsPerDay);
}

void DecodeSysDate(TSysDate D, int32_t& Year, int32_t& Month, int32_t& Day) {
  // 400-, 100-, 4- and 1-year cycles from 1 January of year 1.
  constexpr int32_t D1 = 365, D4 = D1 * 4 + 1, D100 = D4 * 25 - 1, D400 = D100 * 4 + 1;
  int32_t t = D - 1;
  int32_t y = 1 + (t / D400) * 400;
  t %= D400;
  int32_t i = t / D100;
  int32_t d = t % D100;
  // E.g. D = 146097 leaves t = 146096, four whole 100-year cycles; stepping back to i = 3 with d =
  // 36524, and the same step for leap cycles below, ends at year 400, day 365, 31 December.
  if (i == 4) {  // the last day of a 400-year cycle
    --i;
    d += D100;
  }
  y += i * 100;
  y += (d / D4) * 4;
  d %= D4;
  i = d / D1;
  d %= D1;
  if (i == 4) {  // the last day of a leap cycle
    --i;
    d += D1;
  }
  y += i;
  const bool leap = (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0);
  static const int32_t kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                            {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
  int32_t m = 0;
  while (m < 11 && d >= kMonthDays[leap][m]) d -= kMonthDays[leap][m++];
  Year = y;
  Month = m + 1;
  Day = d + 1;
}

String SysDateToStr(TSysDate D) {
  SysDateToDateTime(D);  // rejects a day number of zero or below
  int32_t y = 0, m = 0, d = 0;
  DecodeSysDate(D, y, m, d);
  return IntToZeroPaddedStr(d, 2) + u"." + IntToZeroPaddedStr(m, 2) + u"." + IntToZeroPaddedStr(y, 4);
}

String SysTimeToStr(TSysTime T) {
  // 36,000,000 units per hour, 600,000 per minute, 10,000 per second; e.g. 450155000 gives
  // "12:30:15.5000".
  const int32_t hours = T / 36000000;
  const int32_t minutes = (T % 36000000) / 600000;
  const int32_t seconds = (T % 600000) / 10000;
  const int32_t fraction = T % 10000;
  return IntToZeroPaddedStr(hours, 2) + u":" + IntToZeroPaddedStr(minutes, 2) + u":" +
         IntToZeroPaddedStr(seconds, 2) + u"." + IntToZeroPaddedStr(fraction, 4);
}

uint64_t ValUInt64(std::u16string_view Text, int32_t& Code) {
  const size_t n = Text.size();
  if (n == 0) {
    Code = 1;
    return 0;
  }
  size_t i = 0;
  while (i < n && Text[i] == u' ') ++i;
  if (i < n && Text[i] == u'+') ++i;
  uint64_t base = 10;
  if (i < n && (Text[i] == u'$' || Text[i] == u'x' || Text[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && Text[i] == u'0' && (Text[i + 1] == u'x' || Text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  uint64_t value = 0;
  bool anyDigit = false;
  for (; i < n; ++i) {
    const char16_t c = Text[i];
    uint64_t d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else break;
    // Checked before multiplying so that value * base + d never wraps; on overflow Code names the
    // digit that would not fit.
    if (value > (UINT64_MAX - d) / base) {
      Code = static_cast<int32_t>(i + 1);
      return value;
    }
    value = value * base + d;
    anyDigit = true;
  }
  // E.g. "12a" stops at index 2, giving Code 3 and result 12; a prefix with no digits, such as
  // "$", gives Code = length + 1.
  if (i == n && anyDigit) Code = 0;
  else Code = static_cast<int32_t>(i + 1);
  return value;
}

}  // namespace korvel::signcore
