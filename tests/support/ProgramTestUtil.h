#pragma once
// Running the real korvelhost in a temporary configuration: its settings file, free
// loopback ports, the child process and waiting for what it does.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvel::test {

// The built program.
std::string KorvelHostPath();
// korvelhost built with the scripted dialog back end (tests/e2e/ScriptedHostMain.cpp): its
// settings file is korvelhost_scripted.ini, its dialogs are answered from a file.
std::string ScriptedHostPath();

// A loopback port kept for this test process until it ends: bound with SO_REUSEADDR and
// never listening, so the system gives it to no other socket, while a server that binds it
// with SO_REUSEADDR (as korvelhost does) can listen on it; a connection to it is refused
// until one does. A socket that binds it without SO_REUSEADDR finds it in use.
uint16_t FreePort();
// True once a TCP connection to 127.0.0.1:port succeeds.
bool PortAccepts(uint16_t port);
// Polls Done (every 20 ms) until it answers true or the safety limit passes; answers Done.
bool WaitUntil(const std::function<bool()>& done, int limitSeconds = 120);

// Who listens on 127.0.0.1:Port: nobody, a socket of the process Pid, or another program.
enum class TPortHolder { Nobody, Program, Other };
TPortHolder PortHolder(pid_t Pid, uint16_t Port);

// A temporary home for one program run: config folder, runtime folder and the log.
class ProgramHome {
 public:
  ProgramHome();
  ~ProgramHome();
  const std::string& Root() const { return FRoot; }
  std::string ConfigHome() const { return FRoot + "/config"; }
  std::string RuntimeDir() const { return FRoot + "/runtime"; }
  // The user's data folder: the key folders are made under it.
  std::string DataHome() const { return FRoot + "/data"; }
  std::string SettingsFile() const { return ConfigHome() + "/ZIVAD/Korvel/korvelhost.ini"; }
  std::string LogFile() const { return FRoot + "/korvel.log"; }
  std::string TLSFolder() const { return ConfigHome() + "/ZIVAD/Korvel/tls"; }
  // Writes the settings file; Lines are "[Section]" and "Key=Value" lines.
  void WriteSettings(const std::vector<std::string>& Lines) const;
  // The environment a run gets: XDG folders, HOME and the offscreen platform.
  std::map<std::string, std::string> Environment() const;
  // Every log file of the runs (the writer may roll over to numbered files).
  std::string LogText() const;

 private:
  std::string FRoot;
};

// An Env value that removes the variable from the child's environment.
inline constexpr const char* kUnsetVariable = "\x01(unset)";

class ChildProgram {
 public:
  ChildProgram(const std::string& Path, const std::vector<std::string>& Args,
               const std::map<std::string, std::string>& Env, const std::string& OutputFile);
  ~ChildProgram();  // kills the child when it still runs
  pid_t Pid() const { return FPid; }
  // Waits for the end; the exit code, or 128 + signal.
  int Wait();
  bool Running();

 private:
  pid_t FPid = -1;
  int FStatus = -1;
};

// Waits until Program itself listens on every one of Ports: a port that accepts
// connections may be another program's. False at once when the program has ended or
// another program listens on one of the ports, else after the safety limit.
bool WaitUntilListening(ChildProgram& Program, const std::vector<uint16_t>& Ports, int limitSeconds = 120);

// Starts korvelhost (or the program at Path) with Env, its output in Home's out.txt, and
// waits until it listens on its HTTP and HTTPS ports; a test failure showing the output when
// it does not in time.
void StartKorvelHost(std::unique_ptr<ChildProgram>& Program, const ProgramHome& Home,
                     const std::map<std::string, std::string>& Env, uint16_t Http, uint16_t Https,
                     const std::string& Path = KorvelHostPath());
// Ends Program as a user does ("korvelhost exit" in Home's environment, with the program at
// Path): both end with 0.
void ExitKorvelHost(ChildProgram& Program, const ProgramHome& Home, const std::string& Path = KorvelHostPath());

// Runs the program to its end; the exit code and its standard output.
int RunProgram(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env,
               std::string& Output);

std::string ReadText(const std::string& path);

}  // namespace korvel::test
