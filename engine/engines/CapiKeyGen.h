#pragma once
// Settings of the key generation that tests put in place.
#include <ctime>

namespace korvel::signcore {

// The clock of the key generation (validity start, the common-name time stamp of the
// key-generation parameter lines); nullptr restores the system clock.
using TKeyGenClock = std::time_t (*)();
void SetKeyGenClock(TKeyGenClock Clock);
std::time_t KeyGenNow();

}  // namespace korvel::signcore
