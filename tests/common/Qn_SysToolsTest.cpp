/*
 * Checks the system helpers: expansion of %name% variables in configuration text, running commands
 * without a shell, the update query where its service is absent, module, computer and path
 * queries, INI reading, browser extension listing, embedded resources and the reentrant lock.
 * ScopedEnv sets or clears environment variables for one block and puts back the earlier state
 * when it is destroyed, so each case sees a fixed environment whatever the host has set.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/Qn_SysTools.h"
#include "common/Qn_Threads.h"
#include "common/Qn_Utils.h"
#include "platform/Paths.h"
#include "support/TestFiles.h"

using namespace korvel;

namespace {

// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The earlier value is recorded only when the variable exists, and a null value unsets it.
  ScopedEnv(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old, FHad = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Distinguishes a variable that was absent, which is unset again, from one that had any value,
  // including empty, which is restored.
  ~ScopedEnv() { FHad ? setenv(FName.c_str(), FOld.c_str(), 1) : unsetenv(FName.c_str()); }

 private:
  std::string FName, FOld;
  // True only when the variable existed at construction, since FOld alone cannot tell absent from
  // empty.
  bool FHad = false;
};

}  // namespace

// With APPDATA cleared, %AppData% resolves through XDG_CONFIG_HOME. Names ignore case, and "|Dir"
// with a trailing slash of either kind adds "/". An unknown modifier such as "|Di" gives the full
// path, an unset name stays as written, and a lone or doubled "%" is kept.
TEST(SysTools, ExpandConfigVars) {
  test::TTempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.Path().c_str());
  ScopedEnv appData("APPDATA", nullptr);
  ScopedEnv documents("Documents", nullptr);
  ScopedEnv documentsUpper("DOCUMENTS", nullptr);
  ScopedEnv pub("PUBLIC", "/srv/public");
  const std::string exe = platform::ExePath();
  const std::string exeDir = platform::ExeDir();
  const std::string pid = std::to_string(getpid());
  struct Case { std::string In, Out; } cases[] = {
      {"%AppData%/ZIVAD/Korvel", dir.Path() + "/ZIVAD/Korvel"},
      {"%LibName%|%libname%|%EXENAME%", "test_common_base|test_common_base|test_common_base"},
      {"%FullExeName|Dir\\%", exeDir + "/"},
      {"%FullExeName|Dir/%", exeDir + "/"},
      {"%FullExeName|dir%", exeDir},
      {"%FullExeName|Di%", exe},
      {"%FullLibName%", exe},
      {"%PID|yyyy%", pid},
      {"%Documents%", "%Documents%"},
      {"%Public%/x", "/srv/public/x"},
      {"a %b and more", "a %b and more"},
      {"%%", "%%"},
      {"50%%", "50%%"},
      {"no variables", "no variables"},
      {"%MachineName%", GetComputerNameText()},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandConfigVars(c.In), c.Out) << c.In;

  // Text after "|" is a date format with quoted literals; without one, Date and Time give eight
  // and six digits.
  const std::regex logName(R"(test_common_base \d{4}-\d\d-\d\d \d\d-\d\d\.log)");
  EXPECT_TRUE(std::regex_match(ExpandConfigVars("%LibName% %DateTime|yyyy-mm-dd hh-nn%.log"), logName));
  EXPECT_TRUE(std::regex_match(ExpandConfigVars("%Date%_%Time%"), std::regex(R"(\d{8}_\d{6})")));
  EXPECT_TRUE(std::regex_match(ExpandConfigVars("%DateTime%"), std::regex(R"(\d{8}_\d{6})")));
  EXPECT_TRUE(std::regex_match(ExpandConfigVars("%time|hh:mm:ss.zzz 'at' d/m/yy%"),
                               std::regex(R"(\d\d:\d\d:\d\d\.\d{3} at \d{1,2}/\d{1,2}/\d\d)")));

  // With a callback, every %...% span, modifier included, goes to it, even the empty "%%", which
  // the plain form leaves as is.
  std::vector<std::string> seen;
  EXPECT_EQ(ExpandConfigVars("<%a|b%><%%>", [&](const std::string& v) {
              seen.push_back(v);
              return "[" + v + "]";
            }),
            "<[a|b]><[]>");
  EXPECT_EQ(seen, (std::vector<std::string>{"a|b", ""}));
}

// Arguments reach the program verbatim, the child runs in "/", and a missing program or empty list
// gives "". The background case waits for "early\n" and "late\n", 11 bytes in all.
TEST(SysTools, RunCommandCaptureOutputUsesNoShell) {
  // Standard error is captured with standard output, in the order written.
  EXPECT_EQ(RunCommandCaptureOutput({"sh", "-c", "echo out; echo err 1>&2; echo end"}), "out\nerr\nend\n");
  EXPECT_EQ(RunCommandCaptureOutput({"printf", "%s|", "a b", "$(id);`id`", "*"}), "a b|$(id);`id`|*|");
  EXPECT_EQ(RunCommandCaptureOutput({"pwd"}), "/\n");
  EXPECT_EQ(RunCommandCaptureOutput({"korvel-no-such-program"}), "");
  EXPECT_EQ(RunCommandCaptureOutput({}), "");
  // A child that outlives the command keeps the pipe open: reading waits for it too.
  EXPECT_EQ(RunCommandCaptureOutput({"sh", "-c", "(echo late) & echo early; wait"}).size(), 11u);
  // Two captures at once do not hold each other's pipes open.
  std::string a, b;
  // Each capture must run at the same time without its child inheriting the other's pipe, or one
  // read would wait for the other child.
  std::thread t([&] { a = RunCommandCaptureOutput({"sh", "-c", "echo one"}); });
  b = RunCommandCaptureOutput({"sh", "-c", "echo two"});
  t.join();
  EXPECT_EQ(a, "one\n");
  EXPECT_EQ(b, "two\n");
}

TEST(SysTools, RunCommandReportsExitAndNeverReadsOurInput) {
  // Reading standard input gets end of file at once, even while ours is a live pipe.
  const TCommandResult read = RunCommand({"sh", "-c", "if read line; then echo got; else echo eof; fi; exit 3"});
  EXPECT_TRUE(read.Started);
  EXPECT_EQ(read.ExitCode, 3);
  EXPECT_EQ(read.Output, "eof\n");
  // A child killed by a signal still counts as started, with exit code -1; a missing program is
  // marked not started, with an error text.
  const TCommandResult killed = RunCommand({"sh", "-c", "kill -9 $$"});
  EXPECT_TRUE(killed.Started);
  EXPECT_EQ(killed.ExitCode, -1);
  const TCommandResult missing = RunCommand({"korvel-no-such-program"});
  EXPECT_FALSE(missing.Started);
  EXPECT_EQ(missing.ExitCode, -1);
  EXPECT_FALSE(missing.Error.empty());
}

// "KB" prefixes are stripped without regard to case, and empty or bare "KB" entries are dropped.
// An emptied list succeeds without a query; otherwise the absent service raises EOleSysError.
TEST(SysTools, UpdatesAreNormalisedAndTheMissingServiceIsReported) {
  std::vector<std::string> list{"KB", "", "xyz"};
  EXPECT_TRUE(QueryWindowsUpdates(list, true)) << "nothing to look for";
  EXPECT_TRUE(list.empty());
  list = {"KB123", "kb456", "789"};
  EXPECT_THROW(QueryWindowsUpdates(list, true), EOleSysError);
  EXPECT_EQ(list, (std::vector<std::string>{"123", "456", "789"}));
  list = {"KB1"};
  try {
    QueryWindowsUpdates(list, false);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EOleSysError");
  }
  EXPECT_TRUE(list.empty()) << "missing updates start from an empty list";
}

TEST(SysTools, ModulesComputerAndPaths) {
  EXPECT_EQ(GetExeFileName(), platform::ExePath());
  EXPECT_EQ(GetModuleFullName(), platform::ExePath());
  // Handle 0 stands for the executable; a dlopen handle maps to the library's path.
  EXPECT_EQ(GetModuleFileNameByHandle(0), platform::ExePath());
  void* libc = dlopen("libc.so.6", RTLD_LAZY);
  ASSERT_NE(libc, nullptr);
  const std::string libcPath = GetModuleFileNameByHandle(reinterpret_cast<uintptr_t>(libc));
  dlclose(libc);
  EXPECT_NE(libcPath.find("libc.so.6"), std::string::npos) << libcPath;
  EXPECT_EQ(GetLoadedModulePath("libc.so.6"), libcPath);
  EXPECT_EQ(GetLoadedModulePath("libkorvel-not-loaded.so"), "");
  // Lookup by name finds loaded libraries but not the executable, and an empty name finds nothing.
  EXPECT_EQ(GetLoadedModulePath(platform::ExeName()), "");
  EXPECT_EQ(GetLoadedModulePath(""), "");

  const std::string name = GetComputerNameText();
  EXPECT_FALSE(name.empty());
  // The computer name is non-empty and at most 15 characters.
  EXPECT_LE(name.size(), 15u);

  // A UNC path begins with two slashes, either kind, and at least one character more.
  struct Case { const char* Path; bool Unc; } cases[] = {
      {"\\\\server", true}, {"//s", true}, {"\\/s", true}, {"\\\\", false}, {"\\server", false}, {"/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUNCPath(c.Path), c.Unc) << c.Path;
  // Drive listings come back empty for both types tried.
  EXPECT_EQ(ListDrivesOfType(3), "");
  EXPECT_EQ(ListDrivesOfType(-1), "");
  test::TTempDir dir;
  // A path that does not exist yet still gets one of the three drive types accepted below.
  const int32_t type = GetDriveTypeOfPath(dir / "not/yet/there");
  EXPECT_TRUE(type == DRIVE_FIXED || type == DRIVE_RAMDISK || type == DRIVE_REMOTE) << type;

  {
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").c_str());
    // Without the create flag the folder is only named; with it the folder is made, and an unknown
    // id gives "".
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA, false), dir / "cfg");
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg"));
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA, true), dir / "cfg");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "cfg"));
    EXPECT_EQ(GetSpecialFolderPath(9999, true), "");
  }
  {
    // All four variables are cleared first, so the host's own session cannot make the first check
    // true.
    ScopedEnv a("SSH_CONNECTION", nullptr), b("SSH_CLIENT", nullptr), c("SSH_TTY", nullptr), d("XRDP_SESSION", nullptr);
    EXPECT_FALSE(IsRemoteSession());
    ScopedEnv e("SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22");
    EXPECT_TRUE(IsRemoteSession());
  }
}

TEST(SysTools, ReadIniString) {
  test::TTempDir dir;
  // A leading byte-order mark is skipped, CRLF and LF lines both work, values are trimmed, and ";"
  // or "#" lines are comments, so Port falls back to the default.
  const std::string ini = dir.Write("s.ini",
                                    "\xEF\xBB\xBF; comment\r\n[Log]\r\nFileName = /tmp/x.log \r\n"
                                    "[Server]\nDomains=a.ru,b.ru\nEmpty=\n#Port=1\n");
  // Section and key names ignore case, and a key is looked up only in its own section.
  struct Case { const char* Section; const char* Key; const char* Out; } cases[] = {
      {"Log", "FileName", "/tmp/x.log"}, {"log", "FILENAME", "/tmp/x.log"}, {"Server", "Domains", "a.ru,b.ru"},
      {"Server", "Empty", ""},           {"Server", "Port", "def"},          {"Server", "FileName", "def"},
      {"None", "Domains", "def"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadIniString(ini, c.Section, c.Key, "def"), c.Out) << c.Section << c.Key;
  // A missing file gives the default.
  EXPECT_EQ(ReadIniString(dir / "missing.ini", "Log", "FileName", "def"), "def");
}

// Each manifest, directly under an extension folder or in a version subfolder, gives
// "name=version". A __MSG_x__ name is looked up in its _locales files with the key matched without
// regard to case, and is kept as written when no message is found. A numeric version prints as
// text, and a manifest without a version or with invalid JSON is skipped.
TEST(SysTools, BrowserExtensions) {
  test::TTempDir dir;
  dir.Write("ext/aaa/1.0/manifest.json", R"({"name": "__MSG_appName__", "version": "1.0"})");
  dir.Write("ext/aaa/1.0/_locales/ru/messages.json", R"({"APPNAME": {"message": "Расширение"}})");
  dir.Write("ext/aaa/1.0/_locales/en/messages.json", R"({"appName": {"message": "Extension"}})");
  dir.Write("ext/bbb/2/manifest.json", R"({"name": "__MSG_title__", "version": 2})");
  dir.Write("ext/bbb/2/_locales/en_US/messages.json", R"({"Title": {"message": "English title"}})");
  dir.Write("ext/ccc/manifest.json", R"({"name": "__MSG_none__", "version": "3"})");
  dir.Write("ext/ddd/manifest.json", R"({"name": "Plain", "version": "4"})");
  dir.Write("ext/eee/manifest.json", R"({"name": "NoVersion"})");
  dir.Write("ext/fff/manifest.json", "not json");
  // The list is cleared first, so "stale" is gone, and the folder path has its %name% variables
  // expanded.
  std::vector<std::string> list{"stale"};
  ScopedEnv root("KORVEL_TEST_ROOT", dir.Path().c_str());
  ListBrowserExtensions("%KORVEL_TEST_ROOT%/ext", list, false);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"English title=2", "Plain=4", "__MSG_none__=3", "Расширение=1.0"}));

  dir.Write("ff/p1.default/addons.json",
            R"({"addons": [{"name": "A", "version": "1"}, {"name": "B", "version": "2"}, )"
            R"({"name": "a", "version": "9"}, {"name": "C"}, )"
            R"({"name": "D", "version": "4"}]})");
  // A later extension of the same name (without regard to case) replaces the earlier.
  dir.Write("ff/p2/addons.json", R"({"schema": 1})");
  // In profile mode each profile's addons.json is read; the list is exactly "a=9" then "B=2", the
  // later "a" taking the earlier "A"'s place.
  ListBrowserExtensions(dir / "ff", list, true);
  EXPECT_EQ(list, (std::vector<std::string>{"a=9", "B=2"}));
  // A missing folder still clears the list.
  ListBrowserExtensions(dir / "missing", list, true);
  EXPECT_TRUE(list.empty());
  // Six known folders are listed, Firefox first.
  EXPECT_EQ(BrowserExtensionFolders().size(), 6u);
  EXPECT_STREQ(BrowserExtensionFolders().front().BrowserName, "Firefox");
}

TEST(Utils, ResourcesNumbersAndSystemName) {
  // Embedded resources load by name; an empty one and a missing one both give "".
  EXPECT_EQ(LoadResourceText("test/EmbedCheck.txt"), "embedded-resource-check\n");
  EXPECT_EQ(LoadResourceText("EmptyResource.txt"), "");
  EXPECT_EQ(LoadResourceText("no-such-resource"), "");
  EXPECT_EQ(UIntToText(4294967295u), "4294967295");
  EXPECT_EQ(UIntToText(0), "0");
  // Length counts bytes: "Да" is two two-byte letters, so 4.
  EXPECT_EQ(AnsiTextLength("Да"), 4);
  EXPECT_EQ(AnsiTextLength(""), 0);
  EXPECT_EQ(Utf8ToAnsiText("Да"), "Да");
  EXPECT_TRUE(IsWindows64());
  const std::string text = GetWindowsBitnessText();
  EXPECT_NE(text.find(" Build "), std::string::npos) << text;
  // The bitness text is the version name plus " 64-bit", and contains " Build ".
  EXPECT_EQ(text, GetWindowsVersionName() + " 64-bit");
}

// The owning thread locks twice, so after one unlock the other thread is still blocked and shared
// stays 1; only the second unlock lets it add 10, giving 11.
TEST(Threads, LockIsReentrantAndExcludesOtherThreads) {
  TQnThreadSafetyClass lock;
  int shared = 0;
  lock.Lock();
  lock.Lock();
  std::thread other([&] {
    lock.Lock();
    shared += 10;
    lock.Unlock();
  });
  shared = 1;
  lock.Unlock();
  EXPECT_EQ(shared, 1);
  lock.Unlock();
  other.join();
  EXPECT_EQ(shared, 11);
}
