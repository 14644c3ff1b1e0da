/*
 * Runs external programs and captures their combined output, expands %name% placeholders in text,
 * finds user folders, module paths and the kind of storage a path is on, reads INI values and
 * lists installed browser extensions from their JSON files. Environment placeholders go through
 * ExpandEnvText and LookupEnvironment. ExpandConfigVar handles the fixed variable names and hands
 * any other name to ExpandEnvText. ListBrowserExtensions expands the same kind of placeholders in
 * folder paths, so an %AppData% folder resolves through the environment fallbacks even when no
 * such variable is set. The helpers in the unnamed namespace hold no shared state beyond
 * function-local statics.
 */
#include "common/Qn_SysTools.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/Qn_FileUtils.h"
#include "common/Qn_JSONUtils.h"
#include "platform/Paths.h"
#include "platform/TextBasics.h"

// Declared here because LookupEnvironment scans it and RunCommand passes it to the child as its
// environment.
extern char** environ;

namespace korvel {

namespace {

// The name's position in this array is compared with the cvp constants in ExpandConfigVar, so this
// order has to agree with them; a name whose position matches no case there is looked up as an
// environment variable.
const char* const kConfigVarNames[] = {"PID",         "Date",        "Time",      "DateTime", "ExeName",
                                       "MachineName", "LibName",     "FullExeName", "FullLibName",
                                       "Documents",   "Library",     "Public",    "Downloads"};

// Text after the last '/', or the whole path when there is none: "/usr/lib/libx.so" gives
// "libx.so".
std::string FileNameOf(const std::string& path) {
  const auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// "/usr/bin/app" gives "/usr/bin", "/app" gives "/" and "app" gives an empty text.
std::string FolderOf(const std::string& path) {
  const auto pos = path.rfind('/');
  if (pos == std::string::npos) return {};
  return pos == 0 ? std::string("/") : path.substr(0, pos);
}

// Only the last dot counts, and a leading dot is kept: "lib.so.1" gives "lib.so", ".profile" stays
// as it is.
std::string WithoutExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

bool DirectoryExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any existing entry that is not a directory counts, including devices and pipes; stat follows
// symbolic links.
bool RegularFileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An unset variable and an empty one both give an empty text.
std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An environment variable by name without regard to case (the exact name first); the
// user folders that Windows programs know by variable stand for their XDG folders when
// the environment has no such variable.
bool LookupEnvironment(const std::string& name, std::string& value) {
  if (const char* v = std::getenv(name.c_str())) {
    value = v;
    return true;
  }
  // The name length is compared before the characters, so "Home" matches "HOME=..." but not
  // "HOMEDIR=...".
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq && static_cast<std::size_t>(eq - *e) == name.size() && strncasecmp(*e, name.c_str(), name.size()) == 0) {
      value = eq + 1;
      return true;
    }
  }
  if (platform::SameTextAscii(name, "APPDATA")) {
    value = platform::ConfigHome();
    return true;
  }
  if (platform::SameTextAscii(name, "LOCALAPPDATA")) {
    const std::string data = EnvValue("XDG_DATA_HOME");
    value = data.empty() ? platform::HomeDir() + "/.local/share" : data;
    return true;
  }
  if (platform::SameTextAscii(name, "USERPROFILE")) {
    value = platform::HomeDir();
    return true;
  }
  return false;
}

// Only left zero padding, and only up to width: Pad(7, 2) is "07", Pad(2024, 2) stays "2024".
std::string Pad(int value, int width) {
  std::string s = std::to_string(value);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

// Formats a local time with the date-time pattern letters: y year, m month (minute
// after h), d day, h hour, n minute, s second, z millisecond; quoted text is literal.
std::string FormatDateTime(const std::string& format, const tm& t, int ms) {
  static const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const kMonthLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  static const char* const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  std::string out;
  // Set after an hour field and cleared by any other letter, so in "hh:mm" the ':' keeps it set
  // and "mm" prints minutes, while in "mm/dd" "mm" prints the month.
  bool afterHour = false;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c == '"' || c == '\'') {
      // An unclosed quote takes the rest of the format as literal text.
      const auto end = format.find(c, i + 1);
      out += format.substr(i + 1, (end == std::string::npos ? format.size() : end) - i - 1);
      i = end == std::string::npos ? format.size() : end + 1;
      continue;
    }
    const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t run = 1;
    while (i + run < format.size() && std::tolower(static_cast<unsigned char>(format[i + run])) == lc) ++run;
    switch (lc) {
      case 'y':
        // One or two letters give the last two year digits: 2005 gives "05"; three or more give
        // four digits.
        out += run <= 2 ? Pad((t.tm_year + 1900) % 100, 2) : Pad(t.tm_year + 1900, 4);
        break;
      case 'm':
        if (afterHour && run <= 2) {
          out += Pad(t.tm_min, run == 1 ? 1 : 2);
        } else if (run <= 2) {
          out += Pad(t.tm_mon + 1, static_cast<int>(run));
        } else {
          out += run == 3 ? kMonthShort[t.tm_mon] : kMonthLong[t.tm_mon];
        }
        break;
      case 'd':
        if (run <= 2) out += Pad(t.tm_mday, static_cast<int>(run));
        else out += run == 3 ? kDayShort[t.tm_wday] : kDayLong[t.tm_wday];
        break;
      case 'h': out += Pad(t.tm_hour, run == 1 ? 1 : 2); break;
      case 'n': out += Pad(t.tm_min, run == 1 ? 1 : 2); break;
      case 's': out += Pad(t.tm_sec, run == 1 ? 1 : 2); break;
      case 'z': out += Pad(ms, run >= 3 ? 3 : 1); break;
      // Letters without a meaning and other characters are copied unchanged, so '_' in
      // "yyyymmdd_hhnnss" stays.
      default: out.append(run, c); break;
    }
    if (lc == 'h') afterHour = true;
    else if (std::isalpha(static_cast<unsigned char>(lc))) afterHour = false;
    i += run;
  }
  return out;
}

