// Certificate requests of new keys: the subject name, the request extensions and
// attributes, and the signed PKCS#10 request as base64 text.
#include "engine/wrapper/KeyGeneration.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiPem.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/CodePages.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/binding/capi_cert.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/binding/capi_lib.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// CryptoAPI's predefined structure types are small integers passed in the LPCSTR slot, so the
// number is cast to a pointer, never dereferenced as text.
LPCSTR NumberedType(uintptr_t Type) { return reinterpret_cast<LPCSTR>(Type); }

// Encodes Info as Type under the size-query convention of the builders: no buffer, the
// size needed; a buffer, at most cbOut bytes.
int32_t EncodeInto(LPCSTR Type, const void* Info, void* pbOut, uint32_t& cbOut) {
  // A null output means a size query, so the capacity passed on is 0.
  DWORD len = pbOut ? cbOut : 0;
  const int32_t r = EncodeExtension(pbOut, len, Type, Info);
  // cbOut receives either the size needed or the size written, as EncodeExtension reports it.
  cbOut = len;
  return r;
}

// The two dates of the usage-period trace.
String TraceDate(const FILETIME& Time) {
  // FILETIME counts 100 ns ticks since 1601. Dividing by 10,000,000 gives seconds, and
  // 11,644,473,600 seconds separate 1601 from the Unix epoch, so 116,444,736,000,000,000 ticks
  // trace as "01-01-1970 00:00:00".
  const uint64_t ticks = (static_cast<uint64_t>(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
  const int64_t unixSeconds = static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // The trace is in UTC, day first.
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return S(buf);
}

// The OID-named group lists of the engine (groups 1, 2, 4 and 7 cached, filled once).
}  // namespace

// ---- subject names ----------------------------------------------------------------------

int32_t TKeyGeneration::InternalEncodeSubject(const CERT_NAME_INFO& NameInfo, void* pbOut, uint32_t& cbOut) {
  // A missing entry point is recorded as a CryptoAPI error instead of being called.
  if (!FCryptEncodeObject) return RecordCapiError(u"InternalEncodeSubject - FCryptEncodeObject", kErrCapiZeroError);
  DWORD needed = 0;
  // The size is always measured first, even when a buffer is given, so the capacity check below is
  // exact.
  if (!FCryptEncodeObject(CAPI_ENCODING, NumberedType(w::X509_NAME), &NameInfo, nullptr, &needed))
    return RecordCapiError(u"InternalEncodeSubject - FCryptEncodeObject", kErrCapiZeroError);
  if (!pbOut) {
    cbOut = needed;
    return 0;
  }
  // A too-small buffer gets the needed size and kErrBufferTooSmall, and nothing is written.
  if (cbOut < needed) {
    cbOut = needed;
    return kErrBufferTooSmall;
  }
  DWORD len = cbOut;
  if (!FCryptEncodeObject(CAPI_ENCODING, NumberedType(w::X509_NAME), &NameInfo, static_cast<BYTE*>(pbOut), &len))
    return RecordCapiError(u"InternalEncodeSubject - FCryptEncodeObject", kErrCapiZeroError);
  // cbOut ends as the length actually written, which may be below the capacity.
  cbOut = len;
  return 0;
}

int32_t TKeyGeneration::FCreateEncodedSubject(const char16_t* CN, const char16_t* EMail, const char16_t* C,
                                              const char16_t* L, const char16_t* S_, const char16_t* O,
                                              const char16_t* OU, const char16_t* T, const char16_t* OGRN,
                                              const char16_t* SNILS, const char16_t* INN, const char16_t* INNLE,
                                              const char16_t* OGRNIP, const char16_t* Street, const char16_t* FIO,
                                              const char16_t* SurName, const char16_t* GivenName,
                                              const char16_t* Iterator, void* pbEncoded, uint32_t& cbEncoded) {
  // The bank reads the e-mail in code page 1251: one outside it cannot be sent.
  const String email = EMail ? String(EMail) : String();
  try {
    // The round trip through code page 1251 changes any character the code page lacks, so a
    // mismatch, or a conversion exception below, rejects the address with kErrBadEMail.
    if (CP1251ToString(StringToCP1251(email, true).data(), StringToCP1251(email, true).size(), true) != email)
      return kErrBadEMail;
  } catch (const EConvertError&) {
    return kErrBadEMail;
  }
  struct TRow {
    const char* Name;
    const char* OID;
    DWORD Type;
    const char16_t* Value;
  };
  const String iterator = Iterator ? String(Iterator) : String();
  // The row order is the RDN order of the encoded name; each non-empty row becomes its own RDN
  // with a single attribute.
  const TRow rows[] = {
      {"COMMON_NAME", "2.5.4.3", w::CERT_RDN_UTF8_STRING, CN},
      {"EMAIL", "1.2.840.113549.1.9.1", w::CERT_RDN_IA5_STRING, EMail},
      {"COUNTRY_NAME", "2.5.4.6", w::CERT_RDN_PRINTABLE_STRING, C},
      {"LOCALITY_NAME", "2.5.4.7", w::CERT_RDN_UTF8_STRING, L},
      {"STATE_OR_PROVINCE_NAME", "2.5.4.8", w::CERT_RDN_UTF8_STRING, S_},
      {"ORGANIZATION_NAME", "2.5.4.10", w::CERT_RDN_UTF8_STRING, O},
      {"ORGANIZATIONAL_UNIT_NAME", "2.5.4.11", w::CERT_RDN_UTF8_STRING, OU},
      {"TITLE", "2.5.4.12", w::CERT_RDN_UTF8_STRING, T},
      {"OGRN", "1.2.643.100.1", w::CERT_RDN_NUMERIC_STRING, OGRN},
      {"SNILS", "1.2.643.100.3", w::CERT_RDN_NUMERIC_STRING, SNILS},
      {"INN", "1.2.643.3.131.1.1", w::CERT_RDN_NUMERIC_STRING, INN},
      {"INNLE", "1.2.643.100.4", w::CERT_RDN_NUMERIC_STRING, INNLE},
      {"OGRNIP", "1.2.643.100.5", w::CERT_RDN_NUMERIC_STRING, OGRNIP},
      {"STREET", "2.5.4.9", w::CERT_RDN_UTF8_STRING, Street},
      {"FIO", "2.5.4.41", w::CERT_RDN_UTF8_STRING, FIO},
      {"SUR_NAME", "2.5.4.4", w::CERT_RDN_UTF8_STRING, SurName},
      {"GIVEN_NAME", "2.5.4.42", w::CERT_RDN_UTF8_STRING, GivenName},
      {"SubjectUnstructedName(Iterator)", "1.2.840.113549.1.9.2", w::CERT_RDN_UTF8_STRING,
       iterator == u"0" ? nullptr : Iterator},
  };
  // The limit equals the 18 table rows, and count grows at most once per row, so the throw below
  // stays out of reach unless rows are added without raising it.
  constexpr DWORD kMaxAttributes = 18;
  CERT_RDN_ATTR attrs[kMaxAttributes]{};
  CERT_RDN rdns[kMaxAttributes]{};
  // The reserve keeps push_back from reallocating. A move would relocate short strings and leave
  // the pbData pointers set below dangling.
  std::vector<std::string> bytes;  // the 8-bit values, kept while encoding
  bytes.reserve(kMaxAttributes);
  DWORD count = 0;
  // Only blobs built by StringToDataBlob are freed; the 8-bit values belong to bytes.
  auto freeValues = [&] {
    for (DWORD i = 0; i < count; ++i)
      if (!IsAnsiRDNValueType(attrs[i].dwValueType)) FreeDataBlob(attrs[i].Value);
  };
  try {
    for (const TRow& row : rows) {
      const String value = row.Value ? String(row.Value) : String();
      // A null and an empty value are treated alike: traced and left out of the name.
      if (value.empty()) {
        SendCryptDebugText(Format(u"FCreateEncodedSubject - Skip empty Attr %s(%s)", {row.Name, row.OID}));
        continue;
      }
      if (count >= kMaxAttributes)
        throw Exception(StringToUtf8(Format(u"Can not add attribute %s(%s): maximum count reached %d",
                               {row.Name, row.OID, static_cast<int>(kMaxAttributes)})));
      SendCryptDebugText(Format(u"FCreateEncodedSubject - SetAttr %s(%s)=%s", {row.Name, row.OID, value}));
      CERT_RDN_ATTR& a = attrs[count];
      a.pszObjId = const_cast<LPSTR>(row.OID);
      a.dwValueType = row.Type;
      if (IsAnsiRDNValueType(row.Type)) {
        // 8-bit values go in the bank's code page.
        bytes.push_back(StringToCP1251(value, false));
        a.Value.cbData = static_cast<DWORD>(bytes.back().size());
        a.Value.pbData = reinterpret_cast<BYTE*>(bytes.back().data());
      } else {
        StringToDataBlob(row.Type, value, a.Value);
      }
      // Each RDN points at its single attribute in attrs, so both arrays must stay alive until
      // encoding ends.
      rdns[count].cRDNAttr = 1;
      rdns[count].rgRDNAttr = &a;
      ++count;
    }
    CERT_NAME_INFO info{count, rdns};
    // The blobs are released after encoding and before the result is returned, whether or not
    // encoding succeeded.
    const int32_t r = InternalEncodeSubject(info, pbEncoded, cbEncoded);
    freeValues();
    return r;
  } catch (...) {
    freeValues();
    throw;
  }
}

int32_t TKeyGeneration::CreateEncodedSubjectFromParams(const TKeyGenParameters& P, const String& Iterator,
                                                       uint32_t& cbEncoded, void* pbEncoded) {
  // P.E supplies the e-mail and P.ST the street. The output pointer and the size are passed in the
  // opposite order to this method's own parameters.
  return FCreateEncodedSubject(P.CN.c_str(), P.E.c_str(), P.C.c_str(), P.L.c_str(), P.S.c_str(), P.O.c_str(),
                               P.OU.c_str(), P.T.c_str(), P.OGRN.c_str(), P.SNILS.c_str(), P.INN.c_str(),
                               P.INNLE.c_str(), P.OGRNIP.c_str(), P.ST.c_str(), P.FIO.c_str(), P.SurName.c_str(),
                               P.GivenName.c_str(), Iterator.c_str(), pbEncoded, cbEncoded);
}

int32_t TKeyGeneration::InsertNewUIDInEncodedSubject(const String& NewUID, const String& UIDLocationOID,
                                                     uint32_t& cbOut, void* pbOut, uint32_t cbIn,
                                                     const void* pbIn) {
  DWORD size = 0;
  // Two decodes: the first gives the size, and the second fills a TDecodedBuffer that owns the
  // structure and all the values it points to.
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(w::X509_NAME), static_cast<const BYTE*>(pbIn), cbIn, 0,
                          nullptr, &size))
    return RecordCapiError(u"InsertNewUIDInEncodedSubject - FCryptDecodeObject", kErrCapiZeroError);
  TDecodedBuffer buf;
  auto* info = static_cast<CERT_NAME_INFO*>(buf.Resize(size));
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(w::X509_NAME), static_cast<const BYTE*>(pbIn), cbIn, 0, info,
                          &size))
    return RecordCapiError(u"InsertNewUIDInEncodedSubject - FCryptDecodeObject", kErrCapiZeroError);
  const std::string oid = StringToUtf8(UIDLocationOID);
  std::vector<std::string> values;  // the new values, kept while encoding
  // Each RDN gets at most one replacement, so cRDN slots suffice and no reallocation can move a
  // string whose data pbData already points at.
  values.reserve(info->cRDN);
  bool found = false;
  for (DWORD i = 0; i < info->cRDN; ++i) {
    CERT_RDN& rdn = info->rgRDN[i];
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      CERT_RDN_ATTR& a = rdn.rgRDNAttr[j];
      // OIDs are compared as text; attributes without an OID are skipped.
      if (!a.pszObjId || oid != a.pszObjId) continue;
      // An 8-bit attribute gets the UID in code page 1251. Any other type gets the raw UTF-16
      // units, two bytes each, and is retyped as UTF8_STRING.
      if (IsAnsiRDNValueType(a.dwValueType)) {
        values.push_back(StringToCP1251(NewUID, false));
      } else {
        values.emplace_back(reinterpret_cast<const char*>(NewUID.data()), NewUID.size() * 2);
        a.dwValueType = w::CERT_RDN_UTF8_STRING;
      }
      a.Value.cbData = static_cast<DWORD>(values.back().size());
      a.Value.pbData = reinterpret_cast<BYTE*>(values.back().data());
      found = true;
      // Only the first match within an RDN is replaced, but every RDN is scanned, so each RDN
      // holding the OID gets the new UID.
      break;
    }
  }
  if (!found) return kErrUIDNotInCert;
  // The modified name is re-encoded under the usual size convention; the replacement strings in
  // values must outlive this call.
  return InternalEncodeSubject(*info, pbOut, cbOut);
}

