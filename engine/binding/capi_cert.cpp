/*
 * Reads and builds the DER structures around certificates and requests through the bound CryptoAPI
 * functions: subject attributes, extensions, thumbprints, the private-key usage period, requests
 * in PKCS#10 or CMC form, and alternative-name and extension lists for encoding. Most readers
 * follow the CryptoAPI pattern of a size query with a null buffer and a second call that fills the
 * buffer, either a TDecodedBuffer or the caller's Buffer with Len in and out. Failures are traced
 * and answered as codes through TraceErrorCode and ReportLastError. Input that is not DER gets a
 * second try after PEM or base64 decoding through the installed decoder. The two list classes own
 * their entries' malloc'd memory, free it in their destructors, and hand CryptoAPI views into
 * their arrays.
 */
#include "engine/binding/capi_cert.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/MIMECODE.h"
#include "engine/binding/CapiHost.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/CivilDate.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

// CryptoAPI takes a predefined structure type as a small integer in its pointer-typed type
// argument, and this cast makes that form. OID strings are passed as they are.
LPCSTR NumberedType(uintptr_t Type) { return reinterpret_cast<LPCSTR>(Type); }
// The pointer as a number, for the %x trace arguments.
unsigned long long Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }


// Decodes with a size query first; 0, or the traced platform code.
int32_t Decode(LPCSTR Type, const BYTE* Encoded, DWORD Len, TDecodedBuffer& Out, const String& SizeContext,
               const String& Context) {
  // A missing binding is answered as kSysProcNotFound under SizeContext, before any call is made.
  if (!FCryptDecodeObject) return TraceErrorCode(kSysProcNotFound, SizeContext);
  // A null output buffer asks for the size; that size then sets up Out before the second call
  // fills it.
  DWORD size = 0;
  if (!FCryptDecodeObject(CAPI_ENCODING, Type, Encoded, Len, 0, nullptr, &size)) return ReportLastError(SizeContext);
  void* buf = Out.Resize(size);
  if (!FCryptDecodeObject(CAPI_ENCODING, Type, Encoded, Len, 0, buf, &size)) return ReportLastError(Context);
  return 0;
}


// Copies the text and its terminating NUL into malloc memory, so the list destructors and error
// paths can release it with free. A failed allocation raises bad_alloc instead of leaving a null
// OID.
char* CopyText(const AnsiString& Text) {
  char* p = static_cast<char*>(std::malloc(Text.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, Text.c_str(), Text.size() + 1);
  return p;
}

// Upper-case hexadecimal pairs; a blank before each byte that starts a group of
// GroupBytes, CR LF before each byte that starts a line of LineBytes.
String HexText(const BYTE* Data, DWORD Len, DWORD GroupBytes, DWORD LineBytes) {
  // For example, bytes AB CD EF with GroupBytes 2 and LineBytes 0 give "ABCD EF". A 0 turns that
  // separator off, and when both separators fall on the same byte the blank comes before the CR
  // LF.
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  String out;
  for (DWORD i = 0; i < Len; ++i) {
    if (i && GroupBytes && i % GroupBytes == 0) out += u' ';
    if (i && LineBytes && i % LineBytes == 0) out += u"\r\n";
    out += kDigits[Data[i] >> 4];
    out += kDigits[Data[i] & 15];
  }
  return out;
}

constexpr int64_t kUnixDay = 25569;  // 1970-01-01 as a date-time

// A generalized time element of the usage period, exactly 17 bytes: tag, length and 15
// characters of which the first 14 are YYYYMMDDHHMMSS; a group that is no number counts
// as 0. Any other element, or digits that make no calendar date, give 0.
TDateTime PeriodElementTime(const CRYPT_DER_BLOB& Element) {
  // 17 bytes are the tag, one length byte and 15 characters, so skipping two bytes puts p on the
  // first year digit.
  if (Element.cbData != 17 || !Element.pbData) return 0;
  const char* p = reinterpret_cast<const char*>(Element.pbData) + 2;
  auto group = [&](int at, int width) {
    int v = 0;
    for (int i = 0; i < width; ++i) {
      char c = p[at + i];
      // This return leaves only the lambda, so the whole group counts as 0.
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  int year = group(0, 4), month = group(4, 2), day = group(6, 2);
  int hour = group(8, 2), minute = group(10, 2), second = group(12, 2);
  // A rejected field makes the bound 0, the same value an absent bound has.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return 0;
  // DaysFromCivil counts from 1970-01-01, so adding kUnixDay gives the date-time's day count, for
  // example day 0 gives 25569. The time of day is a fraction, so 12:00:00 adds 43200/86400 = 0.5.
  int64_t days = platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixDay;
  return static_cast<TDateTime>(days) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

}  // namespace

// ---- attributes of names

int32_t TAttributes::IndexOfOID(const String& OID) {
  // Each line is "OID=value". Only the part before the first '=' is compared with OID (the whole
  // line when it has none), and the first match wins.
  for (int32_t i = 0; i < FValues.Count(); ++i) {
    String line = FValues.Strings(i);
    size_t eq = line.find(u'=');
    if (CompareListText(std::u16string_view(line).substr(0, eq), OID, false) == 0) return i;
  }
  return -1;
}

void TAttributes::Add(const AnsiString& OID, const String& Value) {
  String oid = Utf8ToString(OID);
  int32_t i = IndexOfOID(oid);
  // An empty value removes the OID and an existing OID is overwritten in place, so each OID
  // appears at most once. When a name repeats an OID, the last value added stays.
  if (Value.empty()) {
    if (i >= 0) FValues.Delete(i);
  } else if (i >= 0) {
    FValues.Put(i, oid + u"=" + Value);
  } else {
    FValues.Add(oid + u"=" + Value);
  }
}

void TAttributes::GetAttributeValue(const AnsiString& OID, String& Value) {
  Value.clear();
  int32_t i = IndexOfOID(Utf8ToString(OID));
  if (i < 0) return;
  String line = FValues.Strings(i);
  // Everything after the first '=' is the value, so a value that holds '=' comes back whole.
  Value = line.substr(line.find(u'=') + 1);
}

// Empty means the OID is absent, because Add never keeps an empty value.
String TAttributes::Value(const AnsiString& OID) {
  String v;
  GetAttributeValue(OID, v);
  return v;
}

void DecodeNameToAttributes(const BYTE* Encoded, DWORD Len, TAttributes& Attributes) {
  // A missing binding or a failure of either decode call returns without a trace, and nothing is
  // added.
  if (!FCryptDecodeObject) return;
  DWORD size = 0;
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(20), Encoded, Len, 0, nullptr, &size)) return;
  TDecodedBuffer buf;
  void* p = buf.Resize(size);
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(20), Encoded, Len, 0, p, &size)) return;
  // The decoded name is a run of RDNs, each holding attributes. Every attribute with an OID is
  // added, so a repeated OID keeps its last value.
  const auto* name = buf.As<CERT_NAME_INFO>();
  for (DWORD r = 0; r < name->cRDN; ++r)
    for (DWORD a = 0; a < name->rgRDN[r].cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attr = name->rgRDN[r].rgRDNAttr[a];
      if (attr.pszObjId) Attributes.Add(attr.pszObjId, RdnValueText(attr));
    }
}

