#include "engine/binding/CapiCertReport.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiHost.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/CivilDate.h"

namespace korvel::signcore {

namespace {

const String kCrLf = u"\r\n";

LPCSTR NumberedType(uintptr_t Type) { return reinterpret_cast<LPCSTR>(Type); }



bool DecodeExtension(const CERT_EXTENSION& Ext, LPCSTR Type, TDecodedBuffer& Out) {
  return DecodeObjectQuiet(Type, Ext.Value.pbData, Ext.Value.cbData, Out);
}

String Ascii(const char* Text) {
  String out;
  if (Text)
    while (*Text) out += static_cast<char16_t>(static_cast<unsigned char>(*Text++));
  return out;
}

String WideText(const char16_t* Text) { return Text ? String(Text) : String(); }

String Hex(const CRYPTOAPI_BLOB& Blob, int32_t Group, int32_t Line) {
  return BufferToHex(Blob.pbData, Blob.cbData, Group, Line);
}

String Serial(const CRYPTOAPI_BLOB& Blob) { return ReversedBufferToHex(Blob.pbData, Blob.cbData); }

// The display name of an OID in the platform's OID table (any group); empty when unknown.
String OIDDisplayName(const char* OID) {
  if (!FCryptFindOIDInfo || !OID || !*OID) return String();
  PCCRYPT_OID_INFO info = FCryptFindOIDInfo(wincrypt::CRYPT_OID_INFO_OID_KEY, const_cast<char*>(OID), 0);
  return info ? WideText(info->pwszName) : String();
}

struct TNameKey {
  const char16_t* Key;
  const char* OID;
};
const TNameKey kNameKeys[] = {
    {u"CN", "2.5.4.3"},         {u"C", "2.5.4.6"},           {u"S", "2.5.4.8"},
    {u"L", "2.5.4.7"},          {u"O", "2.5.4.10"},          {u"OU", "2.5.4.11"},
    {u"E", "1.2.840.113549.1.9.1"}, {u"T", "2.5.4.12"},     {u"OGRN", "1.2.643.100.1"},
    {u"OGRNIP", "1.2.643.100.5"}, {u"SNILS", "1.2.643.100.3"}, {u"INN", "1.2.643.3.131.1.1"},
    {u"INNLE", "1.2.643.100.4"}, {u"DC", "0.9.2342.19200300.100.1.25"}, {u"ST", "2.5.4.9"},
    {u"FIO", "2.5.4.41"},       {u"SNAME", "2.5.4.4"},       {u"GN", "2.5.4.42"},
};

struct TOtherNameKey {
  const char* OID;
  const char16_t* Key;
};
const TOtherNameKey kOtherNameKeys[] = {
    {"2.5.4.12", u"AltT"},
    {"2.5.4.10", u"AltO"},
    {"2.5.4.11", u"AltOU"},
    {"2.5.4.41", u"AltFIO"},
    {"2.5.4.4", u"AltSName"},
    {"2.5.4.42", u"AltGN"},
    {"2.5.4.26", u"AltRegAdr"},
    {"2.5.4.15", u"AltBCat"},
    {"2.5.4.20", u"AltPhone"},
    {"2.5.4.13", u"AltDescr"},
    {"2.5.4.19", u"AltPost"},
    {"1.3.6.1.4.1.3670.4.10", u"AltAcNum"},
    {"1.3.6.1.4.1.3670.4.11", u"AltBic"},
    {"1.3.6.1.4.1.3670.4.21", u"AltExchAddr"},
    {"1.3.6.1.4.1.3670.4.28", u"AltNotesAddr"},
    {"1.3.6.1.4.1.3670.4.29", u"AltPassp"},
};


// A directory name as "key=value" pairs of the name table joined by ", " (the text inside
// a distribution point).
String DirectoryNameText(const CERT_NAME_BLOB& Name) {
  String lines;
  GetNameReport(Name.pbData, Name.cbData, String(), lines);
  String out;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find(kCrLf, at);
    if (end == String::npos) end = lines.size();
    if (!out.empty()) out += u", ";
    out += lines.substr(at, end - at);
    at = end + 2;
  }
  return out;
}

// The first request attribute with one of the OIDs and exactly one value, decoded as an
// extension list; false when there is none or it does not decode.
bool RequestExtensions(const CERT_REQUEST_INFO* Request, bool AlternativeOID, TDecodedBuffer& Out) {
  if (!Request) return false;
  for (DWORD i = 0; i < Request->cAttribute; ++i) {
    const CRYPT_ATTRIBUTE& a = Request->rgAttribute[i];
    if (!a.pszObjId) continue;
    bool match = std::strcmp(a.pszObjId, "1.2.840.113549.1.9.14") == 0 ||
                 (AlternativeOID && std::strcmp(a.pszObjId, "1.3.6.1.4.1.311.2.1.14") == 0);
    if (!match || a.cValue != 1) continue;
    return DecodeObjectQuiet(NumberedType(wincrypt::X509_EXTENSIONS), a.rgValue[0].pbData, a.rgValue[0].cbData, Out);
  }
  return false;
}

const CERT_EXTENSION* FindIn(DWORD Count, const CERT_EXTENSION* List, const char* OID) {
  for (DWORD i = 0; i < Count; ++i)
    if (List[i].pszObjId && std::strcmp(List[i].pszObjId, OID) == 0) return &List[i];
  return nullptr;
}

String EnhancedKeyUsageText(const CERT_ENHKEY_USAGE& Usage) {
  String out;
  for (DWORD i = 0; i < Usage.cUsageIdentifier; ++i) {
    if (i) out += u";";
    const char* oid = Usage.rgpszUsageIdentifier[i];
    out += OIDDisplayName(oid) + u"(" + Ascii(oid) + u")";
  }
  return out;
}

String KeyUsageOfExtension(const CERT_EXTENSION& Ext, bool& Ok) {
  TDecodedBuffer buf;
  Ok = DecodeExtension(Ext, "2.5.29.15", buf);
  if (!Ok) return String();
  const auto* bits = buf.As<CRYPT_BIT_BLOB>();
  return KeyUsageToText(bits->cbData > 0 && bits->pbData ? bits->pbData[0] : 0);
}

// Algorithm(Key, the signed structure's algorithm) CR LF "CertSign=" CR LF signature CR LF.
bool SignatureBlock(const BYTE* Encoded, DWORD Len, String& Block) {
  TDecodedBuffer buf;
  if (!DecodeObjectQuiet(NumberedType(wincrypt::X509_CERT), Encoded, Len, buf)) return false;
  const auto* sc = buf.As<CERT_SIGNED_CONTENT_INFO>();
  String oid, params, line;
  GetAlgorithmIdText(sc->SignatureAlgorithm, oid, params);
  FormatAlgorithmLine(u"CertSignAlg=", oid, params, line);
  Block = line + kCrLf + u"CertSign=" + kCrLf +
          BufferToHex(sc->Signature.pbData, sc->Signature.cbData, 2, 16) + kCrLf;
  return true;
}

// KAKeyID= and KASKU= of a key-attribute extension, joined by CR LF.
String KeyAttributeLines(const CERT_KEY_ATTRIBUTES_INFO& Info) {
  String out;
  if (Info.KeyId.cbData) out = u"KAKeyID=" + Hex(Info.KeyId, 2, 255);
  if (Info.IntendedKeyUsage.cbData == 1 && Info.IntendedKeyUsage.pbData) {
    if (!out.empty()) out += kCrLf;
    out += u"KASKU=" + KeyUsageToText(Info.IntendedKeyUsage.pbData[0]);
  }
  return out;
}

String PeriodLines(const String& Prefix, const CERT_PRIVATE_KEY_VALIDITY& Period) {
  return Prefix + u"NotAfter=" + FileTimeToReportDate(Period.NotAfter, false) + u" (GMT)" + kCrLf + Prefix +
         u"NotBefore=" + FileTimeToReportDate(Period.NotBefore, false) + u" (GMT)";
}

String DistPointEntry(const CERT_ALT_NAME_ENTRY& E) {
  switch (E.dwAltNameChoice) {
    case wincrypt::CERT_ALT_NAME_RFC822_NAME:
      return u"Rfc822Name=" + WideText(E.pwszRfc822Name);
    case wincrypt::CERT_ALT_NAME_DNS_NAME:
      return u"DNSName=" + WideText(E.pwszDNSName);
    case wincrypt::CERT_ALT_NAME_DIRECTORY_NAME:
      return u"DirectoryName=" + DirectoryNameText(E.DirectoryName);
    case wincrypt::CERT_ALT_NAME_URL:
      return u"URL=" + WideText(E.pwszURL);
    case wincrypt::CERT_ALT_NAME_IP_ADDRESS: {
      String t;
      BytesToDottedText(E.IPAddress.pbData, E.IPAddress.cbData, t);
      return u"IPAddress=" + t;
    }
    case wincrypt::CERT_ALT_NAME_REGISTERED_ID:
      return Ascii(E.pszRegisteredID);
    default:
      return String();
  }
}

String DistPointLines(const CRL_DIST_POINTS_INFO& Info) {
  String out;
  for (DWORD i = 0; i < Info.cDistPoint; ++i) {
    const CRL_DIST_POINT_NAME& name = Info.rgDistPoint[i].DistPointName;
    if (name.dwDistPointNameChoice != 1) continue;
    for (DWORD e = 0; e < name.FullName.cAltEntry; ++e) {
      const CERT_ALT_NAME_ENTRY& entry = name.FullName.rgAltEntry[e];
      switch (entry.dwAltNameChoice) {
        case wincrypt::CERT_ALT_NAME_RFC822_NAME:
        case wincrypt::CERT_ALT_NAME_DNS_NAME:
        case wincrypt::CERT_ALT_NAME_DIRECTORY_NAME:
        case wincrypt::CERT_ALT_NAME_URL:
        case wincrypt::CERT_ALT_NAME_IP_ADDRESS:
        case wincrypt::CERT_ALT_NAME_REGISTERED_ID:
          out += u" " + DistPointEntry(entry) + kCrLf;
          break;
        default:
          break;
      }
    }
  }
  return out;
}

bool IsBlank(const String& Text) {
  for (char16_t c : Text)
    if (c > u' ') return false;
  return true;
}

String PolicyLines(const CERT_POLICIES_INFO& Info) {
  String out;
  for (DWORD p = 0; p < Info.cPolicyInfo; ++p) {
    const CERT_POLICY_INFO& policy = Info.rgPolicyInfo[p];
    out += u" PID=" + Ascii(policy.pszPolicyIdentifier);
    for (DWORD q = 0; q < policy.cPolicyQualifier; ++q) {
      const CERT_POLICY_QUALIFIER_INFO& qi = policy.rgPolicyQualifier[q];
      const char* qid = qi.pszPolicyQualifierId ? qi.pszPolicyQualifierId : "";
      out += u" QualifierID=" + Ascii(qid);
      if (std::strcmp(qid, "1.3.6.1.5.5.7.2.1") == 0 && qi.Qualifier.cbData > 2) {
        String cps;
        GetASN1ObjAsString(qi.Qualifier.pbData, qi.Qualifier.cbData, cps);
        if (!cps.empty()) out += u" QualifierCSP=" + cps;
      } else if (std::strcmp(qid, "1.3.6.1.5.5.7.2.2") == 0) {
        TDecodedBuffer buf;
        if (DecodeObjectQuiet("1.3.6.1.5.5.7.2.2", qi.Qualifier.pbData, qi.Qualifier.cbData, buf)) {
          const auto* notice = buf.As<CERT_POLICY_QUALIFIER_USER_NOTICE>();
          String text = WideText(notice->pszDisplayText);
          if (!IsBlank(text)) out += u"QualifierUserNoticeReference=" + text + u" ";
          if (notice->pNoticeReference) {
            String org = Ascii(notice->pNoticeReference->pszOrganization);
            if (!IsBlank(org)) out += u"QualifierUserNoticeOrganization=" + org;
          }
        }
      } else {
        out += u" QualifierUnknown";
      }
    }
    out += kCrLf;
  }
  return out;
}

String PublicKeyBlock(const BYTE* KeyBits, DWORD KeyLen) {
  return u"PKey=" + kCrLf + BufferToHex(KeyBits, KeyLen, 2, 18) + kCrLf + kCrLf;
}

}  // namespace

