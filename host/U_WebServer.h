#pragma once
// The local web server: one listening thread per port, bound to 127.0.0.1 only, and one
// connection thread per accepted connection that reads exactly one request, runs the
// handler the route table names and writes one HTTP/1.0 reply before closing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

#include "host/HostLog.h"

namespace korvel {

class TSSLData;

// A route handler. Method, URI (query included, not decoded) and Data (the body) are the
// request's (a handler may use the body up); AHeaders holds the request's header lines on entry and the reply's header
// lines on return; AReply is the reply body (arrives empty); AResult is the HTTP status
// (arrives as 500). A negative AResult replies with its absolute value.
using TRequestProcessor =
    std::function<void(const std::string& Method, const std::string& URI, std::string& Data,
                       std::vector<std::string>& AHeaders, std::string& AReply, int32_t& AResult)>;

// Routes keyed by method + "^" + path (exact bytes); filled before the listeners start
// and only read afterwards.
class TRouteTable {
 public:
  // One key per method and path, all bound to the handler.
  void AddRoute(const std::vector<std::string>& methods, const TRequestProcessor& handler,
                const std::vector<std::string>& paths = {"/"});
  // The handler of method + "^" + path, or nothing.
  const TRequestProcessor* FindRoute(const std::string& method, const std::string& path) const;
  // True when some key ends with "^" + path, letter case ignored.
  bool IsKnownPath(const std::string& path) const;

 private:
  std::map<std::string, TRequestProcessor> FRoutes;
};

// The value of the first header line "name:" value (name without regard to case, optional
// white space after the colon) whose value is not empty, blanks trimmed; empty when there
// is none.
std::string GetHeaderValue(const std::string& name, const std::vector<std::string>& headers);
// "OK", "Not Found", ... for the statuses the server uses; "Unknown" for others.
std::string GetHttpStatusText(int32_t status);
// The program's file name without extension, "/" and its version.
std::string GetServerName();

// Limits of one listener. Going over one closes the connection without a reply, as for
// any malformed request, and writes a log line.
struct TWebServerLimits {
  int32_t LineTimeoutMs = 20000;                   // each request and header line
  int32_t BodyTimeoutMs = 20000;                   // the whole body
  size_t MaxBodySize = size_t(256) * 1024 * 1024;  // Content-Length
  size_t MaxLineLength = 64 * 1024;                // request and header lines
  size_t MaxHeaderCount = 512;
  size_t MaxConnections = 256;                     // running connection threads
  // The whole request head (and the TLS handshake) must arrive within this time of the
  // connection; a handler that waits for the user gives up after it too.
  int32_t RequestTimeoutMs = 20000;
  // Bodies of all connections being read or handled, their replies until sent, and the
  // large buffers kept for the next bodies, share this many bytes; a request whose body
  // does not fit is answered 503 at once. At the head each body counts BodyPeakFactor
  // times (its reception); a handler adds what its command needs beyond that
  // (ReserveRequestMemory, ReserveReplyMemory). A reply not reserved before counts once
  // it is made, even over the budget: later requests are refused until it is sent.
  uint64_t BodyBudget = uint64_t(1) << 30;
  uint32_t BodyPeakFactor = 1;
};

// Whether a Host header value names this server: 127.0.0.1, localhost or one of the
// names (each also with "www."), letter case ignored, without port or with the port.
bool IsOwnHost(const std::string& Host, const std::vector<std::string>& Names, uint16_t Port);

// What a handler running on a connection thread may wait for: the request time-out, and
// whether the wait is to end early (the client has gone or the server stops). Outside a
// connection thread: the default time-out and never cancelled.
struct TRequestWait {
  int32_t TimeoutMs = 20000;
  std::function<bool()> Cancelled;
};
TRequestWait CurrentRequestWait();

// Takes Bytes more of the body budget for the request the calling connection thread
// serves, held until its connection ends: what its command needs beyond the body, once
// the command is known. False (logged) when they do not fit, even after the kept body
// buffers are given up; the caller then answers 503 and runs nothing. True outside a
// connection thread.
bool ReserveRequestMemory(uint64_t Bytes);
// Takes Bytes of the body budget for the reply of the request the calling connection
// thread serves, before the command that makes the reply runs: the reply counts in the
// budget until it has been sent, and up to these bytes it is not counted again. False
// (logged) when they do not fit; the caller then answers 503 and changes nothing. True
// outside a connection thread.
bool ReserveReplyMemory(uint64_t Bytes);
// Gives back up to Bytes of those ReserveReplyMemory took (room taken by a bound larger
// than the reply that was made).
void GiveBackReplyMemory(uint64_t Bytes);

// A reply body that the server writes out in parts as it sends it, instead of one built
// whole.
class TReplyStream {
 public:
  virtual ~TReplyStream() = default;
  // The body's length in bytes.
  virtual uint64_t Size() const = 0;
  // Appends the next part, about MaxPart bytes, onto Out; false when all has been given.
  virtual bool NextPart(std::string& Out, size_t MaxPart) = 0;
};
// Makes Reply the reply body of the request the calling connection thread serves, sent
// when the handler answers 200 (dropped otherwise). Only a connection thread takes it
// (true); elsewhere Reply stays with the caller, who builds the body itself.
bool SetRequestReplyStream(std::unique_ptr<TReplyStream>& Reply);

// Hands a large buffer that the request no longer needs to the server, which keeps it a
// short while for a later request's body (within the body budget); freed otherwise, and
// outside a connection thread.
void KeepRequestBuffer(std::string&& Buffer);

// The running connection threads of all listeners. Cleanup ends them: their sockets are
// shut down, so reads blocked on them return at once, and the threads are joined
// (a handler that is running is let finish).
class TServerThreads {
 public:
  explicit TServerThreads(THostLogProc log = {});
  ~TServerThreads();  // Cleanup
  TServerThreads(const TServerThreads&) = delete;
  TServerThreads& operator=(const TServerThreads&) = delete;

