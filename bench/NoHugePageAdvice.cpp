// The program without its huge-page advice, for the benchmarks that measure what the
// advice costs and gains: preloaded (LD_PRELOAD) into a korvelhost a benchmark starts for
// that purpose, never into the program otherwise. madvise(MADV_HUGEPAGE) does nothing and
// answers 0, as on a kernel that ignores the advice; every other call is passed on.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstddef>

extern "C" int madvise(void* Addr, size_t Length, int Advice) {
  static const auto next = reinterpret_cast<int (*)(void*, size_t, int)>(dlsym(RTLD_NEXT, "madvise"));
  if (Advice == MADV_HUGEPAGE) return 0;
  return next(Addr, Length, Advice);
}
