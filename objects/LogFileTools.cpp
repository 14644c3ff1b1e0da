/*
 * Helpers for the log writer: file checks and naming, expansion of %Name% template variables, and
 * texts about the module, machine, OS and file times. ExpandConfigVars scans the template for
 * %...% pairs and hands each name to ExpandConfigVar. That function maps the known names to the
 * process ID, formatted local time, module paths or the machine name, and any other name to an
 * environment variable. No state is kept between calls.
 */
#include "objects/LogFileTools.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "platform/Paths.h"
#include "platform/Version.h"

namespace korvel::logfiles {

namespace {

bool FileExists(const std::string& name) {
  struct stat st {};
  // Directories do not count as files, so MakeUniqueFileName treats a name used by a folder as
  // free.
  return stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string LowerAscii(std::string s) {
  // Lowercases ASCII letters only; other bytes pass through unchanged.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string BaseNameNoExt(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // dot > 0 keeps a name that starts with '.' whole. For example 'app.bin' gives 'app'.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string Pad(int v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

// Formats the local time with the pattern letters yyyy, yy, mm, dd, hh, nn, ss, zzz.
std::string FormatNow(const std::string& format) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the same time point as t, so zzz matches the printed seconds.
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm {};
  localtime_r(&t, &tm);
  std::string out;
  for (size_t i = 0; i < format.size();) {
    // Tokens match ignoring case, and 'yyyy' is tried before 'yy' so four y's are not read as two
    // years. 'mm' is always the month and 'nn' the minute, so 'hh:nn' at 9:05 gives '09:05'.
    auto starts = [&](const char* token) { return LowerAscii(format.substr(i, std::char_traits<char>::length(token))) == token; };
    if (starts("yyyy")) out += Pad(tm.tm_year + 1900, 4), i += 4;
    else if (starts("yy")) out += Pad((tm.tm_year + 1900) % 100, 2), i += 2;
    else if (starts("mm")) out += Pad(tm.tm_mon + 1, 2), i += 2;
    else if (starts("dd")) out += Pad(tm.tm_mday, 2), i += 2;
    else if (starts("hh")) out += Pad(tm.tm_hour, 2), i += 2;
    else if (starts("nn")) out += Pad(tm.tm_min, 2), i += 2;
    else if (starts("ss")) out += Pad(tm.tm_sec, 2), i += 2;
    else if (starts("zzz")) out += Pad(ms, 3), i += 3;
    else out += format[i++];
  }
  return out;
}

std::string FolderForm(const std::string& file, const std::string& format) {
  // A format starting with 'dir' (any case) returns the file's folder, and 'dir/' or 'dir\' adds a
  // trailing '/'. For example '/opt/app/run' with 'dir/' gives '/opt/app/'. A path without '/'
  // gives an empty folder, and any other format gives the full path.
  if (format.size() >= 3 && LowerAscii(format.substr(0, 3)) == "dir") {
    auto slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? "" : file.substr(0, slash);
    if (format.size() >= 4 && (format[3] == '\\' || format[3] == '/')) folder += '/';
    return folder;
  }
  return file;
}

std::string ExpandConfigVar(const std::string& var) {
  // The name before '|' is compared ignoring case. The format after it is used only by the time
  // names and the Full* names.
  auto bar = var.find('|');
  const std::string name = LowerAscii(var.substr(0, bar));
  const std::string format = bar == std::string::npos ? "" : var.substr(bar + 1);
  if (name == "pid") return std::to_string(getpid());
  if (name == "date") return FormatNow(format.empty() ? "yyyymmdd" : format);
  if (name == "time") return FormatNow(format.empty() ? "hhnnss" : format);
  if (name == "datetime") return FormatNow(format.empty() ? "yyyymmdd_hhnnss" : format);
  if (name == "exename") return BaseNameNoExt(platform::ExePath());
  if (name == "machinename") return GetComputerNameText();
  if (name == "libname") return BaseNameNoExt(GetModuleFullName());
  if (name == "fullexename") return FolderForm(platform::ExePath(), format);
  if (name == "fulllibname") return FolderForm(GetModuleFullName(), format);
  // The environment lookup uses the name as written, with its case kept.
  const std::string envName = var.substr(0, bar);
  if (!envName.empty())
    if (const char* v = std::getenv(envName.c_str())) return v;
  // An unknown name comes back as '%var%', so the template text survives unchanged.
  return "%" + var + "%";
}

}  // namespace

bool IsFileEmpty(const std::string& FileName) {
  struct stat st {};
  // A file that stat cannot read counts as empty.
  if (stat(FileName.c_str(), &st) != 0) return true;
  if (st.st_size == 0) return true;
  // Only a file of exactly 3 bytes can hold nothing but a UTF-8 byte order mark.
  if (st.st_size != 3) return false;
  std::ifstream in(FileName, std::ios::binary);
  char b[3] = {};
  in.read(b, 3);
  return in.gcount() == 3 && b[0] == '\xEF' && b[1] == '\xBB' && b[2] == '\xBF';
}

std::string MakeUniqueFileName(const std::string& FileName) {
  if (!FileExists(FileName)) return FileName;
  auto slash = FileName.rfind('/');
  auto dot = FileName.rfind('.');
  std::string stem = FileName, ext;
  // A dot counts as an extension only after the last '/'. For example 'logs.d/app' gets its number
  // at the end: 'logs.d/app_1'.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = FileName.substr(0, dot);
    ext = FileName.substr(dot);
  }
  // Counts up from 1 until a name is free. With 'a.log' and 'a_1.log' both taken, the result is
  // 'a_2.log'.
  for (int n = 1;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    if (!FileExists(candidate)) return candidate;
  }
}

std::string ExpandConfigVars(const std::string& Template) {
  std::string result, collected;
  bool inVar = false;
  for (char c : Template) {
    // Each closing '%' expands the text collected since the opening one. '%%' passes an empty
    // name, which ExpandConfigVar returns as '%%'.
    if (c == '%') {
      if (!inVar) {
        inVar = true;
        collected = "%";
      } else {
        result += ExpandConfigVar(collected.substr(1));
        inVar = false;
        collected.clear();
      }
    } else if (inVar) {
      collected += c;
    } else {
      result += c;
    }
  }
  // An unclosed '%' keeps its text as written, so 'a%b' stays 'a%b'.
  if (inVar) result += collected;
  return result;
}

std::string GetModuleFullName() { return platform::CurrentModulePath(); }

std::string GetFileVersionText(const std::string& FileName) {
  // Our modules carry the version compiled in; a file that is not ours has none.
  if (!FileName.empty() && FileName == GetModuleFullName()) return KORVEL_VERSION_TEXT;
  return "0.0.0.0";
}

std::string GetComputerNameText() { return platform::MachineName(); }

std::string GetOSBitnessText() {
  struct utsname u {};
  std::string name = "Linux";
  // Falls back to 'Linux' when uname fails. The bitness is the pointer size in bits.
  if (uname(&u) == 0) name = std::string(u.sysname) + " " + u.release;
  return name + " " + std::to_string(sizeof(void*) * 8) + "-bit";
}

std::string FileTimeText(const std::string& FileName) {
  struct stat st {};
  if (stat(FileName.c_str(), &st) != 0) return "0001.01.01 23:59:59";
  std::tm tm {};
  std::time_t t = st.st_mtime;
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace korvel::logfiles
