/*
 * Implements the installer helper's command line. ParseParams reads the first argument as the
 * operation switch and the later switches as fields of FInfo. ExecuteOperation then hands FInfo to
 * the lock, delete, run and test routines. Run is the entry point: it shows help, reports parse
 * errors and catches every exception, so the process ends with 0 or 1. Around it sit Windows-style
 * command-line splitting and joining, Pascal-style integer parsing, %NAME% expansion, and output
 * helpers. The helpers put time-stamped lines on stdout, diagnostics on stderr, and results on the
 * console or in a file replaced in one rename.
 */
#include "installer-helper/CmdExecutor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "installer-helper/BaseFunc.h"
#include "installer-helper/FileLockOps.h"
#include "installer-helper/RunOps.h"
#include "platform/Paths.h"

namespace korvel::zthelper {

// ---------------------------------------------------------------------------------------
// Text helpers

bool TryStrToInt(const std::string& text, int32_t& out) {
  // Accepts an optional sign, then a "$" or "0x" hex prefix, then digits. The sign must come
  // first, so "-$10" gives -16 and "$-10" fails.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Nothing after the sign or prefix ("", "-", "$", "0x") is not a number.
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * base + d;
    // The cap keeps v far below int64 overflow, since each step multiplies by at most 16.
    // "2147483648" still passes here, so "-2147483648" can become INT32_MIN below.
    if (v > 0x100000000LL) return false;
  }
  if (negative) v = -v;
  // Hexadecimal texts may give the full 32-bit pattern, as they do in Pascal.
  if (base == 16 && v > INT32_MAX && v <= 0xFFFFFFFFLL) v -= 0x100000000LL;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool SplitSwitch(const std::string& argument, std::string& stripped, std::string& key, std::string& value) {
  stripped.clear();
  // Only arguments starting with '-' or '/' are switches. For others, key and value keep their
  // earlier contents and only stripped is cleared.
  if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return false;
  // Every leading '-' and '/' goes, so "--/run" and "/run" both give the key "run". The key is
  // split at the first '=' and is not trimmed.
  size_t p = argument.find_first_not_of("-/");
  stripped = p == std::string::npos ? std::string() : argument.substr(p);
  size_t eq = stripped.find('=');
  if (eq == std::string::npos) {
    key = stripped;
    value.clear();
    return true;
  }
  key = stripped.substr(0, eq);
  std::string raw = stripped.substr(eq + 1);
  // A value enclosed in double quotes keeps its inner spaces. Any other value is trimmed, so -in="
  // a " gives " a " and -in= a  gives "a".
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
    value = raw.substr(1, raw.size() - 2);
  else
    value = Trim(raw);
  return true;
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> out;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0, n = text.size();
  while (true) {
    while (i < n && isBlank(text[i])) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    // Inside quotes, blanks belong to the word. Outside quotes, a blank ends it.
    while (i < n && (quoted || !isBlank(text[i]))) {
      char c = text[i];
      if (c == '\\') {
        size_t run = 0;
        while (i < n && text[i] == '\\') ++run, ++i;
        // Backslashes matter only before a quote. Example: three backslashes and a quote give one
        // backslash and a literal quote; two backslashes and a quote give one backslash, and the
        // quote toggles quoting.
        if (i < n && text[i] == '"') {
          word.append(run / 2, '\\');
          if (run % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(run, '\\');
        }
        // After an even run the quote is not consumed, so the next pass handles it as a quote
        // toggle.
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote stands for one literal quote and does not end the
        // quoting.
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          word += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word += c;
      ++i;
    }
    // A quoted empty argument ("") still yields an empty word.
    out.push_back(std::move(word));
  }
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t a = 0; a < args.size(); ++a) {
    const std::string& s = args[a];
    if (a) out += ' ';
    // Only non-empty words without blanks or quotes go unquoted. Everything else is quoted so that
    // SplitCommandLine gives it back unchanged.
    if (!s.empty() && s.find_first_of(" \t\r\n\"") == std::string::npos) {
      out += s;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : s) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Backslashes before a quote are doubled and one more escapes the quote, so a"b becomes
        // "a\"b".
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

std::string ExpandEnvironmentRefs(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    // An unmatched '%' copies the rest of the text unchanged.
    size_t close = text.find('%', i + 1);
    if (close == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    std::string name = text.substr(i + 1, close - i - 1);
    // An empty name ("%%") is never looked up and stays as written.
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    if (v) {
      out += v;
      i = close + 1;
    } else {
      // Not a defined name: keep the percent sign; the closing one may open the next reference.
      out += '%';
      out.append(text, i + 1, close - i - 1);
      // Example: in "50% of %HOME%", when no variable " of " is set, "50% of " is copied and
      // scanning resumes at the '%' before HOME, which is then replaced.
      i = close;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Output

namespace {

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  // Day, month and year come before the time, all zero-padded, followed by a space. The buffer
  // holds the 22 characters with room to spare.
  std::snprintf(buf, sizeof(buf), "[%02d:%02d:%04d %02d:%02d:%02d] ", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Only ASCII letters are lowered, enough for the target keywords compared below.
std::string LowerCase(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

void WriteLine(const std::string& text) {
  std::cout << text << '\n';
  // Flushed per line so that each line leaves the process at once, even when stdout is a pipe.
  std::cout.flush();
}

void WriteLogLine(const std::string& text) { WriteLine(TimeStamp() + text); }

void WriteDiagLine(const std::string& text) {
  std::cerr << TimeStamp() << text << '\n';
  std::cerr.flush();
}

void WriteResult(const std::string& target, const std::string& text) {
  // The target is compared trimmed and case-insensitively: empty or "console" prints, "no"
  // discards. Any other value is used untrimmed as the file name.
  std::string t = LowerCase(Trim(target));
  if (t.empty() || t == "console") {
    WriteLine(text);
    return;
  }
  if (t == "no") return;
  // A new file with exactly the text: written beside the target, then renamed over it.
  std::string tmp = target + ".tmpXXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw EInOutError("Can't create file \"" + target + "\": " + std::strerror(errno));
  // The umask can only be read by setting it, so it is set to 0 and restored at once.
  mode_t mask = umask(0);
  umask(mask);
  // mkstemp creates the file with mode 0600. This gives the permissions an ordinary file creation
  // would have had.
  fchmod(fd, 0666 & ~mask);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried. Short writes continue from where they stopped.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = errno;
      close(fd);
      unlink(name.data());
      throw EInOutError("Can't write file \"" + target + "\": " + std::strerror(err));
    }
    done += static_cast<size_t>(w);
  }
  // If close fails, the rename is skipped. Either failure reports its errno and removes the
  // temporary file, leaving the target untouched.
  if (close(fd) != 0 || rename(name.data(), target.c_str()) != 0) {
    int err = errno;
    unlink(name.data());
    throw EInOutError("Can't write file \"" + target + "\": " + std::strerror(err));
  }
}

const std::vector<std::string>& HelpLines() {
  // The help text is built once on first use and lives until the program ends.
  static const std::string kSep(64, '=');
  static const std::string kBlank18(18, ' ');
  static const std::vector<std::string> kLines = {
      "",
      "ZtHelper: helper for installer",
      "",
      kSep,
      " run dll:  ZtHelper -dll[=FunctionType(int)] -n=FileName -f=FunctionName ",
      kBlank18,
      "  -dll[=...]      Perform dll call of given type",
      "  FunctionType    Integer, representing type of function to call; ",
      "                   1: type = procedure; stdcall; ",
      "                   other: not supported",
      "  -n              File name of dll",
      "  -f              Function name",
      "",
      kSep,
      " check locks:  ZtHelper -chklock -in=(<file1;file2;...>|@<InFileName>) -out=OutFileName -extin -extout",
      kBlank18,
      "  -chklock        Find for file(s) <file1>, <file2>... or list of files in file <InFileName> ",
      "                  the list of process that locks this file(files).",
      "                  Return: nolock/error/lock with <list> of process in file or console.",
      "  -in             List of files or after symbol \"@\" text file <InFileName> with list of files",
      "  -out            Output file name OutFileName, if empty then console",
      "  -extin          Option: extend in file names with local dir name",
      "  -extout         Option: extend out file names with local dir name",
      "",
      kSep,
      " try unlock and check locks:",
      "                ZtHelper -unlock -in=(<file1;file2;...>|@<InFileName>) -out=OutFileName ",
      kBlank18,
      "  -unlock         Find for file(s) <file1>, <file2>... or list of files in file <InFileName> ",
      "                  the list of process that locks this file(files),",
      "                  try to kill the processes and then perform check again.",
      "                  Return: nolock/error/lock with <list> of process in file or console.",
      "  -in             List of files or after symbol \"@\" text file <InFileName> with list of files",
      "  -out            Output file name OutFileName, if empty then console",
      "  -extin          Option: extend in file names with local dir name",
      "  -extout         Option: extend out file names with local dir name",
      "",
      kSep,
      " check delete:  ZtHelper -chkdel -in=(<file1;file2;...>|@<InFileName>) -out=OutFileName ",
      kBlank18,
      "  -chkdel         Try delete file(s) <file1>, <file2>... or list of files in file <InFileName>, ",
      "                  then restore from backup.",
      "                  Return: nolock/error/lock",
      "  -in             List of files or after symbol \"@\" text file <InFileName> with list of files",
      "  -out            Output file name OutFileName, if empty then console",
      "  -extin          Option: extend in file names with local dir name",
      "  -extout         Option: extend out file names with local dir name",
      "",
      kSep,
      " run exe:  ZtHelper -run -exe=<ExeFileName> -prm=<Params> -prmfile=<FileName> -dir=<WorkDir> -wait -extexe",
      kBlank18,
      "  -run            Run executable.",
      "                  Return: ok/error",
      "  -exe            Exe file name.",
      "  -prm            Parameters of command line.",
      "  -prmfile        Parameters of command line in text file.",
      "  -dir            Working dir. Special value 'current' = CurrentDir",
      "  -wait           Option: wait till end of programm (or don't wait, if not exists).",
      "  -extexe         Option: extend exe file name with currrent path.",
      "  -admin          Option: run with administrative privileges (elevation).",
      "  -checkexit      Option: return exit code in form: ExitCode=123.",
      "",
      kSep,
      " some tests:  ZtHelper -test=<Mode>",
      kBlank18,
      "  -test=1         Run first of tests.",
      "",
      kSep,
      "",
  };
  return kLines;
}

void ShowHelp() {
  for (const auto& line : HelpLines()) WriteLine(line);
}

// ---------------------------------------------------------------------------------------
// Path helpers

std::string HelperFolder() { return platform::ExeDir(); }

bool IsAbsolutePath(const std::string& name) {
  // A leading slash or backslash, or a colon anywhere, counts as absolute.
  return !name.empty() && (name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos);
}

// Returns the name unchanged.
std::string ExpandToLongName(const std::string& name) { return name; }

std::string MakeAbsoluteName(const std::string& name) {
  if (IsAbsolutePath(name)) return name;
  // Relative names are resolved against the helper's executable folder, not the current directory.
  return ExpandToLongName(HelperFolder() + "/" + name);
}

// ---------------------------------------------------------------------------------------
// The program frame

TCmdExecutor::TCmdExecutor(std::vector<std::string> args, std::string commandLine)
    : FArgs(std::move(args)), FCommandLine(std::move(commandLine)) {}

namespace {

std::string ReadParamsFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  // The file is read whole and byte for byte. Failure to open throws EFOpenError, which
  // ParseParams passes on and Run catches.
  if (!f) throw EFOpenError("Unable to open file \"" + name + "\": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw EInOutError("Can't read file \"" + name + "\"");
  return ss.str();
}

}  // namespace

bool TCmdExecutor::ParseParams() {
  // Resets every field, so each parse starts from defaults.
  FInfo = TCMDInfo{};
  std::string stripped, key, value;
  const std::string& first = FArgs.empty() ? std::string() : FArgs[0];
  // The key is cleared when the first argument is not a switch, because SplitSwitch then leaves it
  // untouched.
  if (!SplitSwitch(first, stripped, key, value)) key.clear();
  static const struct { const char* Key; TOpType Op; } kOps[] = {
      {"dll", otRunDLL}, {"chklock", otCheckLocks}, {"unlock", otUnLockFiles},
      {"chkdel", otCheckDelete}, {"run", otRunExe}, {"test", otTest}};
  for (const auto& op : kOps)
    if (key == op.Key) FInfo.OpType = op.Op;
  if (FInfo.OpType == otNone) {
    FErrorText = "Invalid param[1]:" + first;
    return false;
  }
  if (FInfo.OpType == otRunDLL) {
    int32_t v = 0;
    // Only function type 1 is accepted, written in any form TryStrToInt reads ("1", "$1", "0x1").
    // -n and -f are not checked here: CallSimpleFunction rejects blank names.
    if (!TryStrToInt(value, v) || v != 1) {
      FErrorText = "Invalid value for key 'dll': " + value;
      return false;
    }
    FInfo.FuncType = v;
    if (FArgs.size() < 3) {
      FErrorText = "Invalid param count (<3)";
      return false;
    }
  } else if (FInfo.OpType == otTest) {
    FInfo.FuncType = 0;
    // -test without a value selects mode 0.
    if (!value.empty() && !TryStrToInt(value, FInfo.FuncType)) {
      FErrorText = "Invalid value for key '" + key + "': " + value;
      return false;
    }
  }
  for (size_t i = 1; i < FArgs.size(); ++i) {
    // Non-switch arguments and unknown keys are skipped silently. A repeated key keeps its last
    // value.
    if (!SplitSwitch(FArgs[i], stripped, key, value)) continue;
    if (key == "n") FInfo.DllName = value;
    else if (key == "f") FInfo.FuncName = value;
    else if (key == "in") FInfo.InFiles = value;
    else if (key == "out") FInfo.OutTarget = value;
    else if (key == "extin") FInfo.ExtIn = true;
    else if (key == "extout") FInfo.ExtOut = true;
    else if (key == "extexe") FInfo.ExtExe = true;
    else if (key == "exe") FInfo.ExeName = value;
    else if (key == "dir") FInfo.WorkDir = value;
    else if (key == "prm") FInfo.Params = value;
    else if (key == "prmfile") FInfo.Params = ExpandEnvironmentRefs(ReadParamsFile(value));
    else if (key == "wait") FInfo.Wait = true;
    else if (key == "admin") FInfo.Admin = true;
    else if (key == "checkexit") FInfo.CheckExit = true;
  }
  return true;
}

int TCmdExecutor::Run() {
  try {
    // Help applies only when "-?" or "/?" is the sole argument. Among other arguments it fails as
    // an unknown operation.
    if (FArgs.empty() || (FArgs.size() == 1 && (FArgs[0] == "-?" || FArgs[0] == "/?"))) {
      ShowHelp();
      return 0;
    }
    if (!ParseParams()) {
      WriteLogLine("");
      WriteLogLine(FErrorText);
      WriteLogLine("Help available by switch \"/?\"");
      return 1;
    }
    ExecuteOperation();
    return 0;
  } catch (...) {
    std::string cls, msg;
    CurrentExceptionInfo(cls, msg);
    // Logging can itself throw. This inner guard keeps Run returning 1 instead of letting the
    // exception escape.
    try {
      WriteLogLine("Error on action : \r\n" + cls + " : " + msg);
    } catch (...) {
    }
    return 1;
  }
}

void TCmdExecutor::ExecuteOperation() {
  switch (FInfo.OpType) {
    case otRunDLL: RunDll(); break;
    case otCheckLocks:
      CheckLocks(FInfo.InFiles, FInfo.OutTarget, FInfo.ExtIn, FInfo.ExtOut, FErrorText);
      break;
    case otUnLockFiles:
      UnlockFiles(FInfo.InFiles, FInfo.OutTarget, FInfo.ExtIn, FInfo.ExtOut, FErrorText);
      break;
    case otCheckDelete: CheckDelete(FInfo.InFiles, FInfo.OutTarget, FInfo.ExtIn, FErrorText); break;
    case otRunExe: {
      // The exit code RunProgram reports is not used here.
      uint32_t exitCode = 0;
      RunProgram(FInfo, exitCode);
      break;
    }
    case otTest: OwnTest(); break;
    // Unreachable after a successful ParseParams, which rejects otNone.
    case otNone: break;
  }
}

void TCmdExecutor::RunDll() {
  WriteLogLine("Cmd = " + FCommandLine);
  // Backslashes enclosing the name are removed.
  FInfo.DllName = StripEnclosingChar(FInfo.DllName, '\\');
  // A name with no ':', '\' or '/' is taken from the helper's folder. Otherwise dlopen would
  // search the library path. Names with a slash go to dlopen as paths.
  if (FInfo.DllName.find_first_of(":\\/") == std::string::npos)
    FInfo.DllName = HelperFolder() + "/" + FInfo.DllName;
  WriteLogLine("Begin run dll (" + FInfo.DllName + ")->(" + FInfo.FuncName + ")");
  CallSimpleFunction(FInfo.DllName, FInfo.FuncName);
  WriteLogLine("End run dll.");
}

void TCmdExecutor::OwnTest() {
  WriteLogLine("Begin own test.");
  // Creates a temporary folder and deletes it again. FuncType is not consulted.
  std::string dir = MakeTempDir("ChkDel");
  WriteLine("sTempDir = " + dir);
  DeleteFolderTree(dir);
  WriteLogLine("End own test.");
}

}  // namespace korvel::zthelper
