#pragma once
// The temporary folder of a test process that runs the object model. While it lives,
// TMPDIR, HOME, the configuration and data folders and the logger's settings file point into it; the
// logger unit is stopped before the folder goes.
#include <string>

#include "support/TestFiles.h"

namespace korvel::test {

class TTestSandbox {
 public:
  // SettingsName: the logger's settings file inside the folder (one that is never made
  // keeps the built-in defaults).
  explicit TTestSandbox(const std::string& SettingsName = "missing.ini");
  ~TTestSandbox();
  TTestSandbox(const TTestSandbox&) = delete;
  TTestSandbox& operator=(const TTestSandbox&) = delete;

  const TTempDir& Root() const { return FRoot; }

 private:
  TTempDir FRoot;
};

}  // namespace korvel::test
