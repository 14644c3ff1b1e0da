// Public-key objects of the provider wrapper: the correspondent, root and issuer stores
// built from the configured folders (rebuilt only when a folder text changes), the own
// certificate and its report, and the CA-store helpers that read certificate files.
#include <atomic>
#include <cstring>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/StoreUtils.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace {

// The report builder used by GetPublicKeyReport. It is atomic so SetCertReportSource may run while
// reports are being built, and it stays null until a source is installed.
std::atomic<TCertReportSource> gCertReport{nullptr};

}  // namespace

void SetCertReportSource(TCertReportSource Source) { gCertReport.store(Source); }

// ---- stores ---------------------------------------------------------------------------

HCERTSTORE TCryptoAPI20_DLL::OpenMemoryStore() {
  // For provider types that IsAvestProviderType accepts, memory stores get no provider handle.
  // Otherwise the wrapper's own handle is passed, and CERT_STORE_NO_CRYPT_RELEASE_FLAG keeps the
  // store's close from releasing it.
  const ::HCRYPTPROV prov = IsAvestProviderType(FProviderType) ? 0 : static_cast<::HCRYPTPROV>(FProviderHandle);
  return FCertOpenStore(reinterpret_cast<LPCSTR>(wincrypt::CERT_STORE_PROV_MEMORY), CAPI_ENCODING, prov,
                        wincrypt::CERT_STORE_CREATE_NEW_FLAG | wincrypt::CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr);
}