int32_t TKeyGeneration::MakeNewSubjectForRegenKey(const String& aNewUID, const String& aUIDLocation, uint32_t& cbOut,
                                                  void* pbOut, uint32_t cbIn, const void* pbIn,
                                                  const String& aCurrentUID) {
  // An empty new UID is rejected as if the UID were not in the certificate.
  if (aNewUID.empty()) return kErrUIDNotInCert;
  // The subject is rewritten only when the UID changes and the location is neither "SN" nor
  // "ZEL_SN"; otherwise the input bytes are copied as they are.
  if (aCurrentUID != aNewUID && aUIDLocation != u"SN" && aUIDLocation != u"ZEL_SN") {
    uint32_t needed = 0;
    // The first pass measures the rewritten name; a failure or a pure size query ends here with
    // that size.
    int32_t r = InsertNewUIDInEncodedSubject(aNewUID, aUIDLocation, needed, nullptr, cbIn, pbIn);
    if (r != 0 || !pbOut) {
      cbOut = needed;
      return r;
    }
    if (cbOut < needed) {
      cbOut = needed;
      return kErrBufferTooSmall;
    }
    return InsertNewUIDInEncodedSubject(aNewUID, aUIDLocation, cbOut, pbOut, cbIn, pbIn);
  }
  // The copy path follows the same convention, with cbIn as the size.
  if (!pbOut) {
    cbOut = cbIn;
    return 0;
  }
  if (cbOut < cbIn) {
    cbOut = cbIn;
    return kErrBufferTooSmall;
  }
  if (cbIn) std::memcpy(pbOut, pbIn, cbIn);
  cbOut = cbIn;
  return 0;
}

