// Public-key objects of the provider wrapper: the correspondent, root and issuer stores
// built from the configured folders (rebuilt only when a folder text changes), the own
// certificate, the look-up of a certificate by UID, and the CA-store helpers that let
// certificates into the trusted roots and the issuer list.
#include <atomic>
#include <cstring>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"

namespace korvel::signcore {

namespace {

std::atomic<TCertReportSource> gCertReport{nullptr};

bool SameText(const String& a, const String& b) { return UpperCaseText(a) == UpperCaseText(b); }

String SerialText(PCCERT_CONTEXT Cert) {
  String s;
  TCryptoAPI20_DLL::GetUIDFromCertContext(Cert, u"SN", s);
  return s;
}

void FreeCert(PCCERT_CONTEXT& Cert) {
  if (Cert) FCertFreeCertificateContext(Cert);
  Cert = nullptr;
}

void CloseStore(HCERTSTORE& Store) {
  if (Store) FCertCloseStore(Store, 0);
  Store = nullptr;
}

}  // namespace

void SetCertReportSource(TCertReportSource Source) { gCertReport.store(Source); }

// ---- stores ---------------------------------------------------------------------------

HCERTSTORE TCryptoAPI20_DLL::OpenMemoryStore() {
  const ::HCRYPTPROV prov = IsAvestProviderType(FProviderType) ? 0 : static_cast<::HCRYPTPROV>(FProviderHandle);
  return FCertOpenStore(reinterpret_cast<LPCSTR>(wincrypt::CERT_STORE_PROV_MEMORY), CAPI_ENCODING, prov,
                        wincrypt::CERT_STORE_CREATE_NEW_FLAG | wincrypt::CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr);
}

void TCryptoAPI20_DLL::ClearPublicKeyObjects() {
  SendCryptDebugText(u"ClearPublicKeyObjects!");
  FreeCert(FFileUserCert);
  CloseStore(FLocalStore);
  FLocalStore_Is_MY = false;
  FGlobalCertList.reset();
  CloseStore(FRootStore);
  if (FIssuerCertificateList) {
    for (auto& item : *FIssuerCertificateList) FreeCert(item.second);
    FIssuerCertificateList.reset();
  }
  CloseStore(FIssuerCertificateStore);
  if (FChainEngine) FCertFreeCertificateChainEngine(FChainEngine);
  if (FChainEngineRoot) FCertFreeCertificateChainEngine(FChainEngineRoot);
  FChainEngine = FChainEngineRoot = nullptr;
  // The chain parameters go with their engines: a verification after this builds both anew.
  FChainPara.cbSize = 0;
  FChainParaRoot.cbSize = 0;
  FUserCertificate.clear();
  FUIDLocation.clear();
  FAbonentCertificate.clear();
  FCACertificate.clear();
  FCRLPath.clear();
  FVerifyCertificate = true;
}

void TCryptoAPI20_DLL::ClearImportedObjects() {
  FreeCert(FImportedSelfCert);
  if (FImportedCACerts) {
    for (auto& item : *FImportedCACerts) FreeCert(item.second);
    FImportedCACerts.reset();
  }
  if (FImportedABCerts) {
    for (auto& item : *FImportedABCerts) FreeCert(item.second);
    FImportedABCerts.reset();
  }
  if (FImportedCRLs) {
    for (PCCRL_CONTEXT crl : *FImportedCRLs) FCertFreeCRLContext(crl);
    FImportedCRLs.reset();
  }
  FSkipInstallRootCACerts.reset();
}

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
  if (!FLocalStore) return fail(RecordCapiError(u"InitPublicKeyObjects - FCertOpenStore", 81));
  if (!IsSerialUIDLocation(P.aUIDLocation)) FGlobalCertList = std::make_unique<std::vector<std::pair<String, String>>>();

