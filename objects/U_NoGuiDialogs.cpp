// The no-GUI dialog back end: every dialog is answered at once, written to the log and to
// standard error.
#include "objects/U_NoGuiDialogs.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "objects/U_LogFile.h"
#include "objects/U_ThemedDialogs.h"

namespace korvel {

namespace {

// Nobody saw the dialog, so the record is kept at a level the log always writes.
void Report(uint8_t level, const std::string& kind, const std::string& caption, const std::string& text) {
  // A failed log write reports itself through an error box: never come round again.
  thread_local bool reporting = false;
  std::string line = "Dialog not shown (no GUI): " + kind;
  if (!caption.empty()) line += " \"" + caption + "\"";
  if (!text.empty()) line += ": " + text;
  std::cerr << line << std::endl;
  if (reporting) return;
  reporting = true;
  try {
    AddToLog(nullptr, line, level);
  } catch (...) {
  }
  reporting = false;
}

std::string TypeName(const TThreadDialog& request) {
  const char* mangled = typeid(request).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

const char* ResultName(int32_t result) {
  switch (result) {
    case mrOk: return "OK";
    case mrCancel: return "Cancel";
    case mrNo: return "No";
    default: return "closed";
  }
}

}  // namespace

TDialogsMode DialogsModeFromText(const std::string& Text) {
  const size_t first = Text.find_first_not_of(" \t");
  const size_t last = Text.find_last_not_of(" \t");
  std::string t = first == std::string::npos ? std::string() : Text.substr(first, last - first + 1);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "gui") return TDialogsMode::Gui;
  if (t == "none") return TDialogsMode::None;
  return TDialogsMode::Auto;
}

bool UseNoGuiDialogs(TDialogsMode Mode, const std::string& PlatformName) {
  switch (Mode) {
    case TDialogsMode::None: return true;
    case TDialogsMode::Gui: return false;
    default: return PlatformName == "offscreen" || PlatformName == "minimal";
  }
}

int32_t SafeModalResult(TMsgDlgButtons Buttons) {
  if (Buttons == 0) Buttons = korvel::Buttons({mbOK});  // the dialog's own default
  if (Buttons & (1u << mbCancel)) return mrCancel;
  if (Buttons & (1u << mbNo)) return mrNo;
  if (Buttons & (1u << mbOK)) return mrOk;
  return mrCancel;
}

void TNoGuiDialogs::MessageDlg(TThreadMessageDlg& r) {
  r.ModalResult = SafeModalResult(r.Buttons);
  const bool error = r.DlgType == TMsgDlgType::mtError;
  Report(error ? ltError : ltWarning, std::string("message box, answered ") + ResultName(r.ModalResult), r.Caption,
         r.Msg);
}

void TNoGuiDialogs::InputQuery(TThreadInputQuery& r) {
  r.Result = false;
  Report(ltWarning, "input, cancelled", r.Caption, r.Prompt);
}

void TNoGuiDialogs::InputQueryEx(TThreadInputQueryEx& r) {
  r.Result = false;
  std::string prompts;
  for (const auto& p : r.Prompts) prompts += (prompts.empty() ? "" : " / ") + PromptLabel(p);
  Report(ltWarning, "input, cancelled", r.Caption, prompts);
}

void TNoGuiDialogs::SelectDirectory(TThreadSelectDirectory& r) {
  r.Result = false;
  r.Directory.clear();
  Report(ltWarning, "folder choice, cancelled", r.Title, "");
}

void TNoGuiDialogs::FileDialog(TThreadFileDialog& r) {
  r.Result = false;
  Report(ltWarning, r.DialogClass == TFileDialogClass::Save ? "save file choice, cancelled" : "open file choice, cancelled",
         r.Title, "");
}

void TNoGuiDialogs::ThemedDialog(TThemedDialog& r) {
  auto* input = dynamic_cast<TThemedInputBox*>(&r);
  auto* msg = dynamic_cast<TThemedMsgBox*>(&r);
  if (input) {
    r.ModalResult = mrCancel;
    Report(ltWarning, "input, cancelled", r.Caption, input->Message);
  } else if (msg) {
    // A box with a second button asks a question: it is refused. A box with only the OK
    // button tells something: it counts as read and closed.
    const bool question = !msg->NoCaption.empty();
    r.ModalResult = question ? mrCancel : mrOk;
    Report(ltWarning, question ? "question, answered " + (msg->NoCaption) : std::string("message box"), r.Caption,
           msg->Message);
  } else {
    r.ModalResult = mrCancel;
    Report(ltWarning, "dialog " + TypeName(r) + ", cancelled", r.Caption, "");
  }
  r.Result = r.ModalResult == mrOk;
}

void TNoGuiDialogs::ErrorBox(const std::string& text, const std::string& caption) {
  Report(ltError, "error box", caption, text);
}

void TNoGuiDialogs::CertificateList(TThreadCertificateList& r) {
  r.Chosen = TThreadCertificateList::kNothingChosen;
  Report(ltWarning, "certificate choice of " + std::to_string(r.Rows.size()) + ", cancelled", r.Title, r.DisplayText);
}

void TNoGuiDialogs::Unknown(TThreadDialog& r) { Report(ltWarning, "dialog " + TypeName(r) + ", cancelled", "", ""); }

bool TNoGuiDialogs::AnswerUnshown(TThreadDialog& request) {
  if (auto* r = dynamic_cast<TThreadMessageDlg*>(&request)) MessageDlg(*r);
  else if (auto* r = dynamic_cast<TThreadInputQuery*>(&request)) InputQuery(*r);
  else if (auto* r = dynamic_cast<TThreadInputQueryEx*>(&request)) InputQueryEx(*r);
  else if (auto* r = dynamic_cast<TThreadSelectDirectory*>(&request)) SelectDirectory(*r);
  else if (auto* r = dynamic_cast<TThreadFileDialog*>(&request)) FileDialog(*r);
  else if (auto* r = dynamic_cast<TThemedDialog*>(&request)) ThemedDialog(*r);
  else if (auto* r = dynamic_cast<TThreadErrorBox*>(&request)) ErrorBox(r->Text, r->Caption);
  else if (auto* r = dynamic_cast<TThreadCertificateList*>(&request)) CertificateList(*r);
  else Unknown(request);
  return true;
}

}  // namespace korvel
