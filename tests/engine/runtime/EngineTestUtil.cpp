#include "EngineTestUtil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "engine/engines/EngineUnits.h"

namespace korvel::signcore::test {

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "command failed (" << status << "): " << command;
    return std::string();
  }
  return out;
}

std::string Quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

namespace {

// The units start before the first test and stop after the last, as the library does at
// load and unload.
class TEngineUnitsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { StartEngineUnits(); }
  void TearDown() override { StopEngineUnits(); }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TEngineUnitsEnvironment);

}  // namespace

}  // namespace korvel::signcore::test
