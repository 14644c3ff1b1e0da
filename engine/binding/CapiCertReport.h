#pragma once
// Report text of certificates, certificate requests and single extensions: lines
// key "=" value, each ended by CR LF, in a fixed order. Clients parse these texts by key,
// so key names, order, value formats and line breaks are part of the interface. Dates are
// shown as stored (UTC).
#include <cstdint>

#include "engine/binding/capi_cert.h"

namespace korvel::signcore {

// "dd-mm-yy hh:nn:ss" (FourDigitYear false) or "dd-mm-yyyy hh:nn:ss" of a UTC FILETIME.
String FileTimeToReportDate(const FILETIME& Time, bool FourDigitYear);
// The calendar year of a FILETIME.
int32_t FileTimeYear(const FILETIME& Time);
bool IsZeroFileTime(const FILETIME& Time);

// The names of the set key-usage bits joined by ";", then "(" flags in hex ")".
String KeyUsageToText(BYTE Flags);

// Name lines: for each key of the fixed table, for every attribute with its OID in RDN
// order, Prefix + key + "=" + value + CR LF.
void GetNameReport(const BYTE* Encoded, DWORD Len, const String& Prefix, String& Text);
// Alternative-name lines: Prefix + key + Suffix + "=" + value + CR LF per known entry.
void GetAltNameInfoReport(const CERT_ALT_NAME_INFO& Info, const String& Prefix, const String& Suffix, String& Text);

// The OID text of an algorithm identifier, and its parameters as grouped hexadecimal when
// they are 1 to 200 bytes long (else empty).
void GetAlgorithmIdText(const CRYPT_ALGORITHM_IDENTIFIER& Alg, String& OIDText, String& ParamText);
// Key + display name "(" OID ")" (or the OID alone) + ", Parameters: " + parameters.
void FormatAlgorithmLine(const String& Key, const String& OIDText, const String& ParamText, String& Line);

// The authority-key lines of a decoded authority key identifier.
void GetAuthorityKeyIdReport(const CERT_AUTHORITY_KEY_ID2_INFO& Info, const String& Prefix, String& Text);
// PKeyAlg=, NotAfter=, NotBefore= (when both times are set) and the PKey= block.
void GetPublicKeyReportText(const BYTE* KeyBits, DWORD KeyLen, const String& AlgOIDText, String& Text,
                            const FILETIME& NotAfter, const FILETIME& NotBefore, const String& ParamText);
// "PkeyParam=" and key parameter 1001 of the public key imported into a verify context of
// ProvType; empty when anything fails.
void GetPKeyParamReport(DWORD ProvType, const CERT_PUBLIC_KEY_INFO& KeyInfo, String& Text);
// Usage-period lines of key-attribute extensions with that OID (no final line break).
void GetCertKeyPeriodReport(const AnsiString& OID, const String& Prefix, const CERT_INFO* CertInfo, String& Text);
void GetRequestKeyPeriodReport(const AnsiString& OID, const String& Prefix, const CERT_REQUEST_INFO* Request,
                               String& Text);
// The value of extension 1.3.6.1.4.1.12656.8 read as a name value; empty when absent.
void GetCertBKarty(const CERT_INFO* CertInfo, String& Text);
void GetRequestBKarty(const CERT_REQUEST_INFO* Request, String& Text);
// The signing tool text (1.2.643.100.111; the last one wins); 0.
int32_t GetCertSignTool(const CERT_INFO* CertInfo, String& Text);
// The identification kind (1.2.643.100.114) as an integer; -1 when absent; 0.
int32_t GetCertIdentKind(const CERT_INFO* CertInfo, int32_t& Kind);
// KeyUsageToText of the first key-usage extension; 1168 when absent.
int32_t GetKeyUsageNames(const CERT_INFO* CertInfo, String& Text);

// Whole reports.
int32_t GetPublicKeyReportHeaderByContext(PCCERT_CONTEXT Cert, String& Text, bool Short);
int32_t GetPublicKeyReportByContext(PCCERT_CONTEXT Cert, String& Text);
int32_t GetReportByCertContext(PCCERT_CONTEXT Cert, String& Report, bool Short);
int32_t GetRequestReport(const CERT_REQUEST_INFO* Request, const BYTE* Encoded, DWORD EncodedLen, String& Text);
int32_t GetRequestKeyReport(const CERT_REQUEST_INFO* Request, const BYTE* Encoded, DWORD EncodedLen, String& Text);

}  // namespace korvel::signcore
