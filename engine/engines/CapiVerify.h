#pragma once
// Checking CMS signatures of the CryptoAPI engine: the signer must be a known correspondent
// (the certificate in the message the same as the one in the correspondent store), its
// chain checked when verification is on, and the signing time optionally held against the
// key's usage period. Also the removal of the signature from an attached message and the
// signer's UID and certificate of a signature: the wrapper-side steps.
#include <cstdint>

#include "engine/wrapper/PubKeyIdent.h"
#include "engine/wrapper/capi2_h.h"

namespace korvel::signcore {

// Output types of a verification (GetVerifyOutType): 0 and 1 the signer's UID, 2 the
// certificate report, 3 nothing (the answer is -1 after a successful check).
inline constexpr int32_t kVerifyOutReport = 2;
inline constexpr int32_t kVerifyOutNothing = 3;

// A detached signature over aBuffer. Signatures with certificates are checked with the
// certificate they carry, which must be the correspondent's; signatures without one go to
// VerifySignWOSignerCert when verification is on, else 48.
int32_t VerifySign(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, const void* aSign, int32_t aSignSize,
                   const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType, String& aSignerName, bool& aSignWOCert);
// A detached signature without certificates, checked with the correspondent's certificate
// found by the signer's issuer and serial.
int32_t VerifySignWOSignerCert(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, const void* aSign,
                               int32_t aSignSize, const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType,
                               String& aSignerName);
// True when the message (detached or attached) decodes and carries certificates.
bool IsSignerCertInSign(TCryptoAPI20_DLL& W, const void* aSign, int32_t aSignSize);
// "Verify signing time": 0 nothing; 1 the signing time, when present, inside the key usage
// period of Cert; 2 the signing time or, without one, the current time. 108 outside.
int32_t CheckSigningTimeAndKeyUsagePeriod(int32_t fVerifySigningTime, const void* aSign, int32_t aSignSize,
                                          PCCERT_CONTEXT SignerCert);
// The content of a checked attached message replaces it in aBuffer (aBufSize its length).
int32_t RemoveSign(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                   String& aSignerName);
int32_t RemoveSignWOSignerCert(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize,
                               const TPubKeyIdentifiers& PubKeyIdent, String& aSignerName);
// The content of an attached message without any check; aBufSize is the buffer's capacity
// on entry (5 when the content does not fit) and the content's length on success.
int32_t RemoveSignFromCMSDer(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize);
// The same for a DER, PEM or base64 message.
int32_t RemoveSignFromCMS(TCryptoAPI20_DLL& W, void* inBuffer, int32_t& inBufSize);
// The UID of signer 0: from its issuer and serial, else from the correspondent's certificate.
int32_t GetSignerUID(TCryptoAPI20_DLL& W, const void* aSign, int32_t aSignSize, const TPubKeyIdentifiers& PubKeyIdent,
                     String& SignerUID);
// The PEM text of the first certificate of a signature.
int32_t GetSignCert(TCryptoAPI20_DLL& W, const void* aSign, int32_t aSignSize, AnsiString& CertString);

}  // namespace korvel::signcore
