#pragma once
// A PKCS#11 worker of the test's own class, logged in to a token made for each test on the
// software token module, with a temporary folder beside it.
#include <gtest/gtest.h>

#include <memory>

#include "crypto/U_Sessions.h"
#include "crypto/U_Worker.h"
#include "objects/Localize.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {

inline constexpr const char* kLoggedInPin = "735921468";
inline constexpr const char* kLoggedInSerial = "00001234";

template <class TTestWorkerClass>
class TLoggedInWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadGlobalLocalizator();
    Home.Tool({"create", "--slot", "0", "--serial", kLoggedInSerial, "--pin", kLoggedInPin});
    W = std::make_unique<TTestWorkerClass>();
    ASSERT_TRUE(W->Load(""));
    ASSERT_TRUE(W->LoginBySerial(kLoggedInPin, kLoggedInSerial));
  }
  void TearDown() override {
    W.reset();
    FinalizeSessions();
    ProcessGlobalFinalize();
  }
  TTokenHome Home;
  TTempDir Dir;
  std::unique_ptr<TTestWorkerClass> W;
};

}  // namespace korvel::test
