#pragma once
// The log channel of the plug-in host's server parts: level (0 Error, 1 Warning, 2 Info,
// 3 Details, 4 Debug), text and optional data lines. The program's logger is plugged in
// here; nothing is written when no channel is set.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace korvel {

enum : int32_t { llError = 0, llWarning = 1, llInfo = 2, llDetails = 3, llDebug = 4 };

using THostLogProc =
    std::function<void(int32_t Level, const std::string& Text, const std::string& Data)>;

// Writes one line when a channel is set.
void HostLog(const THostLogProc& log, int32_t level, const std::string& text,
             const std::string& data = {});
// Writes "Context: Exception Class: message" at level Error for the exception in flight
// (call inside a catch block).
void HostLogException(const THostLogProc& log, const std::string& context);

}  // namespace korvel
