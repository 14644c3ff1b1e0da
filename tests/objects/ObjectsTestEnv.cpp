// Points every folder the object model may touch at a temporary folder and captures the
// error boxes instead of showing them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "ObjectsTestUtil.h"
#include "objects/ParentObject.h"
#include "objects/QnPluginLoger.h"

namespace korvel::test {

namespace {

std::unique_ptr<TTempDir>& Root() {
  static std::unique_ptr<TTempDir> root;
  return root;
}

class TObjectsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Root() = std::make_unique<TTempDir>();
    setenv("TMPDIR", Root()->Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (Root()->Path() + "/config").c_str(), 1);
    TQnPluginLogerBase::SetSettingsFileNameOverride(*Root() / "missing.ini");
    SetErrorMessageBoxHandler([](const std::string& caption, const std::string& text) {
      ShownBoxes().push_back({caption, text});
    });
  }
  void TearDown() override {
    SetErrorMessageBoxHandler(nullptr);
    StopPluginLogerUnit();
    Root().reset();
  }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TObjectsEnvironment);

}  // namespace

std::vector<TShownBox>& ShownBoxes() {
  static std::vector<TShownBox> boxes;
  return boxes;
}

const std::string& TestRootDir() { return Root()->Path(); }

}  // namespace korvel::test
