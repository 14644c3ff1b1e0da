#pragma once
// The Qt back end of the dialog service: the main-thread executor, the standard and themed
// dialogs and the wait form's window. Works with a display or with QT_QPA_PLATFORM=offscreen.
#include <thread>

#include "objects/U_ThreadDialogs.h"

namespace korvel::ui {

// Runs posted work in the Qt event loop of the thread that made it (the main thread).
class TQtMainThreadExecutor : public TMainThreadExecutor {
 public:
  TQtMainThreadExecutor() : FMainThread(std::this_thread::get_id()) {}
  bool IsMainThread() const override { return std::this_thread::get_id() == FMainThread; }
  bool Post(std::function<void()> task) override;

 private:
  std::thread::id FMainThread;
};

class TQtDialogBackend : public TDialogBackend {
 public:
  void BringToFront() override;
  void MessageDlg(TThreadMessageDlg& request) override;
  void InputQuery(TThreadInputQuery& request) override;
  void InputQueryEx(TThreadInputQueryEx& request) override;
  void SelectDirectory(TThreadSelectDirectory& request) override;
  void FileDialog(TThreadFileDialog& request) override;
  void ThemedDialog(TThemedDialog& request) override;
  void ErrorBox(const std::string& text, const std::string& caption) override;
  void CertificateList(TThreadCertificateList& request) override;
};

// Main thread, after the QApplication exists: installs the executor, the back end and
// the wait form's window. With ShowDialogs the back end is the Qt one and the crypto
// library's touch-memory request gets its window; without, nobody can see a window: the
// no-GUI back end answers every dialog and the touch-memory request is only logged.
// StopQtDialogs undoes it (before the QApplication goes).
void StartQtDialogs(bool ShowDialogs = true);
void StopQtDialogs();

}  // namespace korvel::ui
