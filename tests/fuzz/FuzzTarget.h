#pragma once
// The entry of every fuzz target. The fuzz build links it with libFuzzer; the test build
// links it into the replay driver (ReplayMain.cpp), which feeds it the seed corpus and the
// regression inputs. A broken oracle aborts, so both see it as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace korvel::fuzz {

[[noreturn]] inline void OracleFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: oracle failed: %s\n", file, line, what);
  std::abort();
}

inline std::string AsText(const uint8_t* Data, size_t Size) {
  return std::string(reinterpret_cast<const char*>(Data), Size);
}

}  // namespace korvel::fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::korvel::fuzz::OracleFailed(__FILE__, __LINE__, #cond); \
  } while (0)