// Rebuilds the stores only when a configured text differs from the one recorded after the last
// successful build, when the correspondent store is missing, or when a self certificate is needed
// and none is loaded; otherwise it answers 0 at once. The digits in reasons only tell the debug
// text which trigger fired. Every failure goes through fail, which clears the objects before the
// code returns. Callers in this document hold GlobalCertificateLock around it.
int32_t TCryptoAPI20_DLL::InitPublicKeyObjects(const TPubKeyIdentifiers& P, bool bNeedSelfCert) {
  FVerifyCertificate = P.aVerifyCert;
  String reasons;
  if (FUserCertificate != P.aCurrentUserCertificate) reasons += u"1";
  if (FUIDLocation != P.aUIDLocation) reasons += u"2";
  if (FAbonentCertificate != P.aAbonentCertPath) reasons += u"3";
  if (FCACertificate != P.aCACertificate) reasons += u"4";
  if (FCRLPath != P.aCRLPath) reasons += u"5";
  if (!FLocalStore) reasons += u"7";
  if (bNeedSelfCert && !FFileUserCert) reasons += u"8";
  if (reasons.empty()) return 0;

  SendCryptDebugText(u"InitPublicKeyObjects rebuild on: " + reasons);
  ClearPublicKeyObjects();
  // The folder texts "MY" and "ROOT", in any case, select system stores instead of folders of
  // certificate files.
  const bool abonentsMY = UpperCaseText(P.aAbonentCertPath) == u"MY";
  const bool caROOT = UpperCaseText(P.aCACertificate) == u"ROOT";
  const auto fail = [&](int32_t Code) {
    ClearPublicKeyObjects();
    return Code;
  };

  // Correspondents.
  if (abonentsMY) {
    FLocalStore = FCertOpenSystemStoreA(0, "MY");
    FLocalStore_Is_MY = FLocalStore != nullptr;
  } else {
    FLocalStore = OpenMemoryStore();
  }
  if (!FLocalStore) return fail(RecordCapiError(u"InitPublicKeyObjects - FCertOpenStore", kErrCapiZeroError));
  if (!IsSerialUIDLocation(P.aUIDLocation)) FGlobalCertList = std::make_unique<std::vector<std::pair<String, String>>>();

  // Roots and issuers.
  if (!caROOT) {
    // With a ROOT setting no own root store is made. The trusted-roots step below sees FRootStore
    // null and reads the system ROOT store instead.
    FRootStore = OpenMemoryStore();
    if (!FRootStore) return fail(RecordCapiError(u"InitPublicKeyObjects - FRootStore=Nil", kErrCapiZeroError));
  }
  FIssuerCertificateStore = OpenMemoryStore();
  if (!FIssuerCertificateStore)
    return fail(RecordCapiError(u"InitPublicKeyObjects - FIssuerCertificateStore=Nil", kErrCapiZeroError));
  FIssuerCertificateList = std::make_unique<std::vector<std::pair<String, PCCERT_CONTEXT>>>();

  // CRLs.
  if (!P.aCRLPath.empty()) {
    std::vector<String> files;
    FindFilesByExt(P.aCRLPath, u"crl", files, true);
    for (const String& file : files) {
      PCCRL_CONTEXT crl = nullptr;
      if (CreateCRLContextByFile(file, crl) != 0) {
        SendCryptDebugText(u"InitPublicKeyObjects - CRL not loaded: " + file);
        continue;
      }
      FAddCRLToLocalStore(FIssuerCertificateStore, crl);
      FCertFreeCRLContext(crl);
    }
    // Imported CRLs are handed over only when a CRL folder is configured. Each one is added and
    // freed, and the list is dropped so none is added twice.
    if (FImportedCRLs) {
      for (PCCRL_CONTEXT crl : *FImportedCRLs) {
        FAddCRLToLocalStore(FIssuerCertificateStore, crl);
        FCertFreeCRLContext(crl);
      }
      FImportedCRLs.reset();
    }
  }

  // Trusted roots.
  if (FRootStore) {
    std::vector<String> files;
    if (!P.aCACertificate.empty()) FindFilesByExt(P.aCACertificate, u"cer", files, false);
    for (const String& file : files) {
      PCCERT_CONTEXT cert = nullptr;
      if (LoadCertFile(file, cert) != 0) continue;
      AddCACert(P, file, cert);
      FreeCert(cert);
    }
    if (FImportedCACerts)
      for (auto& item : *FImportedCACerts) AddCACert(P, u"IMPORTED_CA", item.second);
  } else {
    // Each certificate of the system ROOT store is offered to the CA-list check, and the system
    // store is closed afterwards.
    HCERTSTORE root = FCertOpenSystemStoreA(0, "ROOT");
    if (root) {
      for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(root, nullptr); c;
           c = FCertEnumCertificatesInStore(root, c))
        CheckForCACertAndIncludeItToList(u"ROOT", c);
      FCertCloseStore(root, 0);
    }
  }

  // Correspondents' certificates.
  if (!abonentsMY) {
    std::vector<String> files;
    if (!P.aAbonentCertPath.empty()) FindFilesByExt(P.aAbonentCertPath, u"cer", files, false);
    for (const String& file : files) {
      PCCERT_CONTEXT cert = nullptr;
      if (LoadCertFile(file, cert) != 0) continue;
      // CERT_STORE_ADD_ALWAYS does not merge duplicates. Only a certificate that was added enters
      // the global list and the CA check. A failed add is recorded but does not stop the build.
      if (FCertAddCertificateContextToStore(FLocalStore, cert, wincrypt::CERT_STORE_ADD_ALWAYS, nullptr)) {
        AddCertToGlobalList(cert, P.aUIDLocation);
        CheckForCACertAndIncludeItToList(file, cert);
      } else {
        RecordCapiError(u"InitPublicKeyObjects - FCertAddCertificateContextToStore " + file, kErrCapiZeroError);
      }
      FreeCert(cert);
    }
    // Imported correspondent certificates are consumed once: each is freed whether or not it was
    // added, and then the list is dropped.
    if (FImportedABCerts) {
      for (auto& item : *FImportedABCerts) {
        if (FCertAddCertificateContextToStore(FLocalStore, item.second, wincrypt::CERT_STORE_ADD_ALWAYS, nullptr)) {
          AddCertToGlobalList(item.second, P.aUIDLocation);
          CheckForCACertAndIncludeItToList(u"IMPORTED_AB", item.second);
        }
        FreeCert(item.second);
      }
      FImportedABCerts.reset();
    }
  } else {
    // With MY the system store already holds the correspondents, so its certificates are only
    // offered to the CA check.
    for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(FLocalStore, nullptr); c;
         c = FCertEnumCertificatesInStore(FLocalStore, c))
      CheckForCACertAndIncludeItToList(u"MY", c);
  }

  // The own certificate.
  if (!P.aCurrentUserCertificate.empty()) {
    // A configured own-certificate file takes precedence. Without one, the pending imported self
    // certificate is taken over, and FImportedSelfCert stops owning it.
    const int32_t r = LoadCertFile(P.aCurrentUserCertificate, FFileUserCert);
    if (r != 0) return fail(r);
  } else {
    FFileUserCert = FImportedSelfCert;
    FImportedSelfCert = nullptr;
  }
  // The own certificate is set up when it is needed or was loaded anyway. Needing it without
  // having one fails with 24, and one whose UID location yields no text fails with 31.
  if (bNeedSelfCert || FFileUserCert) {
    SendCryptDebugText(u"InitPublicKeyObjects -  init self certificate");
    if (!FFileUserCert) return fail(24);
    String uid;
    GetUIDFromCertContext(FFileUserCert, P.aUIDLocation, uid);
    if (uid.empty()) return fail(31);
    if (!abonentsMY) {
      if (!FCertAddCertificateContextToStore(FLocalStore, FFileUserCert, wincrypt::CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr))
        return fail(RecordCapiError(u"InitPublicKeyObjects - FCertAddCertificateContextToStore", kErrCapiZeroError));
      AddCertToGlobalList(FFileUserCert, P.aUIDLocation);
    } else {
      // In MY the certificate must also be in the system store, matched by issuer and serial
      // number; otherwise the build fails with 57.
      CERT_INFO wanted{};
      wanted.SerialNumber = FFileUserCert->pCertInfo->SerialNumber;
      wanted.Issuer = FFileUserCert->pCertInfo->Issuer;
      PCCERT_CONTEXT found =
          FCertFindCertificateInStore(FLocalStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
      if (!found) return fail(57);
      // The store's context carries the key-provider properties.
      FreeCert(FFileUserCert);
      FFileUserCert = found;
    }
  } else {
    SendCryptDebugText(u"InitPublicKeyObjects -  do not init self certificate");
  }

  const int32_t chain = InitChain();
  if (chain != 0) return fail(chain);

  // The texts are recorded only after every step has succeeded, so after a failed build the next
  // call still compares against the old texts.
  FUserCertificate = P.aCurrentUserCertificate;
  FUIDLocation = P.aUIDLocation;
  FAbonentCertificate = P.aAbonentCertPath;
  FCACertificate = P.aCACertificate;
  FCRLPath = P.aCRLPath;
  FVerifyCertificate = P.aVerifyCert;
  // Verification runs only when the self certificate was required and the parameters ask for a
  // check on signing. Its result is returned while the stores stay built.
  if (bNeedSelfCert && P.aVerifyCertOnSign) return VerifyCertIfNeeded(FFileUserCert, P);
  return 0;
}

