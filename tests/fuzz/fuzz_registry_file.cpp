// The registry stand-in's hive file reader: any text as the current user's hive file, the
// keys it names read back. Oracle: writing one value into a key (the file read, changed and
// written again) leaves every other key and value of the file as it was read.
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "platform/Registry.h"

namespace {

using namespace korvel::platform;

const std::string& Folder() {
  static std::string folder = [] {
    char name[] = "/tmp/korvel-fuzz-registry-XXXXXX";
    if (!mkdtemp(name)) abort();
    return std::string(name);
  }();
  return folder;
}

// The key names of the section lines, at most a few.
std::vector<std::string> KeysOf(const std::string& text) {
  std::vector<std::string> keys = {"Software\\Korvel"};
  size_t pos = 0;
  while (pos < text.size() && keys.size() < 5) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      const size_t close = line.rfind(']');
      if (close != std::string::npos) keys.push_back(line.substr(1, close - 1));
    }
    pos = end + 1;
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text = korvel::fuzz::AsText(Data, Size);
  const std::string file = RegistryHiveFile(Folder(), HKEY_CURRENT_USER);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const auto keys = KeysOf(text);
  std::vector<std::optional<TRegValues>> before;
  for (const auto& key : keys) before.push_back(ReadRegistryKey(Folder(), HKEY_CURRENT_USER, key));

  // One value written into the last key named (made when missing).
  const std::string target = keys.back();
  TRegistry reg(Folder());
  if (!reg.OpenKey(target, true)) return 0;  // a key name the stand-in does not take
  reg.WriteString("FuzzWritten", "a\"b\\c\r\nd");
  FUZZ_CHECK(reg.ReadString("FuzzWritten") == "a\"b\\c\r\nd");
  for (size_t i = 0; i < keys.size(); ++i) {
    auto after = ReadRegistryKey(Folder(), HKEY_CURRENT_USER, keys[i]);
    auto expected = before[i];
    if (after) after->erase("FuzzWritten");
    if (expected) expected->erase("FuzzWritten");
    if (!expected && after && after->empty()) continue;  // the key the write made
    FUZZ_CHECK(after.has_value() == expected.has_value());
    if (after) FUZZ_CHECK(*after == *expected);
  }
  return 0;
}
