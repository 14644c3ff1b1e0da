// The wrapper's hash choice, the key proofs of a new key, the request hash shown on a
// SafeTouch reader, and the questions about key algorithms.
#include "engine/wrapper/KeyProofs.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/binding/capi_lib.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace {

// Compares OID exactly and with letter case against each listed string in turn; an OID that
// matches none of them, an empty one included, gives false.
bool OneOf(const String& OID, std::initializer_list<const char16_t*> List) {
  for (const char16_t* o : List)
    if (OID == o) return true;
  return false;
}

namespace w = wincrypt;

// CryptoAPI names its predefined structure types by small integers passed in its LPCSTR parameter,
// so the number is cast to that pointer type and does not point at text.
LPCSTR NumberedType(uintptr_t Type) { return reinterpret_cast<LPCSTR>(Type); }

// Takes the OID of the certificate's subject public-key algorithm; a null pszObjId yields an empty
// string and is never dereferenced.
AnsiString KeyAlgOID(PCCERT_CONTEXT Cert) {
  const char* oid = Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  return oid ? AnsiString(oid) : AnsiString();
}

}  // namespace

bool IsRSAAlgOID(const String& OID) {
  return OneOf(OID,
               {u"1.2.840.113549.1.1.1", u"1.2.840.113549.1.1.2", u"1.2.840.113549.1.1.3", u"1.2.840.113549.1.1.4"});
}
bool IsAvestAlgOID(const String& OID) { return OneOf(OID, {u"1.3.6.1.4.1.5849.1.1.5", u"1.3.6.1.4.1.5849.1.6.2"}); }
bool IsGost2001AlgOID(const String& OID) { return OneOf(OID, {u"1.2.643.2.2.20", u"1.2.643.2.2.19"}); }
bool IsGost2012AlgOID(const String& OID) { return OneOf(OID, {u"1.2.643.7.1.1.1.1", u"1.2.643.7.1.1.1.2"}); }

// The engine name picks the rule and is matched exactly. "Message-PRO" accepts two IsAvestAlgOID
// keys, or any own GOST key whatever DestOID is. "Ms Crypto API 2.0" accepts identical OIDs or two
// keys of one family, with GOST 2001 and 2012 counted as one family. "OpenSSL" looks only at an
// own RSA key. "ARD Token GOST" accepts everything. Any other name gives false. Example: "Ms
// Crypto API 2.0" with 1.2.643.2.2.19 and 1.2.643.7.1.1.1.1 is compatible.
bool IsSignAlgCompatible(const String& EngineName, const String& SelfOID, const String& DestOID) {
  const bool selfGost = IsGost2001AlgOID(SelfOID) || IsGost2012AlgOID(SelfOID);
  const bool destGost = IsGost2001AlgOID(DestOID) || IsGost2012AlgOID(DestOID);
  if (EngineName == u"Message-PRO") return (IsAvestAlgOID(SelfOID) && IsAvestAlgOID(DestOID)) || selfGost;
  if (EngineName == u"Ms Crypto API 2.0")
    return SelfOID == DestOID || (IsRSAAlgOID(SelfOID) && IsRSAAlgOID(DestOID)) ||
           (IsAvestAlgOID(SelfOID) && IsAvestAlgOID(DestOID)) || (selfGost && destGost);
  if (EngineName == u"OpenSSL") return IsRSAAlgOID(SelfOID);
  if (EngineName == u"ARD Token GOST") return true;
  return false;
}

