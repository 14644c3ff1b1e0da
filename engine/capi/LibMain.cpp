// Load and unload of libsigncore.so: the engine's units start when the library is
// mapped and stop when it is unmapped.
#include "engine/base/EngineUnits.h"

namespace {

__attribute__((constructor)) void SigncoreLoad() {
  try {
    korvel::signcore::StartEngineUnits();
  } catch (...) {
    // Nothing may leave a load-time function; a unit that failed to start reports
    // its own failure when it is used.
  }
}

__attribute__((destructor)) void SigncoreUnload() {
  try {
    korvel::signcore::StopEngineUnits();
  } catch (...) {
  }
}

}  // namespace
