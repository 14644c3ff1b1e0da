#pragma once
// The engine's only trace channel: one process-wide sink that the library's client
// installs. Without a sink tracing does nothing at all.
#include "engine/runtime/EngineCore.h"

// One trace line, zero-terminated UTF-16, valid only during the call.
typedef void (*TCryptDebugCallBackProc)(const char16_t* Msg);

namespace korvel::signcore {

// Installs the sink (nullptr switches tracing off) and sends it, as its first line,
// "SetCryptDebugCallBackProc to : " + the full path of the library that holds this code.
// Answers 0, so callers that declare the export as a procedure or as an integer function
// both call it safely. The library exports it as SetCryptDebugCallBackProc.
int32_t SetDebugSink(TCryptDebugCallBackProc Proc) noexcept;
// Sends one line exactly as composed; an empty text arrives as a pointer to an empty
// string. Every exception inside (the sink's own included) is swallowed.
void SendCryptDebugText(const String& text) noexcept;
// True while a sink is installed: lets callers skip building expensive texts.
bool IsDebugCallbackSet() noexcept;
// Full path of the loaded object (library or program) that holds the engine's code;
// empty when it cannot be found.
String EngineModuleFileName();

}  // namespace korvel::signcore
