#pragma once
// Finds the processes that hold files: a process holds a file when the file is mapped into
// it (a shared library or other mapped file besides its own executable) or open in it.
// Processes and their files come from /proc (maps and the fd links).
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::zthelper {

struct TModuleEntry {
  std::string Path;
  bool Matched = false;
};

class TProcessInfo {
 public:
  std::string ExePath;
  int32_t ProcessId = 0;
  std::vector<TModuleEntry> Modules;
};

class TProcessSearcher {
 public:
  using TProgressProc = std::function<void(int percent, const std::string& exePath, bool& cancel)>;

  std::vector<std::string> SearchFiles;  // names or, without folder parts, name masks
  std::string SearchName;                // search by executable; empty here
  bool PathMode = false;
  std::vector<std::unique_ptr<TProcessInfo>> Results;
  TProgressProc OnProgress;

  // Answers the number of processes found. The helper's own process is never reported.
  int Search();
  TProcessInfo* Find(int32_t pid) const;

  // Where /proc is; tests keep the default.
  std::string ProcRoot = "/proc";

 private:
  bool FCancel = false;
};

// File-name mask: "*" any run, "?" one character, [set] and [!set]; letter case counts, as it
// does in Linux file names.
bool MatchesMask(const std::string& name, const std::string& mask);
// Folder-less file name of a path.
std::string ExtractFileName(const std::string& path);
// The resolved absolute path of an existing file, else the text unchanged.
std::string CanonicalPathOf(const std::string& path);

// The files a process holds, as /proc shows them: mapped files in map order, then the files
// of its open descriptors; each once, without its own executable and without files that are
// no longer at their path. Answers false when the process cannot be inspected.
bool ReadProcessFiles(const std::string& procDir, const std::string& exePath, std::vector<std::string>& files);

}  // namespace korvel::zthelper
