// The Qt back end: standard dialogs, themed dialogs and the main-thread executor.
#include "ui/QtDialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QInputDialog>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "objects/Localize.h"
#include "objects/U_LogFile.h"
#include "objects/U_NoGuiDialogs.h"
#include "objects/U_ThemedDialogs.h"
#include "objects/U_ThreadVoRI.h"
#include "objects/U_WaitForm.h"
#include "ui/CertificateListView.h"
#include "ui/DialogLook.h"
#include "ui/GroundForm.h"
#include "ui/MsgBox.h"
#include "ui/TouchMemoryView.h"
#include "ui/WaitFormView.h"

namespace korvel::ui {

// Returns false without queuing when there is no application object or it is closing down.
// Otherwise the task is queued on the application object and runs later in that object's event
// loop, so true means only that it was queued, not that it has run.
bool TQtMainThreadExecutor::Post(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QCoreApplication::closingDown()) return false;
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
  return true;
}

namespace {

// The program speaks English only when the language chosen for its texts is ENGLISH; the
// DEFAULT texts, like the RUSSIAN ones, are Russian.
bool ProgramSpeaksEnglish() {
  TLocalizator* texts = GlobalLocalizator();
  // Without a localizator the program counts as Russian-speaking, so the Russian texts and
  // translations are used.
  if (!texts) return false;
  QString language = QString::fromStdString(texts->GetLanguageID());
  // The language ID is compared without regard to case, so "english" or "English" also count as
  // English.
  return language.compare("ENGLISH", Qt::CaseInsensitive) == 0;
}

// Qt's own texts of a dialog (the standard buttons, the file dialog) follow the program's
// language through Qt's translations; checked before every dialog, as a page may change the
// language at any time.
void FollowProgramLanguage() {
  // The translator and the flags live for the whole program. The tried flag makes the load happen
  // at most once, so a missing file is logged once, not before every dialog. The installed flag
  // records whether the translator is currently installed in the application.
  static std::unique_ptr<QTranslator> russian;
  static bool installed = false, tried = false;
  const bool wanted = !ProgramSpeaksEnglish();
  if (wanted && !tried) {
    tried = true;
    auto translator = std::make_unique<QTranslator>();
    if (translator->load("qtbase_ru", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      russian = std::move(translator);
    } else {
      AddToLog(nullptr, "Qt's Russian translations (qtbase_ru.qm) not found: standard buttons stay in English",
               ltWarning, QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString());
    }
  }
  // Nothing is done if no translator was loaded, or if the wanted state is already in place. For
  // example, if the language turns to ENGLISH while the translator is installed, wanted is false
  // and installed is true, so the translator is removed.
  if (!russian || wanted == installed) return;
  if (wanted) QCoreApplication::installTranslator(russian.get());
  else QCoreApplication::removeTranslator(russian.get());
  installed = wanted;
}

// Used only when the caller gives an empty caption; any type other than these four gets the
// application's name.
QString DefaultCaption(TMsgDlgType type) {
  const bool english = ProgramSpeaksEnglish();
  switch (type) {
    case TMsgDlgType::mtWarning: return english ? "Warning" : "Предупреждение";
    case TMsgDlgType::mtError: return english ? "Error" : "Ошибка";
    case TMsgDlgType::mtInformation: return english ? "Information" : "Информация";
    case TMsgDlgType::mtConfirmation: return english ? "Confirmation" : "Подтверждение";
    default: return QCoreApplication::applicationName();
  }
}

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    default: return QMessageBox::NoIcon;
  }
}

// One row links a button flag to the Qt standard button shown for it and to the result reported
// when it is clicked.
struct TButtonMap {
  TMsgDlgBtn Button;
  QMessageBox::StandardButton Standard;
  int32_t Result;
};
// The table order is the order in which the buttons are added to the box. mbAll has no standard
// button and is added below as a custom "All" button. Clicking mbHelp reports mrNone.
const TButtonMap kButtons[] = {
    {mbYes, QMessageBox::Yes, mrYes},          {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOk},             {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},    {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore}, {mbAll, QMessageBox::NoButton, mrAll},
    {mbNoToAll, QMessageBox::NoToAll, mrNoToAll}, {mbYesToAll, QMessageBox::YesToAll, mrYesToAll},
    {mbHelp, QMessageBox::Help, mrNone},       {mbClose, QMessageBox::Close, mrClose},
};

}  // namespace

// Only pending events are processed here; no window is raised.
void TQtDialogBackend::BringToFront() { QCoreApplication::processEvents(); }

