// The dumps that refill the engine's certificate folders from the stores after a remote key
// generation, the check of a name written into a folder, and the first free file name there.
#include "engine/wrapper/EngineFolders.h"

#include <sys/stat.h>

#include <string>

#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiPem.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/runtime/QnSysTools.h"
#include "engine/wrapper/CapiReports.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextCodec.h"

namespace korvel::signcore {

namespace {

bool PathExists(const String& Path) {
  struct stat st {};
  return ::lstat(StringToUtf8(Path).c_str(), &st) == 0;
}

String Number(long long N) { return Utf8ToString(std::to_string(N)); }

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

bool IsFolderKeyword(const String& Value, const char16_t* Keyword) { return UpperCaseText(Value) == Keyword; }

bool IsPlainFileNamePart(const String& Text) {
  if (Text.empty() || Text == u"." || Text == u"..") return false;
  for (char16_t c : Text)
    if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
  // A lone surrogate has no UTF-8 form of its own: two such names would reach one file.
  return platform::Utf16ToUtf8Strict(Text).has_value();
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

// ---- dumps of the stores

void TEngineFolders::SaveCertificatesFromStore(HCERTSTORE Store, const String& DestDir, const String& TraceName,
                                               bool bNamesOnly, const String& UIDLocation) {
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  if (bNamesOnly) {
    FOwner.TraceStoreNames(Store, TraceName);
    return;
  }
  SendCryptDebugText(
      Format(u"SaveCertificatesFromStore - %s, Store=%x ", {TraceName, reinterpret_cast<uintptr_t>(Store)}));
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

void TEngineFolders::SaveAbonentsCertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
  const String dir = PubKeyIdent.aAbonentCertPath;
  if (dir.empty() || IsFolderKeyword(dir, u"MY")) return;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  if (PCCERT_CONTEXT own = FOwner.FileUserCert()) {
    AnsiString pem;
    CertToPEM(own, pem);
    WritePem(AddPathDelimiter(dir) + CertFileName(own, PubKeyIdent.aUIDLocation, u"cer0") + u".cer", pem);
  }
  SaveCertificatesFromStore(FOwner.LocalStore(), dir, u"Abonents", false, PubKeyIdent.aUIDLocation);
}

void TEngineFolders::SaveCACertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent) {
  const String dir = PubKeyIdent.aCACertificate;
  if (dir.empty() || IsFolderKeyword(dir, u"ROOT")) return;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  // The trusted roots and the CA certificates of the issuer store, each once: intermediate
  // CAs live only in the issuer store and must come back with the next start too.
  HCERTSTORE all = FOwner.OpenMemoryStore();
  if (!all) {
    RecordCapiError(u"SaveCACertificatesToDisk - FCertOpenStore", kErrCapiZeroError);
    return;
  }
  for (HCERTSTORE source : {FOwner.RootStore(), FOwner.IssuerCertificateStore()}) {
    if (!source) continue;
    for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(source, nullptr); c;
         c = FCertEnumCertificatesInStore(source, c))
      FCertAddCertificateContextToStore(all, c, wincrypt::CERT_STORE_ADD_NEW, nullptr);
  }
  SaveCertificatesFromStore(all, dir, u"CA", false, u"SN");
  FCertCloseStore(all, 0);
}

void TEngineFolders::SaveCRLsToDisk(const String& DestPath) {
  if (!FCertEnumCRLsInStore || DestPath.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  HCERTSTORE issuers = FOwner.IssuerCertificateStore();
  if (!issuers) return;
  // The engine keeps its CRLs in the issuer store; the folder's loader reads "*.crl".
  for (PCCRL_CONTEXT crl = FCertEnumCRLsInStore(issuers, nullptr); crl; crl = FCertEnumCRLsInStore(issuers, crl)) {
    AnsiString pem;
    CRLToPEM(crl, pem);
    const int n = GetNextFileIndex(DestPath, u"crl*.crl");
    const String file = AddPathDelimiter(DestPath) + u"crl" + Number(n > 0 ? n : 1) + u".crl";
    if (!WritePem(file, pem)) SendCryptDebugText(u"SaveCRLsToDisk - not written: " + file);
  }
}

}  // namespace korvel::signcore
