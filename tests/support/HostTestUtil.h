#pragma once
// Helpers for the host tests: a temporary folder, a log that records lines, a raw
// loopback client and running outside programs.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/HostLog.h"

namespace korvel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// Records every log line as "text|data" and lets a test wait for a line.
class RecordingLog {
 public:
  THostLogProc Proc();
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& part) const;
  void WaitFor(const std::string& part) const;  // until a line holds part
  void Clear();

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<std::string> FLines;
};

// A connected loopback socket.
int Connect(uint16_t port);
void SendRaw(int fd, const std::string& bytes);
// Everything the server sends until it closes the connection.
std::string ReadAll(int fd);
// True when something waits to be read on the socket now (a reply, or its end).
bool Readable(int fd);
// Waits up to a minute until Count of the sockets have something to read; answers those
// (in their order) and puts the others into Waiting.
std::vector<int> AwaitReadable(const std::vector<int>& Fds, size_t Count, std::vector<int>& Waiting);
// Sends the bytes, ends the sending side and reads the whole reply.
std::string Exchange(uint16_t port, const std::string& request);
// POST "/" from the page of the fixed host name; the reply's status (0 when the answer is no
// HTTP reply, the raw answer then standing for the body) and body. A reply that does not
// come within a minute fails the test instead of hanging it.
std::pair<int, std::string> PostFromPage(uint16_t port, const std::string& body);

// Runs a shell command; its output (stdout and stderr) and exit code.
int RunCommand(const std::string& command, std::string& output);
std::string ReadFileText(const std::string& path);

}  // namespace korvel::test
