// Replays a fuzz target's seed corpus and its regression inputs through the target's entry
// function, one test per file, so the targets build and run with every test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsOf(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

void Replay(const fs::path& dir, bool mustExist) {
  const auto files = InputsOf(dir);
  if (mustExist) {
    EXPECT_FALSE(files.empty()) << "no inputs in " << dir;
  }
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    ASSERT_TRUE(in) << f;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  }
}

const fs::path kFuzzDir = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fuzz";

TEST(FuzzReplay, SeedCorpus) { Replay(kFuzzDir / "corpus" / KORVEL_FUZZ_TARGET, true); }

// Inputs the fuzzer once broke the unit with, minimised, one file each.
TEST(FuzzReplay, Regressions) { Replay(kFuzzDir / "regressions" / KORVEL_FUZZ_TARGET, false); }

TEST(FuzzReplay, EmptyAndTinyInputs) {
  const std::string table[] = {"", std::string(1, '\0'), "\xff", "<", "{", "=", "[", "\"", "\r\n"};
  for (const auto& s : table) {
    SCOPED_TRACE(s);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

}  // namespace
