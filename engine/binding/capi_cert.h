#pragma once
// Values read out of encoded certificates, names and requests, and the encoded extensions
// of a new certificate request: the attribute list of a name, single attributes and
// extensions, certificate contexts and request structures from DER or PEM/base64 buffers,
// the SHA-1 thumbprint, the private-key usage period, name values, the subject alternative
// name (with the container-name form) and extension lists.
#include <cstdint>
#include <vector>

#include "engine/runtime/EngineCore.h"
#include "engine/runtime/QnDates.h"
#include "engine/runtime/QnStrings.h"
#include "engine/binding/capi_lib.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

// The attributes of a name as lines "OID=value" (OIDs compared without regard to case).
class TAttributes : public TObject {
 public:
  TAttributes() = default;
  const char* ClassName() const override { return "TAttributes"; }
  // Sets the OID's value: replaces its line, appends one, or removes it for an empty value.
  void Add(const AnsiString& OID, const String& Value);
  // The OID's value; empty when absent.
  void GetAttributeValue(const AnsiString& OID, String& Value);
  String Value(const AnsiString& OID);
  int32_t Count() { return FValues.Count(); }
  String Line(int32_t Index) { return FValues.Strings(Index); }

 private:
  int32_t IndexOfOID(const String& OID);
  TStringList FValues;
};

// Every attribute of every RDN of the encoded name (a later value of an OID replaces an
// earlier one); a name that does not decode adds nothing.
void DecodeNameToAttributes(const BYTE* Encoded, DWORD Len, TAttributes& Attributes);
// The value of the first attribute (in RDN order) with exactly that OID; empty when none.
void GetAttribFromEncodedSubject(const BYTE* Encoded, DWORD Len, const AnsiString& OID, String& Value);
// The tray's form: the whole name into OID=value entries, as DecodeNameToAttributes.
void GetAttribFromEncodedSubject(const BYTE* Encoded, DWORD Len, TAttributes& Attributes);

// The certificate's extension with that OID.
bool FindCertExtension(const CERT_INFO* CertInfo, const AnsiString& OID, PCERT_EXTENSION& Extension);
// The extension decoded with its OID as structure type under the size query; an absent
// extension gives Len 0 and 0.
int32_t GetAttribFromExtension(const CERT_INFO* CertInfo, const AnsiString& OID, void* Buffer, DWORD& Len);
// Which 1: the issuer alternative name (2.5.29.7); otherwise the subject's (2.5.29.17).
int32_t GetAltNameFromExtension(const CERT_INFO* CertInfo, void* Buffer, DWORD& Len, int32_t Which);
// The subject key identifier (2.5.29.14) as hexadecimal with a blank after every 2 bytes;
// 1168 when the certificate has none, else 0 or the platform's code; Text empty on failure.
int32_t GetKeySPKId(const CERT_INFO* CertInfo, String& Text);
// The name as CertNameToStrW writes it in the string type StrType; empty when the function
// is not bound or gives nothing.
String NameBlobText(const CERT_NAME_BLOB& Name, DWORD StrType);
// The raw bits of the subject public key; no Buffer: Len := size; Len below the size: 8
// and Len unchanged.
int32_t GetCertPublicKeyBits(PCCERT_CONTEXT Cert, void* Buffer, DWORD& Len);
// SHA-1 of the encoded certificate, 40 upper-case hexadecimal digits.
int32_t GetCertThumbprint(PCCERT_CONTEXT Cert, AnsiString& Thumbprint);
// The private-key usage period (2.5.29.16) as UTC date-times; both 0 when absent.
int32_t GetCertPrivateKeyUsagePeriod(const CERT_INFO* CertInfo, TDateTime& NotBefore, TDateTime& NotAfter);

// A certificate context from DER, or from PEM ("CERTIFICATE") or bare base64 of the DER.
int32_t CreateCertContextByBuffer(const void* Buffer, DWORD Len, PCCERT_CONTEXT& Context);
int32_t CreateCertContextByBytes(const std::vector<uint8_t>& Bytes, PCCERT_CONTEXT& Context);

