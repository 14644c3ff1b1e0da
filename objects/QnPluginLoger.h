#pragma once
// The process-wide plug-in logger through which every part of the tray program logs.
#include <functional>
#include <memory>
#include <string>

#include "objects/QnPluginLogerBase.h"

namespace korvel {

class TQnPluginLoger : public TQnPluginLogerBase {
 public:
  TQnPluginLoger();
  ~TQnPluginLoger() override;

  bool IsActive() override;
  // Script objects and other senders describe themselves (TTraceSender).
  void GetObjectInfoText(const TTraceSender* Sender, std::string& Text) override;
  void GetTraceID(const TTraceSender* Sender, std::string& Text) override;
  void TraceRecord(const TTraceSender* Sender, TQnLogerTraceType Kind, const std::string& Name,
                   const TTraceNames& Names, const TTraceValues& Values) override;
};

// Shows a failed log write to the user: caption "Plugin write error", the failure as
// text. The dialog service installs its message box here; until then the text goes to
// standard error.
using TLogWriteErrorHandler = std::function<void(const std::string& Caption, const std::string& Text)>;
void SetLogWriteErrorHandler(TLogWriteErrorHandler Handler);

// The plug-in logger; nothing once its unit has stopped. Made on the first call.
std::shared_ptr<TQnPluginLoger> GetPluginLoger();

// Unit start and end. Start makes the logger (inactive); stop writes "LOG FINISH!" when
// logging is on, frees the logger, and GetPluginLoger answers nothing from then on.
void StartPluginLogerUnit();
void StopPluginLogerUnit();

// <documents>/zivadKorvel/Logs/%LibName% %DateTime|yyyy-mm-dd hh-nn%.log
std::string GetDefaultLogFileName();

}  // namespace korvel
