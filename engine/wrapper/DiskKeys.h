#pragma once
// Keys kept in a folder: the wrapper's disk-key operations (TDiskKeys), the two files of a
// key ("<Id>.key", the private key blob under the export key, and "<Id>.mk", the export key
// wrapped by the password key), the password key, the search for the key folder on
// removable drives, and the import of a key pair read from its files.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/EngineCore.h"
#include "engine/binding/cryptapi.h"
#include "engine/wrapper/PubKeyIdent.h"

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

class TCryptoAPI20_DLL;

// The wrapper's keys kept in a folder: export into the key files, the key of a certificate
// opened from them, and the change of their password. Works through its owner's provider.
class TDiskKeys {
 public:
  explicit TDiskKeys(TCryptoAPI20_DLL& Owner) : FOwner(Owner) {}
  TDiskKeys(const TDiskKeys&) = delete;
  TDiskKeys& operator=(const TDiskKeys&) = delete;

  // The RC4 password key from the MD5 of the password (99 for an empty password).
  int32_t DeriveKeyFromPassword(HCRYPTPROV hProv, const String& Password, HCRYPTKEY& hKey);
  // Asks the user for the password of keys in Dir and makes the password and export keys
  // (both 0 for an empty password: the key is then written in clear).
  int32_t GetExportMasterKeys(HCRYPTPROV hProv, const String& Dir, bool bNewPassword, HCRYPTKEY& PswKey,
                              HCRYPTKEY& ExpKey, const String& Name);
  int32_t ExportOneKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, const String& FileName, uint32_t BlobType);
  // Writes Dir/Id.key (and Dir/Id.mk under a password); NTE_EXISTS when the key file exists.
  int32_t ExportKeysInDir(HCRYPTPROV hProv, HCRYPTKEY hKey, bool bEncrypt, bool bNewPassword, const String& Name,
                          const String& Id, const String& Dir);
  // The key file identifier: SHA-1 of the public-key blob as 40 hexadecimal characters.
  int32_t GetPkeyThmbPrint(const void* PublicKeyBlob, uint32_t Size, AnsiString& Id);
  // Opens the key of the certificate kept in DiskDir (or under the same path on a removable
  // drive) in a memory-only container named after the folder: 0 with hProv, dwKeySpec and
  // the container's name, 91 when no key file is there, or the error of the last try.
  int32_t CheckAndAcquireContextDisk(PCCERT_CONTEXT Cert, const String& DiskDir, bool bForPasswordChange,
                                     uint32_t& dwKeySpec, HCRYPTPROV& hProv, String& ContainerName);
  // Changes the password of the own certificate's key kept in a folder ("DISK:" only, 98
  // otherwise).
  int32_t SetKeyNewPassword(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad);

 private:
  TCryptoAPI20_DLL& FOwner;
};

}  // namespace korvel::signcore
