// Certificate chains: the verification of a certificate with the wrapper's chain engines
// and the trust status turned into an error code, the full-chain walk through the issuer
// store, and CRLs from buffers and files into the issuer store.
#include <chrono>
#include <cstring>

#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiPem.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/StoreUtils.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace {

// Revocation flags for checking the whole chain. CACHE_ONLY lets CryptoAPI use only revocation
// data it already holds and fetch nothing. VerifyCertEx picks this when aCRLVerifyChain is set,
// and VerifySingleCertInLocalStore always uses it.
constexpr DWORD kFlagsChain = wincrypt::CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY |
                              wincrypt::CERT_CHAIN_REVOCATION_CHECK_CHAIN | 0x1;  // 0xA0000001
// Same as kFlagsChain, but revocation is checked for the end certificate only. VerifyCertEx picks
// this when aCRLVerifyDir is set and aCRLVerifyChain is not.
constexpr DWORD kFlagsEnd = wincrypt::CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY |
                            wincrypt::CERT_CHAIN_REVOCATION_CHECK_END_CERT | 0x1;  // 0x90000001

// The comparison is done as unsigned because CRYPT_E_EXISTS has its high bit set and is negative
// as an int32_t.
bool IsExists(int32_t Code) { return static_cast<uint32_t>(Code) == wincrypt::CRYPT_E_EXISTS; }

}  // namespace

// ---- trust status ---------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::TrustStatusToCode(uint32_t Status) {
  // Dropping the offline-revocation bit first means that an unreachable revocation source alone
  // never produces an error code.
  Status &= ~wincrypt::CERT_TRUST_IS_OFFLINE_REVOCATION;
  // A status that is clean, or only says revocation is unknown, is accepted as 0.
  if (Status == 0 || Status == wincrypt::CERT_TRUST_REVOCATION_STATUS_UNKNOWN) return 0;
  // Maps one trust-status bit to the error code returned for it.
  struct TRow {
    uint32_t Bit;
    int32_t Code;
  };
  // Later rows win when several bits are set.
  static const TRow kRows[] = {{0x1, 49}, {0x2, 50}, {0x4, 51}, {0x8, 52}, {0x10, 53}, {0x20, 54}, {0x80, 56}, {0x10000, 65}};
  // The "listed" mask holds every bit the table knows, plus revocation-unknown. Any other set bit
  // starts the code at 7, for example 0x200 gives 7.
  uint32_t listed = wincrypt::CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
  for (const TRow& row : kRows) listed |= row.Bit;
  int32_t code = (Status & ~listed) ? 7 : 0;
  // Each matching row overwrites the code, so the last row in table order wins and also replaces
  // an earlier 7. For example 0x1|0x20 gives 54, and 0x2|0x200 gives 50.
  for (const TRow& row : kRows)
    if (Status & row.Bit) code = row.Code;
  // 0x40 with nothing but unlisted bits.
  return code ? code : 7;
}

// ---- verification ---------------------------------------------------------------------

