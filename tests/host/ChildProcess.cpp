/*
 * Starts and stops local helpers for host tests and makes their certificates. TChildServer forks a
 * Python script with its standard output piped back, blocks until the script's first line gives
 * its port, and on destruction sends SIGTERM and reaps the child. TSilentListener binds a loopback
 * socket on a port chosen by the system and listens without ever accepting. MakeTestCA runs
 * openssl through the shell to make a CA and server certificates signed by it.
 */
#include "ChildProcess.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/HostTestUtil.h"

namespace korvel::test {

TChildServer::TChildServer(const std::string& script, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{"/usr/bin/python3", std::string(KORVEL_HOSTEXTRA_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  FPid = fork();
  // In the child, standard output becomes the pipe's write end; if execv fails, exit code 127 ends
  // the child.
  if (FPid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    execv(p[0], p.data());
    _exit(127);
  }
  // Closing the parent's write end lets read return end-of-file if the child exits before writing
  // a newline.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error(script + " did not start: " + line);
  FPort = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

TChildServer::~TChildServer() {
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
}

TSilentListener::TSilentListener() {
  FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free port and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FFd, 16) != 0 ||
      getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listener");
  FPort = ntohs(a.sin_port);
}

TSilentListener::~TSilentListener() { close(FFd); }

void MakeTestCA(const std::string& dir, const std::vector<std::string>& serverNames) {
  std::string out;
  auto run = [&](const std::string& cmd) {
    if (RunCommand(cmd, out) != 0) throw std::runtime_error(cmd + ": " + out);
  };
  run("cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=Korvel Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
  for (const auto& name : serverNames) {
    run("cd '" + dir + "' && openssl req -newkey rsa:2048 -nodes -keyout '" + name + ".key' -out '" + name +
        ".csr' -subj '/CN=" + name + "' && printf 'subjectAltName=DNS:" + name +
        ",IP:127.0.0.1\\n' > '" + name + ".ext' && openssl x509 -req -in '" + name +
        ".csr' -CA ca.pem -CAkey ca.key -days 2 -extfile '" + name + ".ext' -out '" + name + ".pem'");
  }
}

}  // namespace korvel::test
