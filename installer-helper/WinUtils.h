#pragma once
// The process list the lock operations report, ending processes, and the temporary folder
// of the delete test.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::zthelper {

class TMyProcess {
 public:
  std::string ExePath;
  int32_t ProcessId = 0;
};

class TMyProcessList {
 public:
  std::vector<std::unique_ptr<TMyProcess>> Items;
  void Clear() { Items.clear(); }
  size_t Count() const { return Items.size(); }
  // prefix + (full ? ExePath : its file name) + suffix for each process, in order.
  std::string Format(const std::string& prefix, const std::string& suffix, bool fullPath) const;
};

// Why a process may not be ended, or nullptr when it may: only processes of the helper's own
// user, never the helper itself or PID 1, and only while the process id still belongs to the
// executable that was found.
const char* EndProcessRefusal(pid_t pid, pid_t self, uid_t owner, uid_t user, bool sameExecutable);

// Ends the process when EndProcessRefusal allows it and waits until it is gone; every
// decision is written to the diagnostic log.
bool KillProcess(const TMyProcess& process);

// Creates a fresh folder "<prefix>XXXXXX" in the system's temporary folder (mode 0700) and
// answers its path, without a trailing separator.
std::string MakeTempDir(const std::string& prefix);
// Removes the folder with everything in it, without following links.
bool DeleteFolderTree(const std::string& folder);

}  // namespace korvel::zthelper
