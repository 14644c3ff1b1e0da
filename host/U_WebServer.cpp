#include "host/U_WebServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/ReceiveBuffer.h"
#include "host/U_PeerUser.h"
#include "host/U_SSLData.h"
#include "platform/Paths.h"
#include "platform/TextBasics.h"
#include "platform/Version.h"

namespace korvel {

namespace {

constexpr size_t kThreadStackSize = 4194304;  // handlers run whole commands on these threads

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Text before the first blank (trimmed); the rest, trimmed, stays in s.
std::string FetchWord(std::string& s) {
  s = platform::Trim(s);
  size_t pos = s.find(' ');
  std::string word = platform::Trim(s.substr(0, pos));
  s = pos == std::string::npos ? std::string() : platform::Trim(s.substr(pos + 1));
  return word;
}

std::string LinesText(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// Header lines for the log. Only the values of headers known to carry no secret are
// written; every other header (credentials, tokens, keys, names nobody knows) is logged by
// its name with the value masked, and a line that is no "Name: value" is masked whole.
std::string HeadersForLog(const std::vector<std::string>& lines) {
  static const char* const kPlain[] = {
      "host", "origin", "content-type", "content-length", "content-encoding", "transfer-encoding",
      "user-agent", "accept", "accept-encoding", "accept-language", "accept-charset", "connection",
      "keep-alive", "cache-control", "pragma", "expect", "te", "upgrade-insecure-requests", "dnt",
      "x-compress", "sec-fetch-site", "sec-fetch-mode", "sec-fetch-dest", "sec-fetch-user",
      "sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform", "access-control-request-method",
      "access-control-request-headers", "access-control-request-private-network"};
  std::string text;
  for (const auto& l : lines) {
    const size_t colon = l.find(':');
    if (colon == std::string::npos || colon == 0) {
      text += "***\r\n";
      continue;
    }
    const std::string_view name(l.data(), colon);
    const bool plain = std::any_of(std::begin(kPlain), std::end(kPlain),
                                   [&](const char* known) { return platform::SameTextAscii(name, known); });
    text += (plain ? l : l.substr(0, colon + 1) + " ***") + "\r\n";
  }
  return text;
}

// Local date and time as in RFC 822 with a numeric zone: "Tue, 05 Mar 2024 14:03:01 +0100".
std::string Rfc822Now() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm t{};
  localtime_r(&now, &t);
  long off = t.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[t.tm_wday % 7],
           t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
           sign, off / 60, off % 60);
  return buf;
}

// Starts a joinable thread with the server's stack size, on the given stack when there is
// one (kThreadStackSize bytes). A connection thread starts with SIGPIPE blocked: a peer
// that went away makes writes fail with EPIPE instead of ending the process.
bool StartThread(pthread_t& thread, void* (*proc)(void*), void* arg, void* stack = nullptr,
                 bool blockPipe = false) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (stack) pthread_attr_setstack(&attr, stack, kThreadStackSize);
  else pthread_attr_setstacksize(&attr, kThreadStackSize);
  sigset_t mask;
  if (blockPipe && pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0) {
    sigaddset(&mask, SIGPIPE);
    pthread_attr_setsigmask_np(&attr, &mask);
  }
  int rc = pthread_create(&thread, &attr, proc, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

// Stacks for connection threads, each with a guard page below it, kept after their thread
// is joined for the next connection. A stack the C library allocates is given back to the
// system page by page when its thread ends, and unmapped once its small cache is full;
// both flush the address translations of every processor the program runs on, and the
// unmapping happened on the listener's thread between two accepts.
class TStackPool {
 public:
  TStackPool() : FGuard(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {}
  ~TStackPool() {
    for (void* stack : FIdle) Unmap(stack);
  }
  TStackPool(const TStackPool&) = delete;
  TStackPool& operator=(const TStackPool&) = delete;

  // A stack of kThreadStackSize bytes, or nullptr when no memory can be mapped.
  void* Take() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (!FIdle.empty()) {
        void* stack = FIdle.back();
        FIdle.pop_back();
        return stack;
      }
    }
    void* base = mmap(nullptr, FGuard + kThreadStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (mprotect(base, FGuard, PROT_NONE) != 0) {
      munmap(base, FGuard + kThreadStackSize);
      return nullptr;
    }
    return static_cast<char*>(base) + FGuard;
  }

  // Takes back the stack of a joined thread.
  void Give(void* stack) {
    if (!stack) return;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FIdle.size() < kMaxIdle) {
        FIdle.push_back(stack);
        return;
      }
    }
    Unmap(stack);
  }

 private:
  // Idle stacks kept; the pages a command touched stay with the process until reused.
  static constexpr size_t kMaxIdle = 64;

  void Unmap(void* stack) { munmap(static_cast<char*>(stack) - FGuard, FGuard + kThreadStackSize); }

  const size_t FGuard;
  std::mutex FLock;
  std::vector<void*> FIdle;
};

std::string OpenSSLErrorText() {
  std::string text;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "\r\n";
    text += buf;
  }
  return text;
}

using TClock = std::chrono::steady_clock;

constexpr size_t kHugePage = size_t(2) << 20;
// A fresh body of this size or more holds at least one whole huge page. Every buffer of a
// megabyte or more is mapped fresh (the allocator gives it back when freed), so bodies of a
// few megabytes that come at once fault in 2 MB at a time too.
constexpr size_t kHugeBody = 2 * kHugePage;
// A fresh body buffer is filled through this much of the connection thread's stack.
constexpr size_t kReceiveChunk = size_t(128) << 10;
// A reply body given in parts is sent in parts of about this size.
constexpr size_t kReplyPart = size_t(256) << 10;

enum class TIo { Ok, Timeout, Closed, Error, TooLong };

// One connection's socket, plain or TLS, non-blocking underneath, with a read buffer and
// deadlines for every wait.
class TChannel {
 public:
  TChannel(int socket, SSL* ssl) : FSocket(socket), FSsl(ssl) {}

  int ErrorCode() const { return FErrorCode; }
  const std::string& ErrorText() const { return FErrorText; }

