// Keys kept in a folder. A key pair leaves its container as two files named by the key file
// identifier (the SHA-1 of the public key as 40 hexadecimal characters): "<Id>.key" holds
// the PRIVATEKEYBLOB under a random RC4 export key, "<Id>.mk" the export key as a
// SYMMETRICWRAPKEYBLOB under the RC4 password key (the MD5 of the password's UTF-8 bytes).
// Without a password only "<Id>.key" is written, in clear. Signing imports the pair again
// into a memory-only container, so the decrypted key never reaches the disk. A new password
// writes the files anew and swaps them in.
#include "engine/wrapper/DiskKeys.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/binding/CapiErrors.h"
#include "engine/wrapper/CapiReports.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnFiles.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/capi_lib.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// No key blob comes near this; anything larger is not a key file.
constexpr size_t kMaxKeyFileSize = 64 * 1024;
// Memory-only containers named after the folder: a verification context that still
// carries a name and a key of its own.
constexpr DWORD kMemoryContainer = w::CRYPT_VERIFYCONTEXT | w::CRYPT_NEWKEYSET;
// Names with iterators tried for the temporary container before giving up.
constexpr int kMaxContainerIterators = 1000;

std::atomic<TDiskKeyFaultHook> gFaultHook{nullptr};

std::mutex& MountSourceLock() {
  static std::mutex m;
  return m;
}
std::string& MountInfoSource() {
  static std::string s;
  return s;
}
std::string& SysRootSource() {
  static std::string s;
  return s;
}

String IntText(long long v) { return Utf8ToString(std::to_string(v)); }

std::string Native(const String& Name) { return StringToUtf8(Name); }

bool PathExists(const String& Name) {
  struct stat st {};
  return ::lstat(Native(Name).c_str(), &st) == 0;
}

