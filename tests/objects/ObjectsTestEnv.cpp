// Points every folder the object model may touch at a temporary folder and captures the
// error boxes instead of showing them.
#include <gtest/gtest.h>

#include <memory>

#include "ObjectsTestUtil.h"
#include "objects/ParentObject.h"
#include "support/TestSandbox.h"

namespace korvel::test {

namespace {

std::unique_ptr<TTestSandbox>& Sandbox() {
  static std::unique_ptr<TTestSandbox> sandbox;
  return sandbox;
}

class TObjectsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Sandbox() = std::make_unique<TTestSandbox>();
    SetErrorMessageBoxHandler([](const std::string& caption, const std::string& text) {
      ShownBoxes().push_back({caption, text});
    });
  }
  void TearDown() override {
    SetErrorMessageBoxHandler(nullptr);
    Sandbox().reset();
  }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TObjectsEnvironment);

}  // namespace

std::vector<TShownBox>& ShownBoxes() {
  static std::vector<TShownBox> boxes;
  return boxes;
}

const std::string& TestRootDir() { return Sandbox()->Root().Path(); }

}  // namespace korvel::test