  // Roots and issuers.
  if (!caROOT) {
    FRootStore = OpenMemoryStore();
    if (!FRootStore) return fail(RecordCapiError(u"InitPublicKeyObjects - FRootStore=Nil", 81));
  }
  FIssuerCertificateStore = OpenMemoryStore();
  if (!FIssuerCertificateStore)
    return fail(RecordCapiError(u"InitPublicKeyObjects - FIssuerCertificateStore=Nil", 81));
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
      if (FCertAddCertificateContextToStore(FLocalStore, cert, wincrypt::CERT_STORE_ADD_ALWAYS, nullptr)) {
        AddCertToGlobalList(cert, P.aUIDLocation);
        CheckForCACertAndIncludeItToList(file, cert);
      } else {
        RecordCapiError(u"InitPublicKeyObjects - FCertAddCertificateContextToStore " + file, 81);
      }
      FreeCert(cert);
    }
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
    for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(FLocalStore, nullptr); c;
         c = FCertEnumCertificatesInStore(FLocalStore, c))
      CheckForCACertAndIncludeItToList(u"MY", c);
  }

  // The own certificate.
  if (!P.aCurrentUserCertificate.empty()) {
    const int32_t r = LoadCertFile(P.aCurrentUserCertificate, FFileUserCert);
    if (r != 0) return fail(r);
  } else {
    FFileUserCert = FImportedSelfCert;
    FImportedSelfCert = nullptr;
  }
  if (bNeedSelfCert || FFileUserCert) {
    SendCryptDebugText(u"InitPublicKeyObjects -  init self certificate");
    if (!FFileUserCert) return fail(24);
    String uid;
    GetUIDFromCertContext(FFileUserCert, P.aUIDLocation, uid);
    if (uid.empty()) return fail(31);
    if (!abonentsMY) {
      if (!FCertAddCertificateContextToStore(FLocalStore, FFileUserCert, wincrypt::CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr))
        return fail(RecordCapiError(u"InitPublicKeyObjects - FCertAddCertificateContextToStore", 81));
      AddCertToGlobalList(FFileUserCert, P.aUIDLocation);
    } else {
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

  FUserCertificate = P.aCurrentUserCertificate;
  FUIDLocation = P.aUIDLocation;
  FAbonentCertificate = P.aAbonentCertPath;
  FCACertificate = P.aCACertificate;
  FCRLPath = P.aCRLPath;
  FVerifyCertificate = P.aVerifyCert;
  if (bNeedSelfCert && P.aVerifyCertOnSign) return VerifyCertIfNeeded(FFileUserCert, P);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyObjects(const TPubKeyIdentifiers& P, const String& UID, PCCERT_CONTEXT& Cert,
                                              bool bNeedSelfCert) {
  Cert = nullptr;
  if (P.aUIDLocation.empty()) return 20;
  if (P.aContainerNameLocation.empty()) return 32;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  const int32_t r = InitPublicKeyObjects(P, bNeedSelfCert);
  if (r != 0) return r;
  if (!UID.empty()) {
    Cert = FindCertByUID(UID, P.aUIDLocation, nullptr);
  } else if (FFileUserCert) {
    const String serial = SerialText(FFileUserCert);
    if (serial.empty()) {
      ClearPublicKeyObjects();
      return 31;
    }
    Cert = FindCertByUID(serial, u"SN", nullptr);
  } else {
    ClearPublicKeyObjects();
    return 24;
  }
  return Cert ? 0 : 11;
}

void TCryptoAPI20_DLL::GetUIDFromSubject(const CERT_NAME_BLOB& Subject, const String& LocationOID, String& UID) {
  GetAttribFromEncodedSubject(Subject.pbData, Subject.cbData, StringToUtf8(LocationOID), UID);
}

PCCERT_CONTEXT TCryptoAPI20_DLL::FindCertByUID(const String& UID, const String& Location, PCCERT_CONTEXT Prev) {
  if (!FLocalStore) return nullptr;
  if (!Prev && !IsSerialUIDLocation(Location)) {
    if (FGlobalCertList) {
      for (const auto& [uid, serial] : *FGlobalCertList) {
        if (!SameText(uid, UID)) continue;
        PCCERT_CONTEXT cert = FindCertBySN(serial, FLocalStore, nullptr);
        if (!cert) continue;
        String value;
        GetUIDFromSubject(cert->pCertInfo->Subject, Location, value);
        if (value == UID) return cert;
        FCertFreeCertificateContext(cert);
      }
    }
    // The subject search matches substrings without regard to case; only the exact value
    // of the location's attribute counts.
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = FCertFindCertificateInStore(FLocalStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_STR_W,
                                                UID.c_str(), cert)) != nullptr) {
      String value;
      GetUIDFromSubject(cert->pCertInfo->Subject, Location, value);
      if (value == UID) return cert;
    }
    return nullptr;
  }
  PCCERT_CONTEXT cert = FindCertBySN(UID, FLocalStore, Prev);
  SendCryptDebugText(cert ? u"FIND CERT BY SN - NOT NULL." : u"FIND CERT BY SN - NULL.");
  return cert;
}

