// Long values a page gives, through every writer of the real korvelhost's log at Details:
// an object ID, a class name, a method and a property name, a property's value and the
// result of its read, a key set stored in the parameter file, and a text the page writes
// to the log itself. No record holds more than 1 KiB of such a value; the log gives the
// value's length, and a page's own log text keeps its first 1 KiB. Error texts that quote
// such a value say what happened with the value shortened the same way.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/HostTestUtil.h"
#include "support/ProgramTestUtil.h"

namespace korvel {
namespace {

using namespace test;

constexpr const char* kBank = "http://bank.test";

// The longest run of Marker in Text.
size_t LongestRun(const std::string& Text, char Marker) {
  size_t longest = 0;
  for (size_t at = Text.find(Marker); at != std::string::npos; at = Text.find(Marker, at)) {
    const size_t end = std::min(Text.find_first_not_of(Marker, at), Text.size());
    longest = std::max(longest, end - at);
    at = end;
  }
  return longest;
}

class LogValues : public ::testing::Test {
 protected:
  void SetUp() override {
    Home.WriteSettings({"[Server]", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts", "Domains=bank.test",
                        "[Server_HTTP]", "Port=" + std::to_string(Http), "[Server_HTTPS]",
                        "Port=" + std::to_string(Https), "[Log]", "FileName=" + Home.LogFile(), "LogLevel=Details"});
    StartKorvelHost(Program, Home, Home.Environment(), Http, Https);
  }
  void TearDown() override {
    if (Program) ExitKorvelHost(*Program, Home);
  }

  // One command of the bank's page; the reply's JSON (null when it has none).
  nlohmann::json Send(const nlohmann::json& Command) {
    const std::string body = Command.dump();
    const int fd = Connect(Http);
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SendRaw(fd, std::string("POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: ") + kBank +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    const std::string reply = ReadAll(fd);
    close(fd);
    const size_t end = reply.find("\r\n\r\n");
    return nlohmann::json::parse(end == std::string::npos ? "" : reply.substr(end + 4), nullptr, false);
  }
  std::string Result(const nlohmann::json& Reply) {
    if (!Reply.is_object() || !Reply.contains("Result")) return "<" + Reply.dump() + ">";
    return Reply["Result"].is_string() ? Reply["Result"].get<std::string>() : Reply["Result"].dump();
  }
  std::string Call(const std::string& ID, const std::string& Method, const std::vector<std::string>& Args = {}) {
    nlohmann::json params = nlohmann::json::array();
    for (size_t i = 0; i < Args.size(); ++i) params.push_back({{"p" + std::to_string(i), Args[i]}});
    return Result(Send({{"ID", ID}, {"Plugin", ""}, {"Method", Method}, {"Params", params}}));
  }
  std::string Get(const std::string& ID, const std::string& Name) {
    return Result(Send({{"ID", ID}, {"Plugin", ""}, {"Method", "GetProperty"}, {"Params", {{{Name, ""}}}}}));
  }
  std::string Set(const std::string& ID, const std::string& Name, const std::string& Value) {
    return Result(Send({{"ID", ID}, {"Plugin", ""}, {"Method", "SetProperty"}, {"Params", {{{Name, Value}}}}}));
  }
  // A new object of the crypto class with a demo configuration of the key set.
  std::string NewObject(const std::string& KeySetID) {
    const std::string xml = R"(<Signs><Sign UID="U1" Engine="Alpha" DemoSign="1" KeySetID=")" + KeySetID +
                            R"("><Params><Param Name="Mode" Value="demo"/></Params></Sign></Signs>)";
    const nlohmann::json reply = Send({{"ID", ""}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", "SetProperty"},
                                       {"Params", {{{"XMLCryptoParamsData", xml}}}}});
    const std::string id = reply.is_object() ? reply.value("ID", "") : "";
    EXPECT_FALSE(id.empty()) << reply.dump();
    return id;
  }