void GetAttribFromEncodedSubject(const BYTE* Encoded, DWORD Len, TAttributes& Attributes) {
  DecodeNameToAttributes(Encoded, Len, Attributes);
}

void GetAttribFromEncodedSubject(const BYTE* Encoded, DWORD Len, const AnsiString& OID, String& Value) {
  Value.clear();
  CapiTrace(Format(u"GetAttribFromEncodedSubject - Start EncodedData=%x, EncodedDataLen=%d, Attrib=%s",
                   {Address(Encoded), static_cast<long long>(Len), OID}));
  if (!FCryptDecodeObject) {
    TraceErrorCode(kSysProcNotFound, u"GetAttribFromEncodedSubject - FCryptDecodeObject len");
    return;
  }
  DWORD size = 0;
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(20), Encoded, Len, 0, nullptr, &size)) {
    ReportLastError(u"GetAttribFromEncodedSubject - FCryptDecodeObject len");
    // When the size query fails, the input is traced as base64 to show what did not decode.
    if (Len != 0 && Encoded)
      CapiTrace(Format(u"GetAttribFromEncodedSubject - EncodedData=%s", {MimeEncodeBufferToAnsi(Encoded, Len)}));
    return;
  }
  TDecodedBuffer buf;
  void* p = buf.Resize(size);
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(20), Encoded, Len, 0, p, &size)) {
    ReportLastError(u"GetAttribFromEncodedSubject - FCryptDecodeObject");
    return;
  }
  const auto* name = buf.As<CERT_NAME_INFO>();
  for (DWORD r = 0; r < name->cRDN; ++r)
    for (DWORD a = 0; a < name->rgRDN[r].cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attr = name->rgRDN[r].rgRDNAttr[a];
      // Unlike the list form, this answers the first attribute whose OID matches exactly. Value
      // stays empty when none matches.
      if (attr.pszObjId && OID == attr.pszObjId) {
        Value = RdnValueText(attr);
        return;
      }
    }
}

// ---- extensions

bool FindCertExtension(const CERT_INFO* CertInfo, const AnsiString& OID, PCERT_EXTENSION& Extension) {
  Extension = nullptr;
  // Without info, binding or any extension, Extension stays null and false is answered.
  if (CertInfo && FCertFindExtension && CertInfo->cExtension)
    Extension = FCertFindExtension(OID.c_str(), CertInfo->cExtension, CertInfo->rgExtension);
  if (Extension) {
    CapiTrace(Format(u"FindCertExtension - Found %s: pbData=%x, cbData=%d",
                     {OID, Address(Extension->Value.pbData), static_cast<long long>(Extension->Value.cbData)}));
    return true;
  }
  CapiTrace(Format(u"FindCertExtension - Not found %s", {OID}));
  return false;
}

