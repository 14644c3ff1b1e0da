/*
 * Stands in for the dialog back end in tests. A test queues answers with Answer, and every dialog
 * call turns its request into a TDialogRecord for Take to match against them. The test then reads
 * back Records, Failures, unused answers and the most dialogs open at once. All shared state sits
 * behind FLock, and WhileOpen runs outside it so a hook may use the object or block.
 * TScriptedMainThread is a task queue that a test drains itself with RunUntil or RunPending in
 * place of a real event loop.
 */
#include "support/ScriptedDialogs.h"

#include <chrono>

namespace korvel::test {

namespace {
const char* KindName(TDialogKind k) {
  switch (k) {
    case TDialogKind::MessageDlg: return "MessageDlg";
    case TDialogKind::InputQuery: return "InputQuery";
    case TDialogKind::InputQueryEx: return "InputQueryEx";
    case TDialogKind::SelectDirectory: return "SelectDirectory";
    case TDialogKind::OpenFile: return "OpenFile";
    case TDialogKind::SaveFile: return "SaveFile";
    case TDialogKind::ThemedMsgBox: return "ThemedMsgBox";
    case TDialogKind::ThemedInputBox: return "ThemedInputBox";
    case TDialogKind::ErrorBox: return "ErrorBox";
    case TDialogKind::CertificateList: return "CertificateList";
  }
  return "?";
}
}  // namespace

void TScriptedDialogs::Answer(TDialogAnswer answer) {
  std::lock_guard<std::mutex> lock(FLock);
  FAnswers.push_back(std::move(answer));
}

std::vector<TDialogRecord> TScriptedDialogs::Records() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRecords;
}

std::vector<std::string> TScriptedDialogs::Failures() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FFailures;
}

size_t TScriptedDialogs::UnusedAnswers() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FAnswers.size();
}

int TScriptedDialogs::MaxOpenAtOnce() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FMaxOpen;
}

void TScriptedDialogs::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FAnswers.clear();
  FRecords.clear();
  FFailures.clear();
  FMaxOpen = 0;
}

TDialogAnswer TScriptedDialogs::Take(TDialogRecord record) {
  record.Thread = std::this_thread::get_id();
  TDialogAnswer answer(record.Kind);
  // The default answer for the kind is replaced by the first queued answer of the same kind whose
  // Match is empty or equals the text or the caption. Later answers stay queued in their order.
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Every call is recorded, including one that fails below.
    FRecords.push_back(record);
    for (auto it = FAnswers.begin(); it != FAnswers.end(); ++it) {
      if (it->Kind != record.Kind) continue;
      if (!it->Match.empty() && it->Match != record.Text && it->Match != record.Caption) continue;
      answer = *it;
      FAnswers.erase(it);
      found = true;
      break;
    }
    if (!found) {
      FFailures.push_back(std::string("unexpected ") + KindName(record.Kind) + ": " + record.Text);
      // An unmatched dialog is both kept as a failure and thrown, so a test still sees it if the
      // code under test catches the exception.
      throw EUnexpectedDialog(FFailures.back());
    }
    // FOpen counts dialogs inside WhileOpen, so two threads there at once give MaxOpenAtOnce 2.
    FMaxOpen = std::max(FMaxOpen, ++FOpen);
  }
  if (WhileOpen) WhileOpen(record);
  std::lock_guard<std::mutex> lock(FLock);
  --FOpen;
  return answer;
}

void TScriptedDialogs::MessageDlg(TThreadMessageDlg& r) {
  TDialogRecord rec{TDialogKind::MessageDlg, r.Caption, r.Msg};
  rec.DlgType = r.DlgType;
  rec.Buttons = r.Buttons;
  rec.DefaultButton = r.DefaultButton;
  r.ModalResult = Take(rec).ModalResult;
}

void TScriptedDialogs::InputQuery(TThreadInputQuery& r) {
  TDialogRecord rec{TDialogKind::InputQuery, r.Caption, r.Prompt};
  rec.Masked = r.MaskInput;
  rec.Preset = r.Value;
  TDialogAnswer a = Take(rec);
  r.Result = a.Confirm;
  // The preset value stays when the answer cancels.
  if (a.Confirm) r.Value = a.Value;
}

