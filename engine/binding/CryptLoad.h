#pragma once
// The engine's entry points for loading its run-time libraries and binding their
// functions, with trace lines.
#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// LoadExtLibrary with a second try from the folder of the loaded keyforge library (the
// program's folder when none is loaded). Traces the start, and the loaded file or the
// reason of the failure. Answers the handle (the caller's, dlclose) or nullptr.
void* CryptLoadLibrary(const String& FileName);
// Address of the export ProcName of a loaded library; nullptr with a trace line when
// the library has none.
void* CryptGetProcAddress(void* Module, const String& ProcName);

}  // namespace korvel::signcore