int32_t GetAttribFromExtension(const CERT_INFO* CertInfo, const AnsiString& OID, void* Buffer, DWORD& Len) {
  PCERT_EXTENSION ext = nullptr;
  // An absent extension is not an error: Len 0 together with the answer 0 tells the caller there
  // was nothing to decode.
  if (!FindCertExtension(CertInfo, OID, ext)) {
    Len = 0;
    return 0;
  }
  auto context = [&] {
    return Format(u"GetAttribFromExtension - CryptDecodeObject %s (pbData=%x, cbData=%d), ValueLen=%d",
                  {OID, Address(ext->Value.pbData), static_cast<long long>(ext->Value.cbData),
                   static_cast<long long>(Len)});
  };
  if (!FCryptDecodeObject) return TraceErrorCode(kSysProcNotFound, context());
  // Buffer and Len follow the CryptoAPI rule: a null Buffer asks for the size in Len.
  if (!FCryptDecodeObject(CAPI_ENCODING, OID.c_str(), ext->Value.pbData, ext->Value.cbData, 0, Buffer, &Len))
    return ReportLastError(context());
  return 0;
}

int32_t GetAltNameFromExtension(const CERT_INFO* CertInfo, void* Buffer, DWORD& Len, int32_t Which) {
  // Which 1 selects the first OID; any other value selects the second.
  return GetAttribFromExtension(CertInfo, Which == 1 ? "2.5.29.7" : "2.5.29.17", Buffer, Len);
}

String NameBlobText(const CERT_NAME_BLOB& Name, DWORD StrType) {
  if (!FCertNameToStrW) return String();
  auto* name = const_cast<CERT_NAME_BLOB*>(&Name);
  // CertNameToStrW answers the character count including the terminator, or 0 on failure, which
  // gives empty text.
  const DWORD n = FCertNameToStrW(wincrypt::ENCODING_TYPE, name, StrType, nullptr, 0);
  if (n == 0) return String();
  String text(n, u'\0');
  FCertNameToStrW(wincrypt::ENCODING_TYPE, name, StrType, reinterpret_cast<LPWSTR>(text.data()), n);
  // Cuts the text at the first NUL, so the terminator does not stay in it.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

int32_t GetKeySPKId(const CERT_INFO* CertInfo, String& Text) {
  Text.clear();
  PCERT_EXTENSION ext = nullptr;
  // Here an absent extension is answered as kSysNotFound, unlike GetAttribFromExtension, which
  // answers 0.
  if (!FindCertExtension(CertInfo, "2.5.29.14", ext)) return kSysNotFound;
  TDecodedBuffer buf;
  int32_t rc = Decode("2.5.29.14", ext->Value.pbData, ext->Value.cbData, buf, u"GetKeySPKId - CryptDecodeObject1",
                      u"GetKeySPKId - CryptDecodeObject1");
  if (rc != 0) return rc;
  const auto* id = buf.As<CRYPT_DATA_BLOB>();
  // A blank goes after every two bytes and CR LF before every 200th byte, for example 12 34 56
  // gives "1234 56".
  Text = HexText(id->pbData, id->cbData, 2, 200);
  return 0;
}

// Cert must not be null. With a null Buffer only the size is answered. A short Buffer gets
// CAPI_OUT_TOO_SMALL, and Len is left as it was given.
int32_t GetCertPublicKeyBits(PCCERT_CONTEXT Cert, void* Buffer, DWORD& Len) {
  const CRYPT_BIT_BLOB& bits = Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  if (!Buffer) {
    Len = bits.cbData;
    return 0;
  }
  if (Len < bits.cbData) return CAPI_OUT_TOO_SMALL;
  if (bits.cbData) std::memcpy(Buffer, bits.pbData, bits.cbData);
  Len = bits.cbData;
  return 0;
}

int32_t GetCertThumbprint(PCCERT_CONTEXT Cert, AnsiString& Thumbprint) {
  Thumbprint.clear();
  // The library keeps the SHA-1 hash of every certificate context; hashing the encoding
  // through a provider of its own is the way when it does not answer.
  BYTE sha1[20];
  DWORD sha1Len = sizeof sha1;
  // A property of any other length falls through to hashing.
  if (FCertGetCertificateContextProperty &&
      FCertGetCertificateContextProperty(Cert, wincrypt::CERT_SHA1_HASH_PROP_ID, sha1, &sha1Len) && sha1Len == sizeof sha1) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Upper-case hex, two characters per byte, so 40 characters for the 20-byte hash.
    for (BYTE b : sha1) {
      Thumbprint += kDigits[b >> 4];
      Thumbprint += kDigits[b & 15];
    }
    return 0;
  }
  char hex[40];
  DWORD len = sizeof hex;
  // The encoding is hashed through HashData with the hash's OID. On success, len characters of hex
  // become the thumbprint; otherwise it stays empty and HashData's code is answered.
  int32_t rc = HashData(Cert->pbCertEncoded, Cert->cbCertEncoded, u"1.3.14.3.2.26", len, hex, 2);
  if (rc == 0) Thumbprint.assign(hex, len);
  return rc;
}