  void CleanupServerThreads();
  // Shuts the sockets of the running connections without waiting for their threads:
  // blocked reads return at once and the threads end on their own.
  void TerminateServerThreads();
  // The number of connections being served now.
  size_t Count() const;
  // The number of threads waiting for the next connection.
  size_t IdleCount() const;
  // Bytes of the shared body budget the connections and the kept body buffers hold now.
  uint64_t BodyBytesInFlight() const;
  // Large buffers of finished requests kept for the bodies of the next ones.
  size_t KeptBufferCount() const;

 private:
  friend class ThttpDaemon;
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

struct TWebServerConfig {
  uint16_t Port = 0;  // 0: a port the system chooses (see ThttpDaemon::Port)
  std::shared_ptr<const TRouteTable> Routes;
  std::shared_ptr<TServerThreads> Threads;  // made by the listener when not given
  TWebServerLimits Limits;
  THostLogProc Log;
  std::string ServerName = GetServerName();
  // Host names the server answers to besides 127.0.0.1 and localhost; a request naming
  // another host is refused with 403 on every route.
  std::vector<std::string> HostNames;
  // Only programs of this program's user may connect: a connection whose peer socket
  // belongs to another user, or whose owner cannot be found, is closed before its
  // request is read.
  bool OwnUserOnly = false;
};

// The HTTP listener. The constructor binds 127.0.0.1:Port and starts the listening thread;
// a port that cannot be bound is logged ("Socket error (code)") and the listener ends at
// once, its object staying until it is stopped.
class ThttpDaemon {
 public:
  explicit ThttpDaemon(TWebServerConfig config);
  virtual ~ThttpDaemon();
  ThttpDaemon(const ThttpDaemon&) = delete;
  ThttpDaemon& operator=(const ThttpDaemon&) = delete;

  // Ends the listening thread; connections already accepted run on until
  // TServerThreads::CleanupServerThreads.
  void Stop();
  bool Listening() const { return FSocket >= 0; }
  // The bound port, 0 when binding failed.
  uint16_t Port() const { return FPort; }
  // Why the listener does not listen: the failed step and the system's text
  // ("bind: Address already in use"); empty while it listens.
  const std::string& Failure() const { return FFailure; }
  const std::shared_ptr<TServerThreads>& Threads() const { return FConfig.Threads; }

 protected:
  ThttpDaemon(TWebServerConfig config, std::shared_ptr<TSSLData> ssl, bool secure);

 private:
  void Execute();
  TWebServerConfig FConfig;
  std::string FFailure;
  std::shared_ptr<TSSLData> FSSL;
  bool FSecure = false;
  int FSocket = -1;
  int FWake[2] = {-1, -1};
  uint16_t FPort = 0;
  pthread_t FThread{};
  bool FRunning = false;
};

// The HTTPS listener: every connection completes the TLS handshake with the prepared
// material before its request is read.
class TsslDaemon : public ThttpDaemon {
 public:
  TsslDaemon(TWebServerConfig config, std::shared_ptr<TSSLData> ssl);
};

}  // namespace korvel
