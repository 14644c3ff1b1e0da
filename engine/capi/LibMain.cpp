// Load and unload of libsigncore.so: the engine's units start when the library is
// mapped and stop when it is unmapped.
#include "engine/base/CapiFinal.h"
#include "engine/base/EngineUnits.h"
#include "engine/base/ce_capi2.h"

namespace {

__attribute__((constructor)) void SigncoreLoad() {
  try {
    korvel::signcore::StartEngineUnits();
    korvel::signcore::CapiPoolStart();
  } catch (...) {
    // Nothing may leave a load-time function; a unit that failed to start reports
    // its own failure when it is used.
  }
}

__attribute__((destructor)) void SigncoreUnload() {
  try {
    // The pool and the key-cache thread end first, unless Qn_FinitLibrary did it.
    korvel::signcore::CapiFinalization();
    korvel::signcore::StopEngineUnits();
  } catch (...) {
  }
}

}  // namespace
