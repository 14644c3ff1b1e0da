// The build's CryptoAPI library and the files its tests read: what the library's own test
// helpers (CapiTestUtil.h) and the engine's (HelpersTestUtil.h) both declare.
#include <string>

#include "support/HelpersTestUtil.h"
#include "support/TestFiles.h"

namespace korvel::test {

std::string CapiLibraryPath() { return std::string(KORVEL_BINARY_DIR) + "/lib/libkorvel_capi.so"; }

Bytes ReadBytes(const std::string& path) {
  std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

}  // namespace korvel::test
