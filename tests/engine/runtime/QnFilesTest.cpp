// File and folder routines on real files in a temporary folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "TraceSink.h"
#include "engine/runtime/QnFiles.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;
using namespace korvel::signcore;
using korvel::test::ReadFile;
using korvel::test::TTempDir;
using korvel::test::TTraceSink;

namespace {

// Converts UTF-8 test paths to the engine's String type.
String U(const std::string& s) { return Utf8ToString(s); }

// Turns engine strings back into UTF-8 so list comparisons print readably.
std::vector<std::string> Names(const std::vector<String>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(StringToUtf8(s));
  return out;
}

// Runs Body in a child process and answers its exit code (-1 when it did not exit).
template <typename F>
int InChild(F body) {
  const pid_t pid = fork();
  // _exit ends the child with body's result, truncated to 0..255. It skips the test framework's
  // exit handlers and the stdio buffers copied from the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  // A failed fork, a wait error or a child killed by a signal all answer -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(EngineFiles, AddPathDelimiter) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {{"", ""}, {"C", "C/"}, {"C:", "C:/"}, {"/d/x", "/d/x/"}, {"/d/x/", "/d/x/"}, {"/", "/"}};
  // Empty input stays empty. An existing trailing '/' is not doubled, and "C:" is treated as a
  // plain name.
  for (const auto& c : cases) EXPECT_EQ(StringToUtf8(AddPathDelimiter(U(c.In))), c.Out) << c.In;
}

TEST(EngineFiles, ForceFoldersMakesTheChain) {
  TTempDir tmp;
  // A trailing slash is accepted, and every missing level of the chain is created.
  EXPECT_TRUE(ForceFolders(U(tmp / "a/b/c/")));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_TRUE(ForceFolders(U(tmp / "a/b")));  // exists already
  EXPECT_TRUE(ForceFolders(u"/"));
  EXPECT_FALSE(ForceFolders(u""));
  tmp.Write("file", "x");
  // Creation fails when a component of the path is a regular file.
  EXPECT_FALSE(ForceFolders(U(tmp / "file/sub")));  // a file in the way
}

TEST(EngineFiles, ReadFileToBufferNeedsRoomForTheWholeFile) {
  TTempDir tmp;
  const String name = U(tmp.Write("f.bin", "0123456789"));
  char buffer[16] = {};
  // size is in and out: room on the way in, bytes read on the way out. With 9 < 10 the call fails
  // and size stays 9.
  size_t size = 9;
  EXPECT_FALSE(ReadFileToBuffer(name.c_str(), buffer, size));
  EXPECT_EQ(size, 9u);
  size = sizeof buffer;
  ASSERT_TRUE(ReadFileToBuffer(name.c_str(), buffer, size));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(buffer, size), "0123456789");
}

TEST(EngineFiles, ReadErrorsAreTraced) {
  TTempDir tmp;
  // The sink captures the trace lines emitted while it lives, and Taken returns them for
  // comparison.
  TTraceSink sink;
  const String missing = U(tmp / "missing");
  char buffer[4];
  size_t size = sizeof buffer;
  EXPECT_FALSE(ReadFileToBuffer(missing.c_str(), buffer, size));
  std::vector<uint8_t> bytes{1, 2};
  EXPECT_FALSE(ReadFileToBytes(missing.c_str(), bytes));
  // A failed read leaves the vector as it was.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));
  // Each failed call traces one message: "Read file <path> error.", then CR LF and the system
  // error text.
  const std::string line = "Read file " + tmp / "missing" + " error.\r\nNo such file or directory";
  EXPECT_EQ(sink.Taken(), (std::vector<std::string>{line, line}));
}

TEST(EngineFiles, ReadFileToBytes) {
  TTempDir tmp;
  TTraceSink sink;
  std::vector<uint8_t> bytes{9};
  const String empty = U(tmp.Write("empty", ""));
  // An empty file counts as a failure for ReadFileToBytes and leaves the vector unchanged. The
  // final check shows that this failure traces nothing.
  EXPECT_FALSE(ReadFileToBytes(empty.c_str(), bytes));
  EXPECT_EQ(bytes, std::vector<uint8_t>{9});
  const String full = U(tmp.Write("full", std::string("a\0b", 3)));
  ASSERT_TRUE(ReadFileToBytes(full.c_str(), bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 0, 'b'}));
  EXPECT_TRUE(sink.Taken().empty());
}

