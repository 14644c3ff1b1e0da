// Which engine a configuration's LibID selects: a number counts the crypto library's engine
// types from 0, a type name matches without regard to case, DemoSign takes the demo engine
// whatever the LibID, a worker ID goes to the connector class that serves it, and a LibID
// nobody serves is error 101.
#include <gtest/gtest.h>

#include "support/CryptoObjectTestUtil.h"
#include "crypto/DemoConnector.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// A connector class that serves one worker ID, as the token connector serves its workers;
// its engines are demo engines.
class TWorkerTestClass final : public TCryptoConnectorClass {
 public:
  TWorkerTestClass() : TCryptoConnectorClass(TDemoConnector::StaticClassInfo()) {}
  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TDemoConnector>(AOwner);
  }
  std::string GetRealLibID(const std::string& LibID) const override {
    return LibID == "TestWorker" ? "TestWorker" : "";
  }
  std::string GetLibIDByIndex(int32_t Index) const override { return Index == 0 ? "TestWorker" : ""; }
};

}  // namespace

TEST_F(CryptoObjectTest, EngineSelectionByLibID) {
  static const TWorkerTestClass worker;
  RegisterConnectorClass(worker);
  Script("GetCurrentUserUID.out", "K");
  struct Case {
    const char* Name;
    std::string Sign;
    const char* Result;
    const char* LibraryInit;  // the crypto library's InitCryptoEngine call, or "" for none
    const char* EngineType;
    const char* LastErrorCode;
    const char* LastError;
  } const cases[] = {
      {"number 0 is the first type", R"(Engine="0")", "True", "InitCryptoEngine(\"Alpha\")", "Alpha", "0", ""},
      {"number 2 is the third type", R"(Engine="2")", "True", "InitCryptoEngine(\"Beta\")", "Beta", "0", ""},
      {"name in other case", R"(Engine="bETA")", "True", "InitCryptoEngine(\"Beta\")", "Beta", "0", ""},
      {"DemoSign whatever the LibID", R"(Engine="Alpha" DemoSign="1")", "True", "", "DemoSign", "0", ""},
      {"worker ID", R"(Engine="TestWorker")", "True", "", "DemoSign", "0", ""},
      {"unknown LibID", R"(Engine="Gamma")", "False", "", "", "101", "Not found connector for LibID: Gamma."},
      {"empty LibID makes no engine", R"(UID="K")", "False", "", "", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The double answers the type it was asked for.
    const std::string type = c.EngineType;
    Script("GetCryptoEngineType.out", type.c_str());
    NewObject();
    LoadSign(c.Sign);
    TakeCalls();
    EXPECT_EQ(Call("InitCryptoEngine", {"False"}), c.Result);
    const std::string calls = TakeCalls();
    if (*c.LibraryInit)
      EXPECT_NE(calls.find(c.LibraryInit), std::string::npos) << calls;
    else
      EXPECT_EQ(calls.find("InitCryptoEngine("), std::string::npos) << calls;
    EXPECT_EQ(Get("CryptoEngineType"), c.EngineType);
    EXPECT_EQ(Get("LastErrorCode"), c.LastErrorCode);
    EXPECT_EQ(Get("LastError"), c.LastError);
  }
  UnregisterConnectorClass(worker);
}

TEST_F(CryptoObjectTest, EngineByTypeAndUIDCheck) {
  Script("GetCryptoEngineType.out", "Alpha");
  Script("GetCurrentUserUID.out", "OTHER");
  NewObject();
  // By type: no configuration list, no UID check.
  EXPECT_EQ(Call("InitCryptoEngineByType", {"alpha"}), "True") << Get("LastError");
  EXPECT_EQ(Get("CryptoEngineType"), "Alpha");
  // Through the configuration with the UID check: the engine's key is another one.
  LoadSign(R"(UID="KEY1" Engine="Alpha")");
  Call("FreeCryptoEngine");
  EXPECT_EQ(Call("InitCryptoEngine", {"True"}), "False");
  EXPECT_EQ(Get("LastError"), "Не совпадают идентификаторы ключей в настройках и используемых.");
  EXPECT_EQ(Get("CryptoEngineType"), "");
  // A configuration without UID learns the engine's.
  LoadSign(R"(Engine="Alpha")");
  Call("FreeCryptoEngine");
  EXPECT_EQ(Call("InitCryptoEngine", {"True"}), "True") << Get("LastError");
  EXPECT_EQ(Get("CurrentUID"), "OTHER");
}
