/*
 * Client and server helpers for the network benchmarks. Clients open one loopback connection per
 * request (Connect, SendAll and ReadAll, or TTlsClient::Exchange over TLS) and read the reply
 * until the peer closes, so they depend on servers that close after answering. TResponder is such
 * a server: a pool of threads accepting on a kernel-chosen port. Each thread reads one request
 * with ReadRequest, hands its body to the optional work and sends one fixed reply. Measure and
 * BareRoundTripMicros time exchanges and reduce them to medians, 99th percentiles and rates.
 */
#include "BenchNet.h"

#include "host/ReceiveBuffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace korvel::bench {

namespace {
using TClock = std::chrono::steady_clock;

const char kReplyBody[] = R"({"ID":"{00000000-0000-0000-0000-000000000000}","Plugin":"TwsPluginObject",)"
                          R"("Method":"GetProperty","Result":"1.0.0.0"})";

// HTTP/1.0 with Connection: close, so clients that read to the end of the stream stop after this
// reply; Content-Length is the body's size.
std::string FixedReply() {
  const std::string body = kReplyBody;
  return "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Reads one request through Read (answers bytes read, <= 0 at the end): the head, then the
// body of Content-Length bytes into a buffer kept for the next request (the least a server
// can do: no fresh pages to fault in).
template <typename F>
void ReadRequest(int Socket, F&& Read, const TBodyWork& Work) {
  // The head is read in chunks of up to 64 KiB, and the last chunk may already hold the start of
  // the body after the blank line.
  std::string head;
  char buf[65536];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    const int n = Read(buf, static_cast<int>(sizeof(buf)));
    // The peer closed or failed before a whole head arrived, so nothing is handed to Work.
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
    end = head.find("\r\n\r\n");
  }
  const auto cl = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: "; without that header the body is taken as empty.
  const size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
  // Bodies are pooled across all responder threads. A request takes a kept buffer, and TGiveBack
  // returns it on every way out, early returns included, so a buffer grown for a large body is
  // reused with no new pages.
  static std::mutex lock;
  static std::vector<std::string> kept;
  std::string body;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!kept.empty()) {
      body.swap(kept.back());
      kept.pop_back();
    }
  }
  struct TGiveBack {
    std::string& Body;
    ~TGiveBack() {
      std::lock_guard<std::mutex> guard(lock);
      kept.push_back(std::move(Body));
    }
  } giveBack{body};
  // Grows only: a kept buffer larger than this body is left as it is, and only its first length
  // bytes count.
  if (body.size() < length) body.resize(length);
  // Body bytes already read with the head: 200 bytes read with the head ending at 96 leave
  // 200-96-4 = 100, capped at length.
  size_t have = std::min(length, head.size() - end - 4);
  // The socket's receive buffer as the program sizes it for a large body.
  SizeReceiveBuffer(Socket, length - have);
  std::memcpy(body.data(), head.data() + end + 4, have);
  while (have < length) {
    // Each read is capped at 1 GiB so the count fits the int that Read takes and answers.
    const int n = Read(body.data() + have, static_cast<int>(std::min<size_t>(length - have, 1 << 30)));
    if (n <= 0) return;
    have += static_cast<size_t>(n);
  }
  // Work sees the body only when all of it has arrived.
  if (Work) Work(body.data(), length);
}
}  // namespace

int Connect(uint16_t Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Retries only when interrupted by a signal; any other failure closes the socket and throws.
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINTR) {
      close(fd);
      throw std::runtime_error("connect failed");
    }
  }
  return fd;
}

