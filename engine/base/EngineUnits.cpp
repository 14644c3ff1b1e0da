#include "engine/base/EngineUnits.h"

#include <mutex>

#include "engine/base/ExtLibs.h"
#include "engine/base/cryptapi.h"

namespace korvel::signcore {

namespace {
std::mutex& UnitsMutex() {
  static std::mutex m;
  return m;
}
bool gStarted = false;
}  // namespace

void StartEngineUnits() {
  std::lock_guard<std::mutex> guard(UnitsMutex());
  if (gStarted) return;
  // The units in start order. The trace sink (DbugIntf) needs no start: its callback is
  // nil from load until the client installs one, and the library never clears it.
  ExtLibsStart();
  CryptApiStart();
  gStarted = true;
}

void StopEngineUnits() {
  std::lock_guard<std::mutex> guard(UnitsMutex());
  if (!gStarted) return;
  // The units in the reverse order of their start.
  CryptApiStop();
  ExtLibsStop();
  gStarted = false;
}

bool EngineUnitsStarted() {
  std::lock_guard<std::mutex> guard(UnitsMutex());
  return gStarted;
}

}  // namespace korvel::signcore
