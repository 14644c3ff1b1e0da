#pragma once
// The log-mail dialog's data: what the dialog shows and collects (server, mailbox, subject,
// note and the log files to tick) and how its file list is filled. Knows no toolkit and no
// mail protocol: the GUI shows it, the host sends what it collected.
#include <functional>
#include <string>
#include <vector>

namespace korvel {

inline constexpr const char* cDlgMailCaption = "Отправить по почте";
inline constexpr const char* cDefaultMailSubject = "ZIVAD Korvel Logs";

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
}  // namespace korvel