void SendAll(int Fd, const std::string& Data) {
  size_t done = 0;
  while (done < Data.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE, which would end the
    // process.
    const ssize_t n = send(Fd, Data.data() + done, Data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes sent is taken as a failure too, so the loop can't spin.
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<size_t>(n);
  }
}

std::string ReadAll(int Fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = recv(Fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and an error both end the read; what came so far is answered, with no throw.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One connection per request; the reply is complete only because the server closes after sending
// it.
std::string Exchange(uint16_t Port, const std::string& Request) {
  const int fd = Connect(Port);
  SendAll(fd, Request);
  std::string reply = ReadAll(fd);
  close(fd);
  return reply;
}

// The request carries Host and Origin headers naming korvel.localhost; Content-Length is the
// body's byte count.
std::string Post(const std::string& Body) {
  return "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: https://korvel.localhost\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

std::string NewToolsObjectRequest() {
  return Post(R"({"ID":"","Plugin":"VEDadiz","Method":"GetProperty","Params":[{"Version":""}]})");
}

std::string VersionRequest(const std::string& Reply) {
  const auto pos = Reply.find("\"ID\":\"");
  if (pos == std::string::npos) return {};
  // Takes the 38 characters after "ID":" in the reply as the object's ID, the length of a braced
  // ID in kReplyBody's form. Answers empty when the reply has no ID.
  return Post(R"({"ID":")" + Reply.substr(pos + 6, 38) + R"(","Method":"GetProperty","Params":[{"Version":""}]})");
}

TTlsClient::TTlsClient(bool Resume) : FResume(Resume) {
  FCtx = SSL_CTX_new(TLS_client_method());
  if (!FCtx) throw std::runtime_error("no TLS client context");
  // The benchmark measures the server; the certificate is the one the server just made.
  SSL_CTX_set_verify(FCtx, SSL_VERIFY_NONE, nullptr);
  // OpenSSL's internal cache keeps no sessions; the only one held is FSession, taken after each
  // exchange.
  SSL_CTX_set_session_cache_mode(FCtx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
}

TTlsClient::~TTlsClient() {
  if (FSession) SSL_SESSION_free(FSession);
  SSL_CTX_free(FCtx);
}

std::string TTlsClient::Exchange(uint16_t Port, const std::string& Request) {
  const int fd = Connect(Port);
  SSL* ssl = SSL_new(FCtx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "korvel.localhost");
  // A resumed handshake is offered only when Resume was asked for at construction and a session is
  // at hand.
  if (FSession && FResume) SSL_set_session(ssl, FSession);
  std::string reply;
  // A failed handshake answers an empty reply and counts nothing.
  if (SSL_connect(ssl) == 1) {
    ++FMade;
    // FMade counts handshakes and FResumed those that reused the session, so their ratio shows how
    // often resumption took.
    if (SSL_session_reused(ssl)) ++FResumed;
    size_t done = 0;
    while (done < Request.size()) {
      size_t n = 0;
      // A failed write ends the write loop; the reply is still read.
      if (SSL_write_ex(ssl, Request.data() + done, Request.size() - done, &n) != 1) break;
      done += n;
    }
    char buf[8192];
    size_t n = 0;
    while (SSL_read_ex(ssl, buf, sizeof(buf), &n) == 1) reply.append(buf, n);
    // TLS 1.3 tickets arrive after the handshake: take the session once the reply is read.
    if (SSL_SESSION* s = SSL_get1_session(ssl)) {
      // SSL_get1_session takes a reference. The session is kept only if resumable, replacing and
      // freeing the former one; otherwise the reference is dropped.
      if (SSL_SESSION_is_resumable(s)) {
        if (FSession) SSL_SESSION_free(FSession);
        FSession = s;
      } else {
        SSL_SESSION_free(s);
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
  return reply;
}

// A null ServerCtx serves plain TCP; otherwise each connection does a TLS handshake with it. This
// class never frees the context.
TResponder::TResponder(int Threads, SSL_CTX* ServerCtx, TBodyWork Work) : FCtx(ServerCtx), FWork(std::move(Work)) {
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 in the zeroed address, so the kernel picks a free one, read back by
  // getsockname.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(FSocket, SOMAXCONN) != 0)
    throw std::runtime_error("responder bind failed");
  socklen_t len = sizeof(addr);
  getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
  FPort = ntohs(addr.sin_port);
  // Threads start last, once the socket listens and FPort is set.
  for (int i = 0; i < Threads; ++i) FThreads.emplace_back([this] { Run(); });
}

TResponder::~TResponder() {
  FStop = true;
  // shutdown on the listening socket wakes the threads blocked in accept4; they see FStop and end
  // before the join.
  shutdown(FSocket, SHUT_RDWR);
  for (auto& t : FThreads) t.join();
  close(FSocket);
}

void TResponder::Run() {
  const std::string reply = FixedReply();
  while (!FStop) {
    const int fd = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted connections are skipped; any other accept error ends this thread.
      if (FStop || (errno != EINTR && errno != ECONNABORTED)) break;
      continue;
    }
    if (!FCtx) {
      ReadRequest(fd, [fd](char* b, int n) { return static_cast<int>(recv(fd, b, static_cast<size_t>(n), 0)); }, FWork);
      // A send failure, as when the client left early, is ignored so the thread goes on serving.
      try {
        SendAll(fd, reply);
      } catch (const std::exception&) {
      }
    } else {
      SSL* ssl = SSL_new(FCtx);
      SSL_set_fd(ssl, fd);
      // A failed handshake gets no reply; the socket is just closed.
      if (SSL_accept(ssl) == 1) {
        ReadRequest(fd, [ssl](char* b, int n) {
          size_t got = 0;
          return SSL_read_ex(ssl, b, static_cast<size_t>(n), &got) == 1 ? static_cast<int>(got) : 0;
        }, FWork);
        size_t sent = 0;
        SSL_write_ex(ssl, reply.data(), reply.size(), &sent);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
    close(fd);
  }
}

// Clients threads each run Count exchanges, with Exchange(client, index) answering success. Every
// latency, failed ones included, is kept in µs. The rate divides the number of exchanges by the
// wall time measured from before the threads start.
TResult Measure(int Clients, int Count, const std::function<bool(int, int)>& Exchange) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(Clients));
  std::atomic<int> failures{0};
  const auto start = TClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < Clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(static_cast<size_t>(Count));
      for (int i = 0; i < Count; ++i) {
        const auto t0 = TClock::now();
        const bool ok = Exchange(c, i);
        mine.push_back(std::chrono::duration<double, std::micro>(TClock::now() - t0).count());
        if (!ok) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  TResult r;
  r.Failures = failures;
  // With no samples (Clients or Count zero), only Failures is set and the rest keeps TResult's
  // defaults.
  if (all.empty()) return r;
  r.PerSecond = static_cast<double>(all.size()) / seconds;
  // The percentiles are indices size/2 and size*99/100, clamped to the last: 1000 samples give 500
  // and 990, and 50 give 25 and 49.
  r.P50Us = all[all.size() / 2];
  r.P99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// The median round trip of Rounds plain exchanges with an in-process TResponder: connection and
// transfer with no program behind them. An even count takes the upper middle, and a Rounds that is
// not positive gives 0.
double BareRoundTripMicros(int Rounds) {
  TResponder responder;
  const std::string ping = Post(R"({"ID":"","Method":"GetProperty","Params":[{"Version":""}]})");
  std::vector<double> t;
  for (int i = 0; i < Rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Exchange(responder.Port(), ping);
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t.empty() ? 0 : t[t.size() / 2];
}

}  // namespace korvel::bench