  bool Handshake(TClock::time_point deadline) {
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(FSsl);
      if (r == 1) return true;
      int err = SSL_get_error(FSsl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        TIo w = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (w == TIo::Ok) continue;
        FErrorCode = err;
        FErrorText = "Timed out";
        return false;
      }
      FErrorCode = err;
      FErrorText = OpenSSLErrorText();
      if (FErrorText.empty()) FErrorText = errno ? std::strerror(errno) : "Connection closed";
      return false;
    }
  }

  // One line ending in LF (a CR before it is dropped).
  TIo ReadLine(std::string& line, TClock::time_point deadline, size_t maxLength) {
    for (;;) {
      size_t pos = FBuffer.find('\n');
      if (pos != std::string::npos) {
        line.assign(FBuffer, 0, pos);
        FBuffer.erase(0, pos + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line.size() > maxLength ? TIo::TooLong : TIo::Ok;
      }
      if (FBuffer.size() > maxLength + 1) return TIo::TooLong;
      TIo r = Fill(deadline);
      if (r != TIo::Ok) return r;
    }
  }

  // Exactly count bytes into data. A data of exactly count bytes (a kept buffer) is
  // received into straight; otherwise data becomes a fresh buffer of that capacity that
  // the bytes are appended to, so that no byte of it is written twice (no zero-fill
  // before the receive). A large body is held in memory once, never regrown.
  TIo ReadBytes(std::string& data, size_t count, TClock::time_point deadline) {
    const size_t buffered = std::min(count, FBuffer.size());
    // A large body gets a socket receive buffer sized for it (see ReceiveBuffer.h).
    SizeReceiveBuffer(FSocket, count - buffered);
    const bool prepared = data.size() == count;
    if (!prepared) {
      data.clear();
      data.shrink_to_fit();
      data.reserve(count);
      if (count >= kHugeBody) {
        // A large body is backed by huge pages where the kernel has them: its fresh pages
        // fault in 2 MB at a time instead of 4 KB.
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(data.data()) + kHugePage - 1) & ~(kHugePage - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(data.data()) + count) & ~(kHugePage - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
      }
      data.append(FBuffer, 0, buffered);
    } else {
      std::memcpy(data.data(), FBuffer.data(), buffered);
    }
    FBuffer.erase(0, buffered);
    size_t have = buffered;
    char chunk[kReceiveChunk];
    while (have < count) {
      size_t got = 0;
      const size_t want = std::min(count - have, prepared ? count - have : sizeof(chunk));
      TIo r = Receive(prepared ? data.data() + have : chunk, want, got, deadline);
      if (r != TIo::Ok) {
        // What the request wrote and nothing beyond: a kept buffer's older bytes never
        // stay behind the received ones.
        data.resize(have);
        return r;
      }
      if (!prepared) data.append(chunk, got);
      have += got;
    }
    return TIo::Ok;
  }

  // Sends everything; each wait for the peer to take data may last until the time-out.
  bool Send(const std::string& data, int32_t timeoutMs) {
    size_t done = 0;
    while (done < data.size()) {
      auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
      size_t sent = 0;
      short want = 0;
      if (FSsl) {
        ERR_clear_error();
        if (SSL_write_ex(FSsl, data.data() + done, data.size() - done, &sent) != 1) {
          int err = SSL_get_error(FSsl, 0);
          if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
          else if (err == SSL_ERROR_WANT_READ) want = POLLIN;
          else return SetError(err, OpenSSLErrorText());
        }
      } else {
        ssize_t n = send(FSocket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n >= 0) sent = static_cast<size_t>(n);
        else if (errno == EAGAIN || errno == EWOULDBLOCK) want = POLLOUT;
        else if (errno != EINTR) return SetError(errno, std::strerror(errno));
      }
      done += sent;
      if (want && Wait(want, deadline) != TIo::Ok) return SetError(ETIMEDOUT, "Timed out");
    }
    return true;
  }

  void CloseNotify() {
    if (FSsl) SSL_shutdown(FSsl);
  }

 private:
  bool SetError(int code, const std::string& text) {
    FErrorCode = code;
    FErrorText = text;
    return false;
  }

  TIo Wait(short events, TClock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
      if (left.count() <= 0) return TIo::Timeout;
      struct pollfd p{FSocket, events, 0};
      int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 3600000)));
      if (r > 0) return TIo::Ok;
      if (r < 0 && errno != EINTR) return TIo::Error;
    }
  }

  TIo Fill(TClock::time_point deadline) {
    char chunk[16384];
    size_t got = 0;
    TIo r = Receive(chunk, sizeof(chunk), got, deadline);
    if (r == TIo::Ok) FBuffer.append(chunk, got);
    return r;
  }

  // Receives at least one byte (at most size) into buf.
  TIo Receive(char* buf, size_t size, size_t& got, TClock::time_point deadline) {
    for (;;) {
      short want = 0;
      got = 0;
      if (FSsl) {
        ERR_clear_error();
        if (SSL_read_ex(FSsl, buf, size, &got) == 1) return TIo::Ok;
        int err = SSL_get_error(FSsl, 0);
        if (err == SSL_ERROR_WANT_READ) want = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0))
          return TIo::Closed;
        else return TIo::Error;
      } else {
        ssize_t n = recv(FSocket, buf, size, 0);
        if (n > 0) {
          got = static_cast<size_t>(n);
          return TIo::Ok;
        }
        if (n == 0) return TIo::Closed;
        if (errno == EAGAIN || errno == EWOULDBLOCK) want = POLLIN;
        else if (errno != EINTR) return TIo::Error;
      }
      if (want) {
        TIo w = Wait(want, deadline);
        if (w != TIo::Ok) return w;
      }
    }
  }

  int FSocket;
  SSL* FSsl;
  std::string FBuffer;
  int FErrorCode = 0;
  std::string FErrorText;
};

}  // namespace

// ---------------------------------------------------------------- routes and helpers

void TRouteTable::AddRoute(const std::vector<std::string>& methods,
                           const TRequestProcessor& handler,
                           const std::vector<std::string>& paths) {
  for (const auto& m : methods)
    for (const auto& p : paths) FRoutes[m + "^" + p] = handler;
}

