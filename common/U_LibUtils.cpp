/*
 * Loads shared libraries with dlopen, keeps one reference-counted entry per file name and writes
 * the addresses of named symbols into caller-owned tables of pointer variables (TProcPoints).
 * Those variables are nulled again before the library is closed. A global manager, created lazily
 * by GetLibManager, owns the library list, and managers built without a list reach it through
 * GetLibraries. Loads and unloads take the recursive global lock through TLockedSection; reports
 * raised inside it are queued per thread and delivered to the manager's handler, or else the
 * global one, only after the lock is left. Bound tables are marked so their destructor can
 * unregister them from every library.
 */
#include "common/U_LibUtils.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Qn_FileUtils.h"
#include "common/Qn_SysTools.h"
#include "platform/LibNames.h"

namespace korvel {

// Declared here because TLockedSection delivers its queued reports through it.
void DeliverLibReport(TQnLibManager* manager, bool isError, TObject* sender, const std::string& text,
                      const std::string& detail);

namespace {

// The global lock lives for the whole process: tables destroyed during exit still take it.
std::recursive_mutex& GlobalLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Set by GetLibManager and cleared by FinalizeLibUtils; the fast path reads it without the lock.
std::atomic<TQnLibManager*> gGlobal{nullptr};

struct PendingReport {
  TQnLibManager* Manager;
  bool IsError;
  TObject* Sender;
  std::string Text;
  std::string Detail;
};

// Reports made while this thread holds the global lock wait here until it is left.
thread_local std::vector<PendingReport>* tPending = nullptr;

// Holds the global lock; the outermost section delivers the reports collected inside it
// after the lock has been left, so a handler that blocks stalls no other thread's load.
class TLockedSection {
 public:
  // A section is outer when this thread has no queue yet. Nested sections on the same thread,
  // which the recursive lock allows, add to the outer section's queue.
  TLockedSection() : FOuter(tPending == nullptr) {
    GlobalLock().lock();
    if (FOuter) tPending = &FReports;
  }
  // The lock is released before delivery, so handlers run without it. This destructor also runs
  // while an ELibException from DoError unwinds, and an exception escaping a destructor would
  // terminate the program.
  ~TLockedSection() {
    GlobalLock().unlock();
    if (!FOuter) return;
    // Cleared before the loop so that reports a handler makes are delivered at once, not pushed
    // into the vector being iterated.
    tPending = nullptr;
    for (auto& r : FReports) {
      try {
        DeliverLibReport(r.Manager, r.IsError, r.Sender, r.Text, r.Detail);
      } catch (...) {
        // A failing handler must not turn a load into an exception.
      }
    }
  }
  TLockedSection(const TLockedSection&) = delete;
  TLockedSection& operator=(const TLockedSection&) = delete;

 private:
  bool FOuter;
  std::vector<PendingReport> FReports;
};

bool IsDelimiter(char c) { return c == '/' || c == '\\'; }

std::string FileNamePart(const std::string& name) {
  auto pos = name.find_last_of("/\\");
  return pos == std::string::npos ? name : name.substr(pos + 1);
}

// The expanded name a library may have: at most 259 characters.
bool ExpandLibraryName(const std::string& text, std::string& out) {
  out = ExpandEnvText(text);
  return out.size() <= 259;
}

std::string ErrorText(int code, const std::string& message) {
  return "(" + std::to_string(code) + ") " + message;
}

}  // namespace

void DeliverLibReport(TQnLibManager* manager, bool isError, TObject* sender, const std::string& text,
                      const std::string& detail) {
  // The manager's own handler comes first. Only when it has none does the global manager's handler
  // get the report, and the global manager never falls back to itself.
  if (TLibReportEvent own = manager->Handler(isError)) {
    own(sender, text, detail);
    return;
  }
  TQnLibManager* global = gGlobal.load();
  if (global && global != manager)
    if (TLibReportEvent handler = global->Handler(isError)) handler(sender, text, detail);
}

// ---- TProcPoints, TPathList -----------------------------------------------------------

TProcPoints::~TProcPoints() {
  // Only bound tables are registered. The loop walks the global list only and repeats until every
  // registration is gone, since each BindProcs call past its checks adds one.
  if (!FRegistered) return;
  std::lock_guard g(GlobalLock());
  if (TQnLibManager* global = gGlobal.load()) {
    auto* list = global->GetLibraries();
    for (int32_t i = 0; i < list->Count(); ++i)
      while (list->Items(i)->ForgetTable(this)) {
      }
  }
}

// Splits on ';', with each CR LF pair also acting as a separator, and keeps empty entries. For
// example, "a;b\r\nc" gives a, b and c, "a;" gives a and an empty entry, and an empty text gives
// one empty entry.
TPathList::TPathList(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      s += ';';
      ++i;
    } else {
      s += text[i];
    }
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(';', start);
    push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
}

