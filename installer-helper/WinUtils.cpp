/*
 * Keeps the process list that lock checks report, ends listed processes under checks, and creates
 * and removes a temporary folder. KillProcess pins the target with a process descriptor and reads
 * its owner and executable link from /proc. EndProcessRefusal then decides whether the process may
 * be ended. When it may, KillProcess sends SIGKILL and waits for the exit, and every outcome goes
 * to the diagnostic log. MakeTempDir throws on failure, while DeleteFolderTree reports failure as
 * false.
 */
#include "installer-helper/WinUtils.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "installer-helper/BaseFunc.h"
#include "installer-helper/CmdExecutor.h"
#include "installer-helper/PrsSrch.h"

namespace korvel::zthelper {

std::string TMyProcessList::Format(const std::string& prefix, const std::string& suffix, bool fullPath) const {
  std::string out;
  for (const auto& p : Items) out += prefix + (fullPath ? p->ExePath : ExtractFileName(p->ExePath)) + suffix;
  return out;
}

// The checks run in this order, and the first match names the reason; for example, pid 1 is
// reported as a system process even when owner and user also differ.
const char* EndProcessRefusal(pid_t pid, pid_t self, uid_t owner, uid_t user, bool sameExecutable) {
  if (pid <= 1) return "system process";
  if (pid == self) return "the helper itself";
  if (owner != user) return "process of another user";
  if (!sameExecutable) return "process id now belongs to another program";
  return nullptr;
}

namespace {

// Real user id of a process from /proc/<pid>/status.
bool ProcessOwner(pid_t pid, uid_t& owner) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // Only the line that begins with "Uid:" counts; its first number is the real user id, and the
    // later ids on that line are not read.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ss(line.substr(4));
    unsigned long v = 0;
    if (!(ss >> v)) return false;
    owner = static_cast<uid_t>(v);
    return true;
  }
  return false;
}

std::string ExeOf(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec);
  // A link that cannot be read, as for a process that is gone, gives the empty text, which then
  // fails the comparison with any non-empty found path.
  return ec ? std::string() : target.string();
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

bool KillProcess(const TMyProcess& process) {
  const pid_t pid = process.ProcessId;
  const std::string what = "End process " + std::to_string(pid) + " (" + process.ExePath + "): ";
  // The process descriptor pins the process: the checks below and the signal reach the same one.
  int pidfd = pid > 1 ? PidfdOpen(pid) : -1;
  // ESRCH means there is no such process at all; any other failure to get a descriptor falls
  // through to the checks and to the plain kill below.
  if (pid > 1 && pidfd < 0 && errno == ESRCH) {
    WriteDiagLine(what + "already gone");
    return false;
  }
  uid_t owner = static_cast<uid_t>(-1);
  // An owner that cannot be read is passed as uid -1, which differs from the helper's user and so
  // is refused as another user's process.
  bool known = pid > 1 && ProcessOwner(pid, owner);
  const char* refusal =
      EndProcessRefusal(pid, getpid(), known ? owner : static_cast<uid_t>(-1), geteuid(),
                        known && ExeOf(pid) == process.ExePath);
  if (!known && !refusal) refusal = "process cannot be inspected";
  if (refusal) {
    if (pidfd >= 0) close(pidfd);
    WriteDiagLine(what + "refused, " + refusal);
    return false;
  }
  int rc = pidfd >= 0 ? PidfdSendSignal(pidfd, SIGKILL) : kill(pid, SIGKILL);
  // A kernel without the descriptor-based signal call answers ENOSYS; the signal is then sent by
  // process number instead.
  if (rc != 0 && pidfd >= 0 && errno == ENOSYS) rc = kill(pid, SIGKILL);
  if (rc != 0) {
    int err = errno;
    if (pidfd >= 0) close(pidfd);
    WriteDiagLine(what + "failed, " + std::strerror(err));
    errno = err;
    return false;
  }
  // The signal is delivered at once but the process lets go of its files only when it has
  // exited; wait for that (bounded), so that the check that follows sees the result.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // A process descriptor becomes readable when its process exits. The poll gives up after 10
    // seconds and its result is not checked, so a timeout still logs "ended". Without a descriptor
    // there is no wait at all.
    while (poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  WriteDiagLine(what + "ended");
  return true;
}

std::string MakeTempDir(const std::string& prefix) {
  const char* t = std::getenv("TMPDIR");
  std::string base = (t && *t) ? t : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes are stripped first, keeping a lone "/". For example, TMPDIR "/var/tmp/" with
  // prefix "zt" gives "/var/tmp/ztXXXXXX", and mkdtemp replaces the six X in the buffer.
  std::string tmpl = base + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw EInOutError("Can't create temporary folder \"" + tmpl + "\": " + std::strerror(errno));
  return buf.data();
}

bool DeleteFolderTree(const std::string& folder) {
  std::error_code ec;
  // A path that does not exist is no error for remove_all, so that case also answers true.
  std::filesystem::remove_all(folder, ec);
  return !ec;
}

}  // namespace korvel::zthelper
