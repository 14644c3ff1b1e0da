#include "engine/base/CapiPureSign.h"

#include <algorithm>
#include <cstring>

#include "engine/base/BufferUtils.h"
#include "engine/base/DbugIntf.h"
#include "engine/base/MIMECODE.h"

namespace korvel::signcore {

namespace {

bool OneOf(const String& OID, std::initializer_list<const char16_t*> List) {
  for (const char16_t* o : List)
    if (OID == o) return true;
  return false;
}

// Records a failed CryptoAPI call: the thread's last error, or Fallback when it left none.
int32_t RecordCapiError(const String& Context, int32_t Fallback) {
  int32_t code = static_cast<int32_t>(GetCAPILastError());
  if (code == 0) code = Fallback;
  return TraceErrorCode(code, Context);
}

}  // namespace

bool IsRSAAlgOID(const String& OID) {
  return OneOf(OID, {u"1.2.840.113549.1.1.1", u"1.2.840.113549.1.1.2", u"1.2.840.113549.1.1.3",
                     u"1.2.840.113549.1.1.4"});
}
bool IsAvestAlgOID(const String& OID) { return OneOf(OID, {u"1.3.6.1.4.1.5849.1.1.5", u"1.3.6.1.4.1.5849.1.6.2"}); }
bool IsGost2001AlgOID(const String& OID) { return OneOf(OID, {u"1.2.643.2.2.20", u"1.2.643.2.2.19"}); }
bool IsGost2012AlgOID(const String& OID) { return OneOf(OID, {u"1.2.643.7.1.1.1.1", u"1.2.643.7.1.1.1.2"}); }

bool IsSignAlgCompatible(const String& EngineName, const String& SelfOID, const String& DestOID) {
  const bool selfGost = IsGost2001AlgOID(SelfOID) || IsGost2012AlgOID(SelfOID);
  const bool destGost = IsGost2001AlgOID(DestOID) || IsGost2012AlgOID(DestOID);
  if (EngineName == u"Message-PRO")
    return (IsAvestAlgOID(SelfOID) && IsAvestAlgOID(DestOID)) || selfGost;
  if (EngineName == u"Ms Crypto API 2.0")
    return SelfOID == DestOID || (IsRSAAlgOID(SelfOID) && IsRSAAlgOID(DestOID)) ||
           (IsAvestAlgOID(SelfOID) && IsAvestAlgOID(DestOID)) || (selfGost && destGost);
  if (EngineName == u"OpenSSL") return IsRSAAlgOID(SelfOID);
  if (EngineName == u"ARD Token GOST") return true;
  return false;
}

int32_t GetProvHashAlgID(ALG_ID& AlgId, uint32_t ProviderType, const String& PKeyAlgOID, const String& HashOID) {
  AlgId = 0;
  int32_t rc = 0;
  if (!PKeyAlgOID.empty()) GetHashAlgIDByPubKeyAlgOID(PKeyAlgOID, AlgId);
  if (AlgId == 0) {
    if (ProviderType == 2 || ProviderType == 71 || ProviderType == 75) AlgId = 0x801E;
    else if (ProviderType == 80) AlgId = 0x8021;
    else if (ProviderType == 81) AlgId = 0x8022;
  }
  if (AlgId == 0) rc = GetAlgIDByOID(HashOID, AlgId);
  SendCryptDebugText(Format(u"GetProvHashAlgID - Result=%d: PKeyAlgOID=%s, HashOID=%s, algId=%d",
                            {rc, PKeyAlgOID, HashOID, static_cast<long long>(AlgId)}));
  return rc;
}

int32_t VerifyPureSignature(const String& ProviderName, uint32_t ProviderType, const void* Cert, DWORD CertLen,
                            const void* Data, DWORD DataLen, std::vector<BYTE> Sign, const String& HashAlgorithm,
                            bool Invert) {
  PCCERT_CONTEXT cert = nullptr;
  int32_t rc = CreateCertContextByBuffer(Cert, CertLen, cert);
  if (rc != 0) return rc;
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  if (!FCryptAcquireContextW || !FCryptImportPublicKeyInfo || !FCryptCreateHash || !FCryptHashData ||
      !FCryptVerifySignatureW) {
    rc = TraceErrorCode(81, u"VerifyPureSign - FCryptAcquireContext");
  } else if (!FCryptAcquireContextW(&prov, nullptr, ProviderName.empty() ? nullptr : ProviderName.c_str(),
                                    ProviderType, wincrypt::CRYPT_VERIFYCONTEXT)) {
    prov = 0;
    rc = RecordCapiError(u"VerifyPureSign - FCryptAcquireContext", 81);
  } else if (!FCryptImportPublicKeyInfo(prov, CAPI_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &key)) {
    key = 0;
    rc = RecordCapiError(u"VerifyPureSign - CryptImportKey", 81);
  } else {
    ALG_ID alg = GetHashAlgIDForCert(cert, HashAlgorithm);
    if (!FCryptCreateHash(prov, alg, 0, 0, &hash)) {
      hash = 0;
      rc = RecordCapiError(u"VerifyPureSign - FCryptCreateHash", 81);
    } else if (!FCryptHashData(hash, static_cast<const BYTE*>(Data), DataLen, 0)) {
      rc = RecordCapiError(u"VerifyPureSign - FCryptHashData", 81);
    } else {
      if (Invert) std::reverse(Sign.begin(), Sign.end());
      if (!FCryptVerifySignatureW(hash, Sign.data(), static_cast<DWORD>(Sign.size()), key, nullptr, 0))
        rc = RecordCapiError(u"VerifyPureSign - FCryptVerifySignature", 81);
    }
  }
  if (hash && FCryptDestroyHash) FCryptDestroyHash(hash);
  if (key && FCryptDestroyKey) FCryptDestroyKey(key);
  if (prov && FCryptReleaseContext) FCryptReleaseContext(prov, 0);
  FCertFreeCertificateContext(cert);
  return rc;
}

bool SplitPureSignBlock(const void* Block, int32_t Size, TBytes& Cert, TBytes& Data, TBytes& Sign) {
  Cert.clear();
  Data.clear();
  Sign.clear();
  if (!Block || Size <= 0) return false;
  const char* p = static_cast<const char*>(Block);
  const char* end = p + Size;
  const char* first = static_cast<const char*>(std::memchr(p, 1, static_cast<size_t>(Size)));
  if (!first) return false;
  const char* second = static_cast<const char*>(std::memchr(first + 1, 1, static_cast<size_t>(end - first - 1)));
  if (!second) return false;
  if (first == p || second == first + 1 || second + 1 == end) return false;
  DecodeBufferSafe(p, first - p, Cert);
  DecodeBufferSafe(first + 1, second - first - 1, Data);
  DecodeBufferSafe(second + 1, end - second - 1, Sign);
  return !Cert.empty() && !Data.empty() && !Sign.empty();
}

}  // namespace korvel::signcore
