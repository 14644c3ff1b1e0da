// The hosts-file line of the fixed host name: which lines count, how the line is
// appended, and the options WH and WHCHECK of the real program on temporary hosts files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/ProgramTestUtil.h"
#include "host/U_HostsFile.h"

namespace korvel {
namespace {

using test::ProgramHome;
using test::ReadText;

const std::string kHost = "korvel.localhost";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct HasEntryCase {
  const char* Name;
  std::string Text;
  bool Expected;
};

TEST(HostsFile, WhichLinesCount) {
  const std::vector<HasEntryCase> cases = {
      {"tab", "127.0.0.1\tkorvel.localhost\n", true},
      {"blanks and surrounding blanks", "  127.0.0.1    korvel.localhost  \n", true},
      {"letter case", "127.0.0.1 KORVEL.Localhost\n", true},
      {"www label in front", "127.0.0.1 www.korvel.localhost\n", true},
      {"among other names", "127.0.0.1 localhost other korvel.localhost\n", true},
      {"CR LF lines", "::1 localhost\r\n127.0.0.1\tkorvel.localhost\r\n", true},
      {"no line end at the end", "127.0.0.1 localhost\n127.0.0.1 korvel.localhost", true},
      {"commented out", "#127.0.0.1 korvel.localhost\n", false},
      {"near-miss name", "127.0.0.1 xkorvel.localhost\n", false},
      {"other address", "127.0.0.10 korvel.localhost\n", false},
      {"name not at the end", "127.0.0.1 korvel.localhost other\n", false},
      {"another address for the name", "10.0.0.1 korvel.localhost\n", false},
      {"name alone", "korvel.localhost\n", false},
      {"empty file", "", false},
  };
  ProgramHome home;
  const std::string file = home.Root() + "/hosts";
  for (const auto& c : cases) {
    WriteFile(file, c.Text);
    EXPECT_EQ(HostsHasEntry(file, kHost), c.Expected) << c.Name;
  }
  EXPECT_FALSE(HostsHasEntry(home.Root() + "/missing", kHost));
}

struct AddCase {
  const char* Name;
  std::string Before;
  std::string After;
  bool Notice;
};

TEST(HostsFile, AddHostsEntryAppendsOneLineOfItsOwn) {
  const std::vector<AddCase> cases = {
      {"line end at the end", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n127.0.0.1\tkorvel.localhost\n", false},
      {"no line end at the end", "127.0.0.1 localhost", "127.0.0.1 localhost\n127.0.0.1\tkorvel.localhost\n", false},
      {"CR LF lines", "127.0.0.1 localhost\r\n", "127.0.0.1 localhost\r\n127.0.0.1\tkorvel.localhost\n", false},
      {"empty file", "", "127.0.0.1\tkorvel.localhost\n", false},
      {"near-miss name only", "127.0.0.1 xkorvel.localhost\n",
       "127.0.0.1 xkorvel.localhost\n127.0.0.1\tkorvel.localhost\n", false},
      {"already there with blanks", "127.0.0.1   korvel.localhost\n", "127.0.0.1   korvel.localhost\n", true},
  };
  ProgramHome home;
  const std::string file = home.Root() + "/hosts";
  for (const auto& c : cases) {
    WriteFile(file, c.Before);
    std::string out;
    EXPECT_EQ(AddHostsEntry(file, kHost, out), 0) << c.Name;
    EXPECT_EQ(ReadText(file), c.After) << c.Name;
    EXPECT_EQ(out, c.Notice ? cHostsEntryPresentText : "") << c.Name;
    EXPECT_TRUE(HostsHasEntry(file, kHost)) << c.Name;
  }
}

TEST(HostsFile, AddHostsEntryFailsWithoutCreatingTheFile) {
  ProgramHome home;
  const std::string file = home.Root() + "/no-such-folder/hosts";
  std::string out;
  EXPECT_EQ(AddHostsEntry(file, kHost, out), 1);
  EXPECT_EQ(out.rfind("Ошибка записи информации о домене плагина в Hosts (EInOutError): ", 0), 0u) << out;
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The program with its hosts file named in the settings.
TEST(HostsFile, ProgramOptions) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    const char* Before;  // nullptr: no hosts file
    int Code;
    std::string After;
    std::string Output;
  };
  const std::string line = "127.0.0.1\tkorvel.localhost\n";
  const std::vector<Case> cases = {
      {"WHCHECK without the line", {"--WHCHECK"}, "127.0.0.1 localhost\n", 1, "127.0.0.1 localhost\n", ""},
      {"WHCHECK with the line", {"-WHCHECK"}, "127.0.0.1 korvel.localhost\n", 0, "127.0.0.1 korvel.localhost\n", ""},
      {"WHCHECK near-miss", {"-WHCHECK"}, "127.0.0.1 xkorvel.localhost\n", 1, "127.0.0.1 xkorvel.localhost\n", ""},
      {"WHCHECK missing file", {"-WHCHECK"}, nullptr, 1, "", ""},
      {"WH writes", {"-WH"}, "127.0.0.1 localhost", 0, "127.0.0.1 localhost\n" + line, ""},
      {"WH already there", {"--WH"}, "127.0.0.1 korvel.localhost\n", 0, "127.0.0.1 korvel.localhost\n",
       std::string(cHostsEntryPresentText) + "\n"},
      {"WH before WHCHECK", {"-WHCHECK", "-WH"}, "", 0, line, ""},
      {"WH missing file", {"-WH"}, nullptr, 1, "", "Ошибка записи"},
  };
  for (const auto& c : cases) {
    ProgramHome home;
    const std::string hosts = home.Root() + "/hosts";
    home.WriteSettings({"[Server]", "HostsFile=" + hosts, "ProxyMonitor=0"});
    if (c.Before) WriteFile(hosts, c.Before);
    std::string output;
    EXPECT_EQ(test::RunProgram(c.Args, home.Environment(), output), c.Code) << c.Name << "\n" << output;
    if (c.Before) EXPECT_EQ(ReadText(hosts), c.After) << c.Name;
    else EXPECT_FALSE(std::filesystem::exists(hosts)) << c.Name;
    if (c.Output.empty()) EXPECT_EQ(output, "") << c.Name;
    else EXPECT_NE(output.find(c.Output), std::string::npos) << c.Name << "\n" << output;
  }
}

}  // namespace
}  // namespace korvel
