// Points every folder the tests may touch (configuration, temporary files, the logger's
// settings) at a temporary folder and keeps error boxes off the terminal.
#include <gtest/gtest.h>

#include <memory>

#include "SignsTestUtil.h"
#include "objects/ParentObject.h"
#include "support/TestSandbox.h"

namespace korvel::test {

namespace {

std::unique_ptr<TTestSandbox>& Sandbox() {
  static std::unique_ptr<TTestSandbox> sandbox;
  return sandbox;
}

class TSignsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Sandbox() = std::make_unique<TTestSandbox>();
    SetErrorMessageBoxHandler([](const std::string&, const std::string&) {});
  }
  void TearDown() override {
    SetErrorMessageBoxHandler(nullptr);
    Sandbox().reset();
  }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSignsEnvironment);

}  // namespace

const std::string& SignsTestRoot() { return Sandbox()->Root().Path(); }

}  // namespace korvel::test
