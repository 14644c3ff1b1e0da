// One instance per user: a later start hands its parameters to the running program and
// ends; "exit" ends the running one. Real processes in a temporary configuration.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ProgramTestUtil.h"
#include "host/tray/UniqueInstance.h"

namespace korvel {
namespace {

using namespace test;

TEST(SingleInstance, ParametersTravelAsCountAndCarriageReturnJoinedText) {
  struct Case {
    std::vector<std::string> Params;
    std::string Text;
  };
  const std::vector<Case> cases = {
      {{}, "0\n"},
      {{"exit"}, "1\nexit"},
      {{"a b", "", "c=d"}, "3\na b\r\rc=d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TUniqueInstance::EncodeParams(c.Params), c.Text);
    EXPECT_EQ(TUniqueInstance::DecodeParams(c.Text), c.Params) << c.Text;
  }
  EXPECT_TRUE(TUniqueInstance::DecodeParams("").empty());
  EXPECT_TRUE(TUniqueInstance::DecodeParams("x\nexit").empty());
  EXPECT_TRUE(TUniqueInstance::DecodeParams("99999999999999999999\nexit").empty());
}

TEST(SingleInstance, LaterStartHandsOverAndExitEndsTheRunningOne) {
  ProgramHome home;
  const uint16_t http = FreePort(), https = FreePort();
  home.WriteSettings({"[Server]", "ProxyMonitor=0", "HostsFile=" + home.Root() + "/hosts", "[Server_HTTP]",
                      "Port=" + std::to_string(http), "[Server_HTTPS]", "Port=" + std::to_string(https), "[Log]",
                      "FileName=" + home.LogFile()});
  const auto env = home.Environment();
  ChildProgram first(KorvelHostPath(), {}, env, home.Root() + "/first.txt");
  // The first instance listens on its socket before its servers start; the servers
  // accepting shows it is fully up.
  const std::string socket = home.RuntimeDir() + "/korvelhost.instance";
  ASSERT_TRUE(WaitUntilListening(first, {http, https})) << ReadText(home.Root() + "/first.txt");
  EXPECT_TRUE(std::filesystem::exists(socket));

  ChildProgram second(KorvelHostPath(), {"hello", "two words"}, env, home.Root() + "/second.txt");
  EXPECT_EQ(second.Wait(), 0) << ReadText(home.Root() + "/second.txt");
  EXPECT_TRUE(WaitUntil([&] { return home.LogText().find("Parameters from another instance: 2") != std::string::npos; }))
      << home.LogText();
  EXPECT_NE(home.LogText().find("Another instance is running! Exiting..."), std::string::npos);
  EXPECT_TRUE(first.Running());

  // "Exit" in another letter case is an ordinary hand-over.
  ChildProgram notExit(KorvelHostPath(), {"Exit"}, env, home.Root() + "/third.txt");
  EXPECT_EQ(notExit.Wait(), 0);
  EXPECT_TRUE(WaitUntil([&] { return home.LogText().find("Parameters from another instance: 1") != std::string::npos; }));
  EXPECT_TRUE(first.Running());

  ChildProgram exit(KorvelHostPath(), {"exit"}, env, home.Root() + "/fourth.txt");
  EXPECT_EQ(exit.Wait(), 0);
  EXPECT_EQ(first.Wait(), 0) << ReadText(home.Root() + "/first.txt");
  EXPECT_FALSE(PortAccepts(http));
  EXPECT_NE(home.LogText().find("HTTP/HTTPS server stopped!"), std::string::npos);
}

}  // namespace
}  // namespace korvel
