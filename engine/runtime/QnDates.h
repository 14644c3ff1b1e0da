#pragma once
// Compact calendar kinds of the engine's variant type and their texts, the unsigned 64-bit
// number parser, and the XML escape table.
//
// TSysDate counts days on the proleptic Gregorian calendar (1 = 1 January of year 1,
// 693594 = 30 December 1899, the zero of TDateTime). TSysTime counts ten-thousandths of a
// second since midnight (a day has 864,000,000 units).
#include <cstdint>
#include <string_view>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

using TSysDate = int32_t;
using TSysTime = int32_t;
using TDateTime = double;  // days since 30 December 1899, the fraction the time of day

// Day number of 30 December 1899, the zero of TDateTime.
inline constexpr int32_t SysDateDelta = 693594;
// Ten-thousandths of a second in one day.
inline constexpr int32_t SysTimeUnitsPerDay = 864000000;

// Value taken modulo 65536, in decimal, "0"-padded in front to Width (never cut).
String IntToZeroPaddedStr(int32_t Value, uint8_t Width);
// Whole days D - 693594; a day number of zero or below raises EConvertError.
TDateTime SysDateToDateTime(TSysDate D);
// T / 864,000,000 as a day fraction; no range check.
TDateTime SysTimeToDateTime(TSysTime T);
// "dd.mm.yyyy", whatever the locale; raises as SysDateToDateTime does.
String SysDateToStr(TSysDate D);
// "hh:nn:ss.ffff"; outside a day each part shows its low 16 bits.
String SysTimeToStr(TSysTime T);
// Unsigned decimal or hexadecimal ("$", "x", "X", "0x", "0X") number. Code is 0 on success,
// otherwise the 1-based place where the scan stopped; the result is the value read so far.
// Never raises.
uint64_t ValUInt64(std::u16string_view Text, int32_t& Code);

// Year, month and day of a positive day number (1 = 1 January of year 1).
void DecodeSysDate(TSysDate D, int32_t& Year, int32_t& Month, int32_t& Day);

// XML escape table: each character with its entity, in UTF-16 and in 8-bit form.
struct TSymStr {
  char16_t sym;
  std::u16string_view xml;
};
struct TSymStrAnsi {
  char sym;
  std::string_view xml;
};
inline constexpr TSymStr TSymTable[5] = {
    {u'<', u"&lt;"}, {u'>', u"&gt;"}, {u'&', u"&amp;"}, {u'"', u"&quot;"}, {u'\'', u"&apos;"}};
inline constexpr TSymStrAnsi TSymTableAnsi[5] = {
    {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'"', "&quot;"}, {'\'', "&apos;"}};

}  // namespace korvel::signcore
