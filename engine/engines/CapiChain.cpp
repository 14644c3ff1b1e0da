// The engine's CRL operations: a CRL from a file or a buffer into the CRL folder (when
// one is configured) and into the wrapper's issuer store.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace {

// True only for an existing directory. An empty name is refused before stat runs, and any stat
// failure counts as absent.
bool FolderExists(const String& Dir) {
  struct stat st {};
  return !Dir.empty() && ::stat(StringToUtf8(Dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only a regular file passes, so a directory or device name makes IncludeCRL return
// kErrCRLFileNotFound.
bool FileExists(const String& Name) {
  struct stat st {};
  return !Name.empty() && ::stat(StringToUtf8(Name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The next free "crl" + N + ".crl" of the folder.
String NextCRLFileName(const String& Dir) {
  // An index of 0 or below becomes 1: with n = 0 the result is Dir/crl1.crl.
  const int n = GetNextFileIndex(Dir, u"crl*.crl");
  return AddPathDelimiter(Dir) + u"crl" + Utf8ToString(std::to_string(n > 0 ? n : 1)) + u".crl";
}

// Moves a file; across file systems by copy and delete.
bool MoveFileTo(const String& Source, const String& Target) {
  const std::string from = StringToUtf8(Source), to = StringToUtf8(Target);
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  // Only a cross-device failure (EXDEV) falls back to copying. Any other rename error fails at
  // once.
  if (errno != EXDEV) return false;
  if (!CopyFileByStream(Source, Target)) return false;
  // When the source cannot be deleted, the copy is removed, so the CRL is not left in both places.
  if (std::remove(from.c_str()) != 0) {
    std::remove(to.c_str());
    return false;
  }
  return true;
}

}  // namespace

int32_t TCryptoAPI20Engine::IncludeCRL(const char16_t* aCRLFileName) {
  return Guard("IncludeCRL", [&]() -> int32_t {
    // A null name is passed on as an empty String.
    const String file = ExpandZivadRoot(aCRLFileName ? String(aCRLFileName) : String());
    if (!FileExists(file)) return kErrCRLFileNotFound;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    // With folder verification on, the folder must exist before anything is loaded or moved.
    if (pki.aCRLVerifyDir && !FolderExists(pki.aCRLPath)) return kErrNoCRLDir;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    String target = file;
    if (pki.aCRLVerifyDir) {
      // Only a CRL that decodes enters the folder, which every rebuild reads again.
      PCCRL_CONTEXT crl = nullptr;
      // The context only serves as a check and is freed at once. A decode error returns with the
      // file still where it was.
      r = TCryptoAPI20_DLL::CreateCRLContextByFile(file, crl);
      if (r != 0) return r;
      FCertFreeCRLContext(crl);
      target = NextCRLFileName(pki.aCRLPath);
      // The CRL is moved, not copied, so the caller's file is gone afterwards and the store gets
      // the folder path.
      if (!MoveFileTo(file, target)) return kErrCRLFile;
    }
    // Without folder verification, the caller's own path goes to the store unchanged.
    return w->IncludeCRLinCash(target, pki);
  });
}

int32_t TCryptoAPI20Engine::IncludeCRLBuffer(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("IncludeCRLBuffer", [&]() -> int32_t {
    // A zero or negative size is refused here, before the size_t cast further down.
    if (!aData || aDataSize <= 0) return kErrNullOrBadLength;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    if (pki.aCRLVerifyDir && !FolderExists(pki.aCRLPath)) return kErrNoCRLDir;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    if (pki.aCRLVerifyDir) {
      PCCRL_CONTEXT crl = nullptr;
      r = TCryptoAPI20_DLL::CreateCRLContextByBuffer(aData, aDataSize, crl);
      if (r != 0) return r;
      FCertFreeCRLContext(crl);
      // Unlike IncludeCRL, the data is written to a new folder file and the caller's buffer is
      // left as it was. A failed write returns before the store sees the CRL.
      if (!WriteBufferToFile(NextCRLFileName(pki.aCRLPath).c_str(), aData, static_cast<size_t>(aDataSize))) return kErrCRLFile;
    }
    return w->IncludeCRLBuffer(aData, aDataSize, pki);
  });
}

// There is no folder check and no decode check: the buffer goes straight to the wrapper's store
// and nothing is written to disk.
int32_t TCryptoAPI20Engine::IncludeCRLCacheOnly(int32_t, const void* aData, int32_t aDataSize) {
  // The trace name keeps its Cyrillic "с" (U+0441) after "Ca".
  return Guard("IncludeCRLCa\xD1\x81heOnly", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return kErrNullOrBadLength;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    return w->IncludeCRLBuffer(aData, aDataSize, pki);
  });
}

}  // namespace korvel::signcore
