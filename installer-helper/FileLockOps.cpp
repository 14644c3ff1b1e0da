/*
 * Implements the chklock, unlock and chkdel operations on a list of files. BuildFileList turns the
 * in text into paths, and FindLockingProcesses copies each TProcessSearcher result into a
 * TMyProcessList. LockOperation and CheckDelete write one result word on standard output:
 * "nolock", "lock" or "error". The detail goes through WriteResult to the out target. Exceptions
 * raised inside an operation are caught and reported as "class: message" text.
 */
#include "installer-helper/FileLockOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "installer-helper/BaseFunc.h"
#include "installer-helper/CmdExecutor.h"
#include "installer-helper/PrsSrch.h"

namespace korvel::zthelper {

namespace {

// A stat failure counts as absent, and a folder never counts as a file.
bool FileExists(const std::string& name) {
  struct stat st{};
  return stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// lstat makes a dangling link left at the name count as present, and any error other than ENOENT
// also counts as present, so chkdel treats an unclear result as "not deleted".
bool PathPresent(const std::string& name) {
  struct stat st{};
  return lstat(name.c_str(), &st) == 0 || errno != ENOENT;
}

// The word "error" goes to standard output, and the text goes to the out target.
void ReportError(const std::string& outTarget, const std::string& errorText) {
  WriteLine("error");
  WriteResult(outTarget, errorText);
}

void SetErrorFromCurrent(std::string& errorText) {
  std::string cls, msg;
  CurrentExceptionInfo(cls, msg);
  errorText = cls + ": " + msg;
}

}  // namespace

// Items are separated by commas only, trimmed, and dropped when empty. For example "a.txt, ,b,"
// gives "a.txt" and "b": the trailing comma sets start equal to the size, so the loop runs once
// more on an empty item and then stops.
std::vector<std::string> BuildFileList(const std::string& inText, bool extIn, bool keepExisting) {
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= inText.size()) {
    size_t comma = inText.find(',', start);
    std::string item = Trim(inText.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) list.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // List files, last item first; their lines go to the end and are not examined again.
  for (size_t i = list.size(); i-- > 0;) {
    // Walking backwards means erasing item i shifts only items already visited. Lines appended
    // from a list file lie past i, so a line starting with "@" there is kept as a plain name.
    if (list[i].empty() || list[i][0] != '@') continue;
    std::string name = list[i].substr(1);
    if (extIn) name = MakeAbsoluteName(name);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    // A list file that does not exist is dropped without an error.
    if (!FileExists(name)) continue;
    try {
      std::ifstream f(name, std::ios::binary);
      std::string line;
      while (std::getline(f, line)) {
        line = Trim(line);
        if (!line.empty()) list.push_back(line);
      }
    } catch (...) {
      // A list file that cannot be read adds nothing.
    }
  }
  // Relative names are resolved against the helper's own folder rather than the working folder,
  // and only when extIn is set.
  if (extIn)
    for (auto& item : list)
      if (!IsAbsolutePath(item)) item = ExpandToLongName(HelperFolder() + "/" + item);
  // chkdel passes true, so names that are missing or are folders never reach the delete test.
  if (keepExisting)
    list.erase(std::remove_if(list.begin(), list.end(), [](const std::string& n) { return !FileExists(n); }),
               list.end());
  return list;
}

// Names that contain "/" make the searcher compare whole paths; otherwise the names act as masks.
// Only the executable path and process id of each result are kept.
void FindLockingProcesses(const std::vector<std::string>& files, TMyProcessList& list) {
  list.Clear();
  TProcessSearcher searcher;
  searcher.SearchFiles = files;
  searcher.Search();
  for (const auto& r : searcher.Results) {
    auto p = std::make_unique<TMyProcess>();
    p->ExePath = r->ExePath;
    p->ProcessId = r->ProcessId;
    list.Items.push_back(std::move(p));
  }
}

namespace {

// For unlock, every process found is killed and the search runs again, so the report lists only
// processes that still hold a file. An empty file list gives "nolock". After an exception the
// error branch wins, whatever the process list holds.
void LockOperation(bool unlock, const std::string& inText, const std::string& outTarget, bool extIn, bool extOut,
                   std::string& errorText) {
  errorText.clear();
  TMyProcessList processes;
  try {
    std::vector<std::string> files = BuildFileList(inText, extIn, false);
    if (!files.empty()) {
      FindLockingProcesses(files, processes);
      if (unlock && processes.Count() > 0) {
        for (const auto& p : processes.Items) KillProcess(*p);
        FindLockingProcesses(files, processes);
      }
    }
  } catch (...) {
    SetErrorFromCurrent(errorText);
  }
  if (!errorText.empty()) {
    ReportError(outTarget, errorText);
  } else if (processes.Count() == 0) {
    WriteLine("nolock");
  } else {
    WriteLine("lock");
    WriteResult(outTarget, processes.Format(" ", "\r\n", extOut));
  }
}

// Puts the backup's content back under the original name with the original mode, owner and
// times: written beside the original, then renamed over the name.
bool RestoreFromBackup(const std::string& backup, const std::string& original, const struct stat& st) {
  // The temporary file is made by mkstemp beside the original, so the final rename stays on one
  // file system and replaces the name in a single step.
  std::string tmp = original + ".chkdelXXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int out = mkstemp(name.data());
  if (out < 0) return false;
  int in = open(backup.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = read(in, buf, sizeof(buf));
    // An interrupted read is retried; a read of zero bytes is the end of the backup and counts as
    // success.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // Partial writes continue from where they stopped; a write of zero bytes counts as failure, so
    // the loop cannot spin forever.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  if (in >= 0) close(in);
  if (ok) {
    // Ownership can only be given back by a privileged helper; the mode always.
    if (fchown(out, st.st_uid, st.st_gid) != 0) {
    }
    ok = fchmod(out, st.st_mode & 07777) == 0;
    timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  // close is checked because write errors can surface there. On any failure the temporary file is
  // removed and the original name is left as it is.
  ok = close(out) == 0 && ok;
  if (ok) ok = rename(name.data(), original.c_str()) == 0;
  if (!ok) unlink(name.data());
  return ok;
}

// The whole content is copied through the stream buffer; a failed read or write makes the copy
// count as failed.
bool CopyToBackup(const std::string& file, const std::string& backup) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ofstream out(backup, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << in.rdbuf();
  out.flush();
  return !in.bad() && out.good();
}

}  // namespace

void CheckLocks(const std::string& inText, const std::string& outTarget, bool extIn, bool extOut,
                std::string& errorText) {
  LockOperation(false, inText, outTarget, extIn, extOut, errorText);
}

void UnlockFiles(const std::string& inText, const std::string& outTarget, bool extIn, bool extOut,
                 std::string& errorText) {
  LockOperation(true, inText, outTarget, extIn, extOut, errorText);
}

// Each file is copied to a backup in a new temp folder, deleted, and checked to be gone. Every
// file that was deleted is then restored. The loop stops at the first file that fails. "nolock"
// means every file was deleted, which includes an empty list.
void CheckDelete(const std::string& inText, const std::string& outTarget, bool extIn, std::string& errorText) {
  errorText.clear();
  std::string tempDir;
  bool keepTemp = false;
  try {
    std::vector<std::string> files = BuildFileList(inText, extIn, true);
    // The same file named twice is tested once.
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const auto& f : files)
      if (seen.insert(CanonicalPathOf(f)).second) unique.push_back(f);
    files.swap(unique);

    tempDir = MakeTempDir("ChkDel");

    // Linux lets a file be deleted while a process has it open or mapped; such a file counts
    // as locked, as it would be where deleting a file in use fails.
    std::set<std::string> held;
    if (!files.empty()) {
      TProcessSearcher searcher;
      // The listed files exist, so their resolved paths contain "/" and the searcher compares
      // whole paths, in the resolved form that /proc reports.
      for (const auto& f : files) searcher.SearchFiles.push_back(CanonicalPathOf(f));
      searcher.Search();
      for (const auto& r : searcher.Results)
        for (const auto& m : r->Modules)
          if (m.Matched) held.insert(m.Path);
    }

    struct Moved {
      std::string File, Backup;
      struct stat St;
    };
    std::vector<Moved> moved;
    bool all = true;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& file = files[i];
      // The index in the name keeps backups of files with the same name apart.
      std::string backup = tempDir + "/ChkDelFile" + std::to_string(i) + ".tmp";
      struct stat st{};
      // The stat is taken before deleting, so the restore can give back the mode, owner and times.
      if (held.count(CanonicalPathOf(file)) || stat(file.c_str(), &st) != 0 || !CopyToBackup(file, backup)) {
        all = false;
        break;
      }
      bool removed = unlink(file.c_str()) == 0;
      // Whatever follows, a file that was deleted is put back.
      if (removed) moved.push_back({file, backup, st});
      // An unlink that reports success while the name is still present counts as a lock.
      if (!removed || PathPresent(file)) {
        all = false;
        break;
      }
    }
    std::string failed;
    // A restore is attempted for every deleted file, even after one fails, and each failure is
    // named in the error.
    for (const auto& m : moved)
      if (!RestoreFromBackup(m.Backup, m.File, m.St)) {
        failed += (failed.empty() ? "" : ", ") + m.File + " (backup " + m.Backup + ")";
      }
    if (!failed.empty()) {
      // The backups are all that is left of these files: the folder stays.
      keepTemp = true;
      throw EInOutError("Can't restore from backup: " + failed);
    }
    WriteLine(all ? "nolock" : "lock");
  } catch (...) {
    SetErrorFromCurrent(errorText);
  }
  // The temp folder is removed on success and on error, unless it still holds the only copy of a
  // file.
  if (!tempDir.empty() && !keepTemp) DeleteFolderTree(tempDir);
  if (!errorText.empty()) ReportError(outTarget, errorText);
}

}  // namespace korvel::zthelper