void TScriptedDialogs::InputQueryEx(TThreadInputQueryEx& r) {
  // The caption also serves as the text, so Match is compared with it.
  TDialogRecord rec{TDialogKind::InputQueryEx, r.Caption, r.Caption};
  rec.Prompts = r.Prompts;
  TDialogAnswer a = Take(rec);
  r.Result = a.Confirm;
  if (a.Confirm) r.Values = a.Values;
}

void TScriptedDialogs::SelectDirectory(TThreadSelectDirectory& r) {
  TDialogRecord rec{TDialogKind::SelectDirectory, r.Title, r.Title};
  rec.Preset = r.InitialDir;
  rec.InitialDir = r.InitialDir;
  TDialogAnswer a = Take(rec);
  r.Result = a.Confirm;
  r.Directory = a.Confirm ? a.Value : std::string();
}

void TScriptedDialogs::FileDialog(TThreadFileDialog& r) {
  bool save = r.DialogClass == TFileDialogClass::Save;
  TDialogRecord rec{save ? TDialogKind::SaveFile : TDialogKind::OpenFile, r.Title, r.Title};
  rec.Filter = r.Filter;
  rec.Preset = r.FileName;
  rec.InitialDir = r.InitialDir;
  TDialogAnswer a = Take(rec);
  r.Result = a.Confirm;
  if (a.Confirm) r.FileName = a.Value;
}

void TScriptedDialogs::CertificateList(TThreadCertificateList& r) {
  TDialogRecord rec{TDialogKind::CertificateList, r.Title, r.DisplayText};
  rec.Rows = r.Rows;
  TDialogAnswer a = Take(rec);
  r.Chosen = a.Confirm ? a.Chosen : TThreadCertificateList::kNothingChosen;
}

void TScriptedDialogs::ThemedDialog(TThemedDialog& r) {
  auto* msg = dynamic_cast<TThemedMsgBox*>(&r);
  auto* input = dynamic_cast<TThemedInputBox*>(&r);
  // Anything that is not an input box is recorded as a message box.
  TDialogRecord rec{input ? TDialogKind::ThemedInputBox : TDialogKind::ThemedMsgBox, r.Caption,
                    msg ? msg->Message : std::string()};
  if (msg) {
    rec.YesCaption = msg->YesCaption;
    rec.NoCaption = msg->NoCaption;
  }
  if (input) {
    rec.Preset = input->Text;
    rec.MaxLength = input->MaxLength;
  }
  TDialogAnswer a = Take(rec);
  r.ModalResult = a.ModalResult;
  if (input && a.ModalResult == mrOk) input->Text = a.Value;
}

void TScriptedDialogs::ErrorBox(const std::string& text, const std::string& caption) {
  // An error box still needs a queued answer, though the answer is dropped.
  Take(TDialogRecord{TDialogKind::ErrorBox, caption, text});
}

bool TScriptedMainThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTasks.push_back(std::move(task));
  }
  // Waiters are notified after the lock is released; Post always answers true.
  FWake.notify_all();
  return true;
}

void TScriptedMainThread::RunUntil(const std::function<bool()>& done) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(FLock);
      // done is consulted only while the queue is empty, so every queued task runs before RunUntil
      // can return.
      while (FTasks.empty()) {
        lock.unlock();
        if (done()) return;
        lock.lock();
        // Short waits so that a condition that turns true without a new task is seen.
        FWake.wait_for(lock, std::chrono::milliseconds(5));
      }
      task = std::move(FTasks.front());
      FTasks.pop_front();
    }
    task();
  }
}

void TScriptedMainThread::WaitQueued(size_t n) {
  std::unique_lock<std::mutex> lock(FLock);
  // Blocks with no time limit until Post has queued at least n tasks.
  FWake.wait(lock, [&] { return FTasks.size() >= n; });
}

void TScriptedMainThread::RunPending() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The queue is swapped out and run without the lock, so the tasks may Post; tasks posted that
    // way wait for the next call.
    tasks.swap(FTasks);
  }
  for (auto& t : tasks) t();
}

}  // namespace korvel::test
