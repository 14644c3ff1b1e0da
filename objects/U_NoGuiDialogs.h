#pragma once
// The dialog back end of a program that nobody can see: korvelhost on Qt's offscreen or
// minimal platform, or with [Server] Dialogs=none. Nothing waits for a window. Message,
// error and information boxes go to the log and to standard error and count as closed;
// questions answer their safe choice (Cancel, else No); input, PIN, password, file and
// folder dialogs, and every other kind of dialog, count as cancelled. Every request is
// answered on the asking thread, never queued for the main thread.
#include <string>

#include "objects/U_ThreadDialogs.h"

namespace korvel {

// How korvelhost chooses its dialog back end ([Server] Dialogs).
enum class TDialogsMode { Auto, Gui, None };
// "auto", "gui", "none" in any letter case; anything else (also empty) is Auto.
TDialogsMode DialogsModeFromText(const std::string& Text);
// Whether the program uses the no-GUI back end: always with None, never with Gui, and with
// Auto when the GUI platform shows no window to a person (offscreen, minimal).
bool UseNoGuiDialogs(TDialogsMode Mode, const std::string& PlatformName);

// The answer a message dialog with these buttons gets from nobody: Cancel when offered,
// else No, else OK, else Cancel (the box counts as closed).
int32_t SafeModalResult(TMsgDlgButtons Buttons);

class TNoGuiDialogs : public TDialogBackend {
 public:
  void MessageDlg(TThreadMessageDlg& request) override;
  void InputQuery(TThreadInputQuery& request) override;
  void InputQueryEx(TThreadInputQueryEx& request) override;
  void SelectDirectory(TThreadSelectDirectory& request) override;
  void FileDialog(TThreadFileDialog& request) override;
  void ThemedDialog(TThemedDialog& request) override;
  void ErrorBox(const std::string& text, const std::string& caption) override;
  void CertificateList(TThreadCertificateList& request) override;
  // Answers every request, of the kinds above and of any other kind, and answers true.
  bool AnswerUnshown(TThreadDialog& request) override;
  bool ShowsDialogs() const override { return false; }

 private:
  // A request of a kind this back end does not know keeps its "cancelled" results.
  void Unknown(TThreadDialog& request);
};

}  // namespace korvel
