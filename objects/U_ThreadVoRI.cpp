#include "objects/U_ThreadVoRI.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/Variant.h"
#include "objects/Localize.h"
#include "objects/QnPluginCryptLoger.h"
#include "objects/QnPluginLoger.h"
#include "objects/ReqForm.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"
#include "objects/U_ThreadDialogs.h"

namespace korvel {

namespace {

std::string TextOf(const char16_t* Text) { return Text ? platform::Utf16ToUtf8(std::u16string(Text)) : std::string(); }

// A message trace of the script object, else a Message record of the plug-in logger.
void TraceTo(TLocalizeParentObject* Sender, const std::string& Text, const TTraceNames& Names = {},
             const TTraceValues& Values = {}) {
  if (Sender) {
    Sender->ObjectTraceMessageEx(Sender, Text, Names, Values);
  } else if (auto loger = GetPluginLoger(); loger && loger->IsActive()) {
    loger->TraceMessageEx(PluginCryptLoger().get(), Text, Names, Values);
  }
}

std::string LocalText(TLocalizeParentObject* Sender, const std::string& ID, const std::vector<std::string>& Names,
                      const std::vector<Variant>& Values) {
  if (Sender) return Sender->GetLocalResourceFmt(ID, Names, Values);
  TLocalizator* global = GlobalLocalizator();
  return global ? global->GetLocalResourceFmt(ID, Names, Values) : std::string();
}

// Tells the user that the entry does not fit and was not taken.
void ShowEntryTooLong(TLocalizeParentObject* Sender, int32_t MaxLen) {
  std::string text = LocalText(Sender, kEntryTooLongID, {"MaxLen"}, {Variant(MaxLen)});
  if (text.empty())
    text = "Введённое значение длиннее допустимого (не более " + std::to_string(MaxLen) +
           " символов) и не принято.";
  ShowErrorBox(text, LocalText(Sender, "MAIN_ERR_ERRORDIALOGCAPTION", {}, {}));
}

struct TTouchMemoryState {
  std::mutex Lock;
  int32_t Count = 0;
  std::unique_ptr<ITouchMemoryWindow> Window;
  TTouchMemoryWindowFactory Factory;
};

TTouchMemoryState& TouchMemory() {
  static TTouchMemoryState state;
  return state;
}

TLocalizeParentObject* CurrentTraceTarget() {
  auto loger = PluginCryptLoger();
  return loger ? loger->GetTraceTarget() : nullptr;
}

}  // namespace

bool TRequestShowForm::Show() {
  const TTraceNames names{"Result", "KeyName", "DialogType", "RequestPinCaption", "WarningCaption", "SignDataCaption"};
  TraceTo(Sender, "Before call request pin dialog", names,
          {Result, KeyName, DialogType, RequestPinCaption, WarningCaption, SignDataCaption});
  bool ok = false;
  {
    TRequestForm form(Sender);
    ok = form.RequestPin(KeyName, Password, MaxLen, DialogType);
  }
  Result = ok ? 0 : 1;
  TraceTo(Sender, "After call request pin dialog", names,
          {Result, KeyName, DialogType, RequestPinCaption, WarningCaption, SignDataCaption});
  if (Sender) {
    if (auto* receiver = dynamic_cast<TShowDialogResultReceiver*>(Sender->GetControlInfo()->ControlObject))
      receiver->SetLastShowDialogResult(Result);
  }
  return ok;
}

bool RunRequestShowForm(const std::string& Name, const std::string& KeyName, char16_t* Buffer, int32_t MaxLen,
                        int32_t Kind) {
  // Nowhere to put an entry: nothing to ask.
  if (!Buffer || MaxLen < 0) return false;
  TRequestShowForm request;
  request.KeyName = KeyName;
  request.MaxLen = MaxLen;
  request.Sender = CurrentTraceTarget();
  if (Kind >= 0) request.DialogType = Kind + 3;
  TraceTo(request.Sender, "Before call " + Name);
  bool ok = request.Show();
  std::u16string entry = ok ? platform::Utf8ToUtf16(request.Password) : std::u16string();
  std::fill(request.Password.begin(), request.Password.end(), '\0');
  if (ok && entry.size() > static_cast<size_t>(MaxLen)) {
    ok = false;
    TraceTo(request.Sender, Name + ": the entry is longer than " + std::to_string(MaxLen) + " characters");
    ShowEntryTooLong(request.Sender, MaxLen);
  }
  TraceTo(request.Sender, "After call " + Name + " - " + (ok ? "OK" : "ERROR"));
  if (ok) {
    std::copy(entry.begin(), entry.end(), Buffer);
    Buffer[entry.size()] = u'\0';
  }
  std::fill(entry.begin(), entry.end(), u'\0');
  return ok;
}

bool KeyPasswordRequest(const std::string& KeyName, std::string& Password, int32_t Kind) {
  std::vector<char16_t> buffer(256, u'\0');
  if (!RunRequestShowForm("KeyPasswordRequest", KeyName, buffer.data(), 255, Kind)) return false;
  Password = platform::Utf16ToUtf8(std::u16string(buffer.data()));
  std::fill(buffer.begin(), buffer.end(), u'\0');
  return true;
}

int32_t PasswordRequestCallback(char16_t* Buffer, int32_t BufferSize) {
  try {
    return RunRequestShowForm("PasswordRequestCallback", "", Buffer, BufferSize, -1) ? cCallbackTrue
                                                                                       : cCallbackFalse;
  } catch (...) {
    return cCallbackFalse;
  }
}

int32_t KeyPasswordRequestCallback(const char16_t* KeyName, char16_t* Buffer, int32_t BufferSize) {
  try {
    return RunRequestShowForm("KeyPasswordRequestCallback", TextOf(KeyName), Buffer, BufferSize, -1)
               ? cCallbackTrue
               : cCallbackFalse;
  } catch (...) {
    return cCallbackFalse;
  }
}

int32_t KeyPasswordRequestCallback2(const char16_t* KeyName, char16_t* Buffer, int32_t BufferSize, int32_t Flags) {
  try {
    return RunRequestShowForm("KeyPasswordRequestCallback2", TextOf(KeyName), Buffer, BufferSize, Flags)
               ? cCallbackTrue
               : cCallbackFalse;
  } catch (...) {
    return cCallbackFalse;
  }
}

int32_t TouchMemoryRequestCallback(uint8_t Request) {
  try {
    auto& tm = TouchMemory();
    std::unique_ptr<ITouchMemoryWindow> closing;
    std::lock_guard<std::mutex> guard(tm.Lock);
    if (Request == StartTMRequest) {
      if (tm.Count > 0) {
        ++tm.Count;
      } else {
        tm.Count = 1;
        if (tm.Factory) tm.Window = tm.Factory(CurrentTraceTarget());
        if (tm.Window) tm.Window->Show(kTouchMemoryCaption, kTouchMemoryMessage);
        else AddToLog(nullptr, std::string(kTouchMemoryCaption) + ": " + kTouchMemoryMessage, ltWarning);
      }
    } else if (Request == StopTMRequest && tm.Count > 0) {
      if (--tm.Count == 0) closing = std::move(tm.Window);
    }
  } catch (...) {
  }
  return 0;
}

void SetTouchMemoryWindowFactory(TTouchMemoryWindowFactory Factory) {
  std::lock_guard<std::mutex> guard(TouchMemory().Lock);
  TouchMemory().Factory = std::move(Factory);
}

int32_t TouchMemoryRequestCount() {
  std::lock_guard<std::mutex> guard(TouchMemory().Lock);
  return TouchMemory().Count;
}

void StopThreadVoRIUnit() {
  std::unique_ptr<ITouchMemoryWindow> window;
  std::lock_guard<std::mutex> guard(TouchMemory().Lock);
  window = std::move(TouchMemory().Window);
  TouchMemory().Count = 0;
}

void AnvilDebugSink(const char16_t* Text) {
  try {
    auto loger = PluginCryptLoger();
    auto settings = ExistingHostSettings();
    if (!loger || !settings || settings->LogLevel() != ltDebug) return;
    loger->Trace("Anvil: " + TextOf(Text));
  } catch (...) {
    // The crypto library never sees an exception.
  }
}

}  // namespace korvel
