#include "support/LoopbackHttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::test {

TLoopbackHttp::TLoopbackHttp(std::string body, std::string status, std::string contentType)
    : FStatus(std::move(status)), FContentType(std::move(contentType)), FBody(std::move(body)) {
  Listen();
  FThread = std::thread([this] { Serve(); });
}

TLoopbackHttp::TLoopbackHttp(TSilent) { Listen(); }

TLoopbackHttp::~TLoopbackHttp() {
  ::shutdown(FSocket, SHUT_RDWR);
  if (FThread.joinable()) FThread.join();
  ::close(FSocket);
}

std::string TLoopbackHttp::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + path;
}

void TLoopbackHttp::Listen() {
  FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(FSocket, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
}

void TLoopbackHttp::Serve() {
  for (;;) {
    const int c = ::accept(FSocket, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    ++FRequests;
    std::string reply = "HTTP/1.0 " + FStatus + "\r\n";
    if (!FContentType.empty()) reply += "Content-Type: " + FContentType + "\r\n";
    reply += "Content-Length: " + std::to_string(FBody.size()) + "\r\nConnection: close\r\n\r\n" + FBody;
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace korvel::test
