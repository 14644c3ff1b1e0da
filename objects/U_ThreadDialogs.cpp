// The dialog runner: one queue of requests that the main thread works off one at a time.
#include "objects/U_ThreadDialogs.h"

#include <atomic>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>

#include "objects/U_UserWaits.h"
#include "objects/U_WaitForm.h"

namespace korvel {

namespace {

struct TPending {
  TThreadDialog* Request;
  std::promise<void> Done;
};

std::mutex GLock;  // guards the executor, the queue, the hooks and the trace sink
TMainThreadExecutor* GExecutor = nullptr;
std::deque<std::shared_ptr<TPending>> GQueue;
std::atomic<TDialogBackend*> GBackend{nullptr};
std::function<void()> GBeforeHook, GAfterHook;
TDialogTraceSink GTraceSink;
bool GDraining = false;  // main thread only: a queued request is being run

// Main thread: runs the queued requests in order. When a dialog's own event loop brings
// us here again, we return at once and the outer call runs the next request after it.
void DrainQueue() {
  if (GDraining) return;
  GDraining = true;
  for (;;) {
    std::shared_ptr<TPending> p;
    {
      std::lock_guard<std::mutex> lock(GLock);
      if (GQueue.empty()) break;
      p = GQueue.front();
      GQueue.pop_front();
    }
    try {
      p->Request->Execute();
      p->Done.set_value();
    } catch (...) {
      p->Done.set_exception(std::current_exception());
    }
  }
  GDraining = false;
}

void FailPending(std::deque<std::shared_ptr<TPending>>& pending) {
  for (auto& p : pending) {
    try {
      throw EThreadDialog("The dialog cannot be shown: the program is closing");
    } catch (...) {
      p->Done.set_exception(std::current_exception());
    }
  }
}

// Runs Request on the main thread and waits for it; false when there is no main thread
// to run it (no GUI, or the program is closing).
bool RunOnMainThread(TThreadDialog& request) {
  std::future<void> done;
  {
    std::lock_guard<std::mutex> lock(GLock);
    if (!GExecutor) return false;
    if (!GExecutor->IsMainThread()) {
      auto p = std::make_shared<TPending>();
      p->Request = &request;
      done = p->Done.get_future();
      GQueue.push_back(p);
      if (!GExecutor->Post(DrainQueue)) {
        GQueue.pop_back();
        return false;
      }
    }
  }
  if (done.valid()) {
    done.get();  // the dialog's exception, if any, comes out here
    return true;
  }
  // The main thread's own dialog: queued requests wait until it has closed.
  const bool wasDraining = GDraining;
  GDraining = true;
  auto finish = [wasDraining] {
    GDraining = wasDraining;
    if (wasDraining) return;
    std::lock_guard<std::mutex> lock(GLock);
    if (!GQueue.empty() && GExecutor) GExecutor->Post(DrainQueue);
  };
  try {
    request.Execute();
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return true;
}

}  // namespace

void SetMainThreadExecutor(TMainThreadExecutor* executor) {
  std::deque<std::shared_ptr<TPending>> pending;
  {
    std::lock_guard<std::mutex> lock(GLock);
    GExecutor = executor;
    if (!executor) pending.swap(GQueue);
  }
  FailPending(pending);
}

void SetDialogBackend(TDialogBackend* backend) { GBackend = backend; }
TDialogBackend* DialogBackend() { return GBackend; }

bool IsMainThread() {
  std::lock_guard<std::mutex> lock(GLock);
  return !GExecutor || GExecutor->IsMainThread();
}

bool PostToMainThread(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(GLock);
  return GExecutor && GExecutor->Post(std::move(task));
}

void SetDialogHooks(std::function<void()> before, std::function<void()> after) {
  std::lock_guard<std::mutex> lock(GLock);
  GBeforeHook = std::move(before);
  GAfterHook = std::move(after);
}

void SetDialogTraceSink(TDialogTraceSink sink) {
  std::lock_guard<std::mutex> lock(GLock);
  GTraceSink = std::move(sink);
}

void DialogTrace(bool isError, const std::string& text, const TDialogTraceParams& params) {
  TDialogTraceSink sink;
  {
    std::lock_guard<std::mutex> lock(GLock);
    sink = GTraceSink;
  }
  if (sink) sink(isError, text, params);
}

void StopThreadDialogs() {
  std::deque<std::shared_ptr<TPending>> pending;
  {
    std::lock_guard<std::mutex> lock(GLock);
    pending.swap(GQueue);
  }
  FailPending(pending);
}

// ---- requests

void TThreadDialogBase::Execute() {
  std::function<void()> before, after;
  {
    std::lock_guard<std::mutex> lock(GLock);
    before = GBeforeHook;
    after = GAfterHook;
  }
  if (before) before();
  else if (auto* b = DialogBackend()) b->BringToFront();
  try {
    DoExecute();
  } catch (...) {
    if (after) after();
    throw;
  }
  if (after) after();
}

void TThreadMessageDlg::DoExecute() {
  if (auto* b = DialogBackend()) b->MessageDlg(*this);
  else std::cerr << (Caption.empty() ? "" : Caption + ": ") << Msg << std::endl;
}

void TThreadInputQuery::DoExecute() {
  if (auto* b = DialogBackend()) b->InputQuery(*this);
}

void TThreadInputQueryEx::DoExecute() {
  if (auto* b = DialogBackend()) b->InputQueryEx(*this);
}

void TThreadSelectDirectory::DoExecute() {
  if (auto* b = DialogBackend()) b->SelectDirectory(*this);
}

void TThreadFileDialog::DoExecute() {
  if (auto* b = DialogBackend()) b->FileDialog(*this);
}

void TDialogBackend::CertificateList(TThreadCertificateList& request) { (void)request; }

void TThreadCertificateList::DoExecute() {
  if (auto* b = DialogBackend()) b->CertificateList(*this);
  // An answer outside the list chooses nothing.
  if (Chosen < 0 || static_cast<size_t>(Chosen) >= Rows.size()) Chosen = kNothingChosen;
}

void TThreadErrorBox::DoExecute() {
  if (auto* b = DialogBackend()) b->ErrorBox(Text, Caption);
}

bool PromptIsMasked(const std::string& prompt) {
  return !prompt.empty() && static_cast<unsigned char>(prompt[0]) < 32;
}

std::string PromptLabel(const std::string& prompt) {
  return PromptIsMasked(prompt) ? prompt.substr(1) : prompt;
}

// ---- runner and entry functions

void RunThreadDialog(TThreadDialog& request) {
  if (TfmWait* wf = ExistingWaitForm()) wf->Hide(true);
  if (auto* b = DialogBackend(); b && b->AnswerUnshown(request)) return;
  // A page's request waits for the person on a place of its own; when every place is
  // taken the dialog is not shown and keeps its cancelled answer.
  if (IsRequestThread() && !IsMainThread()) {
    TUserWaitSlot slot;
    if (!slot.Held()) {
      DialogTrace(true, "Dialog not shown: every place for requests waiting for the user is taken");
      return;
    }
    RunOnMainThread(request);
    return;
  }
  RunOnMainThread(request);
}

bool DialogWouldWait() {
  TDialogBackend* b = DialogBackend();
  return IsRequestThread() && !IsMainThread() && b && b->ShowsDialogs();
}

int32_t ThreadCertificateList(const std::string& title, const std::string& displayText,
                              const std::vector<TCertificateListRow>& rows) {
  TThreadCertificateList r;
  r.Title = title;
  r.DisplayText = displayText;
  r.Rows = rows;
  RunThreadDialog(r);
  return r.Chosen;
}

int32_t ThreadMessageDlg(const std::string& text, TMsgDlgType dlgType, TMsgDlgButtons buttons) {
  return ThreadMessageDlg("", text, dlgType, buttons);
}

int32_t ThreadMessageDlg(const std::string& caption, const std::string& text, TMsgDlgType dlgType,
                         TMsgDlgButtons buttons) {
  TThreadMessageDlg r;
  r.Caption = caption;
  r.Msg = text;
  r.DlgType = dlgType;
  r.Buttons = buttons;
  RunThreadDialog(r);
  return r.ModalResult;
}

int32_t ThreadTrustQuestion(const std::string& caption, const std::string& text, TMsgDlgType dlgType) {
  TThreadMessageDlg r;
  r.Caption = caption;
  r.Msg = text;
  r.DlgType = dlgType;
  r.Buttons = Buttons({mbYes, mbNo});
  r.DefaultButton = mbNo;
  RunThreadDialog(r);
  return r.ModalResult;
}

bool ThreadInputQuery(const std::string& caption, const std::string& prompt, std::string& value) {
  if (prompt.size() >= 2 && static_cast<unsigned char>(prompt[0]) < 32)
    return ThreadInputQuery(caption, prompt.substr(1), true, value);
  return ThreadInputQuery(caption, prompt, false, value);
}

bool ThreadInputQuery(const std::string& caption, const std::string& prompt, bool maskInput,
                      std::string& value) {
  TThreadInputQuery r;
  r.Caption = caption;
  r.Prompt = prompt;
  r.MaskInput = maskInput;
  RunThreadDialog(r);  // the entry line starts empty
  if (r.Result) value = r.Value;
  return r.Result;
}

bool ThreadInputQueryEx(const std::string& caption, const std::vector<std::string>& prompts,
                        std::vector<std::string>& values) {
  TThreadInputQueryEx r;
  r.Caption = caption;
  r.Prompts = prompts;
  r.Values.assign(prompts.size(), std::string());
  RunThreadDialog(r);
  if (r.Result) {
    r.Values.resize(prompts.size());
    values = r.Values;
  }
  return r.Result;
}

bool ThreadSelectDirectory(const std::string& title, const std::string& initialDir, std::string& directory) {
  directory.clear();
  TThreadSelectDirectory r;
  r.Title = title;
  r.InitialDir = initialDir;
  RunThreadDialog(r);
  if (r.Result) directory = r.Directory;
  return r.Result;
}

namespace {
bool RunFileDialog(TFileDialogClass cls, const std::string& title, const std::string& filter,
                   std::string& fileName, const void* owner, const std::string& initialDir) {
  TThreadFileDialog r;
  r.DialogClass = cls;
  r.Owner = owner;
  r.Title = title;
  r.Filter = filter.empty() ? "All files (*.*)|*.*" : filter;
  r.FileName = fileName;
  r.InitialDir = initialDir;
  RunThreadDialog(r);
  if (r.Result) fileName = r.FileName;
  return r.Result;
}
}  // namespace

bool ThreadOpenDialog(const std::string& title, const std::string& filter, std::string& fileName,
                      const void* owner, const std::string& initialDir) {
  return RunFileDialog(TFileDialogClass::Open, title, filter, fileName, owner, initialDir);
}

bool ThreadSaveDialog(const std::string& title, const std::string& filter, std::string& fileName,
                      const void* owner, const std::string& initialDir) {
  return RunFileDialog(TFileDialogClass::Save, title, filter, fileName, owner, initialDir);
}

void ShowErrorBox(const std::string& text, const std::string& caption) {
  try {
    TDialogBackend* b = DialogBackend();
    if (!b) {
      std::cerr << (caption.empty() ? "Error" : caption) << ": " << text << std::endl;
      return;
    }
    TThreadErrorBox r;
    r.Text = text;
    r.Caption = caption;
    if (b->AnswerUnshown(r)) return;
    // Widgets live on the main thread only, so the box is shown there; this thread waits.
    if (!RunOnMainThread(r)) std::cerr << (caption.empty() ? "Error" : caption) << ": " << text << std::endl;
  } catch (...) {
    // The error box never raises for its own part.
  }
}

}  // namespace korvel
