/*
 * Tests the korvel file helpers against throwaway folders made by test::TTempDir. Its Write
 * creates a file with any missing parent folders and returns the path, and its / operator joins a
 * name onto the folder. Coverage includes emptiness checks, whole-file reads and writes that
 * replace a file without leaving temporaries, and failure paths forced through a file-size limit
 * and folder rights. It also covers unique and temporary names, mask-based listing and tree
 * search, path joining and lookup on PATH, and file dates and version numbers. Tests that change
 * process state (the size limit, a folder's mode, PATH) restore it before their checks continue.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "common/Qn_FileUtils.h"
#include "platform/Paths.h"
#include "support/TestFiles.h"

using namespace korvel;

namespace {

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Gives the bare names of a folder's direct entries, used to check that no temporary file is left
// next to a saved one.
std::set<std::string> FolderContents(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST(FileUtils, IsFileEmpty) {
  test::TTempDir dir;
  struct Case { const char* Name; const char* Bytes; bool Empty; } cases[] = {
      {"zero", "", true},
      {"mark", "\xEF\xBB\xBF", true},
      {"mark-and-more", "\xEF\xBB\xBF" "A", false},
      {"two", "ab", false},
      {"three", "abc", false},
  };
  // A file holding only the three-byte mark counts as empty, but any byte after it makes the file
  // non-empty.
  for (const auto& c : cases) EXPECT_EQ(IsFileEmpty(dir.Write(c.Name, c.Bytes)), c.Empty) << c.Name;
  // A missing file also counts as empty.
  EXPECT_TRUE(IsFileEmpty(dir / "missing"));
}

TEST(FileUtils, WholeFileReadsAndWrites) {
  test::TTempDir dir;
  const std::string log = dir / "a/b/c.log";
  // The missing folders a/b are created, and every line, the empty one too, ends with CR LF.
  AppendLineToFile(log, "first");
  AppendLineToFile(log, "");
  EXPECT_EQ(LoadFileToString(log), "first\r\n\r\n");

  const std::string file = dir.Write("data.bin", "a much longer old content");
  chmod(file.c_str(), 0600);
  // The content has a zero byte at index 3, so the five-byte length is given explicitly.
  SaveTextToFile(file, std::string("new\0x", 5));
  EXPECT_EQ(LoadFileToString(file), std::string("new\0x", 5));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Replacement keeps the old file's permission bits 0600 instead of taking those of a newly
  // created file.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a replaced file keeps its mode";
  SaveStringToFile(file, "s");
  EXPECT_EQ(LoadFileToBytes(file), std::vector<uint8_t>{'s'});
  const char more[] = "++";
  // false makes this an append, so "s" becomes "s++".
  WriteToFile(file, more, 2, false);
  EXPECT_EQ(LoadFileToString(file), "s++");
  SaveTextToFile(dir / "new/sub/file.txt", "x");
  EXPECT_EQ(LoadFileToString(dir / "new/sub/file.txt"), "x");
  // Only the three entries made by the test remain, so no save left a temporary beside its target.
  EXPECT_EQ(FolderContents(dir.Path()), (std::set<std::string>{"a", "data.bin", "new"})) << "no temporary left";

  EXPECT_EQ(LoadFileToString(dir / "missing"), "");
  // LoadFileToString gives empty text for a missing file or a blank name, whereas LoadFileToBytes
  // raises EFOpenError naming the file.
  EXPECT_EQ(LoadFileToString("   "), "");
  try {
    LoadFileToBytes(dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
}

TEST(FileUtils, FailedSaveLeavesOldFileIntact) {
  test::TTempDir dir;
  const std::string file = dir.Write("settings.ini", "old");
  const std::string big(100000, 'n');
  // Writes beyond the file-size limit fail, whatever the user's rights are.
  signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored first, so at the limit the write returns an error instead of the process
  // being killed. Only the soft limit is then lowered to 1024 bytes, so the 100000-byte saves must
  // fail and raising it back stays allowed.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  tiny.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  EXPECT_THROW(SaveStringToFile(file, big), EInOutError);
  EXPECT_THROW(SaveTextToFile(file, big), EInOutError);
  // The limit is restored before the checks below, which read files themselves.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(LoadFileToString(file), "old");
  // The failed saves left the old content and no temporary file.
  EXPECT_EQ(FolderContents(dir.Path()), std::set<std::string>{"settings.ini"});

  // A folder where no new file can be made (rights do not bind root).
  if (geteuid() != 0) {
    // With read and execute rights only, no file can be created in the folder, so the save fails
    // when making its new file. Mode 0700 is restored afterwards so the folder can be removed.
    chmod(dir.Path().c_str(), 0500);
    EXPECT_THROW(SaveStringToFile(file, "new"), EFCreateError);
    chmod(dir.Path().c_str(), 0700);
    EXPECT_EQ(LoadFileToString(file), "old");
  }
}

TEST(FileUtils, UniqueAndTemporaryNames) {
  test::TTempDir dir;
  EXPECT_EQ(MakeUniqueFileName(dir / "name.txt"), dir / "name.txt");
  dir.Write("name.txt", "");
  dir.Write("name_1.txt", "");
  // With name.txt and name_1.txt taken, the first free counter is 2, inserted before the
  // extension.
  EXPECT_EQ(MakeUniqueFileName(dir / "name.txt"), dir / "name_2.txt");
  dir.Write("plain", "");
  // Without an extension the counter goes at the end.
  EXPECT_EQ(MakeUniqueFileName(dir / "plain"), dir / "plain_1");

  const std::string a = MakeTempFileName("ZIVAD", dir.Path());
  // An empty prefix falls back to TMP.
  const std::string b = MakeTempFileName("", dir.Path());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(dir / "ZIVAD", 0), 0u) << a;
  EXPECT_EQ(b.rfind(dir / "TMP", 0), 0u) << b;
  for (const auto& name : {a, b}) {
    struct stat st{};
    ASSERT_EQ(stat(name.c_str(), &st), 0) << "the file is created";
    // Each temporary file already exists when its name is returned, is readable and writable by
    // the owner only, and ends in .tmp.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  }
  // An empty folder means the user's temporary folder. The file made there is removed by hand,
  // since TTempDir does not own it.
  const std::string c = MakeTempFileName("k", "");
  EXPECT_EQ(c.rfind(platform::UserTempDir() + "/k", 0), 0u) << c;
  std::remove(c.c_str());
  // A missing folder is not created, so making the file raises EFCreateError.
  EXPECT_THROW(MakeTempFileName("x", dir / "no/such"), EFCreateError);
}

TEST(FileUtils, ListFilesWithMaskLists) {
  test::TTempDir dir;
  for (const char* name : {"a.txt", "b.txt", "C.TXT", "d.log", "x", ".hidden.txt"}) dir.Write(name, "12");
  dir.Write("sub/e.txt", "1");
  dir.Write("sub/deeper/a2.txt", "1");
  struct Case { const char* Masks; std::set<std::string> Names; } cases[] = {
      {"*.txt,-a*", {"b.txt", "C.TXT", ".hidden.txt"}},
      {" +*.TXT , -a* ,-.*", {"b.txt", "C.TXT"}},
      {"*.log, *.*", {"a.txt", "b.txt", "C.TXT", "d.log", "x", ".hidden.txt"}},
      {"*", {"a.txt", "b.txt", "C.TXT", "d.log", "x", ".hidden.txt"}},
      {"", {"a.txt", "b.txt", "C.TXT", "d.log", "x", ".hidden.txt"}},
      {"x", {"x"}},
      {"?.log", {"d.log"}},
      {"-*.txt", {"d.log", "x"}},
  };
  // Masks are comma separated with spaces trimmed; a leading + is optional and - excludes.
  // Matching ignores case, so C.TXT matches *.txt, and "*.*" also matches x, which has no dot. An
  // empty list matches everything, and names starting with a dot are included unless excluded.
  for (const auto& c : cases) {
    // The list is appended to, not cleared, and the return value counts only the names added.
    std::vector<std::string> list{"kept"};
    EXPECT_EQ(ListFiles(dir.Path(), c.Masks, list, false, false), static_cast<int32_t>(c.Names.size())) << c.Masks;
    EXPECT_EQ(list.front(), "kept");
    list.erase(list.begin());
    EXPECT_EQ(AsSet(list), c.Names) << c.Masks;
  }
  std::vector<std::string> list;
  // With both flags set, the search enters subfolders and gives full paths; sub/deeper/a2.txt is
  // left out by -a*.
  EXPECT_EQ(ListFiles(dir.Path(), "*.txt,-a*,-.*", list, true, true), 3);
  EXPECT_EQ(AsSet(list), (std::set<std::string>{dir / "b.txt", dir / "C.TXT", dir / "sub/e.txt"}));
}

TEST(FileUtils, SubFoldersTreeSearchAndSizes) {
  test::TTempDir dir;
  dir.Write("top/inner/match-me/f", "123");
  dir.Write("top/other/f", "1234567");
  std::vector<std::string> list;
  EXPECT_EQ(ListSubFolders(dir.Path(), "match*", list, false, true), 0);
  // Only the fourth argument differs from the call above, so it turns on descent into subfolders,
  // where match-me lies two levels down. The fifth gives full paths.
  EXPECT_EQ(ListSubFolders(dir.Path(), "match*", list, true, true), 1);
  EXPECT_EQ(list, std::vector<std::string>{dir / "top/inner/match-me"});
  list.clear();
  EXPECT_EQ(ListSubFolders(dir / "top", "*.*", list, false, false), 2);
  EXPECT_EQ(AsSet(list), (std::set<std::string>{"inner", "other"}));

  // The recursive size adds the 3- and 7-byte files to 10. The top level holds only folders, so
  // without recursion the size is 0. Mask F matches f regardless of case.
  EXPECT_EQ(GetFolderSize(dir.Path(), "*.*", true), 10);
  EXPECT_EQ(GetFolderSize(dir.Path(), "*.*", false), 0);
  EXPECT_EQ(GetFolderSize(dir / "top/other", "F", false), 7);

  // Files of a folder come first, then its folders, then what lies below.
  test::TTempDir one;
  one.Write("file1", "");
  one.Write("folder/nested", "");
  // The last argument is a 1-based position in the search order: file1 is first and folder second.
  // A third entry exists only with recursion, where it is folder/nested.
  EXPECT_EQ(FindFileInTree(one.Path(), "", kFindFilesAndFolders, false, 2), one / "folder");
  EXPECT_EQ(FindFileInTree(one.Path(), "", kFindFilesAndFolders, false, 3), "");
  EXPECT_EQ(FindFileInTree(one.Path(), "", kFindFilesAndFolders, true, 3), one / "folder/nested");
  EXPECT_EQ(FindFileInTree(one.Path(), "", kFindFoldersOnly, true, 1), one / "folder");
  EXPECT_EQ(FindFileInTree(one.Path(), "nest*", kFindFilesOnly, true, 1), one / "folder/nested");
  // Position 0 never matches.
  EXPECT_EQ(FindFileInTree(one.Path(), "", kFindFilesAndFolders, false, 0), "");
  one.Write("file2", "");
  const std::string second = FindFileInTree(one.Path(), "", kFindFilesAndFolders, false, 2);
  // The order of two files in one folder is not fixed, so only that positions 1 and 2 give
  // different files is checked.
  EXPECT_TRUE(second == one / "file1" || second == one / "file2") << second;
  EXPECT_NE(second, FindFileInTree(one.Path(), "", kFindFilesAndFolders, false, 1));
  test::TTempDir empty;
  EXPECT_EQ(FindFileInTree(empty.Path(), "", kFindFilesAndFolders, false, 1), "");
}

TEST(FileUtils, PathNames) {
  test::TTempDir dir;
  // The walk goes up to the nearest existing folder and drops a trailing slash. A missing absolute
  // path ends at "/", while a drive-letter, relative or empty path gives empty text.
  EXPECT_EQ(GetNearestExistingDir(dir / "x/y/z"), dir.Path());
  EXPECT_EQ(GetNearestExistingDir(dir.Path() + "/"), dir.Path());
  EXPECT_EQ(GetNearestExistingDir("/no-such-folder-korvel/a"), "/");
  EXPECT_EQ(GetNearestExistingDir("Q:\\no\\such"), "");
  EXPECT_EQ(GetNearestExistingDir("no-such-relative/a/b"), "");
  EXPECT_EQ(GetNearestExistingDir(""), "");

  struct Case { const char* Base; const char* Path; const char* Out; } cases[] = {
      {"/base", "/rest/f.txt", "/base/rest/f.txt"},
      {"/base/", "rest", "/base/rest"},
      {"/base", "", "/base"},
      {"/base", "C:\\dir\\f", "C:\\dir\\f"},
      {"/base", "//server/share", "//server/share"},
      {"/base", "\\\\server\\share", "\\\\server\\share"},
  };
  // A leading slash in the second part is dropped before joining. A drive-letter or double-slash
  // path, in either slash style, is returned unchanged.
  for (const auto& c : cases) EXPECT_EQ(CombinePath(c.Base, c.Path), c.Out) << c.Base << " + " << c.Path;
  EXPECT_EQ(ChangeFileDir("/a/b/file.txt", "/c"), "/c/file.txt");
  EXPECT_EQ(ChangeFileDir("file.txt", "/c/"), "/c/file.txt");

  const std::string tool = dir.Write("bin/korvel-probe-tool", "");
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH holds only the bin folder, so the probe tool is found there and nothing else is; the old
  // value is restored right after.
  setenv("PATH", (dir / "bin").c_str(), 1);
  EXPECT_EQ(SearchFileOnPath("korvel-probe-tool"), tool);
  EXPECT_EQ(SearchFileOnPath("korvel-no-such-tool"), "");
  setenv("PATH", oldPath.c_str(), 1);
  // A path given in full comes back as is, and the running program's name resolves to its own
  // path. The system library folder is searched as well as PATH.
  EXPECT_EQ(SearchFileOnPath(tool), tool);
  EXPECT_EQ(SearchFileOnPath(platform::ExeName()), platform::ExePath());
  EXPECT_FALSE(SearchFileOnPath("libc.so.6").empty()) << "the system's library folder is searched";
}

TEST(FileUtils, FileDatesAndVersions) {
  test::TTempDir dir;
  const std::string file = dir.Write("f", "x");
  tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 6;
  local.tm_min = 7;
  local.tm_sec = 8;
  // -1 lets mktime decide whether daylight saving applies; both access and modification time are
  // set to its result.
  local.tm_isdst = -1;
  timespec times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // The date is a day count with the time of day as its fraction: 6:07:08 is 22028 of 86400
  // seconds, the 0.2549537 part.
  EXPECT_NEAR(GetFileDate(file), 45356.254953703705, 1e-7);
  EXPECT_NEAR(GetFileAgeTime(file), 45356.254953703705, 1e-7);
  EXPECT_EQ(GetFileDate(dir / "missing"), 0);
  // A missing file gives 0 from GetFileDate but kNoFileAgeTime from GetFileAgeTime.
  EXPECT_EQ(GetFileAgeTime(dir / "missing"), kNoFileAgeTime);

  struct Case { std::string File; const char* Text; bool Has; uint16_t N[4]; } cases[] = {
      {platform::ExePath(), "1.0.0.0", true, {1, 0, 0, 0}},
      {dir.Write("libx.so.3", ""), "3.0.0.0", true, {3, 0, 0, 0}},
      {dir.Write("liby.so.1.2.30", ""), "1.2.30.0", true, {1, 2, 30, 0}},
      {dir.Write("libz.so.1.x", ""), "0.0.0.0", false, {}},
      {file, "0.0.0.0", false, {}},
      {dir / "missing", "0.0.0.0", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileVersionText(c.File), c.Text) << c.File;
    // Preset to 9 so that written values show; the numbers are compared only when a version was
    // found.
    uint16_t n[4] = {9, 9, 9, 9};
    EXPECT_EQ(GetFileVersionNumbers(c.File, n[0], n[1], n[2], n[3]), c.Has) << c.File;
    if (c.Has) {
      EXPECT_TRUE(std::equal(n, n + 4, c.N)) << c.File;
    }
  }
}
