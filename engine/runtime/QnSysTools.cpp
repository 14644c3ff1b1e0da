/*
 * Wraps POSIX and dynamic-loader calls behind the engine's UTF-16 String, turning names into UTF-8
 * for each system call and back for results. The path helpers split names at the last '/', and
 * FileExists, SearchFileOnPath and PrependToEnvironmentList build on them. FindLoadedModule tries
 * the loader's own lookup first, then walks the loaded objects through VisitModule;
 * GetProgramFileName stands in wherever the loader reports the main program with an empty name.
 * The two bitness readers open a file, read a fixed header with ReadAt and close it again.
 */
#include "engine/runtime/QnSysTools.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/TextBasics.h"

namespace korvel::signcore {

using namespace systools;

namespace systools {

// Keeps the trailing slash: "/usr/lib/x.so" gives "/usr/lib/", and "x.so" gives an empty String.
String ExtractFilePath(const String& FileName) {
  const size_t slash = FileName.find_last_of(u'/');
  return slash == String::npos ? String() : FileName.substr(0, slash + 1);
}

String ExtractFileName(const String& FileName) {
  const size_t slash = FileName.find_last_of(u'/');
  return slash == String::npos ? FileName : FileName.substr(slash + 1);
}

bool FileExists(const String& FileName) {
  if (FileName.empty()) return false;
  struct stat st {};
  // stat follows symbolic links, so a link to a file counts and a link to a folder does not; any
  // stat failure answers false.
  return ::stat(StringToUtf8(FileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

String LowerAscii(const String& Text) {
  String out = Text;
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return out;
}

}  // namespace systools

namespace {

// The handle the loader gives for an object that is loaded already (its count is given
// back at once, the object stays loaded for whoever loaded it).
void* HandleOfLoaded(const std::string& name) {
  void* h = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h;
}

struct TModuleWalk {
  String Name;
  bool ByBareName;
  std::string Found;
  bool IsProgram = false;
  bool Matched = false;
};

int VisitModule(dl_phdr_info* info, size_t, void* data) {
  auto* walk = static_cast<TModuleWalk*>(data);
  // The loader reports the main program with a null or empty name, so its file name comes from
  // GetProgramFileName instead.
  const bool isProgram = !info->dlpi_name || !*info->dlpi_name;
  const std::string name = isProgram ? StringToUtf8(GetProgramFileName()) : std::string(info->dlpi_name);
  if (name.empty()) return 0;
  const String full = Utf8ToString(name);
  if (platform::SameTextAscii(walk->ByBareName ? ExtractFileName(full) : full, walk->Name)) {
    walk->Found = name;
    walk->IsProgram = isProgram;
    walk->Matched = true;
    // A non-zero return stops dl_iterate_phdr, so the first match in the loader's order wins.
    return 1;
  }
  return 0;
}

}  // namespace

bool PrependToEnvironmentList(const String& VarName, const std::vector<String>& Entries) {
  const std::string var = StringToUtf8(VarName);
  const char* current = std::getenv(var.c_str());
  const String old = current ? Utf8ToString(current) : String();
  String value = old;
  for (const String& entry : Entries) {
    if (entry.empty()) continue;
    if (value.empty()) {
      value = entry;
      continue;
    }
    // An entry counts as present when it occurs in the original value and is followed by ':' or by
    // the value's end; the check uses the original value, not the growing one.
    const size_t at = old.find(entry);
    const bool present = at != String::npos &&
                         (at + entry.size() == old.size() || old[at + entry.size()] == kPathListSeparator);
    // Each entry goes in front of what is there so far, so the last entry ends up first: old
    // "/usr/bin" with {"/a","/b"} gives "/b:/a:/usr/bin".
    if (!present) value = entry + kPathListSeparator + value;
  }
  if (value == old) return false;
  return ::setenv(var.c_str(), StringToUtf8(value).c_str(), 1) == 0;
}

bool PrependToPath(const std::vector<String>& Entries) { return PrependToEnvironmentList(u"PATH", Entries); }

String SearchFileOnPath(const String& FileName) {
  try {
    if (FileName.empty()) return String();
    if (FileName.find(u'/') != String::npos) return FileExists(FileName) ? FileName : String();
    // The program's folder goes first, so a file there wins over one on PATH; it is empty when the
    // program's name cannot be read.
    std::vector<String> folders{ExtractFilePath(GetProgramFileName())};
    if (const char* path = std::getenv("PATH")) {
      const String list = Utf8ToString(path);
      size_t start = 0;
      for (;;) {
        const size_t end = list.find(kPathListSeparator, start);
        const String folder = list.substr(start, end == String::npos ? String::npos : end - start);
        // Empty PATH items (from "::" or a leading or trailing ':') are skipped, and each folder
        // gets a trailing '/' so FileName can be appended directly.
        if (!folder.empty()) folders.push_back(folder.back() == u'/' ? folder : folder + u'/');
        if (end == String::npos) break;
        start = end + 1;
      }
    }
    for (const String& folder : folders) {
      if (folder.empty()) continue;
      const String candidate = folder + FileName;
      if (FileExists(candidate)) return candidate;
    }
  } catch (...) {
  }
  return String();
}

String GetProgramFileName() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return String();
  return Utf8ToString(std::string_view(buffer, static_cast<size_t>(n)));
}

void* FindLoadedModule(const String& Name) {
  if (Name.empty()) return nullptr;
  if (void* h = HandleOfLoaded(StringToUtf8(Name))) return h;
  for (bool bare : {false, true}) {
    TModuleWalk walk{Name, bare, {}};
    ::dl_iterate_phdr(&VisitModule, &walk);
    // The program itself is answered with dlopen(nullptr), the loader's handle for the main
    // program; any other match is looked up again by its found file name.
    if (walk.Matched) return walk.IsProgram ? ::dlopen(nullptr, RTLD_LAZY) : HandleOfLoaded(walk.Found);
  }
  return nullptr;
}

String GetModuleFileNameOf(void* Module) {
  if (!Module) return GetProgramFileName();
  link_map* map = nullptr;
  if (::dlinfo(Module, RTLD_DI_LINKMAP, &map) != 0 || !map) return String();
  if (!map->l_name || !*map->l_name) return GetProgramFileName();
  return Utf8ToString(map->l_name);
}

// A name that is not found makes FindLoadedModule answer nullptr, and GetModuleFileNameOf then
// gives the program's own file.
String GetLoadedModuleFileName(const String& Name) { return GetModuleFileNameOf(FindLoadedModule(Name)); }

String GetModuleFileNameByAddress(const void* Address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(Address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map) return String();
  if (!map->l_name || !*map->l_name) return GetProgramFileName();
  return Utf8ToString(map->l_name);
}

namespace {

// Reads Count bytes at Offset; false when the file is shorter.
bool ReadAt(int fd, uint64_t offset, unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped; 0 (end
    // of file) or -1 ends it with false.
    const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool GetPEImageBitness(const String& FileName, bool& Is64) {
  try {
    const int fd = ::open(StringToUtf8(FileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool result = false;
    struct stat st {};
    unsigned char dos[64];
    unsigned char header[248];
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 64 && ReadAt(fd, 0, dos, sizeof dos)) {
      // Bytes 60 to 63 of the DOS header hold, little-endian, the file offset of the PE signature.
      const uint32_t offset = static_cast<uint32_t>(dos[60]) | static_cast<uint32_t>(dos[61]) << 8 |
                              static_cast<uint32_t>(dos[62]) << 16 | static_cast<uint32_t>(dos[63]) << 24;
      if (static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(offset) + sizeof header &&
          ReadAt(fd, offset, header, sizeof header) && std::memcmp(header, "PE\0\0", 4) == 0) {
        // Bytes 24 and 25 after the signature are the optional header's magic, read little-endian;
        // only the two values tested here are accepted.
        const unsigned magic = header[24] | header[25] << 8;
        if (magic == 0x10B || magic == 0x20B) {
          Is64 = magic == 0x20B;
          result = true;
        }
      }
    }
    ::close(fd);
    return result;
  } catch (...) {
    return false;
  }
}

bool GetELFImageBitness(const String& FileName, bool& Is64) {
  try {
    const int fd = ::open(StringToUtf8(FileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char ident[5];
    const bool read = ReadAt(fd, 0, ident, sizeof ident);
    ::close(fd);
    if (!read || std::memcmp(ident, "\x7f" "ELF", 4) != 0) return false;
    // The class byte must be 1 or 2; any other value answers false and leaves Is64 unchanged.
    if (ident[4] != 1 && ident[4] != 2) return false;
    Is64 = ident[4] == 2;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace korvel::signcore
