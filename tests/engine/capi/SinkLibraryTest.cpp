// The trace sink as a client sees it: libsigncore.so loaded with dlopen, its one export
// looked up by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TSink = void (*)(const char16_t*);
using TSetSink = int32_t (*)(TSink);
// A client that declares the export as a procedure.
using TSetSinkProc = void (*)(TSink);

std::mutex gLinesMutex;
std::vector<std::u16string> gLines;
int gThrows = 0;

// Keeps each delivered line; a null message is recorded as "<nil>", so it still shows up as one
// entry instead of reaching the std::u16string constructor.
void RecordingSink(const char16_t* msg) {
  std::lock_guard<std::mutex> g(gLinesMutex);
  gLines.push_back(msg ? std::u16string(msg) : u"<nil>");
}

// Counts the call before throwing, so a test can see the sink was reached and still check that the
// setter answered 0.
void ThrowingSink(const char16_t*) {
  ++gThrows;
  throw std::runtime_error("sink failure");
}

// Swaps the collected lines out under the lock and leaves gLines empty, so each call returns only
// what arrived since the previous call.
std::vector<std::u16string> TakeLines() {
  std::lock_guard<std::mutex> g(gLinesMutex);
  std::vector<std::u16string> out;
  out.swap(gLines);
  return out;
}

// Each char becomes one char16_t unchanged, so only ASCII text comes out right.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Resolves relative parts and links, so the expected text can be compared with the absolute path
// in the install line; answers an empty string when realpath fails.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

class SinkLibrary : public ::testing::Test {
 protected:
  // RTLD_NOW makes unresolved symbols fail here rather than mid-test, and the closing TakeLines
  // drops lines left over from earlier tests.
  void SetUp() override {
    FHandle = dlopen(KORVEL_SIGNCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(FHandle, nullptr) << dlerror();
    FSet = reinterpret_cast<TSetSink>(dlsym(FHandle, "SetCryptDebugCallBackProc"));
    ASSERT_NE(FSet, nullptr);
    TakeLines();
  }
  void TearDown() override {
    // Clears the sink before dlclose, so the library is not left holding a pointer to this test's
    // functions; skipped when SetUp stopped before the lookup.
    if (FSet) FSet(nullptr);
    if (FHandle) dlclose(FHandle);
  }

  void* FHandle = nullptr;
  TSetSink FSet = nullptr;
};

}  // namespace

TEST_F(SinkLibrary, InstallingSendsOneLineNamingTheLibrarysRealPath) {
  EXPECT_EQ(FSet(&RecordingSink), 0);
  std::string real = RealPath(KORVEL_SIGNCORE_PATH);
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(TakeLines(), std::vector<std::u16string>{u"SetCryptDebugCallBackProc to : " + Wide(real)});
}

// The procedure-typed call discards the int32_t result, and rfind at position 0 checks only that
// the line starts with the prefix and an absolute path.
TEST_F(SinkLibrary, NilStopsDeliveryAndANewSinkGetsItsOwnLine) {
  FSet(&RecordingSink);
  TakeLines();
  EXPECT_EQ(FSet(nullptr), 0);
  EXPECT_TRUE(TakeLines().empty()) << "the line about installing nil goes nowhere";
  // Called as a procedure, the export works the same.
  reinterpret_cast<TSetSinkProc>(dlsym(FHandle, "SetCryptDebugCallBackProc"))(&RecordingSink);
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(u"SetCryptDebugCallBackProc to : /", 0), 0u);
}

// The throwing sink is called once while being installed, yet FSet still answers 0, and installing
// RecordingSink afterwards yields exactly one line.
TEST_F(SinkLibrary, ThrowingSinkDoesNotDisturbTheCaller) {
  gThrows = 0;
  EXPECT_EQ(FSet(&ThrowingSink), 0);
  EXPECT_EQ(gThrows, 1);
  EXPECT_EQ(FSet(&RecordingSink), 0);
  EXPECT_EQ(TakeLines().size(), 1u);
}

TEST_F(SinkLibrary, OnlyTheSinkExportIsVisible) {
  // Engine internals stay hidden: one library may sit beside the tray's own units.
  for (const char* name : {"_ZN6korvel8signcore18SendCryptDebugTextERKNSt7__cxx1112basic_stringIDsSt11char_"
                           "traitsIDsESaIDsEEE",
                           "_ZN6korvel8signcore18IsDebugCallbackSetEv", "_ZN6korvel8signcore16StartEngineUnitsEv"})
    EXPECT_EQ(dlsym(FHandle, name), nullptr) << name;
}
