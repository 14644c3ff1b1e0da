// The allocator gives large freed buffers back to the system once the program has called
// ReturnLargeBlocksToSystem: a probe program built without the sanitisers (whose allocator
// is not the C library's) holds 16 buffers of 4 MiB at once from 16 threads after a block
// of 8 MiB was freed, and reports what its arenas keep once all are freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/Shell.h"

namespace korvel {
namespace {

constexpr size_t kMiB = size_t(1) << 20;

// What the probe's arenas hold free at its end, in bytes.
size_t HeldAfterProbe(const std::string& Argument) {
  std::string output;
  const int code = test::Shell(std::string(KORVEL_ALLOCATOR_PROBE) + " " + Argument, &output);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output.rfind("held ", 0), 0u) << output;
  return static_cast<size_t>(std::strtoull(output.c_str() + 5, nullptr, 10));
}

TEST(Allocator, LargeFreedBuffersGoBackToTheSystem) {
  EXPECT_LT(HeldAfterProbe("return"), 4 * kMiB);
}

// The probe's work shows the fault: without the setting the threads' arenas keep their
// buffers.
TEST(Allocator, WithoutTheSettingArenasKeepLargeBuffers) {
  EXPECT_GE(HeldAfterProbe(""), 32 * kMiB);
}

}  // namespace
}  // namespace korvel