  ProgramHome Home;
  const uint16_t Http = FreePort(), Https = FreePort();
  std::unique_ptr<ChildProgram> Program;
};

TEST_F(LogValues, NoRecordHoldsMoreThan1KiBOfAPageValue) {
  const std::string id = NewObject("bank-keys");
  struct Case {
    const char* Name;
    char Marker;
    size_t Size;
    // Sends the value; a text the page sees afterwards when it quotes the value.
    std::function<std::string(const std::string& Value)> Send;
    bool KeepsHead = false;
    bool Quoted = false;  // the text seen afterwards quotes the value
  };
  const std::vector<Case> cases = {
      {"object ID", 'Q', 5001,
       [&](const std::string& v) {
         return Send({{"ID", v}, {"Plugin", ""}, {"Method", "GetProperty"}, {"Params", {{{"Version", ""}}}}}).dump();
       }},
      {"class name", 'R', 5002,
       [&](const std::string& v) {
         return Send({{"ID", ""}, {"Plugin", v}, {"Method", "GetProperty"}, {"Params", {{{"Version", ""}}}}}).dump();
       }},
      {"method name", 'S', 5003,
       [&](const std::string& v) {
         Call(id, v, {"x"});
         return Get(id, "LastError");
       },
       false, true},
      {"property name", 'T', 5004,
       [&](const std::string& v) {
         Get(id, v);
         return Get(id, "LastError");
       },
       false, true},
      {"property value", 'U', 5005, [&](const std::string& v) { return Set(id, "CurrentData", v); }},
      {"property read", 'U', 5005,
       [&](const std::string&) {
         EXPECT_EQ(Get(id, "CurrentData").size(), 5005u);
         return std::string();
       }},
      {"method argument", 'V', 5006,
       [&](const std::string& v) { return Call(id, "SetCryptoParamValue", {"Mode", v}); }},
      {"key set stored", 'W', 5007,
       [&](const std::string& v) {
         EXPECT_EQ(Call(id, "InitCryptoEngine", {"0"}), "True") << Get(id, "LastError");
         Call(id, "SetExternalCEParamValue", {"Comment", v});
         EXPECT_EQ(Call(id, "UpdateExternalConfig"), "True") << Get(id, "LastError");
         // Read again from the file by a new object of the same key set.
         const std::string other = NewObject("bank-keys");
         Call(other, "InitCryptoEngine", {"0"});
         EXPECT_EQ(Call(other, "GetExternalCEParamValue", {"Comment"}).size(), 5007u);
         return std::string();
       }},
      {"text the page logs", 'X', 5009, [&](const std::string& v) { return Call(id, "AddMessageToTrace", {v}); }, true},
      {"error the page logs", 'Y', 5010, [&](const std::string& v) { return Call(id, "AddErrorToTrace", {v}); }, true},
  };
  for (const Case& c : cases) {
    const std::string seen = c.Send(std::string(c.Size, c.Marker));
    EXPECT_LE(LongestRun(seen, c.Marker), 1024u) << c.Name << ": " << seen.substr(0, 300);
    if (c.Quoted) {
      EXPECT_NE(seen.find("(" + std::to_string(c.Size) + " bytes)"), std::string::npos) << c.Name << ": " << seen;
    }
  }
  const std::string log = Home.LogText();
  for (const Case& c : cases) {
    const std::string length = "(" + std::to_string(c.Size) + " bytes)";
    EXPECT_NE(log.find(length), std::string::npos) << c.Name;
    if (c.KeepsHead) {
      EXPECT_NE(log.find(std::string(1024, c.Marker) + "... " + length), std::string::npos) << c.Name;
      EXPECT_EQ(LongestRun(log, c.Marker), 1024u) << c.Name;
    } else {
      const size_t at = log.find(std::string(64, c.Marker));
      EXPECT_EQ(at, std::string::npos) << c.Name << ": " << log.substr(at - std::min<size_t>(at, 300), 400);
    }
  }
  // The texts that quote a long ID, class or name say what was wrong with it.
  EXPECT_NE(log.find("Wrong Object GUID: (5001 bytes)"), std::string::npos);
  EXPECT_NE(log.find("Wrong Object Class: (5002 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace korvel
