#include "objects/QnPluginLoger.h"

#include <cstdio>
#include <mutex>

#include "platform/Paths.h"

namespace korvel {

namespace {

struct TLogerGlobals {
  std::mutex Lock;
  std::shared_ptr<TQnPluginLoger> Loger;
  bool Finished = false;
  std::mutex HandlerLock;
  TLogWriteErrorHandler Handler;
};

TLogerGlobals& Globals() {
  static TLogerGlobals g;
  return g;
}

void ShowWriteError(const std::string& caption, const std::string& text) {
  TLogWriteErrorHandler handler;
  {
    std::lock_guard<std::mutex> guard(Globals().HandlerLock);
    handler = Globals().Handler;
  }
  if (handler) {
    handler(caption, text);
  } else {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  }
}

}  // namespace

TQnPluginLoger::TQnPluginLoger() {
  FTracer->OnWriteError = [](TQnLoger&, const std::exception& e) { ShowWriteError("Plugin write error", e.what()); };
}

TQnPluginLoger::~TQnPluginLoger() {
  if (FTracer) FTracer->SetActive(false);
}

bool TQnPluginLoger::IsActive() { return TQnPluginLogerBase::IsActive(); }

void TQnPluginLoger::GetObjectInfoText(const TTraceSender* Sender, std::string& Text) {
  Text = Sender ? Sender->GetObjectInfoText() : std::string();
}

void TQnPluginLoger::GetTraceID(const TTraceSender* Sender, std::string& Text) {
  Text = Sender ? Sender->GetTraceIDText() : std::string();
}

void TQnPluginLoger::TraceRecord(const TTraceSender* Sender, TQnLogerTraceType Kind, const std::string& Name,
                                 const TTraceNames& Names, const TTraceValues& Values) {
  if (!IsActive()) return;
  BuildRecord(Sender, Kind, Name, Names, Values);
}

void SetLogWriteErrorHandler(TLogWriteErrorHandler Handler) {
  std::lock_guard<std::mutex> guard(Globals().HandlerLock);
  Globals().Handler = std::move(Handler);
}

std::shared_ptr<TQnPluginLoger> GetPluginLoger() {
  auto& g = Globals();
  std::lock_guard<std::mutex> guard(g.Lock);
  if (g.Finished) return nullptr;
  if (!g.Loger) g.Loger = std::make_shared<TQnPluginLoger>();
  return g.Loger;
}

void StartPluginLogerUnit() {
  {
    std::lock_guard<std::mutex> guard(Globals().Lock);
    Globals().Finished = false;
  }
  GetPluginLoger();
}

void StopPluginLogerUnit() {
  std::shared_ptr<TQnPluginLoger> loger;
  {
    std::lock_guard<std::mutex> guard(Globals().Lock);
    Globals().Finished = true;
    loger = std::move(Globals().Loger);
  }
  // Threads still holding the logger keep it alive until their record is written.
  if (loger && loger->Tracer() && loger->Tracer()->Active()) loger->TraceMessage(nullptr, "LOG FINISH!");
}

std::string GetDefaultLogFileName() {
  return platform::DocumentsDir() + "/zivadKorvel/Logs/" + "%LibName% %DateTime|yyyy-mm-dd hh-nn%.log";
}

}  // namespace korvel
