#pragma once
// Helpers of the sign-configuration and parameter-file tests: temporary folders, whole-file
// reads and writes, and a loopback HTTP server that serves one body.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/LoopbackHttp.h"
#include "support/TestFiles.h"

namespace korvel::test {

inline std::string FixturePath(const std::string& name) {
  return std::string(KORVEL_SOURCE_DIR) + "/tests/fixtures/crypto/" + name;
}

// The folder of the test process made by the environment (configuration and temp folders).
const std::string& SignsTestRoot();

}  // namespace korvel::test