int32_t GetCertPrivateKeyUsagePeriod(const CERT_INFO* CertInfo, TDateTime& NotBefore, TDateTime& NotAfter) {
  // Both bounds stay 0 when the extension is absent or unreadable, and an absent extension is
  // answered as 0.
  NotBefore = 0;
  NotAfter = 0;
  int32_t rc = 0;
  PCERT_EXTENSION ext = nullptr;
  if (FindCertExtension(CertInfo, "2.5.29.16", ext)) {
    // A provider that knows the extension registers a decoder of its own: its result begins
    // with a reference to the two FILETIMEs.
    TDecodedBuffer cp;
    rc = Decode("{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}", ext->Value.pbData, ext->Value.cbData, cp,
                u"DecodePrivateKeyUsagePeriodCP - FCryptDecodeObject len",
                u"DecodePrivateKeyUsagePeriodCP - FCryptDecodeObject");
    if (rc == 0) {
      // A null pointer leaves both bounds at 0. Otherwise the first FILETIME is the start and the
      // second the end.
      const FILETIME* times = *cp.As<const FILETIME*>();
      if (times) {
        NotBefore = FileTimeToDateTimeUTC(times[0]);
        NotAfter = FileTimeToDateTimeUTC(times[1]);
      }
    } else {
      // This generic decode is the fallback, and rc comes from it, so when both decoders fail the
      // answer is the fallback's code.
      TDecodedBuffer seq;
      rc = Decode(NumberedType(34), ext->Value.pbData, ext->Value.cbData, seq,
                  u"DecodePrivateKeyUsagePeriodMy - FCryptDecodeObject (len)",
                  u"DecodePrivateKeyUsagePeriodMy - FCryptDecodeObject");
      if (rc == 0) {
        const auto* any = seq.As<CRYPT_SEQUENCE_OF_ANY>();
        for (DWORD i = 0; i < any->cValue; ++i) {
          const CRYPT_DER_BLOB& e = any->rgValue[i];
          // Both bounds are optional: the context tag tells which one an element is ([0] not
          // before, [1] not after), so a period with only its end is not read as its start.
          BYTE tag = e.cbData ? e.pbData[0] : 0;
          // A tag other than 0x80 or 0x81 falls back to position: the first element is the start
          // and any later one the end.
          bool before = tag == 0x80 || (tag != 0x81 && i == 0);
          if (before) NotBefore = PeriodElementTime(e);
          else NotAfter = PeriodElementTime(e);
        }
      }
    }
  }
  // Both outcomes are traced: the bounds on success, the code on failure.
  if (rc == 0)
    CapiTrace(Format(u"GetCertPrivateKeyUsagePeriod - NotBefore=%s (GMT), NotAfter=%s (GMT)",
                     {DateTimeToText(NotBefore), DateTimeToText(NotAfter)}));
  else
    CapiTrace(Format(u"GetCertPrivateKeyUsagePeriod - Result=%d", {rc}));
  return rc;
}

// ---- contexts and requests from buffers

int32_t CreateCertContextByBuffer(const void* Buffer, DWORD Len, PCCERT_CONTEXT& Context) {
  // Context is null on every failure. On success the caller owns the context and frees it through
  // the certificate free function, for example with TCertPtr.
  Context = nullptr;
  if (!FCertCreateCertificateContext)
    return TraceErrorCode(kSysProcNotFound, u"CreateCertContextByBuffer - CertCreateCertificateContext");
  int32_t rc = 0;
  // The first try reads the bytes as raw DER; only when it fails are they decoded as PEM or bare
  // base64 and tried once more.
  Context = FCertCreateCertificateContext(CAPI_ENCODING, static_cast<const BYTE*>(Buffer), Len);
  if (!Context) {
    // This first failure's code stays the answer when the text decoding also fails.
    rc = static_cast<int32_t>(GetCAPILastError());
    std::vector<uint8_t> decoded;
    if (!CapiCertutilDecode(Buffer, Len, decoded)) {
      CapiTrace(u"CreateCertContextByBuffer - Error decode buffer");
    } else {
      CapiTrace(u"CreateCertContextByBuffer - buffer decoded");
      Context = FCertCreateCertificateContext(CAPI_ENCODING, decoded.data(), static_cast<DWORD>(decoded.size()));
      rc = Context ? 0 : static_cast<int32_t>(GetCAPILastError());
    }
    // A failure that left no code of its own still must not read as success.
    if (!Context && rc == 0) rc = static_cast<int32_t>(wincrypt::CRYPT_E_ASN1_ERROR);
  }
  // Only failures are traced, with the final code.
  if (rc != 0) TraceErrorCode(rc, u"CreateCertContextByBuffer - CertCreateCertificateContext");
  return rc;
}

int32_t CreateCertContextByBytes(const std::vector<uint8_t>& Bytes, PCCERT_CONTEXT& Context) {
  return CreateCertContextByBuffer(Bytes.data(), static_cast<DWORD>(Bytes.size()), Context);
}

// Works in two steps: the outer signed structure is decoded into a private buffer, then its
// to-be-signed part goes into the caller's Buffer, with Len in and out.
int32_t FGetCertificateRequestFromPKCS10(const BYTE* Encoded, DWORD EncodedLen, void* Buffer, DWORD& Len) {
  TDecodedBuffer signedInfo;
  int32_t rc = Decode(NumberedType(1), Encoded, EncodedLen, signedInfo,
                      u"FGetCertificateRequestFromPKCS10 - CryptDecodeObject",
                      u"FGetCertificateRequestFromPKCS10 - CryptDecodeObject1");
  if (rc != 0) return rc;
  const auto* content = signedInfo.As<CERT_SIGNED_CONTENT_INFO>();
  // Decode has already checked the binding, so this call can rely on it.
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(4), content->ToBeSigned.pbData, content->ToBeSigned.cbData, 0,
                          Buffer, &Len))
    return ReportLastError(u"FGetCertificateRequestFromPKCS10 - CryptDecodeObject3");
  return 0;
}

