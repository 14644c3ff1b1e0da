// Points every folder the tests may touch (configuration, temporary files, the logger's
// settings) at a temporary folder and keeps error boxes off the terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "SignsTestUtil.h"
#include "objects/ParentObject.h"
#include "objects/QnPluginLoger.h"

namespace korvel::test {

namespace {

std::unique_ptr<TTempDir>& Root() {
  static std::unique_ptr<TTempDir> root;
  return root;
}

class TSignsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Root() = std::make_unique<TTempDir>();
    setenv("TMPDIR", Root()->Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*Root() / "config").c_str(), 1);
    TQnPluginLogerBase::SetSettingsFileNameOverride(*Root() / "missing.ini");
    SetErrorMessageBoxHandler([](const std::string&, const std::string&) {});
  }
  void TearDown() override {
    SetErrorMessageBoxHandler(nullptr);
    StopPluginLogerUnit();
    Root().reset();
  }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSignsEnvironment);

}  // namespace

const std::string& SignsTestRoot() { return Root()->Path(); }

}  // namespace korvel::test
