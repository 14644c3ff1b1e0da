/*
 * A fixture that starts the engine units over the CryptoAPI library and sends the engine's debug
 * text into one process-wide list guarded by a mutex. The list is printed to stderr when a test
 * fails.
 */
#pragma once
// The engine's units started over the CryptoAPI library, with its trace lines collected.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support/HelpersTestUtil.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/engines/EngineUnits.h"
#include "engine/binding/cryptapi.h"

namespace korvel::test {

class EngineHelpersTest : public HelpersTest {
 protected:
  void SetUp() override {
    HelpersTest::SetUp();
    // The sink is installed before the units start. ClearTrace after loading drops the start-up
    // lines, so each test sees only its own trace.
    signcore::SetDebugSink(&Collect);
    signcore::StartEngineUnits();
    signcore::LoadCryptoAPI();
    ASSERT_TRUE(signcore::IsCryptoAPIComplete());
    ClearTrace();
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : Trace()) std::fprintf(stderr, "trace: %s\n", l.c_str());
    signcore::StopEngineUnits();
    signcore::SetDebugSink(nullptr);
    HelpersTest::TearDown();
  }
  static void Collect(const char16_t* text) {
    std::lock_guard<std::mutex> g(Mutex());
    // Each UTF-16 line is converted to UTF-8 and appended under the lock.
    Lines().push_back(signcore::StringToUtf8(text));
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void ClearTrace() {
    std::lock_guard<std::mutex> g(Mutex());
    Lines().clear();
  }
  static std::vector<std::string> Trace() {
    std::lock_guard<std::mutex> g(Mutex());
    // Returns a copy, so callers can iterate without holding the lock.
    return Lines();
  }
  static size_t Count(const std::string& part) {
    size_t n = 0;
    // Counts the lines that contain part, not the number of occurrences.
    for (const auto& l : Trace()) n += l.find(part) != std::string::npos;
    return n;
  }
};

}  // namespace korvel::test
