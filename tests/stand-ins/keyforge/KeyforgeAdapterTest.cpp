// signcore's engines as korvelhost sees them: the keyforge adapter loaded by korvelhost's
// own library connector, which calls the interface by name.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/DbugIntf.h"
#include "common/U_LibUtils.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "platform/LibNames.h"

namespace korvel::test {
namespace {

// gLines is guarded by gLinesMutex because Collect is handed to signcore as its debug sink and may
// be called on whatever thread signcore traces from; the test that reads gLines takes the same
// lock.
std::mutex gLinesMutex;
std::vector<std::u16string> gLines;
// Each line the sink receives is copied whole, so msg must be a null-terminated UTF-16 string; the
// copy no longer depends on signcore's buffer.
void Collect(const char16_t* msg) {
  std::lock_guard<std::mutex> g(gLinesMutex);
  gLines.emplace_back(msg);
}

// Counts the entries of /proc/self/task other than "." and "..", one per thread of this process;
// if the directory cannot be opened it returns 0, and the thread checks then compare 0 with 0.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// RTLD_NOLOAD gives a handle only when the file is already mapped and never loads it; the
// reference taken is released at once, so the check itself keeps no library in memory.
bool Loaded(const std::string& file) {
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Canonical paths can be compared with the resolved names that the connector and signcore report;
// canonical throws when a file is missing, so the binary stops before any test runs.
const std::string kAdapter = std::filesystem::canonical(KORVEL_KEYFORGE_PATH).string();
const std::string kSigncore = std::filesystem::canonical(KORVEL_SIGNCORE_PATH).string();

class AdapterThroughConnector : public ::testing::Test {
 protected:
  // UseVariable: point keyforge's library name at the adapter; otherwise the bare file
  // name is found on the program's library search path, as korvelhost finds it.
  void Start(bool UseVariable) {
    // The count is taken before any unit starts, so TearDown can require that every thread started
    // through the libraries has ended.
    FThreads = ThreadCount();
    const std::string variable = platform::LibraryOverrideVariable(kAnvilLibraryName);
    // The variable is set or cleared before the units start, so the connector uses that choice
    // when it looks up keyforge's library.
    if (UseVariable)
      setenv(variable.c_str(), kAdapter.c_str(), 1);
    else
      unsetenv(variable.c_str());
    StartDbugIntfUnit();
    StartCryptoConnectorUnit();
    StartCrLibCnctrUnit();
  }
  void SetUp() override { Start(true); }
  // Stops the units in the reverse of Start's order and clears the variable for both fixtures,
  // including the one that never set it.
  void TearDown() override {
    StopCrLibCnctrUnit();
    StopCryptoConnectorUnit();
    StopDbugIntfUnit();
    unsetenv(platform::LibraryOverrideVariable(kAnvilLibraryName).c_str());
    // Every holder has let go: neither library stays, and signcore left no thread.
    EXPECT_FALSE(Loaded(kAdapter));
    EXPECT_FALSE(Loaded(kSigncore));
    EXPECT_EQ(ThreadCount(), FThreads);
  }
  int FThreads = 0;
};

TEST_F(AdapterThroughConnector, ConnectorsInfoListsBothEngines) {
  // Each engine is listed by number under the connector's class name; lines end in CRLF and an
  // empty line closes the list.
  EXPECT_EQ(GetConnectorsInfo(), "TAnvilConnector:\r\n  1: Ms Crypto API 2.0\r\n  2: CryptoPro CSP/1.1\r\n\r\n");
  const TCryptoConnectorClass& cls = TAnvilConnector::Class();
  // "0" names the first engine, a name matches in any letter case, and an unknown name gives an
  // empty string.
  EXPECT_EQ(cls.GetRealLibID("0"), "Ms Crypto API 2.0");
  EXPECT_EQ(cls.GetRealLibID("cryptopro csp/1.1"), "CryptoPro CSP/1.1");
  EXPECT_EQ(cls.GetRealLibID("Message-PRO"), "");
  // The pair is compared exactly as given: the same pair in lower case, or in the other order,
  // gives 0.
  EXPECT_EQ(GlobalCheckEngineCompatibles("Ms Crypto API 2.0", "OpenSSL"), 1);
  EXPECT_EQ(GlobalCheckEngineCompatibles("Ms Crypto API 2.0", "openssl"), 0);
  EXPECT_EQ(GlobalCheckEngineCompatibles("OpenSSL", "Ms Crypto API 2.0"), 0);
}

TEST_F(AdapterThroughConnector, EnginesByLibIDAndByName) {
  struct TCase {
    const char* LibID;
    const char* Type;
    int32_t Params;
  };
  // Each case opens its own connector and engine; the first two reach the same engine by index and
  // by name, so they expect the same type and the same parameter count, 54.
  for (const TCase& c : {TCase{"0", "Ms Crypto API 2.0", 54}, TCase{"ms crypto api 2.0", "Ms Crypto API 2.0", 54},
                         TCase{"CRYPTOPRO CSP/1.1", "CryptoPro CSP/1.1", 52}}) {
    SCOPED_TRACE(c.LibID);
    TAnvilConnector connector(nullptr);
    // These names differ in letter case from the lookups below, so the checks show that
    // IndexOfCryptoParam ignores case.
    const TCryptoParamList params{{"user uid location", "SN"}, {"Key gen - Common name", "Иванов"}};
    const TCryptoEngine e = connector.InitCryptoProvider(c.LibID, &params, false);
    ASSERT_NE(e, 0u);
    EXPECT_EQ(connector.GetEngineTypeName(e), c.Type);
    EXPECT_EQ(connector.GetCryptoParamNumber(e), c.Params);
    const int32_t location = connector.IndexOfCryptoParam(e, "User UID Location");
    // A non-positive index ends the case, so the value checks never read with a failed lookup.
    ASSERT_GT(location, 0);
    EXPECT_EQ(connector.GetCryptoParamValue(e, location), "SN");
    EXPECT_EQ(connector.GetCryptoParamValue(e, connector.IndexOfCryptoParam(e, "key gen - common name")), "Иванов");
    EXPECT_EQ(connector.GetCryptoErrorString(e, 61), "Отсутствует настроечный параметр с заданным номером.");
    EXPECT_EQ(connector.GetMaxUIDLength(e), 255);
    EXPECT_EQ(connector.DoneCryptoEngine(e), 0);
  }
}

TEST_F(AdapterThroughConnector, ProviderListThroughTheBindingStartsAndEndsTheKeyCacheThread) {
  TAnvilConnector connector(nullptr);
  const TCryptoEngine e = connector.InitCryptoProvider("0", nullptr, false);
  ASSERT_NE(e, 0u);
  // Counted after the engine exists, so the one extra thread is due to the provider listing alone.
  const int before = ThreadCount();
  int32_t type = 0;
  std::string info;
  EXPECT_EQ(connector.GetParamInfo(e, 1, type, info), 0);
  // The CryptoAPI library's own providers, through a pooled provider-only wrapper.
  EXPECT_EQ(type, 7);
  EXPECT_NE(info.find("Microsoft Base Cryptographic Provider v1.0"), std::string::npos) << info;
  // The listing leaves one thread running; TearDown's equal count checks that it ends when the
  // units stop.
  EXPECT_EQ(ThreadCount(), before + 1);
  EXPECT_EQ(connector.DoneCryptoEngine(e), 0);
}

TEST_F(AdapterThroughConnector, DebugSinkReachesSigncore) {
  {
    std::lock_guard<std::mutex> g(gLinesMutex);
    gLines.clear();
  }
  TAnvilConnector connector(nullptr);
  // Setting the sink makes signcore trace one line naming its own file; setting nullptr adds
  // nothing to Collect, so exactly one line is expected.
  EXPECT_EQ(connector.SetCryptDebugCallBackProc(&Collect), 0);
  EXPECT_EQ(connector.SetCryptDebugCallBackProc(nullptr), 0);
  std::lock_guard<std::mutex> g(gLinesMutex);
  ASSERT_EQ(gLines.size(), 1u);
  // Each UTF-16 unit is narrowed to one char, which keeps ASCII text intact.
  const std::string line(gLines[0].begin(), gLines[0].end());
  EXPECT_EQ(line, "SetCryptDebugCallBackProc to : " + kSigncore);
}

TEST_F(AdapterThroughConnector, OutTextsAreCutToTheCallersBuffer) {
  TAnvilConnector connector(nullptr);
  const TCryptoEngine e = connector.InitCryptoProvider("0", nullptr, false);
  ASSERT_NE(e, 0u);
  // A value longer than the caller's 1024 characters arrives cut and terminated.
  connector.SetCryptoParamValue(e, 2, std::string(3000, 'v'));
  EXPECT_EQ(connector.GetCryptoParamValue(e, 2), std::string(1023, 'v'));
  EXPECT_EQ(connector.OTPGetPassword(nullptr), -1);
  EXPECT_EQ(connector.DoneCryptoEngine(e), 0);
}

class AdapterOnTheSearchPath : public AdapterThroughConnector {
 protected:
  // Starts with the override variable cleared, so the adapter must be found by its bare file name.
  void SetUp() override { Start(false); }
};

TEST_F(AdapterOnTheSearchPath, FoundWithNoVariableSet) {
  EXPECT_EQ(GlobalAnvilConnector()->GetCryptoEngineTypes(1), "Ms Crypto API 2.0");
  // The library the connector loaded resolves to the same file as kAdapter, so the search path led
  // to the built adapter.
  EXPECT_EQ(std::filesystem::canonical(GlobalAnvilConnector()->LibName()).string(), kAdapter);
}

}  // namespace
}  // namespace korvel::test