int32_t TStoreSet::VerifyCertEx(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& P, HCERTCHAINENGINE hChainEngine) {
  // The serial text is computed once and reused in every debug line of this call.
  const String serial = CertSerialText(Cert);
  SendCryptDebugText(u"VerifyCertEx - VerifySingleCertInLocalStore start! " + serial +
                     (hChainEngine ? Format(u" (hChainEngine=0x%x)", {reinterpret_cast<uintptr_t>(hChainEngine)})
                                   : String(u" (hChainEngine=nil)")));
  // Without either CRL option only 0x1 is passed, so no revocation check is asked for.
  const DWORD flags = P.aCRLVerifyChain ? kFlagsChain : P.aCRLVerifyDir ? kFlagsEnd : 0x1;
  // The chain is built on a reference owned by this method, which frees it on every exit,
  // including the catch path.
  PCCERT_CONTEXT ref = Cert ? FCertDuplicateCertificateContext(Cert) : nullptr;
  // A null Cert, or a failed duplication, gives kErrCertCheck.
  if (!ref) return kErrCertCheck;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  int32_t result = 0;
  try {
    // The chain parameters are filled on first use, which is detected by cbSize still being 0.
    if (FChainPara.cbSize == 0) InitChain();
    const auto started = std::chrono::steady_clock::now();
    // When chain building fails, nothing was built, so only ref is freed before returning.
    if (!FCertGetCertificateChain(hChainEngine, ref, nullptr, nullptr, &FChainPara, flags, nullptr, &chain)) {
      result = RecordCapiError(u"VerifyCertEx - FCertGetCertificateChain", kErrCapiZeroError);
      FCertFreeCertificateContext(ref);
      return result;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint32_t raw = chain->TrustStatus.dwErrorStatus;
    SendCryptDebugText(Format(u"VerifyCertEx - End verify %s: %s, TrustStatus=0x%x, InfoStatus=0x%x",
                              {serial, Format(u"%.3f s", {elapsed}), raw, chain->TrustStatus.dwInfoStatus}));
    // The offline bit is removed from status, but raw is kept unchanged for the untrusted-root
    // test further down.
    uint32_t status = raw & ~wincrypt::CERT_TRUST_IS_OFFLINE_REVOCATION;
    // Store contents are traced only when the status reports a real problem.
    if (status != 0 && status != wincrypt::CERT_TRUST_REVOCATION_STATUS_UNKNOWN) {
      TraceStoreNames(FRootStore, u"FRootStore");
      TraceStoreNames(FIssuerCertificateStore, u"FIssuerCertificateStore");
    }
    // Ignoring an untrusted root clears that bit only in status. Otherwise bit 0x20 would turn
    // into code 54.
    if (P.aVerifyCertIgnoreUntrustedRoot) status &= ~wincrypt::CERT_TRUST_IS_UNTRUSTED_ROOT;
    SendCryptDebugText(Format(u"VerifyCertEx - %s: ErrorStatus=0x%x", {serial, status}));
    result = TCryptoAPI20_DLL::TrustStatusToCode(status);
    // Result 0 with the untrusted-root bit set in raw means the bit was ignored. The certificate
    // must then still reach a root through the issuer store, or CheckCertFullChain returns
    // kErrChainPartial.
    if (result == 0 && (raw & wincrypt::CERT_TRUST_IS_UNTRUSTED_ROOT))
      result = CheckCertFullChain(Cert, FIssuerCertificateStore);
    // With aCRLVerifyComplete, an unknown revocation status that TrustStatusToCode accepted
    // becomes kErrCRLChainIncomplete.
    if (result == 0 && P.aCRLVerifyComplete && (status & wincrypt::CERT_TRUST_REVOCATION_STATUS_UNKNOWN)) result = kErrCRLChainIncomplete;
    // A certificate is removed only when it failed verification and belongs to a store. A failed
    // removal replaces the result code.
    if (P.aRemoveBadCertFromStore && result != 0 && Cert->hCertStore) {
      // Deleting frees the context it is given: hand it a reference of its own.
      if (!FCertDeleteCertificateFromStore(FCertDuplicateCertificateContext(Cert)))
        result = RecordCapiError(u"VerifyCertEx - FCertDeleteCertificateFromStore", kErrCapiZeroError);
    }
  } catch (...) {
    // Resources are released before the exception is rethrown as Exception, with the original
    // class and message in its text.
    if (chain) FCertFreeCertificateChain(chain);
    FCertFreeCertificateContext(ref);
    std::string cls, msg;
    CurrentExceptionInfo(cls, msg);
    throw Exception("Error on TCryptoAPI20_DLL.VerifyCertEx:" + cls + ": " + msg);
  }
  // chain is non-null here because a failed build returned earlier.
  FCertFreeCertificateChain(chain);
  FCertFreeCertificateContext(ref);
  SendCryptDebugText(Format(u"VerifyCertEx - VerifySingleCertInLocalStore finished %s: %d", {serial, result}));
  return result;
}

// Unlike VerifyCertEx, this uses the root chain engine with full-chain revocation flags, makes no
// issuer-store walk and removes nothing. Any exception becomes kErrFailed.
int32_t TStoreSet::VerifySingleCertInLocalStore(PCCERT_CONTEXT Cert, bool bIgnoreUntrustedRoot) {
  try {
    if (!Cert) return kErrNullOrBadLength;
    // The root engine and its parameters are created on demand, and an initialisation error is
    // returned as is.
    if (FChainParaRoot.cbSize == 0 || !FChainEngineRoot) {
      const int32_t r = InitChainRoot();
      if (r != 0) return r;
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!FCertGetCertificateChain(FChainEngineRoot, Cert, nullptr, nullptr, &FChainParaRoot, kFlagsChain, nullptr,
                                  &chain))
      return RecordCapiError(u"VerifySingleCertInLocalStore - FCertGetCertificateChain", kErrCapiZeroError);
    uint32_t status = chain->TrustStatus.dwErrorStatus & ~wincrypt::CERT_TRUST_IS_OFFLINE_REVOCATION;
    // The chain is freed as soon as its status has been read, so no later path has to free it.
    FCertFreeCertificateChain(chain);
    if (bIgnoreUntrustedRoot) status &= ~wincrypt::CERT_TRUST_IS_UNTRUSTED_ROOT;
    const int32_t r = TCryptoAPI20_DLL::TrustStatusToCode(status);
    if (r != 0)
      SendCryptDebugText(Format(u"VerifyNoStoreCert - error %d to check certificate %s %s", {r, CertSerialText(Cert), CertX500Name(Cert)}));
    return r;
  } catch (...) {
    return kErrFailed;
  }
}

// Verification goes through the wrapper's general chain engine FChainEngine.
int32_t TStoreSet::VerifyCertWithEngine(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& P) {
  return VerifyCertEx(Cert, P, FChainEngine);
}

// When aVerifyCert is off, the result is 0 without any check.
int32_t TStoreSet::VerifyCertIfNeeded(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& P) {
  return P.aVerifyCert ? VerifyCertWithEngine(Cert, P) : 0;
}

int32_t TStoreSet::VerifyCertIfNeededLocked(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& P) {
  // A recursive mutex lets a caller that already holds the global certificate lock call this again
  // without deadlock.
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  return VerifyCertIfNeeded(Cert, P);
}

int32_t TStoreSet::VerifyIfSameCert(PCCERT_CONTEXT Cert, PCCERT_CONTEXT Other, const TPubKeyIdentifiers& P) {
  // Issuer and serial alone do not make the same certificate: a forged one may repeat them
  // with another key and subject, so the encoded certificates must match as well.
  if (Cert && Other && FCertCompareCertificate(CAPI_ENCODING, Cert->pCertInfo, Other->pCertInfo) &&
      Cert->cbCertEncoded == Other->cbCertEncoded &&
      std::memcmp(Cert->pbCertEncoded, Other->pbCertEncoded, Cert->cbCertEncoded) == 0)
    return VerifyCertIfNeededLocked(Cert, P);
  // Either pointer being null, or any difference in info or encoding, gives kErrCertCheck.
  return kErrCertCheck;
}

// Returns 0 once a root CA is reached from Cert through Store, and kErrChainPartial otherwise.
int32_t TStoreSet::CheckCertFullChain(PCCERT_CONTEXT Cert, HCERTSTORE Store) {
  if (!Cert) return kErrNullOrBadLength;
  // The caller's Cert is duplicated so that each step can free the current link the same way.
  PCCERT_CONTEXT current = FCertDuplicateCertificateContext(Cert);
  // Bounded: a loop of issuers in the store must not walk for ever.
  for (int depth = 0; current && !TCryptoAPI20_DLL::IsRootCA(current); ++depth) {
    DWORD flags = 0;
    // Flags of 0 ask the lookup for no signature or time checks, so only the issuer being present
    // counts. A null Store, or depth 64, yields no issuer and ends the walk as partial. For
    // example, two certificates issuing each other stop after 64 steps.
    PCCERT_CONTEXT issuer = Store && depth < 64 ? FCertGetIssuerCertificateFromStore(Store, current, nullptr, &flags) : nullptr;
    FCertFreeCertificateContext(current);
    current = issuer;
  }
  if (!current) {
    TraceStoreNames(Store, u"CheckCertFullChain");
    return kErrChainPartial;
  }
  // The root reached is a reference of this method's own and is freed here.
  FCertFreeCertificateContext(current);
  return 0;
}

// ---- CRLs -----------------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::FCreateCRLContextByBase64Buffer(const void* Buffer, int32_t Size, PCCRL_CONTEXT& CRL) {
  // CRL is null on every failure path.
  CRL = nullptr;
  TBytes der;
  // A decode that fails or yields no bytes gives kErrCRLFile.
  if (!Buffer || Size <= 0 || !CertutilDecode(Buffer, Size, der) || der.empty()) return kErrCRLFile;
  CRL = FCertCreateCRLContext(CAPI_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!CRL) return RecordCapiError(u"FCreateCRLContextByBase64Buffer - FCertCreateCRLContext", kErrCapiZeroError);
  return 0;
}

