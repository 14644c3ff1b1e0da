#pragma once
// A small HTTP server on a loopback port the OS chose, for tests that load from URLs.
#include <atomic>
#include <string>
#include <thread>

namespace korvel::test {

// Answers every request with the status, the content type (when one is given) and the
// body, then closes the connection. A silent one listens but never answers: connections
// are queued by the kernel and wait.
class TLoopbackHttp {
 public:
  struct TSilent {};
  static constexpr TSilent Silent{};

  explicit TLoopbackHttp(std::string body, std::string status = "200 OK", std::string contentType = {});
  explicit TLoopbackHttp(TSilent);
  ~TLoopbackHttp();
  TLoopbackHttp(const TLoopbackHttp&) = delete;
  TLoopbackHttp& operator=(const TLoopbackHttp&) = delete;

  std::string URL(const std::string& path) const;
  // How many requests were answered so far.
  int Requests() const { return FRequests; }

 private:
  void Listen();
  void Serve();

  int FSocket = -1;
  int FPort = 0;
  std::string FStatus;
  std::string FContentType;
  std::string FBody;
  std::atomic<int> FRequests{0};
  std::thread FThread;
};

}  // namespace korvel::test