int32_t GetCertificateRequestFromCMC(const BYTE* Encoded, DWORD EncodedLen, void* Buffer, DWORD& Len) {
  if (!FCryptMsgOpenToDecode || !FCryptMsgUpdate || !FCryptMsgGetParam || !FCryptMsgClose || !FCryptDecodeObject)
    return TraceErrorCode(kSysProcNotFound, u"GetCertificateRequestFromCMC - CryptMsgOpenToDecode");
  // Opened without a fixed message type; the whole input then goes in one final update, which is
  // the last argument 1.
  HCRYPTMSG msg = FCryptMsgOpenToDecode(CAPI_ENCODING, 0, 0, 0, nullptr, nullptr);
  if (!msg) return ReportLastError(u"GetCertificateRequestFromCMC - CryptMsgOpenToDecode");
  std::vector<BYTE> content;
  int32_t rc = 0;
  // A failed update is only traced; the answer comes from the content query that follows.
  if (!FCryptMsgUpdate(msg, Encoded, EncodedLen, 1)) TraceLastError(u"GetCertificateRequestFromCMC - CryptMsgUpdate");
  DWORD size = 0;
  if (!FCryptMsgGetParam(msg, wincrypt::CMSG_CONTENT_PARAM, 0, nullptr, &size)) {
    rc = ReportLastError(u"GetCertificateRequestFromCMC - CryptMsgGetParam len");
  } else {
    content.resize(size);
    if (!FCryptMsgGetParam(msg, wincrypt::CMSG_CONTENT_PARAM, 0, content.data(), &size))
      rc = ReportLastError(u"GetCertificateRequestFromCMC - CryptMsgGetParam");
    else
      content.resize(size);
  }
  // The content is already copied out, so the message is closed before decoding, on success and on
  // failure alike.
  FCryptMsgClose(msg);
  if (rc != 0) return rc;

  TDecodedBuffer cmc;
  rc = Decode(NumberedType(wincrypt::CMC_DATA), content.data(), static_cast<DWORD>(content.size()), cmc,
              u"GetCertificateRequestFromCMC - CryptDecodeObject len", u"GetCertificateRequestFromCMC - CryptDecodeObject");
  if (rc != 0) return rc;
  const auto* info = cmc.As<CMC_DATA_INFO>();
  // Only a tagged certification request carries a signed PKCS#10 request.
  if (info->cTaggedRequest == 0 || !info->rgTaggedRequest ||
      info->rgTaggedRequest[0].dwTaggedRequestChoice != wincrypt::CMC_TAGGED_CERT_REQUEST_CHOICE ||
      !info->rgTaggedRequest[0].pTaggedCertRequest)
    return kSysNotFound;
  // Only the first tagged request is read, and its signed request then goes through the PKCS#10
  // path into the caller's Buffer.
  const CRYPT_DER_BLOB& request = info->rgTaggedRequest[0].pTaggedCertRequest->SignedCertRequest;
  return FGetCertificateRequestFromPKCS10(request.pbData, request.cbData, Buffer, Len);
}

int32_t GetCertificateRequestInfo(const BYTE* Encoded, DWORD EncodedLen, void* Buffer, DWORD& Len) {
  // The caller's size is kept so the CMC try starts from it, not from the value the failed PKCS#10
  // try left behind.
  const DWORD given = Len;
  const int32_t rc = FGetCertificateRequestFromPKCS10(Encoded, EncodedLen, Buffer, Len);
  // A request that decoded but did not fit keeps its answer (the needed size): the CMC
  // reading of the same bytes would only hide it behind a decoding error.
  if (rc == 0 || static_cast<DWORD>(rc) == wincrypt::ERROR_MORE_DATA) return rc;
  Len = given;
  return GetCertificateRequestFromCMC(Encoded, EncodedLen, Buffer, Len);
}

int32_t GetCertificateRequestByBuffer(const BYTE* Encoded, DWORD EncodedLen, void* Buffer, DWORD& Len) {
  // A working copy: each try starts from the caller's Len, and Len receives the value of the last
  // try.
  DWORD len = Len;
  int32_t rc = GetCertificateRequestInfo(Encoded, EncodedLen, Buffer, len);
  if (rc != 0) {
    std::vector<uint8_t> decoded;
    if (CapiCertutilDecode(Encoded, EncodedLen, decoded)) {
      CapiTrace(u"GetCertificateRequestByBuffer - buffer decoded");
      len = Len;
      rc = GetCertificateRequestInfo(decoded.data(), static_cast<DWORD>(decoded.size()), Buffer, len);
    } else {
      CapiTrace(u"GetCertificateRequestByBuffer - Error decode buffer");
    }
  }
  Len = len;
  if (rc != 0) TraceErrorCode(rc, u"GetCertificateRequestByBuffer - GetCertificateRequestByBuffer");
  return rc;
}

int32_t GetCertificateRequestByBytes(const std::vector<uint8_t>& Bytes, void* Buffer, DWORD& Len) {
  return GetCertificateRequestByBuffer(Bytes.data(), static_cast<DWORD>(Bytes.size()), Buffer, Len);
}

// ---- encoding of names and alternative names

