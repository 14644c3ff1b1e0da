#pragma once
// Loopback plumbing of the benchmarks: plain and TLS clients that send one request per
// connection (as pages do), a minimal responder that accepts, reads one request, writes a
// fixed reply and closes (the floor the host is measured against), and the client loop that
// measures commands per second and latency.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::bench {

int Connect(uint16_t Port);
void SendAll(int Fd, const std::string& Data);
// Reads until the peer closes.
std::string ReadAll(int Fd);
// One request on a fresh connection; the whole reply.
std::string Exchange(uint16_t Port, const std::string& Request);
// A POST of a JSON command as a page sends it.
std::string Post(const std::string& Body);
// The cheapest command there is: "GetProperty Version" of a new tools object.
std::string NewToolsObjectRequest();
// The same command on the tools object a reply to NewToolsObjectRequest made; empty when
// the reply names no object.
std::string VersionRequest(const std::string& Reply);
// The median time of a small command's round trip to a bare responder on loopback, in
// microseconds (Rounds exchanges, each on a fresh connection).
double BareRoundTripMicros(int Rounds = 200);

// The same over TLS. The client keeps the last session it received and offers it on the
// next connection, as a browser resumes.
class TTlsClient {
 public:
  // Resume: offer the last session on the next connection; false makes every handshake full.
  explicit TTlsClient(bool Resume = true);
  ~TTlsClient();
  TTlsClient(const TTlsClient&) = delete;
  TTlsClient& operator=(const TTlsClient&) = delete;
  std::string Exchange(uint16_t Port, const std::string& Request);
  // Connections that resumed a session, of all made.
  int Resumed() const { return FResumed; }
  int Made() const { return FMade; }

 private:
  SSL_CTX* FCtx = nullptr;
  SSL_SESSION* FSession = nullptr;
  int FResumed = 0;
  int FMade = 0;
  bool FResume = true;
};

// What a responder does with a request's body before it replies: Body points at the Size
// bytes received, in a buffer the responder keeps for its next request (the handler may
// overwrite them, decoding in place).
using TBodyWork = std::function<void(char* Body, size_t Size)>;

// Accepts on loopback with Threads threads, reads one request (headers and Content-Length
// body, into a buffer kept for the next request), runs the body work when given, writes a
// fixed "HTTP/1.0 200" reply and closes. With a server context it speaks TLS.
class TResponder {
 public:
  explicit TResponder(int Threads = 1, SSL_CTX* ServerCtx = nullptr, TBodyWork Work = {});
  ~TResponder();
  TResponder(const TResponder&) = delete;
  TResponder& operator=(const TResponder&) = delete;
  uint16_t Port() const { return FPort; }

 private:
  void Run();
  int FSocket = -1;
  uint16_t FPort = 0;
  SSL_CTX* FCtx = nullptr;
  TBodyWork FWork;
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FThreads;
};

struct TResult {
  double PerSecond = 0;
  double P50Us = 0;
  double P99Us = 0;
  int Failures = 0;
};

// Clients threads each run Count exchanges; Exchange(client index, request index) answers
// whether the reply was the expected one.
TResult Measure(int Clients, int Count, const std::function<bool(int, int)>& Exchange);

}  // namespace korvel::bench
