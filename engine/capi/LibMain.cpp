// Load and unload of libsigncore.so: the engine's units start when the library is
// mapped and stop when it is unmapped.
#include <cstdlib>

#include "engine/runtime/CapiFinal.h"
#include "engine/engines/EngineUnits.h"
#include "engine/engines/ce_capi2.h"

namespace {

void SigncoreProcessExit() { korvel::signcore::NoteProcessExit(); }

__attribute__((constructor)) void SigncoreLoad() {
  try {
    // Bound to this library: it runs at exit(), before the unload function, and after the
    // unload function when the library is unloaded by dlclose.
    std::atexit(&SigncoreProcessExit);
    korvel::signcore::StartEngineUnits();
    korvel::signcore::CapiPoolStart();
  } catch (...) {
    // Nothing may leave a load-time function; a unit that failed to start reports
    // its own failure when it is used.
  }
}

__attribute__((destructor)) void SigncoreUnload() {
  // At exit() the library's static objects, the CryptoAPI library and OpenSSL are already
  // gone or half gone when this runs: nothing is freed then, the process's end frees it.
  if (korvel::signcore::ProcessExiting()) return;
  try {
    // The pool and the key-cache thread end first, unless Qn_FinitLibrary did it.
    korvel::signcore::CapiFinalization();
    korvel::signcore::StopEngineUnits();
  } catch (...) {
  }
}

}  // namespace
