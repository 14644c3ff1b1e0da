// The limit of the data live objects keep between commands, in the real korvelhost over
// loopback: a command that could take the kept data past [Server] KeptDataBudget is
// answered 503 before it runs and the object keeps what it had; a released object gives
// its room back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "support/HostTestUtil.h"
#include "support/LoopbackHttp.h"
#include "support/ProgramTestUtil.h"

namespace korvel {
namespace {

using namespace test;

constexpr size_t kMiB = size_t(1) << 20;

class KeptData : public ::testing::Test {
 protected:
  void Start(uint64_t budget) {
    Home.WriteSettings({"[Server]", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts",
                        "KeptDataBudget=" + std::to_string(budget), "[Server_HTTP]", "Port=" + std::to_string(Http),
                        "[Server_HTTPS]", "Port=" + std::to_string(Https), "[Log]", "FileName=" + Home.LogFile()});
    Program = std::make_unique<ChildProgram>(KorvelHostPath(), std::vector<std::string>{}, Home.Environment(),
                                             Home.Root() + "/out.txt");
    ASSERT_TRUE(WaitUntilListening(*Program, {Http, Https})) << ReadText(Home.Root() + "/out.txt");
  }
  // A new crypto-provider object; its GUID.
  std::string NewObject() {
    auto [status, body] = PostFromPage(
        Http, R"({"ID":"","Plugin":"ZIZazovaVurevaRazazari","Method":"GetProperty","Params":[{"Version":""}]})");
    EXPECT_EQ(status, 200) << body;
    return status == 200 ? nlohmann::json::parse(body).at("ID").get<std::string>() : std::string();
  }
  int SetData(const std::string& id, const std::string& base64) {
    return PostFromPage(Http, R"({"ID":")" + id + R"(","Method":"SetProperty","Params":[{"MimeCurrentData":")" +
                                  base64 + R"("}]})")
        .first;
  }
  std::string Data(const std::string& id) {
    auto [status, body] =
        PostFromPage(Http, R"({"ID":")" + id + R"(","Method":"GetProperty","Params":[{"MimeCurrentData":""}]})");
    EXPECT_EQ(status, 200) << body.substr(0, 200);
    return status == 200 ? nlohmann::json::parse(body).at("Result").get<std::string>() : std::string();
  }

  ProgramHome Home;
  const uint16_t Http = FreePort(), Https = FreePort();
  std::unique_ptr<ChildProgram> Program;
};

// With 8 MiB for kept data, two objects keep 3 and 1 MiB; a 3 MiB set on the second could
// take the kept data past the limit (its old data stays until the new is in place), so it
// runs nothing and the object still answers its old data; once the first object is
// released the same command runs.
TEST_F(KeptData, CommandThatCouldPassTheLimitIsRefusedUntilAnObjectIsReleased) {
  Start(8 * kMiB);
  const std::string first = NewObject(), second = NewObject();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const std::string three(3 * kMiB, 'A'), one(kMiB, 'B'), other(3 * kMiB, 'C');
  ASSERT_EQ(SetData(first, three), 200);
  ASSERT_EQ(SetData(second, one), 200);

  EXPECT_EQ(SetData(second, other), 503);
  EXPECT_EQ(Data(second), one);
  EXPECT_EQ(Data(first), three);
  EXPECT_TRUE(WaitUntil([&] { return Home.LogText().find("to the data live objects keep") != std::string::npos; }))
      << "the refusal is not in the log";

  auto [status, body] = PostFromPage(Http, R"({"ID":")" + first + R"(","Method":"Release","Params":[]})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(SetData(second, other), 200);
  EXPECT_EQ(Data(second), other);
  // A release is never refused, whatever the objects keep.
  EXPECT_EQ(PostFromPage(Http, R"({"ID":")" + second + R"(","Method":"Release","Params":[]})").first, 200);
}

// A currency list fetched from an address takes room among the kept data for what arrived,
// once it has arrived: under a small limit a small list loads and serves the amount in
// words, and a list too large for the room left is refused with the reason in LastError.
TEST_F(KeptData, ACurrencyListFromAnAddressTakesRoomForWhatArrived) {
  Start(4 * kMiB);
  const std::string cur =
      R"(<CUR CODE="978" LI="RUSSIAN" WUG="0" FUG="0"><W><S>евро</S><D1>евро</D1><D2>евро</D2><D5>евро</D5></W>)"
      R"(<F><S>ц.</S><D1>цент</D1><D2>цента</D2><D5>центов</D5></F></CUR>)";
  const std::string small = "<CURRENCIES>" + cur + "</CURRENCIES>";
  std::string large = "<CURRENCIES>";
  while (large.size() < kMiB) large += cur;
  large += "</CURRENCIES>";
  TLoopbackHttp smallList(small, "200 OK", "text/xml"), largeList(large, "200 OK", "text/xml");
  auto [status, body] =
      PostFromPage(Http, R"({"ID":"","Plugin":"VEDadiz","Method":"GetProperty","Params":[{"Version":""}]})");
  ASSERT_EQ(status, 200) << body;
  const std::string id = nlohmann::json::parse(body).at("ID").get<std::string>();
  const auto call = [&](const nlohmann::json& Command) {
    nlohmann::json c = Command;
    c["ID"] = id;
    return PostFromPage(Http, c.dump());
  };
  const auto lastError = [&] {
    auto [s, b] = call({{"Method", "GetProperty"}, {"Params", {{{"LastError", ""}}}}});
    return s == 200 ? nlohmann::json::parse(b).at("Result").get<std::string>() : "status " + std::to_string(s);
  };

  EXPECT_EQ(call({{"Method", "SetProperty"}, {"Params", {{{"DownloadCurrency", smallList.URL("/cur.xml")}}}}}).first,
            200);
  EXPECT_EQ(smallList.Requests(), 1);
  EXPECT_EQ(lastError(), "");
  auto [sumStatus, sum] = call({{"Method", "SumToText"},
                                {"Params", {{{"Sum", 2.5}}, {{"Language", "RUSSIAN"}}, {{"Code", 978}},
                                            {{"Digits", 2}}, {{"FractionAsDigits", false}}}}});
  ASSERT_EQ(sumStatus, 200) << sum;
  EXPECT_NE(nlohmann::json::parse(sum).at("Result").get<std::string>().find("евро"), std::string::npos) << sum;

  EXPECT_EQ(call({{"Method", "SetProperty"}, {"Params", {{{"DownloadCurrency", largeList.URL("/cur.xml")}}}}}).first,
            200);
  EXPECT_EQ(largeList.Requests(), 1);
  EXPECT_NE(lastError().find("does not fit the room left for the data of live objects"), std::string::npos)
      << lastError();
}

}  // namespace
}  // namespace korvel