const TRequestProcessor* TRouteTable::FindRoute(const std::string& method,
                                                const std::string& path) const {
  auto it = FRoutes.find(method + "^" + path);
  return it == FRoutes.end() ? nullptr : &it->second;
}

bool TRouteTable::IsKnownPath(const std::string& path) const {
  std::string tail = LowerAscii("^" + path);
  for (const auto& [key, handler] : FRoutes) {
    (void)handler;
    if (key.size() >= tail.size() && LowerAscii(key.substr(key.size() - tail.size())) == tail)
      return true;
  }
  return false;
}

std::string GetHeaderValue(const std::string& name, const std::vector<std::string>& headers) {
  const std::string prefix = name + ":";
  for (const auto& line : headers) {
    if (!platform::StartsWithNoCase(line, prefix)) continue;
    std::string value = platform::Trim(line.substr(prefix.size()));
    if (!value.empty()) return value;
  }
  return {};
}

bool IsOwnHost(const std::string& Host, const std::vector<std::string>& Names, uint16_t Port) {
  std::string host = LowerAscii(Host);
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    if (host.substr(colon + 1) != std::to_string(Port)) return false;
    host.erase(colon);
  }
  if (host == "127.0.0.1" || host == "localhost") return true;
  for (const auto& name : Names) {
    const std::string own = LowerAscii(name);
    if (!own.empty() && (host == own || host == "www." + own)) return true;
  }
  return false;
}

