#pragma once
// Starting programs: the run operation, directly or elevated.
#include <cstdint>
#include <string>
#include <vector>

#include "installer-helper/CmdExecutor.h"

namespace korvel::zthelper {

// Exit code reported for a program that is still running.
inline constexpr uint32_t STILL_ACTIVE = 259;

// The run operation: starts the program and prints "ok", "error" and the text, or the
// "ExitCode=" line.
void RunProgram(const TCMDInfo& info, uint32_t& exitCode);

// Starts exeName with the arguments of params (no shell). With wait, waits for the end and
// gives its exit code; a program ended by signal N gives 128 + N.
bool RunExe(const std::string& exeName, const std::string& params, const std::string& workDir, uint32_t& exitCode,
            std::string& errorText, bool wait);
// The same with administrative rights: directly when the helper already has them, else
// through pkexec, or sudo -n where pkexec is missing. Without wait the exit code is
// STILL_ACTIVE while the program runs.
bool RunExe_Admin(const std::string& exeName, const std::string& params, const std::string& workDir,
                  uint32_t& exitCode, std::string& errorText, bool wait);

// The argument vector for a start: exe name, then the words of params.
std::vector<std::string> BuildArgv(const std::string& exeName, const std::string& params);

}  // namespace korvel::zthelper
