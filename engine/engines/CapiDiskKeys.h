#pragma once
// Keys kept in a folder: the two files of a key ("<Id>.key", the private key blob under the
// export key, and "<Id>.mk", the export key wrapped by the password key), the password key,
// the search for the key folder on removable drives, and the import of a key pair read
// from its files.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/EngineCore.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

// The files of the key Id in Folder: Folder + "/" (when missing) + Id + ".key" and ".mk".
void MakeDiskKeyFileNames(const String& Folder, const String& Id, String& KeyFile, String& MasterKeyFile);

// The RC4 password key from the MD5 hash of the password's UTF-8 bytes, exportable: 0, 99
// for an empty password, or the recorded CryptoAPI error. The bytes are wiped.
int32_t DerivePasswordKey(HCRYPTPROV hProv, const String& Password, HCRYPTKEY& hKey);

// Imports a key pair read from its files into hProv: with MasterBlob the export key is
// unwrapped first by the password key derived from Password (99 when that fails: a wrong
// password), then KeyBlob under the export key (100 when that fails). Flags go to the
// import of the key pair (CRYPT_EXPORTABLE for a password change). On success CryptKey
// holds the imported key; every other key made here is destroyed on every path.
int32_t ImportDiskKey(HCRYPTPROV hProv, const std::vector<uint8_t>& KeyBlob, const std::vector<uint8_t>* MasterBlob,
                      const String& Password, uint32_t Flags, HCRYPTKEY& CryptKey);

// A key file as bytes: false when it cannot be read, is not a regular file, is empty or is
// larger than any key blob (64 KiB).
bool ReadDiskKeyFile(const String& FileName, std::vector<uint8_t>& Bytes);

// Writes a secret file: a temporary file (mode 0600) in the same folder, renamed to
// FileName when complete. With NoReplace an existing FileName is never replaced: EEXIST.
// Answers 0 or the errno of the failing step; nothing is left behind on failure.
int WriteDiskKeyFile(const String& FileName, const std::vector<uint8_t>& Bytes, bool NoReplace);

// Overwrites the bytes with zeros and empties the vector.
void WipeBytes(std::vector<uint8_t>& Bytes);

// ---- removable drives ----
// One mounted file system: its mount point and whether its block device is removable.
struct TDiskMount {
  String MountPoint;
  bool Removable = false;
};
// The mounts listed in a mountinfo file, the removable flag read from SysRoot + "/block/*"
// (each disk's "removable" file, its "dev" number and those of its partitions).
std::vector<TDiskMount> ReadDiskMounts(const std::string& MountInfoFile, const std::string& SysRoot);
// Where the mounts are read from ("/proc/self/mountinfo" and "/sys"); tests point them at
// files of their own. Empty texts restore the system's.
void SetDiskMountSources(const std::string& MountInfoFile, const std::string& SysRoot);
// The folders where a key of Folder may lie on a removable drive: each removable mount
// followed by Folder's path below its own mount point; Folder itself is never among them.
// Empty for a relative Folder.
std::vector<String> RemovableKeyFolders(const String& Folder);

// ---- fault injection for tests ----
// Called before each file step of a password change ("swap .key", "swap .mk", "restore
// .key", "restore .mk"); answering true makes that step fail. nullptr removes it.
using TDiskKeyFaultHook = bool (*)(const String& Step);
void SetDiskKeyFaultHook(TDiskKeyFaultHook Hook);
// True when the hook makes that step fail.
bool DiskKeyFaultAt(const String& Step);

}  // namespace korvel::signcore