void TKeyGeneration::GetKeyGenSubjectByCert(TKeyGenParameters& P, PCCERT_CONTEXT aSignCert) {
  if (!aSignCert) return;
  const CERT_NAME_BLOB& s = aSignCert->pCertInfo->Subject;
  const struct {
    const char* OID;
    String TKeyGenParameters::*Field;
  } kFields[] = {{"2.5.4.3", &TKeyGenParameters::CN},         {"1.2.840.113549.1.9.1", &TKeyGenParameters::E},
                 {"2.5.4.6", &TKeyGenParameters::C},          {"2.5.4.7", &TKeyGenParameters::L},
                 {"2.5.4.8", &TKeyGenParameters::S},          {"2.5.4.10", &TKeyGenParameters::O},
                 {"2.5.4.11", &TKeyGenParameters::OU},        {"2.5.4.12", &TKeyGenParameters::T},
                 {"1.2.643.100.1", &TKeyGenParameters::OGRN}, {"1.2.643.100.3", &TKeyGenParameters::SNILS},
                 {"1.2.643.3.131.1.1", &TKeyGenParameters::INN}, {"1.2.643.100.4", &TKeyGenParameters::INNLE},
                 {"1.2.643.100.5", &TKeyGenParameters::OGRNIP}, {"2.5.4.9", &TKeyGenParameters::ST},
                 {"2.5.4.41", &TKeyGenParameters::FIO},       {"2.5.4.4", &TKeyGenParameters::SurName},
                 {"2.5.4.42", &TKeyGenParameters::GivenName}};
  // Each field is cleared before its look-up. The OIDs match the rows of FCreateEncodedSubject
  // except the iterator, so a subject read here can be rebuilt there.
  for (const auto& f : kFields) {
    (P.*(f.Field)).clear();
    GetAttribFromEncodedSubject(s.pbData, s.cbData, f.OID, P.*(f.Field));
  }
}

int32_t TKeyGeneration::GetRequestInfoFromFile(const String& FileName, TDecodedBuffer& RequestInfo, uint32_t& Size) {
  try {
    std::vector<uint8_t> bytes;
    if (!ReadFileToBytes(FileName.c_str(), bytes)) return kErrFileOperation;
    DWORD len = 0;
    // The first call measures the decoded request, and the second decodes into RequestInfo; Size
    // is set even if that second call fails.
    int32_t r = GetCertificateRequestByBytes(bytes, nullptr, len);
    if (r != 0) return r;
    void* out = RequestInfo.Resize(len);
    r = GetCertificateRequestByBytes(bytes, out, len);
    Size = len;
    return r;
  } catch (...) {
    return kErrFileOperation;
  }
}

HCERTSTORE TKeyGeneration::OpenSystemStoreByName(const String& Name) {
  // A null store comes back when the entry point is missing; the store is opened without a
  // provider handle.
  if (!FCertOpenSystemStoreA) return nullptr;
  return FCertOpenSystemStoreA(0, StringToUtf8(Name).c_str());
}

// ---- request extensions -----------------------------------------------------------------

int32_t TKeyGeneration::ParseKeyUsageNames(const String& KUNames, uint8_t& Usage) {
  // The bits are those of the first key-usage byte, with CRLSIGN and OFFLINECRLSIGN sharing 0x02.
  // For example, "digitalSignature; nonRepudiation" gives 0x80 | 0x40 = 0xC0.
  static const struct {
    const char16_t* Name;
    uint8_t Bit;
  } kNames[] = {{u"DIGITALSIGNATURE", 0x80}, {u"NONREPUDIATION", 0x40}, {u"KEYENCIPHERMENT", 0x20},
                {u"DATAENCIPHERMENT", 0x10}, {u"KEYAGREEMENT", 0x08},   {u"KEYCERTSIGN", 0x04},
                {u"OFFLINECRLSIGN", 0x02},   {u"CRLSIGN", 0x02},        {u"ENCIPHERONLY", 0x01}};
  Usage = 0;
  bool any = false;
  for (const String& raw : SplitText(KUNames, u';')) {
    const String item = UpperCaseText(platform::Trim(raw));
    if (item.empty()) continue;
    any = true;
    bool found = false;
    for (const auto& n : kNames)
      if (item == n.Name) {
        Usage |= n.Bit;
        found = true;
        break;
      }
    if (found) continue;
    // A decimal number up to 0xFFFFFFFF is also accepted, but only its low byte is kept, so "3"
    // gives 0x03 and "256" adds nothing.
    int64_t v = 0;
    if (!ParseDecimal(item, 0xFFFFFFFFLL, v)) return kErrBadKeyUsageTypes;
    Usage |= static_cast<uint8_t>(v);
  }
  // A list with no non-empty item gives the bare code 23.
  return any ? 0 : 23;
}

