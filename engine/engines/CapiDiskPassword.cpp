// A new password for the own key kept in a folder: the key is opened under the old
// password, written anew under the new one into a folder of its own, and the new files
// take the place of the old ones, which stay in a backup folder until both are in place.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "engine/engines/CapiDiskKeys.h"
#include "engine/binding/CapiErrors.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnFiles.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/engines/ce_capi2.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

std::string Native(const String& Name) { return StringToUtf8(Name); }

bool FileExists(const String& Name) {
  struct stat st {};
  return ::lstat(Native(Name).c_str(), &st) == 0;
}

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
  if (FileExists(Current)) {
    ok = ReadDiskKeyFile(Current, bytes) && WriteDiskKeyFile(Backup, bytes, true) == 0;
    WipeBytes(bytes);
    if (!ok) return false;
  }
  if (FileExists(New)) {
    ok = ReadDiskKeyFile(New, bytes) && WriteDiskKeyFile(Current, bytes, false) == 0 && FileExists(Current);
    WipeBytes(bytes);
    return ok;
  }
  return !FileExists(Current) || ::unlink(Native(Current).c_str()) == 0;
}

// Puts the backup back in Current's place; a missing backup counts as restored.
bool RestoreFromBackup(const String& Current, const String& Backup) {
  if (!FileExists(Backup)) return true;
  std::vector<uint8_t> bytes;
  const bool ok = ReadDiskKeyFile(Backup, bytes) && WriteDiskKeyFile(Current, bytes, false) == 0;
  WipeBytes(bytes);
  return ok;
}

}  // namespace

int32_t TCryptoAPI20_DLL::SetKeyNewPassword(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                            int32_t InLastLoad) {
  (void)InLastReq;
  (void)InLastLoad;
  if (!StartsWithKeyword(PubKeyIdent.aContainerNameLocation, u"DISK:")) return 98;
  // The own certificate: from the public-key objects, else from its file, else the one the
  // wrapper holds.
  PCCERT_CONTEXT cert = nullptr;
  if (GetPublicKeyObjects(PubKeyIdent, String(), cert, true) != 0) {
    cert = nullptr;
    if (!PubKeyIdent.aCurrentUserCertificate.empty()) {
      const int32_t r = LoadCertFile(PubKeyIdent.aCurrentUserCertificate, cert);
      if (r != 0) return r;
    } else {
      std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
      if (FFileUserCert)
        cert = FCertDuplicateCertificateContext(FFileUserCert);
      else if (FImportedSelfCert)
        cert = FCertDuplicateCertificateContext(FImportedSelfCert);
    }
  }
  if (!cert) return 24;
  struct TCertHold {
    PCCERT_CONTEXT C;
    ~TCertHold() { FCertFreeCertificateContext(C); }
  } hold{cert};

  String containerName, diskDir;
  int32_t r = GetContainerNameFromCert(cert, PubKeyIdent, true, containerName, diskDir);
  if (r != 0) return r;
  AnsiString id;
  const CRYPT_BIT_BLOB& publicKey = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  r = GetPkeyThmbPrint(publicKey.pbData, publicKey.cbData, id);
  if (r != 0) return r;
  String keyName;
  GetAttribFromEncodedSubject(cert->pCertInfo->Subject.pbData, cert->pCertInfo->Subject.cbData, "2.5.4.3", keyName);

  std::lock_guard<std::recursive_mutex> keyLock(CryptoApiKeyOperation);
  HCRYPTPROV hProv = 0;
  uint32_t keySpec = 0;
  r = AcquireContextForSign(cert, PubKeyIdent.aContainerNameLocation, diskDir, containerName, hProv, keySpec, true,
                            false);
  if (r != 0) return r;
  HCRYPTKEY key = 0;
  if (!FCryptGetUserKey(hProv, keySpec, &key)) {
    r = RecordCapiError(u"SetKeyNewPassword - FCryptGetUserKey", 81);
    FCryptReleaseContext(hProv, 0);
    return r;
  }

  // The new files go to "new/" (whatever an earlier attempt left there is dropped), the old
  // ones to a backup folder of its own per attempt: one left by an attempt whose restore
  // failed holds the only copy of the old key and is never reused or deleted.
  String newDir, bakDir;
  const String folder = AddPathDelimiter(diskDir);
  newDir = folder + u"new/";
  if (FileExists(newDir)) DeleteFolderTree(newDir);
  if (!MakeFreshFolder(folder, "bak-", bakDir)) {
    r = 6;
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
      r = 6;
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

int32_t TCryptoAPI20Engine::ExportSetKeyNewPassword(int32_t aDataType, const void* aParamData, int32_t aParamDataSize,
                                                    int32_t aFlags, void* aData, int32_t& aDataSize) {
  (void)aDataType;
  (void)aParamData;
  (void)aParamDataSize;
  (void)aFlags;
  (void)aData;
  (void)aDataSize;
  return Guard("ExportProvVersion", [&]() -> int32_t {
    if (platform::Trim(GetParamValue(21)).empty()) return 20;
    TCryptoAPI20_DLL* wrapper = nullptr;
    const int32_t r = GetCryptoAPI(true, wrapper, false);
    if (r != 0) return r;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    return wrapper->SetKeyNewPassword(ident, wrapper->LastReq, wrapper->LastLoad);
  });
}

}  // namespace korvel::signcore
