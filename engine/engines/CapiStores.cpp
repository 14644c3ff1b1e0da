// Certificate stores and installation: correspondent and CA certificates entering and
// leaving the wrapper's stores and the configured folders, the own certificate written into
// its key container, the own key container deleted after the client's confirmation, and
// the include handlers of the engine built on them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/binding/CapiErrors.h"
#include "engine/wrapper/CapiReports.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/engines/ce_capi2.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

bool SameText(const String& a, const String& b) { return UpperCaseText(a) == UpperCaseText(b); }

void FreeCert(PCCERT_CONTEXT& Cert) {
  if (Cert) FCertFreeCertificateContext(Cert);
  Cert = nullptr;
}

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

bool SameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded &&
         std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// The own certificate's UID; 31 when it has none.
int32_t OwnUID(TCryptoAPI20Engine& Engine, String& UID) {
  const int32_t r = OwnCertificateUID(Engine, UID);
  if (r != 0) return r;
  return UID.empty() ? 31 : 0;
}

}  // namespace

// ---- the wrapper ----------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::GetDerCertificateByBuffer(const void* CertBuffer, int32_t CertBufferSize, void* DerBuffer,
                                                    int32_t& DerBufferSize) {
  if (!CertBuffer || CertBufferSize <= 0) return 23;
  PCCERT_CONTEXT cert = nullptr;
  const int32_t r = CreateCertContextByBuffer(CertBuffer, static_cast<DWORD>(CertBufferSize), cert);
  if (r != 0) return r;
  const int32_t need = static_cast<int32_t>(cert->cbCertEncoded);
  if (DerBuffer && DerBufferSize < need) {
    DerBufferSize = need;
    FreeCert(cert);
    return 5;
  }
  if (DerBuffer) std::memcpy(DerBuffer, cert->pbCertEncoded, cert->cbCertEncoded);
  DerBufferSize = need;
  FreeCert(cert);
  return 0;
}

