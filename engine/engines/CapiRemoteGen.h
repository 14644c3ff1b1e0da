#pragma once
// Settings of the remote key generation that tests put in place, and its file-name rule.
#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// Called before each swap of the Finish refill with the swap's number (from 1); true makes
// that swap fail. nullptr (the default) removes the hook.
using TRemoteGenFaultHook = bool (*)(int Step);
void SetRemoteGenFaultHook(TRemoteGenFaultHook Hook);

// A UID that may name a file: one plain name (not empty, "." or "..", without "/", "\",
// control characters or lone surrogates).
bool IsPlainUIDFileName(const String& UID);

}  // namespace korvel::signcore
