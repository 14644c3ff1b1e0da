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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvel::test {

namespace fs = std::filesystem;

std::string KorvelHostPath() { return std::string(KORVEL_BINARY_DIR) + "/host/korvelhost"; }

std::string ScriptedHostPath() { return std::string(KORVEL_BINARY_DIR) + "/host/korvelhost_scripted"; }

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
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

bool WaitUntil(const std::function<bool()>& done, int limitSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProgramHome::ProgramHome() {
  std::string tmpl = (fs::temp_directory_path() / "korvel-program-XXXXXX").string();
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
  return {{"XDG_CONFIG_HOME", ConfigHome()},
          {"XDG_DATA_HOME", DataHome()},
          {"XDG_RUNTIME_DIR", RuntimeDir()},
          {"XDG_DOCUMENTS_DIR", FRoot + "/documents"},
          {"HOME", FRoot},
          {"QT_QPA_PLATFORM", "offscreen"}};
}

std::string ProgramHome::LogText() const {
  std::string text;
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
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  for (const auto& [k, v] : Env) {
    if (v == kUnsetVariable) env.erase(k);
    else env[k] = v;
  }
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
  if (WIFSIGNALED(FStatus)) return 128 + WTERMSIG(FStatus);
  return -1;
}

int RunProgram(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env,
               std::string& Output) {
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
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(Http) && PortAccepts(Https); }))
      << ReadText(Home.Root() + "/out.txt");
}

void ExitKorvelHost(ChildProgram& Program, const ProgramHome& Home, const std::string& Path) {
  ChildProgram exit(Path, {"exit"}, Home.Environment(), Home.Root() + "/exit.txt");
  EXPECT_EQ(exit.Wait(), 0);
  EXPECT_EQ(Program.Wait(), 0) << ReadText(Home.Root() + "/out.txt");
}

}  // namespace korvel::test