// Creates the key folder when missing: its parents as usual, the folder itself for the
// owner only.
bool MakeKeyFolder(const String& Dir) {
  String dir = Dir;
  while (dir.size() > 1 && dir.back() == u'/') dir.pop_back();
  struct stat st {};
  if (::stat(Native(dir).c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.find_last_of(u'/');
  if (slash != String::npos && slash > 0 && !ForceFolders(dir.substr(0, slash))) return false;
  return ::mkdir(Native(dir).c_str(), 0700) == 0 || errno == EEXIST;
}

void SyncFolderOf(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : Path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The exported blob of a key under the size query; the texts are the failure texts of the
// two calls.
int32_t ExportKeyBlob(HCRYPTKEY hKey, HCRYPTKEY hExpKey, uint32_t BlobType, std::vector<uint8_t>& Blob,
                      const char16_t* SizeText, const char16_t* DataText) {
  WipeBytes(Blob);
  DWORD len = 0;
  if (!FCryptExportKey(hKey, hExpKey, BlobType, 0, nullptr, &len)) return RecordCapiError(SizeText, kErrCapiZeroError);
  Blob.assign(len, 0);
  if (!FCryptExportKey(hKey, hExpKey, BlobType, 0, Blob.data(), &len)) {
    const int32_t r = RecordCapiError(DataText, kErrCapiZeroError);
    WipeBytes(Blob);
    return r;
  }
  Blob.resize(len);
  return 0;
}

void DestroyKey(HCRYPTKEY& Key, const char16_t* Text) {
  if (!Key) return;
  if (!FCryptDestroyKey(Key)) TraceLastError(Text);
  Key = 0;
}

// The private key, the export key and the password key of one import, destroyed together.
struct TDiskKeyHandles {
  HCRYPTKEY CryptKey = 0;
  HCRYPTKEY ExpKey = 0;
  HCRYPTKEY PswKey = 0;
  void DestroyAll() {
    DestroyKey(CryptKey, u"CheckAndAcquireContextDisk - CryptDestroyKey CryptKey");
    DestroyKey(ExpKey, u"CheckAndAcquireContextDisk - CryptDestroyKey ExpKey");
    DestroyKey(PswKey, u"CheckAndAcquireContextDisk - CryptDestroyKey PswKey");
  }
};

// The search for the key of one certificate: the folders tried and the container that
// takes the key.
struct TDiskKeyLoad {
  TCryptoAPI20_DLL& Wrapper;
  PCCERT_CONTEXT Cert;
  const String& DiskDir;
  bool bForPasswordChange;
  uint32_t& dwKeySpec;
  HCRYPTPROV& hProv;
  String& ContainerName;

  int32_t CheckOneKeyByName(const String& Folder, const String& Id) {
    String keyFile, masterKeyFile;
    MakeDiskKeyFileNames(Folder, Id, keyFile, masterKeyFile);
    if (!PathExists(keyFile)) return kErrKeyNotFound;
    return CheckOneKey(keyFile, masterKeyFile);
  }

  // A memory-only container of its own for the key: the folder's container name, then the
  // names with iterators 1, 2, ... while the name is taken.
  int32_t AcquireTemporaryContainer() {
    for (int i = 0;; ++i) {
      MakeContainerName(DiskDir, i == 0 ? String() : IntText(i), ContainerName, true);
      if (FCryptAcquireContextW(&hProv, reinterpret_cast<LPCWSTR>(ContainerName.c_str()),
                                reinterpret_cast<LPCWSTR>(Wrapper.ProviderNameOrNil()), Wrapper.ProviderType(),
                                kMemoryContainer))
        return 0;
      hProv = 0;
      const int32_t r = RecordCapiError(u"CheckAndAcquireContextDisk - CryptAcquireContext", kErrCapiZeroError);
      if (static_cast<uint32_t>(r) != w::NTE_EXISTS || i >= kMaxContainerIterators) return r;
    }
  }

  int32_t CheckOneKey(const String& KeyFile, const String& MasterKeyFile) {
    SendCryptDebugText(u"CheckAndAcquireContextDisk - CheckOneKey " + KeyFile);
    int32_t r = AcquireTemporaryContainer();
    if (r != 0) return r;
    r = Load(KeyFile, MasterKeyFile);
    if (r != 0) {
      // The name goes first, so that a later try can take it; the key goes with the context.
      HCRYPTPROV none = 0;
      if (!FCryptAcquireContextW(&none, reinterpret_cast<LPCWSTR>(ContainerName.c_str()),
                                 reinterpret_cast<LPCWSTR>(Wrapper.ProviderNameOrNil()), Wrapper.ProviderType(),
                                 w::CRYPT_DELETEKEYSET))
        TraceLastError(u"CheckAndAcquireContextDisk - Delete keys");
      FCryptReleaseContext(hProv, 0);
      hProv = 0;
    }
    SendCryptDebugText(Format(u"CheckAndAcquireContextDisk - CheckOneKey %s (Result=%d)", {KeyFile, r}));
    return r;
  }

  int32_t Load(const String& KeyFile, const String& MasterKeyFile) {
    std::vector<uint8_t> keyBlob, masterBlob;
    struct TWipe {
      std::vector<uint8_t>& A;
      std::vector<uint8_t>& B;
      ~TWipe() {
        WipeBytes(A);
        WipeBytes(B);
      }
    } wipe{keyBlob, masterBlob};
    if (!ReadDiskKeyFile(KeyFile, keyBlob)) return kErrKeyRead;
    const bool hasMaster = PathExists(MasterKeyFile);
    if (hasMaster && !ReadDiskKeyFile(MasterKeyFile, masterBlob)) return kErrKeyRead;
    String password;
    if (hasMaster) {
      String keyName;
      GetAttribFromEncodedSubject(Cert->pCertInfo->Subject.pbData, Cert->pCertInfo->Subject.cbData, "2.5.4.3",
                                  keyName);
      if (GetKeyPassword(password, DiskDir, keyName, false, bForPasswordChange, false) == -1) return kErrCancelled;
    }
    HCRYPTKEY key = 0;
    int32_t r = ImportDiskKey(hProv, keyBlob, hasMaster ? &masterBlob : nullptr, password,
                              bForPasswordChange ? w::CRYPT_EXPORTABLE : 0, key);
    WipeText(password);
    if (r != 0) return r;
    DestroyKey(key, u"CheckAndAcquireContextDisk - CryptDestroyKey CryptKey");
    return Wrapper.CertMatchKey(hProv, Cert, dwKeySpec);
  }
};

// ---- the mount table ----

// A mountinfo field with its octal escapes (\040 and the like) undone.
std::string Unescape(const std::string& Field) {
  std::string out;
  for (size_t i = 0; i < Field.size(); ++i) {
    if (Field[i] == '\\' && i + 3 < Field.size() && Field[i + 1] >= '0' && Field[i + 1] <= '3' && Field[i + 2] >= '0' && Field[i + 2] <= '7' &&
        Field[i + 3] >= '0' && Field[i + 3] <= '7') {
      out += static_cast<char>((Field[i + 1] - '0') * 64 + (Field[i + 2] - '0') * 8 + (Field[i + 3] - '0'));
      i += 3;
    } else {
      out += Field[i];
    }
  }
  return out;
}

std::string FirstLine(const std::string& File) {
  std::ifstream in(File);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::vector<std::string> SubfolderNames(const std::string& Dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(Dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Device numbers ("8:17") of the removable disks and their partitions.
std::vector<std::string> RemovableDevices(const std::string& SysRoot) {
  std::vector<std::string> devices;
  const std::string block = SysRoot + "/block";
  for (const std::string& disk : SubfolderNames(block)) {
    const std::string dir = block + "/" + disk;
    if (FirstLine(dir + "/removable") != "1") continue;
    const std::string dev = FirstLine(dir + "/dev");
    if (!dev.empty()) devices.push_back(dev);
    for (const std::string& part : SubfolderNames(dir)) {
      const std::string pdev = FirstLine(dir + "/" + part + "/dev");
      if (!pdev.empty() && PathExists(Utf8ToString(dir + "/" + part + "/partition"))) devices.push_back(pdev);
    }
  }
  return devices;
}

// The path without trailing delimiters ("/" stays).
String TrimDelimiters(String Path) {
  while (Path.size() > 1 && Path.back() == u'/') Path.pop_back();
  return Path;
}

// True when Path is Mount or lies below it; Rest gets the part below.
bool BelowMount(const String& Path, const String& Mount, String& Rest) {
  if (Mount == u"/") {
    Rest = Path.substr(1);
    return true;
  }
  if (Path.compare(0, Mount.size(), Mount) != 0) return false;
  if (Path.size() == Mount.size()) {
    Rest.clear();
    return true;
  }
  if (Path[Mount.size()] != u'/') return false;
  Rest = Path.substr(Mount.size() + 1);
  return true;
}

}  // namespace

// ---- files and keys ------------------------------------------------------------------

void WipeBytes(std::vector<uint8_t>& Bytes) {
  if (!Bytes.empty()) OPENSSL_cleanse(Bytes.data(), Bytes.size());
  Bytes.clear();
}

void SetDiskKeyFaultHook(TDiskKeyFaultHook Hook) { gFaultHook.store(Hook); }

bool DiskKeyFaultAt(const String& Step) {
  const TDiskKeyFaultHook hook = gFaultHook.load();
  return hook && hook(Step);
}

void MakeDiskKeyFileNames(const String& Folder, const String& Id, String& KeyFile, String& MasterKeyFile) {
  const String base = AddPathDelimiter(Folder) + Id;
  KeyFile = base + u".key";
  MasterKeyFile = base + u".mk";
}

bool ReadDiskKeyFile(const String& FileName, std::vector<uint8_t>& Bytes) {
  WipeBytes(Bytes);
  const int fd = ::open(Native(FileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<size_t>(st.st_size) <= kMaxKeyFileSize;
  if (ok) {
    Bytes.assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (ok && done < Bytes.size()) {
      const ssize_t n = ::read(fd, Bytes.data() + done, Bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!ok) WipeBytes(Bytes);
  return ok;
}

int WriteDiskKeyFile(const String& FileName, const std::vector<uint8_t>& Bytes, bool NoReplace) {
  const std::string path = Native(FileName);
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = folder + "." + base + ".~XXXXXX";
  // mkstemp makes the file for the owner only (0600).
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno;
  size_t done = 0;
  int e = 0;
  while (e == 0 && done < Bytes.size()) {
    const ssize_t n = ::write(fd, Bytes.data() + done, Bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) e = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (e == 0 && ::fchmod(fd, 0600) != 0) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0) {
    if (NoReplace) {
      // A hard link fails when the name exists, which a rename would replace.
      if (::link(temp.c_str(), path.c_str()) != 0) e = errno;
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
      e = errno;
    }
  }
  // After a link the temporary name goes; after a rename it is gone already.
  ::unlink(temp.c_str());
  if (e == 0) SyncFolderOf(path);
  return e;
}

int32_t DerivePasswordKey(HCRYPTPROV hProv, const String& Password, HCRYPTKEY& hKey) {
  hKey = 0;
  if (Password.empty()) return kErrBadPassword;
  HCRYPTHASH hash = 0;
  if (!FCryptCreateHash(hProv, w::CALG_MD5, 0, 0, &hash))
    return RecordCapiError(u"DeriveKeyFromPassword - FCryptCreateHash", kErrCapiZeroError);
  AnsiString bytes = StringToUtf8(Password);
  int32_t r = 0;
  if (!FCryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0)) {
    r = RecordCapiError(u"DeriveKeyFromPassword - FCryptHashData", kErrCapiZeroError);
  } else if (!FCryptDeriveKey(hProv, w::CALG_RC4, hash, w::CRYPT_EXPORTABLE, &hKey)) {
    hKey = 0;
    r = RecordCapiError(u"DeriveKeyFromPassword - FCryptDeriveKey", kErrCapiZeroError);
  }
  WipeText(bytes);
  if (!FCryptDestroyHash(hash)) TraceLastError(u"DeriveKeyFromPassword - FCryptDestroyHash");
  return r;
}

int32_t ImportDiskKey(HCRYPTPROV hProv, const std::vector<uint8_t>& KeyBlob, const std::vector<uint8_t>* MasterBlob,
                      const String& Password, uint32_t Flags, HCRYPTKEY& CryptKey) {
  CryptKey = 0;
  TDiskKeyHandles keys;
  int32_t r = 0;
  if (MasterBlob) {
    r = DerivePasswordKey(hProv, Password, keys.PswKey);
    if (r == 0 && !FCryptImportKey(hProv, MasterBlob->data(), static_cast<DWORD>(MasterBlob->size()), keys.PswKey, 0,
                                   &keys.ExpKey)) {
      keys.ExpKey = 0;
      r = kErrBadPassword;
      SendCryptDebugText(u"CheckAndAcquireContextDisk - FCryptImportKey (ExpKey)");
    }
  }
  if (r == 0 && (KeyBlob.empty() || !FCryptImportKey(hProv, KeyBlob.data(), static_cast<DWORD>(KeyBlob.size()),
                                                     keys.ExpKey, Flags, &keys.CryptKey))) {
    keys.CryptKey = 0;
    r = kErrContainerBroken;
    SendCryptDebugText(u"CheckAndAcquireContextDisk - FCryptImportKey (CryptKey)");
  }
  if (r == 0) {
    CryptKey = keys.CryptKey;
    keys.CryptKey = 0;
  }
  keys.DestroyAll();
  return r;
}

// ---- the wrapper's disk-key operations ------------------------------------------------

int32_t TDiskKeys::DeriveKeyFromPassword(HCRYPTPROV hProv, const String& Password, HCRYPTKEY& hKey) {
  return DerivePasswordKey(hProv, Password, hKey);
}

int32_t TDiskKeys::GetExportMasterKeys(HCRYPTPROV hProv, const String& Dir, bool bNewPassword,
                                              HCRYPTKEY& PswKey, HCRYPTKEY& ExpKey, const String& Name) {
  PswKey = 0;
  ExpKey = 0;
  String password;
  if (GetKeyPassword(password, Dir, Name, false, bNewPassword, true) == -1) return kErrCancelled;
  if (password.empty()) return 0;
  int32_t r = DeriveKeyFromPassword(hProv, password, PswKey);
  WipeText(password);
  if (r != 0) return r;
  if (!FCryptGenKey(hProv, w::CALG_RC4, w::CRYPT_EXPORTABLE, &ExpKey)) {
    ExpKey = 0;
    r = RecordCapiError(u"GetExportMasterKeys - CryptGenKey ExpKey", kErrCapiZeroError);
    DestroyKey(PswKey, u"GetExportMasterKeys - CryptDestroyKey PswKey");
  }
  return r;
}

int32_t TDiskKeys::ExportOneKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, const String& FileName, uint32_t BlobType) {
  std::vector<uint8_t> blob;
  int32_t r = ExportKeyBlob(hKey, hExpKey, BlobType, blob, u"ExportOneKey - CryptExportKey1",
                            u"ExportOneKey - CryptExportKey2");
  if (r == 0 && WriteDiskKeyFile(FileName, blob, false) != 0) r = kErrKeyWrite;
  WipeBytes(blob);
  return r;
}

int32_t TDiskKeys::ExportKeysInDir(HCRYPTPROV hProv, HCRYPTKEY hKey, bool bEncrypt, bool bNewPassword,
                                          const String& Name, const String& Id, const String& Dir) {
  HCRYPTKEY pswKey = 0, expKey = 0;
  if (bEncrypt) {
    const int32_t r = GetExportMasterKeys(hProv, Dir, bNewPassword, pswKey, expKey, Name);
    if (r != 0) return r;
  }
  String keyFile, masterKeyFile;
  MakeDiskKeyFileNames(Dir, Id, keyFile, masterKeyFile);
  std::vector<uint8_t> keyBlob, masterBlob;
  int32_t r = 0;
  if (!IsPlainFileNamePart(Id) || !MakeKeyFolder(Dir)) {
    r = kErrKeyWrite;
  } else if (PathExists(keyFile)) {
    r = static_cast<int32_t>(w::NTE_EXISTS);
  } else {
    r = ExportKeyBlob(hKey, expKey, w::PRIVATEKEYBLOB, keyBlob, u"ExportOneKey - CryptExportKey1",
                      u"ExportOneKey - CryptExportKey2");
    if (r == 0 && expKey)
      r = ExportKeyBlob(expKey, pswKey, w::SYMMETRICWRAPKEYBLOB, masterBlob, u"ExportOneKey - CryptExportKey1",
                        u"ExportOneKey - CryptExportKey2");
    // The wrapped export key is in place before the key file appears, so a key file never
    // stands without the file that opens it; a ".mk" without its ".key" is a leftover of
    // an export that did not finish and is replaced.
    if (r == 0 && expKey && WriteDiskKeyFile(masterKeyFile, masterBlob, false) != 0) r = kErrKeyWrite;
    if (r == 0) {
      const int e = WriteDiskKeyFile(keyFile, keyBlob, true);
      if (e == EEXIST) {
        r = static_cast<int32_t>(w::NTE_EXISTS);
      } else if (e != 0) {
        r = kErrKeyWrite;
        if (expKey) ::unlink(Native(masterKeyFile).c_str());
      }
    }
  }
  WipeBytes(keyBlob);
  WipeBytes(masterBlob);
  if (expKey && !FCryptDestroyKey(expKey)) TraceLastError(u"ExportKeysInDir - CryptDestroyKey ExpKey");
  if (pswKey && !FCryptDestroyKey(pswKey)) TraceLastError(u"ExportKeysInDir - CryptDestroyKey PswKey");
  return r;
}

int32_t TDiskKeys::GetPkeyThmbPrint(const void* PublicKeyBlob, uint32_t Size, AnsiString& Id) {
  Id.clear();
  char hex[40];
  DWORD len = sizeof hex;
  const int32_t r = HashData(PublicKeyBlob, Size, u"1.3.14.3.2.26", FOwner.ProviderHandle(), len, hex, 2);
  if (r != 0) return r;
  Id.assign(hex, len);
  return 0;
}

int32_t TDiskKeys::CheckAndAcquireContextDisk(PCCERT_CONTEXT Cert, const String& DiskDir,
                                                     bool bForPasswordChange, uint32_t& dwKeySpec, HCRYPTPROV& hProv,
                                                     String& ContainerName) {
  hProv = 0;
  const CRYPT_BIT_BLOB& key = Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  AnsiString id;
  int32_t r = GetPkeyThmbPrint(key.pbData, key.cbData, id);
  if (r != 0) return r;
  SendCryptDebugText(
      Format(u"CheckAndAcquireContextDisk - try FCryptAcquireContext %s(%s): %s",
             {DiskDir, FOwner.ProviderName(), id}));
  TDiskKeyLoad load{FOwner, Cert, DiskDir, bForPasswordChange, dwKeySpec, hProv, ContainerName};
  const String name = Utf8ToString(id);
  r = load.CheckOneKeyByName(DiskDir, name);
  if (r == 0) return 0;
  // The same path on the removable drives: a key carried on a stick.
  for (const String& folder : RemovableKeyFolders(DiskDir)) {
    const int32_t c = load.CheckOneKeyByName(folder, name);
    if (c == 0) return 0;
    if (c != 91) r = c;
  }
  return r;
}

// ---- removable drives ------------------------------------------------------------------

std::vector<TDiskMount> ReadDiskMounts(const std::string& MountInfoFile, const std::string& SysRoot) {
  std::vector<TDiskMount> mounts;
  std::ifstream in(MountInfoFile);
  if (!in) return mounts;
  const std::vector<std::string> removable = RemovableDevices(SysRoot);
  std::string line;
  while (std::getline(in, line)) {
    // mount id, parent id, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    TDiskMount m;
    m.MountPoint = Utf8ToString(Unescape(point));
    m.Removable = std::find(removable.begin(), removable.end(), dev) != removable.end();
    mounts.push_back(std::move(m));
  }
  return mounts;
}

void SetDiskMountSources(const std::string& MountInfoFile, const std::string& SysRoot) {
  std::lock_guard<std::mutex> g(MountSourceLock());
  MountInfoSource() = MountInfoFile;
  SysRootSource() = SysRoot;
}

std::vector<String> RemovableKeyFolders(const String& Folder) {
  std::vector<String> folders;
  if (Folder.empty() || Folder[0] != u'/') return folders;
  std::string mountInfo, sysRoot;
  {
    std::lock_guard<std::mutex> g(MountSourceLock());
    mountInfo = MountInfoSource().empty() ? "/proc/self/mountinfo" : MountInfoSource();
    sysRoot = SysRootSource().empty() ? "/sys" : SysRootSource();
  }
  const std::vector<TDiskMount> mounts = ReadDiskMounts(mountInfo, sysRoot);
  const String path = TrimDelimiters(Folder);
  // The path below the folder's own mount: the longest mount point it lies under.
  String own, rest;
  for (const TDiskMount& m : mounts) {
    String below;
    const String point = TrimDelimiters(m.MountPoint);
    if (BelowMount(path, point, below) && (own.empty() || point.size() > own.size())) {
      own = point;
      rest = below;
    }
  }
  if (own.empty()) return folders;
  for (const TDiskMount& m : mounts) {
    if (!m.Removable) continue;
    const String point = TrimDelimiters(m.MountPoint);
    String candidate = point == u"/" ? u"/" + rest : (rest.empty() ? point : point + u"/" + rest);
    candidate = AddPathDelimiter(candidate);
    if (TrimDelimiters(candidate) == path) continue;
    if (std::find(folders.begin(), folders.end(), candidate) == folders.end()) folders.push_back(candidate);
  }
  return folders;
}

// ---- a new password -----------------------------------------------------------------
// The key is opened under the old password, written anew under the new one into a folder of
// its own, and the new files take the place of the old ones, which stay in a backup folder
// until both are in place.

namespace {

// A new folder of its own next to the keys: Dir + Prefix + six random characters.
bool MakeFreshFolder(const String& Dir, const char* Prefix, String& Folder) {
  std::string path = Native(AddPathDelimiter(Dir)) + Prefix + "XXXXXX";
  if (!::mkdtemp(path.data())) return false;
  Folder = AddPathDelimiter(Utf8ToString(path));
  return true;
}

// Puts New in the place of Current, Current's bytes going to Backup first. A missing New
// takes Current away (the new keys have no such file). Current is replaced by a rename,
// never deleted before its successor is complete.
bool ReplaceWithBackup(const String& New, const String& Current, const String& Backup) {
  std::vector<uint8_t> bytes;
  bool ok = true;
  if (PathExists(Current)) {
    ok = ReadDiskKeyFile(Current, bytes) && WriteDiskKeyFile(Backup, bytes, true) == 0;
    WipeBytes(bytes);
    if (!ok) return false;
  }
  if (PathExists(New)) {
    ok = ReadDiskKeyFile(New, bytes) && WriteDiskKeyFile(Current, bytes, false) == 0 && PathExists(Current);
    WipeBytes(bytes);
    return ok;
  }
  return !PathExists(Current) || ::unlink(Native(Current).c_str()) == 0;
}

// Puts the backup back in Current's place; a missing backup counts as restored.
bool RestoreFromBackup(const String& Current, const String& Backup) {
  if (!PathExists(Backup)) return true;
  std::vector<uint8_t> bytes;
  const bool ok = ReadDiskKeyFile(Backup, bytes) && WriteDiskKeyFile(Current, bytes, false) == 0;
  WipeBytes(bytes);
  return ok;
}

}  // namespace

int32_t TDiskKeys::SetKeyNewPassword(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad) {
  (void)InLastReq;
  (void)InLastLoad;
  if (!StartsWithKeyword(PubKeyIdent.aContainerNameLocation, u"DISK:")) return kErrPasswordNotSupported;
  // The own certificate: from the public-key objects, else from its file, else the one the
  // wrapper holds.
  PCCERT_CONTEXT cert = nullptr;
  if (FOwner.GetPublicKeyObjects(PubKeyIdent, String(), cert, true) != 0) {
    cert = nullptr;
    if (!PubKeyIdent.aCurrentUserCertificate.empty()) {
      const int32_t r = FOwner.LoadCertFile(PubKeyIdent.aCurrentUserCertificate, cert);
      if (r != 0) return r;
    } else {
      std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
      if (FOwner.FFileUserCert)
        cert = FCertDuplicateCertificateContext(FOwner.FFileUserCert);
      else if (FOwner.FImportedSelfCert)
        cert = FCertDuplicateCertificateContext(FOwner.FImportedSelfCert);
    }
  }
  if (!cert) return kErrNoCurrentCert;
  struct TCertHold {
    PCCERT_CONTEXT C;
    ~TCertHold() { FCertFreeCertificateContext(C); }
  } hold{cert};

  String containerName, diskDir;
  int32_t r = FOwner.GetContainerNameFromCert(cert, PubKeyIdent, true, containerName, diskDir);
  if (r != 0) return r;
  AnsiString id;
  const CRYPT_BIT_BLOB& publicKey = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  r = GetPkeyThmbPrint(publicKey.pbData, publicKey.cbData, id);
  if (r != 0) return r;
  String keyName;
  GetAttribFromEncodedSubject(cert->pCertInfo->Subject.pbData, cert->pCertInfo->Subject.cbData, "2.5.4.3", keyName);

  std::lock_guard<std::recursive_mutex> keyLock(FOwner.CryptoApiKeyOperation);
  HCRYPTPROV hProv = 0;
  uint32_t keySpec = 0;
  r = FOwner.AcquireContextForSign(cert, PubKeyIdent.aContainerNameLocation, diskDir, containerName, hProv, keySpec,
                                   true, false);
  if (r != 0) return r;
  HCRYPTKEY key = 0;
  if (!FCryptGetUserKey(hProv, keySpec, &key)) {
    r = RecordCapiError(u"SetKeyNewPassword - FCryptGetUserKey", kErrCapiZeroError);
    FCryptReleaseContext(hProv, 0);
    return r;
  }

  // The new files go to "new/" (whatever an earlier attempt left there is dropped), the old
  // ones to a backup folder of its own per attempt: one left by an attempt whose restore
  // failed holds the only copy of the old key and is never reused or deleted.
  String newDir, bakDir;
  const String folder = AddPathDelimiter(diskDir);
  newDir = folder + u"new/";
  if (PathExists(newDir)) DeleteFolderTree(newDir);
  if (!MakeFreshFolder(folder, "bak-", bakDir)) {
    r = kErrFileOperation;
  } else {
    r = ExportKeysInDir(hProv, key, true, true, keyName, Utf8ToString(id), newDir);
  }
  bool swapped = false;
  if (r == 0) {
    String newKey, newMaster, curKey, curMaster, bakKey, bakMaster;
    MakeDiskKeyFileNames(newDir, Utf8ToString(id), newKey, newMaster);
    MakeDiskKeyFileNames(folder, Utf8ToString(id), curKey, curMaster);
    MakeDiskKeyFileNames(bakDir, Utf8ToString(id), bakKey, bakMaster);
    swapped = !DiskKeyFaultAt(u"swap .key") && ReplaceWithBackup(newKey, curKey, bakKey) &&
              !DiskKeyFaultAt(u"swap .mk") && ReplaceWithBackup(newMaster, curMaster, bakMaster);
    if (!swapped) {
      r = kErrFileOperation;
      SendCryptDebugText(u"SetKeyNewPassword - the new key files could not take the place of the old ones");
      const bool restored = !DiskKeyFaultAt(u"restore .key") && RestoreFromBackup(curKey, bakKey) &&
                            !DiskKeyFaultAt(u"restore .mk") && RestoreFromBackup(curMaster, bakMaster);
      if (!restored) {
        // The old files stay where they are safe; the folder is named for whoever mends it.
        SendCryptDebugText(u"SetKeyNewPassword - the old key files could not be restored, they are kept in " +
                           bakDir);
        bakDir.clear();
      }
    }
  }
  if (!FCryptDestroyKey(key)) TraceLastError(u"SetKeyNewPassword - FCryptDestroyKey");
  FCryptReleaseContext(hProv, 0);
  if (!newDir.empty()) DeleteFolderTree(newDir);
  if (!bakDir.empty()) DeleteFolderTree(bakDir);
  return r;
}

}  // namespace korvel::signcore
