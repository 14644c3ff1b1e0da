#pragma once
// File helpers shared by the tests: a fresh temporary folder per test (removed with all
// it holds afterwards) and whole-file reads and writes.
#include <string>

namespace korvel::test {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

  // Writes a file (and its folders) with the given bytes; returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string FPath;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& name);
// Replaces the content of a file with data.
void WriteFile(const std::string& name, const std::string& data);

}  // namespace korvel::test
