#pragma once
// The engine's report texts around the certificate and request lines: the certificate
// report with its check result, the request report, CRL reports and the list of all CRLs,
// the signature report, and the 4096-character limit of the exported reports.
#include <cstdint>
#include <vector>

#include "engine/wrapper/capi2_h.h"
#include "engine/binding/CapiCertReport.h"

namespace korvel::signcore {

// The largest report the exports hand out, in characters (without the terminator).
inline constexpr int32_t kMaxReportChars = 4096;

// "CheckMsg=" text of a check result code.
String CertCheckMessage(int32_t Code);
// "CheckRes=" + the wrapper's check of the certificate in its local stores (untrusted root
// not ignored), and for a non-zero code CR LF "CheckMsg=" message.
void GetVerifyCertReport(TCryptoAPI20_DLL& Wrapper, PCCERT_CONTEXT Cert, String& Report);

// The certificate report: certificate lines, the provider-specific lines of the provider
// type, then an empty line and the check lines. 0 once the certificate lines were made.
int32_t GetReportByCertContext(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, PCCERT_CONTEXT Cert,
                               String& Report);
// The request report; the provider-specific lines go in front for those provider types.
int32_t GetReportByRequestInfo(uint32_t ProviderType, const CERT_REQUEST_INFO* Request, const BYTE* Encoded,
                               DWORD EncodedLen, String& Report);
// A certificate (DER or base64), else (unless CertOnly) a certificate request.
int32_t GetReportByBuffer(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, const void* Buffer,
                          DWORD Size, String& Report, bool CertOnly);

// The integer of a DER INTEGER element as text: hexadecimal (most significant first), or
// decimal when it fits, else "$" + hexadecimal. False when Encoded holds no INTEGER.
bool IntegerExtensionText(const BYTE* Encoded, DWORD Len, bool Hex, String& Text);
// The CRL report. Its check lines: under the global certificate lock the wrapper's
// public-key objects are set up for PubKeyIdent and the CRL's signature is checked against
// the certificates of the wrapper's issuer store (left out when the objects cannot be set up).
void GetCRLReportByContext(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, PCCRL_CONTEXT Crl,
                           bool AddRList, bool HexNum, String& Report);
// CRL from DER, else base64; the first (DER) error when both fail.
int32_t GetCRLReportByBuffer(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, const void* Buffer,
                             DWORD Size, bool AddRList, bool HexNum, String& Report);
// CRL file (DER or base64); 40 when it holds no CRL, 15 when it cannot be read.
int32_t GetCRLReportByFile(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, const String& FileName,
                           bool AddRList, bool HexNum, String& Report);
// The reports of every CRL of the wrapper's issuer store joined by the "END_OF_CRL"
// separator; -1 without the CRL enumeration function; 0 with the report unchanged when the
// stores cannot be set up.
int32_t GetCRLsReport(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, bool AddRList, bool HexNum,
                      String& Report);
// True when a certificate of the issuer store verifies the CRL's signature.
bool IsCRLSignedByKnownIssuer(PCCRL_CONTEXT Crl, HCERTSTORE IssuerStore);

// "SignTime=" lines of the first signer of a detached signature.
String GetSignReport(HCRYPTPROV Prov, const void* Sign, DWORD SignSize);

// Copies at most 4096 characters of Text and a terminator to Report; a longer text is cut
// and the cut traced.
void CopyReportCut(const String& Text, char16_t* Report);

// A name made from outside input (a UID, a file name sent with a certificate or a transfer,
// a key identifier) must stay one plain name inside its folder: not empty, not "." or "..",
// no folder separator of either system, no control character (C0, DEL or C1), no lone
// surrogate.
bool IsPlainFileNamePart(const String& Text);

// Name when Folder holds nothing of that name; else the name with the first free number 0,
// 1, 2, ... before its extension (empty when every number is taken).
String FirstFreeFileName(const String& Folder, const String& Name);

// Whether a provider type is one of the Avest types (420 to 423).
bool IsAvestProviderType(uint32_t Type);
// The GOST providers on tokens (exact names).
bool IsTokenGostProvider(const String& Name);
// Output type of the verification export by the name of its callback.
int32_t GetVerifyOutType(const char16_t* Name);

}  // namespace korvel::signcore
