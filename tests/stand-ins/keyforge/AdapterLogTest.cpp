// signcore's trace reaches korvelhost's log file: the debug sink that the crypto-library
// logger hands over when the library connector loads keyforge goes through the adapter to
// signcore, and the lines signcore traces while it works come back into the log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/DbugIntf.h"
#include "crypto/CryptLogerConnectors.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "objects/QnPluginCryptLoger.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_Settings.h"
#include "platform/LibNames.h"
#include "support/TestFiles.h"
#include "support/TestSandbox.h"

namespace korvel::test {
namespace {

const std::string kAdapter = std::filesystem::canonical(KORVEL_KEYFORGE_PATH).string();
const std::string kSigncore = std::filesystem::canonical(KORVEL_SIGNCORE_PATH).string();

bool Loaded(const std::string& file) {
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// The settings, the log and the configuration folder of the whole test process.
class TSandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Sandbox = std::make_unique<TTestSandbox>("korvel.ini"); }
  void TearDown() override { Sandbox.reset(); }
  static inline std::unique_ptr<TTestSandbox> Sandbox;
};
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSandboxEnvironment);

// The units in korvelhost's order, the log written at the level Debug to a file of the test.
class AdapterLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(platform::LibraryOverrideVariable(kAnvilLibraryName).c_str(), kAdapter.c_str(), 1);
    StartPluginLogerUnit();
    StartSettingsUnit();
    HostSettings()->SetLogLevel(ltDebug);
    GetPluginLoger()->SetLogFileName(Dir / "korvelhost.log");
    GetPluginLoger()->SetActive(true);
    StartDbugIntfUnit();
    StartCryptoConnectorUnit();
    StartCrLibCnctrUnit();
    StartPluginCryptLogerUnit();
    StartCryptLogerConnectorsUnit();
  }
  void TearDown() override {
    StopCryptLogerConnectorsUnit();
    StopPluginCryptLogerUnit();
    StopCrLibCnctrUnit();
    StopCryptoConnectorUnit();
    StopDbugIntfUnit();
    GetPluginLoger()->SetActive(false);
    StopSettingsUnit();
    StopPluginLogerUnit();
    unsetenv(platform::LibraryOverrideVariable(kAnvilLibraryName).c_str());
    EXPECT_FALSE(Loaded(kAdapter));
    EXPECT_FALSE(Loaded(kSigncore));
  }
  std::string Log() { return ReadFile(Dir / "korvelhost.log"); }
  TTempDir Dir;
};

TEST_F(AdapterLog, SigncoreTraceLinesLandInTheLogFile) {
  TAnvilConnector connector(nullptr);
  const TCryptoEngine e = connector.InitCryptoProvider("0", nullptr, false);
  ASSERT_NE(e, 0u);
  // An operation that works through signcore's provider pool, which traces each step.
  int32_t type = 0;
  std::string info;
  EXPECT_EQ(connector.GetParamInfo(e, 1, type, info), 0);
  EXPECT_EQ(connector.DoneCryptoEngine(e), 0);

  const std::string log = Log();
  // The library was loaded and given the sink: signcore's own first line says so...
  EXPECT_NE(log.find("Load lib: \"" + kAdapter + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("Anvil: SetCryptDebugCallBackProc to : " + kSigncore), std::string::npos) << log;
  // ...and the lines it traced while it worked follow.
  EXPECT_NE(log.find("Anvil: GetCryptoAPI - Search TCryptoAPI20_DLL by Criteria="), std::string::npos) << log;
}

TEST_F(AdapterLog, NoSinkIsHandedOverWhileLoggingIsOff) {
  GetPluginLoger()->SetActive(false);
  TAnvilConnector connector(nullptr);
  const TCryptoEngine e = connector.InitCryptoProvider("0", nullptr, false);
  ASSERT_NE(e, 0u);
  int32_t type = 0;
  std::string info;
  EXPECT_EQ(connector.GetParamInfo(e, 1, type, info), 0);
  EXPECT_EQ(connector.DoneCryptoEngine(e), 0);
  GetPluginLoger()->SetActive(true);
  SendCryptDebugText("after the operation");
  const std::string log = Log();
  EXPECT_NE(log.find("Anvil: after the operation"), std::string::npos) << log;
  EXPECT_EQ(log.find("GetCryptoAPI - Search"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvel::test