std::string FormatNow(const std::string& format) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // Whole milliseconds of the current second, from 0 to 999.
  return FormatDateTime(format, local, static_cast<int>(now.tv_nsec / 1000000));
}

// FullExeName and FullLibName: a format beginning with "Dir" gives the folder, with a
// trailing delimiter when the fourth character is one.
std::string FolderForm(const std::string& fileName, const std::string& format) {
  if (format.size() < 3 || strncasecmp(format.c_str(), "Dir", 3) != 0) return fileName;
  const std::string folder = FolderOf(fileName);
  // For "/usr/bin/app", "Dir/" gives "/usr/bin/" and "Dir" gives "/usr/bin"; the root folder is
  // not given a second '/'. Without a "Dir" format the full name is the result.
  if (format.size() > 3 && (format[3] == '\\' || format[3] == '/')) return folder == "/" ? folder : folder + "/";
  return folder;
}

std::string LinkMapName(void* handle) {
  link_map* map = nullptr;
  // Empty when dlinfo fails or the link map carries no name.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

// Moves a descriptor above the standard ones so that dup2 onto 1 and 2 cannot clash.
int AboveStandard(int fd) {
  if (fd > 2) return fd;
  // A stdio descriptor that was closed can be reused by pipe2; the copy is at least 3 and
  // close-on-exec, and the result is negative when the copy fails.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Sets "name=value" in the list, replacing the value of a line with the same name
// (without regard to case).
void SetListValue(std::vector<std::string>& list, const std::string& name, const std::string& value) {
  for (auto& line : list) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && platform::SameTextAscii(line.substr(0, eq), name)) {
      // The line is rewritten with the name as passed, so a later entry of the same name in other
      // case replaces both its value and its casing.
      line = name + "=" + value;
      return;
    }
  }
  list.push_back(name + "=" + value);
}