std::string GetHttpStatusText(int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 423: return "Locked";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string GetServerName() {
  std::string name = platform::ExeName();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name + "/" + KORVEL_VERSION_TEXT;
}

// ---------------------------------------------------------------- connection threads

namespace {

class TBufferKeeper;
class TBodyReservation;

struct TConnection {
  int Socket = -1;
  bool Secure = false;
  std::atomic<bool> Terminated{false};
  TClock::time_point Accepted = TClock::now();
  std::atomic<bool> HeadDone{false};  // the whole request head has arrived
  uint16_t Port = 0;                  // the listener's
  std::vector<std::string> HostNames;
  bool OwnUserOnly = false;
  std::atomic<uint64_t>* BodyInFlight = nullptr;  // the owner's body budget in use
  TBufferKeeper* Keeper = nullptr;                 // the owner's kept body buffers
  TBodyReservation* Reservation = nullptr;         // the request's, while it is served
  std::unique_ptr<TReplyStream>* ReplyStream = nullptr;  // the request's reply in parts
  std::list<std::unique_ptr<TConnection>>::iterator Entry;  // in the owner's running list
  TServerThreads* Owner = nullptr;
  std::shared_ptr<const TRouteTable> Routes;
  std::shared_ptr<TSSLData> SSLData;
  TWebServerLimits Limits;
  THostLogProc Log;
  std::string ServerName;
};

thread_local TConnection* tlsConnection = nullptr;

// The peer shut its side or the connection broke; a pending read does not count.
bool PeerGone(int socket) {
  struct pollfd p{socket, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Large buffers of finished requests, kept a short while for the bodies of the next
// ones: a body received into a kept buffer lands in pages the program already has, where
// a fresh buffer's pages are each mapped and zeroed by the kernel first. Kept bytes count
// in the body budget like bodies in flight; a request that needs the room gets it first,
// and every kept buffer is handed back to the system once none has been asked for within
// kIdleTime. A buffer handed out is cut to the new body's size and then filled by its
// receive, so no byte of the request it held before can be read.
class TBufferKeeper {
 public:
  static constexpr size_t kMinSize = size_t(1) << 20;  // smaller buffers are cheap to make
  static constexpr size_t kMaxKept = 16;
  static constexpr auto kIdleTime = std::chrono::seconds(2);

  // The janitor runs for the keeper's whole life: a command that hands a buffer over
  // makes no thread (whose stack and allocator arena would count in its memory).
  explicit TBufferKeeper(std::atomic<uint64_t>& Counter) : FCounter(Counter) {
    FKept.reserve(kMaxKept);
    FJanitor = std::thread([this] { Janitor(); });
  }
  ~TBufferKeeper() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FStopping = true;
    }
    FWake.notify_all();
    if (FJanitor.joinable()) FJanitor.join();
    ReleaseAll();
  }
  TBufferKeeper(const TBufferKeeper&) = delete;
  TBufferKeeper& operator=(const TBufferKeeper&) = delete;

  // Takes a buffer no longer needed; it is kept when it is large and fits the budget
  // besides the bodies in flight, and freed otherwise.
  void Keep(std::string&& Buffer, uint64_t Budget) {
    std::string buffer = std::move(Buffer);  // freed here when not kept, after the lock
    if (buffer.size() < kMinSize) return;
    std::lock_guard<std::mutex> guard(FLock);
    if (FStopping || FKept.size() >= kMaxKept || !Count(buffer.capacity(), Budget)) return;
    FKept.push_back(std::move(buffer));
    FLastUse = TClock::now();
    if (FKept.size() == 1) FWake.notify_all();
  }

  // The kept buffer that fits Size bytes best, made Size bytes long; false when none
  // does. Its bytes are an earlier request's until the caller overwrites all of them.
  bool Take(size_t Size, std::string& Out) {
    if (Size < kMinSize) return false;
    std::string old;  // freed after the lock
    {
      std::lock_guard<std::mutex> guard(FLock);
      FLastUse = TClock::now();
      size_t best = FKept.size();
      for (size_t i = 0; i < FKept.size(); ++i) {
        // A buffer far larger than the body would hold memory the body's share of the
        // budget does not count.
        if (FKept[i].capacity() < Size || FKept[i].capacity() / 2 > Size) continue;
        if (best == FKept.size() || FKept[i].capacity() < FKept[best].capacity()) best = i;
      }
      if (best == FKept.size()) return false;
      old.swap(Out);
      Out.swap(FKept[best]);
      FKept.erase(FKept.begin() + static_cast<std::ptrdiff_t>(best));
      FCounter.fetch_sub(Out.capacity());
    }
    // Within its capacity: only what lies past its present bytes (a document decoded in
    // place is shorter than its text) is written, the rest is cut.
    Out.resize(Size);
    return true;
  }

  // Frees kept buffers, the largest first, until Bytes more fit the budget.
  void MakeRoom(uint64_t Bytes, uint64_t Budget) {
    std::vector<std::string> released;
    {
      std::lock_guard<std::mutex> guard(FLock);
      std::sort(FKept.begin(), FKept.end(),
                [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
      while (!FKept.empty() && (Bytes > Budget || FCounter.load() > Budget - Bytes)) {
        FCounter.fetch_sub(FKept.back().capacity());
        released.push_back(std::move(FKept.back()));
        FKept.pop_back();
      }
    }
  }

  size_t KeptCount() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FKept.size();
  }

 private:
  // Adds Bytes to the budget's count when they fit (caller holds the lock).
  bool Count(uint64_t Bytes, uint64_t Budget) {
    uint64_t used = FCounter.load();
    do {
      if (Bytes > Budget || used > Budget - Bytes) return false;
    } while (!FCounter.compare_exchange_weak(used, used + Bytes));
    return true;
  }

  void ReleaseAll() {
    std::vector<std::string> released;
    std::lock_guard<std::mutex> guard(FLock);
    for (auto& b : FKept) FCounter.fetch_sub(b.capacity());
    released.swap(FKept);
  }

  // Hands the kept buffers back once they have been idle; sleeps while none is kept.
  void Janitor() {
    std::unique_lock<std::mutex> guard(FLock);
    while (!FStopping) {
      if (FKept.empty()) {
        FWake.wait(guard);
        continue;
      }
      const auto due = FLastUse + kIdleTime;
      if (TClock::now() < due) {
        FWake.wait_until(guard, due);
        continue;
      }
      std::vector<std::string> released;
      for (auto& b : FKept) FCounter.fetch_sub(b.capacity());
      released.swap(FKept);
      guard.unlock();
      released.clear();
      guard.lock();
    }
  }

  std::atomic<uint64_t>& FCounter;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::vector<std::string> FKept;
  TClock::time_point FLastUse = TClock::now();
  bool FStopping = false;
  std::thread FJanitor;
};

// Bytes of the body budget held for one request: taken at its head for the body's
// reception, more once its command is known; given back when the connection ends.
class TBodyReservation {
 public:
  TBodyReservation(std::atomic<uint64_t>* Counter, uint64_t Budget, TBufferKeeper* Keeper)
      : FCounter(Counter), FBudget(Budget), FKeeper(Keeper) {}
  ~TBodyReservation() {
    if (FCounter) FCounter->fetch_sub(FBytes);
  }
  TBodyReservation(const TBodyReservation&) = delete;
  TBodyReservation& operator=(const TBodyReservation&) = delete;

  // Adds Bytes to the reservation; false, holding no more, when they do not fit even
  // after the kept buffers have made room.
  bool Add(uint64_t Bytes) {
    if (!FCounter || Bytes == 0) return true;
    if (TryAdd(Bytes)) return true;
    if (!FKeeper) return false;
    FKeeper->MakeRoom(Bytes, FBudget);
    return TryAdd(Bytes);
  }

  // Adds Bytes for the reply when they fit; up to these bytes the reply is not counted
  // again.
  bool AddReply(uint64_t Bytes) {
    if (!Add(Bytes)) return false;
    FReplyReserved += Bytes;
    return true;
  }

  // Gives back up to Bytes of those reserved for the reply.
  void GiveBackReply(uint64_t Bytes) {
    Bytes = std::min(Bytes, FReplyReserved);
    FReplyReserved -= Bytes;
    if (!FCounter) return;
    FCounter->fetch_sub(Bytes);
    FBytes -= Bytes;
  }

  // Counts a reply of Bytes that has been made: what was not reserved for it before is
  // added, even over the budget, so that later requests wait for its memory.
  void CountReply(uint64_t Bytes) {
    if (!FCounter || Bytes <= FReplyReserved) return;
    const uint64_t extra = Bytes - FReplyReserved;
    if (!TryAdd(extra)) {
      if (FKeeper) FKeeper->MakeRoom(extra, FBudget);
      FCounter->fetch_add(extra);
      FBytes += extra;
    }
    FReplyReserved = Bytes;
  }

 private:
  bool TryAdd(uint64_t Bytes) {
    uint64_t used = FCounter->load();
    do {
      if (Bytes > FBudget || used > FBudget - Bytes) return false;
    } while (!FCounter->compare_exchange_weak(used, used + Bytes));
    FBytes += Bytes;
    return true;
  }

  std::atomic<uint64_t>* FCounter = nullptr;
  uint64_t FBudget = 0;
  TBufferKeeper* FKeeper = nullptr;
  uint64_t FBytes = 0;
  uint64_t FReplyReserved = 0;
};

// One request and one reply on an accepted connection.
class TRequestRunner {
 public:
  TRequestRunner(TConnection& c, TChannel& ch)
      : C(c), Ch(ch), FBudget(c.BodyInFlight, c.Limits.BodyBudget, c.Keeper) {
    C.Reservation = &FBudget;
    C.ReplyStream = &FStream;
  }
  ~TRequestRunner() {
    C.Reservation = nullptr;
    C.ReplyStream = nullptr;
  }
  TRequestRunner(const TRequestRunner&) = delete;
  TRequestRunner& operator=(const TRequestRunner&) = delete;

  void Execute() {
    if (!ReadRequestLine() || !ReadHeaders()) return;
    C.HeadDone = true;
    if (!ReadBody()) return;
    int32_t status = FBudgetRefused ? 503 : ProcessRequest();
    if (status < 0) return;  // the handler raised: no reply
    SendReply(status);
    HostLog(C.Log, llDetails, "Reply: SendReply done.");
    // The body, when the handler left it, and the reply are kept for the next request.
    if (C.Keeper) {
      C.Keeper->Keep(std::move(FBody), C.Limits.BodyBudget);
      C.Keeper->Keep(std::move(FData), C.Limits.BodyBudget);
    }
  }

 private:
  TClock::time_point Deadline(int32_t ms) const {
    return TClock::now() + std::chrono::milliseconds(ms);
  }

  // Each line within the line time-out, and the whole head within the request time-out.
  TClock::time_point HeadDeadline() const {
    return std::min(Deadline(C.Limits.LineTimeoutMs),
                    C.Accepted + std::chrono::milliseconds(C.Limits.RequestTimeoutMs));
  }

  // A non-empty line; limits are logged when hit.
  bool ReadLine(std::string& line) {
    if (C.Terminated) return false;
    TIo r = Ch.ReadLine(line, HeadDeadline(), C.Limits.MaxLineLength);
    if (r == TIo::TooLong)
      HostLog(C.Log, llWarning,
              "Request line too long (limit " + std::to_string(C.Limits.MaxLineLength) +
                  " bytes); connection closed");
    return r == TIo::Ok && !line.empty();
  }

  bool ReadRequestLine() {
    std::string line;
    if (!ReadLine(line)) return false;
    std::string rest = line;
    FMethod = FetchWord(rest);
    if (FMethod.empty() || rest.empty()) return false;
    FURI = FetchWord(rest);
    FProtocol = FetchWord(rest);
    if (FURI.empty()) return false;
    HostLog(C.Log, llDetails, "Variables:",
            "Method=" + FMethod + "\r\nURI=" + FURI + "\r\nProtocol=" + FProtocol);
    return true;
  }

  bool ReadHeaders() {
    FHeaders.clear();
    if (FProtocol.empty()) return true;  // the old form without protocol has no headers
    if (FProtocol.rfind("HTTP/", 0) != 0) return false;
    for (;;) {
      if (C.Terminated) return false;
      std::string line;
      TIo r = Ch.ReadLine(line, HeadDeadline(), C.Limits.MaxLineLength);
      if (r == TIo::TooLong) {
        HostLog(C.Log, llWarning,
                "Header line too long (limit " + std::to_string(C.Limits.MaxLineLength) +
                    " bytes); connection closed");
        return false;
      }
      if (r != TIo::Ok) return false;
      if (line.empty()) break;
      if (FHeaders.size() >= C.Limits.MaxHeaderCount) {
        HostLog(C.Log, llWarning,
                "Too many header lines (limit " + std::to_string(C.Limits.MaxHeaderCount) +
                    "); connection closed");
        return false;
      }
      FHeaders.push_back(line);
    }
    HostLog(C.Log, llDetails, "Headers:", HeadersForLog(FHeaders));
    return true;
  }

  // Content-Length as a number; -1 when missing or malformed, INT64_MAX when too big.
  int64_t ContentLength() const {
    std::string text = GetHeaderValue("CONTENT-LENGTH", FHeaders);
    bool negative = !text.empty() && text[0] == '-';
    if (negative || (!text.empty() && text[0] == '+')) text.erase(0, 1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    int64_t value = 0;
    for (char c : text) {
      if (value > (INT64_MAX - 9) / 10) return negative ? -1 : INT64_MAX;
      value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
  }

  bool ReadBody() {
    FData.clear();
    int64_t length = ContentLength();
    if (length < 0) return true;
    if (C.Terminated) return length == 0;
    if (static_cast<uint64_t>(length) > C.Limits.MaxBodySize) {
      HostLog(C.Log, llWarning,
              "Request body too large (" + std::to_string(length) + " bytes, limit " +
                  std::to_string(C.Limits.MaxBodySize) + "); connection closed");
      return false;
    }
    // Bodies in flight share one budget: a body that does not fit now is refused at once
    // instead of taking memory the computer may not have. At the head the body counts
    // BodyPeakFactor times (the memory its reception takes); a handler that knows what
    // its command needs takes the rest (ReserveRequestMemory).
    const uint64_t factor = std::max<uint64_t>(C.Limits.BodyPeakFactor, 1);
    const uint64_t peak = static_cast<uint64_t>(length) > UINT64_MAX / factor ? UINT64_MAX
                                                                              : static_cast<uint64_t>(length) * factor;
    if (!FBudget.Add(peak)) {
      HostLog(C.Log, llWarning,
              "Request body of " + std::to_string(length) + " bytes is over the budget of bodies in flight (" +
                  std::to_string(C.Limits.BodyBudget) + " bytes); answered 503");
      FBudgetRefused = true;
      FHeaders.clear();
      return true;
    }
    // A kept buffer of an earlier request takes the body when one fits.
    if (!C.Keeper || !C.Keeper->Take(static_cast<size_t>(length), FData)) FData.clear();
    if (Ch.ReadBytes(FData, static_cast<size_t>(length), Deadline(C.Limits.BodyTimeoutMs)) !=
        TIo::Ok)
      return false;
    // The body itself is left to the command layer's log, which knows what it may show.
    HostLog(C.Log, llDetails, "Data:", std::to_string(FData.size()) + " bytes");
    return true;
  }

  // The status to send, or -1 when the handler raised.
  int32_t ProcessRequest() {
    FReply.clear();
    int64_t status = 404;
    bool handled = false;
    // A page reached under a name that is not this server's (DNS rebinding) is refused
    // on every route. Browsers always send Host; a request without one (the old form
    // without protocol, or a local program's HTTP/1.0) names no other site.
    const std::string host = GetHeaderValue("host", FHeaders);
    const bool ownHost = host.empty() || IsOwnHost(host, C.HostNames, C.Port);
    if (!ownHost) {
      status = 403;
      HostLog(C.Log, llWarning, "Request for another host refused", host);
    } else if (C.Routes && C.Routes->IsKnownPath(FURI)) {
      const TRequestProcessor* handler = C.Routes->FindRoute(FMethod, FURI);
      if (!handler) handler = C.Routes->FindRoute(FMethod, "*");
      status = 405;
      if (handler) {
        int32_t result = 500;
        try {
          (*handler)(FMethod, FURI, FData, FHeaders, FReply, result);
        } catch (...) {
          HostLogException(C.Log, "ThttpThread.Execute");
          return -1;
        }
        handled = true;
        status = result < 0 ? -static_cast<int64_t>(result) : result;
      }
    }
    if (status > INT32_MAX) status = INT32_MAX;
    if (!handled) FHeaders.clear();  // no request header line goes back to the page
    if (LowerAscii(LinesText(FHeaders)).find("content-type: ") == std::string::npos)
      FHeaders.push_back("Content-Type: text/html; charset=utf-8");
    HostLog(C.Log, llDetails, "Reply: Status = " + std::to_string(status), LinesText(FHeaders));
    FBody.clear();
    if (status != 200 || (FStream && FStream->Size() == 0)) FStream.reset();
    if (FStream && FStream->Size() <= kReceiveChunk) {
      // A short reply in parts is put together and sent with the head.
      while (FStream->NextPart(FBody, kReplyPart)) {
      }
      FStream.reset();
    } else if (!FStream && status == 200 && !FReply.empty()) {
      FBody = std::move(FReply);
    }
    // The reply counts in the budget of bodies until it has been sent.
    FBudget.CountReply(FStream ? FStream->Size() : FBody.size());
    if (FStream || !FBody.empty()) HostLog(C.Log, llDetails, "Reply [" + FMethod + "]: WriteBuffer done.");
    return static_cast<int32_t>(status);
  }

  void SendReply(int32_t status) {
    std::string head = "HTTP/1.0 " + std::to_string(status) + " " + GetHttpStatusText(status) + "\r\n";
    if (!FProtocol.empty()) {
      FHeaders.push_back("Content-Length: " + std::to_string(FStream ? FStream->Size() : FBody.size()));
      FHeaders.push_back("Connection: close");
      FHeaders.push_back("Cache-Control: no-cache");
      FHeaders.push_back("Date: " + Rfc822Now());
      FHeaders.push_back("Server: " + C.ServerName);
      FHeaders.push_back("");
      head += LinesText(FHeaders);
    }
    // A large body goes after the head as it is, not copied behind it; a body in parts
    // goes part by part.
    const bool apart = FBody.size() >= kReceiveChunk;
    if (!apart) head += FBody;
    bool sent = Ch.Send(head, C.Limits.LineTimeoutMs) && (!apart || Ch.Send(FBody, C.Limits.LineTimeoutMs));
    if (sent && FStream) {
      std::string part;
      part.reserve(kReplyPart + 64);
      while (sent && FStream->NextPart(part, kReplyPart)) {
        sent = Ch.Send(part, C.Limits.LineTimeoutMs);
        part.clear();
      }
      FStream.reset();
    }
    if (!sent) {
      HostLog(C.Log, llError, "Error while sending reply (" + std::to_string(Ch.ErrorCode()) + ")",
              Ch.ErrorText());
      return;
    }
    Ch.CloseNotify();
  }

  TConnection& C;
  TChannel& Ch;
  TBodyReservation FBudget;
  bool FBudgetRefused = false;
  std::string FMethod, FURI, FProtocol, FData, FReply, FBody;
  std::unique_ptr<TReplyStream> FStream;  // the reply body in parts, when the handler gave one
  std::vector<std::string> FHeaders;
};

// Whether the program at the other end runs as this program's user; traced once.
bool PeerIsOwnUser(const TConnection& c) {
  uid_t uid = 0;
  if (!LoopbackPeerUid(c.Socket, uid)) {
    HostLog(c.Log, llWarning, "Connection refused: the owner of its socket is not known");
    return false;
  }
  if (uid != geteuid()) {
    HostLog(c.Log, llWarning, "Connection refused: its socket belongs to another user", "uid " + std::to_string(uid));
    return false;
  }
  HostLog(c.Log, llDebug, "Connection of this program's user", "uid " + std::to_string(uid));
  return true;
}

void ServeConnection(TConnection& c) {
  const char* context = c.Secure ? "TsslThread.Execute" : "ThttpThread.Execute";
  SSL* ssl = nullptr;
  try {
    if (c.OwnUserOnly && !PeerIsOwnUser(c)) return;
    if (c.Secure) {
      HostLog(c.Log, llInfo, "Accepting SSL connection ...");
      int code = 0;
      std::string text;
      try {
        ssl = c.SSLData ? c.SSLData->InitSSLConnection(c.Socket) : nullptr;
      } catch (...) {
        HostLogException(c.Log, "Accepting SSL connection");
        return;
      }
      if (!ssl) {
        code = SSL_ERROR_SSL;
        text = "No TLS material";
      } else {
        TChannel hs(c.Socket, ssl);
        auto deadline = std::min(TClock::now() + std::chrono::milliseconds(c.Limits.LineTimeoutMs),
                                 c.Accepted + std::chrono::milliseconds(c.Limits.RequestTimeoutMs));
        if (!hs.Handshake(deadline)) {
          code = hs.ErrorCode();
          text = hs.ErrorText();
        }
      }
      if (!ssl || code != 0) {
        HostLog(c.Log, llError,
                "Error while accepting SSL connection (" + std::to_string(code) + ")", text);
        SSL_free(ssl);
        return;
      }
    }
    TChannel ch(c.Socket, ssl);
    tlsConnection = &c;
    TRequestRunner(c, ch).Execute();
    tlsConnection = nullptr;
  } catch (...) {
    HostLogException(c.Log, context);
  }
  tlsConnection = nullptr;
  SSL_free(ssl);
}

}  // namespace

bool ReserveRequestMemory(uint64_t Bytes) {
  TConnection* c = tlsConnection;
  if (!c || !c->Reservation || c->Reservation->Add(Bytes)) return true;
  HostLog(c->Log, llWarning,
          "The command needs " + std::to_string(Bytes) + " more bytes than the budget of bodies in flight (" +
              std::to_string(c->Limits.BodyBudget) + " bytes) has left");
  return false;
}

bool ReserveReplyMemory(uint64_t Bytes) {
  TConnection* c = tlsConnection;
  if (!c || !c->Reservation || c->Reservation->AddReply(Bytes)) return true;
  HostLog(c->Log, llWarning,
          "The reply of " + std::to_string(Bytes) + " bytes does not fit the budget of bodies in flight (" +
              std::to_string(c->Limits.BodyBudget) + " bytes); answered 503");
  return false;
}

void GiveBackReplyMemory(uint64_t Bytes) {
  if (TConnection* c = tlsConnection; c && c->Reservation) c->Reservation->GiveBackReply(Bytes);
}

bool SetRequestReplyStream(std::unique_ptr<TReplyStream>& Reply) {
  TConnection* c = tlsConnection;
  if (!c || !c->ReplyStream) return false;
  *c->ReplyStream = std::move(Reply);
  return true;
}

void KeepRequestBuffer(std::string&& Buffer) {
  std::string buffer = std::move(Buffer);
  if (TConnection* c = tlsConnection; c && c->Keeper) c->Keeper->Keep(std::move(buffer), c->Limits.BodyBudget);
}

TRequestWait CurrentRequestWait() {
  TRequestWait wait;
  if (TConnection* c = tlsConnection) {
    wait.TimeoutMs = c->Limits.RequestTimeoutMs;
    wait.Cancelled = [c] { return c->Terminated.load() || PeerGone(c->Socket); };
  }
  return wait;
}

struct TServerThreads::TImpl {
  // A connection thread. Having served its connection from start to end it waits a while
  // for the next one, so that a page's commands do not each pay for a new thread.
  struct TWorker {
    void* Stack = nullptr;  // from the pool; nullptr: the C library's
    TConnection* Next = nullptr;
    std::condition_variable Wake;
  };
  static constexpr size_t kMaxIdle = 64;
  static constexpr auto kIdleTime = std::chrono::seconds(30);

  THostLogProc Log;
  TStackPool Stacks;  // outlives the threads in the lists below
  mutable std::mutex Lock;
  std::condition_variable Changed;
  std::list<std::unique_ptr<TConnection>> Running;
  std::vector<TWorker*> Idle;  // threads waiting for a connection
  size_t Workers = 0;          // connection threads not yet on the list to join
  // Threads that ended and are still to be joined, with their stacks.
  std::vector<std::pair<pthread_t, void*>> Ended;
  bool Cleaning = false;
  std::atomic<uint64_t> BodyInFlight{0};
  TBufferKeeper Keeper{BodyInFlight};  // counts in BodyInFlight: declared after it

  static void* ThreadProc(void* arg) {
    auto* w = static_cast<TWorker*>(arg);
    TImpl& self = *w->Next->Owner->FImpl;
    for (TConnection* c = w->Next; c; c = self.NextConnection(w)) {
      ServeConnection(*c);
      self.Finish(c);
    }
    return nullptr;
  }

  // The next connection for the thread, or nullptr when it is to end (no connection within
  // the idle time, enough idle threads, or a clean-up): it is then put on the list to join.
  TConnection* NextConnection(TWorker* w) {
    std::unique_lock<std::mutex> guard(Lock);
    w->Next = nullptr;
    if (!Cleaning && Idle.size() < kMaxIdle) {
      Idle.push_back(w);
      w->Wake.wait_for(guard, kIdleTime, [&] { return w->Next || Cleaning; });
      if (w->Next) return w->Next;  // Start took it off the idle list
      Idle.erase(std::find(Idle.begin(), Idle.end(), w));
    }
    Ended.emplace_back(pthread_self(), w->Stack);
    delete w;
    --Workers;
    guard.unlock();
    Changed.notify_all();
    return nullptr;
  }

  // The peer learns the reply is complete before the lock is taken. The connection
  // leaves the list before its socket is closed, so that no shutdown can reach a socket
  // number that is reused after close.
  void Finish(TConnection* c) {
    shutdown(c->Socket, SHUT_WR);
    std::unique_ptr<TConnection> own;
    {
      std::lock_guard<std::mutex> guard(Lock);
      own = std::move(*c->Entry);
      Running.erase(c->Entry);
    }
    Changed.notify_all();
    close(own->Socket);
  }

  void JoinEnded() {
    std::vector<std::pair<pthread_t, void*>> ended;
    {
      std::lock_guard<std::mutex> guard(Lock);
      ended.swap(Ended);
    }
    for (auto& [thread, stack] : ended) {
      pthread_join(thread, nullptr);
      Stacks.Give(stack);  // the thread is gone: nothing runs on its stack any more
    }
  }

  // Ends the connection (caller holds the lock) that has waited longest for its request
  // head; false when every connection has its head. Its socket is shut: the thread's read
  // returns at once and the thread ends on its own.
  bool EvictSlowest() {
    TConnection* oldest = nullptr;
    for (auto& r : Running)
      if (!r->HeadDone && !r->Terminated && (!oldest || r->Accepted < oldest->Accepted)) oldest = r.get();
    if (!oldest) return false;
    oldest->Terminated = true;
    shutdown(oldest->Socket, SHUT_RDWR);
    return true;
  }

  // Hands the socket to an idle connection thread or starts a new one, or closes the
  // socket when over the limit.
  void Start(std::unique_ptr<TConnection> c) {
    JoinEnded();
    std::unique_lock<std::mutex> guard(Lock);
    if (!Cleaning && Running.size() >= c->Limits.MaxConnections && EvictSlowest()) {
      HostLog(c->Log, llWarning,
              "Too many connections (limit " + std::to_string(c->Limits.MaxConnections) +
                  "); the connection waiting longest for its request closed");
    } else if (Cleaning || Running.size() >= c->Limits.MaxConnections) {
      bool limit = !Cleaning;
      guard.unlock();
      if (limit)
        HostLog(c->Log, llWarning,
                "Too many connections (limit " + std::to_string(c->Limits.MaxConnections) +
                    "); connection closed");
      close(c->Socket);
      return;
    }
    TConnection* raw = c.get();
    raw->Entry = Running.insert(Running.end(), std::move(c));
    if (!Idle.empty()) {
      TWorker* w = Idle.back();
      Idle.pop_back();
      w->Next = raw;
      w->Wake.notify_one();
      return;
    }
    // A new thread is started outside the lock, which ending connections take: the thread
    // finds its own entry and thread handle, so nothing here needs to be published first.
    ++Workers;
    guard.unlock();
    auto* w = new TWorker;
    w->Stack = Stacks.Take();
    w->Next = raw;
    pthread_t thread;
    if (!StartThread(thread, &ThreadProc, w, w->Stack, true)) {
      std::unique_ptr<TConnection> failed;
      {
        std::lock_guard<std::mutex> relock(Lock);
        failed = std::move(*raw->Entry);
        Running.erase(raw->Entry);
        --Workers;
      }
      Changed.notify_all();
      Stacks.Give(w->Stack);
      delete w;
      HostLog(Log, llError, "Cannot start connection thread");
      close(failed->Socket);
    }
  }
};

TServerThreads::TServerThreads(THostLogProc log) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Log = std::move(log);
}

TServerThreads::~TServerThreads() { CleanupServerThreads(); }

size_t TServerThreads::Count() const {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  return FImpl->Running.size();
}

size_t TServerThreads::IdleCount() const {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  return FImpl->Idle.size();
}

uint64_t TServerThreads::BodyBytesInFlight() const { return FImpl->BodyInFlight.load(); }

size_t TServerThreads::KeptBufferCount() const { return FImpl->Keeper.KeptCount(); }

void TServerThreads::TerminateServerThreads() {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  for (auto& c : FImpl->Running) {
    c->Terminated = true;
    shutdown(c->Socket, SHUT_RDWR);
  }
}

void TServerThreads::CleanupServerThreads() {
  {
    std::unique_lock<std::mutex> guard(FImpl->Lock);
    FImpl->Cleaning = true;
    if (!FImpl->Running.empty())
      HostLog(FImpl->Log, llInfo,
              "Server threads cleanup: " + std::to_string(FImpl->Running.size()) + " threads.");
    // Reads blocked on these sockets return at once; the threads then end on their own.
    for (auto& c : FImpl->Running) {
      c->Terminated = true;
      shutdown(c->Socket, SHUT_RDWR);
    }
    // Idle threads end now; busy ones end when their connection does.
    for (auto* w : FImpl->Idle) w->Wake.notify_one();
    FImpl->Changed.wait(guard, [this] { return FImpl->Running.empty() && FImpl->Workers == 0; });
  }
  FImpl->JoinEnded();
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  FImpl->Cleaning = false;
}

// ---------------------------------------------------------------- listeners

ThttpDaemon::ThttpDaemon(TWebServerConfig config) : ThttpDaemon(std::move(config), nullptr, false) {}

TsslDaemon::TsslDaemon(TWebServerConfig config, std::shared_ptr<TSSLData> ssl)
    : ThttpDaemon(std::move(config), std::move(ssl), true) {}

ThttpDaemon::ThttpDaemon(TWebServerConfig config, std::shared_ptr<TSSLData> ssl, bool secure)
    : FConfig(std::move(config)), FSSL(std::move(ssl)), FSecure(secure) {
  if (!FConfig.Threads) FConfig.Threads = std::make_shared<TServerThreads>(FConfig.Log);
  auto fail = [this](const char* step) {
    int err = errno;
    FFailure = std::string(step) + ": " + std::strerror(err);
    HostLog(FConfig.Log, llError, "Socket error (" + std::to_string(err) + ")", FFailure);
    if (FSocket >= 0) close(FSocket);
    FSocket = -1;
    FPort = 0;
  };
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) {
    fail("socket");
    return;
  }
  int on = 1;
  setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Loopback only: the server is for pages in this computer's browser.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(FConfig.Port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    fail("bind");
    return;
  }
  if (listen(FSocket, SOMAXCONN) != 0) {
    fail("listen");
    return;
  }
  socklen_t len = sizeof(addr);
  if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("getsockname");
    return;
  }
  FPort = ntohs(addr.sin_port);
  if (pipe2(FWake, O_CLOEXEC) != 0) {
    fail("pipe");
    return;
  }
  FRunning = StartThread(
      FThread,
      [](void* self) -> void* {
        static_cast<ThttpDaemon*>(self)->Execute();
        return nullptr;
      },
      this);
  if (!FRunning) HostLog(FConfig.Log, llError, "Cannot start listener thread");
}