// ---- TQnDynLibrary -------------------------------------------------------------------

TQnDynLibrary::TQnDynLibrary(const std::string& name, const TPathList* searchPaths) {
  // A name too long after expansion keeps its raw text for messages and records ENAMETOOLONG
  // without any load attempt.
  if (!ExpandLibraryName(name, Name)) {
    Name = name;
    FLoadError = ErrorText(ENAMETOOLONG, std::strerror(ENAMETOOLONG));
    return;
  }
  DoLoadLibrary(searchPaths);
  Loaded = Handle != 0;
}

TQnDynLibrary::~TQnDynLibrary() { DoUnloadLibrary(); }

std::string TQnDynLibrary::GetName() const { return FileNamePart(Name); }

bool TQnDynLibrary::TryLoad(const std::string& path) {
  // errno is reset so a stale value is not reported; if dlopen leaves it at 0, ENOENT is used as
  // the code.
  errno = 0;
  // RTLD_NOW resolves every undefined symbol at load time, so missing dependencies fail here
  // rather than at a later call. RTLD_LOCAL keeps the library's symbols out of the global scope.
  void* h = dlopen(platform::MapLibraryName(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const int code = errno ? errno : ENOENT;
    const char* message = dlerror();
    FLoadError = ErrorText(code, message ? message : std::strerror(code));
    return false;
  }
  Handle = reinterpret_cast<uintptr_t>(h);
  return true;
}

void TQnDynLibrary::DoLoadLibrary(const TPathList* searchPaths) {
  Handle = 0;
  FullPath.clear();
  const std::string file = GetName();
  if (file.empty()) {
    GetLibManager()->DoError("Empty library name!", "");
    FLoadError = ErrorText(ENOENT, std::strerror(ENOENT));
    return;
  }
  // The search order is: a name with a directory part exactly as written, then each search folder
  // joined with the file name, then the bare file name, which dlopen looks up by its own rules.
  // For example, "/opt/x/libfoo.so" tries that path, then "<folder>/libfoo.so", then "libfoo.so".
  if (Name.size() > file.size() && TryLoad(Name)) {
    FullPath = platform::MapLibraryName(Name);
    return;
  }
  if (searchPaths) {
    for (const auto& folder : *searchPaths) {
      std::string path = folder;
      // A '/' is added unless the folder already ends in '/' or '\'.
      if (path.empty() || !IsDelimiter(path.back())) path += '/';
      path += file;
      if (TryLoad(path)) {
        FullPath = platform::MapLibraryName(path);
        return;
      }
    }
  }
  // Only for the bare name is the full path asked from the loaded module, because the system chose
  // the file.
  if (TryLoad(file)) FullPath = GetModuleFileNameByHandle(Handle);
}

void TQnDynLibrary::DoUnloadLibrary() {
  if (!Handle) return;
  // Every variable bound from this library is nulled before closing, so no table keeps an address
  // into code that dlclose may unmap.
  for (TProcPoints* table : Tables) {
    for (void** p : *table)
      if (p) *p = nullptr;
  }
  try {
    dlclose(reinterpret_cast<void*>(Handle));
  } catch (...) {
    // Freeing failed in the library's own clean-up; the handle is gone either way.
  }
  Handle = 0;
}

bool TQnDynLibrary::BindProcs(TProcPoints& procPoints, const TProcNames& procNames) {
  if (!Handle) {
    GetLibManager()->DoError("Library " + GetName() + " not loaded!", "");
    return false;
  }
  // Each name fills the variable at the same index, so the two counts must match.
  if (procPoints.size() != procNames.size()) {
    GetLibManager()->DoError(GetName() + ": Names and procedures count do not match!", "");
    return false;
  }
  // An empty table succeeds without being registered.
  if (procPoints.empty()) return true;
  // Cleared first so that a symbol that is not found leaves nullptr, not an address from an
  // earlier bind.
  for (void** p : procPoints)
    if (p) *p = nullptr;
  bool all = true;
  for (size_t i = 0; i < procPoints.size(); ++i) {
    void* address = dlsym(reinterpret_cast<void*>(Handle), procNames[i].c_str());
    // A nil slot is skipped but counts as a failure, so the result becomes false.
    if (procPoints[i])
      *procPoints[i] = address;
    else
      address = nullptr;
    all = all && address != nullptr;
  }
  // The table is registered even when some names were missing, so unloading still nulls the ones
  // found; each call adds another registration.
  Tables.push_back(&procPoints);
  procPoints.FRegistered = true;
  return all;
}

int64_t TQnDynLibrary::GetVersion() const {
  uint16_t major = 0, minor = 0, release = 0, build = 0;
  // Packs the file's four version numbers; the result is 0 when the library is not loaded or the
  // file has no version numbers.
  if (!Handle || !GetFileVersionNumbers(FullPath, major, minor, release, build)) return 0;
  return VersionToInt64(major, minor, release, build);
}

std::string TQnDynLibrary::GetVersionText() const { return Handle ? GetFileVersionText(FullPath) : std::string(); }

// Removes one registration per call, so callers loop to remove them all.
bool TQnDynLibrary::ForgetTable(const TProcPoints* table) {
  auto it = std::find(Tables.begin(), Tables.end(), table);
  if (it == Tables.end()) return false;
  Tables.erase(it);
  return true;
}

// ---- TQnLibManager -------------------------------------------------------------------

const TClassInfo& TQnLibManager::StaticClassInfo() {
  static const TClassInfo info("TQnLibManager", &TObject::StaticClassInfo());
  return info;
}

// Matches on the file name only, so "/a/libx.so" and "/b/libx.so" share one entry.
TQnDynLibrary* TQnLibManager::TQnLibList::FindByName(const std::string& libName) const {
  const std::string file = FileNamePart(libName);
  for (const auto& lib : FItems)
    if (lib->GetName() == file) return lib.get();
  return nullptr;
}

TQnLibManager::TQnLibManager() = default;

// Only the global manager owns a list; a default-constructed manager uses the global one through
// GetLibraries.
std::unique_ptr<TQnLibManager> TQnLibManager::CreateGlobal() {
  auto manager = std::make_unique<TQnLibManager>();
  manager->FLibraries = std::make_unique<TQnLibList>();
  return manager;
}

TQnLibManager::~TQnLibManager() {
  // Set first so that DoError no longer throws while the manager is torn down.
  Destroying = true;
  std::lock_guard g(GlobalLock());
  // Only a manager without its own list records LastProcPoints, as LoadProcs shows. Every
  // registration of that table is dropped from the shared libraries, and its variables are left as
  // they are.
  if (LastProcPoints) {
    if (TQnLibList* list = GetLibraries())
      for (auto& lib : list->FItems)
        while (lib->ForgetTable(LastProcPoints)) {
        }
  }
  // Unloads every library still loaded, whatever its count.
  FLibraries.reset();
}

TQnLibManager::TQnLibList* TQnLibManager::GetLibraries() {
  if (FLibraries) return FLibraries.get();
  // For a manager without a list, this call may create the global manager.
  return GetLibManager()->FLibraries.get();
}

TQnDynLibrary* TQnLibManager::FindByName(const std::string& libName) {
  std::lock_guard g(GlobalLock());
  return GetLibraries()->FindByName(libName);
}

// The caller's TLockedSection holds the global lock here. Every successful call adds one
// reference, whether the library was found or new, so each load needs its own UnloadLibrary or
// Release.
TQnDynLibrary* TQnLibManager::GetOrLoad(const std::string& libName, const TPathList* searchPaths) {
  TQnLibList* list = GetLibraries();
  TQnDynLibrary* lib = list->FindByName(libName);
  if (!lib) {
    // A nil searchPaths falls back to the manager's SearchPaths.
    auto created = std::make_unique<TQnDynLibrary>(libName, searchPaths ? searchPaths : &SearchPaths);
    if (!created->Loaded) {
      // The error text is copied before the failed entry is destroyed; a failed load never enters
      // the list.
      const std::string detail = created->LoadErrorText();
      created.reset();
      // With RaiseOnError set, this throws instead of returning nullptr.
      DoError("Failed to load library " + libName, detail);
      return nullptr;
    }
    lib = created.get();
    list->FItems.push_back(std::move(created));
    DoMessage("Library loaded: " + lib->GetName(), lib->FullPath);
  }
  ++lib->RefCount;
  return lib;
}

bool TQnLibManager::Release(TQnDynLibrary* library) {
  if (!library) return false;
  // For example, a library loaded twice has RefCount 2. The first release leaves 1 and returns
  // true; the second reaches 0 and unloads it.
  if (--library->RefCount > 0) return true;
  return Unload(library);
}

bool TQnLibManager::Unload(TQnDynLibrary* library) {
  TQnLibList* list = GetLibraries();
  const std::string name = library->GetName();
  auto it = std::find_if(list->FItems.begin(), list->FItems.end(),
                         [library](const auto& p) { return p.get() == library; });
  if (it == list->FItems.end()) {
    DoError("Failed to unload " + name, GetLastErrorText());
    return false;
  }
  // Erasing destroys the entry, whose destructor nulls every bound table and closes the handle.
  list->FItems.erase(it);
  DoMessage("Unloaded library " + name, "");
  return true;
}

bool TQnLibManager::LoadLibrary(const std::string& libName, const TPathList* searchPaths) {
  TLockedSection section;
  return GetOrLoad(libName, searchPaths) != nullptr;
}

bool TQnLibManager::LoadProcs(const std::string& libName, TProcPoints& procPoints, const TPathList* searchPaths,
                              const TProcNames& procNames) {
  TLockedSection section;
  TQnDynLibrary* lib = GetOrLoad(libName, searchPaths);
  if (!lib) return false;
  if (lib->BindProcs(procPoints, procNames)) {
    if (!FLibraries) LastProcPoints = &procPoints;
    return true;
  }
  DoError("Failed to load procedures from " + lib->GetName(), "");
  return false;
}

bool TQnLibManager::LoadProcs(const std::string& libName, TProcPoints& procPoints, const std::string& searchPath,
                              const TProcNames& procNames) {
  // An empty text means the manager's SearchPaths; the cast selects the path-list overload.
  if (searchPath.empty()) return LoadProcs(libName, procPoints, static_cast<const TPathList*>(nullptr), procNames);
  const TPathList paths(searchPath);
  return LoadProcs(libName, procPoints, &paths, procNames);
}

bool TQnLibManager::UnloadLibrary(const std::string& libName, TProcPoints* procPoints) {
  TLockedSection section;
  TQnDynLibrary* lib = GetLibraries()->FindByName(libName);
  // Drops one registration of the caller's table. Its variables are nulled only when no other
  // registration with this library remains.
  if (lib && procPoints && lib->ForgetTable(procPoints)) {
    // The holder lets go: its variables no longer point into the library, and the library
    // no longer writes into them.
    if (std::find(lib->Tables.begin(), lib->Tables.end(), procPoints) == lib->Tables.end())
      for (void** p : *procPoints)
        if (p) *p = nullptr;
    if (LastProcPoints == procPoints) LastProcPoints = nullptr;
  }
  // The reference is released whether or not a table was given; an unknown name gives false.
  return Release(lib);
}

void TQnLibManager::Report(bool isError, const std::string& text, const std::string& detail, TObject* sender) {
  if (!sender) sender = this;
  // Inside a locked section on this thread, the report is queued until the section ends; otherwise
  // it is delivered at once.
  if (tPending)
    tPending->push_back(PendingReport{this, isError, sender, text, detail});
  else
    DeliverLibReport(this, isError, sender, text, detail);
}

void TQnLibManager::DoError(const std::string& text, const std::string& detail, TObject* sender) {
  Report(true, text, detail, sender);
  // The report is queued or sent first, so handlers see it even when the error is then thrown.
  if (RaiseOnError && !Destroying)
    throw ELibException((sender ? sender : this)->ClassName() + ": " + text + " (" + detail + ")");
}

void TQnLibManager::DoMessage(const std::string& text, const std::string& detail, TObject* sender) {
  Report(false, text, detail, sender);
}

void TQnLibManager::SetOnError(TLibReportEvent handler) {
  std::lock_guard g(FEventLock);
  FOnError = std::move(handler);
}

void TQnLibManager::SetOnMessage(TLibReportEvent handler) {
  std::lock_guard g(FEventLock);
  FOnMessage = std::move(handler);
}

TLibReportEvent TQnLibManager::Handler(bool isError) {
  std::lock_guard g(FEventLock);
  // Returns a copy taken under FEventLock, so the handler runs without that lock and a concurrent
  // SetOnError cannot change it mid-call.
  return isError ? FOnError : FOnMessage;
}

// ---- unit functions ------------------------------------------------------------------

TQnLibManager* GetLibManager() {
  // Double-checked creation: once the manager exists, the acquire load skips the lock. Under the
  // lock the pointer is checked again, so only one manager is created.
  if (TQnLibManager* g = gGlobal.load(std::memory_order_acquire)) return g;
  std::lock_guard g(GlobalLock());
  if (!gGlobal.load()) gGlobal.store(TQnLibManager::CreateGlobal().release(), std::memory_order_release);
  return gGlobal.load();
}

bool LoadLibraryProcs(const std::string& libName, TProcPoints& procPoints, const TProcNames& procNames,
                      const TPathList* searchPaths) {
  return GetLibManager()->LoadProcs(libName, procPoints, searchPaths, procNames);
}

bool UnloadLibraryByName(const std::string& libName, TProcPoints* procPoints) {
  return GetLibManager()->UnloadLibrary(libName, procPoints);
}

std::string GetLastErrorText() {
  // Reports errno as it stands at the moment of this call.
  const int code = errno;
  return ErrorText(code, std::strerror(code));
}

int64_t VersionToInt64(uint16_t major, uint16_t minor, uint16_t release, uint16_t build) {
  return static_cast<int64_t>((uint64_t{major} << 48) | (uint64_t{minor} << 32) | (uint64_t{release} << 16) |
                              uint64_t{build});
}

void FinalizeLibUtils() {
  // Detaches the global manager under the lock and destroys it, which unloads every library in its
  // list; a later GetLibManager creates a new one.
  std::lock_guard g(GlobalLock());
  std::unique_ptr<TQnLibManager> global(gGlobal.exchange(nullptr));
  global.reset();
}

}  // namespace korvel
