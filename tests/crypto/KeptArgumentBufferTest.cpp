// The buffer of a document a command only read, kept by the web server for a later
// request's body: the real server on loopback, the command entry and the crypto-provider
// object on the demo engine. The later body that lands in it, another site's, is exactly
// its own bytes, with nothing of the document that was there before.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/Qn_MimeCode.h"
#include "host/U_HostIntf_Objects.h"
#include "host/U_WebServer.h"
#include "objects/U_Settings.h"
#include "support/CryptoObjectTestUtil.h"
#include "support/HostTestUtil.h"

using namespace korvel;
using namespace korvel::test;

namespace {

class KeptArgumentBuffer : public CryptoObjectCommandsTest {
 protected:
  void TearDown() override {
    FServer.reset();
    CryptoObjectCommandsTest::TearDown();
  }

  // The server with one route that runs the page's command as korvelhost does, the body
  // handed over to the command entry; every body is recorded as it arrived.
  void StartServer() {
    auto routes = std::make_shared<TRouteTable>();
    routes->AddRoute({"POST"}, [this](const std::string&, const std::string&, std::string& Data,
                                      std::vector<std::string>& Headers, std::string& Reply, int32_t& Result) {
      const std::string origin = GetHeaderValue("origin", Headers);
      Headers.clear();
      {
        std::lock_guard<std::mutex> guard(FLock);
        FBodies.push_back(Data);
        FBuffers.push_back(Data.data());
      }
      if (WS_InternalExecute(std::move(Data), Reply, origin)) Result = 200;
    });
    TWebServerConfig config;
    config.Routes = routes;
    FServer = std::make_unique<ThttpDaemon>(config);
    ASSERT_TRUE(FServer->Listening());
  }

  // The command's reply as JSON (null when it failed).
  nlohmann::json Post(const std::string& Origin, const nlohmann::json& Command) {
    const std::string body = Command.dump();
    const std::string raw = Exchange(FServer->Port(), "POST / HTTP/1.0\r\nOrigin: " + Origin +
                                                          "\r\nContent-Length: " + std::to_string(body.size()) +
                                                          "\r\n\r\n" + body);
    EXPECT_EQ(raw.rfind("HTTP/1.0 200", 0), 0u) << raw.substr(0, 200);
    const size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? nlohmann::json() : nlohmann::json::parse(raw.substr(end + 4), nullptr, false);
  }

  size_t KeptAfter(size_t Count) {
    for (int i = 0; i < 5000 && FServer->Threads()->KeptBufferCount() != Count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FServer->Threads()->KeptBufferCount();
  }

  std::unique_ptr<ThttpDaemon> FServer;
  std::mutex FLock;
  std::vector<std::string> FBodies;
  std::vector<const char*> FBuffers;  // where each body was received
};

TEST_F(KeptArgumentBuffer, AnotherSitesLaterBodyHoldsNothingOfADocumentVerifyDataExRead) {
  StartServer();
  const std::string bank = "https://bank.test", other = "https://other.test";
  const std::string signs = R"(<Signs><Sign UID="USER1" Engine="Alpha" DemoSign="1"/></Signs>)";
  const nlohmann::json made = Post(bank, {{"ID", ""},
                                          {"Plugin", "ZIZazovaVurevaRazazari"},
                                          {"Method", "SetProperty"},
                                          {"Params", {{{"XMLCryptoParamsData", signs}}}}});
  const std::string id = made.value("ID", "");
  ASSERT_FALSE(id.empty()) << made.dump();
  Post(bank, {{"ID", id}, {"Method", "SetProperty"}, {"Params", {{{"CurrentUID", "USER1"}}}}});
  const nlohmann::json otherMade = Post(other, {{"ID", ""},
                                                {"Plugin", "ZIZazovaVurevaRazazari"},
                                                {"Method", "GetProperty"},
                                                {"Params", {{{"Version", ""}}}}});
  const std::string otherId = otherMade.value("ID", "");
  ASSERT_FALSE(otherId.empty()) << otherMade.dump();
  // The other site's document of 2 MiB of zero bytes: its body is shorter than the bank's
  // but more than half of it.
  const std::string second(size_t(2) << 20, '\0');
  const nlohmann::json store = {
      {"ID", otherId}, {"Method", "SetProperty"}, {"Params", {{{"MimeCurrentData", EncodeMimeString(second)}}}}};

  // 3 MiB of 0xFF bytes: their Base64 is all "/", which the other site's body does not hold.
  const std::string document(size_t(3) << 20, '\xFF');
  const nlohmann::json verified = Post(bank, {{"ID", id},
                                              {"Method", "VerifyDataEx"},
                                              {"Params",
                                               {{{"p0", EncodeMimeString(document)}},
                                                {{"p1", EncodeMimeString("DemoSignUSER1")}},
                                                {{"p2", "0"}}}}});
  EXPECT_EQ(verified.value("Result", ""), "True") << verified.dump();
  // The document's buffer, decoded in place, is the one large buffer the server keeps.
  ASSERT_EQ(KeptAfter(1), 1u);
  const char* verifiedIn = nullptr;
  {
    std::lock_guard<std::mutex> guard(FLock);
    verifiedIn = FBuffers.back();
  }

  // The other site's body is received into that buffer and is exactly its own bytes.
  Post(other, store);
  {
    std::lock_guard<std::mutex> guard(FLock);
    EXPECT_EQ(FBuffers.back(), verifiedIn);
    const std::string& seen = FBodies.back();
    const std::string sent = store.dump();
    EXPECT_EQ(seen.size(), sent.size());
    EXPECT_TRUE(seen == sent);
    EXPECT_EQ(seen.find('/'), std::string::npos);
    EXPECT_EQ(seen.find('\xFF'), std::string::npos);
  }
  const nlohmann::json read =
      Post(other, {{"ID", otherId}, {"Method", "GetProperty"}, {"Params", {{{"MimeCurrentData", ""}}}}});
  EXPECT_TRUE(read.value("Result", "") == EncodeMimeString(second));
}

}  // namespace
