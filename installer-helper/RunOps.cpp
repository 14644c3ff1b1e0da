#include "installer-helper/RunOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "installer-helper/BaseFunc.h"

namespace korvel::zthelper {

std::vector<std::string> BuildArgv(const std::string& exeName, const std::string& params) {
  std::vector<std::string> argv{exeName};
  for (auto& w : SplitCommandLine(params)) argv.push_back(std::move(w));
  return argv;
}

namespace {

std::string LowerTrim(const std::string& s) {
  std::string t = Trim(s);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

// A relative program name means the helper's current folder, as it does when a program file
// is named directly (no search along PATH), also when the program runs in another folder.
std::string ProgramPath(const std::string& exeName) {
  if (exeName.empty() || exeName[0] == '/') return exeName;
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return exeName;
  std::string out = std::string(cwd) + "/" + exeName;
  free(cwd);
  return out;
}

// Searches PATH for a helper program such as pkexec.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = (path && *path) ? path : "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      struct stat st{};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

// Marks every descriptor from 3 up as close-on-exec, so the program inherits none of the
// helper's handles.
void CloseOnExecFrom3() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  long maxFd = sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  for (int fd = 3; fd < maxFd; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

int WaitFor(pid_t pid, int& status, int flags) {
  int rc;
  while ((rc = waitpid(pid, &status, flags)) < 0 && errno == EINTR) {
  }
  return rc;
}

// Starts argv[0] with argv in workDir. With viaKeeper an in-between process of the helper's
// starts the program and stays its parent until it ends, passing its exit code on: elevation
// tools refuse to serve a parent that has gone, and the helper may exit before the program.
// Answers the pid of the direct child, or -1 with errno of the failed step.
pid_t Spawn(const std::vector<std::string>& args, const std::string& workDir, bool viaKeeper) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    errno = err;
    return -1;
  }
  if (child == 0) {
    close(fds[0]);
    auto startProgram = [&]() {
      CloseOnExecFrom3();
      int err = 0;
      if (!workDir.empty() && chdir(workDir.c_str()) != 0) err = errno;
      if (!err) {
        execv(argv[0], argv.data());
        err = errno;
      }
      ssize_t w = write(fds[1], &err, sizeof(err));
      (void)w;
      _exit(127);
    };
    if (!viaKeeper) startProgram();
    pid_t program = fork();
    if (program == 0) startProgram();
    int err = errno;
    if (program < 0) {
      ssize_t w = write(fds[1], &err, sizeof(err));
      (void)w;
      _exit(127);
    }
    close(fds[1]);
    int status = 0;
    if (WaitFor(program, status, 0) < 0) _exit(127);
    if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
    _exit(WEXITSTATUS(status));
  }
  close(fds[1]);
  int err = 0;
  ssize_t n;
  while ((n = read(fds[0], &err, sizeof(err))) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof(err))) {
    int status = 0;
    WaitFor(child, status, 0);
    errno = err;
    return -1;
  }
  return child;
}

std::string Describe(int err, const std::string& what, const std::string& exeName, const std::string& params) {
  return std::string(std::strerror(err)) + " (" + what + " (" + exeName + ")(" + params + "): " + std::to_string(err) +
         ")";
}

}  // namespace

bool RunExe(const std::string& exeName, const std::string& params, const std::string& workDir, uint32_t& exitCode,
            std::string& errorText, bool wait) {
  pid_t pid = Spawn(BuildArgv(ProgramPath(exeName), params), workDir, false);
  if (pid < 0) {
    errorText = Describe(errno, "Error create process", exeName, params);
    return false;
  }
  exitCode = 0;
  if (!wait) return true;
  int status = 0;
  if (WaitFor(pid, status, 0) < 0) {
    errorText = Describe(errno, "Error query process", exeName, params);
    return false;
  }
  exitCode = ExitCodeOf(status);
  return true;
}

bool RunExe_Admin(const std::string& exeName, const std::string& params, const std::string& workDir,
                  uint32_t& exitCode, std::string& errorText, bool wait) {
  std::vector<std::string> args = BuildArgv(ProgramPath(exeName), params);
  if (geteuid() != 0) {
    // pkexec shows the user the full program path and asks for the rights; it would change
    // to root's home folder unless told to keep the working folder.
    std::string pkexec = FindInPath("pkexec");
    std::string sudo = pkexec.empty() ? FindInPath("sudo") : std::string();
    if (!pkexec.empty()) {
      args.insert(args.begin(), {pkexec, "--keep-cwd"});
    } else if (!sudo.empty()) {
      args.insert(args.begin(), {sudo, "-n", "--"});
    } else {
      exitCode = ENOENT;
      errorText = Describe(ENOENT, "Error admin-execute", exeName, params);
      return false;
    }
  }
  pid_t pid = Spawn(args, workDir, true);
  if (pid < 0) {
    exitCode = static_cast<uint32_t>(errno);
    errorText = Describe(errno, "Error admin-execute", exeName, params);
    return false;
  }
  int status = 0;
  int rc = WaitFor(pid, status, wait ? 0 : WNOHANG);
  if (rc < 0) {
    exitCode = static_cast<uint32_t>(errno);
    errorText = Describe(errno, "Error query process", exeName, params);
    return false;
  }
  exitCode = rc == 0 ? STILL_ACTIVE : ExitCodeOf(status);
  return true;
}

void RunProgram(const TCMDInfo& info, uint32_t& exitCode) {
  std::string errorText;
  exitCode = 0;
  std::string exeName = info.ExeName;
  std::string workDir = info.WorkDir;
  try {
    if (info.ExtExe) exeName = MakeAbsoluteName(exeName);
    if (LowerTrim(workDir) == "current") workDir = HelperFolder();
    bool ok = info.Admin ? RunExe_Admin(exeName, info.Params, workDir, exitCode, errorText, info.Wait)
                         : RunExe(exeName, info.Params, workDir, exitCode, errorText, info.Wait);
    if (!ok && errorText.empty())
      errorText = std::string(info.Admin ? "RunExe_Admin(" : "RunExe(") + exeName + "; " + info.Params + "; " +
                  (info.Wait ? "1" : "0") + ") returns FALSE";
  } catch (...) {
    std::string cls, msg;
    CurrentExceptionInfo(cls, msg);
    errorText = cls + ": " + msg;
  }
  if (info.CheckExit) {
    WriteLine("ExitCode=" + std::to_string(exitCode));
  } else if (!errorText.empty()) {
    WriteLine("error");
    WriteLine(" " + errorText);
  } else {
    WriteLine("ok");
  }
}

}  // namespace korvel::zthelper