TEST(EngineFiles, WriteReplacesTheFileAndKeepsItsMode) {
  TTempDir tmp;
  const std::string path = tmp.Write("f.txt", "old and longer");
  // The mode is set before the write so the check afterwards shows that the replaced file keeps
  // its permission bits.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const String name = U(path);
  ASSERT_TRUE(WriteBufferToFile(name.c_str(), "new", 3));
  // The shorter content replaces the file entirely, and no tail of "old and longer" remains.
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const String fresh = U(tmp / "fresh.bin");
  // A zero-length write still creates the file.
  ASSERT_TRUE(WriteBufferToFile(fresh.c_str(), "", 0));
  EXPECT_TRUE(fs::exists(tmp / "fresh.bin"));
  EXPECT_EQ(fs::file_size(tmp / "fresh.bin"), 0u);
  // Nothing but the two files is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Path()), fs::directory_iterator()), 2);
}

TEST(EngineFiles, WriteRefusesAReadOnlyFile) {
  TTempDir tmp;
  TTraceSink sink;
  const std::string path = tmp.Write("ro.txt", "keep");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const String name = U(path);
  EXPECT_FALSE(WriteBufferToFile(name.c_str(), "new", 3));
  EXPECT_EQ(ReadFile(path), "keep");
  // The trace message carries the system text for the refused open.
  EXPECT_EQ(sink.Taken(), std::vector<std::string>{"Write file " + path + " error.\r\nPermission denied"});
  // Copying onto the read-only file also fails and leaves its content intact.
  EXPECT_FALSE(CopyFileByStream(U(tmp.Write("src", "abc")), name));
  EXPECT_EQ(ReadFile(path), "keep");
}

