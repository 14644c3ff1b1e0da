#pragma once
// CMS signatures of the CryptoAPI engine: detached and attached signed messages made with the
// cached signing key, the two-phase signature (a placeholder signer first, the real
// signature later), the hash and encryption algorithm OIDs of the engine parameters, and
// the wrapper-side steps these use.
#include <cstdint>

#include "engine/runtime/StrPair.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/wrapper/PubKeyIdent.h"
#include "engine/wrapper/CapiKeys.h"

namespace korvel::signcore {

class TCryptoAPI20Engine;

// The OID a "Hash Algorithm" / "Encrypt Algorithm" value stands for: the text inside the
// final parentheses of "name(OID)", else the OID of the cache pair whose name is Name, else
// Name itself.
void ResolveAlgorithmOID(const TStringPairList& Cache, const String& Name, AnsiString& OID);

// The OID "no signature": the signature value of such a signer is the hash itself.
inline constexpr char kNoSignatureOID[] = "1.3.6.1.5.5.7.6.2";

// ---- wrapper steps ----
// The signature of one operation with the own certificate (read anew from its file when
// the look-up fails) and the cached key: adds the signing time and the device attribute and
// makes a detached signature (or completes a two-phase template). aSignSize is the capacity
// of aSign.
int32_t SignBuffer(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, bool bIsPkcs7Template, void* aSign,
                   int32_t& aSignSize, const TPubKeyIdentifiers& PubKeyIdent, const AnsiString& aHashAlgorithm,
                   int32_t InLastReq, int32_t InLastLoad, const AnsiString& TokenID, bool IncCertInSign,
                   bool bInstallCert);
// The attached signature in place: aBuffer holds aBufSize data bytes and room for
// aBufSizeTotal; the signed message replaces the data (5 with the needed size when it does
// not fit). With aSource, the aBufSize data bytes are read there instead, a buffer apart
// from aBuffer, and the message is written into aBuffer directly.
int32_t AddSignInPlace(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize, int32_t aBufSizeTotal,
                       const TPubKeyIdentifiers& PubKeyIdent, const AnsiString& aHashAlgorithm, int32_t InLastReq,
                       int32_t InLastLoad, bool IncCertInSign, bool bInstallCert, bool bShowInfo, int32_t aInfoType,
                       const void* aSource = nullptr);
// The first phase for the certificate of UID.
int32_t Pkcs7Start(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, void* aSign, int32_t& aSignSize,
                   const TPubKeyIdentifiers& PubKeyIdent, const String& UID, const AnsiString& aHashAlgorithm);
// A detached message whose signer (the certificate Cert) carries the hash of its signed
// attributes under the "no signature" OID. No private key is touched.
int32_t Pkcs7Prepare(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, void* aSign, int32_t& aSignSize,
                     PCCERT_CONTEXT Cert, const AnsiString& aHashAlgorithm);
// A message parameter under the size rules: nil pvData gives the size, a smaller Size 5.
int32_t GetMsgParam(HCRYPTMSG hMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, int32_t& Size);

}  // namespace korvel::signcore
