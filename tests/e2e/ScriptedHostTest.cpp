// korvelhost with the scripted dialog back end writes its dialog record as the instance
// that ran, when it ends: a start that only hands its parameters to the running instance,
// or only checks the hosts-file line, leaves the file its record variable names as it was,
// so that a test's stopping start cannot overwrite the record of the run it stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TokenPageUtil.h"
#include "support/ProgramTestUtil.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

TEST(ScriptedHost, OnlyTheInstanceThatRanWritesItsDialogRecord) {
  ProgramHome home;
  TTempDir outside;
  const uint16_t http = FreePort(), https = FreePort();
  home.WriteSettings({"[Server]", "ProxyMonitor=0", "HostsFile=" + home.Root() + "/hosts", "[Server_HTTP]",
                      "Port=" + std::to_string(http), "[Server_HTTPS]", "Port=" + std::to_string(https), "[Log]",
                      "FileName=" + home.LogFile()});
  // The settings file is named after the program.
  std::filesystem::copy_file(home.SettingsFile(), home.ConfigHome() + "/ZIVAD/Korvel/korvelhost_scripted.ini");
  const std::string earlier = "MessageDlg\tAn earlier run\tIts question\n";

  auto env = home.Environment();
  env["KORVEL_TEST_DIALOG_RECORD"] = outside.Write("instance-record.txt", earlier);
  ChildProgram instance(ScriptedHostPath(), {}, env, home.Root() + "/instance.txt");
  ASSERT_TRUE(WaitUntilListening(instance, {http, https})) << ReadText(home.Root() + "/instance.txt");

  // Each start names a record of its own that already holds a line: the hosts-file check
  // (no entry: 1), a parameter the instance answers by showing its window, and "exit".
  const struct {
    std::string Arg;
    int Code;
  } starts[] = {{"-WHCHECK", 1}, {"show", 0}, {"exit", 0}};
  for (const auto& s : starts) {
    SCOPED_TRACE(s.Arg);
    auto own = home.Environment();
    const std::string record = outside.Write("record" + s.Arg + ".txt", earlier);
    own["KORVEL_TEST_DIALOG_RECORD"] = record;
    ChildProgram start(ScriptedHostPath(), {s.Arg}, own, home.Root() + "/start" + s.Arg + ".txt");
    EXPECT_EQ(start.Wait(), s.Code) << ReadText(home.Root() + "/start" + s.Arg + ".txt");
    EXPECT_EQ(ReadFile(record), earlier);
  }

  // The instance ends and writes its record: no dialog in this run.
  EXPECT_EQ(instance.Wait(), 0) << ReadText(home.Root() + "/instance.txt");
  EXPECT_EQ(ReadFile(outside / "instance-record.txt"), "");
}

}  // namespace
}  // namespace korvel::test
