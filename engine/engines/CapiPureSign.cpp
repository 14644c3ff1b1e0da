/*
 * Checks a bare signature. The certificate buffer becomes a certificate context, and its public
 * key is imported into a verification-only provider context. The data is hashed with the algorithm
 * chosen for that certificate, and the platform checks the signature against the hash.
 * SplitPureSignBlock cuts a parameter block into the three decoded parts such a check takes. The
 * engine handlers run inside Guard, get a wrapper through GetCryptoAPI and pass its answer back.
 */
#include "engine/engines/CapiPureSign.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_lib.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

int32_t VerifyPureSignature(const String& ProviderName, uint32_t ProviderType, const void* Cert, DWORD CertLen,
                            const void* Data, DWORD DataLen, std::vector<BYTE> Sign, const String& HashAlgorithm,
                            bool Invert) {
  PCCERT_CONTEXT raw = nullptr;
  int32_t rc = CreateCertContextByBuffer(Cert, CertLen, raw);
  if (rc != 0) return rc;
  // The context is owned from here, so every return below frees it.
  const TCertPtr cert(raw);
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  // Given back in reverse order: the hash, the key, the provider, then the certificate.
  const TProvRelease provOwner{prov};
  const TKeyDestroy keyOwner{key};
  const THashDestroy hashOwner{hash};
  // If any needed entry point is missing from the loaded library, no platform call is made.
  if (!FCryptAcquireContextW || !FCryptImportPublicKeyInfo || !FCryptCreateHash || !FCryptHashData ||
      !FCryptVerifySignatureW) {
    rc = TraceErrorCode(kErrCapiZeroError, u"VerifyPureSign - FCryptAcquireContext");
  } else if (!FCryptAcquireContextW(&prov, nullptr, ProviderName.empty() ? nullptr : ProviderName.c_str(),
                                    ProviderType, wincrypt::CRYPT_VERIFYCONTEXT)) {
    prov = 0;
    rc = RecordCapiError(u"VerifyPureSign - FCryptAcquireContext", kErrCapiZeroError);
  } else if (!FCryptImportPublicKeyInfo(prov, CAPI_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &key)) {
    key = 0;
    rc = RecordCapiError(u"VerifyPureSign - CryptImportKey", kErrCapiZeroError);
  } else {
    // The hash algorithm depends on both the certificate's key and the requested name.
    ALG_ID alg = GetHashAlgIDForCert(cert.get(), HashAlgorithm);
    if (!FCryptCreateHash(prov, alg, 0, 0, &hash)) {
      hash = 0;
      rc = RecordCapiError(u"VerifyPureSign - FCryptCreateHash", kErrCapiZeroError);
    } else if (!FCryptHashData(hash, static_cast<const BYTE*>(Data), DataLen, 0)) {
      rc = RecordCapiError(u"VerifyPureSign - FCryptHashData", kErrCapiZeroError);
    } else {
      // Sign is taken by value, so reversing it leaves the caller's bytes unchanged.
      if (Invert) std::reverse(Sign.begin(), Sign.end());
      if (!FCryptVerifySignatureW(hash, Sign.data(), static_cast<DWORD>(Sign.size()), key, nullptr, 0))
        rc = RecordCapiError(u"VerifyPureSign - FCryptVerifySignature", kErrCapiZeroError);
    }
  }
  // rc is still 0 only when every step above succeeded.
  return rc;
}

bool SplitPureSignBlock(const void* Block, int32_t Size, TBytes& Cert, TBytes& Data, TBytes& Sign) {
  Cert.clear();
  Data.clear();
  Sign.clear();
  // All three outputs are already empty when this false is returned.
  if (!Block || Size <= 0) return false;
  const char* p = static_cast<const char*>(Block);
  const char* end = p + Size;
  const char* first = static_cast<const char*>(std::memchr(p, 1, static_cast<size_t>(Size)));
  if (!first) return false;
  // The search covers only the bytes after the first separator: with Size 10 and the first at
  // offset 3, it checks the 6 bytes from offset 4.
  const char* second = static_cast<const char*>(std::memchr(first + 1, 1, static_cast<size_t>(end - first - 1)));
  if (!second) return false;
  // This rejects an empty part: a separator first, two adjacent separators, or a separator as the
  // last byte. Any further byte 1 stays inside the signature part.
  if (first == p || second == first + 1 || second + 1 == end) return false;
  DecodeBufferSafe(p, first - p, Cert);
  DecodeBufferSafe(first + 1, second - first - 1, Data);
  DecodeBufferSafe(second + 1, end - second - 1, Sign);
  // A part of non-empty text can still decode to nothing, so the decoded results are tested again.
  return !Cert.empty() && !Data.empty() && !Sign.empty();
}

// ---- engine handlers --------------------------------------------------------------------

int32_t TCryptoAPI20Engine::GetPKeyAlgOID(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                          void* aData, int32_t& aDataSize) {
  return Guard("GetPKeyAlgOID", [&]() -> int32_t {
    // A null buffer is a size query: it answers 128 and succeeds.
    if (!aData) {
      aDataSize = 128;
      return 0;
    }
    TCryptoAPI20_DLL* wr = nullptr;
    AnsiString oid;
    int32_t rc = 0;
    // With parameter data, the OID comes from that certificate; without it, from the engine's own
    // key.
    if (aParamData) {
      rc = GetCryptoAPI(false, wr, true);
      if (rc != 0) return rc;
      rc = wr->GetPKeyAlgOIDByCert(aParamData, aParamDataSize, oid);
    } else {
      rc = GetCryptoAPI(true, wr, false);
      if (rc != 0) return rc;
      TPubKeyIdentifiers ident;
      InitPubKeyIdent(ident, true, 0);
      rc = wr->GetSelfPKeyAlgOID(ident, oid);
    }
    if (rc != 0) return rc;
    const int32_t len = static_cast<int32_t>(oid.size());
    // Room is needed for the terminator: a 14-character OID needs 15 bytes. A smaller buffer gets
    // 15 back with kErrBadParams.
    if (aDataSize < len + 1) {
      aDataSize = len + 1;
      return kErrBadParams;
    }
    std::memcpy(aData, oid.c_str(), static_cast<size_t>(len) + 1);
    // On success the reported size leaves out the terminator.
    aDataSize = len;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::CheckSignAlgCompatible(const String& EngineName, const String& UID, bool& bCompatible) {
  // This is set before Guard, so a failure or exception leaves it false.
  bCompatible = false;
  return Guard("CheckSignAlgCompatible", [&]() -> int32_t {
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    TCryptoAPI20_DLL* wr = nullptr;
    const int32_t rc = GetCryptoAPI(true, wr, false);
    if (rc != 0) return rc;
    return wr->CheckSignAlgCompatible(ident, EngineName, UID, bCompatible);
  });
}

}  // namespace korvel::signcore
