#pragma once
// Runs a shell command for a test (openssl and the like): its exit code, or -1 when it could
// not run or did not exit; its standard output in *output when asked for.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace korvel::test {

inline int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the openssl command line has the GOST engine (asked once per process).
inline bool GostEngineAvailable() {
  static const bool available = Shell("openssl engine gost -t 2>/dev/null | grep -q available") == 0;
  return available;
}

}  // namespace korvel::test