int32_t TCryptoAPI20_DLL::CheckForCACertAndIncludeItToList(const String& SourceName, PCCERT_CONTEXT Cert) {
  if (!Cert || !FIssuerCertificateStore || !FIssuerCertificateList) return 23;
  const String sn = SerialText(Cert);
  SendCryptDebugText(Format(u"CheckForCACertAndIncludeItToList Start SN=%s (%s)", {sn, SourceName}));
  BYTE usage = 0;
  if (!FCertGetIntendedKeyUsage(CAPI_ENCODING, Cert->pCertInfo, &usage, 1))
    return RecordCapiError(u"CheckForCACertAndIncludeItToList - FCertGetIntendedKeyUsage", 81);
  // Key-certificate signing (0x04) or CRL signing (0x02).
  if ((usage & 0x06) == 0) {
    SendCryptDebugText(Format(u"CheckForCACertAndIncludeItToList - SN=%s not CertKeyUsages (%d)", {sn, usage}));
    return 0;
  }
  if (!FCertAddCertificateContextToStore(FIssuerCertificateStore, Cert, wincrypt::CERT_STORE_ADD_NEW, nullptr)) {
    const int32_t r =
        RecordCapiError(u"CheckForCACertAndIncludeItToList - FCertAddCertificateContextToStore", 81);
    if (static_cast<uint32_t>(r) != wincrypt::CRYPT_E_EXISTS) {
      SendCryptDebugText(Format(u"CheckForCACertAndIncludeItToList - SN=%s is not added to FIssuerCertificateStore", {sn}));
      return r;
    }
  } else {
    FIssuerCertificateList->emplace_back(SourceName, FCertDuplicateCertificateContext(Cert));
    SendCryptDebugText(
        Format(u"CheckForCACertAndIncludeItToList - FIssuerCertificateList.AddObject SN=%s (%s)", {sn, SourceName}));
  }
  const int32_t r = InitChain();
  SendCryptDebugText(Format(u"CheckForCACertAndIncludeItToList - SN=%s InitChain Result=%d", {sn, r}));
  return r;
}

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
  if (!cert) return 11;
  const TCertReportSource report = gCertReport.load();
  const int32_t r = report ? report(*this, P, cert, aReport) : -1;
  FreeCert(cert);
  return r;
}

// ---- CA-store helpers -----------------------------------------------------------------

int32_t TCryptoAPI20_DLL::LoadCertFile(const String& FileName, PCCERT_CONTEXT& Cert) {
  Cert = nullptr;
  std::vector<uint8_t> bytes;
  if (FileName.empty() || !ReadFileToBytes(FileName.c_str(), bytes)) return 15;
  return CreateCertContextByBuffer(bytes.data(), static_cast<DWORD>(bytes.size()), Cert);
}

int32_t TCryptoAPI20_DLL::AddCertificateToLocalStore(HCERTSTORE Store, const String& FileName) {
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = LoadCertFile(FileName, cert);
  if (r != 0) return r;
  if (!FCertAddCertificateContextToStore(Store, cert, wincrypt::CERT_STORE_ADD_ALWAYS, nullptr))
    r = RecordCapiError(u"AddCertificateToLocalStore - FCertAddCertificateContextToStore", 81);
  FreeCert(cert);
  return r;
}

bool TCryptoAPI20_DLL::IsRootCA(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return false;
  const CERT_NAME_BLOB& s = pCertContext->pCertInfo->Subject;
  const CERT_NAME_BLOB& i = pCertContext->pCertInfo->Issuer;
  return s.cbData == i.cbData && (s.cbData == 0 || std::memcmp(s.pbData, i.pbData, s.cbData) == 0);
}

bool TCryptoAPI20_DLL::IsRootCACertificate(const void* aCertBuffer, int32_t aCertBufferLen) {
  if (!aCertBuffer || aCertBufferLen <= 0) return false;
  PCCERT_CONTEXT cert = nullptr;
  if (CreateCertContextByBuffer(aCertBuffer, static_cast<DWORD>(aCertBufferLen), cert) != 0) return false;
  const bool root = IsRootCA(cert);
  FreeCert(cert);
  return root;
}

void TCryptoAPI20_DLL::AddSkipInstallRoot(const String& SN) {
  if (!FSkipInstallRootCACerts) FSkipInstallRootCACerts = std::make_unique<std::vector<String>>();
  if (!IsSkipInstallRoot(SN)) FSkipInstallRootCACerts->push_back(SN);
}

void TCryptoAPI20_DLL::DelSkipInstallRoot(const String& SN) {
  if (!FSkipInstallRootCACerts) return;
  auto& v = *FSkipInstallRootCACerts;
  for (auto it = v.begin(); it != v.end();)
    it = SameText(*it, SN) ? v.erase(it) : it + 1;
}

