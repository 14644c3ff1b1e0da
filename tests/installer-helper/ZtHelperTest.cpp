// ZtHelper as the installer runs it: the real program, started with argument vectors, against
// real processes that hold files and a real shared library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Declared here so CurrentEnvironment can copy the test's own environment and Holder can hand it
// unchanged to probe processes.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Paths come from build macros: the helper under test, the probe program that children and holders
// run, and the shared library exporting ZtTestEntry and ZtTestThrow.
const std::string kHelper = ZTHELPER_PATH;
const std::string kProbe = ZTHELPER_PROBE_PATH;
const std::string kTestLib = ZTHELPER_TESTLIB_PATH;

// A file that cannot be opened reads as an empty string, which ProbeRecord and the mark checks
// depend on.
std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates and writes exactly the given bytes; binary mode keeps "\r\n" and NUL characters as
// they are.
void WriteFile(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

// A unique folder created with mkdtemp and removed with everything in it when the object dies. If
// mkdtemp fails, FPath stays empty.
class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so TMPDIR="" gives "/tmp/zthelper-test-XXXXXX".
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zthelper-test-XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated copy rather than
    // the string's own buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) FPath = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(FPath, ec);
  }
  const std::string& Path() const { return FPath; }
  // Joins with one slash: dir / "rec" gives "<FPath>/rec".
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// ExitCode stays -1 when the spawn fails; RunProgramFile stores 1000 plus the signal number for a
// killed program.
struct Result {
  int ExitCode = -1;
  std::string Out, Err;
};

// The result is the inherited environment, minus each entry whose "NAME=" prefix equals that of an
// extra entry, followed by the extras. The '=' is part of the compared prefix, so the extra
// "PATH=/x" replaces "PATH=..." but not "PATHX=1".
std::vector<std::string> CurrentEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool replaced = false;
    for (const auto& x : extra)
      if (v.substr(0, v.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A NUL-terminated pointer array in argv/envp form. The pointers point into the strings of v, so v
// must outlive the array and stay unchanged. That is why v is taken by non-const reference.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a program to its end; its standard output and error go to files in dir, so programs
// it leaves running do not hold anything the test waits on.
Result RunProgramFile(const std::string& program, std::vector<std::string> args, const TempDir& dir,
                      std::vector<std::string> env = {}) {
  // The counter gives each run its own pair of files in dir; the third run writes stdout3 and
  // stderr3.
  static int counter = 0;
  std::string outName = dir / ("stdout" + std::to_string(++counter)), errName = dir / ("stderr" + std::to_string(counter));
  // The program path also becomes argv[0], which the helper echoes in its "Cmd = " line.
  args.insert(args.begin(), program);
  // Unless the caller sets TMPDIR, the helper's temporary files go into the test folder and are
  // removed with it.
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("TMPDIR=", 0) == 0; }))
    env.push_back("TMPDIR=" + dir.Path());
  // Entries from env replace inherited ones with the same name.
  std::vector<std::string> fullEnv = CurrentEnvironment(env);
  auto argv = CStrings(args);
  auto envp = CStrings(fullEnv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null, so the helper cannot wait on the test's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Result r;
  // posix_spawn does not search PATH, so program must be a usable path. On failure ExitCode stays
  // -1, and the output files are read as they are.
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the status is only read after the child
    // has really ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives 0 to 255, and a signal gives 1000 plus its number (SIGKILL gives 1009),
    // so the two kinds cannot be confused.
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.Out = ReadFile(outName);
  r.Err = ReadFile(errName);
  return r;
}

Result RunHelper(std::vector<std::string> args, const TempDir& dir, std::vector<std::string> env = {}) {
  return RunProgramFile(kHelper, std::move(args), dir, std::move(env));
}

// The lines of the output with the time stamps of log lines cut off.
std::vector<std::string> Lines(const std::string& out) {
  // Matches a leading "[" with two digits ":" two digits ":" four digits, a space, a time and "]
  // ". Only that first prefix is removed, so a later bracket in the message stays.
  static const std::regex stamp(R"(^\[\d\d:\d\d:\d{4} \d\d:\d\d:\d\d\] )");
  std::vector<std::string> lines;
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
  return lines;
}