std::string MemberText(const nlohmann::ordered_json& object, const std::string& name) {
  const nlohmann::ordered_json* value = nullptr;
  // The EConvertError lets ListBrowserExtensions skip a file that lacks the member.
  if (!FindJSONMember(object, name, value)) throw EConvertError("Missing member \"" + name + "\"");
  return JSONValueAsText(*value);
}

// A manifest name "__MSG_key__" looked up in the extension's locale messages.
std::string LocalisedName(const std::string& manifestFile, const std::string& name) {
  const std::string prefix = "__MSG_";
  // The name has to be longer than the two markers, so the key is never empty: "__MSG_appName__"
  // gives the key "appName".
  if (name.size() <= prefix.size() + 2 || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - 2, 2, "__") != 0)
    return name;
  const std::string key = name.substr(prefix.size(), name.size() - prefix.size() - 2);
  const std::string locales = FolderOf(manifestFile) + "/_locales/";
  std::string localeDir;
  // The "ru" messages are preferred; otherwise the first subfolder matching "en*" is used, and the
  // name stays as it is when there is none.
  if (DirectoryExists(locales + "ru")) {
    localeDir = locales + "ru";
  } else {
    std::vector<std::string> english;
    if (ListSubFolders(locales, "en*", english, false, true) == 0) return name;
    localeDir = english.front();
  }
  const std::string messagesFile = localeDir + "/messages.json";
  if (!RegularFileExists(messagesFile)) return name;
  const nlohmann::ordered_json messages = ParseJSONString(LoadFileToString(messagesFile));
  if (!messages.is_object()) return name;
  for (auto it = messages.begin(); it != messages.end(); ++it)
    if (platform::SameTextAscii(it.key(), key)) return MemberText(it.value(), "message");
  return name;
}

}  // namespace

