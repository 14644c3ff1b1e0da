// Step marks of a command inside korvelhost, for the benchmark that splits a command's time:
// preloaded (LD_PRELOAD) into a korvelhost the benchmark starts for that purpose, never
// into the program otherwise. It passes every call on unchanged and writes, to the file
// KORVEL_BENCH_MARKS names, one line per mark: the monotonic clock in nanoseconds (the
// clock of std::chrono::steady_clock), the thread and what happened:
//   accept               a connection accepted (the listener's thread)
//   recv-first/recv-last the first and the last receive of a run of receives on a thread
//   decoded              a thread handed back pages it no longer needs (MADV_DONTNEED: the
//                        in-place decoder does so just after it has decoded a large body)
//   create               a thread started another (the executor thread of a crypto call)
//   start/end            a started thread's own function begins and returns
//   joined               a thread's wait for another thread's end returned
//   send-first/send-last the first and the last send of a run of sends on a thread
//   shutdown             a connection's sending side shut (its reply complete)
// A run of receives or sends is written when the thread next does anything else that is
// marked, so that a large body costs two lines, not one per receive.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int MarksFile() {
  static const int fd = [] {
    const char* path = std::getenv("KORVEL_BENCH_MARKS");
    return path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }();
  return fd;
}

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void Write(long long At, const char* What, long long Value = 0) {
  const int fd = MarksFile();
  if (fd < 0) return;
  char line[128];
  const int n = std::snprintf(line, sizeof(line), "%lld %ld %s %lld\n", At, static_cast<long>(syscall(SYS_gettid)),
                              What, Value);
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
}

// The thread's run of receives or sends not yet written.
struct TRun {
  const char* First = nullptr;
  const char* Last = nullptr;
  long long LastAt = 0;
  long long Bytes = 0;
};
thread_local TRun tRun;

void EndRun() {
  if (tRun.Last) Write(tRun.LastAt, tRun.Last, tRun.Bytes);
  tRun = TRun{};
}

void InRun(const char* First, const char* Last, ssize_t Got) {
  if (Got <= 0) return;
  const long long at = Now();
  if (tRun.Last != Last) {
    EndRun();
    Write(at, First);
    tRun.First = First;
    tRun.Last = Last;
  }
  tRun.LastAt = at;
  tRun.Bytes += Got;
}

template <typename F>
F Next(const char* Name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, Name));
}

struct TStart {
  void* (*Fn)(void*);
  void* Arg;
};

void* Started(void* Raw) {
  const TStart start = *static_cast<TStart*>(Raw);
  delete static_cast<TStart*>(Raw);
  Write(Now(), "start");
  void* result = start.Fn(start.Arg);
  EndRun();
  Write(Now(), "end");
  return result;
}

}  // namespace

extern "C" {

ssize_t recv(int Fd, void* Buf, size_t N, int Flags) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t, int)>("recv");
  const ssize_t got = next(Fd, Buf, N, Flags);
  InRun("recv-first", "recv-last", got);
  return got;
}

ssize_t send(int Fd, const void* Buf, size_t N, int Flags) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, int)>("send");
  const ssize_t sent = next(Fd, Buf, N, Flags);
  InRun("send-first", "send-last", sent);
  return sent;
}

int accept4(int Fd, sockaddr* Addr, socklen_t* Len, int Flags) {
  static const auto next = Next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  const int fd = next(Fd, Addr, Len, Flags);
  if (fd >= 0) Write(Now(), "accept");
  return fd;
}

int madvise(void* Addr, size_t Length, int Advice) {
  static const auto next = Next<int (*)(void*, size_t, int)>("madvise");
  if (Advice == MADV_DONTNEED) {
    EndRun();
    Write(Now(), "decoded", static_cast<long long>(Length));
  }
  return next(Addr, Length, Advice);
}

int shutdown(int Fd, int How) {
  static const auto next = Next<int (*)(int, int)>("shutdown");
  if (How == SHUT_WR) {
    EndRun();
    Write(Now(), "shutdown");
  }
  return next(Fd, How);
}

int pthread_create(pthread_t* Thread, const pthread_attr_t* Attr, void* (*Fn)(void*), void* Arg) {
  static const auto next =
      Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  EndRun();
  Write(Now(), "create");
  auto* start = new TStart{Fn, Arg};
  const int rc = next(Thread, Attr, &Started, start);
  if (rc != 0) delete start;
  return rc;
}

int pthread_join(pthread_t Thread, void** Result) {
  static const auto next = Next<int (*)(pthread_t, void**)>("pthread_join");
  EndRun();
  const int rc = next(Thread, Result);
  Write(Now(), "joined");
  return rc;
}

}  // extern "C"
