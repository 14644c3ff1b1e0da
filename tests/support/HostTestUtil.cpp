#include "support/HostTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvel::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "korvel-host-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  FPath = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

THostLogProc RecordingLog::Proc() {
  return [this](int32_t, const std::string& text, const std::string& data) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FLines.push_back(text + "|" + data);
    }
    FChanged.notify_all();
  };
}

std::vector<std::string> RecordingLog::Lines() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLines;
}

bool RecordingLog::Contains(const std::string& part) const {
  for (const auto& l : Lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

void RecordingLog::WaitFor(const std::string& part) const {
  std::unique_lock<std::mutex> guard(FLock);
  FChanged.wait(guard, [&] {
    for (const auto& l : FLines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  });
}

void RecordingLog::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FLines.clear();
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("connect failed");
  return fd;
}

void SendRaw(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early; the reply tells
    done += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Readable(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

std::vector<int> AwaitReadable(const std::vector<int>& Fds, size_t Count, std::vector<int>& Waiting) {
  std::vector<int> readable;
  for (int i = 0; i < 60000 && readable.size() < Count; ++i) {
    readable.clear();
    Waiting.clear();
    for (int fd : Fds) (Readable(fd) ? readable : Waiting).push_back(fd);
    if (readable.size() < Count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return readable;
}

std::string Exchange(uint16_t port, const std::string& request) {
  int fd = Connect(port);
  SendRaw(fd, request);
  shutdown(fd, SHUT_WR);
  std::string reply = ReadAll(fd);
  close(fd);
  return reply;
}

std::pair<int, std::string> PostFromPage(uint16_t port, const std::string& body) {
  const int fd = Connect(port);
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  SendRaw(fd, "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: http://korvel.localhost\r\n"
              "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string raw = ReadAll(fd);
  close(fd);
  if (raw.rfind("HTTP/1.0 ", 0) != 0) return {0, raw};
  const size_t end = raw.find("\r\n\r\n");
  return {std::atoi(raw.c_str() + 9), end == std::string::npos ? std::string() : raw.substr(end + 4)};
}

int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output.append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace korvel::test
