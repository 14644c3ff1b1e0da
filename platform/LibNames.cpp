#include "platform/LibNames.h"

#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace korvel::platform {

namespace {

struct LibMapping {
  const char* WindowsName;  // lower-case, without folder
  const char* LinuxName;
};

const LibMapping kLibraries[] = {
    {"keyforge", "libkeyforge.so"},
    {"keyforge.dll", "libkeyforge.so"},
    {"advapi32.dll", kCryptoApiLibrary},
    {"crypt32.dll", kCryptoApiLibrary},
    {"cryptui.dll", "libkorvel_cryptui.so"},
    {"rtpkcs11ecp.dll", "librtpkcs11ecp.so"},
    {"jcpkcs11.dll", "libjcPKCS11.so"},
    {"etpkcs11.dll", "libeTPKCS11.so"},
    {"winscard.dll", "libpcsclite.so.1"},
    {"vori.dll", "libVoRI.so"},
    {"signcore", "libsigncore.so"},
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string ProgramLibraryFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return exe.substr(0, slash) + "/../lib/";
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
  const std::string key = Lower(file);
  for (const auto& m : kLibraries) {
    if (key == m.WindowsName) {
      for (auto& c : folder)
        if (c == '\\') c = '/';
      // A bare name is taken from the program's library folder when the file is there.
      if (folder.empty()) {
        const std::string beside = ProgramLibraryFolder();
        if (!beside.empty() && access((beside + m.LinuxName).c_str(), F_OK) == 0) return beside + m.LinuxName;
      }
      return folder + m.LinuxName;
    }
  }
  return windowsName;
}

}  // namespace korvel::platform
