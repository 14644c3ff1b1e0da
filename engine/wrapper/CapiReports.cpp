/*
 * Turns certificates, certificate requests, CRLs and detached signatures into text reports made of
 * Key=Value lines separated by CR LF. Certificate and CRL reports first build, or keep, the
 * wrapper's public-key stores under GlobalCertificateLock and then append a CheckRes line, so the
 * check sees the configured roots, issuers and CRLs. For provider types that IsAvestProviderType
 * accepts, certificate and request reports get extra key-period, key-parameter and BKarty lines.
 * Small DER readers decode the integers and times that the CRL reports need without a decoder
 * call.
 */
#include "engine/wrapper/CapiReports.h"

#include <cstring>

#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/CivilDate.h"

namespace korvel::signcore {

namespace {

const String kCrLf = u"\r\n";


// Each byte becomes one UTF-16 unit, which is right for ASCII text such as std::to_string output.
String Ascii(const std::string& Text) { return String(Text.begin(), Text.end()); }



// One DER element's tag, content start and content length; false when malformed.
bool ReadDerElement(const BYTE* P, DWORD N, BYTE& Tag, const BYTE*& Body, DWORD& BodyLen) {
  if (!P || N < 2) return false;
  Tag = P[0];
  // The short form takes the length from the second byte. The long form reads 1 to 4 following
  // bytes, big-endian. Example: 30 82 01 00 gives count 2, length 256 and the body at offset 4. A
  // second byte of 0x80 (count 0) is rejected.
  DWORD at = 2, len = P[1];
  if (len & 0x80) {
    DWORD count = len & 0x7F;
    if (count == 0 || count > 4 || N < 2 + count) return false;
    len = 0;
    for (DWORD i = 0; i < count; ++i) len = (len << 8) | P[2 + i];
    at += count;
  }
  // Comparing against N - at cannot wrap, because the checks above already guarantee at <= N.
  if (len > N - at) return false;
  Body = P + at;
  BodyLen = len;
  return true;
}

// A UTCTime or GeneralizedTime element as a FILETIME.
bool DerTimeToFileTime(const BYTE* P, DWORD N, FILETIME& Time) {
  BYTE tag = 0;
  const BYTE* body = nullptr;
  DWORD len = 0;
  if (!ReadDerElement(P, N, tag, body, len)) return false;
  std::string t(reinterpret_cast<const char*>(body), len);
  // Tag 0x17 (UTCTime) has two-digit years and 0x18 (GeneralizedTime) four. The year plus ten
  // digits for month, day, hour, minute and second must be present; anything after them, such as
  // fractions or a zone, is ignored.
  int yearDigits = tag == 0x17 ? 2 : tag == 0x18 ? 4 : 0;
  if (!yearDigits || t.size() < static_cast<size_t>(yearDigits) + 10) return false;
  for (size_t i = 0; i < static_cast<size_t>(yearDigits) + 10; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  auto num = [&](size_t at, size_t w) { return std::stoi(t.substr(at, w)); };
  int year = num(0, yearDigits);
  // Two-digit years below 50 fall in the 2000s, and the rest in the 1900s.
  if (yearDigits == 2) year += year < 50 ? 2000 : 1900;
  size_t o = yearDigits;
  int64_t days = platform::DaysFromCivil(year, static_cast<unsigned>(num(o, 2)), static_cast<unsigned>(num(o + 2, 2)));
  // The day count from DaysFromCivil is shifted by a fixed offset and turned into seconds, then
  // scaled to FILETIME's 100-nanosecond ticks.
  int64_t secs = (days + 134774) * 86400 + num(o + 4, 2) * 3600 + num(o + 6, 2) * 60 + num(o + 8, 2);
  if (secs < 0) return false;
  uint64_t ticks = static_cast<uint64_t>(secs) * 10000000ULL;
  Time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  Time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// FileTimeToReportDate gets its flag set only for years from 2100 on.
String HeaderDate(const FILETIME& Time) { return FileTimeToReportDate(Time, FileTimeYear(Time) >= 2100); }

}  // namespace

// ---- check lines

String CertCheckMessage(int32_t Code) {
  // Codes in this table get fixed texts, converted from UTF-8. Any other code is passed to
  // GetSystemErrorText.
  static const struct {
    int32_t Code;
    const char* Text;
  } kMessages[] = {
      {7, "Ошибка проверки сертификата."},
      {49, "Ошибка проверки сертификата: This certificate or one of the certificates in the certificate chain is "
           "not time valid."},
      {50, "Ошибка проверки сертификата: Certificates in the chain are not properly time nested."},
      {51, "Ошибка проверки сертификата: Trust for this certificate or one of the certificates in the certificate "
           "chain has been revoked."},
      {52, "Ошибка проверки сертификата: The certificate or one of the certificates in the certificate chain does "
           "not have a valid signature."},
      {53, "Ошибка проверки сертификата: The certificate or certificate chain is not valid for its proposed usage."},
      {54, "Ошибка проверки сертификата: The certificate or certificate chain is based on an untrusted root."},
      {55, "Ошибка проверки сертификата: The revocation status of the certificate or one of the certificates in the "
           "certificate chain is unknown."},
      {56, "Ошибка проверки сертификата: One of the certificates in the chain was issued by a certification "
           "authority that the original certificate had certified."},
      {65, "Ошибка проверки сертификата: The certificate chain is not complete."},
  };
  for (const auto& m : kMessages)
    if (m.Code == Code) return Utf8ToString(m.Text);
  String text;
  GetSystemErrorText(static_cast<uint32_t>(Code), text);
  return text;
}

void GetVerifyCertReport(TCryptoAPI20_DLL& Wrapper, PCCERT_CONTEXT Cert, String& Report) {
  const int32_t code = Wrapper.VerifySingleCertInLocalStore(Cert, false);
  // CheckRes always carries the check's code; CheckMsg follows only for a non-zero code.
  Report = u"CheckRes=" + Ascii(std::to_string(code));
  if (code != 0) Report += kCrLf + u"CheckMsg=" + CertCheckMessage(code);
}

// ---- certificate and request reports

bool IsAvestProviderType(uint32_t Type) { return Type >= 420 && Type <= 423; }

// Resulting order: for accepted provider types, the key-period lines and then the key-parameter
// line come before the base report; then come SKName when the certificate names a container,
// BKarty, and, after an empty line, CheckRes and CheckMsg. Once the base report succeeds the
// answer is 0, whatever the check finds.
int32_t GetReportByCertContext(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, PCCERT_CONTEXT Cert,
                               String& Report) {
  const uint32_t ProviderType = Wrapper.ProviderType();
  int32_t rc = GetReportByCertContext(Cert, Report, false);
  if (rc != 0) return rc;
  // The key container the certificate names, read from the certificate alone.
  String container, dir;
  if (Wrapper.IGetContainerNameFromCert(Cert, PubKeyIdent.aUIDLocation, container, dir, PubKeyIdent.aIteratorLocation,
                                        PubKeyIdent.aContainerNameLocation) == 0 &&
      !container.empty()) {
    // CR LF is appended only when the report does not already end in one, so two lines are never
    // glued together.
    if (Report.size() < 2 || Report.compare(Report.size() - 2, 2, kCrLf) != 0) Report += kCrLf;
    Report += u"SKName=" + container + kCrLf;
  }
  // The check lines follow after an empty line.
  if (Report.size() < 2 || Report.compare(Report.size() - 2, 2, kCrLf) != 0) Report += kCrLf;
  if (IsAvestProviderType(ProviderType)) {
    String value;
    GetCertBKarty(Cert->pCertInfo, value);
    if (!value.empty()) Report += u"BKarty=" + value + kCrLf;
    String lines;
    GetCertKeyPeriodReport("1.3.6.1.4.1.12656.5.4", u"C", Cert->pCertInfo, lines);
    String param;
    GetPKeyParamReport(ProviderType, Cert->pCertInfo->SubjectPublicKeyInfo, param);
    // Each step prepends its text, so the key-period lines, added last, end up at the very top.
    Report = param + kCrLf + Report;
    Report = lines + kCrLf + Report;
  }
  // Certificates handed over by buffer while the stores did not exist yet wait for the
  // stores' first build, and the chain check sees them only there: the stores are built
  // first. Stores that stand for these folders already are kept as they are.
  {
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    // Its result is not checked; the verification below runs against whatever stores exist
    // afterwards.
    Wrapper.InitPublicKeyObjects(PubKeyIdent, false);
  }
  String check;
  GetVerifyCertReport(Wrapper, Cert, check);
  // The report already ends in CR LF here, so this CR LF leaves an empty line before CheckRes.
  Report += kCrLf + check;
  return 0;
}

int32_t GetReportByRequestInfo(uint32_t ProviderType, const CERT_REQUEST_INFO* Request, const BYTE* Encoded,
                               DWORD EncodedLen, String& Report) {
  int32_t rc = GetRequestReport(Request, Encoded, EncodedLen, Report);
  // Failures, empty base reports and other provider types return the base report unchanged.
  // Because every later step prepends, the final order is: key parameters, the C key-period lines,
  // the 5.5 key-period lines, BKarty, then the base report.
  if (rc != 0 || Report.empty() || !IsAvestProviderType(ProviderType)) return rc;
  String value, lines;
  GetRequestBKarty(Request, value);
  if (!value.empty()) Report = u"BKarty=" + value + kCrLf + Report;
  GetRequestKeyPeriodReport("1.3.6.1.4.1.12656.5.5", String(), Request, lines);
  Report = lines + kCrLf + Report;
  GetRequestKeyPeriodReport("1.3.6.1.4.1.12656.5.4", u"C", Request, lines);
  Report = lines + kCrLf + Report;
  GetPKeyParamReport(ProviderType, Request->SubjectPublicKeyInfo, lines);
  Report = lines + kCrLf + Report;
  return 0;
}

int32_t GetReportByBuffer(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, const void* Buffer,
                          DWORD Size, String& Report, bool CertOnly) {
  const uint32_t ProviderType = Wrapper.ProviderType();
  Report.clear();
  PCCERT_CONTEXT cert = nullptr;
  // The buffer is tried as a certificate first. With CertOnly, a buffer that is not a certificate
  // returns that parse code. Otherwise it is decoded as a certificate request into a buffer sized
  // at 6200 bytes at first, and the request report uses both the decoded info and the original
  // bytes.
  int32_t rc = CreateCertContextByBuffer(Buffer, Size, cert);
  if (rc == 0 && cert) {
    rc = GetReportByCertContext(Wrapper, PubKeyIdent, cert, Report);
    FCertFreeCertificateContext(cert);
    return rc;
  }
  if (CertOnly) return rc;
  DWORD len = 6200;
  TDecodedBuffer request;
  void* p = request.Resize(len);
  rc = GetCertificateRequestByBuffer(static_cast<const BYTE*>(Buffer), Size, p, len);
  if (rc != 0) return rc;
  return GetReportByRequestInfo(ProviderType, request.As<CERT_REQUEST_INFO>(), static_cast<const BYTE*>(Buffer), Size,
                                Report);
}

// ---- CRL reports

bool IntegerExtensionText(const BYTE* Encoded, DWORD Len, bool Hex, String& Text) {
  BYTE tag = 0;
  const BYTE* body = nullptr;
  DWORD len = 0;
  // Only an INTEGER (tag 0x02) with content is accepted. With Hex, the content bytes are answered
  // as hex, sign and all.
  if (!ReadDerElement(Encoded, Len, tag, body, len) || tag != 0x02 || len == 0) return false;
  String hex = BufferToHex(body, len, 0, 0);
  if (Hex) {
    Text = hex;
    return true;
  }
  // Decimal when the value is not negative and fits 63 bits.
  DWORD skip = 0;
  while (skip + 1 < len && body[skip] == 0) ++skip;
  // The sign is read from the first content byte, before skipping, and negative values always take
  // the "$" form.
  bool negative = body[0] & 0x80;
  DWORD significant = len - skip;
  if (negative || significant > 8 || (significant == 8 && (body[skip] & 0x80))) {
    Text = u"$" + hex;
    return true;
  }
  uint64_t v = 0;
  for (DWORD i = skip; i < len; ++i) v = (v << 8) | body[i];
  Text = Ascii(std::to_string(v));
  return true;
}

// True when a certificate in the issuer store has a public key that verifies the CRL's signature.
// Unbound functions or a null store answer false. On a match the enumeration context is freed
// because returning ends the walk early; a completed walk ends with a null context and leaves
// nothing to free.
bool IsCRLSignedByKnownIssuer(PCCRL_CONTEXT Crl, HCERTSTORE IssuerStore) {
  if (!FCryptVerifyCertificateSignature || !FCertEnumCertificatesInStore || !IssuerStore) return false;
  for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(IssuerStore, nullptr); c;
       c = FCertEnumCertificatesInStore(IssuerStore, c)) {
    const CERT_INFO* info = c->pCertInfo;
    if (FCryptVerifyCertificateSignature(0, CAPI_ENCODING, Crl->pbCrlEncoded, Crl->cbCrlEncoded,
                                         const_cast<CERT_PUBLIC_KEY_INFO*>(&info->SubjectPublicKeyInfo))) {
      FCertFreeCertificateContext(c);
      return true;
    }
  }
  return false;
}

void GetCRLReportByContext(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, PCCRL_CONTEXT Crl,
                           bool AddRList, bool HexNum, String& Report) {
  const CRL_INFO* info = Crl->pCrlInfo;
  String part;
  GetNameReport(info->Issuer.pbData, info->Issuer.cbData, u"I", part);
  Report = part;
  if (!IsZeroFileTime(info->ThisUpdate)) Report += u"NotBefore=" + HeaderDate(info->ThisUpdate) + u" (GMT)" + kCrLf;
  if (!IsZeroFileTime(info->NextUpdate)) Report += u"NotAfter=" + HeaderDate(info->NextUpdate) + u" (GMT)" + kCrLf;

  for (DWORD i = 0; i < info->cExtension; ++i) {
    const CERT_EXTENSION& ext = info->rgExtension[i];
    if (!ext.pszObjId) continue;
    const std::string oid = ext.pszObjId;
    String value;
    if (oid == "2.5.29.20" || oid == "2.5.29.27") {
      if (IntegerExtensionText(ext.Value.pbData, ext.Value.cbData, HexNum, value))
        Report += (oid == "2.5.29.20" ? u"CRLSN=" : u"BaseCRLSN=") + value + kCrLf;
      else
        SendCryptDebugText(u"GetCRLReportByContext - can not decode " + Ascii(oid));
    } else if (oid == "2.5.29.35") {
      TDecodedBuffer buf;
      if (DecodeObjectQuiet("2.5.29.35", ext.Value.pbData, ext.Value.cbData, buf)) {
        GetAuthorityKeyIdReport(*buf.As<CERT_AUTHORITY_KEY_ID2_INFO>(), u"I", value);
        Report += value;
      } else {
        SendCryptDebugText(u"GetCRLReportByContext - can not decode 2.5.29.35");
      }
    } else if (oid == "1.3.6.1.4.1.311.21.4") {
      FILETIME t{};
      if (ext.Value.cbData >= 8 && DerTimeToFileTime(ext.Value.pbData, ext.Value.cbData, t))
        Report += u"NextPublish=" + FileTimeToReportDate(t, true) + u" (GMT)" + kCrLf;
      else
        SendCryptDebugText(u"GetCRLReportByContext - can not decode 1.3.6.1.4.1.311.21.4");
    }
  }

  if (AddRList) {
    if (info->cCRLEntry > 0) {
      Report += u"RList=" + kCrLf;
      for (DWORD i = 0; i < info->cCRLEntry; ++i) {
        const CRL_ENTRY& e = info->rgCRLEntry[i];
        // CryptoAPI stores serial numbers least significant byte first, so reversing gives the
        // usual order.
        String line = ReversedBufferToHex(e.SerialNumber.pbData, e.SerialNumber.cbData);
        if (!IsZeroFileTime(e.RevocationDate)) line += u" RDate=" + FileTimeToReportDate(e.RevocationDate, false);
        for (DWORD x = 0; x < e.cExtension; ++x) {
          const CERT_EXTENSION& re = e.rgExtension[x];
          if (!re.pszObjId || std::strcmp(re.pszObjId, "2.5.29.21") != 0) continue;
          TDecodedBuffer buf;
          if (DecodeObjectQuiet("2.5.29.21", re.Value.pbData, re.Value.cbData, buf))
            line += u" RCode=" + Ascii(std::to_string(*buf.As<int32_t>()));
          break;
        }
        Report += line + kCrLf;
      }
    }
    // With AddRList, an empty line closes the section even when the CRL lists no entries.
    Report += kCrLf;
  }

  // The issuers the engine knows: those of its own issuer store.
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  // The CheckRes line appears only when the stores can be built, with 0 when a known issuer
  // verifies the CRL and 7 otherwise. The lock is held until the function returns.
  if (Wrapper.InitPublicKeyObjects(PubKeyIdent, false) == 0 && Wrapper.IssuerCertificateStore())
    Report += kCrLf + u"CheckRes=" + (IsCRLSignedByKnownIssuer(Crl, Wrapper.IssuerCertificateStore()) ? u"0" : u"7") +
              kCrLf;
}

int32_t GetCRLReportByBuffer(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, const void* Buffer,
                             DWORD Size, bool AddRList, bool HexNum, String& Report) {
  // When the CRL function is unbound the answer is kErrCapiZeroError. A buffer that does not parse
  // directly is tried again after CertutilDecode. If that also fails, the first attempt's last
  // error is returned, or kErrCRLFile when that error is 0.
  if (!FCertCreateCRLContext) return kErrCapiZeroError;
  PCCRL_CONTEXT crl = FCertCreateCRLContext(CAPI_ENCODING, static_cast<const BYTE*>(Buffer), Size);
  int32_t rc = 0;
  if (!crl) {
    rc = static_cast<int32_t>(GetCAPILastError());
    if (rc == 0) rc = kErrCRLFile;
    TBytes decoded;
    if (CertutilDecode(Buffer, Size, decoded))
      crl = FCertCreateCRLContext(CAPI_ENCODING, decoded.data(), static_cast<DWORD>(decoded.size()));
    if (!crl) return rc;
  }
  GetCRLReportByContext(Wrapper, PubKeyIdent, crl, AddRList, HexNum, Report);
  FCertFreeCRLContext(crl);
  return 0;
}

int32_t GetCRLReportByFile(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, const String& FileName,
                           bool AddRList, bool HexNum, String& Report) {
  TBytes bytes;
  // A read failure answers kErrCertRead, and any report failure is reported as kErrCRLFile,
  // whatever its own code.
  if (!ReadFileToBytes(FileName.c_str(), bytes)) return kErrCertRead;
  if (GetCRLReportByBuffer(Wrapper, PubKeyIdent, bytes.data(), static_cast<DWORD>(bytes.size()), AddRList, HexNum,
                           Report) != 0)
    return kErrCRLFile;
  return 0;
}

int32_t GetCRLsReport(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, bool AddRList, bool HexNum,
                      String& Report) {
  // Answers -1 when the enumeration function is unbound. When the stores cannot be built, or there
  // is no issuer store, the answer is 0 and Report is left as it came.
  if (!FCertEnumCRLsInStore) return -1;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  if (Wrapper.InitPublicKeyObjects(PubKeyIdent, false) != 0) return 0;
  HCERTSTORE store = Wrapper.IssuerCertificateStore();
  if (!store) return 0;
  Report.clear();
  PCCRL_CONTEXT crl = nullptr;
  bool first = true;
  // Passing the previous context lets FCertEnumCRLsInStore move on; after the last CRL it returns
  // null, which ends the loop.
  while ((crl = FCertEnumCRLsInStore(store, crl)) != nullptr) {
    String one;
    GetCRLReportByContext(Wrapper, PubKeyIdent, crl, AddRList, HexNum, one);
    // The separator goes only between two CRLs, so a single CRL has none, and an empty store
    // yields an empty Report.
    if (!first) Report += kCrLf + kCrLf + u"END_OF_CRL" + kCrLf + kCrLf;
    Report += one;
    first = false;
  }
  return 0;
}

// ---- signature report

String GetSignReport(HCRYPTPROV Prov, const void* Sign, DWORD SignSize) {
  String report;
  // Collects a SignTime line for each signing-time value (1.2.840.113549.1.9.5) among the first
  // signer's authenticated attributes of a detached message. An unbound message function or any
  // failed step leaves the report empty.
  if (!FCryptMsgOpenToDecode || !FCryptMsgUpdate || !FCryptMsgGetParam || !FCryptMsgClose) return report;
  HCRYPTMSG msg = FCryptMsgOpenToDecode(CAPI_ENCODING, wincrypt::CMSG_DETACHED_FLAG, 0, Prov, nullptr, nullptr);
  if (!msg) return report;
  DWORD size = 0;
  TDecodedBuffer attrs;
  // The final flag marks the whole signature as given in one update. The attribute size is asked
  // for first, and then the attributes are read into a buffer of that size.
  if (FCryptMsgUpdate(msg, static_cast<const BYTE*>(Sign), SignSize, 1) &&
      FCryptMsgGetParam(msg, wincrypt::CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &size) &&
      FCryptMsgGetParam(msg, wincrypt::CMSG_SIGNER_AUTH_ATTR_PARAM, 0, attrs.Resize(size), &size)) {
    const auto* list = attrs.As<CRYPT_ATTRIBUTES>();
    for (DWORD i = 0; i < list->cAttr; ++i) {
      const CRYPT_ATTRIBUTE& a = list->rgAttr[i];
      if (!a.pszObjId || std::strcmp(a.pszObjId, "1.2.840.113549.1.9.5") != 0) continue;
      for (DWORD v = 0; v < a.cValue; ++v) {
        TDecodedBuffer t;
        DWORD tsize = 0;
        // A value whose decoded size is not 8 bytes, the size of one FILETIME, is skipped.
        if (!FCryptDecodeObject(CAPI_ENCODING, "1.2.840.113549.1.9.5", a.rgValue[v].pbData, a.rgValue[v].cbData, 0,
                                nullptr, &tsize) ||
            tsize != 8)
          continue;
        if (FCryptDecodeObject(CAPI_ENCODING, "1.2.840.113549.1.9.5", a.rgValue[v].pbData, a.rgValue[v].cbData, 0,
                               t.Resize(tsize), &tsize))
          report += u"SignTime=" + FileTimeToReportDate(*t.As<FILETIME>(), false) + kCrLf;
      }
    }
  }
  FCryptMsgClose(msg);
  return report;
}

// ---- limits and small answers

void CopyReportCut(const String& Text, char16_t* Report) {
  // Report must hold at least kMaxReportChars + 1 units, because the cut keeps up to
  // kMaxReportChars characters and a terminator follows them.
  size_t n = Text.size();
  if (n > static_cast<size_t>(kMaxReportChars)) {
    SendCryptDebugText(Format(u"InternalGetReportByBuffer - WARNING!!! Real report size %d is reduced to %d",
                              {static_cast<long long>(n), static_cast<long long>(kMaxReportChars)}));
    n = kMaxReportChars;
  }
  std::memcpy(Report, Text.data(), n * sizeof(char16_t));
  Report[n] = 0;
}

bool IsTokenGostProvider(const String& Name) {
  static const char16_t* const kNames[] = {
      u"GOST R 34.10-2001 eToken CSP", u"GOST R 34.10-2001 Rutoken CSP", u"GOST R 34.10-2001 AirKey CSP",
      u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
      u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"};
  // The comparison is exact and case-sensitive against this list.
  for (const char16_t* n : kNames)
    if (Name == n) return true;
  return false;
}

int32_t GetVerifyOutType(const char16_t* Name) {
  // A null or unknown name answers 0.
  if (!Name) return 0;
  String n(Name);
  if (n == u"GetCertificate_OnSuccess") return 3;
  if (n == u"GetCertificateProperties_OnSuccess") return 2;
  if (n == u"ShowCertificate_OnSuccess") return 1;
  return 0;
}

}  // namespace korvel::signcore
