// The engine's include handlers: correspondent and CA certificates saved into the
// configured folders and included into the wrapper's stores, older files of a
// correspondent put aside, the own key deleted and a certificate installed with its key.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine/wrapper/CapiReports.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/StoreUtils.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

bool IsFile(const String& Path) {
  struct stat st {};
  return !Path.empty() && ::stat(StringToUtf8(Path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const String& Path) {
  struct stat st {};
  return !Path.empty() && ::stat(StringToUtf8(Path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFileName(const String& Path) { return ::unlink(StringToUtf8(Path).c_str()) == 0; }

// The name part of a file name given with a folder of either system.
String NamePart(const String& FileName) {
  const size_t slash = FileName.find_last_of(u"/\\");
  return slash == String::npos ? FileName : FileName.substr(slash + 1);
}

bool EndsWithText(const String& Text, const String& Tail) {
  return Text.size() >= Tail.size() && SameText(Text.substr(Text.size() - Tail.size()), Tail);
}

// Moves every certificate file of the folder with exactly that UID, other than Target, to
// the same name with ".old" in place of its extension (an earlier ".old" file goes first).
void RenameOldCertFiles(const String& Folder, const String& UID, const String& Target, const String& UIDLocation) {
  std::vector<String> files;
  FindFilesByExt(Folder, u"cer", files, false);
  for (const String& file : files) {
    if (SameText(file, Target)) continue;
    String uid;
    if (TCryptoAPI20_DLL::GetUIDFromCertFile(file, UIDLocation, uid) != 0 || uid != UID) continue;
    const String old = file.substr(0, file.size() - 4) + u".old";
    if (IsFile(old)) DeleteFileName(old);
    if (std::rename(StringToUtf8(file).c_str(), StringToUtf8(old).c_str()) == 0)
      SendCryptDebugText(u"RenameOldCertFiles - " + file + u" -> " + old);
    else
      SendCryptDebugText(u"RenameOldCertFiles - rename failed: " + file);
  }
}

// The own certificate's UID; 31 when it has none.
int32_t OwnUID(TCryptoAPI20Engine& Engine, String& UID) {
  const int32_t r = OwnCertificateUID(Engine, UID);
  if (r != 0) return r;
  return UID.empty() ? 31 : 0;
}

}  // namespace

// ---- the engine: saving and including certificate bodies ------------------------------

int32_t TCryptoAPI20Engine::InternalSavePublicKeyBuffer(const char16_t* Dir, const void* Buffer, bool bKeepName,
                                                        String& FileName, const String& SourceName, int32_t Size) {
  return Guard("InternalSavePublicKeyBuffer", [&]() -> int32_t {
    if (!Buffer || Size <= 0) return kErrNullOrBadLength;
    const String dir = Dir ? String(Dir) : String();
    // Without a folder the name would land in the working folder.
    if (dir.empty()) return kErrNullOrBadLength;
    const String folder = AddPathDelimiter(dir);
    String name = bKeepName ? NamePart(FileName) : NamePart(SourceName);
    if (!IsPlainFileNamePart(name)) return kErrNullOrBadLength;
    if (!bKeepName && EndsWithText(name, u"req")) name = FirstFreeFileName(folder, name);
    FileName = folder + name;
    if (!WriteBufferToFile(FileName.c_str(), Buffer, static_cast<size_t>(Size))) return kErrCertWrite;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::InternalIncludePKBuffer(const char16_t* Dir, const void* CertBuffer, bool bFlag,
                                                    bool bNoVerify, const String& SourceName, int32_t CertLen) {
  // No guard of its own: an exception is recorded under the operation that called it.
  if (!CertBuffer || CertLen <= 0) return kErrNullOrBadLength;
  TPubKeyIdentifiers P;
  InitPubKeyIdent(P, !bNoVerify, 0);
  TCryptoAPI20_DLL* w = nullptr;
  int32_t r = GetCryptoAPI(true, w, bFlag);
  if (r != 0) return r;
  if (!w) return kErrNotLoaded;
  const String dir = Dir ? String(Dir) : String();
  if (UpperCaseText(platform::Trim(GetParamValue(4))) == u"MY" || SourceName.empty() || dir.empty())
    return w->IncludeCertificateBuffer(CertBuffer, CertLen, P);

  // Every refusal comes before a file is written.
  if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
  String uid;
  r = TCryptoAPI20_DLL::GetUIDFromCertBuffer(CertBuffer, CertLen, P.aUIDLocation, uid);
  if (r != 0) return r;
  if (uid.empty()) return kErrUIDNotInCert;
  if (uid == GetParamValue(1)) return kErrOwnUIDInPackage;
  const String folder = AddPathDelimiter(dir);
  String name = NamePart(SourceName);
  if (!IsPlainFileNamePart(name)) return kErrNullOrBadLength;
  // A file of that name stays until the new certificate is in.
  if (EndsWithText(name, u".cer")) name = FirstFreeFileName(folder, name);
  String fileName = name;
  r = InternalSavePublicKeyBuffer(dir.c_str(), CertBuffer, true, fileName, SourceName, CertLen);
  if (r != 0) return r;
  if (!IsFile(fileName)) return kErrCertRead;
  r = InternalIncludePublicKey(fileName);
  if (r != 0) {
    DeleteFileName(fileName);
    return r;
  }
  if (!IsFile(fileName)) return kErrFileOperation;
  RenameOldCertFiles(folder, uid, fileName, P.aUIDLocation);
  return 0;
}

int32_t TCryptoAPI20Engine::InternalIncludeCAKeyBuffer(const void* CertBuffer, int32_t Size, bool bFlag,
                                                       bool bSkipInstallRoot, const String& SourceName) {
  return Guard("InternalIncludeCAKeyBuffer", [&]() -> int32_t {
    if (!CertBuffer || Size <= 0) return kErrNullOrBadLength;
    TPubKeyIdentifiers P;
    InitPubKeyIdent(P, true, 0);
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, bFlag);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    if (TCryptoAPI20_DLL::IsRootCACertificate(CertBuffer, Size)) {
      const String caDir = ExpandZivadRoot(GetParamValue(3));
      if (UpperCaseText(platform::Trim(GetParamValue(3))) != u"ROOT" && !SourceName.empty() && !caDir.empty()) {
        String fileName;
        r = InternalSavePublicKeyBuffer(caDir.c_str(), CertBuffer, false, fileName, SourceName, Size);
        if (r != 0) return r;
      }
    } else {
      const String abDir = ExpandZivadRoot(GetParamValue(4));
      const String dir = abDir.empty() || UpperCaseText(abDir) == u"MY" ? abDir : AddPathDelimiter(abDir);
      r = InternalIncludePKBuffer(dir.c_str(), CertBuffer, bFlag, false, SourceName, Size);
      SendCryptDebugText(Format(u"InternalIncludeCAKeyBuffer - InternalIncludePKBuffer Result=%d", {r}));
    }
    return w->IncludeNewRootCACertInRootStore(P, CertBuffer, Size, bSkipInstallRoot);
  });
}

// ---- the engine: import handlers and exports ------------------------------------------

int32_t TCryptoAPI20Engine::InternalIncludePublicKey(const String& aFileName) {
  // No guard of its own: an exception is recorded under the operation that called it.
  if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
  TCryptoAPI20_DLL* w = nullptr;
  const int32_t r = GetCryptoAPI(true, w, false);
  if (r != 0) return r;
  if (!w) return kErrNotLoaded;
  if (!IsFile(aFileName)) return kErrCertRead;
  TPubKeyIdentifiers P;
  InitPubKeyIdent(P, true, 0);
  for (int32_t i = 0; i <= 9; ++i)
    SendCryptDebugText(Format(u"InternalIncludePublicKey - Param[%d]=%s", {i, GetParamValue(i)}));
  return w->IncludeCertificate(aFileName, P);
}

int32_t TCryptoAPI20Engine::IncludePKBuffer(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("IncludePKBuffer", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return kErrNullOrBadLength;
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    String uid;
    const int32_t r = TCryptoAPI20_DLL::GetUIDFromCertBuffer(aData, aDataSize, GetLocationOID(GetParamValue(21)), uid);
    if (r != 0) return r;
    if (!IsPlainFileNamePart(uid)) return kErrUIDNotInCert;
    const String abDir = ExpandZivadRoot(GetParamValue(4));
    const String dir = abDir.empty() || UpperCaseText(abDir) == u"MY" ? abDir : AddPathDelimiter(abDir);
    return InternalIncludePKBuffer(dir.c_str(), aData, false, false, uid + u".cer", aDataSize);
  });
}

int32_t TCryptoAPI20Engine::IncludeCABuffer(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("IncludeCABuffer", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return kErrNullOrBadLength;
    // The serial is read through the CryptoAPI functions, which binding the wrapper loads:
    // this may be the engine's first call.
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    String serial;
    r = TCryptoAPI20_DLL::GetUIDFromCertBuffer(aData, aDataSize, u"SN", serial);
    if (r != 0) return r;
    if (!IsPlainFileNamePart(serial)) return kErrUIDNotInCert;
    return InternalIncludeCAKeyBuffer(aData, aDataSize, false, false, serial + u".cer");
  });
}

int32_t TCryptoAPI20Engine::IncludeCAFile(int32_t aFlags, const char16_t* aFileName) {
  return Guard("IncludeCAFile", [&]() -> int32_t {
    const String file = ExpandZivadRoot(aFileName ? String(aFileName) : String());
    std::vector<uint8_t> bytes;
    if (file.empty() || !ReadFileToBytes(file.c_str(), bytes)) return kErrCertRead;
    return IncludeCABuffer(aFlags, bytes.data(), static_cast<int32_t>(bytes.size()));
  });
}

int32_t TCryptoAPI20Engine::IncludePKBufferCashOnly(int32_t aFlags, const void* aData, int32_t aDataSize) {
  return Guard("IncludePKBufferCashOnly", [&]() -> int32_t {
    return InternalIncludePKBuffer(nullptr, aData, (aFlags & 1) != 0, false, String(), aDataSize);
  });
}

int32_t TCryptoAPI20Engine::IncludeCAKeyBuffer(int32_t aFlags, const void* aData, int32_t aDataSize) {
  return Guard("IncludeCAKeyBuffer", [&]() -> int32_t {
    return InternalIncludeCAKeyBuffer(aData, aDataSize, false, aFlags == 1, String());
  });
}

int32_t TCryptoAPI20Engine::IncludeCertPkcs7Start(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("IncludeCertPkcs7Start", [&]() -> int32_t {
    return InternalIncludePKBuffer(nullptr, aData, true, true, String(), aDataSize);
  });
}

int32_t TCryptoAPI20Engine::IncludeCACertPkcs7Start(int32_t aFlags, const void* aData, int32_t aDataSize) {
  return Guard("IncludeCACertPkcs7Start", [&]() -> int32_t {
    return InternalIncludeCAKeyBuffer(aData, aDataSize, true, aFlags == 1, String());
  });
}

int32_t TCryptoAPI20Engine::DeleteSelfKey(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("DeleteSelfKey", [&]() -> int32_t {
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    TPubKeyIdentifiers P;
    InitPubKeyIdent(P, true, 0);
    return w->DeleteSelfKey(P, FDelKeyRequestFunc, aData, aDataSize, w->LastReq, w->LastLoad);
  });
}

int32_t TCryptoAPI20Engine::InstallCert(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("InstallCert", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    if (!aData || aDataSize <= 0) return kErrNullOrBadLength;
    PCCERT_CONTEXT cert = nullptr;
    r = CreateCertContextByBuffer(aData, static_cast<DWORD>(aDataSize), cert);
    if (r != 0) return r;
    bool installed = false;
    r = w->InstallCertAndKeyContext(cert, installed);
    FreeCert(cert);
    return r;
  });
}

int32_t TCryptoAPI20Engine::IncludePublicKey(const char16_t* aFileName) {
  return Guard("IncludePublicKey", [&]() -> int32_t {
    SendCryptDebugText(u"Include PKey - start");
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    const String source = ExpandZivadRoot(aFileName ? String(aFileName) : String());
    if (!IsFile(source)) return kErrCertRead;
    const String location = GetLocationOID(GetParamValue(21));
    String uid;
    r = TCryptoAPI20_DLL::GetUIDFromCertFile(source, location, uid);
    if (r != 0) return r;
    if (!IsPlainFileNamePart(uid)) return kErrUIDNotInCert;
    String target = source, folder;
    const String abDir = ExpandZivadRoot(GetParamValue(4));
    const bool copy = UpperCaseText(platform::Trim(abDir)) != u"MY";
    if (copy) {
      if (abDir.empty()) return kErrFileOperation;
      folder = AddPathDelimiter(abDir);
      target = folder + FirstFreeFileName(folder, uid + u".cer");
      if (!CopyFileByStream(source, target)) return kErrCertWrite;
      if (!IsFile(target)) return kErrFileOperation;
    }
    r = InternalIncludePublicKey(target);
    if (r != 0) {
      if (copy) DeleteFileName(target);
      return r;
    }
    // The older files of the correspondent go only once the new certificate is in.
    if (copy) RenameOldCertFiles(folder, uid, target, location);
    return 0;
  });
}

int32_t TCryptoAPI20Engine::UpdateCertificateCash(const char16_t* aUID) {
  return Guard("UpdateCertificateCash", [&]() -> int32_t {
    const String uid = aUID ? String(aUID) : String();
    if (uid.empty() || platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    String own;
    r = OwnUID(*this, own);
    if (r != 0) return r;
    if (uid == own) {
      ResetAllKeys();
      return 0;
    }
    const String abDir = ExpandZivadRoot(GetParamValue(4));
    if (UpperCaseText(platform::Trim(abDir)) == u"MY") return 0;
    if (!IsFolder(abDir)) return kErrFileOperation;
    const String folder = AddPathDelimiter(abDir);
    const String location = GetLocationOID(GetParamValue(21));
    if (IsPlainFileNamePart(uid)) {
      const String named = folder + uid + u".cer";
      String value;
      if (IsFile(named) && TCryptoAPI20_DLL::GetUIDFromCertFile(named, location, value) == 0 && value == uid)
        return InternalIncludePublicKey(named);
    }
    std::vector<String> files;
    FindFilesByExt(abDir, u"cer", files, false);
    for (const String& file : files) {
      String value;
      if (TCryptoAPI20_DLL::GetUIDFromCertFile(file, location, value) == 0 && value == uid)
        return InternalIncludePublicKey(file);
    }
    return kErrBadUID;
  });
}

int32_t TCryptoAPI20Engine::RemoveCertificate(const char16_t* UID) {
  return Guard("RemoveCertificate", [&]() -> int32_t {
    if (!UID || !*UID) return kErrNullOrBadLength;
    const String uid(UID);
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    String own;
    r = OwnUID(*this, own);
    if (r != 0) return r;
    if (UpperCaseText(GetParamValue(22)) != u"CCERT" && uid == own) return kErrCannotRemoveOwnCert;
    const String location = GetLocationOID(GetParamValue(21));
    const String abDir = ExpandZivadRoot(GetParamValue(4));
    if (!abDir.empty() && UpperCaseText(platform::Trim(abDir)) != u"MY") {
      std::vector<String> files;
      FindFilesByExt(abDir, u"cer", files, false);
      for (const String& file : files) {
        String value;
        if (TCryptoAPI20_DLL::GetUIDFromCertFile(file, location, value) != 0 || value != uid) continue;
        if (!DeleteFileName(file)) {
          SendCryptDebugText(u"RemoveCertificate - the file cannot be deleted: " + file);
          return kErrFileOperation;
        }
      }
    }
    return w->RemoveAbonentFromStore(uid, location);
  });
}

}  // namespace korvel::signcore
