#include "crypto/Qn_CrLibCnctr.h"

#include <dlfcn.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/U_LibUtils.h"

namespace korvel {

namespace {

// The longest engine-type list looked through for a type name.
constexpr int32_t kMaxEngineTypes = 4096;

std::mutex gGlobalLock;
std::unique_ptr<TGlobalAnvilConnector> gGlobal;

// True when the whole text is a decimal integer that fits 32 bits.
bool ReadsAsInteger(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && first != last;
}

class TAnvilConnectorClass final : public TCryptoConnectorClass {
 public:
  using TCryptoConnectorClass::TCryptoConnectorClass;

  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TAnvilConnector>(AOwner);
  }

  int32_t GetEngineIndexBase() const override { return 1; }

  // The library numbers its engine types from 1, the connector's list from 0; a number
  // names the list entry, anything else is a type name in any letter case.
  std::string GetRealLibID(const std::string& LibID) const override {
    TGlobalAnvilConnector* global = GlobalAnvilConnector();
    if (!global) return {};
    const int64_t base = global->GetEngineIndexBase();
    int32_t number = 0;
    if (ReadsAsInteger(LibID, number) && number != -1) {
      const int64_t index = number + base;
      if (index < INT32_MIN || index > INT32_MAX) return {};
      return global->GetCryptoEngineTypes(static_cast<int32_t>(index));
    }
    for (int64_t i = base; i < base + kMaxEngineTypes; ++i) {
      std::string name = global->GetCryptoEngineTypes(static_cast<int32_t>(i));
      if (name.empty()) return {};
      if (SameName(name, LibID)) return name;
    }
    return {};
  }

  std::string GetLibIDByIndex(int32_t Index) const override {
    TGlobalAnvilConnector* global = GlobalAnvilConnector();
    if (!global) return {};
    const int64_t index = static_cast<int64_t>(Index) + global->GetEngineIndexBase();
    if (index > INT32_MAX) return {};
    return global->GetCryptoEngineTypes(static_cast<int32_t>(index));
  }
};

}  // namespace

const TClassInfo& TAnvilConnector::StaticClassInfo() {
  static const TClassInfo info("TAnvilConnector", &TCryptoConnector::StaticClassInfo());
  return info;
}

const TCryptoConnectorClass& TAnvilConnector::Class() {
  static const TAnvilConnectorClass cls(StaticClassInfo());
  return cls;
}

const TCryptoConnectorClass& TAnvilConnector::ConnectorClass() const { return Class(); }

TAnvilConnector::TAnvilConnector(TObject* AOwner) : TAnvilConnector(AOwner, kAnvilLibraryName) {}

TAnvilConnector::TAnvilConnector(TObject* AOwner, const std::string& LibName)
    : TCryptoConnector(AOwner), FLibManager(std::make_unique<TQnLibManager>()), FLibName(LibName),
      FLibKey(LibName) {
  // The reason of a failed load is kept for the lookup that reports it; the report still
  // reaches the global manager's subscribers.
  FLibManager->SetOnError([this](TObject* sender, const std::string& text, const std::string& detail) {
    FLoadError = detail;
    GetLibManager()->DoError(text, detail, sender);
  });
}

TAnvilConnector::~TAnvilConnector() {
  try {
    UnloadLibrary();
  } catch (...) {
  }
  FLibManager.reset();
}

uintptr_t TAnvilConnector::Handle() const {
  std::lock_guard g(FLock);
  return FHandle;
}

bool TAnvilConnector::LoadedHere() const {
  std::lock_guard g(FLock);
  return FLoadedHere;
}

std::string TAnvilConnector::LibName() const {
  std::lock_guard g(FLock);
  return FLibName;
}

void TAnvilConnector::LoadLibrary() {
  std::lock_guard g(FLock);
  DoLoadLibrary();
}

void TAnvilConnector::DoLoadLibrary() {
  if (FHandle != 0) return;
  FLoadedHere = true;
  FLoadError.clear();
  if (!FLibManager->LoadLibrary(FLibKey)) return;
  TQnDynLibrary* library = FLibManager->GetLibraries()->FindByName(FLibKey);
  if (!library) return;
  FHandle = library->Handle;
  FProcs.clear();
  FLibName = library->FullPath;
  if (OnLoad) OnLoad(this, FHandle);
}

void TAnvilConnector::UnloadLibrary() {
  std::lock_guard g(FLock);
  if (FLoadedHere && FHandle != 0) {
    const uintptr_t handle = FHandle;
    // The reference goes back also when a handler fails.
    try {
      if (OnUnload) OnUnload(this, handle);
    } catch (...) {
      FHandle = 0;
      FProcs.clear();
      FLibManager->UnloadLibrary(FLibKey);
      throw;
    }
    FLibManager->UnloadLibrary(FLibKey);
  }
  FHandle = 0;
  FProcs.clear();
}