int32_t TKeyGeneration::CreateSecretKUExtension(const String& KUNames, void* pbOut, uint32_t& cbOut) {
  uint8_t usage = 0;
  const int32_t r = ParseKeyUsageNames(KUNames, usage);
  if (r != 0) return r;
  // The usage is one byte with no unused bits, encoded as the key-usage extension 2.5.29.15.
  CRYPT_BIT_BLOB bits{1, &usage, 0};
  return EncodeInto("2.5.29.15", &bits, pbOut, cbOut);
}

int32_t TKeyGeneration::CreateKeyUsageExtension(const String& ContainerName, const String& IteratorStr,
                                                uint32_t& cbOut, void* pbOut, const String& KUNames,
                                                int32_t Period, const FILETIME& ValidTo, const FILETIME& ValidFrom) {
  // With no period and no usages there is nothing to encode, so the size is 0 and the caller adds
  // no extension.
  if (Period <= 0 && platform::Trim(KUNames).empty()) {
    cbOut = 0;
    return 0;
  }
  String keyName;
  MakeContainerName(ContainerName, IteratorStr, keyName, false);
  uint8_t usage = 0;
  CERT_KEY_ATTRIBUTES_INFO info{};
  // The key identifier is the container name's UTF-16 bytes, two per character.
  info.KeyId.cbData = static_cast<DWORD>(keyName.size() * 2);
  info.KeyId.pbData = reinterpret_cast<BYTE*>(keyName.data());
  if (!platform::Trim(KUNames).empty()) {
    const int32_t r = ParseKeyUsageNames(KUNames, usage);
    if (r != 0) return r;
    info.IntendedKeyUsage = {1, &usage, 0};
  }
  CERT_PRIVATE_KEY_VALIDITY period{ValidFrom, ValidTo};
  // The validity dates are used only when Period is positive; Period's own value is not encoded.
  if (Period > 0) info.pPrivateKeyUsagePeriod = &period;
  SendCryptDebugText(Format(u"CreateKeyUsageExtension - Period=%d, KUAttr=%s", {Period, KUNames}) + u" " +
                     TraceDate(ValidFrom) + u" " + TraceDate(ValidTo));
  return EncodeInto("2.5.29.2", &info, pbOut, cbOut);
}

int32_t TKeyGeneration::CreateSMIMECapabilitiesExtension(const String& OIDs, void* pbOut, uint32_t& cbOut) {
  std::vector<std::string> oids;
  for (const String& item : SplitText(OIDs, u';')) {
    const String t = platform::Trim(item);
    if (!t.empty()) oids.push_back(StringToUtf8(t));
  }
  // An empty OID list is not an error for a size query, which reports 0, but a call that supplies
  // a buffer fails with kErrBadSMIMECapabilities.
  if (oids.empty()) {
    if (pbOut) return kErrBadSMIMECapabilities;
    cbOut = 0;
    return 0;
  }
  std::vector<CRYPT_SMIME_CAPABILITY> caps(oids.size());
  // The capability pointers refer to the strings in oids, and no parameters are set.
  for (size_t i = 0; i < oids.size(); ++i) caps[i].pszObjId = oids[i].data();
  CRYPT_SMIME_CAPABILITIES info{static_cast<DWORD>(caps.size()), caps.data()};
  return EncodeInto("1.2.840.113549.1.9.15", &info, pbOut, cbOut);
}