ThttpDaemon::~ThttpDaemon() { Stop(); }

void ThttpDaemon::Stop() {
  if (FRunning) {
    char b = 1;
    while (write(FWake[1], &b, 1) < 0 && errno == EINTR) {
    }
    pthread_join(FThread, nullptr);
    FRunning = false;
  }
  for (int& fd : FWake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (FSocket >= 0) close(FSocket);
  FSocket = -1;
  FPort = 0;
}

void ThttpDaemon::Execute() {
  try {
    for (;;) {
      struct pollfd p[2] = {{FSocket, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
      if (p[1].revents) return;  // stop asked
      if (r <= 0 || !(p[0].revents & POLLIN)) continue;
      int fd = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Accept errors are passed over. When descriptors or memory run out the pending
        // connection stays queued, so pause briefly instead of spinning on it.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          struct pollfd w{FWake[0], POLLIN, 0};
          if (poll(&w, 1, 100) > 0) return;
        }
        continue;
      }
      auto c = std::make_unique<TConnection>();
      c->Socket = fd;
      c->Secure = FSecure;
      c->Owner = FConfig.Threads.get();
      c->Routes = FConfig.Routes;
      c->SSLData = FSSL;
      c->Limits = FConfig.Limits;
      c->Log = FConfig.Log;
      c->ServerName = FConfig.ServerName;
      c->Accepted = TClock::now();
      c->Port = FPort;
      c->HostNames = FConfig.HostNames;
      c->OwnUserOnly = FConfig.OwnUserOnly;
      c->BodyInFlight = &FConfig.Threads->FImpl->BodyInFlight;
      c->Keeper = &FConfig.Threads->FImpl->Keeper;
      FConfig.Threads->FImpl->Start(std::move(c));
    }
  } catch (...) {
    HostLogException(FConfig.Log, "ThttpDaemon.Execute");
  }
}

}  // namespace korvel
