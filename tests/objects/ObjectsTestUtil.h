#pragma once
// Shared helpers of the object-model tests: temporary folders and the captured error box.
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace korvel::test {

// Error boxes shown since the last Clear (caption, text); installed by the test environment.
struct TShownBox {
  std::string Caption;
  std::string Text;
};
std::vector<TShownBox>& ShownBoxes();

// The folder of the test process (settings, temporary files) made by the environment.
const std::string& TestRootDir();

}  // namespace korvel::test
