#pragma once
// The library manager: the one place where the program loads shared libraries by name,
// binds tables of procedure variables to their exports and unloads a library when its
// last holder lets it go. All managers share one process-wide list of loaded libraries,
// guarded by one global lock. Failures and progress are reported through the OnError and
// OnMessage events, never raised (unless RaiseOnError is set); the events are called after
// the global lock has been left, on the thread that made the call.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Published.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(ELibException, Exception);

// Export names of a procedure table.
using TProcNames = std::vector<std::string>;

// Addresses of the procedure variables of a table; element i receives the export named by
// element i of the TProcNames bound with it. The caller owns the variables and the table;
// a library keeps a reference to the table while it is bound. A table that is destroyed
// takes itself out of every library, so no unload writes into variables that are gone;
// bind a table where it stays (a moved table leaves its registration behind).
class TProcPoints : public std::vector<void**> {
 public:
  using std::vector<void**>::vector;
  TProcPoints() = default;
  TProcPoints(const TProcPoints& other) : std::vector<void**>(other) {}
  TProcPoints& operator=(const TProcPoints& other) {
    std::vector<void**>::operator=(other);
    return *this;
  }
  ~TProcPoints();

 private:
  friend class TQnDynLibrary;
  bool FRegistered = false;
};

// The address of a procedure variable as a TProcPoints element.
template <class F>
void** ProcPoint(F*& procedure) {
  static_assert(sizeof(F*) == sizeof(void*));
  return reinterpret_cast<void**>(&procedure);
}

// Search folders, in search order. From a text: CR LF becomes ";", then each part between
// ";" is one folder exactly as written.
class TPathList : public std::vector<std::string> {
 public:
  TPathList() = default;
  explicit TPathList(const std::string& text);
};

class TQnLibManager;

// One loaded library.
class TQnDynLibrary {
 public:
  using TPointsList = std::vector<TProcPoints*>;

  // Expands environment variables in name and loads the library (see Loaded).
  TQnDynLibrary(const std::string& name, const TPathList* searchPaths);
  ~TQnDynLibrary();
  TQnDynLibrary(const TQnDynLibrary&) = delete;
  TQnDynLibrary& operator=(const TQnDynLibrary&) = delete;

  uintptr_t Handle = 0;      // module handle, 0 while not loaded
  bool Loaded = false;       // result of the load made by the constructor
  std::string FullPath;      // the file the library was loaded from
  std::string Name;          // the name asked for, environment variables expanded
  int32_t RefCount = 0;      // holders
  TPointsList Tables;        // tables bound from this library, in binding order

  // The file-name part of Name.
  std::string GetName() const;
  // Binds every variable of procPoints to the export of the same index in procNames;
  // true only when every export was found.
  bool BindProcs(TProcPoints& procPoints, const TProcNames& procNames);
  // The file version of FullPath as VersionToInt64; 0 when not loaded or unknown.
  int64_t GetVersion() const;
  // The version text of FullPath; empty when not loaded.
  std::string GetVersionText() const;
  // "(code) text" of the last failed load attempt.
  const std::string& LoadErrorText() const { return FLoadError; }

 private:
  friend class TProcPoints;
  friend class TQnLibManager;
  void DoLoadLibrary(const TPathList* searchPaths);
  void DoUnloadLibrary();
  bool TryLoad(const std::string& path);
  // Takes one registration of table out of Tables; true when it was there.
  bool ForgetTable(const TProcPoints* table);

  std::string FLoadError;
};

// Called as handler(Sender, Text, Detail).
using TLibReportEvent = std::function<void(TObject* sender, const std::string& text, const std::string& detail)>;

class TQnLibManager : public TObject {
  KORVEL_PUBLISHED_CLASS()
 public:
  // The owning list of loaded libraries, in load order.
  class TQnLibList {
   public:
    // The first library whose file-name part equals that of libName as written (exact case).
    TQnDynLibrary* FindByName(const std::string& libName) const;
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    TQnDynLibrary* Items(int32_t index) const { return FItems.at(static_cast<size_t>(index)).get(); }

   private:
    friend class TQnLibManager;
    std::vector<std::unique_ptr<TQnDynLibrary>> FItems;
  };

  // A manager that works on the global manager's list.
  TQnLibManager();
  // The global manager, with a list of its own (GetLibManager makes it).
  static std::unique_ptr<TQnLibManager> CreateGlobal();
  ~TQnLibManager() override;

  // The own list, else the global manager's.
  TQnLibList* GetLibraries();
  // Finds the library in GetLibraries() under the global lock.
  TQnDynLibrary* FindByName(const std::string& libName);

  // Finds or loads the library; one more holder. True when it is loaded.
  bool LoadLibrary(const std::string& libName, const TPathList* searchPaths = nullptr);
  // Finds or loads the library (one more holder, also when binding fails) and binds the table.
  bool LoadProcs(const std::string& libName, TProcPoints& procPoints, const TPathList* searchPaths,
                 const TProcNames& procNames);
  // As above with the search folders as text (none when empty).
  bool LoadProcs(const std::string& libName, TProcPoints& procPoints, const std::string& searchPath,
                 const TProcNames& procNames);
  // One holder less; the library is unloaded, and every bound variable cleared, when its last
  // holder lets go. False when the name is not loaded. A holder that passes its table has
  // that table cleared and taken out of the library, so the library never writes into it
  // again.
  bool UnloadLibrary(const std::string& libName, TProcPoints* procPoints = nullptr);

  void DoError(const std::string& text, const std::string& detail, TObject* sender = nullptr);
  void DoMessage(const std::string& text, const std::string& detail, TObject* sender = nullptr);

  void SetOnError(TLibReportEvent handler);
  void SetOnMessage(TLibReportEvent handler);

  TPathList SearchPaths;
  bool RaiseOnError = false;
  bool Destroying = false;
  // The last table this manager bound successfully (managers without their own list).
  TProcPoints* LastProcPoints = nullptr;

 protected:
  // These run under the global lock.
  TQnDynLibrary* GetOrLoad(const std::string& libName, const TPathList* searchPaths);
  bool Release(TQnDynLibrary* library);
  bool Unload(TQnDynLibrary* library);

 private:
  friend void DeliverLibReport(TQnLibManager* manager, bool isError, TObject* sender, const std::string& text,
                               const std::string& detail);
  void Report(bool isError, const std::string& text, const std::string& detail, TObject* sender);
  TLibReportEvent Handler(bool isError);

  std::unique_ptr<TQnLibList> FLibraries;
  std::mutex FEventLock;
  TLibReportEvent FOnError;
  TLibReportEvent FOnMessage;
};

// The global manager, made on first use.
TQnLibManager* GetLibManager();
// LoadProcs on the global manager.
bool LoadLibraryProcs(const std::string& libName, TProcPoints& procPoints, const TProcNames& procNames,
                      const TPathList* searchPaths = nullptr);
// UnloadLibrary on the global manager.
bool UnloadLibraryByName(const std::string& libName, TProcPoints* procPoints = nullptr);
// "(" + the thread's last system error code + ") " + its message.
std::string GetLastErrorText();
int64_t VersionToInt64(uint16_t major, uint16_t minor, uint16_t release, uint16_t build);

// Unit end: frees the global manager, unloading every library still loaded. A later
// GetLibManager makes a new one.
void FinalizeLibUtils();

}  // namespace korvel
