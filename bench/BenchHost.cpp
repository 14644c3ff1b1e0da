/*
 * Starts the built korvelhost as a child process in a temporary home and reads its state from the
 * kernel's /proc files. The constructor makes the home and writes a settings file with two ports
 * from UnusedPort. It then spawns the program with HOME and the XDG folders pointing into the
 * home, and polls PortListening until both ports listen; only then is FStarted set. The destructor
 * ends the process with SIGTERM, then SIGKILL, and removes the home. The resident set, peak, CPU
 * time, minor fault and peak reset members all act on the process by FPid, so they need a running
 * program.
 */
#include "BenchHost.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace korvel::bench {

namespace {

namespace fs = std::filesystem;

// Finds the line starting "Field:" in the status file and answers the number after it (atol skips
// the blanks and stops at " kB"). Answers -1 when there is no such line or the file can't be read,
// as when the process is gone.
long StatusField(pid_t Pid, const char* Field) {
  std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
  std::string line;
  const std::string prefix = std::string(Field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

}  // namespace

bool PortListening(uint16_t Port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  char wanted[32];
  std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", Port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

uint16_t UnusedPort() {
  unsigned low = 32768;
  // The low end of the ephemeral range; 32768 stays when the file can't be read. It is raised to
  // at least 12000 so the draw below has room: 32768 gives ports 10000 to 32767.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low <= 12000) low = 12000;
  // Seeded once per process from its pid and the clock, so processes started together draw
  // different ports.
  static std::mt19937 pick(static_cast<unsigned>(getpid()) ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    const auto port = static_cast<uint16_t>(10000 + pick() % (low - 10000));
    // Draws again until a port has no listener.
    if (!PortListening(port)) return port;
  }
}

TBenchHost::TBenchHost(const std::map<std::string, std::string>& Env, uint64_t BodyBudget, uint64_t KeptDataBudget) {
  char folder[] = "/tmp/korvel-bench-XXXXXX";
  // With no folder, the object stays not started with FPid -1, so the destructor has no process to
  // end.
  if (!mkdtemp(folder)) return;
  FFolder = folder;
  const std::string config = FFolder + "/config";
  fs::create_directories(config + "/ZIVAD/Korvel");
  fs::create_directories(FFolder + "/runtime");
  // Owner-only, as an XDG_RUNTIME_DIR must be.
  fs::permissions(FFolder + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
  FHttpPort = UnusedPort();
  // The two ports must differ; each one is drawn until free.
  do FHttpsPort = UnusedPort();
  while (FHttpsPort == FHttpPort);
  {
    std::ofstream ini(config + "/ZIVAD/Korvel/korvelhost.ini");
    ini << "[Server]\nProxyMonitor=0\nBodyBudget=" << BodyBudget << "\nKeptDataBudget=" << KeptDataBudget
        << "\n[Server_HTTP]\nPort=" << FHttpPort
        << "\n[Server_HTTPS]\nPort=" << FHttpsPort << "\nTrustInBrowsers=0\n";
  }
  // The child's environment is this process's own, minus the display variables and with the
  // offscreen Qt platform, so no window is opened. The XDG folders and HOME are set into the home,
  // and Env is applied last so the caller's values win.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    const auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env["XDG_CONFIG_HOME"] = config;
  env["XDG_DATA_HOME"] = FFolder + "/data";
  env["XDG_RUNTIME_DIR"] = FFolder + "/runtime";
  env["XDG_DOCUMENTS_DIR"] = FFolder + "/documents";
  env["HOME"] = FFolder;
  env["QT_QPA_PLATFORM"] = "offscreen";
  for (const auto& [k, v] : Env) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = KORVEL_HOST_PROGRAM;
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null; stdout and stderr both go to output.txt in the home.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = FFolder + "/output.txt";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&FPid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    FPid = -1;
    return;
  }
  // Polls every 20 ms for up to 60 s. A child that exits first is reaped and FPid set to -1, so
  // the destructor sends no signal to a pid that may be reused.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (PortListening(FHttpPort) && PortListening(FHttpsPort)) {
      FStarted = true;
      break;
    }
    if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
      FPid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TBenchHost::~TBenchHost() {
  if (FPid > 0) {
    // SIGTERM comes first so the program can end on its own; after 10 s without an exit, SIGKILL
    // and a blocking wait reap it.
    kill(FPid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(FPid, SIGKILL);
        waitpid(FPid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!FFolder.empty()) {
    std::error_code ec;
    fs::remove_all(FFolder, ec);
  }
}

std::string TBenchHost::TlsFolder() const { return FFolder + "/config/ZIVAD/Korvel/tls"; }

// Made on each call (create_directories does nothing when the folder exists) and set to owner-only
// every time.
std::string TBenchHost::KeyFolder() const {
  const std::string folder = FFolder + "/data/ZIVAD/Korvel/TempKeys";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  return folder;
}

long TBenchHost::ResidentKB() const { return StatusField(FPid, "VmRSS"); }

long TBenchHost::PeakKB() const { return StatusField(FPid, "VmHWM"); }

double TBenchHost::CpuMs() const { return ProcessCpuMs(FPid); }

// Fields are taken one at a time from field 3 on; the tenth is minflt. Answers -1 when the stream
// runs out first.
long TBenchHost::MinorFaults() const {
  std::ifstream in("/proc/" + std::to_string(FPid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which may hold blanks: state is field 3, minflt 10.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10 && fields >> field; ++i)
    if (i == 10) return std::atol(field.c_str());
  return -1;
}

double ProcessCpuMs(pid_t Pid) {
  // /proc/<pid>/stat would count whole clock ticks (10 ms), too coarse for work of a few
  // milliseconds.
  clockid_t clock;
  timespec ts{};
  // Answers 0 when the clock can't be had, as for a process that is gone.
  if (clock_getcpuclockid(Pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Writing 5 to clear_refs resets the kernel's high-water mark of the resident set to its present
// size.
void TBenchHost::ResetPeak() const { std::ofstream("/proc/" + std::to_string(FPid) + "/clear_refs") << "5"; }

}  // namespace korvel::bench
