// The trace sink inside the engine: lines exactly as composed, empty texts as valid
// pointers, exceptions swallowed, and sinks swapped while other threads trace.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/runtime/DbugIntf.h"

using namespace korvel::signcore;

namespace {

std::mutex gMutex;
std::vector<String> gLines;
std::atomic<int> gCountA{0}, gCountB{0};

void Recording(const char16_t* msg) {
  std::lock_guard<std::mutex> g(gMutex);
  gLines.push_back(msg ? String(msg) : String(u"<nil>"));
}
void CountingA(const char16_t* msg) {
  if (msg && msg[0] == u'T') gCountA.fetch_add(1);
}
void CountingB(const char16_t* msg) {
  if (msg && msg[0] == u'T') gCountB.fetch_add(1);
}
void Throwing(const char16_t*) { throw std::runtime_error("sink failure"); }

std::vector<String> Take() {
  std::lock_guard<std::mutex> g(gMutex);
  std::vector<String> out;
  out.swap(gLines);
  return out;
}

class EngineDbugIntf : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDebugSink(nullptr);
    Take();
  }
  void TearDown() override { SetDebugSink(nullptr); }
};

}  // namespace

TEST_F(EngineDbugIntf, WithoutSinkNothingHappens) {
  EXPECT_FALSE(IsDebugCallbackSet());
  SendCryptDebugText(u"nobody listens");
  EXPECT_TRUE(Take().empty());
}

TEST_F(EngineDbugIntf, LinesArriveExactlyAsComposed) {
  SetDebugSink(&Recording);
  EXPECT_TRUE(IsDebugCallbackSet());
  auto first = Take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], u"SetCryptDebugCallBackProc to : " + EngineModuleFileName());
  EXPECT_FALSE(EngineModuleFileName().empty());
  String long_(5000, u'ы');
  for (const String& text : {String(u""), String(u"Ошибка: \r\n tab\t"), long_}) SendCryptDebugText(text);
  EXPECT_EQ(Take(), (std::vector<String>{u"", u"Ошибка: \r\n tab\t", long_}));
}

TEST_F(EngineDbugIntf, ThrowingSinkIsSwallowed) {
  EXPECT_EQ(SetDebugSink(&Throwing), 0);
  EXPECT_NO_THROW(SendCryptDebugText(u"x"));
}

TEST_F(EngineDbugIntf, ThreadsTraceWhileAnotherSwapsTheSink) {
  gCountA = 0;
  gCountB = 0;
  constexpr int kThreads = 4, kLines = 2000;
  std::latch start(kThreads + 1);
  std::atomic<bool> done{false};
  SetDebugSink(&CountingB);
  std::vector<std::thread> tracers;
  for (int t = 0; t < kThreads; ++t)
    tracers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) SendCryptDebugText(u"Trace line");
    });
  std::thread swapper([&] {
    start.arrive_and_wait();
    for (int i = 0; !done.load(); ++i) SetDebugSink(i % 2 ? &CountingA : &CountingB);
  });
  for (auto& t : tracers) t.join();
  done = true;
  swapper.join();
  // Every line went to one of the two sinks: none was lost or doubled.
  EXPECT_EQ(gCountA.load() + gCountB.load(), kThreads * kLines);
}