int32_t TKeyGeneration::CreateCertTemplateExtension(const String& Text, bool& fCritical, uint32_t& cbOut,
                                                    void* pbOut) {
  const std::vector<String> parts = SplitText(Text, u';');
  if (parts.size() > 3) return kErrBadCertTemplate;
  // A second part of exactly "1" makes the extension critical. For example, "1.2.3(100.5);1" is
  // critical with the OID "1.2.3", major version 100 and minor version 5.
  fCritical = parts.size() > 1 && platform::Trim(parts[1]) == u"1";
  // OID, then "(major[.minor])".
  std::vector<String> head;
  {
    String cur;
    for (char16_t c : parts[0]) {
      if (c == u'(' || c == u')') {
        head.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    head.push_back(cur);
    // A closing parenthesis at the very end leaves an empty last part.
    if (head.size() > 1 && platform::Trim(head.back()).empty()) head.pop_back();
  }
  if (head.empty() || head.size() > 3) return kErrBadCertTemplate;
  CERT_TEMPLATE_EXT ext{};
  const std::string oid = StringToUtf8(platform::Trim(head[0]));
  ext.pszObjId = const_cast<LPSTR>(oid.c_str());
  // A bare OID gets version 1.0 with the minor version flagged as present. A major version alone
  // leaves the minor flag unset.
  if (head.size() == 1) {
    ext.dwMajorVersion = 1;
    ext.fMinorVersion = 1;
    ext.dwMinorVersion = 0;
  } else {
    const std::vector<String> version = SplitText(platform::Trim(head[1]), u'.');
    if (version.size() > 2) return kErrBadCertTemplate;
    int64_t major = 0, minor = 0;
    // Each number must be decimal and fit in 32 bits; a third dot-separated part is rejected
    // above.
    if (!ParseDecimal(platform::Trim(version[0]), 0xFFFFFFFFLL, major) || major < 0) return kErrBadCertTemplate;
    ext.dwMajorVersion = static_cast<DWORD>(major);
    if (version.size() == 2) {
      if (!ParseDecimal(platform::Trim(version[1]), 0xFFFFFFFFLL, minor) || minor < 0) return kErrBadCertTemplate;
      ext.fMinorVersion = 1;
      ext.dwMinorVersion = static_cast<DWORD>(minor);
    }
  }
  return EncodeInto("1.3.6.1.4.1.311.21.7", &ext, pbOut, cbOut);
}

int32_t TKeyGeneration::CreateEnhancedKeyUsageExtension(const String& OIDs, void* pbOut, uint32_t& cbOut) {
  std::vector<std::string> oids;
  for (const String& item : SplitText(OIDs, u';')) {
    const String t = platform::Trim(item);
    if (!t.empty()) oids.push_back(StringToUtf8(t));
  }
  // An empty OID list fails even for a size query.
  if (oids.empty()) return kErrNullOrBadLength;
  std::vector<LPSTR> ptrs;
  for (auto& o : oids) ptrs.push_back(o.data());
  CERT_ENHKEY_USAGE usage{static_cast<DWORD>(ptrs.size()), ptrs.data()};
  return EncodeInto("2.5.29.37", &usage, pbOut, cbOut);
}

int32_t TKeyGeneration::CreateEKUExtensionsValue(const String& OIDs, void* pbOut, uint32_t& cbOut) {
  uint32_t size = 0;
  int32_t r = CreateEnhancedKeyUsageExtension(OIDs, nullptr, size);
  if (r != 0) return r;
  std::vector<BYTE> value(size);
  r = CreateEnhancedKeyUsageExtension(OIDs, value.data(), size);
  if (r != 0) return r;
  // The encoded usage is wrapped as a single non-critical extension inside an extensions sequence.
  CERT_EXTENSION ext{const_cast<LPSTR>("2.5.29.37"), 0, {size, value.data()}};
  CERT_EXTENSIONS exts{1, &ext};
  return EncodeInto(NumberedType(w::X509_EXTENSIONS), &exts, pbOut, cbOut);
}

int32_t TKeyGeneration::AddEKUExtension(TCertExtensionsList& List, const String& OIDs) {
  // Blank text adds nothing and succeeds.
  if (platform::Trim(OIDs).empty()) return 0;
  uint32_t size = 0;
  int32_t r = CreateEnhancedKeyUsageExtension(OIDs, nullptr, size);
  if (r != 0) return r;
  std::vector<BYTE> value(size);
  r = CreateEnhancedKeyUsageExtension(OIDs, value.data(), size);
  if (r != 0) return r;
  List.Add("2.5.29.37", false, size, value.data(), false);
  return 0;
}

int32_t TKeyGeneration::AddAltNamesExtension(TCertExtensionsList& List, const String& ContainerName,
                                             const String& AltNames, const AnsiString& OID, bool bLUM) {
  DWORD size = 0;
  int32_t r = EncodeCertAltNames(ContainerName, bLUM, AltNames, OID, nullptr, size);
  if (r != 0) return r;
  // A zero size is fine for blank names. Names that are not blank but encode to nothing give the
  // bare code 107.
  if (size == 0) return platform::Trim(AltNames).empty() ? 0 : 107;
  std::vector<BYTE> value(size);
  r = EncodeCertAltNames(ContainerName, bLUM, AltNames, OID, value.data(), size);
  if (r != 0) return r;
  List.Add(OID, false, size, value.data(), false);
  return 0;
}

int32_t TKeyGeneration::CreateContainerNameAndExpirePeriodAttrib(
    TCertExtensionsList& List, bool bLUM, const String& AltNames, const String& CertificateTemplate,
    const String& SMIMECapabilities, const String& SecretKeyUsages, int32_t Period, const FILETIME& ValidTo,
    const FILETIME& ValidFrom, const String& NameText, const String& ContainerName) {
  auto traced = [&](const AnsiString& OID, uint32_t size) {
    SendCryptDebugText(
        Format(u"CreateContainerNameAndExpirePeriodAttrib - AddOneExtension OID=%s, cbData=%d", {OID, size}));
  };
  // The extensions are added in this order: alternative names, key attributes, critical key usage,
  // S/MIME capabilities, certificate template. NameText is passed in the container-name slot here
  // and as the iterator below.
  int32_t r = AddAltNamesExtension(List, NameText, AltNames, "2.5.29.17", bLUM);
  if (r != 0) return r;
  if (const TCERT_EXTENSION* alt = List.Find("2.5.29.17")) traced("2.5.29.17", alt->Value.cbData);

  uint32_t size = 0;
  r = CreateKeyUsageExtension(ContainerName, NameText, size, nullptr, SecretKeyUsages, Period, ValidTo, ValidFrom);
  if (r != 0) return r;
  // A zero size means neither a period nor usages were given, and the key-attributes extension is
  // skipped.
  if (size > 0) {
    std::vector<BYTE> value(size);
    r = CreateKeyUsageExtension(ContainerName, NameText, size, value.data(), SecretKeyUsages, Period, ValidTo,
                                ValidFrom);
    if (r != 0) return r;
    List.Add("2.5.29.2", false, size, value.data(), false);
    traced("2.5.29.2", size);
  }
  if (!platform::Trim(SecretKeyUsages).empty()) {
    size = 0;
    r = CreateSecretKUExtension(SecretKeyUsages, nullptr, size);
    if (r != 0) return r;
    std::vector<BYTE> value(size);
    r = CreateSecretKUExtension(SecretKeyUsages, value.data(), size);
    if (r != 0) return r;
    List.Add("2.5.29.15", true, size, value.data(), false);
    traced("2.5.29.15", size);
  }
  if (!platform::Trim(SMIMECapabilities).empty()) {
    size = 0;
    r = CreateSMIMECapabilitiesExtension(SMIMECapabilities, nullptr, size);
    if (r != 0) return r;
    std::vector<BYTE> value(size);
    r = CreateSMIMECapabilitiesExtension(SMIMECapabilities, value.data(), size);
    if (r != 0) return r;
    List.Add("1.2.840.113549.1.9.15", false, size, value.data(), false);
    traced("1.2.840.113549.1.9.15", size);
  }
  if (!platform::Trim(CertificateTemplate).empty()) {
    size = 0;
    bool critical = false;
    r = CreateCertTemplateExtension(CertificateTemplate, critical, size, nullptr);
    if (r != 0) return r;
    std::vector<BYTE> value(size);
    r = CreateCertTemplateExtension(CertificateTemplate, critical, size, value.data());
    if (r != 0) return r;
    List.Add("1.3.6.1.4.1.311.21.7", critical, size, value.data(), false);
    traced("1.3.6.1.4.1.311.21.7", size);
  } else {
    SendCryptDebugText(u"CreateContainerNameAndExpirePeriodAttrib - NO OID_CERTIFICATE_TEMPLATE");
  }
  return 0;
}

int32_t TKeyGeneration::AddCCERTExtensions(TCertExtensionsList& List, const String& AltNames,
                                           const String& SecretKeyUsages, const String& ContainerName) {
  // The alternative names are built without a container name.
  int32_t r = AddAltNamesExtension(List, String(), AltNames, "2.5.29.17", false);
  if (r != 0) return r;
  if (!platform::Trim(SecretKeyUsages).empty()) {
    uint32_t size = 0;
    r = CreateSecretKUExtension(SecretKeyUsages, nullptr, size);
    if (r != 0) return r;
    std::vector<BYTE> value(size);
    r = CreateSecretKUExtension(SecretKeyUsages, value.data(), size);
    if (r != 0) return r;
    List.Add("2.5.29.15", true, size, value.data(), false);
  }
  int32_t size = 0;
  // The size query returns 31 without checking the name; the second call enforces its 16-character
  // rule.
  r = FOwner.MakeContainerNameReqValue(ContainerName, nullptr, size);
  if (r != 0) return r;
  std::vector<BYTE> value(static_cast<size_t>(size));
  r = FOwner.MakeContainerNameReqValue(ContainerName, value.data(), size);
  if (r != 0) return r;
  // The container name travels in its own non-critical extension under 1.3.6.1.4.1.10244.4.3.
  List.Add("1.3.6.1.4.1.10244.4.3", false, static_cast<DWORD>(size), value.data(), false);
  return 0;
}

// ---- the Avest extensions ---------------------------------------------------------------

int32_t TKeyGeneration::EncodeTitleValue(const String& Text, void* pbOut, uint32_t& cbOut) {
  // The title is encoded as a PrintableString name under the usual size convention.
  DWORD len = pbOut ? cbOut : 0;
  const int32_t r = EncodeCertName(Text, w::CERT_RDN_PRINTABLE_STRING, pbOut, len);
  cbOut = len;
  return r;
}

int32_t TKeyGeneration::CreateAvestBlankExtension(const String& Text, void* pbOut, uint32_t& cbOut) {
  DWORD len = pbOut ? cbOut : 0;
  // Same as EncodeTitleValue but as a BMPString, which holds any UTF-16 text.
  const int32_t r = EncodeCertName(Text, w::CERT_RDN_BMP_STRING, pbOut, len);
  cbOut = len;
  return r;
}

namespace {

// "DD-MM-YY HH:MM:SS" as a FILETIME (taken as UTC); false when it is no such date. The
// two-digit year lies within the fifty years around the current one.
bool ParseAvestDate(const String& Text, FILETIME& Time) {
  // The layout is fixed at 17 characters, with separators at positions 2, 5, 8, 11 and 14.
  if (Text.size() != 17) return false;
  auto digits = [&](size_t at, int& v) {
    if (Text[at] < u'0' || Text[at] > u'9' || Text[at + 1] < u'0' || Text[at + 1] > u'9') return false;
    v = (Text[at] - u'0') * 10 + (Text[at + 1] - u'0');
    return true;
  };
  int d, m, y, hh, mm, ss;
  if (!digits(0, d) || Text[2] != u'-' || !digits(3, m) || Text[5] != u'-' || !digits(6, y) || Text[8] != u' ' ||
      !digits(9, hh) || Text[11] != u':' || !digits(12, mm) || Text[14] != u':' || !digits(15, ss))
    return false;
  const std::time_t now = std::time(nullptr);
  std::tm nowTm{};
  gmtime_r(&now, &nowTm);
  // The window starts W years back. The year is W's century plus YY, lifted by a century when it
  // falls below W, so every two-digit year maps into W to W + 99.
  const int windowStart = nowTm.tm_year + 1900 - 50;
  int year = windowStart / 100 * 100 + y;
  if (year < windowStart) year += 100;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || hh > 23 || mm > 59 || ss > 59) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets a 29th day only in leap years under the Gregorian rules.
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC; adding the 1601 offset and multiplying by 10,000,000 gives
  // FILETIME ticks.
  const int64_t seconds = static_cast<int64_t>(timegm(&tm));
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  Time.dwLowDateTime = static_cast<DWORD>(ticks);
  Time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

}  // namespace

int32_t TKeyGeneration::CreateAvestPeriodExtension(const String& Text, void* pbOut, uint32_t& cbOut) {
  // "DD-MM-YY HH:MM:SS - DD-MM-YY HH:MM:SS", read by hand: no locale takes part.
  FILETIME from{}, to{};
  // The two dates sit at offsets 0 and 20 around " - ". Text beyond character 37 is ignored.
  if (Text.size() < 37 || Text.substr(17, 3) != u" - " || !ParseAvestDate(Text.substr(0, 17), from) ||
      !ParseAvestDate(Text.substr(20, 17), to))
    return kErrBadDate;
  CERT_PRIVATE_KEY_VALIDITY period{from, to};
  CERT_KEY_ATTRIBUTES_INFO info{};
  // Only the private-key usage period is set; the rest of the key attributes stay empty.
  info.pPrivateKeyUsagePeriod = &period;
  return EncodeInto("2.5.29.2", &info, pbOut, cbOut);
}

int32_t TKeyGeneration::CreateAvestSKIAttrib(HCRYPTPROV hProv, uint32_t dwKeySpec, uint32_t& cbOut, void* pbOut) {
  // Without the public-key hash entry point the result is -1, before any other check.
  if (!FCryptHashPublicKeyInfo) return -1;
  // Without a provider the size is a 256-byte estimate and nothing is written.
  if (!hProv) {
    cbOut = 256;
    return 0;
  }
  if (!FCryptSetHashParam || !FCryptGetHashParam) return kErrCapiIncomplete;
  DWORD size = 0;
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, CAPI_ENCODING, nullptr, &size))
    return RecordCapiError(u"CreateAvestSKIAttrib - FCryptExportPublicKeyInfo", kErrCapiZeroError);
  TDecodedBuffer keyInfo;
  auto* pki = static_cast<CERT_PUBLIC_KEY_INFO*>(keyInfo.Resize(size));
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, CAPI_ENCODING, pki, &size))
    return RecordCapiError(u"CreateAvestSKIAttrib - FCryptExportPublicKeyInfo", kErrCapiZeroError);
  DWORD bitsLen = 0;
  // The hashed data is the public key encoded as a BIT STRING, not the whole public-key info.
  if (!FCryptEncodeObject(CAPI_ENCODING, NumberedType(w::X509_BITS), &pki->PublicKey, nullptr, &bitsLen))
    return RecordCapiError(u"GetAvestSKI - CryptDecodeObject1", kErrCapiZeroError);
  std::vector<BYTE> bits(bitsLen);
  if (!FCryptEncodeObject(CAPI_ENCODING, NumberedType(w::X509_BITS), &pki->PublicKey, bits.data(), &bitsLen))
    return RecordCapiError(u"GetAvestSKI - CryptDecodeObject2", kErrCapiZeroError);
  HCRYPTHASH hHash = 0;
  // The hash is created on the owner's provider handle, not on hProv, which is used only to export
  // the key.
  if (!FCryptCreateHash(FOwner.ProviderHandle(), 0x8028, 0, 0, &hHash))
    return RecordCapiError(u"GetAvestSKI - CryptCreateHash(", kErrCapiZeroError);
  int32_t r = 0;
  // The provider's initialisation vector of its key-identifier hash.
  static const BYTE kInitVector[32] = {};
  // The value 160 is passed to parameter 1002 by address as its raw bytes.
  const DWORD length = 160;
  DWORD hashLen = 0;
  std::vector<BYTE> hash;
  // The first failing step records its error, and the later steps are skipped.
  if (!FCryptSetHashParam(hHash, 1001, kInitVector, 0)) {
    r = RecordCapiError(u"GetAvestSKI - CryptSetHashParam HP_INIT_VECTOR", kErrCapiZeroError);
  } else if (!FCryptSetHashParam(hHash, 1002, reinterpret_cast<const BYTE*>(&length), 0)) {
    r = RecordCapiError(u"GetAvestSKI - CryptSetHashParam L", kErrCapiZeroError);
  } else if (!FCryptHashData(hHash, bits.data(), bitsLen, 0)) {
    r = RecordCapiError(u"GetAvestSKI - CryptHashData", kErrCapiZeroError);
  } else if (!FCryptGetHashParam(hHash, w::HP_HASHVAL, nullptr, &hashLen, 0)) {
    r = RecordCapiError(u"GetAvestSKI - CryptGetHashParam Length", kErrCapiZeroError);
  } else {
    hash.resize(hashLen);
    if (!FCryptGetHashParam(hHash, w::HP_HASHVAL, hash.data(), &hashLen, 0))
      r = RecordCapiError(u"GetAvestSKI - CryptGetHashParam", kErrCapiZeroError);
  }
  // The hash is destroyed on every path before the result is checked.
  FCryptDestroyHash(hHash);
  if (r != 0) return r;
  CRYPT_DATA_BLOB id{hashLen, hash.data()};
  // The hash value is encoded as an octet string under 2.5.29.14.
  return EncodeInto("2.5.29.14", &id, pbOut, cbOut);
}