// ---- values

bool IsZeroFileTime(const FILETIME& Time) { return Time.dwLowDateTime == 0 && Time.dwHighDateTime == 0; }

namespace {
void SplitFileTime(const FILETIME& Time, int64_t& Year, unsigned& Month, unsigned& Day, int64_t& Seconds) {
  uint64_t ticks = (static_cast<uint64_t>(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
  int64_t secs = static_cast<int64_t>(ticks / 10000000ULL);
  // 1601-01-01 lies 134774 days before 1970-01-01.
  int64_t days = secs / 86400 - 134774;
  Seconds = secs % 86400;
  platform::CivilFromDays(days, Year, Month, Day);
}
}  // namespace

int32_t FileTimeYear(const FILETIME& Time) {
  int64_t y, s;
  unsigned m, d;
  SplitFileTime(Time, y, m, d, s);
  return static_cast<int32_t>(y);
}

String FileTimeToReportDate(const FILETIME& Time, bool FourDigitYear) {
  int64_t y, s;
  unsigned m, d;
  SplitFileTime(Time, y, m, d, s);
  char buf[64];
  if (FourDigitYear)
    std::snprintf(buf, sizeof buf, "%02u-%02u-%04lld %02lld:%02lld:%02lld", d, m, static_cast<long long>(y),
                  static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                  static_cast<long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%02u-%02u-%02lld %02lld:%02lld:%02lld", d, m, static_cast<long long>(y % 100),
                  static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                  static_cast<long long>(s % 60));
  return Ascii(buf);
}

String KeyUsageToText(BYTE Flags) {
  static const struct {
    BYTE Bit;
    const char16_t* Names;
  } kBits[] = {{0x80, u"DigitalSignature"}, {0x40, u"NonRepudiation"},          {0x20, u"KeyEncipherment"},
               {0x10, u"DataEncipherment"}, {0x08, u"KeyAgreement"},            {0x04, u"KeyCertSign"},
               {0x02, u"OffLineCrlSign;CrlSign"}, {0x01, u"EncipherOnly"}};
  String out;
  for (const auto& b : kBits)
    if (Flags & b.Bit) {
      if (!out.empty()) out += u";";
      out += b.Names;
    }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(Flags));
  return out + u"(" + Ascii(hex) + u")";
}

void GetNameReport(const BYTE* Encoded, DWORD Len, const String& Prefix, String& Text) {
  Text.clear();
  TDecodedBuffer buf;
  if (!DecodeObjectQuiet(NumberedType(wincrypt::X509_UNICODE_NAME), Encoded, Len, buf)) return;
  const auto* name = buf.As<CERT_NAME_INFO>();
  for (const auto& key : kNameKeys)
    for (DWORD r = 0; r < name->cRDN; ++r)
      for (DWORD a = 0; a < name->rgRDN[r].cRDNAttr; ++a) {
        const CERT_RDN_ATTR& attr = name->rgRDN[r].rgRDNAttr[a];
        if (attr.pszObjId && std::strcmp(attr.pszObjId, key.OID) == 0)
          Text += Prefix + key.Key + u"=" + RdnValueText(attr) + kCrLf;
      }
}

void GetAltNameInfoReport(const CERT_ALT_NAME_INFO& Info, const String& Prefix, const String& Suffix, String& Text) {
  Text.clear();
  for (DWORD i = 0; i < Info.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = Info.rgAltEntry[i];
    String key, value;
    switch (e.dwAltNameChoice) {
      case wincrypt::CERT_ALT_NAME_RFC822_NAME:
        key = u"AltE";
        value = WideText(e.pwszRfc822Name);
        break;
      case wincrypt::CERT_ALT_NAME_DNS_NAME:
        key = u"AltDNS";
        value = WideText(e.pwszDNSName);
        break;
      case wincrypt::CERT_ALT_NAME_URL:
        key = u"AltURL";
        value = WideText(e.pwszURL);
        break;
      case wincrypt::CERT_ALT_NAME_IP_ADDRESS:
        if (e.IPAddress.cbData == 0) continue;
        key = u"AltIP";
        BytesToDottedText(e.IPAddress.pbData, e.IPAddress.cbData, value);
        break;
      case wincrypt::CERT_ALT_NAME_REGISTERED_ID:
        key = u"AltREGID";
        value = Ascii(e.pszRegisteredID);
        break;
      case wincrypt::CERT_ALT_NAME_OTHER_NAME:
        if (!e.pOtherName || !e.pOtherName->pszObjId) continue;
        for (const auto& k : kOtherNameKeys)
          if (std::strcmp(k.OID, e.pOtherName->pszObjId) == 0) key = k.Key;
        if (key.empty()) continue;
        GetASN1ObjAsString(e.pOtherName->Value.pbData, e.pOtherName->Value.cbData, value);
        break;
      default:
        continue;
    }
    Text += Prefix + key + Suffix + u"=" + value + kCrLf;
  }
}

void GetAlgorithmIdText(const CRYPT_ALGORITHM_IDENTIFIER& Alg, String& OIDText, String& ParamText) {
  OIDText = Ascii(Alg.pszObjId);
  ParamText.clear();
  if (Alg.Parameters.cbData >= 1 && Alg.Parameters.cbData <= 200) ParamText = Hex(Alg.Parameters, 2, 200);
}

void FormatAlgorithmLine(const String& Key, const String& OIDText, const String& ParamText, String& Line) {
  String name = OIDDisplayName(StringToUtf8(OIDText).c_str());
  Line = Key + (name.empty() ? OIDText : name + u"(" + OIDText + u")");
  if (!ParamText.empty()) Line += u", Parameters: " + ParamText;
}

void GetAuthorityKeyIdReport(const CERT_AUTHORITY_KEY_ID2_INFO& Info, const String& Prefix, String& Text) {
  Text.clear();
  if (Info.AuthorityCertSerialNumber.cbData)
    Text += Prefix + u"AkiSN=" + Serial(Info.AuthorityCertSerialNumber) + kCrLf;
  if (Info.KeyId.cbData) Text += Prefix + u"AkiKId=" + Hex(Info.KeyId, 2, 200) + kCrLf;
  for (DWORD i = 0; i < Info.AuthorityCertIssuer.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = Info.AuthorityCertIssuer.rgAltEntry[i];
    if (e.dwAltNameChoice != wincrypt::CERT_ALT_NAME_DIRECTORY_NAME) continue;
    String lines;
    GetNameReport(e.DirectoryName.pbData, e.DirectoryName.cbData, Prefix + u"AkiSubject", lines);
    Text += lines;
  }
}

void GetPublicKeyReportText(const BYTE* KeyBits, DWORD KeyLen, const String& AlgOIDText, String& Text,
                            const FILETIME& NotAfter, const FILETIME& NotBefore, const String& ParamText) {
  String line;
  FormatAlgorithmLine(u"PKeyAlg=", AlgOIDText, ParamText, line);
  Text = line + kCrLf;
  if (!IsZeroFileTime(NotAfter) && !IsZeroFileTime(NotBefore)) {
    Text += u"NotAfter=" + FileTimeToReportDate(NotAfter, FileTimeYear(NotAfter) >= 2080) + u" (GMT)" + kCrLf;
    Text += u"NotBefore=" + FileTimeToReportDate(NotBefore, FileTimeYear(NotBefore) >= 2100) + u" (GMT)" + kCrLf;
  }
  Text += PublicKeyBlock(KeyBits, KeyLen);
}

void GetPKeyParamReport(DWORD ProvType, const CERT_PUBLIC_KEY_INFO& KeyInfo, String& Text) {
  Text.clear();
  if (!FCryptImportPublicKeyInfo || !FCryptAcquireContextW || !FCryptGetKeyParam) return;
  HCRYPTPROV prov = 0;
  if (!FCryptAcquireContextW(&prov, nullptr, nullptr, ProvType, wincrypt::CRYPT_VERIFYCONTEXT)) return;
  HCRYPTKEY key = 0;
  if (FCryptImportPublicKeyInfo(prov, CAPI_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(&KeyInfo), &key)) {
    DWORD len = 0;
    if (FCryptGetKeyParam(key, 1001, nullptr, &len, 0) && len > 0) {
      std::vector<char> buf(len + 1, 0);
      if (FCryptGetKeyParam(key, 1001, reinterpret_cast<BYTE*>(buf.data()), &len, 0))
        Text = u"PkeyParam=" + Ascii(buf.data());
    }
    if (FCryptDestroyKey) FCryptDestroyKey(key);
  }
  if (FCryptReleaseContext) FCryptReleaseContext(prov, 0);
}

void GetCertKeyPeriodReport(const AnsiString& OID, const String& Prefix, const CERT_INFO* CertInfo, String& Text) {
  Text.clear();
  if (!CertInfo) return;
  for (DWORD i = 0; i < CertInfo->cExtension; ++i) {
    const CERT_EXTENSION& ext = CertInfo->rgExtension[i];
    if (!ext.pszObjId || OID != ext.pszObjId) continue;
    TDecodedBuffer buf;
    if (!DecodeExtension(ext, "2.5.29.2", buf)) return;
    const auto* ka = buf.As<CERT_KEY_ATTRIBUTES_INFO>();
    if (ka->pPrivateKeyUsagePeriod) Text = PeriodLines(Prefix, *ka->pPrivateKeyUsagePeriod);
  }
}

void GetRequestKeyPeriodReport(const AnsiString& OID, const String& Prefix, const CERT_REQUEST_INFO* Request,
                               String& Text) {
  Text.clear();
  TDecodedBuffer exts;
  if (!RequestExtensions(Request, false, exts)) return;
  const auto* list = exts.As<CERT_EXTENSIONS>();
  const CERT_EXTENSION* ext = FindIn(list->cExtension, list->rgExtension, OID.c_str());
  if (!ext) return;
  TDecodedBuffer buf;
  if (!DecodeExtension(*ext, "2.5.29.2", buf)) return;
  const auto* ka = buf.As<CERT_KEY_ATTRIBUTES_INFO>();
  if (ka->pPrivateKeyUsagePeriod) Text = PeriodLines(Prefix, *ka->pPrivateKeyUsagePeriod);
}

namespace {
void BKartyOf(const CERT_EXTENSION* Ext, String& Text) {
  Text.clear();
  TDecodedBuffer buf;
  if (Ext && DecodeExtension(*Ext, NumberedType(wincrypt::X509_NAME_VALUE), buf))
    NameValueToString(*buf.As<CERT_NAME_VALUE>(), Text);
}
}  // namespace

void GetCertBKarty(const CERT_INFO* CertInfo, String& Text) {
  BKartyOf(CertInfo ? FindIn(CertInfo->cExtension, CertInfo->rgExtension, "1.3.6.1.4.1.12656.8") : nullptr, Text);
}

void GetRequestBKarty(const CERT_REQUEST_INFO* Request, String& Text) {
  Text.clear();
  TDecodedBuffer exts;
  if (!RequestExtensions(Request, true, exts)) return;
  const auto* list = exts.As<CERT_EXTENSIONS>();
  BKartyOf(FindIn(list->cExtension, list->rgExtension, "1.3.6.1.4.1.12656.8"), Text);
}

int32_t GetCertSignTool(const CERT_INFO* CertInfo, String& Text) {
  Text.clear();
  if (!CertInfo) return 0;
  for (DWORD i = 0; i < CertInfo->cExtension; ++i) {
    const CERT_EXTENSION& ext = CertInfo->rgExtension[i];
    if (ext.pszObjId && std::strcmp(ext.pszObjId, "1.2.643.100.111") == 0)
      GetASN1ObjAsString(ext.Value.pbData, ext.Value.cbData, Text);
  }
  return 0;
}

int32_t GetCertIdentKind(const CERT_INFO* CertInfo, int32_t& Kind) {
  Kind = -1;
  const CERT_EXTENSION* ext = CertInfo ? FindIn(CertInfo->cExtension, CertInfo->rgExtension, "1.2.643.100.114") : nullptr;
  int32_t value = 0;
  if (ext && GetASN1ObjAsInteger(ext->Value.pbData, ext->Value.cbData, value) == 0) Kind = value;
  return 0;
}

int32_t GetKeyUsageNames(const CERT_INFO* CertInfo, String& Text) {
  Text.clear();
  const CERT_EXTENSION* ext = CertInfo ? FindIn(CertInfo->cExtension, CertInfo->rgExtension, "2.5.29.15") : nullptr;
  if (!ext) return kSysNotFound;
  bool ok = false;
  Text = KeyUsageOfExtension(*ext, ok);
  return ok ? 0 : static_cast<int32_t>(GetCAPILastError());
}

// ---- whole reports

int32_t GetPublicKeyReportHeaderByContext(PCCERT_CONTEXT Cert, String& Text, bool Short) {
  Text.clear();
  const CERT_INFO* info = Cert->pCertInfo;
  String part;
  if (!Short) {
    GetNameReport(info->Subject.pbData, info->Subject.cbData, String(), part);
    Text += part;
    Text += u"SN=" + Serial(info->SerialNumber) + kCrLf;
    GetNameReport(info->Issuer.pbData, info->Issuer.cbData, u"I", part);
    Text += part;
  }
  if (GetKeyUsageNames(info, part) == 0 && !part.empty()) Text += u"SKU=" + part + kCrLf;
  if (!Short) {
    if (const CERT_EXTENSION* eku = FindIn(info->cExtension, info->rgExtension, "2.5.29.37")) {
      TDecodedBuffer buf;
      if (DecodeExtension(*eku, "2.5.29.37", buf))
        Text += u"PKU=" + EnhancedKeyUsageText(*buf.As<CERT_ENHKEY_USAGE>()) + kCrLf;
    }
  }
  if (GetKeySPKId(info, part) == 0) Text += u"SPKId=" + part + kCrLf;
  if (const CERT_EXTENSION* san = FindIn(info->cExtension, info->rgExtension, "2.5.29.17")) {
    TDecodedBuffer buf;
    if (DecodeExtension(*san, "2.5.29.17", buf)) {
      const auto* alt = buf.As<CERT_ALT_NAME_INFO>();
      for (DWORD i = 0; i < alt->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& e = alt->rgAltEntry[i];
        if (e.dwAltNameChoice == wincrypt::CERT_ALT_NAME_OTHER_NAME && e.pOtherName && e.pOtherName->pszObjId &&
            std::strcmp(e.pOtherName->pszObjId, "2.5.4.12") == 0) {
          Text += u"RGKeyNum=" + Hex(e.pOtherName->Value, 2, 200) + kCrLf;
          break;
        }
      }
    }
  }
  if (const CERT_EXTENSION* aki = FindIn(info->cExtension, info->rgExtension, "2.5.29.35")) {
    TDecodedBuffer buf;
    if (DecodeExtension(*aki, "2.5.29.35", buf)) {
      GetAuthorityKeyIdReport(*buf.As<CERT_AUTHORITY_KEY_ID2_INFO>(), String(), part);
      Text += part;
    }
  }
  if (!Short) {
    GetCertSignTool(info, part);
    Text += u"STOOL=" + part + kCrLf;
    int32_t kind = -1;
    GetCertIdentKind(info, kind);
    if (kind >= 0) Text += u"IdentKind=" + Ascii(std::to_string(kind).c_str()) + kCrLf;
  }
  if (const CERT_EXTENSION* cdp = FindIn(info->cExtension, info->rgExtension, "2.5.29.31")) {
    TDecodedBuffer buf;
    if (DecodeExtension(*cdp, "2.5.29.31", buf))
      Text += u"CRLDp=" + kCrLf + DistPointLines(*buf.As<CRL_DIST_POINTS_INFO>()) + kCrLf;
  }
  String signature;
  bool haveSignature = SignatureBlock(Cert->pbCertEncoded, Cert->cbCertEncoded, signature);
  if (!haveSignature) {
    String oid, params, line;
    GetAlgorithmIdText(info->SignatureAlgorithm, oid, params);
    FormatAlgorithmLine(u"CertSignAlg=", oid, params, line);
    Text += line + kCrLf;
  }
  if (const CERT_EXTENSION* ka = FindIn(info->cExtension, info->rgExtension, "2.5.29.2")) {
    TDecodedBuffer buf;
    if (DecodeExtension(*ka, "2.5.29.2", buf)) {
      String lines = KeyAttributeLines(*buf.As<CERT_KEY_ATTRIBUTES_INFO>());
      if (!lines.empty()) Text += lines + kCrLf;
    }
  }
  if (!Short && haveSignature) Text += signature + kCrLf;
  if (const CERT_EXTENSION* cp = FindIn(info->cExtension, info->rgExtension, "2.5.29.32")) {
    TDecodedBuffer buf;
    if (DecodeExtension(*cp, "2.5.29.32", buf)) {
      const auto* policies = buf.As<CERT_POLICIES_INFO>();
      if (policies->cPolicyInfo > 0) Text += u"CPolicies=" + kCrLf + PolicyLines(*policies) + kCrLf;
    }
  }
  return 0;
}

int32_t GetPublicKeyReportByContext(PCCERT_CONTEXT Cert, String& Text) {
  DWORD len = 0;
  int32_t rc = GetCertPublicKeyBits(Cert, nullptr, len);
  if (rc != 0) return rc;
  std::vector<BYTE> bits(len ? len : 1);
  rc = GetCertPublicKeyBits(Cert, bits.data(), len);
  if (rc != 0) return rc;
  const CERT_INFO* info = Cert->pCertInfo;
  String oid, params;
  GetAlgorithmIdText(info->SubjectPublicKeyInfo.Algorithm, oid, params);
  GetPublicKeyReportText(bits.data(), len, oid, Text, info->NotAfter, info->NotBefore, params);
  AnsiString thumbprint;
  if (GetCertThumbprint(Cert, thumbprint) == 0) Text += u"Thmb=" + Ascii(thumbprint.c_str());
  return 0;
}

int32_t GetReportByCertContext(PCCERT_CONTEXT Cert, String& Report, bool Short) {
  Report.clear();
  const CERT_INFO* info = Cert->pCertInfo;
  int32_t rc = GetPublicKeyReportHeaderByContext(Cert, Report, Short);
  CapiTrace(Format(u"GetReportByCertContext - GetPublicKeyReportHeaderByContext Result=%d", {rc}));
  Report += u"CertVer=" + Ascii(std::to_string(static_cast<long long>(info->dwVersion) + 1).c_str()) + kCrLf;

  // Alternative names: the subject's, the issuer's (prefix "I") and the old form (suffix "1").
  static const struct {
    const char* OID;
    const char16_t* Prefix;
    const char16_t* Suffix;
  } kAltNames[] = {{"2.5.29.17", u"", u""}, {"2.5.29.18", u"I", u""}, {"2.5.29.7", u"", u"1"}};
  for (const auto& a : kAltNames)
    if (const CERT_EXTENSION* ext = FindIn(info->cExtension, info->rgExtension, a.OID)) {
      TDecodedBuffer buf;
      if (!DecodeExtension(*ext, a.OID, buf)) continue;
      String lines;
      GetAltNameInfoReport(*buf.As<CERT_ALT_NAME_INFO>(), a.Prefix, a.Suffix, lines);
      Report += lines;
    }

  TDateTime notBefore = 0, notAfter = 0;
  if (GetCertPrivateKeyUsagePeriod(info, notBefore, notAfter) == 0) {
    // The period is read back as FILETIMEs for the common date text.
    auto toFileTime = [](TDateTime t) {
      double seconds = (t + 109205.0) * 86400.0;
      uint64_t v = seconds > 0 ? static_cast<uint64_t>(std::llround(seconds)) * 10000000ULL : 0;
      return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
    };
    if (notBefore > 0)
      Report += u"SecNotBefore=" + FileTimeToReportDate(toFileTime(notBefore), true) + u" (GMT)" + kCrLf;
    if (notAfter > 0)
      Report += u"SecNotAfter=" + FileTimeToReportDate(toFileTime(notAfter), true) + u" (GMT)" + kCrLf;
  }

  static const struct {
    const char* OID;
    const char16_t* Prefix;
  } kPredecessors[] = {{"1.3.6.1.4.1.3670.4.15", u"CR"}, {"1.3.6.1.4.1.10244.4.6", u"PreviousCert"}};
  for (DWORD i = 0; i < info->cExtension; ++i) {
    const CERT_EXTENSION& ext = info->rgExtension[i];
    if (!ext.pszObjId) continue;
    for (const auto& p : kPredecessors) {
      if (std::strcmp(ext.pszObjId, p.OID) != 0) continue;
      TDecodedBuffer buf;
      if (!DecodeExtension(ext, "2.5.29.35", buf)) continue;
      String lines;
      GetAuthorityKeyIdReport(*buf.As<CERT_AUTHORITY_KEY_ID2_INFO>(), p.Prefix, lines);
      Report += lines;
    }
  }

  if (!Short) {
    String key;
    rc = GetPublicKeyReportByContext(Cert, key);
    CapiTrace(Format(u"GetReportByCertContext - GetPublicKeyReportByContext Result=%d", {rc}));
    if (rc == 0) Report += key;
  }
  return rc;
}

int32_t GetRequestKeyReport(const CERT_REQUEST_INFO* Request, const BYTE* Encoded, DWORD EncodedLen, String& Text) {
  Text.clear();
  if (!Request) return 0;
  String oid, params, line;
  GetAlgorithmIdText(Request->SubjectPublicKeyInfo.Algorithm, oid, params);
  FormatAlgorithmLine(u"PKeyAlg=", oid, params, line);
  const CRYPT_BIT_BLOB& bits = Request->SubjectPublicKeyInfo.PublicKey;
  Text = line + kCrLf + PublicKeyBlock(bits.pbData, bits.cbData);

  TDecodedBuffer exts;
  const CERT_EXTENSIONS* list = nullptr;
  if (RequestExtensions(Request, true, exts)) list = exts.As<CERT_EXTENSIONS>();
  if (list) {
    if (const CERT_EXTENSION* ku = FindIn(list->cExtension, list->rgExtension, "2.5.29.15")) {
      bool ok = false;
      String value = KeyUsageOfExtension(*ku, ok);
      if (ok) Text = u"SKU=" + value + kCrLf + Text;
    }
    if (const CERT_EXTENSION* eku = FindIn(list->cExtension, list->rgExtension, "2.5.29.37")) {
      TDecodedBuffer buf;
      if (DecodeExtension(*eku, "2.5.29.37", buf))
        Text = u"PKU=" + EnhancedKeyUsageText(*buf.As<CERT_ENHKEY_USAGE>()) + kCrLf + Text;
    }
  }

  String signature;
  bool signed_ = SignatureBlock(Encoded, EncodedLen, signature);
  if (!signed_) {
    TBytes decoded;
    if (Encoded && EncodedLen && CertutilDecode(Encoded, EncodedLen, decoded))
      signed_ = SignatureBlock(decoded.data(), static_cast<DWORD>(decoded.size()), signature);
  }
  if (signed_) Text += signature;

  if (!list) return 0;
  String alt;
  for (DWORD i = 0; i < list->cExtension; ++i) {
    const CERT_EXTENSION& ext = list->rgExtension[i];
    if (!ext.pszObjId || std::strcmp(ext.pszObjId, "2.5.29.17") != 0) continue;
    TDecodedBuffer buf;
    if (!DecodeExtension(ext, "2.5.29.17", buf)) continue;
    String lines;
    GetAltNameInfoReport(*buf.As<CERT_ALT_NAME_INFO>(), String(), String(), lines);
    alt += lines;
  }
  if (!alt.empty()) Text += alt + kCrLf;

  if (const CERT_EXTENSION* ski = FindIn(list->cExtension, list->rgExtension, "2.5.29.14")) {
    TDecodedBuffer buf;
    if (DecodeExtension(*ski, "2.5.29.14", buf)) Text += u"SPKId=" + Hex(*buf.As<CRYPT_DATA_BLOB>(), 2, 200) + kCrLf;
  }
  if (const CERT_EXTENSION* ka = FindIn(list->cExtension, list->rgExtension, "2.5.29.2")) {
    TDecodedBuffer buf;
    if (DecodeExtension(*ka, "2.5.29.2", buf)) {
      const auto* info = buf.As<CERT_KEY_ATTRIBUTES_INFO>();
      String lines;
      if (info->pPrivateKeyUsagePeriod) {
        lines = PeriodLines(String(), *info->pPrivateKeyUsagePeriod);
        if (info->KeyId.cbData) lines += kCrLf + u"KAKeyID=" + Hex(info->KeyId, 2, 255);
      }
      if (!lines.empty()) Text += lines + kCrLf;
    }
  }
  return 0;
}

int32_t GetRequestReport(const CERT_REQUEST_INFO* Request, const BYTE* Encoded, DWORD EncodedLen, String& Text) {
  Text.clear();
  if (!Request) return 0;
  GetNameReport(Request->Subject.pbData, Request->Subject.cbData, String(), Text);
  String key;
  int32_t rc = GetRequestKeyReport(Request, Encoded, EncodedLen, key);
  Text += key;
  return rc;
}

}  // namespace korvel::signcore
