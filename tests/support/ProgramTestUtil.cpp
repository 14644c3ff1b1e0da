/*
 * Runs the built host program as a real child process in a throwaway home and watches it from
 * outside. ProgramHome makes the temporary folder tree and the environment that points the program
 * at it. ChildProgram spawns the executable with that environment, sends its output to a file and
 * reaps it. FreePort hands out loopback ports, and PortHolder reads the kernel's socket tables to
 * tell whose listener holds a port. WaitUntilListening polls PortHolder until the child itself
 * listens, and StartKorvelHost and ExitKorvelHost wrap this into a test's start and shutdown.
 */
#include "support/ProgramTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvel::test {

namespace fs = std::filesystem;

std::string KorvelHostPath() { return std::string(KORVEL_BINARY_DIR) + "/host/korvelhost"; }

std::string ScriptedHostPath() { return std::string(KORVEL_BINARY_DIR) + "/host/korvelhost_scripted"; }

uint16_t FreePort() {
  // The socket stays bound, and never listens, until the test process ends: the system
  // hands the port to no other socket (neither a bind to port 0 nor an outgoing
  // connection), so no program of a test running beside this one takes it before the
  // program this test starts binds it, which SO_REUSEADDR lets it do.
  static std::mutex lock;
  // Kept sockets are never closed; the mutex only guards the vector when tests call this from
  // several threads.
  static std::vector<int> kept;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The address has port 0, so bind lets the system pick a free port, and getsockname reads it
  // back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  std::lock_guard<std::mutex> guard(lock);
  kept.push_back(fd);
  return ntohs(addr.sin_port);
}

TPortHolder PortHolder(pid_t Pid, uint16_t Port) {
  // The kernel's tables of this network's TCP sockets: local address and port in hex, the
  // state (0A: listening) and the socket's inode. A listener on 127.0.0.1 or on any
  // address (also IPv6's, which takes IPv4 too) answers connections to 127.0.0.1.
  char port[8];
  // Port 8080 becomes ":1F90", so the set holds 0100007F:1F90, 00000000:1F90 and 32 zeros followed
  // by :1F90. Four hex digits cover every port, and the buffer holds them with the colon and the
  // terminator.
  std::snprintf(port, sizeof(port), ":%04X", Port);
  const std::set<std::string> answering = {std::string("0100007F") + port, std::string("00000000") + port,
                                           std::string(32, '0') + port};
  std::set<std::string> listening;
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(name);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // A listening socket is remembered as "socket:[inode]", the form in which a process's
      // descriptor links under /proc name sockets.
      if (state == "0A" && answering.count(local)) listening.insert("socket:[" + inode + "]");
    }
  }
  if (listening.empty()) return TPortHolder::Nobody;
  std::error_code ec;
  // With the error_code overloads, a missing or unreadable descriptor folder ends the loop
  // quietly, and the port then counts as another program's.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(Pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && listening.count(target.string())) return TPortHolder::Program;
  }
  return TPortHolder::Other;
}

bool PortAccepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

bool WaitUntilListening(ChildProgram& Program, const std::vector<uint16_t>& Ports, int limitSeconds) {
  bool gaveUp = false;
  const bool listens = WaitUntil(
      [&] {
        bool all = true;
        for (uint16_t port : Ports) {
          const TPortHolder holder = PortHolder(Program.Pid(), port);
          // Another program's listener keeps the program from ever listening there.
          if (holder == TPortHolder::Other) gaveUp = true;
          all = all && holder == TPortHolder::Program;
        }
        // A program that has ended while a port is still not its own will never listen there;
        // Running also reaps it.
        if (!all && !Program.Running()) gaveUp = true;
        return all || gaveUp;
      },
      limitSeconds);
  // The predicate also answers true when giving up, so WaitUntil returns at once; gaveUp turns
  // that into false.
  return listens && !gaveUp;
}

