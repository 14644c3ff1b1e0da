// Certificate stores and installation: correspondent certificates entering the wrapper's
// correspondent store (or waiting for it), the own certificate written into its key
// container, and the own key container deleted after the client's confirmation.
#include <cstring>

#include "engine/binding/CapiErrors.h"
#include "engine/binding/capi_cert.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/StoreUtils.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace {

// Compares the two DER encodings byte for byte; the sizes are compared first, so memcmp only runs
// when both hold cbCertEncoded bytes.
bool SameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded &&
         std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

}  // namespace

// A null DerBuffer is a size query: only DerBufferSize is set and 0 comes back. If the buffer is
// too small, DerBufferSize receives the needed size and kErrBufferTooSmall is returned. For
// example, a 1200-byte certificate with DerBufferSize 1000 returns kErrBufferTooSmall and sets
// DerBufferSize to 1200; a second call with 1200 copies the bytes.
int32_t TCryptoAPI20_DLL::GetDerCertificateByBuffer(const void* CertBuffer, int32_t CertBufferSize, void* DerBuffer,
                                                    int32_t& DerBufferSize) {
  if (!CertBuffer || CertBufferSize <= 0) return kErrNullOrBadLength;
  PCCERT_CONTEXT cert = nullptr;
  const int32_t r = CreateCertContextByBuffer(CertBuffer, static_cast<DWORD>(CertBufferSize), cert);
  if (r != 0) return r;
  const int32_t need = static_cast<int32_t>(cert->cbCertEncoded);
  if (DerBuffer && DerBufferSize < need) {
    DerBufferSize = need;
    FreeCert(cert);
    return kErrBufferTooSmall;
  }
  if (DerBuffer) std::memcpy(DerBuffer, cert->pbCertEncoded, cert->cbCertEncoded);
  DerBufferSize = need;
  FreeCert(cert);
  return 0;
}

