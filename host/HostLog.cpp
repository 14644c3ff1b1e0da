/*
 * Forwards log lines to an optional channel and swallows anything the channel throws.
 * HostLogException builds its Error line from the exception currently being handled.
 */
#include "host/HostLog.h"

#include "platform/Exceptions.h"

namespace korvel {

void HostLog(const THostLogProc& log, int32_t level, const std::string& text,
             const std::string& data) {
  if (!log) return;
  try {
    log(level, text, data);
  } catch (...) {
    // A failing log channel never ends a connection.
  }
}

void HostLogException(const THostLogProc& log, const std::string& context) {
  std::string cls, msg;
  CurrentExceptionInfo(cls, msg);
  std::string text = "Exception " + cls + ": " + msg;
  if (!context.empty()) text = context + ": " + text;
  HostLog(log, llError, text);
}

}  // namespace korvel
