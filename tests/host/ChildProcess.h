#pragma once
// A helper program started by a test (a local server written in Python): its first output
// line "PORT <n>" gives the loopback port it listens on. Ended when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::test {

class TChildServer {
 public:
  // Runs /usr/bin/python3 with the script of this folder and the arguments.
  TChildServer(const std::string& script, const std::vector<std::string>& args);
  ~TChildServer();
  TChildServer(const TChildServer&) = delete;
  TChildServer& operator=(const TChildServer&) = delete;
  uint16_t Port() const { return FPort; }

 private:
  pid_t FPid = -1;
  uint16_t FPort = 0;
};

// A listening loopback socket that never accepts: connections wait in its backlog and
// never get an answer.
class TSilentListener {
 public:
  TSilentListener();
  ~TSilentListener();
  uint16_t Port() const { return FPort; }

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// Makes a test CA (ca.pem, ca.key) in the folder and a server certificate (<name>.pem,
// <name>.key) for each name, with the name and 127.0.0.1 as alternative names.
void MakeTestCA(const std::string& dir, const std::vector<std::string>& serverNames);

}  // namespace korvel::test
