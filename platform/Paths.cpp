#include "platform/Paths.h"

#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

namespace korvel::platform {

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool HasControlCharacter(const std::string& Text) {
  for (char c : Text)
    if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') return true;
  return false;
}

std::string RealPathOf(const std::string& Path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(Path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return StripSlash(h);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return StripSlash(pw->pw_dir);
  return "/tmp";
}

std::string ConfigHome() { return StripSlash(EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config")); }

std::string DataHome() {
  const char* d = std::getenv("XDG_DATA_HOME");
  if (d && d[0] == '/') return StripSlash(d);
  return HomeDir() + "/.local/share";
}

std::string UserKeyFolder() {
  const std::string dir = DataHome() + "/ZIVAD/Korvel/TempKeys";
  ForceDirectories(dir, 0700);
  return dir;
}

bool ResolvePagePath(const std::string& Name, const std::string& Base, std::string& Real) {
  Real.clear();
  if (Name.empty() || HasControlCharacter(Name)) return false;
  std::string path = Name;
  if (path[0] != '/') {
    if (Base.empty() || Base[0] != '/' || HasControlCharacter(Base)) return false;
    path = Base + "/" + Name;
  }
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // The longest leading part that resolves; the kernel takes ".." after a link physically,
  // and realpath does the same.
  size_t existing = parts.size();
  std::string real;
  for (;; --existing) {
    std::string prefix;
    for (size_t i = 0; i < existing; ++i) prefix += "/" + parts[i];
    real = RealPathOf(prefix.empty() ? "/" : prefix);
    if (!real.empty() || existing == 0) break;
  }
  if (real.empty()) return false;
  if (existing < parts.size()) {
    struct stat st {};
    // What is left must be new names below an existing folder: not "." or "..", and its
    // first entry not there at all (an entry realpath cannot resolve is a dangling link).
    if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    for (size_t i = existing; i < parts.size(); ++i)
      if (parts[i] == "." || parts[i] == "..") return false;
    if (::lstat((real + (real == "/" ? "" : "/") + parts[existing]).c_str(), &st) == 0) return false;
    for (size_t i = existing; i < parts.size(); ++i) real += (real == "/" ? "" : "/") + parts[i];
  }
  Real = real;
  return true;
}

std::string KeyFolderPath(const std::string& Name) {
  const std::string base = UserKeyFolder();
  std::string real;
  if (ResolvePagePath(Name, base, real)) return real;
  if (Name.empty()) return base + "/";
  // Step by step: an entry that exists is taken as realpath resolves it, any other is
  // appended as written; "." is dropped and ".." goes back one entry, also below a folder
  // that is still missing.
  const std::string path = Name[0] == '/' ? Name : base + "/" + Name;
  std::string current = "/";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t slash = current.find_last_of('/');
      current = slash == 0 || slash == std::string::npos ? std::string("/") : current.substr(0, slash);
      continue;
    }
    const std::string next = current + (current == "/" ? "" : "/") + part;
    const std::string resolved = RealPathOf(next);
    current = resolved.empty() ? next : resolved;
  }
  return current;
}

std::string DocumentsDir() {
  if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d && *d) return StripSlash(d);
  std::ifstream f(ConfigHome() + "/user-dirs.dirs");
  std::string line;
  while (std::getline(f, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = HomeDir() + v.substr(5);
    if (!v.empty()) return StripSlash(v);
  }
  return HomeDir() + "/Documents";
}

std::string RuntimeDir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return StripSlash(d);
  std::string dir = "/tmp/korvel-runtime-" + std::to_string(getuid());
  ForceDirectories(dir, 0700);
  return dir;
}

std::string UserTempDir() {
  std::string base = EnvOr("TMPDIR", "/tmp");
  std::string dir = StripSlash(base) + "/korvel-" + std::to_string(getuid());
  ForceDirectories(dir, 0700);
  return dir;
}

std::string ExePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExeDir() {
  std::string p = ExePath();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? std::string(".") : (pos == 0 ? "/" : p.substr(0, pos));
}

std::string ExeName() {
  std::string p = ExePath();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string ModulePathOf(const void* address) {
  // The mapping that holds the address names its file with an absolute path, whatever
  // the program was started by and wherever the working folder is now.
  const auto target = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
    if (target < start || target >= end) continue;
    auto slash = line.find('/');
    if (slash == std::string::npos) break;
    std::string path = line.substr(slash);
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    return path;
  }
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fname && info.dli_fname[0] == '/') return info.dli_fname;
  return ExePath();
}

std::string CurrentModulePath() { return ModulePathOf(reinterpret_cast<const void*>(&CurrentModulePath)); }

std::string MachineName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

bool ForceDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto pos = path.rfind('/');
  if (pos != std::string::npos && pos > 0) {
    if (!ForceDirectories(path.substr(0, pos), mode | 0700)) return false;
  }
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace korvel::platform