int32_t TCryptoAPI20_DLL::IncludeCertificateContext(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& P) {
  if (!Cert) return 23;
  String uid;
  GetUIDFromCertContext(Cert, P.aUIDLocation, uid);
  SendCryptDebugText(u"IncludeCertificateContext - Start " + uid);
  // Without a UID the store look-up would match certificates that lack the attribute.
  if (uid.empty()) return 31;
  // The stores are built now when they can be, so that the certificate replaces the UID's
  // certificates read from the folder; otherwise it waits for them.
  if (!FLocalStore && InitPublicKeyObjects(P, false) != 0)
    SendCryptDebugText(u"IncludeCertificateContext - the stores cannot be built yet");
  const bool check = FVerifyCertificate && P.aVerifyCertOnSign;
  const bool hadStore = FLocalStore != nullptr;
  // The UID's certificates before, to put back when the new one fails its check.
  std::vector<PCCERT_CONTEXT> previous;
  const auto freePrevious = [&previous]() {
    for (PCCERT_CONTEXT& c : previous) FreeCert(c);
    previous.clear();
  };
  if (FLocalStore) {
    if (check && P.aVerifyCert) {
      for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(FLocalStore, nullptr); c;
           c = FCertEnumCertificatesInStore(FLocalStore, c)) {
        String value;
        GetUIDFromCertContext(c, P.aUIDLocation, value);
        if (value == uid && !SameEncoding(c, Cert)) previous.push_back(FCertDuplicateCertificateContext(c));
      }
    }
    if (!FCertAddCertificateContextToStore(FLocalStore, Cert, wincrypt::CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      freePrevious();
      return RecordCapiError(u"IncludeCertificateContext - FCertAddCertificateContextToStore", 81);
    }
    int32_t r = InternalRemoveAbonentFromStore(uid, P.aUIDLocation, nullptr);
    if (r == 0 &&
        !FCertAddCertificateContextToStore(FLocalStore, Cert, wincrypt::CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      r = RecordCapiError(u"IncludeCertificateContext - FCertAddCertificateContextToStore", 81);
    if (r != 0) {
      freePrevious();
      return r;
    }
    AddCertToGlobalList(Cert, P.aUIDLocation);
  } else {
    if (!FImportedABCerts) FImportedABCerts = std::make_unique<std::vector<std::pair<String, PCCERT_CONTEXT>>>();
    PCCERT_CONTEXT copy = FCertDuplicateCertificateContext(Cert);
    if (!copy) return RecordCapiError(u"IncludeCertificateContext - FCertDuplicateCertificateContext", 81);
    bool replaced = false;
    for (auto& item : *FImportedABCerts) {
      if (!SameText(item.first, uid)) continue;
      FreeCert(item.second);
      item.second = copy;
      replaced = true;
      break;
    }
    if (!replaced) FImportedABCerts->emplace_back(uid, copy);
    SendCryptDebugText(u"IncludeCertificateContext - kept for the stores: " + uid);
  }
  if (!check) return 0;
  int32_t r = InitPublicKeyObjects(P, false);
  if (r == 0 && P.aVerifyCert) r = VerifyCertEx(Cert, P, FChainEngine);
  if (r != 0 && FLocalStore) {
    // A certificate that fails its check does not replace the UID's certificate.
    SendCryptDebugText(Format(u"IncludeCertificateContext - %s not included: %d", {uid, r}));
    if (hadStore) {
      InternalRemoveAbonentFromStore(uid, P.aUIDLocation, nullptr);
      for (PCCERT_CONTEXT c : previous)
        if (FCertAddCertificateContextToStore(FLocalStore, c, wincrypt::CERT_STORE_ADD_ALWAYS, nullptr))
          AddCertToGlobalList(c, P.aUIDLocation);
    } else {
      InternalRemoveAbonentFromStore(uid, P.aUIDLocation, Cert);
    }
  }
  freePrevious();
  return r;
}

int32_t TCryptoAPI20_DLL::IncludeCertificateBuffer(const void* aCertBuffer, int32_t aCertLen,
                                                   const TPubKeyIdentifiers& P) {
  if (!aCertBuffer || aCertLen <= 0) return 23;
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = CreateCertContextByBuffer(aCertBuffer, static_cast<DWORD>(aCertLen), cert);
  if (r != 0) return r;
  {
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    r = IncludeCertificateContext(cert, P);
  }
  FreeCert(cert);
  return r;
}

int32_t TCryptoAPI20_DLL::IncludeCertificate(const String& aCertFilename, const TPubKeyIdentifiers& P) {
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  int32_t r = InitPublicKeyObjects(P, false);
  if (r != 0) return r;
  PCCERT_CONTEXT cert = nullptr;
  r = LoadCertFile(aCertFilename, cert);
  if (r != 0) return r;
  r = IncludeCertificateContext(cert, P);
  // Only a certificate that went in may serve as an issuer.
  if (r == 0) CheckForCACertAndIncludeItToList(aCertFilename, cert);
  FreeCert(cert);
  return r;
}

int32_t TCryptoAPI20_DLL::InternalRemoveAbonentFromStore(const String& UID, const String& UIDLocation,
                                                         PCCERT_CONTEXT Cert) {
  if (!FLocalStore) return 0;
  if (Cert) {
    PCCERT_CONTEXT found = FCertFindCertificateInStore(FLocalStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT,
                                                       Cert->pCertInfo, nullptr);
    if (found && !FCertDeleteCertificateFromStore(found))
      return RecordCapiError(u"InternalRemoveAbonentFromStore - FCertDeleteCertificateFromStore", 81);
    if (FGlobalCertList) {
      String serial;
      GetUIDFromCertContext(Cert, u"SN", serial);
      auto& list = *FGlobalCertList;
      for (auto it = list.begin(); it != list.end();)
        it = SameText(it->first, UID) && it->second == serial ? list.erase(it) : it + 1;
    }
    return 0;
  }
  if (UID.empty()) return 0;
  while (PCCERT_CONTEXT found = FindCertByUID(UID, UIDLocation, nullptr)) {
    // Deleting frees the context it is given.
    if (!FCertDeleteCertificateFromStore(found))
      return RecordCapiError(u"InternalRemoveAbonentFromStore - FCertDeleteCertificateFromStore", 81);
  }
  if (FGlobalCertList) {
    auto& list = *FGlobalCertList;
    for (auto it = list.begin(); it != list.end();) it = SameText(it->first, UID) ? list.erase(it) : it + 1;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::RemoveAbonentFromStore(const String& UID, const String& aUIDLocation) {
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  if (FImportedABCerts) {
    auto& list = *FImportedABCerts;
    for (auto it = list.begin(); it != list.end();) {
      String uid;
      GetUIDFromCertContext(it->second, aUIDLocation, uid);
      if (uid == UID) {
        FreeCert(it->second);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  return InternalRemoveAbonentFromStore(UID, aUIDLocation, nullptr);
}

int32_t TCryptoAPI20_DLL::InstallCertificateToCurrentKeyContainer(const TPubKeyIdentifiers& P) {
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = GetPublicKeyObjects(P, String(), cert, true);
  if (r != 0) return r;
  String container, dir;
  r = IGetContainerNameFromCert(cert, P.aUIDLocation, container, dir, P.aIteratorLocation, P.aContainerNameLocation);
  if (r != 0) {
    FreeCert(cert);
    return r;
  }
  SendCryptDebugText(u"InstallCertificateToCurrentKeyContainer - " + container);
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  if (!FCryptAcquireContextW(&prov, reinterpret_cast<LPCWSTR>(container.c_str()),
                             reinterpret_cast<LPCWSTR>(ProviderNameOrNil()), FProviderType, 0)) {
    prov = 0;
    r = RecordCapiError(u"InstallCertificateToCurrentKeyContainer - CryptAcquireContext", 81);
  } else {
    const char* oid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    const uint32_t spec = GetKeySpecByAlgOID(Utf8ToString(oid ? oid : ""));
    if (!FCryptGetUserKey(prov, spec, &key)) {
      key = 0;
      r = RecordCapiError(u"InstallCertificateToCurrentKeyContainer - CryptGetUserKey", 81);
    } else {
      std::vector<BYTE> der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
      if (!FCryptSetKeyParam(key, wincrypt::KP_CERTIFICATE, der.data(), 0))
        r = RecordCapiError(u"InstallCertificateToCurrentKeyContainer - CryptSetKeyParam", 81);
    }
  }
  if (key) FCryptDestroyKey(key);
  if (prov) FCryptReleaseContext(prov, 0);
  FreeCert(cert);
  return r;
}

int32_t TCryptoAPI20_DLL::DeleteSelfKey(const TPubKeyIdentifiers& P, TDelKeyRequestFunc AskDelKeyRequest,
                                        const void* aData, int32_t aSize, int32_t InLastReq, int32_t InLastLoad) {
  SendCryptDebugText(u"DeleteSelfKey - start");
  String uid, container;
  int32_t r = GetCurrentCertNameEx(P, uid, container, InLastReq, InLastLoad, true, false);
  if (r != 0) return r;
  SendCryptDebugText(Format(u"DeleteSelfKey - Delete key %s from %s", {container, FProviderName}));
  if (AskDelKeyRequest && AskDelKeyRequest(container.c_str(), aData, aSize) != 1) {
    SendCryptDebugText(Format(u"DeleteSelfKey - delete key %s not confirmed", {container}));
    return 0;
  }
  // The cached key belongs to the container that goes.
  ClearSecretKeyAndCurrentCert();
  HCRYPTPROV prov = 0;
  if (!FCryptAcquireContextW(&prov, reinterpret_cast<LPCWSTR>(container.c_str()),
                             reinterpret_cast<LPCWSTR>(ProviderNameOrNil()), FProviderType,
                             wincrypt::CRYPT_DELETEKEYSET))
    return RecordCapiError(u"DeleteSelfKey - CryptAcquireContext", 81);
  SendCryptDebugText(Format(u"DeleteSelfKey - key %s deleted from %s", {container, FProviderName}));
  return 0;
}

int32_t TCryptoAPI20_DLL::GetRandomFromMsDRV(void* Buffer, int32_t BufLen) {
  // A size of 0 or less asks for nothing that could be written.
  if (!Buffer || BufLen <= 0) return 23;
  if (!FCryptGenRandom) return 81;
  if (!FCryptGenRandom(FProviderHandle, static_cast<DWORD>(BufLen), static_cast<BYTE*>(Buffer)))
    return RecordCapiError(u"GetRandomFromMsDRV - CryptGenRandom", 81);
  return 0;
}

// ---- the engine: saving and including certificate bodies ------------------------------

int32_t TCryptoAPI20Engine::InternalSavePublicKeyBuffer(const char16_t* Dir, const void* Buffer, bool bKeepName,
                                                        String& FileName, const String& SourceName, int32_t Size) {
  return Guard("InternalSavePublicKeyBuffer", [&]() -> int32_t {
    if (!Buffer || Size <= 0) return 23;
    const String dir = Dir ? String(Dir) : String();
    // Without a folder the name would land in the working folder.
    if (dir.empty()) return 23;
    const String folder = AddPathDelimiter(dir);
    String name = bKeepName ? NamePart(FileName) : NamePart(SourceName);
    if (!IsPlainFileNamePart(name)) return 23;
    if (!bKeepName && EndsWithText(name, u"req")) name = FirstFreeFileName(folder, name);
    FileName = folder + name;
    if (!WriteBufferToFile(FileName.c_str(), Buffer, static_cast<size_t>(Size))) return 14;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::InternalIncludePKBuffer(const char16_t* Dir, const void* CertBuffer, bool bFlag,
                                                    bool bNoVerify, const String& SourceName, int32_t CertLen) {
  // No guard of its own: an exception is recorded under the operation that called it.
  if (!CertBuffer || CertLen <= 0) return 23;
  TPubKeyIdentifiers P;
  InitPubKeyIdent(P, !bNoVerify, 0);
  TCryptoAPI20_DLL* w = nullptr;
  int32_t r = GetCryptoAPI(true, w, bFlag);
  if (r != 0) return r;
  if (!w) return 1;
  const String dir = Dir ? String(Dir) : String();
  if (UpperCaseText(platform::Trim(GetParamValue(4))) == u"MY" || SourceName.empty() || dir.empty())
    return w->IncludeCertificateBuffer(CertBuffer, CertLen, P);

  // Every refusal comes before a file is written.
  if (platform::Trim(GetParamValue(21)).empty()) return 20;
  String uid;
  r = TCryptoAPI20_DLL::GetUIDFromCertBuffer(CertBuffer, CertLen, P.aUIDLocation, uid);
  if (r != 0) return r;
  if (uid.empty()) return 31;
  if (uid == GetParamValue(1)) return 21;
  const String folder = AddPathDelimiter(dir);
  String name = NamePart(SourceName);
  if (!IsPlainFileNamePart(name)) return 23;
  // A file of that name stays until the new certificate is in.
  if (EndsWithText(name, u".cer")) name = FirstFreeFileName(folder, name);
  String fileName = name;
  r = InternalSavePublicKeyBuffer(dir.c_str(), CertBuffer, true, fileName, SourceName, CertLen);
  if (r != 0) return r;
  if (!IsFile(fileName)) return 15;
  r = InternalIncludePublicKey(fileName);
  if (r != 0) {
    DeleteFileName(fileName);
    return r;
  }
  if (!IsFile(fileName)) return 6;
  RenameOldCertFiles(folder, uid, fileName, P.aUIDLocation);
  return 0;
}

int32_t TCryptoAPI20Engine::InternalIncludeCAKeyBuffer(const void* CertBuffer, int32_t Size, bool bFlag,
                                                       bool bSkipInstallRoot, const String& SourceName) {
  return Guard("InternalIncludeCAKeyBuffer", [&]() -> int32_t {
    if (!CertBuffer || Size <= 0) return 23;
    TPubKeyIdentifiers P;
    InitPubKeyIdent(P, true, 0);
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, bFlag);
    if (r != 0) return r;
    if (!w) return 1;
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
  if (platform::Trim(GetParamValue(21)).empty()) return 20;
  TCryptoAPI20_DLL* w = nullptr;
  const int32_t r = GetCryptoAPI(true, w, false);
  if (r != 0) return r;
  if (!w) return 1;
  if (!IsFile(aFileName)) return 15;
  TPubKeyIdentifiers P;
  InitPubKeyIdent(P, true, 0);
  for (int32_t i = 0; i <= 9; ++i)
    SendCryptDebugText(Format(u"InternalIncludePublicKey - Param[%d]=%s", {i, GetParamValue(i)}));
  return w->IncludeCertificate(aFileName, P);
}

int32_t TCryptoAPI20Engine::IncludePKBuffer(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("IncludePKBuffer", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return 23;
    if (platform::Trim(GetParamValue(21)).empty()) return 20;
    String uid;
    const int32_t r = TCryptoAPI20_DLL::GetUIDFromCertBuffer(aData, aDataSize, GetLocationOID(GetParamValue(21)), uid);
    if (r != 0) return r;
    if (!IsPlainFileNamePart(uid)) return 31;
    const String abDir = ExpandZivadRoot(GetParamValue(4));
    const String dir = abDir.empty() || UpperCaseText(abDir) == u"MY" ? abDir : AddPathDelimiter(abDir);
    return InternalIncludePKBuffer(dir.c_str(), aData, false, false, uid + u".cer", aDataSize);
  });
}

int32_t TCryptoAPI20Engine::IncludeCABuffer(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("IncludeCABuffer", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return 23;
    // The serial is read through the CryptoAPI functions, which binding the wrapper loads:
    // this may be the engine's first call.
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    String serial;
    r = TCryptoAPI20_DLL::GetUIDFromCertBuffer(aData, aDataSize, u"SN", serial);
    if (r != 0) return r;
    if (!IsPlainFileNamePart(serial)) return 31;
    return InternalIncludeCAKeyBuffer(aData, aDataSize, false, false, serial + u".cer");
  });
}

int32_t TCryptoAPI20Engine::IncludeCAFile(int32_t aFlags, const char16_t* aFileName) {
  return Guard("IncludeCAFile", [&]() -> int32_t {
    const String file = ExpandZivadRoot(aFileName ? String(aFileName) : String());
    std::vector<uint8_t> bytes;
    if (file.empty() || !ReadFileToBytes(file.c_str(), bytes)) return 15;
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
    if (platform::Trim(GetParamValue(21)).empty()) return 20;
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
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
    if (!w) return 1;
    if (!aData || aDataSize <= 0) return 23;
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
    if (platform::Trim(GetParamValue(21)).empty()) return 20;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    const String source = ExpandZivadRoot(aFileName ? String(aFileName) : String());
    if (!IsFile(source)) return 15;
    const String location = GetLocationOID(GetParamValue(21));
    String uid;
    r = TCryptoAPI20_DLL::GetUIDFromCertFile(source, location, uid);
    if (r != 0) return r;
    if (!IsPlainFileNamePart(uid)) return 31;
    String target = source, folder;
    const String abDir = ExpandZivadRoot(GetParamValue(4));
    const bool copy = UpperCaseText(platform::Trim(abDir)) != u"MY";
    if (copy) {
      if (abDir.empty()) return 6;
      folder = AddPathDelimiter(abDir);
      target = folder + FirstFreeFileName(folder, uid + u".cer");
      if (!CopyFileByStream(source, target)) return 14;
      if (!IsFile(target)) return 6;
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
    if (uid.empty() || platform::Trim(GetParamValue(21)).empty()) return 20;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    String own;
    r = OwnUID(*this, own);
    if (r != 0) return r;
    if (uid == own) {
      ResetAllKeys();
      return 0;
    }
    const String abDir = ExpandZivadRoot(GetParamValue(4));
    if (UpperCaseText(platform::Trim(abDir)) == u"MY") return 0;
    if (!IsFolder(abDir)) return 6;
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
    return 11;
  });
}

int32_t TCryptoAPI20Engine::RemoveCertificate(const char16_t* UID) {
  return Guard("RemoveCertificate", [&]() -> int32_t {
    if (!UID || !*UID) return 23;
    const String uid(UID);
    if (platform::Trim(GetParamValue(21)).empty()) return 20;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    String own;
    r = OwnUID(*this, own);
    if (r != 0) return r;
    if (UpperCaseText(GetParamValue(22)) != u"CCERT" && uid == own) return 33;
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
          return 6;
        }
      }
    }
    return w->RemoveAbonentFromStore(uid, location);
  });
}

}  // namespace korvel::signcore