// Puts one correspondent certificate under its UID. If the correspondent store exists, it replaces
// the UID's earlier certificates there; otherwise it waits in FImportedABCerts. When verification
// on sign is on, the certificate is then checked, and a failure takes it out again. The caller
// keeps ownership of Cert.
int32_t TCryptoAPI20_DLL::IncludeCertificateContext(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& P) {
  if (!Cert) return kErrNullOrBadLength;
  String uid;
  GetUIDFromCertContext(Cert, P.aUIDLocation, uid);
  SendCryptDebugText(u"IncludeCertificateContext - Start " + uid);
  // Without a UID the store look-up would match certificates that lack the attribute.
  if (uid.empty()) return kErrUIDNotInCert;
  // The stores are built now when they can be, so that the certificate replaces the UID's
  // certificates read from the folder; otherwise it waits for them.
  if (!FLocalStore && InitPublicKeyObjects(P, false) != 0)
    SendCryptDebugText(u"IncludeCertificateContext - the stores cannot be built yet");
  const bool check = FVerifyCertificate && P.aVerifyCertOnSign;
  // Records whether the store existed before this call, because the builds above and below may
  // create it; this decides how a failed check is undone.
  const bool hadStore = FLocalStore != nullptr;
  // The UID's certificates before, to put back when the new one fails its check.
  std::vector<PCCERT_CONTEXT> previous;
  const auto freePrevious = [&previous]() {
    for (PCCERT_CONTEXT& c : previous) FreeCert(c);
    previous.clear();
  };
  if (FLocalStore) {
    if (check && P.aVerifyCert) {
      // Enumeration frees the context it is given back, so only the duplicates pushed into
      // previous outlive the loop. Copies with Cert's own encoding are left out, so a rollback
      // cannot restore the rejected certificate.
      for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(FLocalStore, nullptr); c;
           c = FCertEnumCertificatesInStore(FLocalStore, c)) {
        String value;
        GetUIDFromCertContext(c, P.aUIDLocation, value);
        if (value == uid && !SameEncoding(c, Cert)) previous.push_back(FCertDuplicateCertificateContext(c));
      }
    }
    // This first add fails before anything of the UID is deleted, so a certificate the store
    // refuses leaves the UID's certificates in place.
    if (!FCertAddCertificateContextToStore(FLocalStore, Cert, wincrypt::CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      freePrevious();
      return RecordCapiError(u"IncludeCertificateContext - FCertAddCertificateContextToStore", kErrCapiZeroError);
    }
    // Deletes every certificate of the UID, including the one just added, with their index
    // entries. The add that follows leaves Cert as the UID's only certificate.
    int32_t r = InternalRemoveAbonentFromStore(uid, P.aUIDLocation, nullptr);
    if (r == 0 &&
        !FCertAddCertificateContextToStore(FLocalStore, Cert, wincrypt::CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      r = RecordCapiError(u"IncludeCertificateContext - FCertAddCertificateContextToStore", kErrCapiZeroError);
    if (r != 0) {
      freePrevious();
      return r;
    }
    AddCertToGlobalList(Cert, P.aUIDLocation);
  } else {
    // The waiting list is created on first use and holds one owned duplicate per UID, compared
    // without regard to case. A later certificate for the same UID frees and replaces the earlier
    // one.
    if (!FImportedABCerts) FImportedABCerts = std::make_unique<std::vector<std::pair<String, PCCERT_CONTEXT>>>();
    PCCERT_CONTEXT copy = FCertDuplicateCertificateContext(Cert);
    if (!copy) return RecordCapiError(u"IncludeCertificateContext - FCertDuplicateCertificateContext", kErrCapiZeroError);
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
  // A second attempt to build the stores, which the check needs; if it fails, its code becomes the
  // result.
  int32_t r = InitPublicKeyObjects(P, false);
  if (r == 0 && P.aVerifyCert) r = VerifyCertEx(Cert, P, FChainEngine);
  // If the store still does not exist, nothing is undone and the waiting copy stays in
  // FImportedABCerts.
  if (r != 0 && FLocalStore) {
    // A certificate that fails its check does not replace the UID's certificate.
    SendCryptDebugText(Format(u"IncludeCertificateContext - %s not included: %d", {uid, r}));
    if (hadStore) {
      InternalRemoveAbonentFromStore(uid, P.aUIDLocation, nullptr);
      // After the UID is cleared of the rejected certificate, the earlier ones go back with their
      // index entries.
      for (PCCERT_CONTEXT c : previous)
        if (FCertAddCertificateContextToStore(FLocalStore, c, wincrypt::CERT_STORE_ADD_ALWAYS, nullptr))
          AddCertToGlobalList(c, P.aUIDLocation);
    } else {
      // The store was built during this call, so only the rejected certificate, found by its
      // issuer and serial, is taken out.
      InternalRemoveAbonentFromStore(uid, P.aUIDLocation, Cert);
    }
  }
  freePrevious();
  return r;
}

// Parses outside the lock and includes under it. The lock is recursive, so inner calls that take
// it again do not block.
int32_t TCryptoAPI20_DLL::IncludeCertificateBuffer(const void* aCertBuffer, int32_t aCertLen,
                                                   const TPubKeyIdentifiers& P) {
  if (!aCertBuffer || aCertLen <= 0) return kErrNullOrBadLength;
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

// Unlike the buffer path, the stores must be built first: a failed build returns its error and
// nothing is kept waiting.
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

// The container name comes from the own certificate. The key pair is chosen by the key spec of the
// certificate's public-key algorithm OID, and the DER encoding is set as that key's KP_CERTIFICATE
// parameter.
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
    // prov and key are zeroed on failure so the cleanup releases only handles that were obtained.
    prov = 0;
    r = RecordCapiError(u"InstallCertificateToCurrentKeyContainer - CryptAcquireContext", kErrCapiZeroError);
  } else {
    const char* oid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    const uint32_t spec = GetKeySpecByAlgOID(Utf8ToString(oid ? oid : ""));
    if (!FCryptGetUserKey(prov, spec, &key)) {
      key = 0;
      r = RecordCapiError(u"InstallCertificateToCurrentKeyContainer - CryptGetUserKey", kErrCapiZeroError);
    } else {
      std::vector<BYTE> der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
      if (!FCryptSetKeyParam(key, wincrypt::KP_CERTIFICATE, der.data(), 0))
        r = RecordCapiError(u"InstallCertificateToCurrentKeyContainer - CryptSetKeyParam", kErrCapiZeroError);
    }
  }
  // The key is destroyed before its provider context is released.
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
  // Only an answer of 1 deletes. Any other answer ends the call with 0 and nothing deleted; a null
  // callback deletes without asking.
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
    return RecordCapiError(u"DeleteSelfKey - CryptAcquireContext", kErrCapiZeroError);
  SendCryptDebugText(Format(u"DeleteSelfKey - key %s deleted from %s", {container, FProviderName}));
  return 0;
}

int32_t TCryptoAPI20_DLL::GetRandomFromMsDRV(void* Buffer, int32_t BufLen) {
  // A size of 0 or less asks for nothing that could be written.
  if (!Buffer || BufLen <= 0) return kErrNullOrBadLength;
  // If the random function was not resolved, the call fails without writing to Buffer.
  if (!FCryptGenRandom) return kErrCapiZeroError;
  if (!FCryptGenRandom(FProviderHandle, static_cast<DWORD>(BufLen), static_cast<BYTE*>(Buffer)))
    return RecordCapiError(u"GetRandomFromMsDRV - CryptGenRandom", kErrCapiZeroError);
  return 0;
}

}  // namespace korvel::signcore
