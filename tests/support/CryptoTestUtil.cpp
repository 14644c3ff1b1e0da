/*
 * Starts and stops the crypto units around each test, with the crypto library name redirected
 * through its override variable. The test opens the double itself to reach its control functions.
 * TearDown stops the units in reverse order before dropping that handle and removing any empty
 * folder made for the missing-library case.
 */
#include "support/CryptoTestUtil.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include "common/DbugIntf.h"
#include "common/U_LibUtils.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_TokenConnector.h"
#include "platform/LibNames.h"

namespace korvel::test {

void CryptoUnitsTest::StartUnits(bool withKeyforge) {
  // The test keeps its own reference on the double, so its script survives the program
  // unloading it, and reaches its control functions.
  FDouble = dlopen(KEYFORGE_DOUBLE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(FDouble, nullptr) << dlerror();
  // The five control functions are bound by name, and all five must be found.
  Kf.Reset = reinterpret_cast<void (*)()>(dlsym(FDouble, "KfReset"));
  Kf.Set = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(FDouble, "KfSet"));
  Kf.Calls = reinterpret_cast<const char* (*)(size_t*)>(dlsym(FDouble, "KfCalls"));
  Kf.ClearCalls = reinterpret_cast<void (*)()>(dlsym(FDouble, "KfClearCalls"));
  Kf.Debug = reinterpret_cast<int32_t (*)(const char*)>(dlsym(FDouble, "KfDebug"));
  ASSERT_TRUE(Kf.Reset && Kf.Set && Kf.Calls && Kf.ClearCalls && Kf.Debug);
  // Reset clears whatever script earlier tests left in the shared double.
  Kf.Reset();

  const std::string variable = platform::LibraryOverrideVariable(kAnvilLibraryName);
  if (withKeyforge) {
    setenv(variable.c_str(), KEYFORGE_DOUBLE, 1);
  } else {
    // The new folder is empty, so the library file named inside it does not exist; TearDown
    // removes the folder.
    char pattern[] = "/tmp/korvel-crypto-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FMissingDir = pattern;
    setenv(variable.c_str(), (FMissingDir + "/libkeyforge.so").c_str(), 1);
  }
  StartDbugIntfUnit();
  StartCryptoConnectorUnit();
  StartCrLibCnctrUnit();
  StartTokenConnectorUnit();
  StartSTConnectorUnit();
}

void CryptoUnitsTest::TearDown() {
  StopSTConnectorUnit();
  StopTokenConnectorUnit();
  StopCrLibCnctrUnit();
  StopCryptoConnectorUnit();
  StopDbugIntfUnit();
  unsetenv(platform::LibraryOverrideVariable(kAnvilLibraryName).c_str());
  if (FDouble) dlclose(FDouble);
  if (!FMissingDir.empty()) std::filesystem::remove_all(FMissingDir);
}

std::string CryptoUnitsTest::TakeCalls() {
  size_t size = 0;
  const char* text = Kf.Calls(&size);
  // Copies exactly size bytes and then clears the record, so the next TakeCalls sees only newer
  // calls.
  std::string calls(text, size);
  Kf.ClearCalls();
  return calls;
}

}  // namespace korvel::test
