#pragma once
// Modal dialogs from any thread. Every dialog is a small request object that carries its
// inputs and results; one runner hides the wait form and executes the request on the main
// thread, directly when the caller is the main thread, else by queueing it to the main
// thread and blocking the caller until the dialog has closed. Requests from several threads
// are run one after the other, never nested. The dialogs themselves come from a back end:
// the Qt one (ui/) in the program, a scripted one in tests.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(EThreadDialog, Exception);

// Message dialog types, buttons and modal results with the values the program has always used.
enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : uint32_t {
  mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp, mbClose
};
using TMsgDlgButtons = uint32_t;  // bit (1 << TMsgDlgBtn)
constexpr TMsgDlgButtons Buttons(std::initializer_list<TMsgDlgBtn> list) {
  TMsgDlgButtons r = 0;
  for (auto b : list) r |= 1u << b;
  return r;
}
enum TModalResult : int32_t {
  mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7,
  mrAll = 8, mrNoToAll = 9, mrYesToAll = 10, mrClose = 11
};

// How work reaches the main thread. Installed by the GUI (or a test); Post never blocks.
class TMainThreadExecutor {
 public:
  virtual ~TMainThreadExecutor() = default;
  virtual bool IsMainThread() const = 0;
  // Queues Task to run on the main thread; false when the main thread takes no more work.
  virtual bool Post(std::function<void()> task) = 0;
};

class TThreadMessageDlg;
class TThreadInputQuery;
class TThreadInputQueryEx;
class TThreadSelectDirectory;
class TThreadFileDialog;
class TThreadErrorBox;
class TThreadCertificateList;
class TThemedDialog;
class TThreadDialog;

// The dialogs themselves; every call comes on the main thread and returns when the dialog
// has closed, with the request's results filled in. A new kind of dialog is a request class
// whose fields start as its "cancelled" answer: a back end that shows no windows then
// answers it through AnswerUnshown without knowing it.
class TDialogBackend {
 public:
  virtual ~TDialogBackend() = default;
  // Brings the program to the front and processes pending events before a dialog opens.
  virtual void BringToFront() {}
  virtual void MessageDlg(TThreadMessageDlg& request) = 0;
  virtual void InputQuery(TThreadInputQuery& request) = 0;
  virtual void InputQueryEx(TThreadInputQueryEx& request) = 0;
  virtual void SelectDirectory(TThreadSelectDirectory& request) = 0;
  virtual void FileDialog(TThreadFileDialog& request) = 0;
  virtual void ThemedDialog(TThemedDialog& request) = 0;
  virtual void ErrorBox(const std::string& text, const std::string& caption) = 0;
  // The certificate list; a back end without it leaves the request as made: nothing chosen.
  virtual void CertificateList(TThreadCertificateList& request);
  // A back end that shows no windows answers every request here, on the asking thread,
  // and answers true; the request is then not run on the main thread. The Qt back end
  // and the scripted one answer false and show the dialog.
  virtual bool AnswerUnshown(TThreadDialog& request) {
    (void)request;
    return false;
  }
  // Whether its dialogs wait for a person.
  virtual bool ShowsDialogs() const { return true; }
};

// Installs (or with nullptr removes) the executor and the back end. Removing the executor
// fails every request still waiting for the main thread.
void SetMainThreadExecutor(TMainThreadExecutor* executor);
void SetDialogBackend(TDialogBackend* backend);
TDialogBackend* DialogBackend();
// True on the main thread, and everywhere while no executor is installed.
bool IsMainThread();
// True when a dialog opened now would hold a page's request until a person answers it.
bool DialogWouldWait();
// Queues Task to the main thread; false (Task dropped) without an executor.
bool PostToMainThread(std::function<void()> task);

// Optional process-wide hooks around every dialog; nothing in the program sets them.
void SetDialogHooks(std::function<void()> before, std::function<void()> after);

// Trace records of the dialog layer (the wait form, the themed forms) go to this sink.
using TDialogTraceParams = std::vector<std::pair<std::string, std::string>>;
using TDialogTraceSink = std::function<void(bool isError, const std::string& text, const TDialogTraceParams& params)>;
void SetDialogTraceSink(TDialogTraceSink sink);
void DialogTrace(bool isError, const std::string& text, const TDialogTraceParams& params = {});

// ---- request objects

class TThreadDialog {
 public:
  virtual ~TThreadDialog() = default;
  virtual void Execute() = 0;    // on the main thread
  virtual void DoExecute() = 0;  // shows the dialog
};

class TThreadDialogBase : public TThreadDialog {
 public:
  // Before-dialog hook (or bring the program to the front), DoExecute, after-dialog hook.
  void Execute() override;
};

