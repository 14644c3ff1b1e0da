#include "host/Dlg_Mail.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/IniFiles.h"
#include "host/SmtpClient.h"

namespace korvel {

TMailSettings ReadMailSettings(const std::string& SettingsFileName) {
  TMailSettings settings;
  if (SettingsFileName.empty()) return settings;
  try {
    TMemIniFile ini(SettingsFileName);
    std::string recipient = ini.ReadString("Mail", "Recipient", "");
    if (!recipient.empty()) settings.Recipient = recipient;
    settings.CAFile = ini.ReadString("Mail", "CAFile", "");
  } catch (const std::exception&) {
    // An unreadable settings file leaves the defaults.
  }
  return settings;
}

void TDlgMail::SetLogFolder(const std::string& Folder) {
  FLogFolder = Folder;
  if (!FLogFolder.empty() && FLogFolder.back() != '/') FLogFolder += '/';
}

void TDlgMail::FillFileList() {
  Files.clear();
  if (FLogFolder.empty()) return;
  struct TEntry {
    std::string Name;
    int64_t Time;
  };
  std::vector<TEntry> entries;
  if (DIR* dir = ::opendir(FLogFolder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".log") != 0) continue;
      struct stat st {};
      int64_t time = 0;  // a file whose time cannot be read sorts last
      if (::stat((FLogFolder + name).c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      }
      entries.push_back({name, time});
    }
    ::closedir(dir);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Time > b.Time; });
  for (auto& e : entries) Files.push_back({e.Name, false});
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
  if (Environment.ShowMessage) Environment.ShowMessage(ok ? std::string(cMailSentText) : cMailFailedText + smtp.SessionLog());
  return ok;
}

void ShowLogMailDialog(const std::string& LogFolder, const TLogMailEnvironment& Environment) {
  TDlgMail dialog;
  dialog.SetLogFolder(LogFolder);
  dialog.FillFileList();
  if (Environment.View && Environment.View(dialog)) SendLogMail(dialog, Environment);
}

}  // namespace korvel
