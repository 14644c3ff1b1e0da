// The wrapper's certificate stores: clearing them, look-ups in the correspondents' store,
// correspondents leaving it, CA certificates entering the issuer store, the issuer list
// and the trusted roots, and the chain engines built over the roots and the issuers.
#include "engine/wrapper/StoreSet.h"

#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/StoreUtils.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

// ---- clearing -------------------------------------------------------------------------

void TStoreSet::ClearPublicKeyObjects() {
  SendCryptDebugText(u"ClearPublicKeyObjects!");
  FreeCert(FFileUserCert);
  CloseStore(FLocalStore);
  FLocalStore_Is_MY = false;
  // FGlobalCertList becomes null, so AddCertToGlobalList records nothing until the stores are
  // built again.
  FGlobalCertList.reset();
  CloseStore(FRootStore);
  if (FIssuerCertificateList) {
    // The list holds its own references, which are freed before the list goes.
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
  // Verification goes back to its default of on.
  FVerifyCertificate = true;
}

void TStoreSet::ClearImportedObjects() {
  FreeCert(FImportedSelfCert);
  if (FImportedCACerts) {
    // Each waiting list owns its references; these are released before the list itself is dropped.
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

void TStoreSet::CloseMyStore() { CloseStore(FMyStore); }

bool TStoreSet::CheckSelfCertificateLoaded(const TPubKeyIdentifiers& PubKeyIdent) {
  return !PubKeyIdent.aCurrentUserCertificate.empty() || FFileUserCert != nullptr;
}

// ---- look-ups -------------------------------------------------------------------------

PCCERT_CONTEXT TStoreSet::FindCertBySN(const String& SN, HCERTSTORE Store, PCCERT_CONTEXT Cert) {
  SendCryptDebugText(Format(u"FIND CERT BY SN=%s - Start!", {SN}));
  if (!Store) return nullptr;
  CERT_INFO wanted{};
  // With Cert, SN plays no part: the search is for the certificate with Cert's issuer and serial.
  if (Cert) {
    wanted.SerialNumber = Cert->pCertInfo->SerialNumber;
    wanted.Issuer = Cert->pCertInfo->Issuer;
    return FCertFindCertificateInStore(Store, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  }
  int32_t len = 0;
  // The first call, with no buffer, yields only the length. A length of 0 or less, or a failed
  // conversion, means no search.
  HexToReversedBuffer(SN, nullptr, len);
  if (len <= 0) return nullptr;
  std::vector<uint8_t> serial(static_cast<size_t>(len));
  if (!HexToReversedBuffer(SN, serial.data(), len)) return nullptr;
  wanted.SerialNumber.pbData = serial.data();
  wanted.SerialNumber.cbData = static_cast<DWORD>(len);
  // A serial alone does not name a certificate, so it is tried under candidate issuers. The own
  // file certificate's issuer comes first, then the subject of each issuer-list entry in list
  // order. The first match wins and the caller owns it.
  if (FFileUserCert) {
    wanted.Issuer = FFileUserCert->pCertInfo->Issuer;
    if (PCCERT_CONTEXT found =
            FCertFindCertificateInStore(Store, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr))
      return found;
  }
  if (FIssuerCertificateList) {
    for (const auto& [name, issuer] : *FIssuerCertificateList) {
      wanted.Issuer = issuer->pCertInfo->Subject;
      if (PCCERT_CONTEXT found =
              FCertFindCertificateInStore(Store, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr))
        return found;
    }
  }
  SendCryptDebugText(Format(u"FIND CERT BY SN=%s - not found", {SN}));
  return nullptr;
}

PCCERT_CONTEXT TStoreSet::FindCertByUID(const String& UID, const String& Location, PCCERT_CONTEXT Prev) {
  if (!FLocalStore) return nullptr;
  // Here UID is attribute text. The index gives serials for the UID (without regard to case), each
  // searched under the known issuers. A hit is kept only if the subject's attribute at Location
  // equals UID exactly; misses are freed and the next entry is tried.
  if (!Prev && !IsSerialUIDLocation(Location)) {
    if (FGlobalCertList) {
      for (const auto& [uid, serial] : *FGlobalCertList) {
        if (!SameText(uid, UID)) continue;
        PCCERT_CONTEXT cert = FindCertBySN(serial, FLocalStore, nullptr);
        if (!cert) continue;
        String value;
        TCryptoAPI20_DLL::GetUIDFromSubject(cert->pCertInfo->Subject, Location, value);
        if (value == UID) return cert;
        FCertFreeCertificateContext(cert);
      }
    }
    // The subject search matches substrings without regard to case; only the exact value
    // of the location's attribute counts.
    PCCERT_CONTEXT cert = nullptr;
    // Passing cert back as the previous context frees it, so only a returned match stays
    // referenced, owned by the caller.
    while ((cert = FCertFindCertificateInStore(FLocalStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_STR_W,
                                                UID.c_str(), cert)) != nullptr) {
      String value;
      TCryptoAPI20_DLL::GetUIDFromSubject(cert->pCertInfo->Subject, Location, value);
      if (value == UID) return cert;
    }
    return nullptr;
  }
  // With Prev the search uses Prev's own issuer and serial, and UID plays no part; for a serial
  // location, UID is the hex serial.
  PCCERT_CONTEXT cert = FindCertBySN(UID, FLocalStore, Prev);
  SendCryptDebugText(cert ? u"FIND CERT BY SN - NOT NULL." : u"FIND CERT BY SN - NULL.");
  return cert;
}

int32_t TStoreSet::GetCertFrom_MY_Store(PCCERT_CONTEXT Cert, PCCERT_CONTEXT& Found) {
  Found = nullptr;
  if (!Cert) return kErrNullOrBadLength;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  // FMyStore stays open across calls until CloseMyStore. wasOpen tells whether a miss may come
  // from a handle opened earlier.
  const bool wasOpen = FMyStore != nullptr;
  if (!FMyStore) {
    FMyStore = FCertOpenSystemStoreA(0, "MY");
    if (!FMyStore) return RecordCapiError(u"GetCertFrom_MY_Store - FCertOpenStore", kErrCapiZeroError);
  }
  CERT_INFO wanted{};
  wanted.SerialNumber = Cert->pCertInfo->SerialNumber;
  wanted.Issuer = Cert->pCertInfo->Issuer;
  Found = FCertFindCertificateInStore(FMyStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  // Only a store opened by an earlier call is reopened, and only once; a store opened just now is
  // already current.
  if (!Found && wasOpen) {
    // The store may have been changed by someone else since it was opened.
    FCertCloseStore(FMyStore, 0);
    FMyStore = FCertOpenSystemStoreA(0, "MY");
    if (!FMyStore) return RecordCapiError(u"GetCertFrom_MY_Store - FCertOpenStore", kErrCapiZeroError);
    Found = FCertFindCertificateInStore(FMyStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  }
  if (Found) return 0;
  SendCryptDebugText(Format(u"GetCertFrom_MY_Store - Cert not found SN=%s", {CertSerialText(Cert)}));
  return kErrCertNotInMY;
}

// ---- correspondents -------------------------------------------------------------------

void TStoreSet::AddCertToGlobalList(PCCERT_CONTEXT Cert, const String& UIDLocation) {
  // Nothing is recorded before the index exists, for serial locations, or when the UID or serial
  // text is empty. Pairs are appended without checking for an existing one.
  if (!Cert || !FGlobalCertList || IsSerialUIDLocation(UIDLocation)) return;
  String uid;
  TCryptoAPI20_DLL::GetUIDFromCertContext(Cert, UIDLocation, uid);
  const String serial = CertSerialText(Cert);
  if (uid.empty() || serial.empty()) return;
  FGlobalCertList->emplace_back(uid, serial);
}

int32_t TStoreSet::InternalRemoveAbonentFromStore(const String& UID, const String& UIDLocation, PCCERT_CONTEXT Cert) {
  if (!FLocalStore) return 0;
  // Cert's pCertInfo serves as the issuer-and-serial key. If Cert is not in the store, its index
  // entries are still removed, and only entries matching both the UID and Cert's serial go.
  if (Cert) {
    PCCERT_CONTEXT found = FCertFindCertificateInStore(FLocalStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT,
                                                       Cert->pCertInfo, nullptr);
    if (found && !FCertDeleteCertificateFromStore(found))
      return RecordCapiError(u"InternalRemoveAbonentFromStore - FCertDeleteCertificateFromStore", kErrCapiZeroError);
    if (FGlobalCertList) {
      const String serial = CertSerialText(Cert);
      auto& list = *FGlobalCertList;
      for (auto it = list.begin(); it != list.end();)
        it = SameText(it->first, UID) && it->second == serial ? list.erase(it) : it + 1;
    }
    return 0;
  }
  // An empty UID deletes nothing and succeeds.
  if (UID.empty()) return 0;
  // Each pass searches from the start, since the delete frees the found context; the loop ends at
  // the first search with no match.
  while (PCCERT_CONTEXT found = FindCertByUID(UID, UIDLocation, nullptr)) {
    // Deleting frees the context it is given.
    if (!FCertDeleteCertificateFromStore(found))
      return RecordCapiError(u"InternalRemoveAbonentFromStore - FCertDeleteCertificateFromStore", kErrCapiZeroError);
  }
  if (FGlobalCertList) {
    auto& list = *FGlobalCertList;
    // Every index entry of the UID goes, whatever its serial.
    for (auto it = list.begin(); it != list.end();) it = SameText(it->first, UID) ? list.erase(it) : it + 1;
  }
  return 0;
}

int32_t TStoreSet::RemoveAbonentFromStore(const String& UID, const String& aUIDLocation) {
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  // Waiting certificates are matched by the UID read from each certificate at aUIDLocation,
  // compared exactly, not by the key they were stored under.
  if (FImportedABCerts) {
    auto& list = *FImportedABCerts;
    for (auto it = list.begin(); it != list.end();) {
      String uid;
      TCryptoAPI20_DLL::GetUIDFromCertContext(it->second, aUIDLocation, uid);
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

// ---- CA certificates ------------------------------------------------------------------

int32_t TStoreSet::CheckForCACertAndIncludeItToList(const String& SourceName, PCCERT_CONTEXT Cert) {
  // Both issuer structures must exist; otherwise the certificate is refused with
  // kErrNullOrBadLength.
  if (!Cert || !FIssuerCertificateStore || !FIssuerCertificateList) return kErrNullOrBadLength;
  const String sn = CertSerialText(Cert);
  SendCryptDebugText(Format(u"CheckForCACertAndIncludeItToList Start SN=%s (%s)", {sn, SourceName}));
  BYTE usage = 0;
  if (!FCertGetIntendedKeyUsage(CAPI_ENCODING, Cert->pCertInfo, &usage, 1))
    return RecordCapiError(u"CheckForCACertAndIncludeItToList - FCertGetIntendedKeyUsage", kErrCapiZeroError);
  // Key-certificate signing (0x04) or CRL signing (0x02).
  if ((usage & 0x06) == 0) {
    // A usage byte of 0x80 gives 0x80 & 0x06 = 0, so the certificate is skipped with success. A
    // byte of 0x86 gives 0x06 and goes on to the store.
    SendCryptDebugText(Format(u"CheckForCACertAndIncludeItToList - SN=%s not CertKeyUsages (%d)", {sn, usage}));
    return 0;
  }
  // CERT_STORE_ADD_NEW refuses a certificate already in the store. That refusal (CRYPT_E_EXISTS)
  // is not an error here, but no list entry is added, so the list grows only on a real add.
  if (!FCertAddCertificateContextToStore(FIssuerCertificateStore, Cert, wincrypt::CERT_STORE_ADD_NEW, nullptr)) {
    const int32_t r =
        RecordCapiError(u"CheckForCACertAndIncludeItToList - FCertAddCertificateContextToStore", kErrCapiZeroError);
    if (static_cast<uint32_t>(r) != wincrypt::CRYPT_E_EXISTS) {
      SendCryptDebugText(Format(u"CheckForCACertAndIncludeItToList - SN=%s is not added to FIssuerCertificateStore", {sn}));
      return r;
    }
  } else {
    // The list owns this duplicate under SourceName; ClearPublicKeyObjects frees it.
    FIssuerCertificateList->emplace_back(SourceName, FCertDuplicateCertificateContext(Cert));
    SendCryptDebugText(
        Format(u"CheckForCACertAndIncludeItToList - FIssuerCertificateList.AddObject SN=%s (%s)", {sn, SourceName}));
  }
  // The chain engine is rebuilt whether the certificate was added or was already present, so it
  // sees the current issuer store.
  const int32_t r = InitChain();
  SendCryptDebugText(Format(u"CheckForCACertAndIncludeItToList - SN=%s InitChain Result=%d", {sn, r}));
  return r;
}

void TStoreSet::AddSkipInstallRoot(const String& SN) {
  // The list is created on first use and holds each serial once, compared without regard to case.
  if (!FSkipInstallRootCACerts) FSkipInstallRootCACerts = std::make_unique<std::vector<String>>();
  if (!IsSkipInstallRoot(SN)) FSkipInstallRootCACerts->push_back(SN);
}

void TStoreSet::DelSkipInstallRoot(const String& SN) {
  if (!FSkipInstallRootCACerts) return;
  auto& v = *FSkipInstallRootCACerts;
  // Removes every entry matching SN without regard to case, not just the first.
  for (auto it = v.begin(); it != v.end();)
    it = SameText(*it, SN) ? v.erase(it) : it + 1;
}

bool TStoreSet::IsSkipInstallRoot(const String& SN) {
  if (!FSkipInstallRootCACerts) return false;
  for (const String& s : *FSkipInstallRootCACerts)
    if (SameText(s, SN)) return true;
  return false;
}

// Applies only to a root CA whose serial is not on the skip list. Such a certificate goes into the
// system ROOT store and is verified; a copy added by this call is deleted again if the check
// fails. On success it also goes into FRootStore when that exists. Every other certificate returns
// 0 untouched.
int32_t TStoreSet::AddCACertInRoot(const TPubKeyIdentifiers& Param, PCCERT_CONTEXT Cert) {
  if (!Cert) return kErrNullOrBadLength;
  const String sn = CertSerialText(Cert);
  const bool skip = IsSkipInstallRoot(sn);
  const bool root = TCryptoAPI20_DLL::IsRootCA(Cert);
  if (root && !skip) {
    bool added = false;
    const TStorePtr system(FCertOpenSystemStoreA(0, "ROOT"));
    if (!system) return RecordCapiError(u"AddCACertInRoot - FCertOpenSystemStore", kErrCapiZeroError);
    if (FCertAddCertificateContextToStore(system.get(), Cert, wincrypt::CERT_STORE_ADD_NEW, nullptr)) {
      added = true;
    } else {
      const int32_t e = RecordCapiError(u"AddCACertInRoot - FCertAddCertificateContextToStore", kErrCapiZeroError);
      // A copy already in ROOT counts as success; since added stays false, that copy is never
      // deleted below.
      if (static_cast<uint32_t>(e) != wincrypt::CRYPT_E_EXISTS) return e;
    }
    const int32_t r = VerifyCertEx(Cert, Param, nullptr);
    if (r != 0) {
      SendCryptDebugText(u"AddCACertInRoot - Skip add, not found in ROOT/Trust: " + sn);
      // A root that fails verification must not stay trusted because of this call.
      if (added) {
        // CERT_FIND_EXISTING finds the stored copy, and deleting it frees that context.
        PCCERT_CONTEXT stored =
            FCertFindCertificateInStore(system.get(), CAPI_ENCODING, 0, wincrypt::CERT_FIND_EXISTING, Cert, nullptr);
        if (stored && !FCertDeleteCertificateFromStore(stored))
          RecordCapiError(u"AddCACertInRoot - FCertDeleteCertificateFromStore", kErrCapiZeroError);
      }
      return r;
    }
  }
  // Reached by a root that passed its check; a skipped or non-root certificate returns 0 here.
  if (!root || !FRootStore || skip) return 0;
  if (!FCertAddCertificateContextToStore(FRootStore, Cert, wincrypt::CERT_STORE_ADD_NEW, nullptr)) {
    const int32_t e = RecordCapiError(u"AddCACertInRoot - FCertAddCertificateContextToStore FRootStore", kErrCapiZeroError);
    if (static_cast<uint32_t>(e) != wincrypt::CRYPT_E_EXISTS) return e;
  }
  return 0;
}

int32_t TStoreSet::AddCACert(const TPubKeyIdentifiers& Param, const String& SearchCriteria, PCCERT_CONTEXT Cert) {
  // Only the root step's result is returned; the issuer-list result is dropped.
  const int32_t r = AddCACertInRoot(Param, Cert);
  CheckForCACertAndIncludeItToList(SearchCriteria, Cert);
  return r;
}

int32_t TStoreSet::IncludeNewRootCACertInRootStore(const TPubKeyIdentifiers& Param, const void* aCertBuffer,
                                                   int32_t aCertBufferLen, bool bSkipInstallRoot) {
  if (!aCertBuffer || aCertBufferLen <= 0) return kErrNullOrBadLength;
  PCCERT_CONTEXT cert = nullptr;
  int32_t r = CreateCertContextByBuffer(aCertBuffer, static_cast<DWORD>(aCertBufferLen), cert);
  if (r != 0) return r;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  const String sn = CertSerialText(cert);
  // The skip setting for this serial is updated before installing, so AddCACertInRoot already sees
  // it.
  if (bSkipInstallRoot)
    AddSkipInstallRoot(sn);
  else
    DelSkipInstallRoot(sn);
  if (FRootStore) {
    r = AddCACertInRoot(Param, cert);
    // "ROOT" becomes the source name of the list entry; this step runs only after the root step
    // succeeded.
    if (r == 0 && FIssuerCertificateList) r = CheckForCACertAndIncludeItToList(u"ROOT", cert);
  } else {
    // Without a root store, the certificate waits under "IMPORTED_CA_" plus its serial, added once
    // per key, and r stays 0.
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

int32_t TStoreSet::IncludeNewCACertInList(const String& aFilename) {
  PCCERT_CONTEXT cert = nullptr;
  // The file is read outside the lock. Without an issuer list, the result is that of the load.
  int32_t r = TCryptoAPI20_DLL::LoadCertFile(aFilename, cert);
  if (r != 0) return r;
  {
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    if (FIssuerCertificateList) r = CheckForCACertAndIncludeItToList(aFilename, cert);
  }
  FreeCert(cert);
  return r;
}

// ---- chain engines --------------------------------------------------------------------

void TStoreSet::TraceStoreNames(HCERTSTORE Store, const String& TraceName) {
  // Returns before enumerating when no trace is bound, so the walk costs nothing then.
  if (!IsDebugCallbackSet()) return;
  SendCryptDebugText(Format(u"SaveCertificatesFromStore - %s, Store=%x ", {TraceName, reinterpret_cast<uintptr_t>(Store)}));
  if (!Store) return;
  for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(Store, nullptr); c; c = FCertEnumCertificatesInStore(Store, c))
    SendCryptDebugText(u"SaveCertificatesFromStore - " + CertX500Name(c));
}

int32_t TStoreSet::InitChain() {
  // Parameters are reset to zeros with cbSize set; an AND usage with no identifiers demands no
  // particular usage.
  FChainPara = CERT_CHAIN_PARA{};
  FChainPara.cbSize = sizeof(CERT_CHAIN_PARA);
  FChainPara.RequestedUsage.dwType = 0;  // AND, no usage identifiers
  FAdditionalStores[0] = FIssuerCertificateStore;
  FChainConfig = CERT_CHAIN_ENGINE_CONFIG{};
  FChainConfig.cbSize = sizeof(CERT_CHAIN_ENGINE_CONFIG);
  // hRestrictedRoot limits trusted roots to FRootStore. The issuer store is the one additional
  // store, reached through the member array the config points at.
  FChainConfig.hRestrictedRoot = FRootStore;
  FChainConfig.cAdditionalStore = 1;
  FChainConfig.rghAdditionalStore = FAdditionalStores;
  // The old engine is freed before the new one is made, and FChainEngine is null while none
  // exists.
  if (FChainEngine) FCertFreeCertificateChainEngine(FChainEngine);
  FChainEngine = nullptr;
  int32_t r = 0;
  if (!FCertCreateCertificateChainEngine(&FChainConfig, &FChainEngine)) {
    FChainEngine = nullptr;
    r = RecordCapiError(u"InitChain - FCertCreateCertificateChainEngine", kErrCapiZeroError);
    // CRYPT_E_NOT_FOUND becomes kErrChainEngine; other CAPI codes pass through. On failure, the
    // contents of both stores go to the trace.
    if (static_cast<uint32_t>(r) == wincrypt::CRYPT_E_NOT_FOUND) r = kErrChainEngine;
    TraceStoreNames(FRootStore, u"FRootStore");
    TraceStoreNames(FIssuerCertificateStore, u"FIssuerCertificateStore");
  }
  SendCryptDebugText(Format(u"InitChain - Finish, Result=0x%x, FChainEngine=0x%x",
                            {r, reinterpret_cast<uintptr_t>(FChainEngine)}));
  return r;
}

int32_t TStoreSet::InitChainRoot() {
  // Unlike InitChain, no restricted root is set, so this engine uses the system roots, with the
  // issuer store added. RequestedUsage stays zero from the reset.
  FChainParaRoot = CERT_CHAIN_PARA{};
  FChainParaRoot.cbSize = sizeof(CERT_CHAIN_PARA);
  FAdditionalStoresRoot[0] = FIssuerCertificateStore;
  FChainConfigRoot = CERT_CHAIN_ENGINE_CONFIG{};
  FChainConfigRoot.cbSize = sizeof(CERT_CHAIN_ENGINE_CONFIG);
  FChainConfigRoot.cAdditionalStore = 1;
  FChainConfigRoot.rghAdditionalStore = FAdditionalStoresRoot;
  if (FChainEngineRoot) FCertFreeCertificateChainEngine(FChainEngineRoot);
  FChainEngineRoot = nullptr;
  int32_t r = 0;
  if (!FCertCreateCertificateChainEngine(&FChainConfigRoot, &FChainEngineRoot)) {
    FChainEngineRoot = nullptr;
    r = RecordCapiError(u"InitChainRoot - FCertCreateCertificateChainEngine", kErrCapiZeroError);
    if (static_cast<uint32_t>(r) == wincrypt::CRYPT_E_NOT_FOUND) r = kErrChainEngine;
  }
  // The issuer store is traced after success as well as failure.
  TraceStoreNames(FIssuerCertificateStore, u"FIssuerCertificateStore");
  SendCryptDebugText(Format(u"InitChainRoot - Finish, Result=0x%x, FChainEngineRoot=0x%x",
                            {r, reinterpret_cast<uintptr_t>(FChainEngineRoot)}));
  return r;
}

}  // namespace korvel::signcore