void TQtDialogBackend::MessageDlg(TThreadMessageDlg& r) {
  FollowProgramLanguage();
  QMessageBox box;
  box.setWindowTitle(r.Caption.empty() ? DefaultCaption(r.DlgType) : ToQString(r.Caption));
  box.setText(ToQString(r.Msg));
  box.setTextFormat(Qt::PlainText);
  box.setIcon(IconOf(r.DlgType));
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  std::vector<std::pair<QAbstractButton*, int32_t>> results;
  // An empty button set falls back to a single OK button.
  TMsgDlgButtons buttons = r.Buttons ? r.Buttons : Buttons({mbOK});
  for (const auto& m : kButtons) {
    // The button set is a bit mask with one bit per TMsgDlgBtn value.
    if (!(buttons & (1u << m.Button))) continue;
    QAbstractButton* b = m.Standard != QMessageBox::NoButton
                             ? static_cast<QAbstractButton*>(box.addButton(m.Standard))
                             : static_cast<QAbstractButton*>(box.addButton("All", QMessageBox::YesRole));
    results.emplace_back(b, m.Result);
    // The default is set only when the added button is a push button, as setDefaultButton
    // requires.
    if (r.DefaultButton == m.Button)
      if (auto* push = qobject_cast<QPushButton*>(b)) box.setDefaultButton(push);
  }
  // Closing the box answers like its cancelling button.
  for (TMsgDlgBtn esc : {mbCancel, mbNo, mbOK})
    if (buttons & (1u << esc)) {
      // The first of Cancel, No and OK present in the set becomes the escape button; the break
      // stops at that first match.
      for (const auto& m : kButtons)
        if (m.Button == esc) box.setEscapeButton(box.button(m.Standard));
      break;
    }
  box.exec();
  // The result starts as mrCancel, so a close that matches no added button reports cancel.
  r.ModalResult = mrCancel;
  for (const auto& [b, result] : results)
    if (box.clickedButton() == b) r.ModalResult = result;
}

void TQtDialogBackend::InputQuery(TThreadInputQuery& r) {
  FollowProgramLanguage();
  QInputDialog dlg;
  dlg.setWindowTitle(ToQString(r.Caption));
  dlg.setLabelText(ToQString(r.Prompt));
  dlg.setInputMode(QInputDialog::TextInput);
  dlg.setTextEchoMode(r.MaskInput ? QLineEdit::Password : QLineEdit::Normal);
  // The dialog always opens empty; any previous r.Value is not offered as a starting text.
  dlg.setTextValue(QString());
  dlg.setWindowFlag(Qt::WindowStaysOnTopHint);
  r.Result = dlg.exec() == QDialog::Accepted;
  // On cancel r.Value keeps whatever it held before.
  if (r.Result) r.Value = ToStdString(dlg.textValue());
}