int32_t EncodeCertName(const String& Value, DWORD ValueType, void* Buffer, DWORD& Len) {
  // StringToDataBlob turns the value into a blob, and FreeDataBlob releases it on every path,
  // whether the encoding worked or not.
  CERT_NAME_VALUE value{};
  value.dwValueType = ValueType;
  StringToDataBlob(ValueType, Value, value.Value);
  int32_t rc = 0;
  // One check covers both a missing binding and a failed call; the branch below then picks the
  // code to answer.
  if (!FCryptEncodeObject || !FCryptEncodeObject(CAPI_ENCODING, NumberedType(6), &value, static_cast<BYTE*>(Buffer), &Len)) {
    String context = Format(u"EncodeCertName - CryptEncodeObject: dwValueType=%d, pValue=%s",
                            {static_cast<long long>(ValueType), Value});
    rc = FCryptEncodeObject ? ReportLastError(context) : TraceErrorCode(kSysProcNotFound, context);
  }
  FreeDataBlob(value.Value);
  return rc;
}

namespace {

// A DER header: tag and length (short form below 128, long form otherwise).
void PutHeader(std::vector<BYTE>& Out, BYTE Tag, size_t Length) {
  // Lengths up to 65535 only: 100 gives one length byte, 200 gives 0x81 and 200, and 300 gives
  // 0x82 0x01 0x2C.
  Out.push_back(Tag);
  if (Length < 128) {
    Out.push_back(static_cast<BYTE>(Length));
  } else if (Length < 256) {
    Out.push_back(0x81);
    Out.push_back(static_cast<BYTE>(Length));
  } else {
    Out.push_back(0x82);
    Out.push_back(static_cast<BYTE>(Length >> 8));
    Out.push_back(static_cast<BYTE>(Length));
  }
}

// Must agree with PutHeader range for range, since the sizes computed from it become the lengths
// that are written.
size_t HeaderSize(size_t Length) { return Length < 128 ? 2 : Length < 256 ? 3 : 4; }

std::vector<BYTE> LUMContainerName(const String& Name) {
  static const BYTE kOid[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x04, 0x0E, 0x03, 0x01, 0x02};
  // Two bytes per UTF-16 unit. Sizes are computed from the inside out and headers written from the
  // outside in. For example, "AB" gives text 4, attr 10+2+4 = 16, set 18 and name 20, so 22 bytes
  // in all.
  const size_t text = Name.size() * 2;
  const size_t attr = sizeof kOid + HeaderSize(text) + text;  // the attribute's content
  const size_t set = HeaderSize(attr) + attr;                   // the RDN's content
  const size_t name = HeaderSize(set) + set;                    // the name's content
  std::vector<BYTE> out;
  out.reserve(HeaderSize(name) + name);
  PutHeader(out, 0x30, name);
  PutHeader(out, 0x31, set);
  PutHeader(out, 0x30, attr);
  out.insert(out.end(), kOid, kOid + sizeof kOid);
  PutHeader(out, 0x1E, text);
  for (char16_t c : Name) {
    // A BMPString holds the Basic Multilingual Plane only.
    if (c >= 0xD800 && c <= 0xDFFF) throw Exception("Can not encode LUM container name");
    out.push_back(static_cast<BYTE>(c >> 8));
    out.push_back(static_cast<BYTE>(c));
  }
  return out;
}

}  // namespace

void MakeLUMContainerNameValue(const String& Name, void* Buffer, DWORD& Len) {
  // The 1022-unit limit keeps every length within PutHeader's two-byte form: text 2044, attr 2058,
  // set 2062 and name 2066, so 2070 bytes in all.
  if (Name.empty()) throw Exception("LUM container name is empty");
  if (Name.size() > 1022) throw Exception("LUM container name is too long");
  std::vector<BYTE> value = LUMContainerName(Name);
  DWORD size = static_cast<DWORD>(value.size());
  // A null Buffer asks only for the size. A short buffer raises instead of answering a code, and
  // Len stays as it was given.
  if (!Buffer) {
    Len = size;
    return;
  }
  if (Len < size) throw Exception("Buffer for LUM container name is too small");
  std::memcpy(Buffer, value.data(), size);
  Len = size;
}

TCertAltNamesList::~TCertAltNamesList() {
  // Entries of choice 1 own a malloc'd other-name with its OID and value, and entries of choice 5
  // own their directory-name blob; Add and AddDirectoryName create only these two choices.
  for (int i = 0; i < FCount; ++i) {
    TCERT_ALT_NAME_ENTRY& e = FArray[i];
    if (e.dwAltNameChoice == 1 && e.pOtherName) {
      std::free(e.pOtherName->pszObjId);
      std::free(e.pOtherName->Value.pbData);
      std::free(e.pOtherName);
    } else if (e.dwAltNameChoice == 5) {
      std::free(e.DirectoryName.pbData);
    }
  }
}

