/*
 * Provides file and folder helpers on top of POSIX calls: reading whole files, writing files,
 * searching folders by masks and reading file times and version numbers. A write that replaces a
 * file goes to a temporary file in the same folder, which is flushed and then renamed over the old
 * one; an append goes through O_APPEND. Folder walks share ReadFolder, which resolves symbolic
 * links into their targets' kind and size, and none of the walks enters a linked folder. Mask
 * lists are parsed once into TMaskList and checked with MatchWild. Failures raise the EFOpenError,
 * EFCreateError, EWriteError or EReadError families, with the errno text at the time of the
 * failure.
 */
#include "common/Qn_FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/CivilDate.h"
#include "platform/Paths.h"
#include "platform/TextBasics.h"
#include "platform/Version.h"

namespace korvel {

namespace {

// An empty path is rejected without a system call; stat follows symbolic links, so a link reports
// on its target.
bool StatOf(const std::string& path, struct stat& st) { return !path.empty() && stat(path.c_str(), &st) == 0; }

bool FileExists(const std::string& path) {
  struct stat st{};
  return StatOf(path, st) && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st{};
  return StatOf(path, st) && S_ISDIR(st.st_mode);
}

std::string WithDelimiter(const std::string& dir) {
  // Adds a '/' unless the name already ends with one; an empty name becomes "/", which is why
  // ReplaceFile skips it for an empty folder part.
  return (!dir.empty() && dir.back() == '/') ? dir : dir + '/';
}

std::string FileNamePart(const std::string& path) {
  const auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// The folder part without its trailing delimiter; "/" for a file in the root.
std::string FolderPart(const std::string& path) {
  // For example, "/a/b.txt" gives "/a", "/b" gives "/", and "b" gives an empty string.
  const auto pos = path.rfind('/');
  if (pos == std::string::npos) return {};
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// Reads errno when it is called, so it must run before any other call that could change errno.
std::string ErrorText() { return std::strerror(errno); }

[[noreturn]] void RaiseOpen(const std::string& name) {
  throw EFOpenError("Unable to open file \"" + name + "\": " + ErrorText());
}
[[noreturn]] void RaiseCreate(const std::string& name) {
  throw EFCreateError("Unable to create file \"" + name + "\": " + ErrorText());
}
[[noreturn]] void RaiseWrite(const std::string& name) {
  throw EWriteError("Unable to write file \"" + name + "\": " + ErrorText());
}

// Owns one descriptor and closes it when destroyed. Close resets the descriptor to -1, so a second
// Close or the destructor does nothing, and Close returns close()'s result so that callers can see
// errors that are reported only at close.
class FileHandle {
 public:
  explicit FileHandle(int fd) : FFd(fd) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Get() const { return FFd; }
  int Close() {
    int rc = 0;
    if (FFd >= 0) rc = close(FFd);
    FFd = -1;
    return rc;
  }

 private:
  int FFd;
};

// write may accept fewer bytes than asked, so the loop continues from where it stopped and retries
// after EINTR; on false, errno holds the failing write's error.
bool WriteAll(int fd, const void* buffer, std::size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t n = write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the whole file through an open descriptor.
std::string ReadAll(int fd, const std::string& name) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EReadError("Unable to read file \"" + name + "\": " + ErrorText());
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Creates a new file exclusively under a random name "<base>XXXXXX<suffix>".
int CreateUniqueFile(const std::string& base, const std::string& suffix, mode_t mode, std::string& name) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[6];
    // Six random characters from the 62 listed are tried up to 100 times. O_EXCL never opens a
    // file that already exists, and any error other than EEXIST returns at once with its errno.
    if (getrandom(rnd, sizeof(rnd), 0) != static_cast<ssize_t>(sizeof(rnd))) return -1;
    name = base;
    for (unsigned char r : rnd) name += kChars[r % 62];
    name += suffix;
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // After 100 collisions the caller sees EEXIST, as if the last attempt had failed on its own.
  errno = EEXIST;
  return -1;
}

// Replaces the file's content: the bytes go to a new file in the same folder, which is
// flushed and then renamed over the old one. On any failure the temporary file is
// removed and the old file stays untouched.
void ReplaceFile(const std::string& requestedName, const void* buffer, std::size_t count) {
  // A link keeps pointing at its file: the file it names is the one replaced.
  std::string fileName = requestedName;
  struct stat link{};
  // If realpath cannot resolve the link, the link entry itself is the name that gets replaced.
  if (lstat(requestedName.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char buf[PATH_MAX];
    if (realpath(requestedName.c_str(), buf)) fileName = buf;
  }
  const std::string folder = FolderPart(fileName);
  struct stat old{};
  // Keeps the old permission bits so the new file can take them; a new file otherwise keeps 0666
  // minus the umask.
  const bool hadOld = StatOf(fileName, old) && S_ISREG(old.st_mode);
  std::string tempName;
  // The temporary file lies in the target's own folder because rename cannot move a file across
  // file systems. An empty folder part keeps the temporary name relative to the working folder.
  FileHandle fd(CreateUniqueFile((folder.empty() ? std::string() : WithDelimiter(folder)) + ".~", ".tmp",
                                 0666, tempName));
  if (fd.Get() < 0) RaiseCreate(fileName);
  // fsync runs before the rename, so the name points at the new content only after that content is
  // on disk.
  bool ok = (!hadOld || fchmod(fd.Get(), old.st_mode & 07777) == 0) && WriteAll(fd.Get(), buffer, count) &&
            fsync(fd.Get()) == 0;
  // Close runs even after an earlier failure, and a close error also counts as a failed write.
  ok = (fd.Close() == 0) && ok;
  if (!ok) {
    // errno is saved so the message reports the write error and not any error from unlink.
    const int saved = errno;
    unlink(tempName.c_str());
    errno = saved;
    RaiseWrite(fileName);
  }
  if (rename(tempName.c_str(), fileName.c_str()) != 0) {
    const int saved = errno;
    unlink(tempName.c_str());
    errno = saved;
    RaiseCreate(fileName);
  }
}

// One parsed mask list; All lets every name through.
struct TMaskList {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  // A list starts as All and turns into a filtering list as soon as one real mask is added.
  bool All = true;
};

TMaskList ParseMaskList(const std::string& masks) {
  TMaskList list;
  std::size_t start = 0;
  // The test uses <= so that the item after the last comma is also read; an empty string runs
  // once, adds nothing and stays All.
  while (start <= masks.size()) {
    std::size_t comma = masks.find(',', start);
    if (comma == std::string::npos) comma = masks.size();
    std::string mask = platform::Trim(masks.substr(start, comma - start));
    start = comma + 1;
    // "*.*" anywhere in the list discards all other masks. For example, "*.txt,-a*" gives Include
    // {"*.txt"} and Exclude {"a*"}, while "*.txt,*.*" lets everything through.
    if (mask == "*.*") return TMaskList{};
    if (mask.empty()) continue;
    if (mask[0] == '-') {
      list.Exclude.push_back(mask.substr(1));
    } else {
      list.Include.push_back(mask[0] == '+' ? mask.substr(1) : mask);
    }
    list.All = false;
  }
  return list;
}

bool MatchesList(const std::string& name, const TMaskList& list) {
  if (list.All) return true;
  // A name must match at least one include mask, if there are any, and then no exclude mask.
  if (!list.Include.empty()) {
    bool any = false;
    for (const auto& m : list.Include) {
      if (MatchesFileMask(name, m)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  for (const auto& m : list.Exclude)
    if (MatchesFileMask(name, m)) return false;
  return true;
}

// Matching ignores case; '*' matches any run of characters and '?' matches exactly one. After a
// mismatch, the last '*' takes one more name character and the match retries. For example, "a*c"
// against "abbc" backtracks twice before it matches.
bool MatchWild(const char* n, const char* m) {
  const char* starM = nullptr;
  const char* starN = nullptr;
  while (*n) {
    if (*m == '*') {
      starM = m++;
      starN = n;
    } else if (*m == '?' || std::tolower(static_cast<unsigned char>(*m)) == std::tolower(static_cast<unsigned char>(*n))) {
      ++m;
      ++n;
    } else if (starM) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (*m == '*') ++m;
  return *m == '\0';
}

// Link comes from lstat, while Folder and Size describe the link's target. A broken link keeps
// Folder false and Size 0, so it is treated as a file.
struct TEntry {
  std::string Name;
  bool Folder = false;
  bool Link = false;
  int64_t Size = 0;
};

// The entries of a folder except "." and "..", in the order the system lists them;
// a folder that cannot be listed gives none.
std::vector<TEntry> ReadFolder(const std::string& dir) {
  std::vector<TEntry> entries;
  // An empty folder name lists the current folder.
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return entries;
  const std::string prefix = WithDelimiter(dir);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    TEntry entry;
    entry.Name = name;
    struct stat st{};
    struct stat lst{};
    const std::string full = prefix + name;
    if (lstat(full.c_str(), &lst) == 0) {
      entry.Link = S_ISLNK(lst.st_mode);
      // stat is called again only for links; for any other entry the lstat result already
      // describes the entry.
      if (entry.Link ? stat(full.c_str(), &st) == 0 : (st = lst, true)) {
        entry.Folder = S_ISDIR(st.st_mode);
        entry.Size = st.st_size;
      }
    }
    entries.push_back(std::move(entry));
  }
  closedir(d);
  return entries;
}

void CollectFiles(const std::string& dir, const TMaskList& masks, std::vector<std::string>& list, bool recursive,
                  bool fullPath, int32_t& added) {
  for (const auto& e : ReadFolder(dir)) {
    const std::string full = WithDelimiter(dir) + e.Name;
    // Folders are never matched against the masks here; they are only descended into.
    if (e.Folder) {
      // Linked folders are not walked into, so a link loop cannot recurse forever.
      if (recursive && !e.Link) CollectFiles(full, masks, list, recursive, fullPath, added);
    } else if (MatchesList(e.Name, masks)) {
      list.push_back(fullPath ? full : e.Name);
      // added counts only this call's additions, so the list may already hold entries from the
      // caller.
      ++added;
    }
  }
}

// counter counts down over matching entries in the order this function visits them, and the entry
// that brings it to zero is the result. Within each folder, files come first, then the folder's
// own subfolders, and then each subfolder's tree. For example, Index 2 in a folder whose files are
// a.txt and b.txt finds b.txt.
bool FindInTree(const std::string& dir, const TMaskList& masks, int32_t kind, bool recursive, int32_t& counter,
                std::string& result) {
  const auto entries = ReadFolder(dir);
  std::vector<const TEntry*> folders;
  auto candidate = [&](const TEntry& e) {
    if (!MatchesList(e.Name, masks)) return false;
    // Only entries that match the masks use up a count.
    if (--counter != 0) return false;
    result = WithDelimiter(dir) + e.Name;
    return true;
  };
  for (const auto& e : entries) {
    if (e.Folder) {
      folders.push_back(&e);
    } else if ((kind == kFindFilesAndFolders || kind == kFindFilesOnly) && candidate(e)) {
      return true;
    }
  }
  if (kind == kFindFilesAndFolders || kind == kFindFoldersOnly)
    for (const TEntry* f : folders)
      if (candidate(*f)) return true;
  if (recursive)
    for (const TEntry* f : folders)
      if (!f->Link && FindInTree(WithDelimiter(dir) + f->Name, masks, kind, recursive, counter, result)) return true;
  return false;
}

bool LocalModificationTime(const std::string& fileName, TDateTime& value) {
  struct stat st{};
  // Folders and names that cannot be read give false.
  if (!StatOf(fileName, st) || S_ISDIR(st.st_mode)) return false;
  tm local{};
  if (!localtime_r(&st.st_mtim.tv_sec, &local)) return false;
  // Counts days from 1899-12-30, the TDateTime origin. For example, 1900-01-01 at 12:00 local time
  // gives 2 days plus 0.5.
  const int64_t days = platform::DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                               static_cast<unsigned>(local.tm_mday)) -
                       platform::DaysFromCivil(1899, 12, 30);
  const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                         static_cast<double>(st.st_mtim.tv_nsec / 1000000) / 1000.0;
  value = static_cast<double>(days) + seconds / 86400.0;
  return true;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  // Gives an empty string when the path cannot be resolved, for example when it does not exist.
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The version numbers of a file: the program's own, or those of a shared library's
// file name "name.so.A.B.C.D".
bool VersionNumbersOf(const std::string& fileName, uint16_t (&n)[4]) {
  auto own = [&n] {
    n[0] = KORVEL_VERSION_MAJOR;
    n[1] = KORVEL_VERSION_MINOR;
    n[2] = KORVEL_VERSION_PATCH;
    n[3] = KORVEL_VERSION_BUILD;
    return true;
  };
  // The program's and this module's own files are looked up once: their mappings do not
  // change. The module's path as the process maps it is already resolved, so that name
  // (the one the Version property asks for) only has to be there still.
  static const std::string moduleName = platform::CurrentModulePath();
  static const std::string exeReal = RealPath(platform::ExePath());
  static const std::string moduleReal = RealPath(moduleName);
  // The module's own path is compared exactly as written, without resolving it, and only has to
  // exist and not be a folder.
  if (!moduleReal.empty() && fileName == moduleName) {
    struct stat st{};
    return StatOf(fileName, st) && !S_ISDIR(st.st_mode) && own();
  }
  const std::string real = RealPath(fileName);
  if (real.empty() || DirExists(real)) return false;
  if (real == exeReal || real == moduleReal) return own();
  const std::string name = FileNamePart(real);
  // Only names with ".so." carry numbers: "libx.so.1.2.3" gives 1, 2, 3, 0, and parts that are not
  // present stay 0.
  const auto pos = name.find(".so.");
  if (pos == std::string::npos) return false;
  const std::string suffix = name.substr(pos + 4);
  n[0] = n[1] = n[2] = n[3] = 0;
  std::size_t i = 0;
  int part = 0;
  while (i < suffix.size()) {
    std::size_t j = i;
    unsigned long v = 0;
    // Accumulation stops as soon as the value passes 0xFFFF, so a long run of digits cannot
    // overflow before it is rejected.
    while (j < suffix.size() && std::isdigit(static_cast<unsigned char>(suffix[j])) && v <= 0xFFFF)
      v = v * 10 + static_cast<unsigned>(suffix[j++] - '0');
    // The name is rejected for an empty part, a part above 65535, a fifth part or a character
    // other than a digit or '.'.
    if (j == i || v > 0xFFFF || part >= 4 || (j < suffix.size() && suffix[j] != '.')) return false;
    n[part++] = static_cast<uint16_t>(v);
    i = j + 1;
    if (j + 1 == suffix.size()) return false;  // trailing dot
  }
  return part > 0;
}

}  // namespace

std::string LoadFileToString(const std::string& FileName) {
  const std::string name = platform::Trim(FileName);
  // A missing file or a folder gives an empty string; only a failure to open an existing file
  // raises.
  if (name.empty() || !FileExists(FileName)) return {};
  FileHandle fd(open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) RaiseOpen(FileName);
  return ReadAll(fd.Get(), FileName);
}

std::vector<uint8_t> LoadFileToBytes(const std::string& FileName) {
  FileHandle fd(open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) RaiseOpen(FileName);
  struct stat st{};
  // The size from fstat is taken from the opened descriptor and compared against the bytes
  // actually read.
  if (fstat(fd.Get(), &st) != 0) RaiseOpen(FileName);
  if (S_ISDIR(st.st_mode)) {
    // Sets EISDIR so that the raised message names the reason, since opening a folder read-only
    // succeeds.
    errno = EISDIR;
    RaiseOpen(FileName);
  }
  const std::string data = ReadAll(fd.Get(), FileName);
  // A file that turned out shorter than its recorded size counts as a read error.
  if (data.size() < static_cast<std::size_t>(st.st_size)) throw EReadError("Stream read error");
  return std::vector<uint8_t>(data.begin(), data.end());
}

void SaveStringToFile(const std::string& FileName, const std::string& Text) {
  ReplaceFile(FileName, Text.data(), Text.size());
}

void WriteToFile(const std::string& FileName, const void* Buffer, std::size_t Count, bool Replace) {
  const std::string folder = FolderPart(FileName);
  // Missing folders on the path are created first, for both replacing and appending.
  if (!folder.empty() && !DirExists(folder)) platform::ForceDirectories(folder);
  if (Replace) {
    ReplaceFile(FileName, Buffer, Count);
    return;
  }
  // Whether the file existed before decides whether a failed open raises EFOpenError or
  // EFCreateError.
  const bool existed = FileExists(FileName);
  // O_APPEND places each write at the current end, even when other writers append at the same
  // time.
  FileHandle fd(open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.Get() < 0) {
    if (existed) RaiseOpen(FileName);
    RaiseCreate(FileName);
  }
  if (Count > 0 && !WriteAll(fd.Get(), Buffer, Count)) RaiseWrite(FileName);
  if (fd.Close() != 0) RaiseWrite(FileName);
}

void SaveTextToFile(const std::string& FileName, const std::string& Text) {
  WriteToFile(FileName, Text.data(), Text.size(), true);
}

void AppendLineToFile(const std::string& FileName, const std::string& Text) {
  // One write, so that the line and its end stay together when others append too.
  const std::string line = Text + "\r\n";
  WriteToFile(FileName, line.data(), line.size(), false);
}

bool IsFileEmpty(const std::string& FileName) {
  // A missing file counts as empty.
  if (!FileExists(FileName)) return true;
  FileHandle fd(open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) RaiseOpen(FileName);
  struct stat st{};
  if (fstat(fd.Get(), &st) != 0) RaiseOpen(FileName);
  if (st.st_size == 0) return true;
  // A file holding only the three bytes of a UTF-8 byte order mark also counts as empty.
  if (st.st_size != 3) return false;
  unsigned char mark[3] = {};
  return pread(fd.Get(), mark, 3, 0) == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF;
}

std::string FolderOfPath(const std::string& Path) {
  const auto pos = Path.rfind('/');
  // Unlike FolderPart, a name without any '/' gives ".".
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return Path.substr(0, pos);
}

std::string ChangeFileDir(const std::string& FileName, const std::string& Dir) {
  return WithDelimiter(Dir) + FileNamePart(FileName);
}

std::string CombinePath(const std::string& BaseDir, const std::string& Path) {
  const bool driveLetter = Path.size() >= 2 && Path[1] == ':' && std::isalpha(static_cast<unsigned char>(Path[0]));
  const bool share = Path.size() >= 2 && (Path[0] == '/' || Path[0] == '\\') && (Path[1] == '/' || Path[1] == '\\');
  // A drive-letter path or one starting with two slashes or backslashes is taken as absolute and
  // returned unchanged.
  if (driveLetter || share) return Path;
  if (Path.empty()) return BaseDir;
  // A single leading '/' is still read as relative to BaseDir, so "/x" with "/base" gives
  // "/base/x".
  return WithDelimiter(BaseDir) + (Path[0] == '/' ? Path.substr(1) : Path);
}

std::string GetNearestExistingDir(const std::string& Path) {
  std::string result = Path;
  // The trailing '/' is removed, except from "/" itself.
  if (result.size() > 1 && result.back() == '/') result.pop_back();
  // Walks up one folder part at a time. For example, "/a/b/c" where only "/a" exists gives "/a",
  // and a relative name with no existing part gives an empty string.
  while (!result.empty() && !DirExists(result)) {
    if (result.back() == '/') {
      result.clear();
      break;
    }
    const std::string up = FolderPart(result);
    // Stops if a step up does not shorten the path.
    if (strcasecmp(up.c_str(), result.c_str()) == 0) {
      result.clear();
      break;
    }
    result = up;
  }
  return result;
}

std::string SearchFileOnPath(const std::string& FileName) {
  try {
    if (FileName.empty()) return {};
    auto absolute = [](const std::string& p) {
      if (!p.empty() && p[0] == '/') return p;
      char cwd[PATH_MAX];
      return getcwd(cwd, sizeof(cwd)) ? WithDelimiter(cwd) + p : p;
    };
    // A name that contains a '/' is checked only where it points.
    if (FileName.find('/') != std::string::npos) return FileExists(FileName) ? absolute(FileName) : std::string();
    // The search order is the program's folder, the current folder, the folder of the loaded C
    // library and then each PATH entry, where an empty entry means the current folder.
    std::vector<std::string> folders = {platform::ExeDir(), "."};
    // The system's library folder: where the C library itself was loaded from.
    const std::string libc = platform::ModulePathOf(reinterpret_cast<const void*>(&::fopen));
    if (!libc.empty()) folders.push_back(FolderPart(libc));
    if (const char* path = std::getenv("PATH")) {
      std::string list = path;
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t colon = list.find(':', start);
        if (colon == std::string::npos) colon = list.size();
        folders.push_back(colon == start ? "." : list.substr(start, colon - start));
        start = colon + 1;
      }
    }
    for (const auto& folder : folders) {
      const std::string candidate = WithDelimiter(folder) + FileName;
      // A hit is returned as an absolute path built from the current folder when needed; any
      // exception during the search gives an empty string.
      if (FileExists(candidate)) return absolute(folder == "." ? FileName : candidate);
    }
  } catch (...) {
  }
  return {};
}

std::string MakeUniqueFileName(const std::string& FileName) {
  if (!FileExists(FileName)) return FileName;
  const std::string name = FileNamePart(FileName);
  const auto dot = name.rfind('.');
  // For example, "/d/report.txt" becomes "/d/report_1.txt", then "_2" and so on. A name that
  // starts with its only dot, such as ".cfg", has no extension and becomes ".cfg_1".
  const std::size_t cut = (dot == std::string::npos || dot == 0) ? FileName.size()
                                                                 : FileName.size() - (name.size() - dot);
  const std::string base = FileName.substr(0, cut);
  const std::string ext = FileName.substr(cut);
  for (unsigned n = 1;; ++n) {
    std::string candidate = base + "_" + std::to_string(n) + ext;
    if (!FileExists(candidate)) return candidate;
  }
}

std::string MakeTempFileName(const std::string& Prefix, const std::string& Dir) {
  const std::string dir = Dir.empty() ? platform::UserTempDir() : Dir;
  std::string name;
  // The file is created with mode 0600 and left on disk, empty; only its descriptor is closed, and
  // the name is returned. An empty prefix becomes "TMP".
  FileHandle fd(CreateUniqueFile(WithDelimiter(dir) + (Prefix.empty() ? "TMP" : Prefix), ".tmp", 0600, name));
  if (fd.Get() < 0) RaiseCreate(WithDelimiter(dir) + (Prefix.empty() ? "TMP" : Prefix) + "*.tmp");
  return name;
}

bool MatchesFileMask(const std::string& Name, const std::string& Mask) {
  // "*.*" also matches names without any dot, which MatchWild alone would reject.
  return Mask == "*.*" || MatchWild(Name.c_str(), Mask.c_str());
}

int64_t GetFolderSize(const std::string& Dir, const std::string& Mask, bool Recursive) {
  int64_t size = 0;
  for (const auto& e : ReadFolder(Dir)) {
    if (e.Folder) {
      // Sizes of linked files count as their targets' sizes, and linked folders are not entered.
      if (Recursive && !e.Link) size += GetFolderSize(WithDelimiter(Dir) + e.Name, Mask, Recursive);
    } else if (MatchesFileMask(e.Name, Mask)) {
      size += e.Size;
    }
  }
  return size;
}

int32_t ListSubFolders(const std::string& Dir, const std::string& Mask, std::vector<std::string>& List,
                       bool Recursive, bool FullPath) {
  for (const auto& e : ReadFolder(Dir)) {
    if (!e.Folder) continue;
    const std::string full = WithDelimiter(Dir) + e.Name;
    // Matching folders are listed before their own subfolders; linked folders are listed but not
    // entered.
    if (MatchesFileMask(e.Name, Mask)) List.push_back(FullPath ? full : e.Name);
    if (Recursive && !e.Link) ListSubFolders(full, Mask, List, Recursive, FullPath);
  }
  // Returns the list's total size, including any entries it held before the call, unlike
  // ListFiles, which returns only its additions.
  return static_cast<int32_t>(List.size());
}

int32_t ListFiles(const std::string& Dir, const std::string& Masks, std::vector<std::string>& List,
                  bool Recursive, bool FullPath) {
  int32_t added = 0;
  CollectFiles(Dir, ParseMaskList(Masks), List, Recursive, FullPath, added);
  return added;
}

std::string FindFileInTree(const std::string& Dir, const std::string& Masks, int32_t Kind, bool Recursive,
                           int32_t Index) {
  std::string result;
  int32_t counter = Index;
  // An Index below 1 finds nothing; Index 1 is the first match.
  if (counter < 1) return result;
  FindInTree(Dir, ParseMaskList(Masks), Kind, Recursive, counter, result);
  return result;
}

TDateTime GetFileDate(const std::string& FileName) {
  TDateTime value = 0;
  // Gives 0 for a missing file or a folder.
  return LocalModificationTime(FileName, value) ? value : 0;
}

TDateTime GetFileAgeTime(const std::string& FileName) {
  TDateTime value = 0;
  return LocalModificationTime(FileName, value) ? value : kNoFileAgeTime;
}

std::string GetFileVersionText(const std::string& FileName) {
  try {
    uint16_t n[4];
    if (!VersionNumbersOf(FileName, n)) return "0.0.0.0";
    return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
           std::to_string(n[3]);
  } catch (...) {
    return "0.0.0.0";
  }
}

bool GetFileVersionNumbers(const std::string& FileName, uint16_t& Major, uint16_t& Minor, uint16_t& Release,
                           uint16_t& Build) {
  try {
    uint16_t n[4];
    // The output arguments are changed only when numbers were found.
    if (!VersionNumbersOf(FileName, n)) return false;
    Major = n[0];
    Minor = n[1];
    Release = n[2];
    Build = n[3];
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace korvel