TEST(EngineFiles, FailedWriteLeavesTheOldContent) {
  TTempDir tmp;
  const std::string path = tmp.Write("data.bin", "old content");
  const String name = U(path);
  const std::string big(4096, 'x');
  // In a child whose file-size limit stops the write half-way.
  const int code = InChild([&] {
    // With SIGXFSZ ignored, passing the size limit makes the write fail with an error instead of
    // killing the child. The 1024-byte limit is a quarter of the 4096 bytes written.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    // Return code 2 marks a setrlimit failure, 1 an unexpected success, and 0 the failed write the
    // parent expects.
    return WriteBufferToFile(name.c_str(), big.data(), big.size()) ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(path), "old content");
  // Exactly one entry remains: the original file, with no leftover written beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Path()), fs::directory_iterator()), 1);
}

TEST(EngineFiles, CopyFileByStream) {
  TTempDir tmp;
  const String src = U(tmp.Write("src.bin", std::string("x\0y", 3)));
  // The copy keeps the embedded NUL.
  ASSERT_TRUE(CopyFileByStream(src, U(tmp / "dst.bin")));
  EXPECT_EQ(ReadFile(tmp / "dst.bin"), std::string("x\0y", 3));
  // An empty source truncates the existing destination to zero bytes.
  ASSERT_TRUE(CopyFileByStream(U(tmp.Write("empty", "")), U(tmp / "dst.bin")));
  EXPECT_TRUE(fs::exists(tmp / "dst.bin"));
  EXPECT_EQ(fs::file_size(tmp / "dst.bin"), 0u);
  EXPECT_FALSE(CopyFileByStream(U(tmp / "missing"), U(tmp / "other")));
  // A missing source fails and creates no destination file.
  EXPECT_FALSE(fs::exists(tmp / "other"));
}

TEST(EngineFiles, GetFileBufferSize) {
  TTempDir tmp;
  const String name = U(tmp.Write("f", "12345"));
  // The answer is one more than the file size (5 bytes give 6). A missing path and a folder both
  // give 0.
  EXPECT_EQ(GetFileBufferSize(name.c_str()), 6);
  const String missing = U(tmp / "missing");
  EXPECT_EQ(GetFileBufferSize(missing.c_str()), 0);
  const String dir = U(tmp.Path());
  EXPECT_EQ(GetFileBufferSize(dir.c_str()), 0);
}

TEST(EngineFiles, FileMasks) {
  const struct {
    const char* Name;
    const char* Mask;
    bool Match;
  } cases[] = {
      {"ca1.cer", "ca*.cer", true}, {"ca.cer", "ca*.cer", true},   {"ca1.CER", "ca*.cer", false},
      {"noext", "*.*", true},        {".hidden", "*", true},         {"ab", "a?", true},
      {"a", "a?", false},            {"abc.cer", "*.cer", true},     {"abc.cer.bak", "*.cer", false},
      {"x.y.z", "*.z", true},        {"aXbYc", "a*b*c", true},       {"aXbY", "a*b*c", false},
  };
  // Matching is case-sensitive and covers the whole name. '*' may match nothing ("ca.cer"), '?'
  // matches exactly one character, and "*.*" matches a name with no dot.
  for (const auto& c : cases) EXPECT_EQ(MatchesFileMask(U(c.Name), U(c.Mask)), c.Match) << c.Name << " " << c.Mask;
}

TEST(EngineFiles, GetNextFileIndex) {
  TTempDir tmp;
  const String dir = U(tmp.Path());
  EXPECT_EQ(GetNextFileIndex(dir, u"ca*.cer"), 1);
  for (const char* n : {"ca1.cer", "ca7.cer", "cax.cer", ".ca9.cer", "ca12x.cer", "zz20.cer"}) tmp.Write(n, "");
  fs::create_directory(tmp / "ca30.cer");
  // The answer is the highest number plus 1 among names whose '*' part is all digits: ca1 and ca7
  // give 8. "cax" and "ca12x" are ignored, or 13 would result. The folder ca30.cer is skipped, or
  // 31 would result.
  EXPECT_EQ(GetNextFileIndex(dir, u"ca*.cer"), 8);
  EXPECT_EQ(GetNextFileIndex(dir + u"/", u"ca*.cer"), 8);
  // A mask without '*' gives 0, and so does a missing folder.
  EXPECT_EQ(GetNextFileIndex(dir, u"ca.cer"), 0);
  EXPECT_EQ(GetNextFileIndex(U(tmp / "missing"), u"ca*.cer"), 0);
}

TEST(EngineFiles, FindFilesByExt) {
  TTempDir tmp;
  // Write creates the parent folders sub and .hid as needed.
  for (const char* n : {"a.cer", "b.CER", "c.crt", ".d.cer", "sub/e.cEr", ".hid/f.cer"}) tmp.Write(n, "");
  fs::create_symlink(tmp.Path() + "/sub", tmp / "link");
  std::vector<String> flat, deep;
  FindFilesByExt(U(tmp.Path()), u"cer", flat, false);
  FindFilesByExt(U(tmp.Path()), u"CER", deep, true);
  std::sort(flat.begin(), flat.end());
  std::sort(deep.begin(), deep.end());
  EXPECT_EQ(Names(flat), (std::vector<std::string>{tmp / "a.cer", tmp / "b.CER"}));
  // Extensions match in any case, and hidden files and hidden folders are skipped. The link to sub
  // is not followed, or link/e.cEr would appear as well. The false flag keeps sub out of the flat
  // list.
  EXPECT_EQ(Names(deep), (std::vector<std::string>{tmp / "a.cer", tmp / "b.CER", tmp / "sub/e.cEr"}));
}

TEST(EngineFiles, ListSubfolders) {
  TTempDir tmp;
  for (const char* n : {"a/a1/x", "b/x", ".h/h1/x", "file"}) tmp.Write(n, "");
  fs::create_directory_symlink(tmp / "a", tmp / "link");
  const String dir = U(tmp.Path());
  std::vector<String> list;
  // The plain call counts only visible top-level folders, not the file or the folder link. With
  // both flags set, the hidden .h and the nested h1 and a1 are added, for a total of 5. Each
  // folder is listed just before its own subfolders.
  EXPECT_EQ(ListSubfolders(dir, list, false, false), 2);
  EXPECT_EQ(Names(list), (std::vector<std::string>{tmp / "a", tmp / "b"}));
  list.clear();
  EXPECT_EQ(ListSubfolders(dir, list, true, true), 5);
  EXPECT_EQ(Names(list), (std::vector<std::string>{tmp / ".h", tmp / ".h/h1", tmp / "a", tmp / "a/a1", tmp / "b"}));
}

TEST(EngineFiles, DeleteFolderContentsKeepsDotEntries) {
  TTempDir tmp;
  for (const char* n : {"d/a.txt", "d/sub/b.txt", "d/.keep", "e/a.txt", "e/sub/c.txt"}) tmp.Write(n, "");
  ASSERT_EQ(chmod((tmp / "e/a.txt").c_str(), 0444), 0);  // read-only files go as well
  // For d, everything but the dot entry goes, so d remains and the call reports false. For e, with
  // a trailing slash, nothing is left and the folder itself is gone.
  EXPECT_FALSE(DeleteFolderContents(U(tmp / "d"), true));
  EXPECT_TRUE(fs::exists(tmp / "d/.keep"));
  EXPECT_FALSE(fs::exists(tmp / "d/a.txt"));
  EXPECT_FALSE(fs::exists(tmp / "d/sub"));
  EXPECT_TRUE(DeleteFolderContents(U(tmp / "e/"), true));
  EXPECT_FALSE(fs::exists(tmp / "e"));
  EXPECT_FALSE(DeleteFolderContents(U(tmp / "missing"), false));
  // The root folder is refused.
  EXPECT_FALSE(DeleteFolderContents(u"/", false));
}

TEST(EngineFiles, DeleteFolderTreeRemovesHiddenEntriesButNotWhatLinksPointTo) {
  TTempDir tmp;
  for (const char* n : {"t/a", "t/.h", "t/.hid/x", "t/sub/.y/z", "outside/keep.txt", "outside/in/keep2"}) tmp.Write(n, "");
  fs::create_directory_symlink(tmp / "outside", tmp / "t/link");
  fs::create_symlink(tmp / "outside/keep.txt", tmp / "t/sub/filelink");
  // Hidden entries are removed, and the links themselves are removed but not the files and folders
  // they point to.
  EXPECT_TRUE(DeleteFolderTree(U(tmp / "t")));
  EXPECT_FALSE(fs::exists(tmp / "t"));
  EXPECT_TRUE(fs::exists(tmp / "outside/keep.txt"));
  EXPECT_TRUE(fs::exists(tmp / "outside/in/keep2"));
  // A second call fails because the tree is already gone. Empty and root paths are refused.
  EXPECT_FALSE(DeleteFolderTree(U(tmp / "t")));
  EXPECT_FALSE(DeleteFolderTree(u""));
  EXPECT_FALSE(DeleteFolderTree(u"/"));
}

TEST(EngineFiles, DeleteFilesByMask) {
  TTempDir tmp;
  for (const char* n : {"a.tmp", "b.tmp", "c.txt", ".d.tmp", "sub.tmp/x"}) tmp.Write(n, "");
  // The count is 3, because hidden .d.tmp is deleted too. The folder sub.tmp matches the mask but
  // is left alone.
  EXPECT_EQ(DeleteFiles(U(tmp.Path()), u"*.tmp", true), 3);
  EXPECT_FALSE(fs::exists(tmp / "a.tmp"));
  EXPECT_FALSE(fs::exists(tmp / ".d.tmp"));
  EXPECT_TRUE(fs::exists(tmp / "c.txt"));
  EXPECT_TRUE(fs::exists(tmp / "sub.tmp/x"));
  EXPECT_EQ(DeleteFiles(U(tmp / "missing"), u"*.*", true), 0);
}

TEST(EngineFiles, DeleteFilesRaisesWhenAFileStays) {
  TTempDir tmp;
  const std::string file = tmp.Write("ro/f.dat", "");
  // tmp is made enterable by others, while ro forbids deleting its entries.
  ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((tmp / "ro").c_str(), 0555), 0);
  const passwd* nobody = getpwnam("nobody");
  // 65534 is used when the system has no "nobody" entry.
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  const String dir = U(tmp / "ro");
  const std::string expected = "Error delete file \"" + file + "\".";
  // A folder the deleting user may not write: run as an unprivileged user when root.
  const int code = InChild([&] {
    // The group is changed first because, once the user id is dropped, the process can no longer
    // change its group.
    if (geteuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0)) return 3;
    // With false the call raises nothing and answers 1, although the file stays, as the check
    // after the child shows.
    if (DeleteFiles(dir, u"*.*", false) != 1) return 4;
    try {
      DeleteFiles(dir, u"*.*", true);
    } catch (const EQnFilesException& e) {
      // With true the undeleted file raises EQnFilesException quoting its path. Codes 2 and 1
      // separate a wrong message from no exception at all.
      return e.Message() == expected ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(file));
}

TEST(EngineFiles, FileTimeConversions) {
  const struct {
    double DateTime;
    unsigned long long FileTime;
  } cases[] = {
      {0.0, 94353120000000000ull},
      {-109205.0, 0ull},
      {43890.0 + 45296789.0 / 86400000.0, 132274532967890000ull},
      {-1.25, 94352472000000000ull},
      {-72987.0 - 86399999.0 / 86400000.0, 31293215999990000ull},
  };
  // File time counts 100 ns units, 864000000000 per day. DateTime 0 is 109205 days past file time
  // 0, so 109205 × 864000000000 = 94353120000000000. A negative DateTime counts straight back:
  // -1.25 is 109203.75 days past file time 0.
  for (const auto& c : cases) {
    TFileTime ft{};
    DateTimeToFileTime(ft, c.DateTime);
    // Joins the high and low 32-bit halves into one 64-bit count.
    EXPECT_EQ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, c.FileTime) << c.DateTime;
    const TFileTime in{static_cast<uint32_t>(c.FileTime), static_cast<uint32_t>(c.FileTime >> 32)};
    EXPECT_NEAR(FileTimeToDateTime(in), c.DateTime, 1e-9) << c.FileTime;
  }
  // Sub-millisecond parts are dropped; dates before 1601 have no file time.
  EXPECT_DOUBLE_EQ(FileTimeToDateTime({9999, 0}), -109205.0);
  TFileTime ft{1, 1};
  // A date before file time 0 sets both halves to zero, overwriting {1, 1}.
  DateTimeToFileTime(ft, -109206.0);
  EXPECT_EQ(ft.dwLowDateTime | ft.dwHighDateTime, 0u);
}
