#pragma once
// The debug-text sink of the crypto libraries: one process-wide procedure that takes a
// UTF-16 text. The program registers it; every crypto library it loads gets it through the
// library's own export "SetCryptDebugCallBackProc", so the libraries' trace lines reach the
// program's log.
#include <cstdint>
#include <string>

#include "common/Published.h"

namespace korvel {

// The sink: called with a zero-terminated UTF-16 text.
using TCryptDebugProc = void (*)(const char16_t* Text);

// True when a sink is set.
bool IsDebugCallbackSet();
// Sends Text to the sink as UTF-16 (an empty text as an empty string, never nil); nothing
// without a sink. Never raises.
void SendCryptDebugText(const std::string& Text);
// Sets the sink (nullptr removes it), reports the program's module to it and hands it to
// every library that has received the sink before. Returns 0.
int32_t SetCryptDebugCallBackProc(TCryptDebugProc Proc);
// Hands the current sink (also nullptr) to a loaded library through its export
// "SetCryptDebugCallBackProc", once per library; a library without the export is skipped.
void SetCryptDebugCallBackProcToLib(uintptr_t Module);

// Forwards the global library manager's reports to the sink as "QnLibUtils: " + Text,
// with CR LF and Detail when Detail is not empty.
class TQnLibLoger : public TObject {
  KORVEL_PUBLISHED_CLASS()
 public:
  TQnLibLoger();
  ~TQnLibLoger() override;
  TQnLibLoger(const TQnLibLoger&) = delete;
  TQnLibLoger& operator=(const TQnLibLoger&) = delete;
  void Report(const std::string& Text, const std::string& Detail);
};

// Unit start: an empty list of libraries and the library-manager logger. Unit end: both
// freed and the sink cleared.
void StartDbugIntfUnit();
void StopDbugIntfUnit();

}  // namespace korvel
