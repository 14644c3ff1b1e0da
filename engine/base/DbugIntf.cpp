#include "engine/base/DbugIntf.h"

#include <dlfcn.h>

#include <atomic>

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

String EngineModuleFileName() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&EngineModuleFileName), &info) == 0 || !info.dli_fname)
    return String();
  return Utf8ToString(info.dli_fname);
}

}  // namespace korvel::signcore

extern "C" __attribute__((visibility("default"))) int32_t SetCryptDebugCallBackProc(TCryptDebugCallBackProc Proc) {
  using namespace korvel::signcore;
  gDebugProc.store(Proc, std::memory_order_release);
  String path;
  try {
    path = EngineModuleFileName();
  } catch (...) {
  }
  SendCryptDebugText(u"SetCryptDebugCallBackProc to : " + path);
  return 0;
}