// Both location texts must be set before the lock is taken. With a UID, the certificate is
// searched by that UID. Without one, the own certificate's serial number is searched under the
// location "SN". The answer is 11 when the search finds nothing.
int32_t TCryptoAPI20_DLL::GetPublicKeyObjects(const TPubKeyIdentifiers& P, const String& UID, PCCERT_CONTEXT& Cert,
                                              bool bNeedSelfCert) {
  Cert = nullptr;
  if (P.aUIDLocation.empty()) return kErrNoUIDLocation;
  if (P.aContainerNameLocation.empty()) return kErrBadContainerNameLocation;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  const int32_t r = InitPublicKeyObjects(P, bNeedSelfCert);
  if (r != 0) return r;
  if (!UID.empty()) {
    Cert = FindCertByUID(UID, P.aUIDLocation, nullptr);
  } else if (FFileUserCert) {
    const String serial = CertSerialText(FFileUserCert);
    if (serial.empty()) {
      ClearPublicKeyObjects();
      return kErrUIDNotInCert;
    }
    Cert = FindCertByUID(serial, u"SN", nullptr);
  } else {
    ClearPublicKeyObjects();
    return kErrNoCurrentCert;
  }
  return Cert ? 0 : 11;
}

void TCryptoAPI20_DLL::GetUIDFromSubject(const CERT_NAME_BLOB& Subject, const String& LocationOID, String& UID) {
  GetAttribFromEncodedSubject(Subject.pbData, Subject.cbData, StringToUtf8(LocationOID), UID);
}