int32_t TKeyGeneration::CreateAvestExtensions(HCRYPTPROV hProv, uint32_t dwKeySpec, uint32_t& cbOut, void* pbOut,
                                              const TKeyGenParameters& P, const FILETIME& ValidTo,
                                              const FILETIME& ValidFrom, const String& IteratorStr,
                                              const String& UserUID) {
  (void)ValidTo;
  (void)ValidFrom;
  (void)UserUID;
  TCertExtensionsList list(7);
  int32_t r = 0;
  {
    TCertAltNamesList names(1);
    // The iterator becomes a PrintableString title entry of the alternative names. The extension
    // is added only when names.Count() reports an entry.
    r = names.Add(u"T", 1, IteratorStr, "2.5.4.12", w::CERT_RDN_PRINTABLE_STRING);
    if (r != 0) return r;
    if (names.Count() > 0) {
      DWORD size = 0;
      r = names.Encode("2.5.29.17", nullptr, size);
      if (r != 0) return r;
      std::vector<BYTE> value(size);
      r = names.Encode("2.5.29.17", value.data(), size);
      if (r != 0) return r;
      list.Add("2.5.29.17", false, size, value.data(), false);
    }
  }
  r = AddEKUExtension(list, P.aKeyUsageOIDs);
  if (r != 0) return r;
  // addBuilt measures, then fills and adds. A zero size skips the extension with success, and any
  // error is returned without adding anything.
  auto addBuilt = [&](const AnsiString& OID, bool Critical, const std::function<int32_t(void*, uint32_t&)>& Build) {
    uint32_t size = 0;
    int32_t rc = Build(nullptr, size);
    if (rc != 0 || size == 0) return rc;
    std::vector<BYTE> value(size);
    rc = Build(value.data(), size);
    if (rc == 0) list.Add(OID, Critical, size, value.data(), false);
    return rc;
  };
  if (!platform::Trim(P.aSecretKeyUsages).empty()) {
    r = addBuilt("2.5.29.15", true, [&](void* b, uint32_t& s) { return CreateSecretKUExtension(P.aSecretKeyUsages, b, s); });
    if (r != 0) return r;
  }
  // With a null hProv both calls report 256 bytes and write nothing, so the list gets a
  // zero-filled value of that size.
  r = addBuilt("2.5.29.14", false, [&](void* b, uint32_t& s) { return CreateAvestSKIAttrib(hProv, dwKeySpec, s, b); });
  if (r != 0) return r;
  // Each period and the blank text are trimmed, and each is added only when it is not empty.
  const String pk = platform::Trim(P.PKPeriod), ppk = platform::Trim(P.PPKPeriod), blank = platform::Trim(P.BKart);
  if (!pk.empty()) {
    r = addBuilt("1.3.6.1.4.1.12656.5.5", false, [&](void* b, uint32_t& s) { return CreateAvestPeriodExtension(pk, b, s); });
    if (r != 0) return r;
  }
  if (!ppk.empty()) {
    r = addBuilt("1.3.6.1.4.1.12656.5.4", false, [&](void* b, uint32_t& s) { return CreateAvestPeriodExtension(ppk, b, s); });
    if (r != 0) return r;
  }
  if (!blank.empty()) {
    r = addBuilt("1.3.6.1.4.1.12656.8", false, [&](void* b, uint32_t& s) { return CreateAvestBlankExtension(blank, b, s); });
    if (r != 0) return r;
  }
  if (!hProv) {
    // Estimated without the key: the subject key identifier counts with its estimate.
    DWORD len = 0;
    r = list.Encode(nullptr, len);
    cbOut = len + 256;
    return r;
  }
  // With a provider the list is encoded under the usual size convention.
  DWORD len = pbOut ? cbOut : 0;
  r = list.Encode(pbOut, len);
  cbOut = len;
  return r;
}

