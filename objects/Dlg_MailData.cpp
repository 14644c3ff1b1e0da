/*
 * Fills the mail dialog's list of log files. SetLogFolder stores the folder with a trailing slash,
 * which FillFileList needs when it joins the folder and a file name. FillFileList lists the
 * folder's ".log" entries that are not folders, newest write time first, each unticked.
 */
#include "objects/Dlg_MailData.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace korvel {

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
      // The extension is matched without regard to case, so "A.LOG" is listed; a name shorter than
      // four bytes is skipped before its last four bytes are read.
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
  // The stable sort keeps the readdir order among equal times, so files whose time could not be
  // read (time 0) stay last in that order.
  std::stable_sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Time > b.Time; });
  for (auto& e : entries) Files.push_back({e.Name, false});
}

}  // namespace korvel
