#include "platform/Registry.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/Paths.h"

namespace korvel::platform {

namespace {

std::mutex gFolderLock;
std::string gFolderOverride;

// In-process writers take this before the lock file, so threads of one process queue too.
std::mutex gWriteLock;

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

std::string NormalizeKey(const std::string& key) {
  size_t b = key.find_first_not_of('\\');
  if (b == std::string::npos) return {};
  size_t e = key.find_last_not_of('\\');
  return key.substr(b, e - b + 1);
}

bool SameKey(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// One hive: keys in file order, each with its values.
struct THive {
  std::vector<std::pair<std::string, TRegValues>> Keys;

  TRegValues* Find(const std::string& key) {
    for (auto& k : Keys)
      if (SameKey(k.first, key)) return &k.second;
    return nullptr;
  }
};

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool ReadQuoted(const std::string& s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\' && pos + 1 < s.size()) {
      char n = s[++pos];
      out += n == 'r' ? '\r' : n == 'n' ? '\n' : n;
    } else {
      out += c;
    }
  }
  return false;
}

THive ParseHive(const std::string& text) {
  THive hive;
  TRegValues* current = nullptr;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t e = line.rfind(']');
      if (e == std::string::npos) {
        current = nullptr;
        continue;
      }
      std::string key = NormalizeKey(line.substr(1, e - 1));
      current = hive.Find(key);
      if (!current) {
        hive.Keys.emplace_back(key, TRegValues{});
        current = &hive.Keys.back().second;
      }
      continue;
    }
    if (!current) continue;
    std::string name;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (!ReadQuoted(line, pos, name)) {
      continue;
    }
    if (pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    TRegValue value;
    if (line.compare(pos, 6, "dword:") == 0) {
      value.Kind = TRegValue::TKind::Integer;
      value.Number = static_cast<int32_t>(std::strtoul(line.c_str() + pos + 6, nullptr, 16));
    } else if (!ReadQuoted(line, pos, value.Text)) {
      continue;
    }
    (*current)[name] = value;
  }
  return hive;
}

std::string FormatHive(const THive& hive) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& [key, values] : hive.Keys) {
    out += "\n[" + key + "]\n";
    for (const auto& [name, value] : values) {
      if (name.empty()) {
        out += '@';
      } else {
        out += '"';
        out += Escape(name);
        out += '"';
      }
      if (value.Kind == TRegValue::TKind::Integer) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", static_cast<uint32_t>(value.Number));
        out += std::string("=dword:") + buf + "\n";
      } else {
        out += "=\"" + Escape(value.Text) + "\"\n";
      }
    }
  }
  return out;
}

// The whole file; nothing when it cannot be read (a missing file is an empty hive).
std::optional<std::string> ReadText(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the hive through a temporary file in the same folder and a rename.
void ReplaceFile(const std::string& file, const std::string& text) {
  std::string tmp = file + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw ERegistryException("Can not write registry file " + file + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(name.data(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(name.data());
    throw ERegistryException("Can not write registry file " + file + ": " + std::strerror(e));
  }
}

// Holds the hive's lock file (shared by every process of the user) while it lives.
class THiveLock {
 public:
  explicit THiveLock(const std::string& file) : FGuard(gWriteLock) {
    FFd = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FFd < 0) throw ERegistryException("Can not lock registry file " + file + ": " + std::strerror(errno));
    while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~THiveLock() {
    ::flock(FFd, LOCK_UN);
    ::close(FFd);
  }

 private:
  std::lock_guard<std::mutex> FGuard;
  int FFd = -1;
};

const char* HiveName(HKEY root) {
  switch (root) {
    case HKEY_CLASSES_ROOT: return "HKCR.reg";
    case HKEY_CURRENT_USER: return "HKCU.reg";
    case HKEY_LOCAL_MACHINE: return "HKLM.reg";
    case HKEY_USERS: return "HKU.reg";
    case HKEY_CURRENT_CONFIG: return "HKCC.reg";
    default: return nullptr;
  }
}

bool FolderWritable(const std::string& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

}  // namespace

bool TRegNameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string RegistryFolder() {
  {
    std::lock_guard<std::mutex> lock(gFolderLock);
    if (!gFolderOverride.empty()) return gFolderOverride;
  }
  return ConfigHome() + "/ZIVAD/Korvel/registry";
}

void SetRegistryFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gFolderLock);
  gFolderOverride = folder;
}

std::string RegistryHiveFile(const std::string& folder, HKEY root) {
  const char* name = HiveName(root);
  return name ? folder + "/" + name : std::string();
}

std::optional<TRegValues> ReadRegistryKey(const std::string& folder, HKEY root, const std::string& key) {
  std::string file = RegistryHiveFile(folder, root);
  if (file.empty()) return std::nullopt;
  auto text = ReadText(file);
  if (!text) return std::nullopt;
  THive hive = ParseHive(*text);
  if (TRegValues* values = hive.Find(NormalizeKey(key))) return *values;
  return std::nullopt;
}

TRegistry::TRegistry(std::string folder) : FFolder(folder.empty() ? RegistryFolder() : std::move(folder)) {}

std::string TRegistry::HiveFile() const { return RegistryHiveFile(FFolder, FRootKey); }

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
  CloseKey();
  if (!ReadRegistryKey(FFolder, FRootKey, key)) return false;
  FKey = NormalizeKey(key);
  FOpen = true;
  FWritable = false;
  return true;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  CloseKey();
  std::string file = HiveFile();
  if (file.empty()) return false;
  std::string path = NormalizeKey(key);
  if (!ReadRegistryKey(FFolder, FRootKey, path)) {
    if (!canCreate) return false;
    if (!ForceDirectories(FFolder, 0700) || !FolderWritable(FFolder)) return false;
    try {
      THiveLock lock(file);
      auto text = ReadText(file);
      if (!text) return false;
      THive hive = ParseHive(*text);
      if (!hive.Find(path)) {
        hive.Keys.emplace_back(path, TRegValues{});
        ReplaceFile(file, FormatHive(hive));
      }
    } catch (const ERegistryException&) {
      return false;
    }
  } else if (!FolderWritable(FFolder)) {
    return false;
  }
  FKey = path;
  FOpen = true;
  FWritable = true;
  return true;
}