void* TAnvilConnector::GetFunctionAddress(const std::string& FunctionName) {
  LoadLibrary();
  uintptr_t handle;
  std::string libName, reason;
  void* address = nullptr;
  {
    // Each engine call asks for its function: a name found once in the library loaded now
    // is answered from FProcs; the lookup notification below is raised every time.
    std::lock_guard g(FLock);
    handle = FHandle;
    if (handle != 0) {
      const auto it = FProcs.find(FunctionName);
      if (it != FProcs.end()) address = it->second;
    }
    if (!address) {
      libName = FLibName;
      reason = FLoadError;
    }
  }
  if (!address && handle != 0 && !FunctionName.empty()) {
    dlerror();
    address = dlsym(reinterpret_cast<void*>(handle), FunctionName.c_str());
    if (!address) {
      const char* error = dlerror();
      reason = "(" + std::to_string(ENOENT) + ") " + (error ? error : std::strerror(ENOENT));
    } else {
      std::lock_guard g(FLock);
      if (FHandle == handle) FProcs.emplace(FunctionName, address);
    }
  }
  if (!address) {
    if (reason.empty()) reason = GetLastErrorText();
    throw EExtLibError("Error searching function \"" + FunctionName + "\" in dll \"" + libName + "\". " + reason);
  }
  DoGetFunction(FunctionName);
  return address;
}

std::string TAnvilConnector::GetRootPath() {
  const std::string name = LibName();
  const auto pos = name.find_last_of('/');
  return pos == std::string::npos ? std::string() : name.substr(0, pos + 1);
}

std::string TAnvilConnector::GetConnectorInfo() { return ClassName() + "\r\nLibrary: " + LibName(); }

void TAnvilConnector::CheckProvider(TCryptoEngine E) {
  if (E == 0) throw ECryptoError("Provider is nil on CheckProvider");
  // "Some dummy data" as UTF-16 little-endian bytes.
  static const char16_t kProbeText[] = u"Some dummy data";
  std::vector<uint8_t> probe;
  for (size_t i = 0; i + 1 < std::size(kProbeText); ++i) {
    probe.push_back(static_cast<uint8_t>(kProbeText[i] & 0xFF));
    probe.push_back(static_cast<uint8_t>(kProbeText[i] >> 8));
  }
  const auto probeSize = static_cast<int32_t>(probe.size());
  int32_t size = 0;
  HashData(E, probe.data(), probeSize, 0, nullptr, size);
  std::vector<uint8_t> hash(static_cast<size_t>(std::max(size, 0)) + 1);
  const int32_t result = HashData(E, probe.data(), probeSize, 0, hash.data(), size);
  if (result != 0)
    throw ECryptoError("Error on HashData on CheckProvider; ErrCode: " + std::to_string(result) +
                       "; ErrStr: " + GetCryptoErrorString(E, result));
}

const TClassInfo& TGlobalAnvilConnector::StaticClassInfo() {
  static const TClassInfo info("TGlobalAnvilConnector", &TAnvilConnector::StaticClassInfo());
  return info;
}

void TGlobalAnvilConnector::LoadLibrary() {
  TGlobalAnvilConnector* global = GlobalAnvilConnector();
  if (global && global != this && global->Handle() == 0) {
    // The global connector loads first and announces the load through this connector's
    // handler; its own handler is back in place afterwards.
    TLibraryEvent own = global->OnLoad;
    global->OnLoad = OnLoad;
    try {
      global->TAnvilConnector::LoadLibrary();
    } catch (...) {
      global->OnLoad = own;
      throw;
    }
    global->OnLoad = own;
  }
  TAnvilConnector::LoadLibrary();
}

TGlobalAnvilConnector* GlobalAnvilConnector() {
  std::lock_guard g(gGlobalLock);
  return gGlobal.get();
}

void StartCrLibCnctrUnit() {
  auto global = std::make_unique<TGlobalAnvilConnector>(nullptr, kAnvilLibraryName);
  {
    std::lock_guard g(gGlobalLock);
    gGlobal = std::move(global);
  }
  RegisterConnectorClass(TAnvilConnector::Class());
}

void StopCrLibCnctrUnit() {
  UnregisterConnectorClass(TAnvilConnector::Class());
  std::unique_ptr<TGlobalAnvilConnector> global;
  {
    std::lock_guard g(gGlobalLock);
    global = std::move(gGlobal);
  }
  global.reset();
}

int32_t GlobalCheckEngineCompatibles(const std::string& Type1, const std::string& Type2) {
  TGlobalAnvilConnector* global = GlobalAnvilConnector();
  if (!global) throw ECryptoConnector("No crypto library connector for CheckEngineCompatibles");
  return global->CheckEngineCompatibles(Type1, Type2);
}

}  // namespace korvel
