#include "engine/runtime/DbugIntf.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace korvel::signcore {

namespace {
// The one piece of state: read without a lock on every trace, written as one store.
std::atomic<TCryptDebugCallBackProc> gDebugProc{nullptr};
}  // namespace

void SendCryptDebugText(const String& text) noexcept {
  TCryptDebugCallBackProc proc = gDebugProc.load(std::memory_order_acquire);
  if (!proc) return;
  try {
    proc(text.c_str());
  } catch (...) {
    // Tracing never fails the operation that traces.
  }
}

bool IsDebugCallbackSet() noexcept { return gDebugProc.load(std::memory_order_acquire) != nullptr; }

namespace {

// The path of the file mapped at Address, from the process's own map list: absolute,
// with links resolved, as the process maps it. Empty when no file mapping holds it.
std::string MappedFileName(const void* Address) {
  std::ifstream maps("/proc/self/maps");
  if (!maps) return std::string();
  uintptr_t where = reinterpret_cast<uintptr_t>(Address);
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode path
    unsigned long long start = 0, end = 0;
    int pathAt = -1;
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2 || pathAt < 0)
      continue;
    if (where < start || where >= end) continue;
    std::string path = line.substr(static_cast<size_t>(pathAt));
    return !path.empty() && path[0] == '/' ? path : std::string();
  }
  return std::string();
}

}  // namespace

String EngineModuleFileName() {
  const void* self = reinterpret_cast<const void*>(&EngineModuleFileName);
  std::string path = MappedFileName(self);
  if (path.empty()) {
    // Without the map list: the name the loader knows, made absolute.
    Dl_info info{};
    if (dladdr(self, &info) != 0 && info.dli_fname && info.dli_fname[0]) {
      char* full = realpath(info.dli_fname, nullptr);
      if (full) {
        path = full;
        std::free(full);
      }
    }
  }
  return Utf8ToString(path);
}

int32_t SetDebugSink(TCryptDebugCallBackProc Proc) noexcept {
  gDebugProc.store(Proc, std::memory_order_release);
  // Nothing may leave the export: a path that cannot be found is sent empty.
  try {
    String line = u"SetCryptDebugCallBackProc to : ";
    try {
      line += EngineModuleFileName();
    } catch (...) {
    }
    SendCryptDebugText(line);
  } catch (...) {
  }
  return 0;
}

}  // namespace korvel::signcore