void TRegistry::CloseKey() {
  FOpen = false;
  FWritable = false;
  FKey.clear();
}

std::optional<TRegValue> TRegistry::ReadValue(const std::string& name) const {
  if (!FOpen) return std::nullopt;
  auto values = ReadRegistryKey(FFolder, FRootKey, FKey);
  if (!values) return std::nullopt;
  auto it = values->find(name);
  if (it == values->end()) return std::nullopt;
  return it->second;
}

bool TRegistry::ValueExists(const std::string& name) const { return ReadValue(name).has_value(); }

TRegValues TRegistry::ReadValues() const {
  if (!FOpen) return {};
  return ReadRegistryKey(FFolder, FRootKey, FKey).value_or(TRegValues{});
}

std::string TRegistry::ReadString(const std::string& name) const {
  auto v = ReadValue(name);
  if (!v || v->Kind != TRegValue::TKind::String) throw ERegistryException("Invalid registry data type for \"" + name + "\"");
  return v->Text;
}

int32_t TRegistry::ReadInteger(const std::string& name) const {
  auto v = ReadValue(name);
  if (!v || v->Kind != TRegValue::TKind::Integer)
    throw ERegistryException("Invalid registry data type for \"" + name + "\"");
  return v->Number;
}

void TRegistry::Write(const std::string& name, const std::optional<TRegValue>& value) {
  if (!FOpen || !FWritable) throw ERegistryException("Registry key is not open for writing");
  std::string file = HiveFile();
  THiveLock lock(file);
  auto text = ReadText(file);
  if (!text) throw ERegistryException("Can not read registry file " + file);
  THive hive = ParseHive(*text);
  TRegValues* values = hive.Find(FKey);
  if (!values) throw ERegistryException("Registry key " + FKey + " no longer exists");
  if (value) {
    (*values)[name] = *value;
  } else if (values->erase(name) == 0) {
    return;
  }
  ReplaceFile(file, FormatHive(hive));
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  TRegValue v;
  v.Text = value;
  Write(name, v);
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
  TRegValue v;
  v.Kind = TRegValue::TKind::Integer;
  v.Number = value;
  Write(name, v);
}

bool TRegistry::DeleteValue(const std::string& name) {
  if (!ValueExists(name)) return false;
  Write(name, std::nullopt);
  return true;
}

// ---- key watch

TRegKeyWatch::~TRegKeyWatch() { Detach(); }

bool TRegKeyWatch::Attach(const std::string& folder, HKEY root, const std::string& key, uint32_t filter) {
  Detach();
  const char* hive = HiveName(root);
  if (!hive) return false;
  FFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (FFd < 0) return false;
  // The folder, not the file: every write puts a new file in place by a rename.
  if (::inotify_add_watch(FFd, folder.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                              IN_MOVE_SELF) < 0) {
    Detach();
    return false;
  }
  FFolder = folder;
  FHiveName = hive;
  FRoot = root;
  FKey = key;
  FFilter = filter;
  FPicture = ReadRegistryKey(folder, root, key);
  return true;
}

void TRegKeyWatch::Detach() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FPicture.reset();
}

bool TRegKeyWatch::Changed() {
  if (FFd < 0) return false;
  alignas(struct inotify_event) char buf[4096];
  bool relevant = false;
  for (;;) {
    ssize_t n = ::read(FFd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) ||
          (ev->len > 0 && FHiveName == ev->name))
        relevant = true;
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  if (!relevant) return false;
  auto now = ReadRegistryKey(FFolder, FRoot, FKey);
  bool changed = false;
  if (now.has_value() != FPicture.has_value()) {
    changed = true;
  } else if (now) {
    bool names = now->size() != FPicture->size();
    bool values = false;
    for (auto a = now->begin(), b = FPicture->begin(); !names && a != now->end(); ++a, ++b) {
      if (!SameKey(a->first, b->first)) names = true;
      else if (!(a->second == b->second)) values = true;
    }
    changed = ((FFilter & REG_NOTIFY_CHANGE_NAME) && names) || ((FFilter & REG_NOTIFY_CHANGE_LAST_SET) && (values || names));
  }
  // The next comparison starts from what the key holds now.
  FPicture = now;
  return changed;
}

}  // namespace korvel::platform
