// korvelhost where nobody can see a window: on the offscreen platform (as run.sh starts it
// without a display) a failing method answers at once instead of waiting for an error box
// nobody can close, and the commands from a shell (exit, -WH, -WHCHECK) need no display
// and no platform at all. Real processes in a temporary configuration.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/ProgramTestUtil.h"
#include "support/HostTestUtil.h"

namespace korvel {
namespace {

using namespace test;

class HeadlessProgram : public ::testing::Test {
 protected:
  // The settings file, with the hosts file in the temporary folder: written before any run,
  // so that no run ever reaches the real hosts file.
  void Configure(const std::vector<std::string>& extraSettings = {}) {
    std::vector<std::string> lines = {"[Server]", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts"};
    lines.insert(lines.end(), extraSettings.begin(), extraSettings.end());
    for (const std::string& l : {std::string("[Server_HTTP]"), "Port=" + std::to_string(Http), std::string("[Server_HTTPS]"),
                                 "Port=" + std::to_string(Https), std::string("[Log]"), "FileName=" + Home.LogFile()})
      lines.push_back(l);
    Home.WriteSettings(lines);
  }
  void Start(const std::vector<std::string>& extraSettings = {}) {
    Configure(extraSettings);
    Program = std::make_unique<ChildProgram>(KorvelHostPath(), std::vector<std::string>{}, Home.Environment(),
                                             Home.Root() + "/first.txt");
    ASSERT_TRUE(WaitUntilListening(*Program, {Http, Https})) << ReadText(Home.Root() + "/first.txt");
  }
  // A shell without a display and without a Qt platform.
  std::map<std::string, std::string> ShellEnvironment() const {
    auto env = Home.Environment();
    env["QT_QPA_PLATFORM"] = kUnsetVariable;
    return env;
  }
  void Exit() {
    ChildProgram exit(KorvelHostPath(), {"exit"}, ShellEnvironment(), Home.Root() + "/exit.txt");
    EXPECT_EQ(exit.Wait(), 0) << ReadText(Home.Root() + "/exit.txt");
    EXPECT_EQ(Program->Wait(), 0) << ReadText(Home.Root() + "/first.txt");
  }

  ProgramHome Home;
  const uint16_t Http = FreePort(), Https = FreePort();
  std::unique_ptr<ChildProgram> Program;
};

TEST_F(HeadlessProgram, FailingMethodAnswersWithItsErrorAndTheBoxGoesToTheLog) {
  Start();
  auto [status, body] = PostFromPage(Http, R"({"ID":"","Plugin":"VEDadiz","Method":"UnMime","Params":[{"Text":"YWJ"}]})");
  ASSERT_EQ(status, 200) << body;
  const auto reply = nlohmann::json::parse(body);
  EXPECT_EQ(reply.at("Result"), "");
  const std::string id = reply.at("ID");
  auto [status2, body2] =
      PostFromPage(Http, R"({"ID":")" + id + R"(","Method":"GetProperty","Params":[{"LastErrorMessage":""}]})");
  ASSERT_EQ(status2, 200) << body2;
  EXPECT_EQ(nlohmann::json::parse(body2).at("Result"),
            "Exec TToolsExecutor.UnMime\r\nDecodeMimeWideToWide\r\nException(EBase64DecodingException): \r\n"
            "Input stream was truncated at non-4 byte boundary");
  // A method called without its arguments fails the same way and answers too.
  auto [status3, body3] = PostFromPage(Http, R"({"ID":")" + id + R"(","Method":"UnMimeToHexStr","Params":[]})");
  EXPECT_EQ(status3, 200) << body3;

  const std::string log = Home.LogText();
  EXPECT_NE(log.find("Dialogs: none"), std::string::npos);
  EXPECT_NE(log.find("Dialog not shown (no GUI): message box \"Error!\": Exec TToolsExecutor.UnMime"), std::string::npos)
      << log;
  Exit();
  EXPECT_NE(ReadText(Home.Root() + "/first.txt").find("Dialog not shown (no GUI)"), std::string::npos);
}

TEST_F(HeadlessProgram, DialogsSettingForcesTheGuiBackEnd) {
  Start({"Dialogs=gui"});
  EXPECT_TRUE(WaitUntil([&] { return Home.LogText().find("Dialogs: GUI") != std::string::npos; })) << Home.LogText();
  Exit();
}

TEST_F(HeadlessProgram, ShellCommandsNeedNoDisplay) {
  // No instance runs: the hosts-file options still need nothing of the GUI.
  Configure();
  ASSERT_NE(ReadText(Home.SettingsFile()).find("HostsFile=" + Home.Root() + "/hosts"), std::string::npos);
  std::string out;
  EXPECT_EQ(RunProgram({"-WHCHECK"}, ShellEnvironment(), out), 1) << out;
  {
    std::ofstream hosts(Home.Root() + "/hosts");
    hosts << "127.0.0.1 localhost\n";
  }
  EXPECT_EQ(RunProgram({"-WH"}, ShellEnvironment(), out), 0) << out;
  EXPECT_EQ(RunProgram({"--WHCHECK"}, ShellEnvironment(), out), 0) << out;
  EXPECT_EQ(ReadText(Home.Root() + "/hosts"), "127.0.0.1 localhost\n127.0.0.1\tkorvel.localhost\n");
  // A running instance is ended from a shell without a display.
  Start();
  Exit();
  EXPECT_FALSE(PortAccepts(Http));
  EXPECT_NE(Home.LogText().find("Another instance is running! Exiting..."), std::string::npos);
}

// What keeps the program from working is said on standard error and in the log, where a
// user who started it looks: the HTTPS port held by another program (with the port and the
// reason), and a log level the settings name wrongly (the default level is kept).
TEST_F(HeadlessProgram, BusyPortAndUnknownLogLevelAreSaid) {
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  // The port is kept for this test (FreePort): a socket binds it with SO_REUSEADDR.
  int on = 1;
  setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(Https);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  Home.WriteSettings({"[Server]", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts", "[Server_HTTP]",
                      "Port=" + std::to_string(Http), "[Server_HTTPS]", "Port=" + std::to_string(Https), "[Log]",
                      "FileName=" + Home.LogFile(), "LogLevel=4"});
  Program = std::make_unique<ChildProgram>(KorvelHostPath(), std::vector<std::string>{}, Home.Environment(),
                                           Home.Root() + "/first.txt");
  ASSERT_TRUE(WaitUntilListening(*Program, {Http})) << ReadText(Home.Root() + "/first.txt");
  const std::string busyText =
      "HTTPS server cannot listen on port " + std::to_string(Https) + ": bind: Address already in use";
  EXPECT_TRUE(WaitUntil([&] { return Home.LogText().find(busyText) != std::string::npos; })) << Home.LogText();
  EXPECT_NE(ReadText(Home.Root() + "/first.txt").find(busyText), std::string::npos)
      << ReadText(Home.Root() + "/first.txt");
  EXPECT_NE(Home.LogText().find("Unknown log level \"4\" in [Log] LogLevel: Details is used"), std::string::npos)
      << Home.LogText();
  Exit();
  close(busy);
}

}  // namespace
}  // namespace korvel
