// Single functions of ZtHelper that the program tests reach only through many runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer-helper/CmdExecutor.h"
#include "installer-helper/FileLockOps.h"
#include "installer-helper/PrsSrch.h"
#include "installer-helper/WinUtils.h"

using namespace korvel::zthelper;

// Leading runs of '-' and '/' are stripped ("/-/dll=1" gives "dll=1"). The key is the text before
// the first '=' and is not trimmed (" k "). The value is trimmed, then one pair of outer quotes is
// removed ("\" a b \"" gives " a b "). A lone quote stays as it is.
TEST(ZtHelperSwitch, SplitsKeyAndValue) {
  struct Case {
    const char* Arg;
    bool IsSwitch;
    const char* Stripped;
    const char* Key;
    const char* Value;
  } cases[] = {
      {"-dll=1", true, "dll=1", "dll", "1"},
      {"--dll=1", true, "dll=1", "dll", "1"},
      {"/-/dll=1", true, "dll=1", "dll", "1"},
      {"-wait", true, "wait", "wait", ""},
      {"-prm= /S", true, "prm= /S", "prm", "/S"},
      {"-exe=\"/opt/my app/x\"", true, "exe=\"/opt/my app/x\"", "exe", "/opt/my app/x"},
      {"-prm=\" a b \"", true, "prm=\" a b \"", "prm", " a b "},
      {"-prm= \"a\" ", true, "prm= \"a\" ", "prm", "\"a\""},
      {"-prm=\"", true, "prm=\"", "prm", "\""},
      {"-a=b=c", true, "a=b=c", "a", "b=c"},
      {"- k =v", true, " k =v", " k ", "v"},
      {"plain", false, "", "old", "old"},
  };
  for (const auto& c : cases) {
    // The presets show what a non-switch leaves alone: key and value keep "old", while stripped is
    // emptied.
    std::string stripped = "x", key = "old", value = "old";
    EXPECT_EQ(SplitSwitch(c.Arg, stripped, key, value), c.IsSwitch) << c.Arg;
    EXPECT_EQ(stripped, c.Stripped) << c.Arg;
    EXPECT_EQ(key, c.Key) << c.Arg;
    EXPECT_EQ(value, c.Value) << c.Arg;
  }
}

TEST(ZtHelperCommandLine, SplitsParameterTextIntoArguments) {
  struct Case {
    const char* Text;
    std::vector<std::string> Args;
  } cases[] = {
      {"", {}},
      {"  /S  ", {"/S"}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"\"\"", {""}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}},
      {"\"in \"\"quotes\"\"\"", {"in \"quotes\""}},
      {"C:\\dir\\ \"x\\\\\"", {"C:\\dir\\", "x\\"}},
      {"a\tb\r\nc", {"a", "b", "c"}},
      {"pre\"fix mid\"post", {"prefix midpost"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.Text), c.Args) << c.Text;
    // Joining and splitting again must give back each list exactly, empty strings and trailing
    // backslashes included.
    EXPECT_EQ(SplitCommandLine(JoinCommandLine(c.Args)), c.Args) << c.Text;
  }
}

TEST(ZtHelperCommandLine, IntegersAndEnvironmentReferences) {
  struct IntCase {
    const char* Text;
    bool Ok;
    int32_t Value;
  } ints[] = {{"1", true, 1},   {"+1", true, 1},   {"01", true, 1},          {"$10", true, 16},
              {"0x1F", true, 31}, {"-7", true, -7}, {"", false, 0},          {"1a", false, 0},
              {" 1", false, 0},  {"x", false, 0},  {"4294967296", false, 0}, {"$FFFFFFFF", true, -1}};
  // "$" and "0x" mean hexadecimal. Leading spaces, trailing junk and values past 32 bits fail,
  // though "$FFFFFFFF" is accepted and gives -1.
  for (const auto& c : ints) {
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.Text, v), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(v, c.Value) << c.Text;
    }
  }
  setenv("ZT_UNIT_VAR", "val", 1);
  unsetenv("ZT_UNIT_NONE");
  // Only defined names between two percent signs are replaced; an undefined reference, a single
  // '%' and "%%" stay as written.
  EXPECT_EQ(ExpandEnvironmentRefs("a %ZT_UNIT_VAR% b"), "a val b");
  EXPECT_EQ(ExpandEnvironmentRefs("%ZT_UNIT_NONE%"), "%ZT_UNIT_NONE%");
  EXPECT_EQ(ExpandEnvironmentRefs("50% %ZT_UNIT_VAR%"), "50% val");
  EXPECT_EQ(ExpandEnvironmentRefs("%%x"), "%%x");
}

TEST(ZtHelperProcesses, EndsOnlyOwnUsersOtherProcesses) {
  const pid_t self = 4242;
  const uid_t user = 1000;
  struct Case {
    pid_t Pid;
    uid_t Owner;
    bool SameExe;
    bool Allowed;
  } cases[] = {
      {5000, 1000, true, true},  {1, 1000, true, false},    {0, 1000, true, false},
      {4242, 1000, true, false}, {5000, 0, true, false},    {5000, 1001, true, false},
      {5000, 1000, false, false},
  };
  // Only another process that is neither 0, 1 nor the helper itself, owned by the same user and
  // running the same program, may be ended; any other case gives a non-null refusal.
  for (const auto& c : cases)
    EXPECT_EQ(EndProcessRefusal(c.Pid, self, c.Owner, user, c.SameExe) == nullptr, c.Allowed) << c.Pid << " " << c.Owner;
}

TEST(ZtHelperProcesses, MasksCountLetterCase) {
  struct Case {
    const char* Name;
    const char* Mask;
    bool Match;
  } cases[] = {
      {"libfoo.so", "*.so", true},        {"libfoo.so.1", "*.so", false}, {"libfoo.so", "lib???.so", true},
      {"libfoo.so", "lib[a-f]oo.so", true}, {"libgoo.so", "lib[!a-f]oo.so", true}, {"LIBFOO.SO", "*.so", false},
      {"a\\b", "a\\b", true},
  };
  // Matching is glob style and case sensitive, "*" does not run past the end (".so.1"), and a
  // backslash is matched literally.
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Match) << c.Name << " " << c.Mask;
}

TEST(ZtHelperFileList, CommasListFilesAndExistence) {
  char tmpl[] = "/tmp/zthelper-unit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/a") << "a";
  std::ofstream(dir + "/list1") << "  " << dir << "/b  \n\n@" << dir << "/list2\n";
  std::ofstream(dir + "/list2") << dir << "/c\n";
  struct Case {
    std::string In;
    bool KeepExisting;
    std::vector<std::string> Out;
  } cases[] = {
      {"", false, {}},
      {" x , ,y,", false, {"x", "y"}},
      {"x;y", false, {"x;y"}},
      {"@" + dir + "/list1,z", false, {"z", dir + "/b", "@" + dir + "/list2"}},
      {"@" + dir + "/missing,z", false, {"z"}},
      {dir + "/a," + dir + "/b", true, {dir + "/a"}},
  };
  // Commas separate names, which are trimmed, with empty ones dropped. An "@" list is read after
  // the direct names, and an "@" line inside it stays as a name. A missing list adds nothing, and
  // KeepExisting keeps only files that exist.
  for (const auto& c : cases) EXPECT_EQ(BuildFileList(c.In, false, c.KeepExisting), c.Out) << c.In;
  std::filesystem::remove_all(dir);
}