int32_t TCertAltNamesList::Add(const String& Info, DWORD Choice, const String& Value, const AnsiString& OID,
                               DWORD ValueType) {
  CapiTrace(Format(u"TCertAltNamesList.AddEntry - Start %s: dwAltNameChoice=%d, pValue=%s, pszObjId=%s, dwValueType=%d",
                   {Info, static_cast<long long>(Choice), Value, OID, static_cast<long long>(ValueType)}));
  // An empty value is skipped and 0 is answered, so optional names may be passed empty.
  if (Value.empty()) {
    CapiTrace(u"TCertAltNamesList.AddEntry - Skip empty entry");
    return 0;
  }
  // Only other-name entries, choice 1, are built here; any other choice raises.
  if (Choice != 1)
    throw Exception(StringToUtf8(
        Format(u"TCertAltNamesList.SetValue - unknown dwAltNameChoice=%d", {static_cast<long long>(Choice)})));
  DWORD len = 0;
  // A size query first, then the encoding into a buffer of that size.
  int32_t rc = EncodeCertName(Value, ValueType, nullptr, len);
  if (rc != 0) return rc;
  std::vector<BYTE> encoded(len);
  rc = EncodeCertName(Value, ValueType, encoded.data(), len);
  if (rc != 0) return rc;
  // calloc zeroes the pointers, so the cleanup below can free whatever was not yet filled in.
  auto* other = static_cast<CERT_OTHER_NAME*>(std::calloc(1, sizeof(CERT_OTHER_NAME)));
  if (!other) throw std::bad_alloc();
  TCERT_ALT_NAME_ENTRY entry{};
  entry.dwAltNameChoice = 1;
  entry.pOtherName = other;
  try {
    other->pszObjId = CopyText(OID);
    CopyToDataBlob(encoded.data(), len, other->Value);
    // After Append the list owns other and its parts and frees them in its destructor. If anything
    // raises first, they are freed here and the exception goes on.
    Append(entry);
  } catch (...) {
    std::free(other->pszObjId);
    std::free(other->Value.pbData);
    std::free(other);
    throw;
  }
  return 0;
}

void TCertAltNamesList::AddDirectoryName(const void* Encoded, DWORD Len) {
  TCERT_ALT_NAME_ENTRY entry{};
  entry.dwAltNameChoice = 5;
  CopyToDataBlob(Encoded, Len, entry.DirectoryName);
  try {
    // After Append the list owns the blob; if Append raises, the blob is freed here.
    Append(entry);
  } catch (...) {
    FreeDataBlob(entry.DirectoryName);
    throw;
  }
}

TCERT_ALT_NAME_INFO* TCertAltNamesList::CertAltNameInfo() {
  // The view points into FArray and stays valid only while the list is neither changed nor
  // destroyed.
  FCertAltNameInfo.cAltEntry = static_cast<DWORD>(FCount);
  FCertAltNameInfo.rgAltEntry = FArray;
  return &FCertAltNameInfo;
}

int32_t TCertAltNamesList::Encode(const AnsiString& AltNameOID, void* Buffer, DWORD& Len) {
  // AltNameOID serves as the structure type, and Buffer and Len go in and out as with the other
  // encoders.
  return EncodeExtension(Buffer, Len, AltNameOID.c_str(), CertAltNameInfo());
}

namespace {

// One "tag=value" element of the alternative-name list.
int32_t AddAltNameElement(TCertAltNamesList& List, const String& Element) {
  // Empty elements come from ";;" or a trailing ';' and are skipped.
  if (Element.empty()) return 0;
  size_t eq = Element.find(u'=');
  // An '=' is required and the tag before it must not be empty, so "=X" and "O" both raise.
  if (eq == String::npos || eq == 0)
    throw Exception(StringToUtf8(Format(u"EncodeCertAltNames - no tag in name %s", {Element})));
  String tag = Element.substr(0, eq);
  String value = Element.substr(eq + 1);
  if (value.empty()) throw Exception(StringToUtf8(Format(u"EncodeCertAltNames - no value for %s", {tag})));
  static const struct {
    const char16_t* Tag;
    const char* Oid;
  } kTags[] = {{u"O", "2.5.4.10"}, {u"OU", "2.5.4.11"}, {u"FIO", "2.5.4.41"}, {u"SNAME", "2.5.4.4"}, {u"GN", "2.5.4.42"}};
  for (const auto& row : kTags)
    if (CompareListText(tag, row.Tag, false) == 0) return List.Add(tag, 1, value, row.Oid, 13);
  throw Exception(StringToUtf8(Format(u"EncodeCertAltNames - unknown name %s", {tag})));
}

}  // namespace

int32_t EncodeCertAltNames(const String& ContainerName, bool LUMForm, const String& List, const AnsiString& AltNameOID,
                           void* Buffer, DWORD& Len) {
  int32_t rc = 0;
  auto finish = [&] { CapiTrace(Format(u"EncodeCertAltNames - Result=%d", {rc})); };
  try {
    TCertAltNamesList names(16);
    // In the LUM form the container name goes in as a directory name; otherwise it is added under
    // tag T with value type 4, unless it is empty or "0".
    if (LUMForm) {
      CapiTrace(u"EncodeCertAltNames - MakeLUMContainerNameValue");
      DWORD size = 0;
      MakeLUMContainerNameValue(ContainerName, nullptr, size);
      std::vector<BYTE> value(size);
      MakeLUMContainerNameValue(ContainerName, value.data(), size);
      names.AddDirectoryName(value.data(), size);
    } else if (!ContainerName.empty() && ContainerName != u"0") {
      CapiTrace(u"EncodeCertAltNames - CreateEncodeContainerNameValue");
      rc = names.Add(u"T", 1, ContainerName, "2.5.4.12", 4);
    }
    size_t start = 0;
    // The list is split at ';' and each piece trimmed. Because of start <= size, an empty List
    // yields one empty element, which is skipped. For example, "O=X; OU=Y" gives "O=X" and "OU=Y".
    // The loop stops at the first nonzero rc.
    while (rc == 0 && start <= List.size()) {
      size_t stop = List.find(u';', start);
      if (stop == String::npos) stop = List.size();
      rc = AddAltNameElement(names, platform::Trim(List.substr(start, stop - start)));
      start = stop + 1;
    }
    if (rc == 0) {
      CapiTrace(Format(u"EncodeCertAltNames - Count=%d", {names.Count()}));
      // With no names, Len becomes 0, 0 is answered and nothing is encoded.
      if (names.Count() == 0) Len = 0;
      else rc = names.Encode(AltNameOID, Buffer, Len);
    }
  } catch (...) {
    // The result is traced on both paths, the exception path included.
    finish();
    throw;
  }
  finish();
  return rc;
}

