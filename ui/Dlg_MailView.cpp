/*
 * Builds a modal dialog for sending log files by mail. It holds SMTP fields in one row, a subject
 * line, a note beside a checkable list of log files, and OK and Cancel buttons. Every field is
 * filled from the TDlgMail record, and only an accepted dialog writes the entries back into that
 * record; Cancel leaves it untouched. All widgets belong to the dialog on the stack, so their
 * values are read before it goes out of scope.
 */
#include "ui/Dlg_MailView.h"

#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace korvel::ui {

namespace {

// Reads the std::string as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Puts a caption over a named edit in a column of the given row. The caption is the edit's buddy,
// so its mnemonic moves focus to the edit.
QLineEdit* LabelledEdit(QWidget* parent, QHBoxLayout* row, const char* name, const char* caption,
                        const std::string& text) {
  auto* box = new QVBoxLayout();
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  auto* edit = new QLineEdit(Q(text), parent);
  edit->setObjectName(name);
  label->setBuddy(edit);
  box->addWidget(label);
  box->addWidget(edit);
  row->addLayout(box);
  return edit;
}

}  // namespace

bool ShowMailDialog(TDlgMail& Dialog) {
  QDialog form;
  form.setObjectName("DlgMail");
  form.setWindowTitle(QString::fromUtf8(cDlgMailCaption));
  form.resize(600, 350);
  auto* layout = new QVBoxLayout(&form);

  auto* smtp = new QGroupBox(QString::fromUtf8("Настройки SMTP"), &form);
  smtp->setObjectName("grp_SMTP");
  auto* smtpRow = new QHBoxLayout(smtp);
  QLineEdit* address = LabelledEdit(smtp, smtpRow, "edt_Address", "Адрес сервера", Dialog.Address);
  QLineEdit* port = LabelledEdit(smtp, smtpRow, "edt_Port", "Порт", Dialog.Port);
  // Only whole numbers from 0 to 65535 can be typed, but Port is still kept and returned as text.
  port->setValidator(new QIntValidator(0, 65535, port));
  QLineEdit* user = LabelledEdit(smtp, smtpRow, "edt_Username", "Почтовый ящик", Dialog.Username);
  QLineEdit* password = LabelledEdit(smtp, smtpRow, "edt_Password", "Пароль", Dialog.Password);
  password->setEchoMode(QLineEdit::Password);
  password->setStyleSheet("lineedit-password-character: 42");  // "*"
  layout->addWidget(smtp);

  auto* subjectGroup = new QGroupBox(QString::fromUtf8("Тема письма"), &form);
  subjectGroup->setObjectName("grp_Subject");
  auto* subjectBox = new QVBoxLayout(subjectGroup);
  auto* subject = new QLineEdit(Q(Dialog.Subject), subjectGroup);
  subject->setObjectName("edt_Subject");
  subjectBox->addWidget(subject);
  layout->addWidget(subjectGroup);

  auto* middle = new QHBoxLayout();
  auto* bodyGroup = new QGroupBox(QString::fromUtf8("Примечания"), &form);
  bodyGroup->setObjectName("grp_Body");
  auto* bodyBox = new QVBoxLayout(bodyGroup);
  auto* body = new QPlainTextEdit(bodyGroup);
  body->setObjectName("memo_Body");
  // Each Body element is one line, so wrapping is off to keep the lines as they were entered.
  body->setLineWrapMode(QPlainTextEdit::NoWrap);
  QStringList lines;
  for (const auto& l : Dialog.Body) lines << Q(l);
  body->setPlainText(lines.join('\n'));
  bodyBox->addWidget(body);
  middle->addWidget(bodyGroup, 1);

  auto* filesGroup = new QGroupBox(QString::fromUtf8("Файлы журнала"), &form);
  filesGroup->setObjectName("grp_Files");
  auto* filesBox = new QVBoxLayout(filesGroup);
  auto* files = new QListWidget(filesGroup);
  files->setObjectName("lst_Files");
  for (const auto& f : Dialog.Files) {
    auto* item = new QListWidgetItem(Q(f.Name), files);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(f.Checked ? Qt::Checked : Qt::Unchecked);
  }
  filesBox->addWidget(files);
  middle->addWidget(filesGroup, 1);
  layout->addLayout(middle, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* ok = new QPushButton("Ok", &form);
  ok->setObjectName("btn_Ok");
  // OK is the default button, so Enter accepts the dialog.
  ok->setDefault(true);
  auto* cancel = new QPushButton("Cancel", &form);
  cancel->setObjectName("btn_Cancel");
  QObject::connect(ok, &QPushButton::clicked, &form, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &form, &QDialog::reject);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  if (form.exec() != QDialog::Accepted) return false;
  Dialog.Address = address->text().toStdString();
  Dialog.Port = port->text().toStdString();
  Dialog.Username = user->text().toStdString();
  Dialog.Password = password->text().toStdString();
  Dialog.Subject = subject->text().toStdString();
  Dialog.Body.clear();
  QString text = body->toPlainText();
  // An empty note gives an empty Body rather than one empty line. Otherwise every
  // newline-separated line becomes an element, including a trailing empty one.
  if (!text.isEmpty())
    for (const QString& l : text.split('\n')) Dialog.Body.push_back(l.toStdString());
  // Check states go back by position, bounded by both the list and Files, so on a size mismatch
  // the extra entries are skipped.
  for (int i = 0; i < files->count() && i < static_cast<int>(Dialog.Files.size()); ++i)
    Dialog.Files[static_cast<size_t>(i)].Checked = files->item(i)->checkState() == Qt::Checked;
  return true;
}

}  // namespace korvel::ui