// The buffer is tried as DER first. Only when that fails is it decoded as base64 text.
int32_t TCryptoAPI20_DLL::CreateCRLContextByBuffer(const void* Buffer, int32_t Size, PCCRL_CONTEXT& CRL) {
  CRL = nullptr;
  if (!Buffer || Size <= 0) return kErrNullOrBadLength;
  CRL = FCertCreateCRLContext(CAPI_ENCODING, static_cast<const BYTE*>(Buffer), static_cast<DWORD>(Size));
  if (CRL) return 0;
  return FCreateCRLContextByBase64Buffer(Buffer, Size, CRL);
}

int32_t TCryptoAPI20_DLL::CreateCRLContextByFile(const String& FileName, PCCRL_CONTEXT& CRL) {
  CRL = nullptr;
  std::vector<uint8_t> bytes;
  // An empty file name, or a file that cannot be read, gives kErrCertRead.
  if (FileName.empty() || !ReadFileToBytes(FileName.c_str(), bytes)) return kErrCertRead;
  return CreateCRLContextByBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), CRL);
}

// With a null buffer only the needed size is reported. For example, an 80-byte issuer with
// aIssuerBlobSize 64 gives kErrBufferTooSmall and sets the size to 80.
int32_t TCryptoAPI20_DLL::FGetCRLIssuer(const String& aCRLFile, void* aIssuerBlob, int32_t& aIssuerBlobSize) {
  PCCRL_CONTEXT crl = nullptr;
  const int32_t r = CreateCRLContextByFile(aCRLFile, crl);
  if (r != 0) return r;
  const CERT_NAME_BLOB& issuer = crl->pCrlInfo->Issuer;
  const int32_t needed = static_cast<int32_t>(issuer.cbData);
  int32_t result = 0;
  if (aIssuerBlob && aIssuerBlobSize < needed)
    result = kErrBufferTooSmall;
  else if (aIssuerBlob && needed)
    std::memcpy(aIssuerBlob, issuer.pbData, issuer.cbData);
  aIssuerBlobSize = needed;
  FCertFreeCRLContext(crl);
  return result;
}

