#pragma once
// Test back end of the dialog service: answers dialogs from a script, records every
// request and fails on a dialog nobody expected. Plus a main thread for tests that run
// without a GUI: the test's own thread works off the posted tasks.
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "objects/U_ThemedDialogs.h"
#include "objects/U_ThreadDialogs.h"
#include "objects/U_WaitForm.h"

namespace korvel::test {

KORVEL_DECLARE_EXCEPTION(EUnexpectedDialog, Exception);

enum class TDialogKind {
  MessageDlg, InputQuery, InputQueryEx, SelectDirectory, OpenFile, SaveFile, ThemedMsgBox, ThemedInputBox, ErrorBox,
  CertificateList
};

struct TDialogAnswer {
  TDialogAnswer(TDialogKind kind, std::string match = "", int32_t modalResult = mrOk, bool confirm = true,
                std::string value = "", std::vector<std::string> values = {})
      : Kind(kind), Match(std::move(match)), ModalResult(modalResult), Confirm(confirm), Value(std::move(value)),
        Values(std::move(values)) {}
  TDialogKind Kind;
  std::string Match;                // empty: any request of the kind; else its text or caption
  int32_t ModalResult = mrOk;       // message dialogs and themed boxes
  bool Confirm = true;              // input, directory and file dialogs
  std::string Value;                // entered text, chosen folder or file
  std::vector<std::string> Values;  // multi-line input
  int32_t Chosen = 0;               // certificate list: the row chosen when confirmed
};

struct TDialogRecord {
  TDialogRecord(TDialogKind kind, std::string caption, std::string text)
      : Kind(kind), Caption(std::move(caption)), Text(std::move(text)) {}
  TDialogKind Kind;
  std::string Caption;
  std::string Text;  // message, prompt or title
  std::vector<std::string> Prompts;
  TMsgDlgType DlgType = TMsgDlgType::mtInformation;
  TMsgDlgButtons Buttons = 0;
  std::optional<TMsgDlgBtn> DefaultButton;  // message dialogs
  bool Masked = false;
  std::string YesCaption, NoCaption, Filter, Preset;
  std::string InitialDir;  // folder and file dialogs: the folder they start in
  int32_t MaxLength = 0;
  std::vector<TCertificateListRow> Rows;  // certificate list
  std::thread::id Thread;
};

class TScriptedDialogs : public TDialogBackend {
 public:
  void Answer(TDialogAnswer answer);
  std::vector<TDialogRecord> Records() const;
  std::vector<std::string> Failures() const;
  size_t UnusedAnswers() const;
  int MaxOpenAtOnce() const;
  // Forgets answers, records and failures (after a test has checked expected failures).
  void Reset();
  // Runs while each dialog is "open" (a nested event loop, a check of the wait form...).
  std::function<void(const TDialogRecord&)> WhileOpen;

  void MessageDlg(TThreadMessageDlg& r) override;
  void InputQuery(TThreadInputQuery& r) override;
  void InputQueryEx(TThreadInputQueryEx& r) override;
  void SelectDirectory(TThreadSelectDirectory& r) override;
  void FileDialog(TThreadFileDialog& r) override;
  void ThemedDialog(TThemedDialog& r) override;
  void ErrorBox(const std::string& text, const std::string& caption) override;
  // Caption: the title, Text: the display text; Confirm false cancels.
  void CertificateList(TThreadCertificateList& r) override;

 private:
  TDialogAnswer Take(TDialogRecord record);
  mutable std::mutex FLock;
  std::deque<TDialogAnswer> FAnswers;
  std::vector<TDialogRecord> FRecords;
  std::vector<std::string> FFailures;
  int FOpen = 0, FMaxOpen = 0;
};

// The constructing thread is the main thread; it runs posted work in RunUntil.
class TScriptedMainThread : public TMainThreadExecutor {
 public:
  TScriptedMainThread() : FMain(std::this_thread::get_id()) {}
  bool IsMainThread() const override { return std::this_thread::get_id() == FMain; }
  bool Post(std::function<void()> task) override;
  // Runs posted tasks (waiting for new ones) until Done answers true.
  void RunUntil(const std::function<bool()>& done);
  // Waits, without running anything, until at least N tasks are queued.
  void WaitQueued(size_t n);
  // Runs what is queued now, without waiting.
  void RunPending();

 private:
  std::thread::id FMain;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
};

// Runs delayed tasks when the test moves its clock on.
class TManualScheduler : public TWaitScheduler {
 public:
  void After(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(FLock);
    FTasks.emplace(FNow + delay, std::move(task));
  }
  // Runs, in time order, every task that falls due within By.
  void Advance(std::chrono::milliseconds by) {
    std::chrono::milliseconds until;
    {
      std::lock_guard<std::mutex> lock(FLock);
      until = FNow + by;
    }
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(FLock);
        if (FTasks.empty() || FTasks.begin()->first > until) break;
        FNow = FTasks.begin()->first;
        task = std::move(FTasks.begin()->second);
        FTasks.erase(FTasks.begin());
      }
      task();
    }
    std::lock_guard<std::mutex> lock(FLock);
    FNow = until;
  }

 private:
  std::mutex FLock;
  std::chrono::milliseconds FNow{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> FTasks;
};

}  // namespace korvel::test