// True only when the stores build and a certificate with this UID is found. Because the own
// certificate is required, lacking it answers false.
bool TCryptoAPI20_DLL::IsAbonent_InStore(const String& aUID, const TPubKeyIdentifiers& P) {
  PCCERT_CONTEXT cert = nullptr;
  const int32_t r = GetPublicKeyObjects(P, aUID, cert, true);
  const bool found = r == 0 && cert;
  FreeCert(cert);
  return found;
}

int32_t TCryptoAPI20_DLL::GetCurrentCertCN(const TPubKeyIdentifiers& P, String& CertName) {
  CertName.clear();
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = GetPublicKeyObjects(P, String(), cert, true);
  if (r != 0) {
    cert = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
      if (FFileUserCert) cert = FCertDuplicateCertificateContext(FFileUserCert);
    }
    if (!cert) {
      r = LoadCertFile(P.aCurrentUserCertificate, cert);
      if (r != 0) return r;
    }
  }
  GetUIDFromCertContext(cert, u"2.5.4.3", CertName);
  FreeCert(cert);
  return r;
}

// Falls back to the own-certificate file only when the stores cannot supply the certificate and
// GetCurrentCertName names exactly aUID. The file name is first trimmed of trailing spaces and
// control characters. The answer is kErrBadUID when no certificate is found, and -1 when no report
// source is installed.
int32_t TCryptoAPI20_DLL::GetPublicKeyReport(const String& aUID, const TPubKeyIdentifiers& P, String& aReport) {
  aReport.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (GetPublicKeyObjects(P, aUID, cert, false) != 0) {
    cert = nullptr;
    String file = P.aCurrentUserCertificate;
    while (!file.empty() && file.back() <= u' ') file.pop_back();
    String name;
    if (!file.empty() && GetCurrentCertName(P, name, LastReq, LastLoad, false) == 0 && name == aUID)
      if (LoadCertFile(file, cert) != 0) cert = nullptr;
  }
  if (!cert) return kErrBadUID;
  const TCertReportSource report = gCertReport.load();
  const int32_t r = report ? report(*this, P, cert, aReport) : -1;
  FreeCert(cert);
  return r;
}

// ---- CA-store helpers -----------------------------------------------------------------

int32_t TCryptoAPI20_DLL::LoadCertFile(const String& FileName, PCCERT_CONTEXT& Cert) {
  // An empty name or an unreadable file answers kErrCertRead with Cert null. Otherwise the code of
  // CreateCertContextByBuffer is returned.
  Cert = nullptr;
  std::vector<uint8_t> bytes;
  if (FileName.empty() || !ReadFileToBytes(FileName.c_str(), bytes)) return kErrCertRead;
  return CreateCertContextByBuffer(bytes.data(), static_cast<DWORD>(bytes.size()), Cert);
}

int32_t TCryptoAPI20_DLL::AddCertificateToLocalStore(HCERTSTORE Store, const String& FileName) {
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = LoadCertFile(FileName, cert);
  if (r != 0) return r;
  if (!FCertAddCertificateContextToStore(Store, cert, wincrypt::CERT_STORE_ADD_ALWAYS, nullptr))
    r = RecordCapiError(u"AddCertificateToLocalStore - FCertAddCertificateContextToStore", kErrCapiZeroError);
  FreeCert(cert);
  return r;
}

// A certificate counts as root when its encoded subject and issuer are byte-identical. Two 60-byte
// blobs are compared byte by byte, while 60 bytes against 61 answer false without a comparison.
bool TCryptoAPI20_DLL::IsRootCA(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return false;
  const CERT_NAME_BLOB& s = pCertContext->pCertInfo->Subject;
  const CERT_NAME_BLOB& i = pCertContext->pCertInfo->Issuer;
  return s.cbData == i.cbData && (s.cbData == 0 || std::memcmp(s.pbData, i.pbData, s.cbData) == 0);
}

// A null buffer, a length of zero or less, or bytes that do not parse as a certificate all answer
// false.
bool TCryptoAPI20_DLL::IsRootCACertificate(const void* aCertBuffer, int32_t aCertBufferLen) {
  if (!aCertBuffer || aCertBufferLen <= 0) return false;
  PCCERT_CONTEXT cert = nullptr;
  if (CreateCertContextByBuffer(aCertBuffer, static_cast<DWORD>(aCertBufferLen), cert) != 0) return false;
  const bool root = IsRootCA(cert);
  FreeCert(cert);
  return root;
}

}  // namespace korvel::signcore
