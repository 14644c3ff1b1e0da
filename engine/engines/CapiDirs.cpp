// The engine's certificate folders: the layout a new installation gets (the user's
// certificate in place, CA certificates numbered in the CA folder), unique file names, and
// the dumps that refill the folders from the stores after a remote key generation.
#include <sys/stat.h>

#include <string>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiPem.h"
#include "engine/wrapper/CapiReports.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/runtime/QnSysTools.h"
#include "engine/runtime/StrPair.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"

namespace korvel::signcore {

namespace {

bool PathExists(const String& Path) {
  struct stat st{};
  return ::lstat(StringToUtf8(Path).c_str(), &st) == 0;
}

bool IsFolder(const String& Path) {
  struct stat st{};
  return ::stat(StringToUtf8(Path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

String Number(long long N) { return Utf8ToString(std::to_string(N)); }

// The folder parameters' keywords: "ROOT" and "MY" name system stores, not folders.
bool IsKeyword(const String& Value, const char16_t* Keyword) { return UpperCaseText(Value) == Keyword; }

// The certificate's name in a folder: its UID, or Fallback when it has none or when the UID
// is no plain file name (a correspondent's certificate must not name a path).
String CertFileName(PCCERT_CONTEXT Cert, const String& UIDLocation, const String& Fallback) {
  String uid;
  TCryptoAPI20_DLL::GetUIDFromCertContext(Cert, UIDLocation, uid);
  if (uid.empty()) return Fallback;
  if (!IsPlainFileNamePart(uid)) {
    SendCryptDebugText(u"SaveCertificatesFromStore - UID is no file name: " + uid);
    return Fallback;
  }
  return uid;
}

bool WritePem(const String& FileName, const AnsiString& Pem) {
  return WriteBufferToFile(FileName.c_str(), Pem.data(), Pem.size());
}

}  // namespace

// ---- the engine's folder layout

int32_t TCryptoAPI20Engine::CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) {
  return Guard("CreateDirStructure", [&]() -> int32_t {
    const String userCert = ExpandZivadRoot(GetParamValue(2));
    const String caParam = GetParamValue(3), abParam = GetParamValue(4);
    const bool caIsRoot = IsKeyword(caParam, u"ROOT"), abIsMY = IsKeyword(abParam, u"MY");
    const String caDir = AddPathDelimiter(ExpandZivadRoot(caParam));
    const String abDir = AddPathDelimiter(ExpandZivadRoot(abParam));
    TStringList caFiles;
    if (CaCertificates && *CaCertificates) DecodeUIDsList(CaCertificates, &caFiles);

    const String self = selfcert ? ExpandRootMacro(selfcert) : String();
    if (self.empty() || !systools::FileExists(self)) return 6;
    if (!userCert.empty() && userCert != self) {
      const String folder = systools::ExtractFilePath(userCert);
      if (!folder.empty()) ForceFolders(folder);
      if (!CopyFileByStream(self, userCert)) return 6;
    }
    if (!caIsRoot && !caDir.empty()) ForceFolders(caDir);
    if (!abIsMY && !abDir.empty()) ForceFolders(abDir);
    if (!abIsMY && (abDir.empty() || !IsFolder(abDir))) return 6;
    if (caIsRoot) return 0;
    if (caDir.empty() || !IsFolder(caDir)) return 6;
    for (int32_t i = 0; i < caFiles.Count(); ++i) {
      const String source = ExpandRootMacro(caFiles.Strings(i));
      const int n = GetNextFileIndex(caDir, u"ca*.cer");
      const String target = caDir + u"ca" + Number(n > 0 ? n : 1) + u".cer";
      if (source.empty() || !CopyFileByStream(source, target)) return 6;
      SendCryptDebugText(u"CreateDirStructure - " + source + u" -> " + target);
    }
    return 0;
  });
}

String FirstFreeFileName(const String& Folder, const String& Name) {
  const String dir = AddPathDelimiter(Folder);
  if (!PathExists(dir + Name)) return Name;
  const size_t dot = Name.rfind(u'.');
  const String base = dot == String::npos ? Name : Name.substr(0, dot);
  const String ext = dot == String::npos ? String() : Name.substr(dot);
  for (long long n = 0; n < INT32_MAX; ++n) {
    const String candidate = base + Number(n) + ext;
    if (!PathExists(dir + candidate)) return candidate;
  }
  return String();
}

int32_t TCryptoAPI20Engine::MakeUniqueFileName(const String& Folder, String& Name) {
  try {
    const String free = FirstFreeFileName(Folder, Name);
    if (free.empty()) return 6;
    Name = free;
    return 0;
  } catch (...) {
    RecordException("MakeUniqueFileName");
    return 6;
  }
}

// ---- dumps of the stores

void TCryptoAPI20_DLL::SaveCertificatesFromStore(HCERTSTORE Store, const String& DestDir, const String& TraceName,
                                                 bool bNamesOnly, const String& UIDLocation) {
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  if (bNamesOnly) {
    TraceStoreNames(Store, TraceName);
    return;
  }
  SendCryptDebugText(Format(u"SaveCertificatesFromStore - %s, Store=%x ", {TraceName, reinterpret_cast<uintptr_t>(Store)}));
  if (!Store) return;
  long long counter = 1;
  for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(Store, nullptr); c; c = FCertEnumCertificatesInStore(Store, c)) {
    const String name = CertFileName(c, UIDLocation, u"cer" + Number(counter));
    AnsiString pem;
    CertToPEM(c, pem);
    if (DestDir.empty()) {
      // The text up to its NUL.
      SendCryptDebugText(Format(u"SaveCertificatesFromStore - %s: %s", {name, Utf8ToString(pem.c_str())}));
      ++counter;
    } else if (WritePem(AddPathDelimiter(DestDir) + name + u".cer", pem)) {
      ++counter;
    }
  }
}

void TCryptoAPI20_DLL::SaveAbonentsCertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
  const String dir = PubKeyIdent.aAbonentCertPath;
  if (dir.empty() || IsKeyword(dir, u"MY")) return;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  if (FFileUserCert) {
    AnsiString pem;
    CertToPEM(FFileUserCert, pem);
    WritePem(AddPathDelimiter(dir) + CertFileName(FFileUserCert, PubKeyIdent.aUIDLocation, u"cer0") + u".cer", pem);
  }
  SaveCertificatesFromStore(FLocalStore, dir, u"Abonents", false, PubKeyIdent.aUIDLocation);
}

void TCryptoAPI20_DLL::SaveCACertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
  const String dir = PubKeyIdent.aCACertificate;
  if (dir.empty() || IsKeyword(dir, u"ROOT")) return;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  // The trusted roots and the CA certificates of the issuer store, each once: intermediate
  // CAs live only in the issuer store and must come back with the next start too.
  HCERTSTORE all = OpenMemoryStore();
  if (!all) {
    RecordCapiError(u"SaveCACertificatesToDisk - FCertOpenStore", 81);
    return;
  }
  for (HCERTSTORE source : {FRootStore, FIssuerCertificateStore}) {
    if (!source) continue;
    for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(source, nullptr); c;
         c = FCertEnumCertificatesInStore(source, c))
      FCertAddCertificateContextToStore(all, c, wincrypt::CERT_STORE_ADD_NEW, nullptr);
  }
  SaveCertificatesFromStore(all, dir, u"CA", false, u"SN");
  FCertCloseStore(all, 0);
}

void TCryptoAPI20_DLL::SaveCRLsToDisk(const String& DestPath) {
  if (!FCertEnumCRLsInStore || DestPath.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  if (!FIssuerCertificateStore) return;
  // The engine keeps its CRLs in the issuer store; the folder's loader reads "*.crl".
  for (PCCRL_CONTEXT crl = FCertEnumCRLsInStore(FIssuerCertificateStore, nullptr); crl;
       crl = FCertEnumCRLsInStore(FIssuerCertificateStore, crl)) {
    AnsiString pem;
    CRLToPEM(crl, pem);
    const int n = GetNextFileIndex(DestPath, u"crl*.crl");
    const String file = AddPathDelimiter(DestPath) + u"crl" + Number(n > 0 ? n : 1) + u".crl";
    if (!WritePem(file, pem)) SendCryptDebugText(u"SaveCRLsToDisk - not written: " + file);
  }
}

}  // namespace korvel::signcore