// ---- the signed request -----------------------------------------------------------------

namespace {

// The signature algorithm of a GOST public-key algorithm ("" for any other key).
std::string GostKeySignAlgOID(const char* KeyOID) {
  const std::string key = KeyOID ? KeyOID : "";
  if (key == "1.2.643.2.2.19") return "1.2.643.2.2.3";          // R 34.10-2001 with R 34.11-94
  if (key == "1.2.643.7.1.1.1.1") return "1.2.643.7.1.1.3.2";   // R 34.10-2012 256 with 34.11-2012 256
  if (key == "1.2.643.7.1.1.1.2") return "1.2.643.7.1.1.3.3";   // R 34.10-2012 512 with 34.11-2012 512
  return "";
}

}  // namespace

int32_t TKeyGeneration::FCreateCertRequestString(HCRYPTPROV& hProv, uint32_t dwKeySpec, const String& IteratorStr,
                                                 const void* pbSubject, uint32_t cbSubject, uint32_t cAttribute,
                                                 CRYPT_ATTRIBUTE* rgAttribute, const AnsiString& SignAlgOID,
                                                 int32_t UseHardwareDigest, AnsiString& Request) {
  (void)IteratorStr;
  DWORD keySize = 0;
  // The public key is exported twice, once for its size and once into keyInfo, which must stay
  // alive while info refers to it.
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, CAPI_ENCODING, nullptr, &keySize)) {
    const int32_t r = RecordCapiError(u"FCreateCertRequestString CreateCertRequest - CryptExportPublicKeyInfo", kErrCapiZeroError);
    SendCryptDebugText(u"FCryptExportPublicKeyInfo NOT OK!!!!!!!!!!!!!");
    return r;
  }
  SendCryptDebugText(u"FCreateCertRequestString FCryptExportPublicKeyInfo 1 Ok!");
  TDecodedBuffer keyInfo;
  auto* pki = static_cast<CERT_PUBLIC_KEY_INFO*>(keyInfo.Resize(keySize));
  if (!FCryptExportPublicKeyInfo(hProv, dwKeySpec, CAPI_ENCODING, pki, &keySize)) {
    const int32_t r = RecordCapiError(u"FCreateCertRequestString CreateCertRequest - CryptExportPublicKeyInfo", kErrCapiZeroError);
    SendCryptDebugText(u"FCryptExportPublicKeyInfo NOT OK!!!!!!!!!!!!!");
    return r;
  }
  SendCryptDebugText(u"FCreateCertRequestString FCryptExportPublicKeyInfo 2 Ok!");
  CERT_REQUEST_INFO info{};
  info.dwVersion = 0;
  info.Subject.cbData = cbSubject;
  // The subject bytes are referenced, not copied, so pbSubject must outlive the signing.
  info.Subject.pbData = static_cast<BYTE*>(const_cast<void*>(pbSubject));
  info.SubjectPublicKeyInfo = *pki;
  info.cAttribute = cAttribute;
  info.rgAttribute = rgAttribute;
  // A GOST key signs with its own algorithm whatever the request type names: the GOST
  // type's signature OID (R 34.10-94) matches no 2001 or 2012 key, so no verifier would
  // accept a request signed under it.
  std::string oid = GostKeySignAlgOID(pki->Algorithm.pszObjId);
  // A non-GOST key signs with the caller's OID; a mismatch for a GOST key is only traced.
  if (oid.empty()) oid = SignAlgOID;
  else if (oid != SignAlgOID)
    SendCryptDebugText(Format(u"FCreateCertRequestString - the GOST key signs with %s instead of %s", {oid, SignAlgOID}));
  // The algorithm identifier has no parameters, and its OID points into oid.
  CRYPT_ALGORITHM_IDENTIFIER alg{oid.data(), {0, nullptr}};
  DWORD size = 0;
  // The first sign-and-encode call only measures; the confirmation below sits between it and the
  // real signature.
  if (!FCryptSignAndEncodeCertificate(hProv, dwKeySpec, CAPI_ENCODING, NumberedType(w::X509_CERT_REQUEST_TO_BE_SIGNED),
                                      &info, &alg, nullptr, nullptr, &size))
    return RecordCapiError(u"FCreateCertRequestString CreateCertRequest - CryptSignAndEncodeCertificate", kErrCapiZeroError);
  // The reader check and confirmation run only when a hardware digest is requested and the
  // provider type is not 25.
  if (UseHardwareDigest != 0 && FOwner.ProviderType() != 25) {
    // The key must sit in the reader that shows the request to the user.
    int32_t r = FOwner.CheckSignerKeyReader(hProv);
    if (r != 0) return r;
    // The reader shows the request to the user and signs only once it is confirmed there.
    r = FOwner.HashRequestOnGenerateKeyForSafeTouchInThread(hProv, &info);
    if (r != 0) return r;
  }
  // The second call signs into der and sets size to the bytes written.
  std::vector<BYTE> der(size);
  if (!FCryptSignAndEncodeCertificate(hProv, dwKeySpec, CAPI_ENCODING, NumberedType(w::X509_CERT_REQUEST_TO_BE_SIGNED),
                                      &info, &alg, nullptr, der.data(), &size))
    return RecordCapiError(u"FCreateCertRequestString CreateCertRequest - CryptSignAndEncodeCertificate2", kErrCapiZeroError);
  Request.clear();
  // The DER request is returned as base64 in lines; Request is cleared first so nothing earlier
  // remains.
  EncodeBase64Lines(der.data(), size, Request);
  return 0;
}

}  // namespace korvel::signcore
