#pragma once
// The crypto units started as the program starts them, with the crypto library name pointed
// at the scripted keyforge double (or at a file that does not exist).
#include <gtest/gtest.h>

#include <string>

namespace korvel::test {

// Control functions of the scripted keyforge double.
struct TKeyforgeScript {
  void (*Reset)() = nullptr;
  void (*Set)(const char* key, const char* value) = nullptr;
  const char* (*Calls)(size_t* size) = nullptr;
  void (*ClearCalls)() = nullptr;
  int32_t (*Debug)(const char* text) = nullptr;
};

class CryptoUnitsTest : public ::testing::Test {
 protected:
  // Points the library name at the double (or at a missing file) and starts the units.
  void StartUnits(bool withKeyforge);
  void SetUp() override { StartUnits(true); }
  void TearDown() override;

  void Script(const char* key, const char* value) { Kf.Set(key, value); }
  // The calls recorded since the last TakeCalls, one per line.
  std::string TakeCalls();

  TKeyforgeScript Kf;
  void* FDouble = nullptr;
  std::string FMissingDir;
};

}  // namespace korvel::test
