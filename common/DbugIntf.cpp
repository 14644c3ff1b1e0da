/*
 * Keeps the process-wide debug sink in an atomic, together with a list of library modules that
 * have received it. Setting the sink stores it and then pushes it to each listed module through
 * that module's exported setter, found by dlsym. A module joins the list the first time
 * SetCryptDebugCallBackProcToLib finds that export. TQnLibLoger routes the library manager's error
 * and message events into the sink.
 */
#include "common/DbugIntf.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Qn_SysTools.h"
#include "common/U_LibUtils.h"
#include "common/Variant.h"

namespace korvel {

namespace {

// Atomic, so senders read the sink without taking any lock.
std::atomic<TCryptDebugProc> gSink{nullptr};

// The libraries that have received the sink, by module handle.
struct TSinkModules {
  std::mutex Lock;
  std::vector<uintptr_t> Modules;
};

std::mutex gUnitLock;
std::unique_ptr<TSinkModules> gModules;
std::unique_ptr<TQnLibLoger> gLibLoger;

// Makes the list on first use, so a call made before StartDbugIntfUnit or after StopDbugIntfUnit
// still finds one.
TSinkModules& Modules() {
  std::lock_guard g(gUnitLock);
  if (!gModules) gModules = std::make_unique<TSinkModules>();
  return *gModules;
}

}  // namespace

bool IsDebugCallbackSet() { return gSink.load() != nullptr; }

void SendCryptDebugText(const std::string& Text) {
  // Loaded once, so the sink that is tested is also the one called, even if another thread changes
  // it in between.
  const TCryptDebugProc sink = gSink.load();
  if (!sink) return;
  // Any exception from the conversion or from the sink is swallowed, so sending never raises to
  // the caller.
  try {
    const std::u16string text = platform::Utf8ToUtf16(Text);
    sink(text.c_str());
  } catch (...) {
  }
}

int32_t SetCryptDebugCallBackProc(TCryptDebugProc Proc) {
  gSink.store(Proc);
  SendCryptDebugText("SetCryptDebugCallBackProc to : " + GetModuleFullName());
  TSinkModules& list = Modules();
  std::lock_guard g(list.Lock);
  for (uintptr_t module : list.Modules) {
    using TSetProc = int32_t (*)(TCryptDebugProc);
    if (auto set = reinterpret_cast<TSetProc>(dlsym(reinterpret_cast<void*>(module), "SetCryptDebugCallBackProc")))
      set(Proc);
  }
  return 0;
}

void SetCryptDebugCallBackProcToLib(uintptr_t Module) {
  if (Module == 0) return;
  TSinkModules& list = Modules();
  std::lock_guard g(list.Lock);
  // A listed module is skipped here; later sink changes reach it through the loop in
  // SetCryptDebugCallBackProc.
  if (std::find(list.Modules.begin(), list.Modules.end(), Module) != list.Modules.end()) return;
  SendCryptDebugText("SetCryptDebugCallBackProcToLib to: " + GetModuleFileNameByHandle(Module));
  using TSetProc = int32_t (*)(TCryptDebugProc);
  auto set = reinterpret_cast<TSetProc>(dlsym(reinterpret_cast<void*>(Module), "SetCryptDebugCallBackProc"));
  // A module without the export is not listed, so each later call for it looks the export up
  // again.
  if (!set) return;
  set(gSink.load());
  list.Modules.push_back(Module);
}

const TClassInfo& TQnLibLoger::StaticClassInfo() {
  static const TClassInfo info("TQnLibLoger", &TObject::StaticClassInfo());
  return info;
}

TQnLibLoger::TQnLibLoger() {
  // Both events share one handler that captures this; the destructor clears both, so the manager
  // keeps no handler into a freed logger.
  auto handler = [this](TObject*, const std::string& text, const std::string& detail) { Report(text, detail); };
  GetLibManager()->SetOnError(handler);
  GetLibManager()->SetOnMessage(handler);
}

TQnLibLoger::~TQnLibLoger() {
  GetLibManager()->SetOnError(nullptr);
  GetLibManager()->SetOnMessage(nullptr);
}

void TQnLibLoger::Report(const std::string& Text, const std::string& Detail) {
  std::string text = "QnLibUtils: " + Text;
  if (!Detail.empty()) text += "\r\n" + Detail;
  SendCryptDebugText(text);
}

void StartDbugIntfUnit() {
  {
    std::lock_guard g(gUnitLock);
    // Any existing list is replaced by an empty one.
    gModules = std::make_unique<TSinkModules>();
  }
  auto loger = std::make_unique<TQnLibLoger>();
  std::lock_guard g(gUnitLock);
  gLibLoger = std::move(loger);
}

void StopDbugIntfUnit() {
  std::unique_ptr<TQnLibLoger> loger;
  {
    std::lock_guard g(gUnitLock);
    loger = std::move(gLibLoger);
    gModules.reset();
  }
  loger.reset();
  gSink.store(nullptr);
}

}  // namespace korvel
