/*
 * Gives each test its own temporary folder under the system temp path, with a unique suffix. The
 * folder and everything in it is removed when the holder is destroyed. Helpers read and write
 * whole files byte for byte.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvel::test {

class TTempDir {
 public:
  TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-logging-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer. If no folder can be made, the whole run
    // aborts.
    if (!mkdtemp(tmpl.data())) std::abort();
    FPath = tmpl;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& name, const std::string& data) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace korvel::test