// AlgId is cleared first, so each later rule runs only while the earlier ones left it at zero. The
// return code comes only from GetAlgIDByOID; the earlier steps never set it.
int32_t GetProvHashAlgID(ALG_ID& AlgId, uint32_t ProviderType, const String& PKeyAlgOID, const String& HashOID) {
  AlgId = 0;
  int32_t rc = 0;
  // The result code of the key-algorithm lookup is dropped; only whether it filled AlgId matters.
  if (!PKeyAlgOID.empty()) GetHashAlgIDByPubKeyAlgOID(PKeyAlgOID, AlgId);
  if (AlgId == 0) {
    // Example: type 75 with no key OID gives 0x801E and stops there, even when HashOID names
    // another hash.
    if (ProviderType == 2 || ProviderType == 71 || ProviderType == 75) AlgId = 0x801E;
    else if (ProviderType == 80) AlgId = 0x8021;
    else if (ProviderType == 81) AlgId = 0x8022;
  }
  if (AlgId == 0 && HashOID.empty()) {
    // An RSA key has no hash of its own, and a caller that names none (the "CCERT" key
    // proof, the request hash shown on a SafeTouch reader) still needs one: the strongest
    // the RSA provider offers, SHA-256 on the AES provider type, SHA-1 on the others.
    const bool rsaKey =
        PKeyAlgOID.empty() ? (ProviderType == 1 || ProviderType == 12 || ProviderType == 24) : IsRSAAlgOID(PKeyAlgOID);
    if (rsaKey) AlgId = ProviderType == 24 ? 0x800C : 0x8004;
  }
  // Reached with an empty HashOID only when none of the rules above applied.
  if (AlgId == 0) rc = GetAlgIDByOID(HashOID, AlgId);
  SendCryptDebugText(Format(u"GetProvHashAlgID - Result=%d: PKeyAlgOID=%s, HashOID=%s, algId=%d",
                            {rc, PKeyAlgOID, HashOID, static_cast<long long>(AlgId)}));
  return rc;
}

int32_t MakeCCERTKeyProof(const BYTE* Sign, DWORD SignLen, void* Buffer, int32_t& Size) {
  // DER octet string: the short length form up to 127 bytes, the long form from 128 on.
  std::vector<BYTE> header{0x04};
  // Example: a 64-byte signature gives the header 04 40 and a 66-byte proof. A 256-byte signature
  // gives 04 82 01 00, with two length bytes most significant first, and a 260-byte proof.
  if (SignLen < 0x80) {
    header.push_back(static_cast<BYTE>(SignLen));
  } else {
    std::vector<BYTE> len;
    // Each pass takes the lowest byte and puts it in front, so the length bytes come out most
    // significant first with no leading zeros.
    for (DWORD n = SignLen; n; n >>= 8) len.insert(len.begin(), static_cast<BYTE>(n & 0xFF));
    header.push_back(static_cast<BYTE>(0x80 | len.size()));
    header.insert(header.end(), len.begin(), len.end());
  }
  // Computed in 64 bits so that adding the header to a DWORD length cannot wrap before the
  // INT32_MAX check.
  const int64_t need = static_cast<int64_t>(header.size()) + SignLen;
  if (need > INT32_MAX) return kErrBufferTooSmall;
  // A null Buffer is the size query: Size receives the full proof length and nothing is written.
  if (!Buffer) {
    Size = static_cast<int32_t>(need);
    return 0;
  }
  // A short buffer still learns the needed length through Size, so the caller can resize and call
  // again.
  if (Size < need) {
    Size = static_cast<int32_t>(need);
    return kErrBufferTooSmall;
  }
  BYTE* out = static_cast<BYTE*>(Buffer);
  std::memcpy(out, header.data(), header.size());
  // CryptoAPI signs least significant byte first; the proof carries the usual order.
  std::reverse_copy(Sign, Sign + SignLen, out + header.size());
  Size = static_cast<int32_t>(need);
  return 0;
}

// ---- the hash choice, key proofs and request hash ------------------------------------------

int32_t TKeyProofs::GetProvHashAlgID(ALG_ID& AlgId, HCRYPTPROV hProv, const String& PKeyAlgOID, const String& HashOID) {
  // Starts from the caller's key OID, which is replaced only by an OID read successfully from
  // hProv's key.
  String oid = PKeyAlgOID;
  if (hProv) {
    // The key's own algorithm wins when the provider tells it.
    HCRYPTPROV prov = hProv;
    uint32_t size = 0, spec = 0;
    String keyOID, params;
    // Size 0 with a null buffer asks only for the key's algorithm and its parameters. A failing or
    // empty answer keeps PKeyAlgOID.
    if (FOwner.GetPublicKeyFromPrivateKey(prov, nullptr, size, keyOID, params, spec, AnsiString()) == 0 &&
        !keyOID.empty())
      oid = keyOID;
  }
  // The provider type always comes from the owner and never from hProv.
  return signcore::GetProvHashAlgID(AlgId, FOwner.ProviderType(), oid, HashOID);
}

