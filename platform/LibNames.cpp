#include "platform/LibNames.h"

#include <glob.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>

#ifndef KORVEL_PROGRAM_TO_LIBDIR
#define KORVEL_PROGRAM_TO_LIBDIR "../lib/korvel"
#endif

namespace korvel::platform {

namespace {

struct LibMapping {
  const char* WindowsName;        // lower-case, without folder
  const char* LinuxNames[4];      // the file names, most usual first; ends with nullptr
  const char* MakerFolders[3];    // a token maker's driver: where its packages install it
};

// The token makers' drivers carry the names their Linux packages give them: Aktiv's
// Rutoken packages put librtpkcs11ecp.so into /usr/lib (Debian family) or /usr/lib64
// (Red Hat family); Aladdin's JaCarta library is libjcPKCS11-2.so (older releases
// libjcPKCS11.so); SafeNet's eToken library is libeTPkcs11.so, also shipped as libeToken.so.
const LibMapping kLibraries[] = {
    {"keyforge", {"libkeyforge.so"}, {}},
    {"keyforge.dll", {"libkeyforge.so"}, {}},
    {"advapi32.dll", {kCryptoApiLibrary}, {}},
    {"crypt32.dll", {kCryptoApiLibrary}, {}},
    {"cryptui.dll", {"libkorvel_cryptui.so"}, {}},
    {"rtpkcs11ecp.dll", {"librtpkcs11ecp.so"}, {"/usr/lib", "/usr/lib64"}},
    {"jcpkcs11.dll", {"libjcPKCS11-2.so", "libjcPKCS11.so"}, {"/usr/lib", "/usr/lib64"}},
    {"etpkcs11.dll", {"libeTPkcs11.so", "libeToken.so", "libeTPKCS11.so"}, {"/usr/lib", "/usr/lib64"}},
    {"winscard.dll", {"libpcsclite.so.1"}, {}},
    {"vori.dll", {"libVoRI.so"}, {}},
    {"signcore", {"libsigncore.so"}, {}},
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const LibMapping* FindMapping(const std::string& file) {
  const std::string key = Lower(file);
  for (const auto& m : kLibraries)
    if (key == m.WindowsName) return &m;
  return nullptr;
}

bool IsDriver(const LibMapping& m) { return m.MakerFolders[0] != nullptr; }

bool IsFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Folder lists as the loader writes them: entries separated by ":" (LD_LIBRARY_PATH also
// takes ";"), or by blanks, "," and ":" in ld.so.conf.
void SplitFolders(const std::string& text, const char* separators, std::vector<std::string>& out) {
  size_t from = 0;
  while (from <= text.size()) {
    const size_t to = text.find_first_of(separators, from);
    const std::string item = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (!item.empty()) out.push_back(item);
    if (to == std::string::npos) break;
    from = to + 1;
  }
}

// One ld.so.conf file: folder lines, "include <pattern>" lines (a relative pattern is
// taken from the file's own folder) and "hwcap" lines, which name no folder.
void ReadLoaderConfig(const std::string& file, int depth, std::vector<std::string>& out) {
  if (depth > 8) return;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    line = line.substr(start);
    if (line.compare(0, 8, "include ") == 0 || line.compare(0, 8, "include\t") == 0) {
      std::vector<std::string> patterns;
      SplitFolders(line.substr(8), " \t\r", patterns);
      for (std::string pattern : patterns) {
        if (pattern.front() != '/') pattern = file.substr(0, file.rfind('/') + 1) + pattern;
        glob_t found{};
        if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
          for (size_t i = 0; i < found.gl_pathc; ++i) ReadLoaderConfig(found.gl_pathv[i], depth + 1, out);
        globfree(&found);
      }
    } else if (line.compare(0, 6, "hwcap ") != 0) {
      SplitFolders(line, " \t\r,:", out);
    }
  }
}

}  // namespace

std::string ProgramLibraryFolder() {
  // Read here rather than through Paths: the libraries that link this unit (the keyforge
  // adapter among them) must stay free of that unit's GNU-unique symbols, which would keep
  // them loaded after their last dlclose.
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string dir = exe.substr(0, slash + 1);
  const std::string installed = dir + KORVEL_PROGRAM_TO_LIBDIR;
  if (IsFolder(installed)) return WithSlash(installed);
  return dir + "../lib/";
}

std::vector<std::string> LoaderSearchFolders() {
  std::vector<std::string> folders;
  if (const char* v = std::getenv("LD_LIBRARY_PATH"); v && *v) SplitFolders(v, ":;", folders);
  ReadLoaderConfig("/etc/ld.so.conf", 0, folders);
  for (const char* f : {"/lib", "/usr/lib"}) folders.push_back(f);
  if (sizeof(void*) == 8)
    for (const char* f : {"/lib64", "/usr/lib64"}) folders.push_back(f);
  return folders;
}

std::vector<std::string> DriverSearchFolders(const std::string& windowsName) {
  std::string file = windowsName;
  if (auto pos = file.find_last_of("/\\"); pos != std::string::npos) file = file.substr(pos + 1);
  const LibMapping* m = FindMapping(file);
  if (!m || !IsDriver(*m)) return {};
  std::vector<std::string> candidates;
  if (const char* v = std::getenv(kDriverPathVariable); v && *v) {
    SplitFolders(v, ":", candidates);
  } else {
    candidates.push_back(ProgramLibraryFolder());
    for (const auto& f : LoaderSearchFolders()) candidates.push_back(f);
    for (const char* f : m->MakerFolders)
      if (f) candidates.push_back(f);
  }
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (auto& f : candidates) {
    f = WithSlash(f);
    if (f.size() > 1 && f.front() == '/' && seen.insert(f).second) folders.push_back(f);
  }
  return folders;
}

std::string LibraryOverrideVariable(const std::string& windowsName) {
  std::string file = windowsName;
  if (auto pos = file.find_last_of("/\\"); pos != std::string::npos) file = file.substr(pos + 1);
  std::string var = "KORVEL_LIB_";
  for (char c : file) {
    unsigned char u = static_cast<unsigned char>(c);
    var += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
  }
  return var;
}

std::string MapLibraryName(const std::string& windowsName) {
  if (const char* v = std::getenv(LibraryOverrideVariable(windowsName).c_str()); v && *v) return v;
  std::string folder, file = windowsName;
  if (auto pos = file.find_last_of("/\\"); pos != std::string::npos) {
    folder = file.substr(0, pos + 1);
    file = file.substr(pos + 1);
  }
  const LibMapping* m = FindMapping(file);
  if (!m) return windowsName;
  const auto firstIn = [m](const std::string& dir) -> std::string {
    for (const char* name : m->LinuxNames)
      if (name && IsFile(dir + name)) return dir + name;
    return {};
  };
  if (!folder.empty()) {
    for (auto& c : folder)
      if (c == '\\') c = '/';
    const std::string found = firstIn(folder);
    return found.empty() ? folder + m->LinuxNames[0] : found;
  }
  if (IsDriver(*m)) {
    const std::vector<std::string> folders = DriverSearchFolders(file);
    for (const auto& dir : folders)
      if (std::string found = firstIn(dir); !found.empty()) return found;
    // With the search folders given, nothing outside them is loaded; otherwise the
    // loader's own search (its cache) has the last word.
    const char* given = std::getenv(kDriverPathVariable);
    if (given && *given) return (folders.empty() ? std::string("/nonexistent/") : folders.front()) + m->LinuxNames[0];
    return m->LinuxNames[0];
  }
  // A bare name is taken from the program's library folder when the file is there.
  const std::string beside = ProgramLibraryFolder();
  if (!beside.empty() && IsFile(beside + m->LinuxNames[0])) return beside + m->LinuxNames[0];
  return m->LinuxNames[0];
}

}  // namespace korvel::platform
