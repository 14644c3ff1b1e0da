#pragma once
// Mailing the log files: the [Mail] settings, and sending the files ticked in the mail
// dialog through TSmtpClient. The dialog's window comes from the GUI, which installs it
// here; this part knows no toolkit.
#include <cstdint>
#include <functional>
#include <string>

#include "objects/Dlg_MailData.h"

namespace korvel {

inline constexpr const char* cMailSentText = "Письмо отправлено!";
inline constexpr const char* cMailFailedText = "Ошибка отправки!\r\n";
// The maker's mailbox that receives the logs unless the settings name another.
inline constexpr const char* cDefaultLogMailRecipient = "korvel-logs@zivad.ru";

// [Mail] of the settings file: Recipient (the mailbox that receives the logs) and CAFile
// (a PEM file of further trusted CA certificates for the server's TLS certificate).
struct TMailSettings {
  std::string Recipient = cDefaultLogMailRecipient;
  std::string CAFile;
};
// The [Mail] settings of the file; defaults for what it does not hold.
TMailSettings ReadMailSettings(const std::string& SettingsFileName);

// Shows a message to the user.
using TMailMessageProc = std::function<void(const std::string& Text)>;

struct TLogMailEnvironment {
  TMailDialogView View;
  TMailMessageProc ShowMessage;
  TMailSettings Settings;
  int32_t TimeoutMs = 60000;  // connecting and each server reply
};

// Sends the ticked files with the note to the recipient of the settings and shows
// "Письмо отправлено!" or "Ошибка отправки!\r\n" with the session log. True when sent.
bool SendLogMail(const TDlgMail& Dialog, const TLogMailEnvironment& Environment);
// Makes the dialog for the folder, shows it and sends on OK.
void ShowLogMailDialog(const std::string& LogFolder, const TLogMailEnvironment& Environment);

}  // namespace korvel