int32_t TKeyProofs::GetDerPublicKeyForCCERTSign(HCRYPTPROV hProv, uint32_t dwKeySpec, void* Buffer, int32_t& Size) {
  // Both entry points must be resolved; otherwise the call fails before it touches hProv.
  if (!FCryptExportPublicKeyInfo || !FCryptEncodeObject)
    return TraceErrorCode(kErrCapiZeroError, u"GetDerPublicKeyForCCERTSign - FCryptExportPublicKeyInfo");
  DWORD infoLen = 0;
  // The first call, with a null record, only reports infoLen; the second call fills the record.
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, CAPI_ENCODING, nullptr, &infoLen))
    return RecordCapiError(u"GetDerPublicKeyForCCERTSign - FCryptExportPublicKeyInfo", kErrCapiZeroError);
  // 8-byte units keep the record inside aligned.
  std::vector<uint64_t> block(infoLen / 8 + 2, 0);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, CAPI_ENCODING, info, &infoLen))
    return RecordCapiError(u"GetDerPublicKeyForCCERTSign - FCryptExportPublicKeyInfo", kErrCapiZeroError);
  DWORD len = 0;
  // Only the key's bit string (info->PublicKey) is encoded, without the algorithm identifier. This
  // first call measures len.
  if (!FCryptEncodeObject(CAPI_ENCODING, NumberedType(w::X509_BITS), &info->PublicKey, nullptr, &len))
    return RecordCapiError(u"GetDerPublicKeyForCCERTSign - FCryptEncodeObject (len)", kErrCapiZeroError);
  // A buffer that is too small returns without touching Size. A null Buffer skips the encoding and
  // returns only the length.
  if (Buffer && (Size < 0 || static_cast<DWORD>(Size) < len)) return kErrBufferTooSmall;
  if (Buffer && !FCryptEncodeObject(CAPI_ENCODING, NumberedType(w::X509_BITS), &info->PublicKey,
                                    static_cast<BYTE*>(Buffer), &len))
    return RecordCapiError(u"GetDerPublicKeyForCCERTSign - FCryptEncodeObject", kErrCapiZeroError);
  Size = static_cast<int32_t>(len);
  return 0;
}

int32_t TKeyProofs::CalculateHashForCCERT(HCRYPTPROV hSignProv, HCRYPTPROV hProv, uint32_t dwKeySpec, void* Buffer,
                                          int32_t& Size) {
  int32_t keyLen = 0;
  // Measures and then fetches the new key's encoded public key; keyLen comes back as the exact
  // number of bytes hashed below.
  int32_t rc = GetDerPublicKeyForCCERTSign(hProv, dwKeySpec, nullptr, keyLen);
  if (rc != 0) return rc;
  std::vector<BYTE> key(static_cast<size_t>(keyLen));
  rc = GetDerPublicKeyForCCERTSign(hProv, dwKeySpec, key.data(), keyLen);
  if (rc != 0) return rc;
  ALG_ID alg = 0;
  // The hash algorithm is chosen for the signing provider, because that provider both creates the
  // hash and signs it.
  rc = GetProvHashAlgID(alg, hSignProv, String(), String());
  if (rc != 0) return rc;
  HCRYPTHASH hash = 0;
  // hashOwner is built from this same variable before the create, so it later sees the handle that
  // FCryptCreateHash writes; on failure the variable is forced back to zero.
  const THashDestroy hashOwner{hash};
  if (!FCryptCreateHash(hSignProv, alg, 0, 0, &hash)) {
    hash = 0;
    return RecordCapiError(u"CalculateHash for CCERT - FCryptCreateHash", kErrCapiZeroError);
  }
  if (!FCryptHashData(hash, key.data(), static_cast<DWORD>(keyLen), 0))
    return RecordCapiError(u"CalculateHash for CCERT - HashData", kErrCapiZeroError);
  DWORD sigLen = 0;
  // The same dwKeySpec that chose the exported key in hProv also chooses the signing key in
  // hSignProv. This first call only measures the signature.
  if (!FCryptSignHashW(hash, dwKeySpec, nullptr, 0, nullptr, &sigLen))
    return RecordCapiError(u"SignHash for CCERT - FCryptSignHash", kErrCapiZeroError);
  std::vector<BYTE> sig(sigLen);
  if (!FCryptSignHashW(hash, dwKeySpec, nullptr, 0, sig.data(), &sigLen))
    return RecordCapiError(u"SignHash for CCERT - FCryptSignHash", kErrCapiZeroError);
  // sigLen from the second call is the real length, and the proof uses it rather than the vector's
  // size.
  return MakeCCERTKeyProof(sig.data(), sigLen, Buffer, Size);
}

