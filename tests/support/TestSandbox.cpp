#include "support/TestSandbox.h"

#include <cstdlib>

#include "objects/QnPluginLoger.h"

namespace korvel::test {

TTestSandbox::TTestSandbox(const std::string& SettingsName) {
  setenv("TMPDIR", FRoot.Path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (FRoot / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (FRoot / "data").c_str(), 1);
  // Nothing a test runs reaches the user's own home (browser certificate databases included).
  setenv("HOME", FRoot.Path().c_str(), 1);
  TQnPluginLogerBase::SetSettingsFileNameOverride(FRoot / SettingsName);
}

TTestSandbox::~TTestSandbox() { StopPluginLogerUnit(); }

}  // namespace korvel::test
