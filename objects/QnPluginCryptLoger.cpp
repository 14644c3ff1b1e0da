#include "objects/QnPluginCryptLoger.h"

#include <mutex>

#include "objects/QnPluginLoger.h"
#include "objects/U_ThreadVoRI.h"
#include "objects/VisualParentObject.h"

namespace korvel {

namespace {

struct TCryptLogerGlobals {
  std::mutex Lock;
  std::shared_ptr<TPluginCryptLoger> Loger;
};

TCryptLogerGlobals& Globals() {
  static TCryptLogerGlobals g;
  return g;
}

// Holds a lock of the logger for a scope.
class TLogerLock {
 public:
  explicit TLogerLock(TQnThreadSafetyClass& Object) : FObject(Object) { FObject.Lock(); }
  ~TLogerLock() { FObject.Unlock(); }
  TLogerLock(const TLogerLock&) = delete;
  TLogerLock& operator=(const TLogerLock&) = delete;

 private:
  TQnThreadSafetyClass& FObject;
};

}  // namespace

TPluginCryptLoger::TPluginCryptLoger() = default;

TPluginCryptLoger::~TPluginCryptLoger() {
  TLogerLock lock(*this);
  if (FTraceTarget) FTraceTarget->OnDestroyNotify = nullptr;
  FTraceTarget = nullptr;
}

void TPluginCryptLoger::SetTraceTarget(TLocalizeParentObject* Object) {
  TLogerLock lock(*this);
  if (Object == FTraceTarget) return;
  if (FTraceTarget) FTraceTarget->OnDestroyNotify = nullptr;
  FTraceTarget = Object;
  if (FTraceTarget) FTraceTarget->OnDestroyNotify = [this](TObject* Sender) { DropTarget(Sender); };
}

TLocalizeParentObject* TPluginCryptLoger::GetTraceTarget() {
  TLogerLock lock(*this);
  return FTraceTarget;
}

void TPluginCryptLoger::DropTarget(TObject* Object) {
  TLogerLock lock(*this);
  if (FTraceTarget && static_cast<TObject*>(FTraceTarget) == Object) FTraceTarget = nullptr;
}

void TPluginCryptLoger::Trace(const std::string& Text) {
  TLogerLock lock(*this);
  try {
    if (!FTraceTarget) {
      if (auto loger = GetPluginLoger()) loger->TraceMessage(this, Text);
    } else if (TTraceParentObject::IsTraceActive()) {
      if (auto* info = dynamic_cast<TCryptTraceConnectorInfo*>(FTraceTarget))
        FTraceTarget->ObjectTraceMessageEx(FTraceTarget, Text, {"Connector"}, {info->GetCryptTraceConnectorName()});
      else
        FTraceTarget->ObjectTraceMessage(FTraceTarget, Text);
    }
  } catch (const std::exception& e) {
    try {
      if (auto loger = GetPluginLoger())
        loger->TraceErrorEx(this, "Error in TPluginCryptLoger.Trace", {"Error", "Msg"}, {e.what(), Text});
    } catch (...) {
    }
  } catch (...) {
  }
}

void TPluginCryptLoger::ConnectorCalled(TObject* Owner) {
  if (auto* target = dynamic_cast<TLocalizeParentObject*>(Owner)) SetTraceTarget(target);
}

void TPluginCryptLoger::LibraryLoaded(const std::string& LibName, uintptr_t Handle,
                                      const std::function<void(TCryptDebugProc Proc)>& SetSink) {
  auto loger = GetPluginLoger();
  if (loger && loger->IsActive() && SetSink) {
    try {
      SetSink(&AnvilDebugSink);
    } catch (const std::exception& e) {
      // A library without the sink export still works; its lines are lost.
      if (loger) loger->TraceErrorEx(this, "SetCryptDebugCallBackProc failed", {"Error"}, {e.what()});
    }
  }
  Trace("Load lib: \"" + LibName + "\" Handle: " + std::to_string(Handle));
}

void TPluginCryptLoger::LibraryUnloaded(const std::string& LibName, uintptr_t Handle) {
  try {
    Trace("UnLoad lib: \"" + LibName + "\" Handle: " + std::to_string(Handle));
  } catch (...) {
  }
}

std::shared_ptr<TPluginCryptLoger> PluginCryptLoger() {
  std::lock_guard<std::mutex> guard(Globals().Lock);
  return Globals().Loger;
}

void StartPluginCryptLogerUnit() {
  {
    std::lock_guard<std::mutex> guard(Globals().Lock);
    if (!Globals().Loger) Globals().Loger = std::make_shared<TPluginCryptLoger>();
  }
  SetCryptDebugCallBackProc(&AnvilDebugSink);
}

void StopPluginCryptLogerUnit() {
  std::shared_ptr<TPluginCryptLoger> loger;
  {
    std::lock_guard<std::mutex> guard(Globals().Lock);
    loger = std::move(Globals().Loger);
  }
}

}  // namespace korvel