int32_t TKeyProofs::CalculateHashForSafeTouch(HCRYPTPROV hProv, const CERT_REQUEST_INFO* RequestInfo) {
  // A null request fails before any work is done on the provider.
  if (!RequestInfo) return kErrNullOrBadLength;
  ALG_ID alg = 0;
  // Both OIDs are empty, so the choice rests on hProv's key algorithm or on the provider type,
  // including the RSA fallback.
  int32_t rc = GetProvHashAlgID(alg, hProv, String(), String());
  if (rc != 0) return rc;
  HCRYPTHASH hash = 0;
  const THashDestroy hashOwner{hash};
  if (!FCryptCreateHash(hProv, alg, 0, 0, &hash)) {
    hash = 0;
    return RecordCapiError(u"CalculateHash for SafeTouch - FCryptCreateHash", kErrCapiZeroError);
  }
  // The device shows what is hashed and asks the user to confirm it.
  const BYTE display = 1;
  // Set right after the hash is created and before any data is hashed.
  if (!FCryptSetHashParam(hash, w::HP_DISPLAY, &display, 0))
    return RecordCapiError(u"CalculateHash for SafeTouch - FCryptSetHashParam", kErrCapiZeroError);
  DWORD len = 0;
  // The request is DER-encoded in its to-be-signed form, measured first and then written; those
  // bytes are what gets hashed.
  if (!FCryptEncodeObject(CAPI_ENCODING, NumberedType(w::X509_CERT_REQUEST_TO_BE_SIGNED), RequestInfo, nullptr, &len))
    return RecordCapiError(u"CalculateHash for SafeTouch - CryptEncodeObject", kErrCapiZeroError);
  std::vector<BYTE> encoded(len);
  if (!FCryptEncodeObject(CAPI_ENCODING, NumberedType(w::X509_CERT_REQUEST_TO_BE_SIGNED), RequestInfo, encoded.data(),
                          &len))
    return RecordCapiError(u"CalculateHash for SafeTouch - CryptEncodeObject", kErrCapiZeroError);
  if (!FCryptHashData(hash, encoded.data(), len, 0))
    return RecordCapiError(u"CalculateHash for SafeTouch - HashData", kErrCapiZeroError);
  BYTE value[32] = {};
  // valueLen starts at the 32-byte capacity; reading HP_HASHVAL completes the hash on the
  // provider.
  DWORD valueLen = sizeof value;
  if (!FCryptGetHashParam(hash, w::HP_HASHVAL, value, &valueLen, 0))
    return RecordCapiError(u"CalculateHash for SafeTouch - FCryptGetHashParam", kErrCapiZeroError);
  return 0;
}

int32_t TKeyProofs::HashRequestOnGenerateKeyForSafeTouchInThread(HCRYPTPROV Crypto,
                                                                 const CERT_REQUEST_INFO* CertReqInfo) {
  int32_t rc = 0;
  // The lambda writes rc by reference. rc starts at 0, so 0 is returned unless the lambda ran and
  // stored an error.
  FOwner.RunWorker([&] { rc = CalculateHashForSafeTouch(Crypto, CertReqInfo); });
  return rc;
}

// ---- algorithm questions --------------------------------------------------------------------

int32_t TKeyProofs::CheckAlgSupport(const AnsiString& aAlgOID, bool& bSupport) {
  // The UTF-8 OID is converted and then checked against the owner's provider name and type.
  return ProvCheckAlgSupport(Utf8ToString(aAlgOID), bSupport, FOwner.ProviderName(), FOwner.ProviderType());
}