void TQtDialogBackend::InputQueryEx(TThreadInputQueryEx& r) {
  FollowProgramLanguage();
  QDialog dlg;
  dlg.setObjectName("InputQueryEx");
  dlg.setWindowTitle(ToQString(r.Caption));
  dlg.setWindowFlag(Qt::WindowStaysOnTopHint);
  // The layouts and widgets are parented to the dialog on the stack, so all of them are freed when
  // it goes out of scope.
  auto* layout = new QVBoxLayout(&dlg);
  auto* form = new QFormLayout();
  layout->addLayout(form);
  std::vector<QLineEdit*> edits;
  for (size_t i = 0; i < r.Prompts.size(); ++i) {
    auto* ed = new QLineEdit(&dlg);
    // Fields are named edValue0, edValue1 and so on, in prompt order.
    ed->setObjectName(QString("edValue%1").arg(i));
    ed->setEchoMode(PromptIsMasked(r.Prompts[i]) ? QLineEdit::Password : QLineEdit::Normal);
    auto* label = new QLabel(ToQString(PromptLabel(r.Prompts[i])), &dlg);
    label->setTextFormat(Qt::PlainText);
    form->addRow(label, ed);
    edits.push_back(ed);
  }
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
  layout->addWidget(box);
  QObject::connect(box, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  r.Result = dlg.exec() == QDialog::Accepted;
  // On accept, Values is replaced by one entry per prompt, in prompt order. On cancel it is left
  // unchanged.
  if (r.Result) {
    r.Values.clear();
    for (QLineEdit* ed : edits) r.Values.push_back(ToStdString(ed->text()));
  }
}

void TQtDialogBackend::SelectDirectory(TThreadSelectDirectory& r) {
  FollowProgramLanguage();
  QFileDialog dlg(nullptr, ToQString(r.Title), ToQString(r.InitialDir));
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setOption(QFileDialog::ShowDirsOnly);
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setWindowFlag(Qt::WindowStaysOnTopHint);
  // Success needs both an accepted dialog and a non-empty selection. On failure Directory is
  // cleared to an empty string.
  r.Result = dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty();
  r.Directory = r.Result ? ToStdString(dlg.selectedFiles().first()) : std::string();
}

void TQtDialogBackend::FileDialog(TThreadFileDialog& r) {
  FollowProgramLanguage();
  QFileDialog dlg(nullptr, ToQString(r.Title));
  const bool save = r.DialogClass == TFileDialogClass::Save;
  dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  // The dialog asks no overwrite question, so any check for an existing file is left to the
  // caller.
  dlg.setOption(QFileDialog::DontConfirmOverwrite);
  dlg.setNameFilters(ConvertFileFilter(r.Filter));
  dlg.setWindowFlag(Qt::WindowStaysOnTopHint);
  // An initial folder takes precedence, and only the file part of FileName is proposed in it.
  // Otherwise the folder of FileName is used if it exists, and its file part is proposed.
  if (!r.InitialDir.empty()) {
    // The folder the name would be read from or written to; the name's own part proposed.
    dlg.setDirectory(ToQString(r.InitialDir));
    if (!r.FileName.empty()) dlg.selectFile(QFileInfo(ToQString(r.FileName)).fileName());
  } else if (!r.FileName.empty()) {
    QFileInfo fi(ToQString(r.FileName));
    if (fi.dir().exists()) dlg.setDirectory(fi.absolutePath());
    dlg.selectFile(fi.fileName());
  }
  r.Result = dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty();
  // FileName is replaced by the full chosen path only on success.
  if (r.Result) r.FileName = ToStdString(dlg.selectedFiles().first());
}

void TQtDialogBackend::ThemedDialog(TThemedDialog& r) {
  // The form is built anew for each call and freed on return. The frame is parented to the form,
  // so it goes with it.
  auto form = std::make_unique<TfmGround>(nullptr, 0);
  // The dynamic casts decide which parts the dialog gets: a message frame, an input line, and
  // custom button captions.
  auto* msg = dynamic_cast<TThemedMsgBox*>(&r);
  auto* input = dynamic_cast<TThemedInputBox*>(&r);
  auto* buttons = dynamic_cast<TThemedButtonsDialog*>(&r);
  TfrMessageBox* frame = msg ? new TfrMessageBox(form.get()) : nullptr;
  if (input) frame->ShowInput(input->Text, input->MaxLength);
  if (msg) form->setWindowFlag(Qt::WindowStaysOnTopHint);
  form->SetCaption(r.Caption);
  if (buttons) {
    if (!buttons->YesCaption.empty()) form->btnOk->setText(ToQString(buttons->YesCaption));
    // An empty NoCaption hides the Cancel button and leaves a single button.
    if (!buttons->NoCaption.empty()) form->btnCancel->setText(ToQString(buttons->NoCaption));
    else form->btnCancel->hide();
    // A caption longer than the button widens it rather than being cut.
    for (QPushButton* b : {form->btnOk, form->btnCancel})
      b->resize(std::max(b->width(), b->fontMetrics().horizontalAdvance(b->text()) + 16), b->height());
  }
  if (msg) frame->SetMessage(msg->Message);
  // Replacing OnShow keeps FormShow from running, and the form was built with a timeout of 0.
  if (input) form->OnShow = [frame] { frame->FocusInput(); };  // no count-down here
  if (frame) form->EmbedFrame(frame, true);
  // The form's exec code is stored as the modal result, and mrOk is what signals acceptance below.
  r.ModalResult = form->exec();
  // The typed text is written back only when the dialog ends with mrOk.
  if (input && r.ModalResult == mrOk) input->Text = ToStdString(frame->edInput->text());
}

void TQtDialogBackend::ErrorBox(const std::string& text, const std::string& caption) {
  FollowProgramLanguage();
  // An error box always has a single OK button and shows its text as plain text.
  QMessageBox box(QMessageBox::Critical, ToQString(caption), ToQString(text), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

void TQtDialogBackend::CertificateList(TThreadCertificateList& r) {
  FollowProgramLanguage();
  ShowCertificateList(r);
}

namespace {
// These objects are owned here, and their raw pointers are handed to the registration functions
// below.
std::unique_ptr<TQtMainThreadExecutor> GExecutor;
std::unique_ptr<TDialogBackend> GBackend;
std::unique_ptr<TWaitFormView> GWaitView;
}  // namespace

void StartQtDialogs(bool ShowDialogs) {
  GExecutor = std::make_unique<TQtMainThreadExecutor>();
  // With dialogs switched off, a TNoGuiDialogs object is registered instead and no touch-memory
  // window factory is set.
  if (ShowDialogs) GBackend = std::make_unique<TQtDialogBackend>();
  else GBackend = std::make_unique<TNoGuiDialogs>();
  SetMainThreadExecutor(GExecutor.get());
  SetDialogBackend(GBackend.get());
  SetTouchMemoryWindowFactory(ShowDialogs ? TTouchMemoryWindowFactory(NewTouchMemoryView) : nullptr);
  // A wait-form view is created and attached only when GetWaitForm returns a form.
  if (TfmWait* wf = GetWaitForm()) {
    GWaitView = std::make_unique<TWaitFormView>(*wf);
    wf->SetView(GWaitView.get());
  }
}

void StopQtDialogs() {
  // The touch-memory window goes while the main thread can still free it.
  SetTouchMemoryWindowFactory(nullptr);
  StopThreadVoRIUnit();
  // The view is detached from the wait form before it is freed, so the form never keeps a pointer
  // to a destroyed view.
  if (TfmWait* wf = ExistingWaitForm()) wf->SetView(nullptr);
  GWaitView.reset();
  // The backend and the executor are unregistered before they are freed, the reverse of their
  // setup order.
  SetDialogBackend(nullptr);
  SetMainThreadExecutor(nullptr);
  GBackend.reset();
  GExecutor.reset();
}

}  // namespace korvel::ui
