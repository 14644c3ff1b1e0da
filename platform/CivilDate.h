#pragma once
// Day numbers of proleptic Gregorian dates: days counted from 1970-01-01 (negative before it),
// for any year the int64_t day number can hold.
#include <cstdint>

namespace korvel::platform {

// Day number of year y, month m (1..12), day d (1..31).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

// The date of day number z.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace korvel::platform
