/*
 * Sends the log files ticked in the mail dialog by SMTP, and reads the [Mail] settings that pick
 * the recipient and CA file. ShowLogMailDialog fills the dialog's file list for a folder and lets
 * the installed view show it. It sends only when the view answers true. SendLogMail takes server,
 * port and credentials from the dialog.
 */
#include "host/Dlg_Mail.h"

#include "common/IniFiles.h"
#include "host/SmtpClient.h"

namespace korvel {

TMailSettings ReadMailSettings(const std::string& SettingsFileName) {
  TMailSettings settings;
  if (SettingsFileName.empty()) return settings;
  try {
    TMemIniFile ini(SettingsFileName);
    std::string recipient = ini.ReadString("Mail", "Recipient", "");
    // An empty Recipient keeps the default mailbox, while an empty CAFile is stored as read.
    if (!recipient.empty()) settings.Recipient = recipient;
    settings.CAFile = ini.ReadString("Mail", "CAFile", "");
  } catch (const std::exception&) {
    // An unreadable settings file leaves the defaults.
  }
  return settings;
}

bool SendLogMail(const TDlgMail& Dialog, const TLogMailEnvironment& Environment) {
  TSmtpClient smtp;
  smtp.SetHost(Dialog.Address);
  smtp.SetPort(Dialog.Port);
  smtp.SetUserName(Dialog.Username);
  smtp.SetPassword(Dialog.Password);
  smtp.SetCAFile(Environment.Settings.CAFile);
  smtp.SetTimeoutMs(Environment.TimeoutMs);
  smtp.Reset();
  smtp.TextBody() = Dialog.Body;
  for (const auto& f : Dialog.Files)
    if (f.Checked) smtp.AddAttachment(Dialog.LogFolder() + f.Name);
  smtp.SetAutoTLS(true);
  std::string subject = Dialog.Subject.empty() ? std::string(cDefaultMailSubject) : Dialog.Subject;
  bool ok = smtp.Send(Dialog.Username, Environment.Settings.Recipient, subject, "", "");
  // A failure shows the session log after the failure text. Without ShowMessage nothing is shown,
  // but the result is still returned.
  if (Environment.ShowMessage) Environment.ShowMessage(ok ? std::string(cMailSentText) : cMailFailedText + smtp.SessionLog());
  return ok;
}

void ShowLogMailDialog(const std::string& LogFolder, const TLogMailEnvironment& Environment) {
  TDlgMail dialog;
  dialog.SetLogFolder(LogFolder);
  dialog.FillFileList();
  // With no view installed, nothing is shown or sent.
  if (Environment.View && Environment.View(dialog)) SendLogMail(dialog, Environment);
}

}  // namespace korvel