bool WaitUntil(const std::function<bool()>& done, int limitSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (!done()) {
    // After the limit, done is asked once more, so a condition met during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ReadText(const std::string& path) {
  // A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProgramHome::ProgramHome() {
  std::string tmpl = (fs::temp_directory_path() / "korvel-program-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and makes the folder with owner-only access.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  FRoot = tmpl;
  fs::create_directories(ConfigHome() + "/ZIVAD/Korvel");
  fs::create_directories(RuntimeDir());
  fs::permissions(RuntimeDir(), fs::perms::owner_all, fs::perm_options::replace);
}

ProgramHome::~ProgramHome() {
  std::error_code ec;
  fs::remove_all(FRoot, ec);
}

void ProgramHome::WriteSettings(const std::vector<std::string>& Lines) const {
  std::ofstream out(SettingsFile(), std::ios::binary | std::ios::trunc);
  for (const auto& l : Lines) out << l << "\n";
}

std::map<std::string, std::string> ProgramHome::Environment() const {
  // HOME points into the temporary folder so nothing lands in the real home, and the offscreen
  // platform lets the Qt program run without a display.
  return {{"XDG_CONFIG_HOME", ConfigHome()},
          {"XDG_DATA_HOME", DataHome()},
          {"XDG_RUNTIME_DIR", RuntimeDir()},
          {"XDG_DOCUMENTS_DIR", FRoot + "/documents"},
          {"HOME", FRoot},
          {"QT_QPA_PLATFORM", "offscreen"}};
}

std::string ProgramHome::LogText() const {
  std::string text;
  // Only .log files directly in the root are read, in the order the directory listing gives them.
  for (const auto& e : fs::directory_iterator(FRoot))
    if (e.path().extension() == ".log") text += ReadText(e.path().string());
  return text;
}

ChildProgram::ChildProgram(const std::string& Path, const std::vector<std::string>& Args,
                           const std::map<std::string, std::string>& Env, const std::string& OutputFile) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // The display variables are dropped so the child cannot open windows on a real display.
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  for (const auto& [k, v] : Env) {
    if (v == kUnsetVariable) env.erase(k);
    else env[k] = v;
  }
  // The char pointers point into envText and args, which are not changed afterwards, so they stay
  // valid through posix_spawn.
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = Args;
  args.insert(args.begin(), Path);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, standard output goes to OutputFile (truncated, owner-only),
  // and standard error is a copy of it, so both streams end up in one file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&FPid, Path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + Path);
}

ChildProgram::~ChildProgram() {
  if (Running()) {
    kill(FPid, SIGKILL);
    Wait();
  }
}

bool ChildProgram::Running() {
  // FStatus stays -1 until the child is reaped; after that the status is cached, because waitpid
  // cannot be asked about the child again.
  if (FStatus != -1) return false;
  int status = 0;
  pid_t r = waitpid(FPid, &status, WNOHANG);
  if (r == FPid) {
    FStatus = status;
    return false;
  }
  return r == 0;
}

int ChildProgram::Wait() {
  if (FStatus == -1) {
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FStatus = status;
  }
  if (WIFEXITED(FStatus)) return WEXITSTATUS(FStatus);
  // A child killed by SIGKILL answers 128 + 9 = 137.
  if (WIFSIGNALED(FStatus)) return 128 + WTERMSIG(FStatus);
  return -1;
}

int RunProgram(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env,
               std::string& Output) {
  // Output goes to run-output.txt under HOME when Env sets HOME, else to /dev/null, which reads
  // back as empty.
  const std::string outFile = Env.count("HOME") ? Env.at("HOME") + "/run-output.txt" : "/dev/null";
  ChildProgram child(KorvelHostPath(), Args, Env, outFile);
  int code = child.Wait();
  Output = ReadText(outFile);
  return code;
}

void StartKorvelHost(std::unique_ptr<ChildProgram>& Program, const ProgramHome& Home,
                     const std::map<std::string, std::string>& Env, uint16_t Http, uint16_t Https,
                     const std::string& Path) {
  Program = std::make_unique<ChildProgram>(Path, std::vector<std::string>{}, Env, Home.Root() + "/out.txt");
  // ASSERT_TRUE only returns from this function, so a caller checks HasFatalFailure before using
  // Program.
  ASSERT_TRUE(WaitUntilListening(*Program, {Http, Https})) << ReadText(Home.Root() + "/out.txt");
}

void ExitKorvelHost(ChildProgram& Program, const ProgramHome& Home, const std::string& Path) {
  // The exit command runs in Home's own environment, not in the Env the program started with. It
  // is waited for before the program whose end it asks for.
  ChildProgram exit(Path, {"exit"}, Home.Environment(), Home.Root() + "/exit.txt");
  EXPECT_EQ(exit.Wait(), 0);
  EXPECT_EQ(Program.Wait(), 0) << ReadText(Home.Root() + "/out.txt");
}

}  // namespace korvel::test
