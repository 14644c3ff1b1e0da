// The demo engine is a sign configuration: made for a signer it works with a copy of the
// signer's configuration (UID and parameters), otherwise with its five own parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SignsTestUtil.h"
#include "crypto/DemoConnector.h"
#include "crypto/SignCfg.h"

namespace korvel::test {
namespace {

// Stands for the signer: the owner of a connector that works for one configuration.
class TConfigHolder : public TObject, public TSignConfigHolder {
 public:
  TSignConfig* GetSignConfig() const override { return Config; }
  TSignConfig* Config = nullptr;
};

std::vector<std::string> EngineParams(TCryptoConnector& connector, TCryptoEngine E) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < connector.GetCryptoParamNumber(E); ++i)
    lines.push_back(connector.GetCryptoParamName(E, i) + "=" + connector.GetCryptoParamValue(E, i));
  return lines;
}

TEST(DemoEngineConfig, EngineTakesACopyOfTheSignersConfiguration) {
  TSignConfigsContainer signs(nullptr);
  signs.SetConfig(ReadFile(FixturePath("SignConfigs.xml")));
  ASSERT_EQ(signs.SignsConfigs().Count(), 4);
  TSignConfig config(nullptr);
  config.Assign(signs.SignsConfigs().GetItem(0));

  TConfigHolder signer;
  signer.Config = &config;
  TDemoConnector connector(&signer);
  const TCryptoEngine E = connector.InitCryptoProvider(kDemoSignLibID, nullptr, false);
  ASSERT_NE(E, 0u);
  const auto* engine = reinterpret_cast<TDemoCryptoEngine*>(E);
  EXPECT_TRUE(engine->InheritsFrom(TSignConfig::StaticClassInfo()));
  EXPECT_EQ(engine->KeySetID, "KS%main");
  EXPECT_EQ(engine->CaCerts.size(), 2u);

  const std::vector<std::string> configParams = {"Container=\\\\.\\Aktiv\\key#1", "PIN=\r\n", "container=second"};
  EXPECT_EQ(EngineParams(connector, E), configParams);
  std::string uid;
  EXPECT_EQ(connector.GetCurrentUserUID(E, uid), 0);
  EXPECT_EQ(uid, "user#01");
  std::vector<char> sign(static_cast<size_t>(connector.GetMaxSignatureLength(E)));
  void* buf = sign.data();
  int32_t size = static_cast<int32_t>(sign.size());
  EXPECT_EQ(connector.SignData(E, "data", 4, buf, size, ""), 0);
  EXPECT_EQ(std::string(sign.data(), sign.size()), "DemoSignuser#01");

  // Setting a parameter by name changes the engine's copy, not the configuration.
  connector.SetCryptoParamByName(E, "CONTAINER", "changed");
  EXPECT_EQ(connector.GetCryptoParamValue(E, 2), "changed");
  EXPECT_EQ(config.Params.Items(2).Value, "second");
  config.UID = "later";
  EXPECT_EQ(connector.GetCurrentUserUID(E, uid), 0);
  EXPECT_EQ(uid, "user#01");

  // A signer without a configuration gives an empty engine; no signer gives the five
  // parameters of the demo engine itself.
  signer.Config = nullptr;
  const TCryptoEngine Empty = connector.InitCryptoEngine(kDemoSignLibID);
  EXPECT_EQ(connector.GetCryptoParamNumber(Empty), 0);
  EXPECT_EQ(connector.GetMaxUIDLength(Empty), 0);
  TDemoConnector standalone(nullptr);
  const TCryptoEngine Own = standalone.InitCryptoEngine(kDemoSignLibID);
  EXPECT_EQ(EngineParams(standalone, Own),
            (std::vector<std::string>{"NewKeyRequest=NewKeyRequest", "TokenID=TokenID", "TokensInfo=TokensInfo",
                                      "KeyDeviceInfo=KeyDeviceInfo", "CheckedUID=CheckedUID"}));
  EXPECT_EQ(connector.DoneCryptoEngine(E), 0);
  EXPECT_EQ(connector.Engines.size(), 1u);
}

}  // namespace
}  // namespace korvel::test
