#pragma once
// The library connector: serves the crypto connector interface from the crypto library
// keyforge, loaded by name through the library manager on the first function lookup and
// asked for every function by name on every call. One global connector answers the
// class-side questions (which engine types exist); each signer that works with keyforge
// has a connector of its own, and all share one loaded copy through the manager's holder
// counts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Exceptions.h"
#include "crypto/CryptoConnector.h"

namespace korvel {

class TQnLibManager;

// A function that the library does not export (or a library that cannot be loaded).
KORVEL_DECLARE_EXCEPTION(EExtLibError, Exception);
// An engine that fails its check.
KORVEL_DECLARE_EXCEPTION(ECryptoError, Exception);

// The crypto library's file name as the program names it (mapped to the platform's file
// by the library-name table).
inline constexpr const char* kAnvilLibraryName = "keyforge.dll";

class TAnvilConnector : public TCryptoConnector {
  KORVEL_PUBLISHED_CLASS()
 public:
  // Called with the connector and the library's module handle.
  using TLibraryEvent = std::function<void(TAnvilConnector* Sender, uintptr_t Handle)>;

  explicit TAnvilConnector(TObject* AOwner);
  TAnvilConnector(TObject* AOwner, const std::string& LibName);
  ~TAnvilConnector() override;

  static const TCryptoConnectorClass& Class();
  const TCryptoConnectorClass& ConnectorClass() const override;

  // The module handle; 0 while not loaded.
  uintptr_t Handle() const;
  // True when this connector holds a reference on the library in the library manager.
  bool LoadedHere() const;
  // The library's file name; after a successful load the full path of the loaded file.
  std::string LibName() const;
  TQnLibManager& LibManager() { return *FLibManager; }

  // Raised after this connector loaded the library / before it gives its reference back.
  TLibraryEvent OnLoad;
  TLibraryEvent OnUnload;

  // Loads the library through the library manager unless it is loaded already. A failed
  // load is not raised here: the following lookup fails with the reason.
  virtual void LoadLibrary();
  // Gives this connector's reference on the library back.
  void UnloadLibrary();

  void CheckProvider(TCryptoEngine E) override;
  void* GetFunctionAddress(const std::string& FunctionName) override;
  // The folder of the loaded library with a trailing delimiter; empty before the first load.
  std::string GetRootPath() override;
  std::string GetConnectorInfo() override;

 protected:
  // Runs the load steps for this connector; the caller holds FLock.
  void DoLoadLibrary();
  mutable std::recursive_mutex FLock;

 private:
  std::unique_ptr<TQnLibManager> FLibManager;
  uintptr_t FHandle = 0;
  bool FLoadedHere = false;
  std::string FLibName;
  // The name under which the library manager knows the library.
  const std::string FLibKey;
  // Why the last load failed, "(code) text".
  std::string FLoadError;
  // Addresses found in the loaded library, by name; emptied whenever the handle changes.
  std::map<std::string, void*, std::less<>> FProcs;
};

// The class of the one global connector, which answers the class-side questions.
class TGlobalAnvilConnector : public TAnvilConnector {
  KORVEL_PUBLISHED_CLASS()
 public:
  using TAnvilConnector::TAnvilConnector;
  void LoadLibrary() override;
};

// The global connector; nullptr outside the unit's life.
TGlobalAnvilConnector* GlobalAnvilConnector();

// Unit start: the global connector is made (nothing loaded yet) and TAnvilConnector is
// registered. Unit end: the global connector is destroyed, giving its reference back.
void StartCrLibCnctrUnit();
void StopCrLibCnctrUnit();

// CheckEngineCompatibles for a caller that has no connector of its own yet (no engine was
// made): the global connector answers. Raises ECryptoConnector outside the unit's life and
// EExtLibError when the library cannot be loaded or does not export the function.
int32_t GlobalCheckEngineCompatibles(const std::string& Type1, const std::string& Type2);

}  // namespace korvel
