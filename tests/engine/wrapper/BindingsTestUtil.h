#pragma once
// The engine's units over the CryptoAPI library with their trace collected, and a folder of
// the test's own for scripts and records; the library-name variables a test sets are
// cleared again at its end.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/EngineHelpers.h"
#include "engine/runtime/EngineCore.h"
#include "support/TestFiles.h"

namespace korvel::test {

class BindingsTest : public EngineHelpersTest {
 protected:
  void TearDown() override {
    EngineHelpersTest::TearDown();
    for (const auto& name : FSet) ::unsetenv(name.c_str());
  }
  // Sets an environment variable until the end of the test.
  void SetEnv(const std::string& Name, const std::string& Value) {
    ::setenv(Name.c_str(), Value.c_str(), 1);
    FSet.push_back(Name);
  }
  bool Traced(const std::string& Line) const {
    for (const auto& l : Trace())
      if (l == Line) return true;
    return false;
  }
  TTempDir Dir;

 private:
  std::vector<std::string> FSet;
};

}  // namespace korvel::test
