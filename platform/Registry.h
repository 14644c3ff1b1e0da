#pragma once
// The user's registry on Linux: one small text file per root key ("HKCU.reg" ...) under a
// registry folder (<config>/ZIVAD/Korvel/registry unless set otherwise), holding keys with
// integer and text values in the layout of an exported .reg file:
//
//   [Software\Microsoft\Windows\CurrentVersion\Internet Settings]
//   "ProxyEnable"=dword:00000001
//   "ProxyOverride"="<local>;korvel.localhost"
//
// Every write replaces the whole file through a temporary file and a rename, under a lock
// file, so readers never see a half-written file. TRegKeyWatch reports changes of one key
// through inotify on the folder.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvel::platform {

// Root keys with the values Windows gives them.
using HKEY = uint32_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

// What a key watch reports: changes of value names (added, removed) and of values.
inline constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;

class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The registry folder: the one set by SetRegistryFolder, else <config>/ZIVAD/Korvel/registry.
std::string RegistryFolder();
// Points the registry at another folder (tests); empty restores the default.
void SetRegistryFolder(const std::string& folder);
// The file that holds a root key, in the given folder; empty for an unknown root.
std::string RegistryHiveFile(const std::string& folder, HKEY root);

// One registry value.
struct TRegValue {
  enum class TKind { String, Integer } Kind = TKind::String;
  std::string Text;
  int32_t Number = 0;
  bool operator==(const TRegValue& other) const = default;
};
// Values by name; names compare without regard to letter case, as in the registry.
struct TRegNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using TRegValues = std::map<std::string, TRegValue, TRegNameLess>;

// Registry access in the manner of the platform's registry class: set the root key, open a
// key, read and write its values, close it. Key paths use "\" and ignore letter case and
// leading or trailing "\".
class TRegistry {
 public:
  // Folder: where the hive files lie; empty for RegistryFolder() at the time of the call.
  explicit TRegistry(std::string folder = {});

  HKEY RootKey() const { return FRootKey; }
  void SetRootKey(HKEY root) { FRootKey = root; }

  // False when the key does not exist.
  bool OpenKeyReadOnly(const std::string& key);
  // For reading and writing; makes the key when CanCreate (and the hive file is writable).
  // False when the key does not exist and may not be made, or when the hive cannot be
  // written.
  bool OpenKey(const std::string& key, bool canCreate);
  void CloseKey();
  bool KeyOpen() const { return FOpen; }
  const std::string& CurrentPath() const { return FKey; }

  // Reads go to the file each time, so they see changes made by others meanwhile.
  bool ValueExists(const std::string& name) const;
  std::optional<TRegValue> ReadValue(const std::string& name) const;
  // Raise ERegistryException for a missing value or one of the other kind.
  std::string ReadString(const std::string& name) const;
  int32_t ReadInteger(const std::string& name) const;
  TRegValues ReadValues() const;

  // Raise ERegistryException when no key is open for writing or the file cannot be written.
  void WriteString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, int32_t value);
  bool DeleteValue(const std::string& name);

 private:
  void Write(const std::string& name, const std::optional<TRegValue>& value);
  std::string HiveFile() const;

  std::string FFolder;
  HKEY FRootKey = HKEY_CURRENT_USER;
  std::string FKey;
  bool FOpen = false;
  bool FWritable = false;
};

// The values of one key as the hive file holds them now; nothing when the key is missing.
std::optional<TRegValues> ReadRegistryKey(const std::string& folder, HKEY root, const std::string& key);

// Watches one key for changes (the watch-sub-keys flag has no meaning: keys hold no
// sub-keys of their own here). Attach takes a picture of the key and starts watching the
// folder; Fd becomes readable when the folder changes, and Changed answers whether the key
// now differs from the picture in the ways the filter asks for.
class TRegKeyWatch {
 public:
  TRegKeyWatch() = default;
  ~TRegKeyWatch();
  TRegKeyWatch(const TRegKeyWatch&) = delete;
  TRegKeyWatch& operator=(const TRegKeyWatch&) = delete;

  // False when the key cannot be read or the folder cannot be watched.
  bool Attach(const std::string& folder, HKEY root, const std::string& key, uint32_t filter);
  void Detach();
  int Fd() const { return FFd; }
  // Drains the pending folder events and compares the key with the picture.
  bool Changed();

 private:
  int FFd = -1;
  std::string FFolder;
  std::string FHiveName;
  HKEY FRoot = 0;
  std::string FKey;
  uint32_t FFilter = 0;
  std::optional<TRegValues> FPicture;
};

}  // namespace korvel::platform
