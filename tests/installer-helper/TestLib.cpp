// Exports for the dll operation: one appends a line to the file named by
// ZT_TESTLIB_MARK, one throws.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern "C" __attribute__((visibility("default"))) void ZtTestEntry() {
  const char* mark = std::getenv("ZT_TESTLIB_MARK");
  if (!mark) return;
  if (FILE* f = std::fopen(mark, "a")) {
    std::fputs("called\n", f);
    std::fclose(f);
  }
}

extern "C" __attribute__((visibility("default"))) void ZtTestThrow() { throw std::runtime_error("boom"); }
