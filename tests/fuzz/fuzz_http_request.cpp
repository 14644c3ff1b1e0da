// The web server's request reader: request line, header lines, Content-Length and body, as
// a page's browser or another local program sends them. One listener on a loopback port
// the system chooses serves an echo route; each input is sent on a new connection whose
// sending side is then shut, and the whole reply is read back. Shutting the sending side
// first leaves each closed connection in TIME_WAIT on this side for a minute, so the
// connections come from loopback source addresses in turn: each address has a port range
// of its own, and hours of inputs never run out of ports. Small limits let inputs reach
// the line-length, header-count, body-size and body-budget refusals.
// Oracle: a reply is empty (connection closed) or an HTTP/1.0 status line; a body the
// handler got is exactly the bytes after the request head, as long as Content-Length says;
// a 200 reply carries that body with a Content-Length of its size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "host/U_WebServer.h"

namespace {

using namespace korvel;

// What the echo handler was given for the current input.
struct TSeen {
  bool Called = false;
  std::string Method, URI, Data;
  size_t HeaderCount = 0;
};

std::mutex gSeenLock;
TSeen gSeen;

TWebServerLimits FuzzLimits() {
  TWebServerLimits l;
  l.MaxLineLength = 512;
  l.MaxHeaderCount = 16;
  l.MaxBodySize = 3000;
  l.BodyBudget = 2000;
  return l;
}

struct TServer {
  std::unique_ptr<ThttpDaemon> Daemon;

  TServer() {
    auto routes = std::make_shared<TRouteTable>();
    routes->AddRoute(
        {"GET", "POST", "PUT", "OPTIONS", "HEAD"},
        [](const std::string& Method, const std::string& URI, const std::string& Data,
           std::vector<std::string>& AHeaders, std::string& AReply, int32_t& AResult) {
          std::lock_guard<std::mutex> guard(gSeenLock);
          gSeen.Called = true;
          gSeen.Method = Method;
          gSeen.URI = URI;
          gSeen.Data = Data;
          gSeen.HeaderCount = AHeaders.size();
          AHeaders.clear();
          AHeaders.push_back("Content-Type: application/octet-stream");
          AReply = Data;
          AResult = 200;
        },
        {"/", "/echo"});
    TWebServerConfig config;
    config.Routes = routes;
    config.Limits = FuzzLimits();
    config.HostNames = {"fuzz.example"};
    // A log channel that takes every line, so that the log texts are made too.
    config.Log = [](int32_t, const std::string& Text, const std::string& Data) {
      FUZZ_CHECK(Text.size() + Data.size() < (size_t(1) << 20));
    };
    Daemon = std::make_unique<ThttpDaemon>(config);
    FUZZ_CHECK(Daemon->Listening() && Daemon->Port() != 0);
  }
  ~TServer() {
    Daemon->Stop();
    Daemon->Threads()->CleanupServerThreads();
  }
};

TServer& Server() {
  static TServer server;
  return server;
}

// The next source address of 127.1.0.0/16 (host parts 1 to 254 of each /24).
in_addr_t NextSourceAddress() {
  static uint32_t next = 0;
  const uint32_t n = next++ % (256 * 254);
  return htonl((127u << 24) | (1u << 16) | ((n / 254) << 8) | (n % 254 + 1));
}

// Connects fd and answers 0, or the errno of the failure. A connect a signal interrupts
// goes on in the background, and a second connect would answer EALREADY or EISCONN; so after
// EINTR this waits until the socket is writable and takes the outcome from SO_ERROR.
int ConnectError(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
  if (errno == EISCONN) return 0;
  if (errno != EINTR) return errno;
  for (;;) {
    struct pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, 60000);
    if (r > 0) break;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err == EISCONN ? 0 : err;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  // The port is chosen at connect, for the whole address pair, not at bind.
  const int one = 1;
  FUZZ_CHECK(setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) == 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = NextSourceAddress();
  FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int err = ConnectError(fd, addr);
  if (err != 0) {
    const std::string what = "connect(...) == 0, errno " + std::to_string(err) + " (" + std::strerror(err) + ")";
    korvel::fuzz::OracleFailed(__FILE__, __LINE__, what.c_str());
  }
  return fd;
}

// Sends what the server takes (it may close early) and shuts the sending side.
void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  shutdown(fd, SHUT_WR);
}

// Everything until the server closes; a reset ends it too.
std::string ReceiveAll(int fd) {
  std::string reply;
  char buf[4096];
  for (;;) {
    struct pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 60000);
    FUZZ_CHECK(r != 0);  // the server never leaves a connection open once the input is sent
    if (r < 0) {
      FUZZ_CHECK(errno == EINTR);
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return reply;
  }
}

// The offset of the body: after the first empty line (LF, CR LF), or npos without one.
size_t HeadEnd(const std::string& input) {
  size_t start = 0;
  for (;;) {
    const size_t lf = input.find('\n', start);
    if (lf == std::string::npos) return std::string::npos;
    const size_t len = lf - start;
    const bool empty = len == 0 || (len == 1 && input[start] == '\r');
    if (empty && start > 0) return lf + 1;
    start = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TServer& server = Server();
  {
    std::lock_guard<std::mutex> guard(gSeenLock);
    gSeen = TSeen();
  }
  const std::string input = korvel::fuzz::AsText(Data, Size);
  const int fd = Connect(server.Daemon->Port());
  SendAll(fd, input);
  const std::string reply = ReceiveAll(fd);
  close(fd);
  // The connection's thread has let its connection go before the server closed it; wait
  // for that, so that no input's work runs into the next.
  while (server.Daemon->Threads()->Count() != 0) sched_yield();

  TSeen seen;
  {
    std::lock_guard<std::mutex> guard(gSeenLock);
    seen = gSeen;
  }
  if (!reply.empty()) FUZZ_CHECK(reply.rfind("HTTP/1.0 ", 0) == 0);
  if (seen.Called) {
    FUZZ_CHECK(!seen.Method.empty() && !seen.URI.empty());
    FUZZ_CHECK(seen.HeaderCount <= FuzzLimits().MaxHeaderCount);
    FUZZ_CHECK(seen.Data.size() <= FuzzLimits().MaxBodySize);
    if (!seen.Data.empty()) {
      const size_t body = HeadEnd(input);
      FUZZ_CHECK(body != std::string::npos);
      FUZZ_CHECK(input.compare(body, seen.Data.size(), seen.Data) == 0);
    }
    // The echo's reply: the status line, and the body after the head when the request
    // named a protocol (the old form gets the status line and the body only).
    FUZZ_CHECK(reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0);
    FUZZ_CHECK(reply.size() >= seen.Data.size());
    FUZZ_CHECK(reply.compare(reply.size() - seen.Data.size(), seen.Data.size(), seen.Data) == 0);
    const size_t head = reply.find("\r\n\r\n");
    if (head != std::string::npos)
      FUZZ_CHECK(reply.find("\r\nContent-Length: " + std::to_string(seen.Data.size()) + "\r\n") < head);
  }
  return 0;
}