// ---- extension lists

TCertExtensionsList::~TCertExtensionsList() {
  // Each entry owns its malloc'd OID and value, whichever Add created it.
  for (int i = 0; i < FCount; ++i) {
    std::free(FArray[i].pszObjId);
    std::free(FArray[i].Value.pbData);
  }
}

TCERT_EXTENSION* TCertExtensionsList::Find(const AnsiString& OID) {
  CapiTrace(Format(u"TCertExtensionsList.Find - %s", {OID}));
  for (int i = 0; i < FCount; ++i) {
    // An exact, case-sensitive byte comparison; the first match is answered.
    if (FArray[i].pszObjId && OID == FArray[i].pszObjId) {
      CapiTrace(Format(u"TCertExtensionsList.Find - found %d", {i}));
      return FArray + i;
    }
  }
  CapiTrace(u"TCertExtensionsList.Find - not found");
  return nullptr;
}

void TCertExtensionsList::Add(const AnsiString& OID, bool Critical, DWORD Size, const void* Value, bool Replace) {
  // Only the first entry with the OID is replaced. The new value is copied before the old one is
  // freed, so a failed copy leaves the entry as it was; the OID text stays.
  if (Replace) {
    if (TCERT_EXTENSION* old = Find(OID)) {
      CapiTrace(Format(u"TCertExtensionsList.Replace %s", {OID}));
      CRYPT_OBJID_BLOB value{};
      // A null Value means an empty value, whatever Size says.
      CopyToDataBlob(Value, Value ? Size : 0, value);
      std::free(old->Value.pbData);
      old->Value = value;
      old->fCritical = Critical ? 1 : 0;
      return;
    }
  }
  CapiTrace(Format(u"TCertExtensionsList.Add %s, fCritical=%d", {OID, Critical ? 1 : 0}));
  TCERT_EXTENSION ext{};
  ext.fCritical = Critical ? 1 : 0;
  // Checked before any allocation, so a full list raises without leaking copies.
  if (FCount >= FMaxCount) Append(ext);  // raises: the list is full
  ext.pszObjId = CopyText(OID);
  try {
    CopyToDataBlob(Value, Value ? Size : 0, ext.Value);
    Append(ext);
  } catch (...) {
    std::free(ext.pszObjId);
    std::free(ext.Value.pbData);
    throw;
  }
}

void TCertExtensionsList::Add(const TCERT_EXTENSION& Extension, bool Replace) {
  // An entry without an OID is passed on as empty text.
  Add(Extension.pszObjId ? AnsiString(Extension.pszObjId) : AnsiString(), Extension.fCritical != 0,
      Extension.Value.cbData, Extension.Value.pbData, Replace);
}

TCERT_EXTENSIONS* TCertExtensionsList::Extensions() {
  // The view points into FArray, as in CertAltNameInfo.
  FExtensions.cExtension = static_cast<DWORD>(FCount);
  FExtensions.rgExtension = FArray;
  return &FExtensions;
}

int32_t TCertExtensionsList::Encode(void* Buffer, DWORD& Len) {
  // With no extensions, Len becomes 0 and nothing is encoded; otherwise the whole list goes out as
  // one structure through EncodeExtension.
  if (FCount == 0) {
    Len = 0;
    return 0;
  }
  return EncodeExtension(Buffer, Len, NumberedType(5), Extensions());
}

bool DecodeObjectQuiet(LPCSTR Type, const BYTE* Encoded, DWORD Len, TDecodedBuffer& Out) {
  // A quiet form for probing: nothing is traced, and false is answered for a missing binding,
  // missing input or a failure of either call.
  if (!FCryptDecodeObject || !Encoded || Len == 0) return false;
  DWORD size = 0;
  if (!FCryptDecodeObject(CAPI_ENCODING, Type, Encoded, Len, 0, nullptr, &size)) return false;
  return FCryptDecodeObject(CAPI_ENCODING, Type, Encoded, Len, 0, Out.Resize(size), &size) != 0;
}

String RdnValueText(const CERT_RDN_ATTR& Attr) {
  String text;
  // The value bytes are taken as UTF-16 units in memory order. An odd last byte is dropped, and
  // fewer than 2 bytes give empty text, while 6 bytes give 3 characters.
  if (Attr.Value.pbData && Attr.Value.cbData >= 2) {
    text.resize(Attr.Value.cbData / 2);
    std::memcpy(text.data(), Attr.Value.pbData, text.size() * 2);
  }
  return text;
}

}  // namespace korvel::signcore