// A probe process that keeps a file open (and a library loaded) until it is released.
class Holder {
 public:
  // Starts program with "--hold file [library]", its stdin on one pipe and its stdout on another.
  // The constructor then blocks until the probe writes "ready\n". With O_CLOEXEC, the pipe ends
  // are not inherited by later children such as the helper; the probe keeps only the dup2 copies
  // on fds 0 and 1. Closing FIn therefore really ends the probe's input.
  explicit Holder(const std::string& file, const std::string& library = {}, const std::string& program = kProbe) {
    int in[2], out[2];
    // If a pipe cannot be made, nothing is spawned and Ready() stays false.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{program, "--hold", file};
    if (!library.empty()) args.push_back(library);
    auto argv = CStrings(args);
    // A failed spawn sets FPid to -1, which skips the read loop and makes Release a no-op apart
    // from closing FIn.
    if (posix_spawn(&FPid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copies of the child's ends are closed. Otherwise a probe that dies before
    // "ready" would leave the read below blocked forever instead of seeing end of file.
    close(in[0]);
    close(out[1]);
    // The write end stays open; Release closes it to let the probe end.
    FIn = in[1];
    char buf[6] = {};
    size_t got = 0;
    // Reads until 6 bytes have arrived, since one read may return fewer; end of file or an error
    // stops the loop early.
    while (FPid > 0 && got < 6) {
      ssize_t n = read(out[0], buf + got, 6 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(out[0]);
    // Any other text, or fewer than 6 bytes, leaves the holder not ready.
    FReady = got == 6 && std::string(buf, 6) == "ready\n";
  }
  // Reaps the probe at scope end, so each holder's lock lasts exactly as long as its block.
  ~Holder() { Release(); }
  bool Ready() const { return FReady; }
  pid_t Pid() const { return FPid; }
  // Lets the probe end and answers its wait status.
  int Release() {
    // Closing the probe's stdin is the signal for it to end.
    if (FIn >= 0) close(FIn);
    FIn = -1;
    if (FPid > 0) {
      // FPid becomes -1 after the wait, so later calls return the stored status without waiting
      // again; a holder that never started returns 0.
      while (waitpid(FPid, &FStatus, 0) < 0 && errno == EINTR) {
      }
      FPid = -1;
    }
    return FStatus;
  }

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FStatus = 0;
  bool FReady = false;
};

// The bare file name of the probe is what the helper lists for a holder when -extout is not given.
std::string ProbeName() { return fs::path(kProbe).filename().string(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Program frame

TEST(ZtHelperProgram, HelpTextByteForByte) {
  // The lines as written; 64 "=" separate the sections.
  const std::string sep(64, '='), b18(18, ' ');
  // The 69 expected lines; the loops below check its shape with 1-based line numbers, so entry n
  // is expected[n - 1].
  const std::vector<std::string> expected = {
      "", "ZtHelper: helper for installer", "", sep,
      " run dll:  ZtHelper -dll[=FunctionType(int)] -n=FileName -f=FunctionName ", b18,
      "  -dll[=...]      Perform dll call of given type",
      "  FunctionType    Integer, representing type of function to call; ",
      "                   1: type = procedure; stdcall; ", "                   other: not supported",
      "  -n              File name of dll", "  -f              Function name", "", sep,
      " check locks:  ZtHelper -chklock -in=(<file1;file2;...>|@<InFileName>) -out=OutFileName -extin -extout", b18,
      "  -chklock        Find for file(s) <file1>, <file2>... or list of files in file <InFileName> ",
      "                  the list of process that locks this file(files).",
      "                  Return: nolock/error/lock with <list> of process in file or console.",
      "  -in             List of files or after symbol \"@\" text file <InFileName> with list of files",
      "  -out            Output file name OutFileName, if empty then console",
      "  -extin          Option: extend in file names with local dir name",
      "  -extout         Option: extend out file names with local dir name", "", sep,
      " try unlock and check locks:",
      "                ZtHelper -unlock -in=(<file1;file2;...>|@<InFileName>) -out=OutFileName ", b18,
      "  -unlock         Find for file(s) <file1>, <file2>... or list of files in file <InFileName> ",
      "                  the list of process that locks this file(files),",
      "                  try to kill the processes and then perform check again.",
      "                  Return: nolock/error/lock with <list> of process in file or console.",
      "  -in             List of files or after symbol \"@\" text file <InFileName> with list of files",
      "  -out            Output file name OutFileName, if empty then console",
      "  -extin          Option: extend in file names with local dir name",
      "  -extout         Option: extend out file names with local dir name", "", sep,
      " check delete:  ZtHelper -chkdel -in=(<file1;file2;...>|@<InFileName>) -out=OutFileName ", b18,
      "  -chkdel         Try delete file(s) <file1>, <file2>... or list of files in file <InFileName>, ",
      "                  then restore from backup.", "                  Return: nolock/error/lock",
      "  -in             List of files or after symbol \"@\" text file <InFileName> with list of files",
      "  -out            Output file name OutFileName, if empty then console",
      "  -extin          Option: extend in file names with local dir name",
      "  -extout         Option: extend out file names with local dir name", "", sep,
      " run exe:  ZtHelper -run -exe=<ExeFileName> -prm=<Params> -prmfile=<FileName> -dir=<WorkDir> -wait -extexe",
      b18, "  -run            Run executable.", "                  Return: ok/error", "  -exe            Exe file name.",
      "  -prm            Parameters of command line.", "  -prmfile        Parameters of command line in text file.",
      "  -dir            Working dir. Special value 'current' = CurrentDir",
      "  -wait           Option: wait till end of programm (or don't wait, if not exists).",
      "  -extexe         Option: extend exe file name with currrent path.",
      "  -admin          Option: run with administrative privileges (elevation).",
      "  -checkexit      Option: return exit code in form: ExitCode=123.", "", sep,
      " some tests:  ZtHelper -test=<Mode>", b18, "  -test=1         Run first of tests.", "", sep, ""};
  // Independent check of the shape: which lines are empty, blank or end with a blank.
  ASSERT_EQ(expected.size(), 69u);
  for (int n : {1, 3, 13, 24, 37, 48, 62, 67, 69}) EXPECT_TRUE(expected[n - 1].empty()) << n;
  for (int n : {6, 16, 28, 40, 51, 65}) EXPECT_EQ(expected[n - 1], b18) << n;
  for (int n : {5, 8, 9, 17, 27, 29, 39, 41}) EXPECT_EQ(expected[n - 1].back(), ' ') << n;
  EXPECT_EQ(expected[26].find_first_not_of(' '), 16u);
  std::string text;
  // Every line, the last empty one included, gets "\n", so the text ends with the separator, "\n"
  // and one more "\n".
  for (const auto& l : expected) text += l + "\n";

  TempDir dir;
  // No arguments, "-?" and "/?" must all print the same help text and exit with 0.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-?"}, {"/?"}}) {
    Result r = RunHelper(args, dir);
    EXPECT_EQ(r.ExitCode, 0) << args.size();
    EXPECT_EQ(r.Out, text) << (args.empty() ? "" : args[0]);
  }
}

// Each case names the first argument that is rejected, or the bad value. The cases cover letter
// case ("-DLL", "-Run"), a help switch followed by more arguments, a switch order where -n comes
// first, and a missing or unsupported dll type.
TEST(ZtHelperProgram, CommandLineErrorsGiveThreeLogLinesAndExitCode1) {
  struct Case {
    std::vector<std::string> Args;
    std::string Error;
  } cases[] = {
      {{"?"}, "Invalid param[1]:?"},
      {{"-DLL=1"}, "Invalid param[1]:-DLL=1"},
      {{"-?", "x"}, "Invalid param[1]:-?"},
      {{"-n=a", "-dll=1", "-f=b"}, "Invalid param[1]:-n=a"},
      {{"-dll", "-n=a", "-f=b"}, "Invalid value for key 'dll': "},
      {{"-dll=2", "-n=a", "-f=b"}, "Invalid value for key 'dll': 2"},
      {{"-dll=1", "-n=a"}, "Invalid param count (<3)"},
      {{"-test=x"}, "Invalid value for key 'test': x"},
      {{"-Run", "-exe=x"}, "Invalid param[1]:-Run"},
  };
  TempDir dir;
  // A full log line, stamp included; the loop requires it on every raw line, the empty first one
  // too.
  static const std::regex logLine(R"(^\[\d\d:\d\d:\d{4} \d\d:\d\d:\d\d\] .*)");
  for (const auto& c : cases) {
    Result r = RunHelper(c.Args, dir);
    EXPECT_EQ(r.ExitCode, 1) << c.Error;
    std::vector<std::string> raw;
    std::istringstream ss(r.Out);
    for (std::string l; std::getline(ss, l);) raw.push_back(l);
    // Exactly an empty log line, the error, and the hint pointing to "/?".
    ASSERT_EQ(raw.size(), 3u) << c.Error;
    for (const auto& l : raw) EXPECT_TRUE(std::regex_match(l, logLine)) << l;
    EXPECT_EQ(Lines(r.Out), (std::vector<std::string>{"", c.Error, "Help available by switch \"/?\""}));
  }
  // An exception while reading the command line: one log line with class and message.
  Result r = RunHelper({"--run", "-exe=/bin/true", "-prmfile=" + (dir / "missing.txt")}, dir);
  EXPECT_EQ(r.ExitCode, 1);
  // The message holds a "\r\n" inside the log line, followed by the exception class name.
  EXPECT_NE(r.Out.find("] Error on action : \r\nEFOpenError : "), std::string::npos) << r.Out;
}

TEST(ZtHelperProgram, SelfTestMakesAndRemovesTemporaryFolder) {
  TempDir dir;
  Result r = RunHelper({"/test=1"}, dir);
  EXPECT_EQ(r.ExitCode, 0);
  auto lines = Lines(r.Out);
  ASSERT_EQ(lines.size(), 3u) << r.Out;
  EXPECT_EQ(lines[0], "Begin own test.");
  // RunProgramFile sets TMPDIR to dir, so the self test's folder must be a ChkDel folder under it.
  EXPECT_EQ(lines[1].rfind("sTempDir = " + dir.Path() + "/ChkDel", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "End own test.");
  // 11 is the length of "sTempDir = ", leaving the folder path, which must be gone after the test.
  EXPECT_FALSE(fs::exists(lines[1].substr(11)));
}

// ---------------------------------------------------------------------------------------------
// dll

TEST(ZtHelperDll, CallsExportOfSharedLibrary) {
  TempDir dir;
  // The helper beside its library, to show that a bare name means the helper's own folder.
  std::string helper = dir / "ZtHelper", lib = dir / "libzttest.so", mark = dir / "mark.txt";
  // The helper runs from a copy in dir, so the bare name "libzttest.so" must resolve against dir.
  fs::copy_file(kHelper, helper);
  fs::copy_file(kTestLib, lib);
  fs::create_directory(dir / "cwd");
  struct Case {
    std::string Name, Func;
    int ExitCode;
    std::string Loaded;  // the name in "Begin run dll"
    std::string Failure; // end of the error line, empty when the call works
  } cases[] = {
      {lib, "ZtTestEntry", 0, lib, ""},
      {"\\" + lib + "\\", "ZtTestEntry", 0, lib, ""},
      {"libzttest.so", "ZtTestEntry", 0, lib, ""},
      {lib, "NoSuchExport", 1, lib, "Exception: Can't load function"},
      {dir / "nolib.so", "ZtTestEntry", 1, dir / "nolib.so", "Exception: Can't load library"},
      {lib, "ZtTestThrow", 1, lib, "Exception: boom"},
      {lib, "", 1, lib, "Exception: FuncName is empty"},
  };
  // Each case removes the mark first, so the mark only exists if this case's call reached
  // ZtTestEntry.
  for (const auto& c : cases) {
    fs::remove(mark);
    std::vector<std::string> args{"-dll=1", "-n=" + c.Name, "-f=" + c.Func};
    // ZT_TESTLIB_MARK is what makes ZtTestEntry append "called\n"; the failing cases check that
    // the mark stays missing.
    Result r = RunProgramFile(helper, args, dir, {"ZT_TESTLIB_MARK=" + mark});
    EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Name << " " << c.Func;
    auto lines = Lines(r.Out);
    ASSERT_GE(lines.size(), 3u) << r.Out;
    // The first log line repeats argv joined by single spaces, with the helper's path first.
    EXPECT_EQ(lines[0], "Cmd = " + helper + " -dll=1 -n=" + c.Name + " -f=" + c.Func);
    EXPECT_EQ(lines[1], "Begin run dll (" + c.Loaded + ")->(" + c.Func + ")");
    if (c.Failure.empty()) {
      EXPECT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2], "End run dll.");
      EXPECT_EQ(ReadFile(mark), "called\n");
    } else {
      ASSERT_EQ(lines.size(), 4u) << r.Out;
      EXPECT_EQ(lines[2], "Error on action : \r");
      // The library name shown is the resolved one: surrounding backslashes are dropped and a bare
      // name is given the helper's folder.
      EXPECT_EQ(lines[3], "EBaseFuncError : Error on CallSimpleFunction; DLLName: " + c.Loaded +
                              "; FuncName: " + c.Func + "; " + c.Failure);
      EXPECT_FALSE(fs::exists(mark));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// run

namespace {

// Splits the probe's record at NUL bytes: the working folder first, then each argument. Text after
// the last NUL is dropped, and a missing file gives an empty vector.
std::vector<std::string> ProbeRecord(const std::string& file) {
  std::string rec = ReadFile(file);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t p; (p = rec.find('\0', start)) != std::string::npos; start = p + 1) parts.push_back(rec.substr(start, p - start));
  return parts;  // working folder, then the arguments
}

}  // namespace

TEST(ZtHelperRun, ArgumentsAndWorkingFolder) {
  TempDir dir;
  // The probe path contains spaces, so the quoting of -exe and of the arguments matters.
  std::string helper = dir / "ZtHelper", probe = dir / "probe dir/my probe", rec = dir / "rec";
  fs::copy_file(kHelper, helper);
  fs::create_directories(dir / "probe dir");
  fs::create_directories(dir / "work");
  fs::copy_file(kProbe, probe);
  // Without -dir the started program inherits the helper's working folder, which is the test's
  // own.
  const std::string here = fs::current_path().string();
  // %ZT_TEST_VALUE% is replaced from the environment, while the undefined reference stays as
  // written.
  WriteFile(dir / "params.txt", "--from-file \"%ZT_TEST_VALUE%\" %ZT_UNDEFINED_X%\n");
  struct Case {
    std::vector<std::string> Args;
    std::string Cwd;
    std::vector<std::string> ProbeArgs;
  } cases[] = {
      {{"-prm=a \"b c\" \"say \\\"hi\\\"\" 'q'"}, here, {"a", "b c", "say \"hi\"", "'q'"}},
      {{"-prm=a", "-prm=b"}, here, {"b"}},
      {{"-prm= /S"}, here, {"/S"}},
      {{"-prm=\" x \""}, here, {"x"}},
      {{"-prmfile=" + (dir / "params.txt")}, here, {"--from-file", "v a l", "%ZT_UNDEFINED_X%"}},
      {{"-prm=old", "-prmfile=" + (dir / "params.txt"), "-prm=new"}, here, {"new"}},
      {{"-dir=" + (dir / "work")}, dir / "work", {}},
      {{"-dir= Current "}, dir.Path(), {}},
      {{"-dir=current", "-prm=x"}, dir.Path(), {"x"}},
  };
  // The cases cover quoting and escaping in -prm, a later -prm or -prmfile replacing an earlier
  // one, values trimmed of spaces and outer quotes, and "current" (in any letter case and with
  // spaces) meaning the helper's folder.
  for (const auto& c : cases) {
    fs::remove(rec);
    // The -exe value is quoted to check that the quotes are removed before the program is started.
    std::vector<std::string> args{"-run", "-exe=\"" + probe + "\"", "-wait=0"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    // Without a folder the program runs where the helper runs; "current" is the helper's folder.
    Result r = RunProgramFile(helper, args, dir, {"ZT_PROBE_OUT=" + rec, "ZT_TEST_VALUE=v a l"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "ok\n") << c.Args[0];
    auto got = ProbeRecord(rec);
    ASSERT_FALSE(got.empty()) << c.Args[0];
    EXPECT_EQ(got[0], c.Cwd) << c.Args[0];
    // got[0] is the folder; the rest must equal the expected arguments exactly.
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), c.ProbeArgs) << c.Args[0];
  }
  // extexe: a program name relative to the helper's folder.
  fs::remove(rec);
  // With -extexe a relative program name is taken from the helper's folder, while the working
  // folder stays the test's own.
  Result r = RunProgramFile(helper, {"-run", "-exe=probe dir/my probe", "-extexe", "-wait", "-prm=1"}, dir,
                            {"ZT_PROBE_OUT=" + rec});
  EXPECT_EQ(r.Out, "ok\n");
  EXPECT_EQ(ProbeRecord(rec), (std::vector<std::string>{fs::current_path().string(), "1"}));
}

// The helper itself always exits with 0; the result is the word on stdout. The cases show that
// -checkexit without -wait reports 0, and that a missing program with -checkexit also reports 0
// rather than an error.
TEST(ZtHelperRun, ResultWordsAndExitCodes) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  // A FIFO lets a probe started with ZT_PROBE_WAIT block until the test releases it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    bool Blocks;  // the program waits on the FIFO until the test lets it go
    std::string Out;
  } cases[] = {
      {{"-exe=" + kProbe, "-wait", "-checkexit"}, {"ZT_PROBE_EXIT=0"}, false, "ExitCode=0\n"},
      {{"-exe=" + kProbe, "-wait", "-checkexit"}, {"ZT_PROBE_EXIT=7"}, false, "ExitCode=7\n"},
      // Exit statuses have 8 bits here: 259 arrives as 3 and does not look like "still running".
      {{"-exe=" + kProbe, "-wait", "-checkexit"}, {"ZT_PROBE_EXIT=259"}, false, "ExitCode=3\n"},
      {{"-exe=" + kProbe, "-wait", "-checkexit"}, {"ZT_PROBE_SIGNAL=9"}, false, "ExitCode=137\n"},
      {{"-exe=" + kProbe, "-wait"}, {"ZT_PROBE_EXIT=7"}, false, "ok\n"},
      {{"-exe=" + kProbe, "-checkexit"}, {"ZT_PROBE_WAIT=" + fifo, "ZT_PROBE_EXIT=5"}, true, "ExitCode=0\n"},
      {{"-exe=" + kProbe}, {"ZT_PROBE_WAIT=" + fifo}, true, "ok\n"},
      {{"-exe=" + (dir / "missing"), "-prm=a b", "-wait"}, {}, false,
       "error\n No such file or directory (Error create process (" + (dir / "missing") + ")(a b): 2)\n"},
      {{"-exe=" + (dir / "missing"), "-checkexit"}, {}, false, "ExitCode=0\n"},
      {{"-exe=" + kProbe, "-dir=" + (dir / "nodir"), "-wait"}, {}, false,
       "error\n No such file or directory (Error create process (" + kProbe + ")(): 2)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-run"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    Result r = RunHelper(args, dir, c.Env);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, c.Out) << c.Args[0] << " " << (c.Env.empty() ? "" : c.Env[0]);
    // Opening for writing blocks until the probe has the FIFO open for reading. Closing it then
    // gives the probe end of file, so no probe from this case is left waiting when the next case
    // runs.
    if (c.Blocks) {
      // The program still runs; opening the FIFO for writing and closing it lets it end.
      int fd = open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
}

TEST(ZtHelperRun, ElevatedStart) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Without root, a present pkexec or sudo would prompt, so the test skips. Otherwise PATH is
  // limited to the test folder, so no elevation tool is found and the helper reports errno 2.
  if (geteuid() != 0) {
    bool tool = system("command -v pkexec >/dev/null 2>&1 || command -v sudo >/dev/null 2>&1") == 0;
    if (tool) GTEST_SKIP() << "elevation would ask for a password";
    Result r = RunHelper({"-run", "-exe=" + kProbe, "-admin"}, dir, {"PATH=" + dir.Path()});
    EXPECT_EQ(r.Out, "error\n No such file or directory (Error admin-execute (" + kProbe + ")(): 2)\n");
    return;
  }
  // With the rights already there the program starts directly, as an elevated start would.
  Result r = RunHelper({"-run", "-exe=" + kProbe, "-admin", "-wait", "-checkexit"}, dir, {"ZT_PROBE_EXIT=9"});
  EXPECT_EQ(r.Out, "ExitCode=9\n");
  // Without -wait, the admin path reports 259 for a program still running, unlike the plain run
  // path.
  r = RunHelper({"-run", "-exe=" + kProbe, "-admin", "-checkexit"}, dir, {"ZT_PROBE_WAIT=" + fifo});
  EXPECT_EQ(r.Out, "ExitCode=259\n");
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  // A missing program under -admin is reported as an admin-execute error, not a create-process
  // error.
  r = RunHelper({"-run", "-exe=" + (dir / "missing"), "-admin"}, dir);
  EXPECT_EQ(r.Out, "error\n No such file or directory (Error admin-execute (" + (dir / "missing") + ")(): 2)\n");
}

// ---------------------------------------------------------------------------------------------
// chklock, unlock, chkdel

TEST(ZtHelperLocks, CheckLocksReportsHoldingProcesses) {
  TempDir dir;
  // The process id in the name keeps the file name unique, which matters for the mask cases.
  const std::string heldName = "held" + std::to_string(getpid()) + ".dat";
  std::string held = dir / heldName, freeFile = dir / "free.dat";
  WriteFile(held, "held");
  WriteFile(freeFile, "free");
  // A library name no other process has loaded, so the mask below finds only this holder.
  std::string libName = "libztmap" + std::to_string(getpid()) + "x.so", lib = dir / libName;
  fs::copy_file(kTestLib, lib);
  // A list file with blank lines and padded names. Given without "@" it is just a file name and
  // gives nolock.
  WriteFile(dir / "list.txt", "\n  " + held + "  \n");
  // Holders run from a private copy of the probe: no other process has that file open.
  std::string probe = dir / ProbeName();
  fs::copy_file(kProbe, probe);
  Holder fileHolder(held, {}, probe);
  WriteFile(dir / "other.dat", "other");
  // This holder keeps other.dat open and maps lib, so lib is held only through the mapping.
  Holder libHolder(dir / "other.dat", lib, probe);
  ASSERT_TRUE(fileHolder.Ready());
  ASSERT_TRUE(libHolder.Ready());
  // A found lock prints "lock", one line per process as a space, the name and "\r\n", then an
  // empty line.
  const std::string lockName = "lock\n " + ProbeName() + "\r\n\n";
  struct Case {
    std::vector<std::string> Args;
    // The cases show that ';' does not separate names, that commas with spaces do, and that a
    // missing list file is ignored. They also show that masks with ? and [] match, that masks are
    // case sensitive, and that -out=NO prints only the word.
    std::string Out;
  } cases[] = {
      {{"-in=" + held}, lockName},
      {{"-in=" + held, "-extout"}, "lock\n " + probe + "\r\n\n"},
      {{"-in=" + (dir / "list.txt")}, "nolock\n"},
      {{"-in="}, "nolock\n"},
      {{"-in=" + held + ";" + freeFile}, "nolock\n"},
      {{"-in=" + freeFile + " , @" + (dir / "list.txt")}, lockName},
      {{"-in=@" + (dir / "missing.txt")}, "nolock\n"},
      {{"-in=" + lib}, lockName},
      {{"-in=libztmap" + std::to_string(getpid()) + "?.s[a-o]"}, lockName},
      {{"-in=LIBZTMAP" + std::to_string(getpid()) + "X.SO"}, "nolock\n"},
      // The holder's own program file is not one of the files it holds.
      {{"-in=" + probe}, "nolock\n"},
      {{"-in=" + held, "-out=NO"}, "lock\n"},
      {{"-in=" + held, "-out= Console "}, lockName},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-chklock"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    Result r = RunHelper(args, dir);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, c.Out) << c.Args[0];
  }
  // The list into a file, exactly, with nothing else on the console.
  Result r = RunHelper({"-chklock", "-in=" + held, "-out=" + (dir / "result.txt")}, dir);
  EXPECT_EQ(r.Out, "lock\n");
  EXPECT_EQ(ReadFile(dir / "result.txt"), " " + ProbeName() + "\r\n");
  // extin: names relative to the helper's folder.
  std::string helper = dir / "ZtHelper";
  fs::copy_file(kHelper, helper);
  // -extin prefixes the helper's folder (dir) to a bare name, and without it the bare name works
  // as a mask.
  r = RunProgramFile(helper, {"-chklock", "-in=" + heldName, "-extin"}, dir);
  EXPECT_EQ(r.Out, lockName);
  r = RunProgramFile(helper, {"-chklock", "-in=" + heldName}, dir);  // no folder part: a name mask
  EXPECT_EQ(r.Out, lockName);
}

TEST(ZtHelperLocks, NeverReportsItself) {
  TempDir dir;
  // A uniquely named copy of the helper, looking for a library that it has loaded itself.
  std::string helper = dir / ("ZtHelperSelf" + std::to_string(getpid()));
  fs::copy_file(kHelper, helper);
  std::string libc;
  // The loop keeps the last mapped line naming libc.so and takes its path from the first '/'.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (auto p = line.find('/'); p != std::string::npos && line.find("/libc.so") != std::string::npos) libc = line.substr(p);
  ASSERT_FALSE(libc.empty());
  Result r = RunProgramFile(helper, {"-chklock", "-in=" + libc, "-extout"}, dir);
  // The helper maps libc itself, yet its own path must not appear in the -extout list.
  EXPECT_EQ(r.Out.find(helper), std::string::npos);
  // The test process also maps libc, so the result must still begin with "lock".
  EXPECT_EQ(r.Out.rfind("lock\n", 0), 0u) << "this test process holds libc itself";
}

TEST(ZtHelperLocks, UnlockEndsHoldersAndLogsEach) {
  TempDir dir;
  std::string held = dir / "held.dat", lib = dir / "libztunlock.so";
  WriteFile(held, "held");
  fs::copy_file(kTestLib, lib);
  Holder fileHolder(held);
  Holder libHolder(lib, lib);
  ASSERT_TRUE(fileHolder.Ready());
  ASSERT_TRUE(libHolder.Ready());
  pid_t pid1 = fileHolder.Pid(), pid2 = libHolder.Pid();
  // Both holders run kProbe directly, so the log names kProbe. Afterwards the recheck must find
  // nothing left.
  Result r = RunHelper({"-unlock", "-in=" + held + "," + lib}, dir);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "nolock\n");
  auto err = Lines(r.Err);
  // Both lists are sorted because the order in which the holders are ended is not fixed.
  std::sort(err.begin(), err.end());
  std::vector<std::string> expected{"End process " + std::to_string(pid1) + " (" + kProbe + "): ended",
                                    "End process " + std::to_string(pid2) + " (" + kProbe + "): ended"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(err, expected);
  // The holders' wait statuses must show the helper ended them with SIGKILL.
  int s1 = fileHolder.Release(), s2 = libHolder.Release();
  EXPECT_TRUE(WIFSIGNALED(s1) && WTERMSIG(s1) == SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(s2) && WTERMSIG(s2) == SIGKILL);
  // Nothing held and nothing named: no process is touched.
  for (std::string in : {"-in=" + held, std::string("-in=")}) {
    r = RunHelper({"-unlock", in}, dir);
    EXPECT_EQ(r.Out, "nolock\n");
    EXPECT_EQ(r.Err, "");
  }
}

TEST(ZtHelperLocks, CheckDeleteRestoresFilesAndCleansUp) {
  TempDir dir;
  std::string tmp = dir / "tmp";
  fs::create_directory(tmp);
  std::string f1 = dir / "one.dat", f2 = dir / "two.dat", f3 = dir / "three.dat";
  WriteFile(f1, "one");
  WriteFile(f2, "two");
  WriteFile(f3, "three");
  // A mode other than the usual default, so a restore that loses the mode would show.
  chmod(f1.c_str(), 0640);
  struct stat before{};
  stat(f1.c_str(), &before);
  // After every run, each file's contents must be intact, f1's mode and modification second
  // unchanged, and the helper's temporary folder empty again.
  auto check = [&](const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> all{"-chkdel"};
    all.insert(all.end(), args.begin(), args.end());
    Result r = RunHelper(all, dir, {"TMPDIR=" + tmp});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, out) << args[0];
    EXPECT_EQ(ReadFile(f1), "one");
    EXPECT_EQ(ReadFile(f2), "two");
    EXPECT_EQ(ReadFile(f3), "three");
    struct stat after{};
    stat(f1.c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(fs::is_empty(tmp)) << "temporary folder left behind";
  };
  check({"-in=" + f1 + "," + f2 + "," + f3}, "nolock\n");
  // The same file named twice must still be restored once and correctly.
  check({"-in=" + f1 + "," + f1}, "nolock\n");
  check({"-in=" + (dir / "missing")}, "nolock\n");
  check({"-in="}, "nolock\n");
  {
    Holder holder(f2);
    ASSERT_TRUE(holder.Ready());
    // One held file makes the whole list "lock", while the free files are still restored.
    check({"-in=" + f1 + "," + f2 + "," + f3}, "lock\n");
    // With -chkdel the -out file is not written; the check after the blocks confirms it does not
    // exist.
    check({"-in=" + f2, "-out=" + (dir / "res.txt")}, "lock\n");
  }
  {
    // A held file mapped as a library counts the same way.
    std::string lib = dir / "libztdel.so";
    fs::copy_file(kTestLib, lib);
    Holder holder(f3, lib);
    ASSERT_TRUE(holder.Ready());
    // The library is held only by being mapped; it gives "lock" and must still exist afterwards.
    Result r = RunHelper({"-chkdel", "-in=" + f1 + "," + lib}, dir, {"TMPDIR=" + tmp});
    EXPECT_EQ(r.Out, "lock\n");
    EXPECT_TRUE(fs::exists(lib));
  }
  EXPECT_FALSE(fs::exists(dir / "res.txt"));
}
