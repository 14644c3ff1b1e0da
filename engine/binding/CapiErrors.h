#pragma once
// Error codes of the engines and their texts, and the recorder that turns a failed
// CryptoAPI call into the code an operation answers.
#include <cstdint>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// The engine's own text of a code (codes 1..108 and the GOST providers' codes), or
// nullptr when the code has none (3, -1 and 84 are composed by the engine).
const char16_t* EngineErrorText(int32_t Code);
// Every code that has an engine text, in ascending order.
const int32_t* EngineErrorCodes(int32_t& Count);

// Where the thread's last CryptoAPI error and the system's message text of a code come
// from: the CryptoAPI binding unless a test puts its own in place (nullptr restores).
using TGetLastErrorFunc = uint32_t (*)();
using TGetSystemErrorTextFunc = String (*)(uint32_t Code);
void SetCapiErrorSource(TGetLastErrorFunc LastError, TGetSystemErrorTextFunc SystemText);
uint32_t CapiGetLastError();
// The system's message text of Code; empty when there is none.
String SystemErrorText(uint32_t Code);

// Called after a CryptoAPI function reported failure: the calling thread's last error when
// it is not 0 (traced "Error %d: %s. %s" with the error, Context and its text), otherwise
// FallbackCode (traced "Error %d replaced by %d: %s").
int32_t RecordCapiError(const String& Context, int32_t FallbackCode);

}  // namespace korvel::signcore