// A signed PKCS#10 request into a CERT_REQUEST_INFO in the caller's Buffer, under the
// size query (no Buffer: Len gets the needed length).
int32_t FGetCertificateRequestFromPKCS10(const BYTE* Encoded, DWORD EncodedLen, void* Buffer, DWORD& Len);
// The first tagged request of a CMC request message (a signed message whose content is CMC
// data), as above; 1168 when the message holds no tagged request.
int32_t GetCertificateRequestFromCMC(const BYTE* Encoded, DWORD EncodedLen, void* Buffer, DWORD& Len);
// A PKCS#10 request, else the request inside a CMC message (the CMC error when both fail).
int32_t GetCertificateRequestInfo(const BYTE* Encoded, DWORD EncodedLen, void* Buffer, DWORD& Len);
// The same, with a second try on the PEM or bare base64 decoding of the bytes.
int32_t GetCertificateRequestByBuffer(const BYTE* Encoded, DWORD EncodedLen, void* Buffer, DWORD& Len);
int32_t GetCertificateRequestByBytes(const std::vector<uint8_t>& Bytes, void* Buffer, DWORD& Len);

// A name value of ValueType (structure type 6) under the size query.
int32_t EncodeCertName(const String& Value, DWORD ValueType, void* Buffer, DWORD& Len);
// The container-name value: an X.500 name of one attribute 1.2.643.4.14.3.1.2 holding the
// name as a BMPString. Raises for an empty or too long name and a too small buffer.
void MakeLUMContainerNameValue(const String& Name, void* Buffer, DWORD& Len);
// The subject alternative name of a new request: the container entry, then the "tag=value"
// elements of List (separated by ";"), encoded as AltNameOID. Raises on bad elements.
int32_t EncodeCertAltNames(const String& ContainerName, bool LUMForm, const String& List, const AnsiString& AltNameOID,
                           void* Buffer, DWORD& Len);

// The extensions of a new request. The list owns a copy of every OID text and value.
class TCertExtensionsList : public TCAPIArray<TCERT_EXTENSION> {
 public:
  explicit TCertExtensionsList(int MaxCount) : TCAPIArray<TCERT_EXTENSION>(MaxCount) {}
  ~TCertExtensionsList() override;
  const char* ClassName() const override { return "TCertExtensionsList"; }

  void Add(const AnsiString& OID, bool Critical, DWORD Size, const void* Value, bool Replace);
  void Add(const TCERT_EXTENSION& Extension, bool Replace);
  // The first entry with exactly that OID; nullptr when none.
  TCERT_EXTENSION* Find(const AnsiString& OID);
  // The list as structure type 5 under the size query; an empty list: Len 0, 0.
  int32_t Encode(void* Buffer, DWORD& Len);
  // (count, first entry) of the list as it stands.
  TCERT_EXTENSIONS* Extensions();

 private:
  TCERT_EXTENSIONS FExtensions{};
};

// The alternative-name entries of a new request. The list owns the other-name records,
// their OID texts and encoded values, and the encoded directory names.
// An aligned buffer for a decoded platform structure.
struct TDecodedBuffer {
  std::vector<uint64_t> Store;
  void* Resize(DWORD Size) {
    Store.assign(Size / 8 + 2, 0);
    return Store.data();
  }
  template <class T>
  const T* As() const {
    return reinterpret_cast<const T*>(Store.data());
  }
};
// CryptDecodeObject under the size query into Out; false (nothing traced) on any failure.
bool DecodeObjectQuiet(LPCSTR Type, const BYTE* Encoded, DWORD Len, TDecodedBuffer& Out);
// The text of a decoded name attribute (its value as UTF-16).
String RdnValueText(const CERT_RDN_ATTR& Attr);

class TCertAltNamesList : public TCAPIArray<TCERT_ALT_NAME_ENTRY> {
 public:
  explicit TCertAltNamesList(int MaxCount) : TCAPIArray<TCERT_ALT_NAME_ENTRY>(MaxCount) {}
  ~TCertAltNamesList() override;
  const char* ClassName() const override { return "TCertAltNamesList"; }

  // An other-name entry (Choice 1) of Value encoded as ValueType; an empty Value adds
  // nothing. Any other choice raises.
  int32_t Add(const String& Info, DWORD Choice, const String& Value, const AnsiString& OID, DWORD ValueType);
  // A directory-name entry (choice 5) holding a copy of the encoded name.
  void AddDirectoryName(const void* Encoded, DWORD Len);
  int32_t Encode(const AnsiString& AltNameOID, void* Buffer, DWORD& Len);
  TCERT_ALT_NAME_INFO* CertAltNameInfo();

 private:
  TCERT_ALT_NAME_INFO FCertAltNameInfo{};
};

}  // namespace korvel::signcore