int32_t TCryptoAPI20_DLL::FAddCRLToLocalStore(HCERTSTORE Store, PCCRL_CONTEXT CRL) {
  if (!Store || !CRL) return kErrNullOrBadLength;
  // ADD_NEWER adds the CRL only when no equal or newer CRL of the same issuer is already in the
  // store.
  if (FCertAddCRLContextToStore(Store, CRL, wincrypt::CERT_STORE_ADD_NEWER, nullptr)) return 0;
  return RecordCapiError(u"FAddCRLToLocalStore - FCertAddCRLContextToStore", kErrCapiZeroError);
}

// The global lock is held across initialisation, parsing and adding. The CRL context is freed on
// every path after it was created.
int32_t TCryptoAPI20_DLL::IncludeCRLBuffer(const void* aCRLBuffer, int32_t aCRLLen, const TPubKeyIdentifiers& P) {
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  int32_t r = InitPublicKeyObjects(P, false);
  if (r != 0) return r;
  PCCRL_CONTEXT crl = nullptr;
  r = CreateCRLContextByBuffer(aCRLBuffer, aCRLLen, crl);
  if (r != 0) return r;
  // Without an issuer store the CRL is only parsed and freed, and the result is 0.
  if (FIssuerCertificateStore) {
    r = FAddCRLToLocalStore(FIssuerCertificateStore, crl);
    // An equal or newer CRL of that issuer already there is no failure.
    if (IsExists(r)) {
      SendCryptDebugText(u"IncludeCRLBuffer - an equal or newer CRL is already in the store");
      r = 0;
    } else if (r == 0 && FChainEngine) {
      // After a new CRL is added, the chain parameters are rebuilt when a chain engine exists, and
      // InitChain's result is returned.
      r = InitChain();
    }
  }
  FCertFreeCRLContext(crl);
  return r;
}

int32_t TCryptoAPI20_DLL::IncludeCRLinCash(const String& CRLFileName, const TPubKeyIdentifiers& P) {
  SendCryptDebugText(u"Include CRL - Start " + CRLFileName);
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    // Initialisation runs under its own lock scope. The file is read without the lock, and
    // IncludeCRLBuffer then locks and initialises again.
    const int32_t r = InitPublicKeyObjects(P, false);
    if (r != 0) return r;
  }
  if (CRLFileName.empty() || !ReadFileToBytes(CRLFileName.c_str(), bytes)) return kErrCertRead;
  return IncludeCRLBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), P);
}

}  // namespace korvel::signcore
