/*
 * Lists the numeric entries under ProcRoot and reads each process's exe link, mapped files and
 * open descriptors. These files are matched against SearchFiles, either as resolved whole paths or
 * as file-name masks. Search adds a TProcessInfo to Results for each process that matches, listing
 * every file it holds with a Matched flag. OnProgress can report a percentage for each process and
 * set the cancel flag. Processes whose exe link cannot be read are skipped.
 */
#include "installer-helper/PrsSrch.h"

#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

namespace korvel::zthelper {

bool MatchesMask(const std::string& name, const std::string& mask) {
  // FNM_NOESCAPE makes a backslash an ordinary character. Without FNM_PATHNAME, "*" would also
  // match "/", which is why folder-less names are passed.
  return fnmatch(mask.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

std::string ExtractFileName(const std::string& path) {
  size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string CanonicalPathOf(const std::string& path) {
  // realpath resolves links, "." and "..", and fails for paths that do not exist; its buffer is
  // allocated and freed here.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out(resolved);
  free(resolved);
  return out;
}

namespace {

bool HasFolderPart(const std::string& name) { return name.find('/') != std::string::npos; }

bool ReadLink(const std::string& link, std::string& target) {
  std::string buf(256, '\0');
  while (true) {
    // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
    // cut off. For example, a 256-byte target gives n == 256, and the read is repeated with 512
    // bytes.
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      target = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// The kernel marks files removed from their folder this way; they are no longer at that path.
bool IsDeletedEntry(const std::string& path) {
  static const std::string kDeleted = " (deleted)";
  return path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
}

std::vector<int32_t> ListProcessIds(const std::string& procRoot) {
  std::vector<int32_t> ids;
  DIR* d = opendir(procRoot.c_str());
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Only names made of digits alone are processes; the ids are sorted so that progress and
    // Results follow pid order.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    long v = std::strtol(n.c_str(), nullptr, 10);
    if (v > 0 && v <= INT32_MAX) ids.push_back(static_cast<int32_t>(v));
  }
  closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

bool ReadProcessFiles(const std::string& procDir, const std::string& exePath, std::vector<std::string>& files) {
  files.clear();
  std::ifstream maps(procDir + "/maps");
  if (!maps) return false;
  // The executable is placed in seen first, so it is never listed among the held files.
  std::set<std::string> seen{exePath};
  auto add = [&](const std::string& p) {
    // Entries such as "[heap]", "[stack]" or anonymous maps do not start with "/" and are ignored.
    if (p.empty() || p[0] != '/' || IsDeletedEntry(p)) return;
    if (seen.insert(p).second) files.push_back(p);
  };
  // Each line: address perms offset dev inode [path]; the path starts after the inode field
  // and its padding and may hold blanks itself.
  std::string line;
  while (std::getline(maps, line)) {
    size_t pos = 0;
    // Each pass skips to the next field. After five passes pos is at the path, for example
    // "/usr/lib/libc.so.6" after the inode. A line without a path ends at npos and is skipped.
    for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string::npos) pos = line.find_first_not_of(' ', pos);
    }
    if (pos == std::string::npos) continue;
    add(line.substr(pos));
  }
  // A read error means the process cannot be inspected, while a fd folder that cannot be opened is
  // tolerated.
  if (maps.bad()) return false;
  // Open descriptors: a process may be unreadable here even when its maps were readable.
  std::string fdDir = procDir + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    // Sorting by length first puts descriptors in numeric order, so "2" comes before "10".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const auto& n : names) {
      std::string target;
      if (ReadLink(fdDir + "/" + n, target)) add(target);
    }
  }
  return true;
}

TProcessInfo* TProcessSearcher::Find(int32_t pid) const {
  for (const auto& r : Results)
    if (r->ProcessId == pid) return r.get();
  return nullptr;
}

int TProcessSearcher::Search() {
  Results.clear();
  FCancel = false;
  PathMode = !SearchName.empty() ? HasFolderPart(SearchName)
                                 : std::any_of(SearchFiles.begin(), SearchFiles.end(), HasFolderPart);
  // Paths as the kernel reports them are resolved; compare the listed paths in that form.
  std::vector<std::string> wanted = SearchFiles;
  if (PathMode)
    for (auto& w : wanted) w = CanonicalPathOf(w);
  std::string wantedName = PathMode ? CanonicalPathOf(SearchName) : SearchName;

  // Skipping the own pid keeps the helper from reporting itself for the files it has open.
  const int32_t self = static_cast<int32_t>(getpid());
  std::vector<int32_t> ids = ListProcessIds(ProcRoot);
  for (size_t index = 0; index < ids.size(); ++index) {
    int32_t pid = ids[index];
    if (pid == self) continue;
    std::string procDir = ProcRoot + "/" + std::to_string(pid);
    std::string exePath;
    if (!ReadLink(procDir + "/exe", exePath)) continue;
    if (OnProgress) {
      // This is the position among all ids: with 5 ids, index 2 gives 2*100/4 = 50. Processes
      // without a readable exe link skip their value.
      int percent = ids.size() > 1 ? static_cast<int>(std::lround(index * 100.0 / (ids.size() - 1))) : 100;
      OnProgress(percent, exePath, FCancel);
      if (FCancel) break;
    }
    bool added = false;
    // With no search files at all, every inspectable process is reported. A search by executable
    // adds a process on its exe match alone.
    if (!SearchName.empty() || SearchFiles.empty()) {
      bool match = SearchFiles.empty() ||
                   (PathMode ? exePath == wantedName : MatchesMask(ExtractFileName(exePath), SearchName));
      if (!match) continue;
      added = true;
    }
    std::vector<std::string> files;
    // A process whose files cannot be read is dropped, unless it was already added, in which case
    // it is reported with no modules.
    if (!ReadProcessFiles(procDir, exePath, files)) {
      if (!added) continue;
      files.clear();
    }
    auto info = std::make_unique<TProcessInfo>();
    info->ExePath = exePath;
    info->ProcessId = pid;
    bool any = false;
    for (const auto& f : files) {
      bool m = false;
      if (!SearchFiles.empty()) {
        if (PathMode) {
          // In path mode a match must be exact, since the wanted paths were resolved to the form
          // /proc reports.
          m = std::find(wanted.begin(), wanted.end(), f) != wanted.end();
        } else {
          std::string name = ExtractFileName(f);
          m = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return MatchesMask(name, w); });
        }
      }
      any = any || m;
      info->Modules.push_back({f, m});
    }
    if (added || any) Results.push_back(std::move(info));
  }
  return static_cast<int>(Results.size());
}

}  // namespace korvel::zthelper