class TThreadMessageDlg : public TThreadDialogBase {
 public:
  std::string Caption;
  std::string Msg;
  TMsgDlgType DlgType = TMsgDlgType::mtInformation;
  TMsgDlgButtons Buttons = 0;
  // The button Enter presses and that has the focus; nothing: the dialog's own choice.
  std::optional<TMsgDlgBtn> DefaultButton;
  int32_t ModalResult = mrNone;
  void DoExecute() override;
};

class TThreadInputQuery : public TThreadDialogBase {
 public:
  std::string Caption;
  std::string Prompt;
  bool MaskInput = false;
  std::string Value;
  bool Result = false;
  void DoExecute() override;
};

// A prompt of a multi-line input query that begins with a character below 32 asks for a
// masked entry and is shown without that character.
bool PromptIsMasked(const std::string& prompt);
std::string PromptLabel(const std::string& prompt);

class TThreadInputQueryEx : public TThreadDialogBase {
 public:
  std::string Caption;
  std::vector<std::string> Prompts;  // a prompt beginning with a character below 32 is masked
  std::vector<std::string> Values;
  bool Result = false;
  void DoExecute() override;
};

class TThreadSelectDirectory : public TThreadDialogBase {
 public:
  std::string Title;
  std::string InitialDir;
  std::string Directory;
  bool Result = false;
  void DoExecute() override;
};

enum class TFileDialogClass { Open, Save };

class TThreadFileDialog : public TThreadDialogBase {
 public:
  TFileDialogClass DialogClass = TFileDialogClass::Open;
  const void* Owner = nullptr;
  std::string Title;
  std::string Filter;  // "Text files (*.txt)|*.txt|All files (*.*)|*.*"
  std::string FileName;
  std::string InitialDir;  // the folder to start in; empty: FileName's own
  bool Result = false;
  void DoExecute() override;
};

// The plain error box as a request of the runner.
class TThreadErrorBox : public TThreadDialog {
 public:
  std::string Text;
  std::string Caption;
  void Execute() override { DoExecute(); }
  void DoExecute() override;
};

// One row of the certificate list, as texts ready to show.
struct TCertificateListRow {
  std::string Subject;
  std::string Issuer;
  std::string ValidFrom;
  std::string ValidTo;
};

// A list of certificates to choose one from: a title, a text above the list and one row
// per certificate. The answer is the chosen row's index, or kNothingChosen.
class TThreadCertificateList : public TThreadDialogBase {
 public:
  static constexpr int32_t kNothingChosen = -1;
  std::string Title;
  std::string DisplayText;
  std::vector<TCertificateListRow> Rows;
  int32_t Chosen = kNothingChosen;
  void DoExecute() override;
};

// ---- runner and entry functions (any thread; each blocks until the dialog has closed)

// Hides the wait form at once, then runs Request on the main thread. An exception of the
// dialog reaches the caller. Without a back end, or with one that shows no windows, the
// request is not shown: it keeps the results it was made with, which every request
// starts with as its "cancelled" answer.
void RunThreadDialog(TThreadDialog& request);

int32_t ThreadMessageDlg(const std::string& text, TMsgDlgType dlgType, TMsgDlgButtons buttons);
int32_t ThreadMessageDlg(const std::string& caption, const std::string& text, TMsgDlgType dlgType,
                         TMsgDlgButtons buttons);
// A question whose "Yes" grants trust (a site, a root certificate): Yes and No, with No as
// the default button, so that Enter refuses.
int32_t ThreadTrustQuestion(const std::string& caption, const std::string& text, TMsgDlgType dlgType);
// A prompt of two or more characters beginning with a character below 32 masks the entry
// and is shown without that character.
bool ThreadInputQuery(const std::string& caption, const std::string& prompt, std::string& value);
bool ThreadInputQuery(const std::string& caption, const std::string& prompt, bool maskInput,
                      std::string& value);
bool ThreadInputQueryEx(const std::string& caption, const std::vector<std::string>& prompts,
                        std::vector<std::string>& values);
bool ThreadSelectDirectory(const std::string& title, const std::string& initialDir, std::string& directory);
// InitialDir: the folder the dialog starts in, where FileName's own name is proposed;
// empty: FileName's folder where it has one that exists.
bool ThreadOpenDialog(const std::string& title, const std::string& filter, std::string& fileName,
                      const void* owner = nullptr, const std::string& initialDir = std::string());
bool ThreadSaveDialog(const std::string& title, const std::string& filter, std::string& fileName,
                      const void* owner = nullptr, const std::string& initialDir = std::string());

// Shows the certificate list and answers the chosen row's index, or
// TThreadCertificateList::kNothingChosen when cancelled (an empty list is shown too).
int32_t ThreadCertificateList(const std::string& title, const std::string& displayText,
                              const std::vector<TCertificateListRow>& rows);

// A plain error box. Without a GUI the texts go to standard error. Never raises.
void ShowErrorBox(const std::string& text, const std::string& caption);

// Fails every request that still waits for the main thread (program end).
void StopThreadDialogs();

}  // namespace korvel
