#pragma once
// Mailing the log files: the mail dialog's data (server, mailbox, subject, note and the
// log files to attach), filling its file list, and sending the ticked files through
// TSmtpClient. The dialog's window comes from the GUI, which installs it here; this part
// knows no toolkit.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel {

inline constexpr const char* cDlgMailCaption = "Отправить по почте";
inline constexpr const char* cDefaultMailSubject = "ZIVAD Korvel Logs";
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

struct TLogFileItem {
  std::string Name;  // without folder
  bool Checked = false;
};

// What the mail dialog shows and collects.
class TDlgMail {
 public:
  std::string Address;   // edt_Address: SMTP server host
  std::string Port;      // edt_Port: digits
  std::string Username;  // edt_Username: login name and sender address
  std::string Password;  // edt_Password
  std::string Subject = cDefaultMailSubject;  // edt_Subject
  std::vector<std::string> Body;              // memo_Body lines
  std::vector<TLogFileItem> Files;            // lst_Files

  // With a trailing "/" when not empty.
  void SetLogFolder(const std::string& Folder);
  const std::string& LogFolder() const { return FLogFolder; }
  // The "*.log" files of the log folder (no folders), newest first, none ticked.
  void FillFileList();

 private:
  std::string FLogFolder;
};

// Shows the dialog modally on the main thread; true when the user pressed OK.
using TMailDialogView = std::function<bool(TDlgMail& Dialog)>;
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
