/*
 * Gives file and folder helpers over POSIX calls: whole-file reads and writes, copying, folder
 * creation, listing, masked search and deletion, and conversion between TDateTime and
 * FILETIME-style 100-nanosecond ticks. Reads go through OpenForRead and ReadAll. Writes and copies
 * go through ReplaceFile, which fills a temporary file beside the target and renames it over.
 * Folder walks use ListEntries, which sorts names and never counts a symbolic link as a folder, so
 * walks never descend through links. Read and write failures go to SendCryptDebugText, and most
 * calls answer false or 0 rather than raising.
 */
#include "engine/runtime/QnFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "engine/runtime/DbugIntf.h"
#include "platform/CivilDate.h"

namespace korvel::signcore {

namespace {

constexpr char16_t kDelimiter = u'/';
constexpr int64_t kMSecsPerDay = 86400000;
constexpr int64_t kTicksPerMSec = 10000;

std::string Native(const String& name) { return StringToUtf8(name); }

String SystemMessage(int code) {
  // An unknown code falls back to "Error " and the number.
  const char* text = strerrordesc_np(code);
  return Utf8ToString(text ? text : ("Error " + std::to_string(code)));
}

bool IsDirectoryFollow(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One entry of a folder listing; IsDir only for a real folder (a link never is one).
struct TDirEntry {
  std::string Name;
  bool IsDir;
};

// Entries of Dir except "." and "..", sorted by name so that walks are repeatable.
// Complete is false when the listing stopped on an error.
std::vector<TDirEntry> ListEntries(const std::string& dir, bool* complete = nullptr) {
  std::vector<TDirEntry> entries;
  if (complete) *complete = false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return entries;
  const int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // readdir answers null both at the end and on failure; only errno tells them apart, which is
      // why it is zeroed before each call.
      if (complete) *complete = errno == 0;
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool isDir = false;
    // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a file; an entry that fails fstatat
    // also counts as a file.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(st.st_mode);
    entries.push_back({name, isDir});
  }
  ::closedir(d);
  // Order is by the bytes of the UTF-8 names.
  std::sort(entries.begin(), entries.end(), [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
  return entries;
}

String Join(const String& dir, const std::string& name) { return AddPathDelimiter(dir) + Utf8ToString(name); }

// "/" and "//..." name the file-system root, which is never deleted.
bool IsFileSystemRoot(const String& dir) {
  // Only delimiters: "/" and "///" qualify, "" and "/a" do not.
  return !dir.empty() && dir.find_first_not_of(kDelimiter) == String::npos;
}

// Lower-cases ASCII and the Cyrillic capital ranges for the case-free extension compare; other
// characters stay.
char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);  // Cyrillic А..Я
  if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);  // Ѐ..Џ
  return c;
}

bool ReadAll(int fd, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // the file became shorter while it was read
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens a regular file for reading; its size in Size. -1 with errno on failure.
int OpenForRead(const std::string& path, size_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Folders are refused so that no caller reads one as a file; the size comes from the open
  // descriptor, so a file that shrinks afterwards fails in ReadAll with EIO.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  size = static_cast<size_t>(st.st_size);
  return fd;
}

// Replaces path with the bytes: a hidden temporary file beside it takes the bytes and is
// renamed over the old file once they are all on disk. false with errno on failure.
bool ReplaceFile(const std::string& path, const void* buffer, size_t size) {
  struct stat old {};
  // A link in the file's place is replaced by the new file, never written through, and
  // lends it no mode.
  const bool existed = ::lstat(path.c_str(), &old) == 0 && !S_ISLNK(old.st_mode);
  if (existed && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (existed && (old.st_mode & S_IWUSR) == 0) {
    errno = EACCES;  // a read-only file is never replaced
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  // The name joins the process id, a process-wide counter and the clock's nanoseconds; O_EXCL
  // turns a clash into EEXIST, the only error that earns another of the 100 tries.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    temp = folder + "." + base + ".~" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
           std::to_string(ts.tv_nsec);
    // 0600 stays the mode of a file that did not exist before.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  if (existed) {
    // An existing file's permission bits are copied; its owner only when running as root, the one
    // case where fchown can give the file away.
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    if (ok && ::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0) ok = false;
  }
  // fsync comes before rename, so the new name never points at bytes held only in memory.
  ok = ok && WriteAll(fd, buffer, size) && ::fsync(fd) == 0;
  // errno of the first failure is kept through close, rename and unlink, and restored for the
  // caller.
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  // The temporary file sits in the same folder, so rename stays on one file system and swaps the
  // name in one step.
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = e;
  }
  return ok;
}

// Case-sensitive wildcard match: '?' takes one character and '*' any run. On a mismatch the last
// '*' takes one more character and the scan resumes, e.g. "a*.txt" against "ab.c.txt" ends with
// '*' = "b.c".
bool MatchFrom(std::u16string_view name, std::u16string_view mask) {
  size_t n = 0, m = 0, starM = String::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == u'?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == u'*') {
      starM = m++;
      starN = n;
    } else if (starM != String::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

// Strict decimal integer with an optional sign, within 32 bits.
bool ParseInt(std::u16string_view text, int& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    v = v * 10 + (text[i] - u'0');
    // 2147483648 is let through so that "-2147483648" parses; the range check below rejects it
    // when positive.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

bool MatchesFileMask(std::u16string_view Name, std::u16string_view Mask) {
  // Without this case "*.*" would need a dot in the name; here it matches every name.
  if (Mask == u"*.*") return true;
  return MatchFrom(Name, Mask);
}

String AddPathDelimiter(const String& Path) {
  // An empty path stays empty rather than becoming the root.
  if (Path.empty() || Path.back() == kDelimiter) return Path;
  return Path + kDelimiter;
}

bool ForceFolders(const String& Dir) {
  if (Dir.empty()) return false;
  String dir = Dir;
  while (dir.size() > 1 && dir.back() == kDelimiter) dir.pop_back();
  if (dir == u"/") return true;
  const std::string path = Native(dir);
  if (IsDirectoryFollow(path)) return true;
  const size_t slash = dir.find_last_of(kDelimiter);
  if (slash != String::npos) {
    const String parent = slash == 0 ? String(u"/") : dir.substr(0, slash);
    // Parents are made first, from the top down; a name without any delimiter is made relative to
    // the current folder.
    if (!ForceFolders(parent)) return false;
  }
  // EEXIST on an existing folder counts as success, covering a folder made between the check and
  // mkdir.
  return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && IsDirectoryFollow(path));
}

bool ReadFileToBuffer(const char16_t* FileName, void* Buffer, size_t& Size) {
  const String name = FileName ? String(FileName) : String();
  size_t fileSize = 0;
  const int fd = OpenForRead(Native(name), fileSize);
  bool ok = fd >= 0;
  bool fits = false;
  if (ok) {
    // A buffer too small gives false with no debug message and leaves Size unchanged; on success
    // Size becomes the bytes read.
    fits = Size >= fileSize;
    if (fits) ok = ReadAll(fd, Buffer, fileSize);
  }
  const int e = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    SendCryptDebugText(Format(u"Read file %s error.\r\n%s", {name, SystemMessage(e)}));
    return false;
  }
  if (!fits) return false;
  Size = fileSize;
  return true;
}

bool ReadFileToBytes(const char16_t* FileName, std::vector<uint8_t>& Bytes) {
  const String name = FileName ? String(FileName) : String();
  size_t fileSize = 0;
  const int fd = OpenForRead(Native(name), fileSize);
  std::vector<uint8_t> bytes;
  bool ok = fd >= 0;
  if (ok) {
    try {
      bytes.resize(fileSize);
      ok = ReadAll(fd, bytes.data(), fileSize);
    } catch (const std::bad_alloc&) {
      ok = false;
      errno = ENOMEM;
    }
  }
  const int e = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    SendCryptDebugText(Format(u"Read file %s error.\r\n%s", {name, SystemMessage(e)}));
    return false;
  }
  // An empty file gives false with no debug message; Bytes changes only on success.
  if (bytes.empty()) return false;
  Bytes = std::move(bytes);
  return true;
}

bool WriteBufferToFile(const char16_t* FileName, const void* Buffer, size_t Size) {
  const String name = FileName ? String(FileName) : String();
  // Size 0 is allowed with any buffer and makes an empty file.
  if (name.empty() || (Size > 0 && !Buffer)) {
    SendCryptDebugText(Format(u"Write file %s error.\r\n%s", {name, SystemMessage(EINVAL)}));
    return false;
  }
  if (!ReplaceFile(Native(name), Buffer, Size)) {
    SendCryptDebugText(Format(u"Write file %s error.\r\n%s", {name, SystemMessage(errno)}));
    return false;
  }
  return true;
}

bool CopyFileByStream(const String& Source, const String& Target) {
  if (Target.empty()) return false;
  size_t size = 0;
  const int fd = OpenForRead(Native(Source), size);
  if (fd < 0) return false;
  std::vector<uint8_t> bytes;
  bool ok = true;
  try {
    bytes.resize(size);
    ok = ReadAll(fd, bytes.data(), size);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  ::close(fd);
  // The whole source is read into memory first; an existing target keeps its own mode, not the
  // source's.
  return ok && ReplaceFile(Native(Target), bytes.data(), bytes.size());
}

int64_t GetFileBufferSize(const char16_t* FileName) {
  size_t size = 0;
  const int fd = OpenForRead(Native(FileName ? String(FileName) : String()), size);
  if (fd < 0) return 0;
  ::close(fd);
  // One more than the file size, e.g. 10 bytes give 11; 0 means the file could not be opened, so
  // an empty file gives 1.
  return static_cast<int64_t>(size) + 1;
}

int GetNextFileIndex(const String& Dir, const String& Mask) {
  const size_t star = Mask.find(u'*');
  if (star == String::npos || !IsDirectoryFollow(Native(Dir))) return 0;
  int largest = 0;
  for (const TDirEntry& e : ListEntries(Native(AddPathDelimiter(Dir)))) {
    // Folders and hidden names are skipped.
    if (e.IsDir || e.Name.empty() || e.Name[0] == '.') continue;
    const String name = Utf8ToString(e.Name);
    if (!MatchesFileMask(name, Mask)) continue;
    const size_t dot = name.find(u'.');
    // The number is the text from the '*' position to the first dot, e.g. mask "log*.txt" and
    // "log12.txt" give "12"; the answer is the largest plus one, or 1 when none parses.
    if (dot == String::npos || dot <= star) continue;
    int number = 0;
    if (ParseInt(std::u16string_view(name).substr(star, dot - star), number)) largest = std::max(largest, number);
  }
  return largest + 1;
}

void FindFilesByExt(const String& Dir, const String& Ext, std::vector<String>& List, bool Recursive) {
  if (!IsDirectoryFollow(Native(Dir))) return;
  String ext = Ext;
  for (auto& c : ext) c = FoldCase(c);
  for (const TDirEntry& e : ListEntries(Native(AddPathDelimiter(Dir)))) {
    if (e.Name.empty() || e.Name[0] == '.') continue;
    const String full = Join(Dir, e.Name);
    if (e.IsDir) {
      if (Recursive) FindFilesByExt(full, Ext, List, Recursive);
      continue;
    }
    const String name = Utf8ToString(e.Name);
    // Only the last three characters are compared with the folded Ext, so an Ext of any other
    // length never matches.
    if (name.size() < 3) continue;
    String tail = name.substr(name.size() - 3);
    for (auto& c : tail) c = FoldCase(c);
    if (tail == ext) List.push_back(full);
  }
}

bool DeleteFolderContents(const String& Dir, bool RemoveDir) {
  if (IsFileSystemRoot(Dir)) return false;
  const std::string dir = Native(AddPathDelimiter(Dir));
  if (!IsDirectoryFollow(dir)) return false;
  bool complete = false;
  bool ok = true;
  for (const TDirEntry& e : ListEntries(dir, &complete)) {
    // Hidden entries are kept; with RemoveDir the rmdir of a folder still holding one fails and
    // the call answers false.
    if (e.Name[0] == '.') continue;
    const String full = Join(Dir, e.Name);
    if (e.IsDir) {
      if (!DeleteFolderContents(full, true)) ok = false;
    } else if (::unlink(Native(full).c_str()) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  // The folder is removed only when every entry went and the listing was complete.
  if (RemoveDir && ok && complete) {
    String bare = Dir;
    while (bare.size() > 1 && bare.back() == kDelimiter) bare.pop_back();
    if (::rmdir(Native(bare).c_str()) != 0) ok = false;
  }
  return ok;
}

int DeleteFiles(const String& Dir, const String& Mask, bool RaiseOnError) {
  std::vector<String> files;
  for (const TDirEntry& e : ListEntries(Native(AddPathDelimiter(Dir)))) {
    if (e.IsDir) continue;
    const String name = Utf8ToString(e.Name);
    if (MatchesFileMask(name, Mask)) files.push_back(Join(Dir, e.Name));
  }
  // Files go in reverse name order; the count answered is of matched files, deleted or not.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (::unlink(Native(*it).c_str()) != 0 && errno != ENOENT && RaiseOnError)
      throw EQnFilesException(StringToUtf8(u"Error delete file \"" + *it + u"\"."));
  }
  return static_cast<int>(files.size());
}

int ListSubfolders(const String& Dir, std::vector<String>& List, bool Recursive, bool IncludeHidden) {
  int added = 0;
  for (const TDirEntry& e : ListEntries(Native(AddPathDelimiter(Dir)))) {
    // Links to folders are never listed, since ListEntries never marks them as folders.
    if (!e.IsDir || (!IncludeHidden && e.Name[0] == '.')) continue;
    const String full = Join(Dir, e.Name);
    List.push_back(full);
    ++added;
    // Depth-first: each folder comes before its own subfolders, and the count includes theirs.
    if (Recursive) added += ListSubfolders(full, List, Recursive, IncludeHidden);
  }
  return added;
}

bool DeleteFolderTree(const String& Dir) {
  if (Dir.empty() || IsFileSystemRoot(Dir) || !IsDirectoryFollow(Native(Dir))) return false;
  // All files go, hidden ones too, without raising; the subfolders' answers are ignored and only
  // the final rmdir decides the result.
  DeleteFiles(Dir, u"*.*", false);
  std::vector<String> subfolders;
  ListSubfolders(Dir, subfolders, false, true);
  for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) DeleteFolderTree(*it);
  String bare = Dir;
  while (bare.size() > 1 && bare.back() == kDelimiter) bare.pop_back();
  return ::rmdir(Native(bare).c_str()) == 0;
}

void DateTimeToFileTime(TFileTime& FT, TDateTime DT) {
  FT = {0, 0};
  // NaN, infinities and magnitudes over 12,000,000 days give zero ticks, which also keeps llround
  // in range.
  if (!std::isfinite(DT) || std::fabs(DT) > 12000000.0) return;
  const int64_t msecs = std::llround(DT * static_cast<double>(kMSecsPerDay));
  // The integral part counts days from 1899-12-30 (toward zero); the time of day is
  // the fraction's magnitude, also for dates before that day.
  const int64_t day = msecs / kMSecsPerDay;
  const int64_t time = (msecs < 0 ? -msecs : msecs) % kMSecsPerDay;
  int64_t year = 0;
  unsigned month = 0, mday = 0;
  // E.g. DT = -1.25 gives day -1 and time 21,600,000 ms: 29 December 1899 at 06:00.
  platform::CivilFromDays(day + platform::DaysFromCivil(1899, 12, 30), year, month, mday);
  // Outside years 1601 to 30827 the result stays zero.
  if (year < 1601 || year > 30827) return;
  const int64_t days1601 = platform::DaysFromCivil(year, month, mday) - platform::DaysFromCivil(1601, 1, 1);
  // Ticks of 100 ns since 1 January 1601.
  const uint64_t ticks = static_cast<uint64_t>((days1601 * kMSecsPerDay + time) * kTicksPerMSec);
  FT.dwLowDateTime = static_cast<uint32_t>(ticks & 0xFFFFFFFFu);
  FT.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
}

TDateTime FileTimeToDateTime(const TFileTime& FT) {
  const uint64_t ticks = (static_cast<uint64_t>(FT.dwHighDateTime) << 32) | FT.dwLowDateTime;
  // Ticks with the top bit set give 0.
  if (ticks >= 0x8000000000000000ull) return 0;
  const int64_t msecs = static_cast<int64_t>(ticks / kTicksPerMSec);
  const int64_t days1601 = msecs / kMSecsPerDay;
  const double time = static_cast<double>(msecs % kMSecsPerDay) / static_cast<double>(kMSecsPerDay);
  int64_t year = 0;
  unsigned month = 0, mday = 0;
  platform::CivilFromDays(days1601 + platform::DaysFromCivil(1601, 1, 1), year, month, mday);
  const double date = static_cast<double>(platform::DaysFromCivil(year, month, mday) - platform::DaysFromCivil(1899, 12, 30));
  // Mirrors the sign rule of DateTimeToFileTime: before 30 December 1899 the time is subtracted,
  // so 29 December at 06:00 gives -1 - 0.25 = -1.25.
  return date >= 0 ? date + time : date - time;
}

}  // namespace korvel::signcore