int32_t TKeyProofs::GetPKeyAlgOIDByCert(const void* CertBuff, int32_t CertSize, AnsiString& PKeyAlgOID) {
  // Cleared first, so every failure leaves PKeyAlgOID empty.
  PKeyAlgOID.clear();
  // A size of zero or less is rejected before the cast to DWORD.
  if (!CertBuff || CertSize <= 0) return kErrNullOrBadLength;
  PCCERT_CONTEXT cert = nullptr;
  const int32_t rc = CreateCertContextByBuffer(CertBuff, static_cast<DWORD>(CertSize), cert);
  if (rc != 0) return rc;
  PKeyAlgOID = KeyAlgOID(cert);
  // The OID has already been copied into PKeyAlgOID, so freeing the context here is done after
  // that copy.
  FCertFreeCertificateContext(cert);
  return 0;
}

int32_t TKeyProofs::GetPKeyAlgOIDByUID(const TPubKeyIdentifiers& Identifier, const String& UID,
                                       AnsiString& PKeyAlgOID) {
  PKeyAlgOID.clear();
  PCCERT_CONTEXT cert = nullptr;
  // A lookup failure is returned as it is and leaves PKeyAlgOID empty.
  const int32_t rc = FOwner.GetPublicKeyObjects(Identifier, UID, cert, false);
  if (rc != 0) return rc;
  PKeyAlgOID = KeyAlgOID(cert);
  FCertFreeCertificateContext(cert);
  return 0;
}

int32_t TKeyProofs::GetSelfPKeyAlgOID(const TPubKeyIdentifiers& Identifier, AnsiString& PKeyAlgOID) {
  PKeyAlgOID.clear();
  String self;
  // The own certificate is found with the owner's last request and load values; the name returned
  // here is the UID looked up next.
  int32_t rc = FOwner.GetCurrentCertName(Identifier, self, FOwner.LastReq, FOwner.LastLoad, false);
  SendCryptDebugText(Format(u"GetSelfPKeyAlgOID - GetCurrentCertName Result=%d", {rc}));
  if (rc != 0) return rc;
  // A lookup that succeeds but yields no name still fails, with kErrUIDNotInCert.
  if (self.empty()) return TraceErrorCode(kErrUIDNotInCert, u"GetSelfPKeyAlgOID - no SelfUID");
  SendCryptDebugText(Format(u"GetSelfPKeyAlgOID - SelfUID=%s", {self}));
  rc = GetPKeyAlgOIDByUID(Identifier, self, PKeyAlgOID);
  SendCryptDebugText(
      Format(u"GetSelfPKeyAlgOID - self GetPKeyAlgOIDByUID Result=%d, SelfPKeyAlg=%s", {rc, Utf8ToString(PKeyAlgOID)}));
  return rc;
}

int32_t TKeyProofs::CheckSignAlgCompatible(const TPubKeyIdentifiers& Identifier, const String& EngineName,
                                           const String& UID, bool& bCompatible) {
  // Set to false first, so any failure leaves it false.
  bCompatible = false;
  SendCryptDebugText(Format(u"CheckSignAlgCompatible - Start EngineName=%s, UID=%s", {EngineName, UID}));
  AnsiString self, dest;
  int32_t rc = GetSelfPKeyAlgOID(Identifier, self);
  if (rc == 0) {
    // The correspondent's OID is fetched only after the own OID succeeded; whichever code fails
    // first is returned.
    rc = GetPKeyAlgOIDByUID(Identifier, UID, dest);
    SendCryptDebugText(Format(u"CheckSignAlgCompatible - dest GetPKeyAlgOIDByUID Result=%d", {rc}));
  }
  if (rc != 0) return rc;
  SendCryptDebugText(
      Format(u"CheckSignAlgCompatible - SelfPKeyAlg=%s,DestPKeyAlg=%s", {Utf8ToString(self), Utf8ToString(dest)}));
  // Both OIDs are converted from UTF-8 to String for the family tests.
  bCompatible = IsSignAlgCompatible(EngineName, Utf8ToString(self), Utf8ToString(dest));
  SendCryptDebugText(Format(u"CheckSignAlgCompatible - Compatible=%s", {bCompatible ? u"True" : u"False"}));
  return 0;
}

}  // namespace korvel::signcore