TCommandResult RunCommand(const std::vector<std::string>& Arguments) {
  TCommandResult result;
  if (Arguments.empty() || Arguments[0].empty()) {
    result.Error = "no program";
    return result;
  }
  int fds[2];
  // Both ends are close-on-exec so that no copy of the pipe leaks into the child other than the
  // stdout and stderr duplicates.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.Error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  const int readEnd = AboveStandard(fds[0]);
  const int writeEnd = AboveStandard(fds[1]);
  if (readEnd < 0 || writeEnd < 0) {
    if (readEnd >= 0) close(readEnd);
    if (writeEnd >= 0) close(writeEnd);
    result.Error = "pipe: no descriptor";
    return result;
  }
  std::vector<char*> argv;
  for (const auto& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A captured program never reads ours: one that asks for input (a password prompt) gets
  // end of file and fails instead of waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Standard output and standard error share one pipe, so Output holds both, interleaved in the
  // order the child wrote them.
  posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, STDERR_FILENO);
  // The child starts in "/" whatever the working directory of this process is.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child gets an empty signal mask and the default SIGPIPE action, even when this process
  // blocks or ignores those signals.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawnp searches PATH for a bare program name; on failure rc carries the error number,
  // which becomes Error.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child keeps the write end, so reading ends when it and its children exit.
  close(writeEnd);
  if (rc != 0) {
    close(readEnd);
    result.Error = std::strerror(rc);
    return result;
  }
  result.Started = true;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(readEnd, buf, sizeof(buf));
    // A read interrupted by a signal is retried; end of file or an error ends the capture.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.Output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  // Called only after the output is fully read, so a child that writes a lot cannot block on a
  // full pipe while we wait for it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(readEnd);
  // A child ended by a signal leaves ExitCode as it was initialised.
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

// Start failures and exit codes are dropped; only the captured text is returned.
std::string RunCommandCaptureOutput(const std::vector<std::string>& Arguments) {
  return RunCommand(Arguments).Output;
}

std::string GetSpecialFolderPath(int32_t Folder, bool Create) {
  std::string path;
  switch (Folder) {
    case CSIDL_PERSONAL: path = platform::DocumentsDir(); break;
    case CSIDL_APPDATA: path = platform::ConfigHome(); break;
    // Same rule as the LOCALAPPDATA fallback of LookupEnvironment: XDG_DATA_HOME, or
    // ~/.local/share when it is unset or empty.
    case CSIDL_LOCAL_APPDATA: {
      const std::string data = EnvValue("XDG_DATA_HOME");
      path = data.empty() ? platform::HomeDir() + "/.local/share" : data;
      break;
    }
    case CSIDL_PROFILE: path = platform::HomeDir(); break;
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: {
      const std::string desktop = EnvValue("XDG_DESKTOP_DIR");
      path = desktop.empty() ? platform::HomeDir() + "/Desktop" : desktop;
      break;
    }
    // Unknown folder identifiers give an empty path and nothing is created.
    default: return {};
  }
  // Missing folders are created, with their parents, with mode 0700, that is owner-only access.
  if (Create && !DirectoryExists(path)) platform::ForceDirectories(path, 0700);
  return path;
}

std::string GetComputerNameText() {
  // "workstation.lan" gives "workstation"; longer names are then cut to 15 characters.
  std::string name = platform::MachineName();
  const auto dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  if (name.size() > 15) name.resize(15);
  return name;
}

std::string ExpandEnvText(const std::string& Text) {
  std::string out;
  std::size_t i = 0;
  while (i < Text.size()) {
    if (Text[i] != '%') {
      out += Text[i++];
      continue;
    }
    const auto close = Text.find('%', i + 1);
    if (close == std::string::npos) {
      out += Text.substr(i);
      break;
    }
    const std::string name = Text.substr(i + 1, close - i - 1);
    std::string value;
    if (!name.empty() && LookupEnvironment(name, value)) out += value;
    else out += Text.substr(i, close - i + 1);
    i = close + 1;
  }
  return out;
}

std::string ExpandConfigVar(const std::string& Variable) {
  const auto bar = Variable.find('|');
  const std::string name = Variable.substr(0, bar);
  const std::string format = bar == std::string::npos ? std::string() : Variable.substr(bar + 1);
  int index = -1;
  for (int k = 0; k < static_cast<int>(std::size(kConfigVarNames)); ++k)
    if (platform::SameTextAscii(name, kConfigVarNames[k])) index = k;
  switch (index) {
    case cvpPID: return std::to_string(getpid());
    // The format after '|' replaces the default pattern: "Date|yyyy-mm-dd" gives the date with
    // dashes.
    case cvpDate: return FormatNow(format.empty() ? "yyyymmdd" : format);
    case cvpTime: return FormatNow(format.empty() ? "hhnnss" : format);
    case cvpDateTime: return FormatNow(format.empty() ? "yyyymmdd_hhnnss" : format);
    case cvpExeName: return WithoutExtension(FileNameOf(GetExeFileName()));
    case cvpMachineName: return GetComputerNameText();
    case cvpLibName: return WithoutExtension(FileNameOf(GetModuleFullName()));
    case cvpFullExeName: return FolderForm(GetExeFileName(), format);
    case cvpFullLibName: return FolderForm(GetModuleFullName(), format);
    // "%HOME%" style lookup: an unknown name comes back unchanged with its percent signs.
    default: return ExpandEnvText("%" + name + "%");
  }
}

// "a%PID%b" gives "a", the process id and "b". An unclosed "%x" is kept as written, and "%%" is
// handed to the expander as an empty name, which without an expander gives "%%" back.
std::string ExpandConfigVars(const std::string& Template, const TConfigVarExpander& Expander) {
  std::string result;
  std::string collected;
  bool inVariable = false;
  for (const char c : Template) {
    if (c == '%') {
      if (!inVariable) {
        collected = "%";
        inVariable = true;
      } else {
        const std::string variable = collected.substr(1);
        result += Expander ? Expander(variable) : ExpandConfigVar(variable);
        inVariable = false;
      }
    } else if (inVariable) {
      collected += c;
    } else {
      result += c;
    }
  }
  if (inVariable) result += collected;
  return result;
}

std::string GetExeFileName() { return platform::ExePath(); }

// The mapping that holds this code stays the same while the process runs, so the path is
// looked up in /proc/self/maps once: that file grows with every thread stack and is read
// under the process's memory-map lock.
std::string GetModuleFullName() {
  static const std::string name = platform::CurrentModulePath();
  return name;
}

std::string GetModuleFileNameByHandle(uintptr_t Module) {
  // Module 0 stands for the main program.
  if (Module == 0) return platform::Trim(platform::ExePath());
  // The value is used as a dlopen handle for dlinfo; a lookup without a name falls back to the
  // program path.
  std::string name = LinkMapName(reinterpret_cast<void*>(Module));
  if (name.empty()) name = platform::ExePath();
  return platform::Trim(name);
}

std::string GetLoadedModulePath(const std::string& ModuleName) {
  if (ModuleName.empty()) return {};
  // RTLD_NOLOAD only finds a module that is already loaded and never loads one; dlclose gives back
  // the reference that this dlopen took.
  if (void* handle = dlopen(ModuleName.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    const std::string path = LinkMapName(handle);
    dlclose(handle);
    if (!path.empty()) return path;
  }
  // A module is also known by the file name it was loaded under.
  struct Search {
    std::string Name;
    std::string Path;
  } search{ModuleName, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (!info->dlpi_name || !*info->dlpi_name) return 0;
        // A module matches by its full path or by its file name alone; returning 1 stops the walk
        // at the first match.
        if (FileNameOf(info->dlpi_name) != s->Name && info->dlpi_name != s->Name) return 0;
        s->Path = info->dlpi_name;
        return 1;
      },
      &search);
  return search.Path;
}

bool IsRemoteSession() {
  // Any one of these variables being set and non-empty counts as a remote session.
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "XRDP_SESSION"})
    if (!EnvValue(name).empty()) return true;
  return false;
}

