#pragma once
// Helpers of the engine's tests: running the openssl command line as an independent
// reference, and the engine units started for the whole test program.
#include <string>

namespace korvel::signcore::test {

// Runs a shell command and gives its standard output; fails the current test (and gives
// an empty text) when the command exits with a non-zero status.
std::string RunCommand(const std::string& command);
// A file name quoted for the shell.
std::string Quoted(const std::string& path);

}  // namespace korvel::signcore::test
