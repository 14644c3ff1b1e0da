// The whole road of a page's signing request: JSON commands through the plug-in host's
// command entry create the crypto-provider object, hand it a configuration, sign Base64
// data and read the Base64 signature back; the command layer's shutdown then releases the
// object and gives the crypto library back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/CryptoObjectTestUtil.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/RCPExecutor.h"
#include "host/U_HostIntf_Objects.h"
#include "host/U_PluginHost.h"
#include "objects/U_Settings.h"

using namespace korvel;
using namespace korvel::test;

namespace {

nlohmann::json Command(const std::string& id, const std::string& method, const nlohmann::json& params) {
  return {{"ID", id}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", method}, {"Params", params}};
}

}  // namespace

TEST_F(CryptoObjectTest, SignThroughThePluginHost) {
  StartSettingsUnit();
  StartHostIntfObjectsUnit();
  SetCryptoLibraryUnloader(UnloadCryptoLibrary);
  {
    const std::string folder = NewTestFolder();
    TPluginHostOptions options;
    options.SSLFiles = {folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
    TPluginHost host(options);
    auto run = [&host](const nlohmann::json& command) {
      std::string reply;
      EXPECT_TRUE(host.ProcessCommand(command.dump(), reply));
      return nlohmann::json::parse(reply);
    };

    auto reply = run(Command("", "SetProperty",
                             {{{"XMLCryptoParamsData", R"(<Signs><Sign UID="PAGE1" Engine="Alpha" DemoSign="1"/></Signs>)"}}}));
    const std::string id = reply.at("ID");
    ASSERT_FALSE(id.empty());
    // Creating the object listed the engines, which loaded the crypto library.
    EXPECT_NE(GlobalAnvilConnector()->Handle(), 0u);
    run(Command(id, "SetProperty", {{{"AskQuestionOnSign", "0"}}}));
    reply = run(Command(id, "Sign", {{{"Data", B64("payment order 42")}}}));
    EXPECT_EQ(reply.at("Result"), "True") << reply.dump();
    EXPECT_EQ(reply.at("Method"), "Sign");
    reply = run(Command(id, "GetProperty", {{{"MimeSignData", ""}}}));
    EXPECT_EQ(reply.at("Result"), B64("DemoSignPAGE1"));
    reply = run(Command(id, "VerifyMimeData", {{{"Data", B64("payment order 42")}}, {{"Sign", B64("DemoSignPAGE1")}}}));
    EXPECT_EQ(reply.at("Result"), "True");
    // An unknown method name becomes the object's last error.
    run(Command(id, "NoSuchMethod", nlohmann::json::array()));
    reply = run(Command(id, "GetProperty", {{{"LastError", ""}}}));
    EXPECT_NE(reply.at("Result").get<std::string>().find("Unknown method/property \"NoSuchMethod\""),
              std::string::npos)
        << reply.dump();
  }
  WS_Shutdown();
  EXPECT_EQ(GlobalAnvilConnector()->Handle(), 0u);
  SetCryptoLibraryUnloader(nullptr);
  StopHostIntfObjectsUnit();
  StopSettingsUnit();
}