bool QueryWindowsUpdates(std::vector<std::string>& List, bool Installed) {
  // Without Installed the list is emptied and the function goes on to raise the error below.
  if (!Installed) List.clear();
  if (!List.empty()) {
    // Walks backwards so that erasing an entry does not shift the ones still to be visited; each
    // entry loses the characters before its first digit, and entries with no digit are removed.
    for (std::size_t k = List.size(); k-- > 0;) {
      std::string& entry = List[k];
      if (entry.empty()) {
        List.erase(List.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(entry[0]))) continue;
      std::size_t first = 0;
      while (first < entry.size() && !std::isdigit(static_cast<unsigned char>(entry[first]))) ++first;
      entry.erase(0, first);
      if (entry.empty()) List.erase(List.begin() + static_cast<std::ptrdiff_t>(k));
    }
    // Returns true only when the cleaned list ends up empty; every other case raises the error
    // below.
    if (List.empty()) return true;
  }
  // There is no update service to ask here.
  throw EOleSysError("Invalid class string");
}

std::string ListDrivesOfType(int32_t) { return {}; }

int32_t GetDriveTypeOfPath(const std::string& Path) {
  // An empty path stands for the working directory.
  std::string dir = GetNearestExistingDir(Path.empty() ? std::string(".") : Path);
  // A relative path without an existing folder is measured on the working directory; an absolute
  // one gives DRIVE_NO_ROOT_DIR.
  if (dir.empty() && (Path.empty() || Path[0] != '/')) dir = ".";
  if (dir.empty()) return DRIVE_NO_ROOT_DIR;
  struct statfs fs{};
  if (statfs(dir.c_str(), &fs) != 0) return DRIVE_UNKNOWN;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
      return DRIVE_REMOTE;
    case 0x9660u:      // ISO 9660
    case 0x15013346u:  // UDF
      return DRIVE_CDROM;
    case 0x01021994u:  // tmpfs
    case 0x858458F6u:  // ramfs
      return DRIVE_RAMDISK;
    default:
      // Every file-system type not listed above counts as fixed.
      return DRIVE_FIXED;
  }
}