bool TCryptoAPI20_DLL::IsSkipInstallRoot(const String& SN) {
  if (!FSkipInstallRootCACerts) return false;
  for (const String& s : *FSkipInstallRootCACerts)
    if (SameText(s, SN)) return true;
  return false;
}

int32_t TCryptoAPI20_DLL::AddCACertInRoot(const TPubKeyIdentifiers& Param, PCCERT_CONTEXT Cert) {
  if (!Cert) return 23;
  const String sn = SerialText(Cert);
  const bool skip = IsSkipInstallRoot(sn);
  const bool root = IsRootCA(Cert);
  if (root && !skip) {
    bool added = false;
    const TStorePtr system(FCertOpenSystemStoreA(0, "ROOT"));
    if (!system) return RecordCapiError(u"AddCACertInRoot - FCertOpenSystemStore", 81);
    if (FCertAddCertificateContextToStore(system.get(), Cert, wincrypt::CERT_STORE_ADD_NEW, nullptr)) {
      added = true;
    } else {
      const int32_t e = RecordCapiError(u"AddCACertInRoot - FCertAddCertificateContextToStore", 81);
      if (static_cast<uint32_t>(e) != wincrypt::CRYPT_E_EXISTS) return e;
    }
    const int32_t r = VerifyCertEx(Cert, Param, nullptr);
    if (r != 0) {
      SendCryptDebugText(u"AddCACertInRoot - Skip add, not found in ROOT/Trust: " + sn);
      // A root that fails verification must not stay trusted because of this call.
      if (added) {
        PCCERT_CONTEXT stored =
            FCertFindCertificateInStore(system.get(), CAPI_ENCODING, 0, wincrypt::CERT_FIND_EXISTING, Cert, nullptr);
        if (stored && !FCertDeleteCertificateFromStore(stored))
          RecordCapiError(u"AddCACertInRoot - FCertDeleteCertificateFromStore", 81);
      }
      return r;
    }
  }
  if (!root || !FRootStore || skip) return 0;
  if (!FCertAddCertificateContextToStore(FRootStore, Cert, wincrypt::CERT_STORE_ADD_NEW, nullptr)) {
    const int32_t e = RecordCapiError(u"AddCACertInRoot - FCertAddCertificateContextToStore FRootStore", 81);
    if (static_cast<uint32_t>(e) != wincrypt::CRYPT_E_EXISTS) return e;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::AddCACert(const TPubKeyIdentifiers& Param, const String& SearchCriteria,
                                    PCCERT_CONTEXT Cert) {
  const int32_t r = AddCACertInRoot(Param, Cert);
  CheckForCACertAndIncludeItToList(SearchCriteria, Cert);
  return r;
}

int32_t TCryptoAPI20_DLL::IncludeNewRootCACertInRootStore(const TPubKeyIdentifiers& Param, const void* aCertBuffer,
                                                          int32_t aCertBufferLen, bool bSkipInstallRoot) {
  if (!aCertBuffer || aCertBufferLen <= 0) return 23;
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = CreateCertContextByBuffer(aCertBuffer, static_cast<DWORD>(aCertBufferLen), cert);
  if (r != 0) return r;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  const String sn = SerialText(cert);
  if (bSkipInstallRoot)
    AddSkipInstallRoot(sn);
  else
    DelSkipInstallRoot(sn);
  if (FRootStore) {
    r = AddCACertInRoot(Param, cert);
    if (r == 0 && FIssuerCertificateList) r = CheckForCACertAndIncludeItToList(u"ROOT", cert);
  } else {
    const String key = u"IMPORTED_CA_" + sn;
    if (!FImportedCACerts) FImportedCACerts = std::make_unique<std::vector<std::pair<String, PCCERT_CONTEXT>>>();
    bool present = false;
    for (const auto& item : *FImportedCACerts) present = present || SameText(item.first, key);
    if (!present) {
      FImportedCACerts->emplace_back(key, FCertDuplicateCertificateContext(cert));
      SendCryptDebugText(u"IncludeNewRootCACertInRootStore - Cert add to import " + key);
    }
  }
  FreeCert(cert);
  return r;
}

int32_t TCryptoAPI20_DLL::IncludeNewCACertInList(const String& aFilename) {
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = LoadCertFile(aFilename, cert);
  if (r != 0) return r;
  {
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    if (FIssuerCertificateList) r = CheckForCACertAndIncludeItToList(aFilename, cert);
  }
  FreeCert(cert);
  return r;
}

}  // namespace korvel::signcore