bool IsUNCPath(const std::string& Path) {
  auto delimiter = [](char c) { return c == '\\' || c == '/'; };
  // Two leading delimiters of either kind and at least one more character: "\\\\srv" is true, "//"
  // alone is false.
  return Path.size() > 2 && delimiter(Path[0]) && delimiter(Path[1]);
}

std::string ReadIniString(const std::string& FileName, const std::string& Section, const std::string& Key,
                          const std::string& Default) {
  std::string text = LoadFileToString(FileName);
  // A UTF-8 byte-order mark at the start is dropped so that it cannot hide a header or key on the
  // first line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  bool inSection = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = platform::Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      // The name between '[' and the first ']' is trimmed and compared without regard to case; a
      // header with no ']' ends any section.
      inSection = close != std::string::npos && platform::SameTextAscii(platform::Trim(line.substr(1, close - 1)), Section);
      continue;
    }
    if (!inSection) continue;
    const auto eq = line.find('=');
    // The first matching key of a matching section wins, also across repeated sections of that
    // name; lines without '=' are skipped and the value is trimmed.
    if (eq != std::string::npos && platform::SameTextAscii(platform::Trim(line.substr(0, eq)), Key)) return platform::Trim(line.substr(eq + 1));
  }
  return Default;
}

void ListBrowserExtensions(const std::string& Folder, std::vector<std::string>& List, bool AddOns) {
  // The list is emptied first, so a missing folder leaves it empty.
  List.clear();
  const std::string folder = ExpandEnvText(Folder);
  if (!DirectoryExists(folder)) return;
  std::vector<std::string> files;
  ListFiles(folder, AddOns ? "addons.json" : "manifest.json", files, true, true);
  for (const auto& file : files) {
    try {
      const nlohmann::ordered_json json = ParseJSONString(LoadFileToString(file));
      if (!json.is_object()) continue;
      if (AddOns) {
        const nlohmann::ordered_json* addons = nullptr;
        if (!FindJSONMember(json, "addons", addons) || !addons->is_array()) continue;
        // A missing "name" or "version" ends the file at that add-on; add-ons already set from it
        // stay in the list.
        for (const auto& addon : *addons) SetListValue(List, MemberText(addon, "name"), MemberText(addon, "version"));
      } else {
        const std::string version = MemberText(json, "version");
        const std::string name = LocalisedName(file, MemberText(json, "name"));
        // The same extension found in several folders keeps the version of the file read last.
        SetListValue(List, name, version);
      }
    } catch (...) {
      // A file that cannot be read or understood is skipped.
    }
  }
}

const std::vector<TBrowserExtensionFolder>& BrowserExtensionFolders() {
  // Built once on first use; the paths keep their placeholders, which ListBrowserExtensions
  // expands when it reads them.
  static const std::vector<TBrowserExtensionFolder> folders = {
      {"Firefox", "%HOME%/.mozilla/firefox/", true},
      {"Chrome", "%AppData%/google-chrome/Default/Extensions/", false, "%AppData%/chromium/Default/Extensions/"},
      {"Yandex", "%AppData%/yandex-browser/Default/Extensions/", false},
      {"Edge", "%AppData%/microsoft-edge/Default/Extensions/", false},
      {"Opera", "%AppData%/opera/Extensions/", false},
      {"Opera GX", "%AppData%/opera-gx/Extensions/", false},
  };
  return folders;
}

}  // namespace korvel
