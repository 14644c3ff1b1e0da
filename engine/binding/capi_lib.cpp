/*
 * Helpers around the bound CryptoAPI entry points: converting and formatting dates, turning
 * decoded name values into text and blobs, encoding objects, finding algorithm ids from OIDs,
 * finding a provider that supports an algorithm, hashing, and reading the signing time of a signed
 * message. An unbound function slot is never called; each helper either answers through Missing or
 * treats it as giving nothing. Provider lookup runs from GetProviderList through
 * ProvCheckAlgSupport to ProvFindByAlgOID. ProvCheckAlgSupport matches a provider's enumerated
 * algorithm ids against those listed for the OID. ProvFindByAlgOID keeps its hits in a
 * process-wide cache, which exists only between CapiLibStart and CapiLibStop.
 */
#include "engine/binding/capi_lib.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "engine/binding/CapiOwners.h"
#include "engine/runtime/CodePages.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/binding/CapiHost.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/CivilDate.h"

namespace korvel::signcore {

namespace {

// A slot that is not bound answers as a missing entry point would, traced under the
// caller's context: the helpers never call through an empty slot.
int32_t Missing(const String& Context) { return TraceErrorCode(kSysProcNotFound, Context); }

// Numbered structure types are passed where the API takes an LPCSTR, as the integer cast to a
// pointer; OIDOrTypeToText tells the two forms apart again.
LPCSTR NumberedType(uintptr_t Type) { return reinterpret_cast<LPCSTR>(Type); }

std::string Narrow(const String& Text) { return StringToUtf8(Text); }

// A whole 32-bit integer text: leading blanks, optional sign, decimal digits or
// hexadecimal digits after "$", "x", "X", "0x" or "0X".
bool IntegerText(const String& Text, int32_t& Value) {
  // Parsing fails at the first character that is not a digit of the base, so trailing blanks or
  // text fail. An empty text, a lone sign or a prefix with no digits also fails. Examples: "$FF"
  // gives 255 and " -12" gives -12.
  size_t i = 0;
  while (i < Text.size() && Text[i] == u' ') ++i;
  bool negative = false;
  if (i < Text.size() && (Text[i] == u'-' || Text[i] == u'+')) negative = Text[i++] == u'-';
  int base = 10;
  if (i < Text.size() && (Text[i] == u'$' || Text[i] == u'x' || Text[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < Text.size() && Text[i] == u'0' && (Text[i + 1] == u'x' || Text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  // Reached when only blanks, a sign or a prefix remained: "0x" takes the two-character branch,
  // leaves i at 2 and fails here.
  if (i >= Text.size()) return false;
  uint64_t v = 0;
  for (; i < Text.size(); ++i) {
    char16_t c = Text[i];
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit so v never grows past 32 bits; "4294967296" fails on its last
    // digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (base == 10) {
    // Decimal keeps the signed range: "-2147483648" passes because the negative bound allows
    // 0x80000000, while "2147483648" fails.
    if (negative ? v > 0x80000000ull : v > 0x7FFFFFFFull) return false;
    int64_t s = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    Value = static_cast<int32_t>(s);
    return true;
  }
  // Hexadecimal fills all 32 bits; a sign applies to that 32-bit value.
  uint32_t u = static_cast<uint32_t>(v);
  // Example: "-0x1" gives u = 1 and 0u - 1 = 0xFFFFFFFF, stored as -1; "$FFFFFFFF" also gives -1,
  // while "FFFFFFFF" without a prefix is read as decimal and fails.
  Value = static_cast<int32_t>(negative ? 0u - u : u);
  return true;
}

// The provider cache shared by the whole process: created by CapiLibStart, deleted by CapiLibStop,
// and the pointer is read under CacheMutex.
TFindProvAlgCache* gCache = nullptr;
// A function-local static, so the mutex exists on first use whatever the order in which globals
// are initialised.
std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}

// FillOIDInfoList's callback state.
struct TOidEnumArg {
  TStringPairList* List;
  bool ByAlgorithm;
  // When set, only entries whose OID text is exactly equal are added; nullptr takes every entry.
  const char* Filter;
};

// Returning 1 lets the enumeration go on; entries without an OID or not matching the filter are
// skipped this way. With ByAlgorithm the pair's target is the algorithm id as decimal text, which
// ProvCheckAlgSupport compares as text; otherwise it is the entry's wide name, empty when it has
// none.
BOOL OidInfoCallback(PCCRYPT_OID_INFO Info, void* Arg) {
  auto* a = static_cast<TOidEnumArg*>(Arg);
  if (!Info || !Info->pszOID) return 1;
  if (a->Filter && std::strcmp(a->Filter, Info->pszOID) != 0) return 1;
  try {
    String oid = Utf8ToString(Info->pszOID);
    if (a->ByAlgorithm) {
      int32_t alg = static_cast<int32_t>(Info->Algid);
      CapiTrace(Format(u"GetOIDInfoAlg - OID=%s, ALG_ID=%d", {oid, alg}));
      a->List->AddPair(oid, Utf8ToString(std::to_string(alg)));
    } else {
      a->List->AddPair(oid, Info->pwszName ? String(Info->pwszName) : String());
    }
  } catch (...) {
    // Exceptions are caught here instead of passing through the platform's callback. The 0 stops
    // the enumeration, and FillOIDInfoList then reports the last error.
    return 0;
  }
  return 1;
}

constexpr int64_t kUnixDay = 25569;  // 1970-01-01 as a date-time

}  // namespace

// ---- dates

TDateTime FileTimeToDateTimeUTC(const FILETIME& Time) {
  // FILETIME counts 100-nanosecond ticks from 1601-01-01, so a day holds 864000000000 ticks.
  // Example: 116444736000000000 ticks is 134774 days; minus 109205 that gives 25569, which is
  // 1970-01-01.
  uint64_t ticks = (static_cast<uint64_t>(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
  // 1601-01-01 is 109205 days before 1899-12-30.
  return static_cast<TDateTime>(ticks) / 864000000000.0 - 109205.0;
}

// Whole seconds since 1970 from time(), as days shifted by the same 25569 as kUnixDay.
TDateTime NowUTC() { return static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0; }

String DateTimeToText(TDateTime Time) {
  // Rounding to whole milliseconds first lets a value a hair below midnight roll over to the next
  // day's 00:00:00 instead of truncating to 23:59:59.
  int64_t ms = static_cast<int64_t>(std::llround(Time * 86400000.0));
  // Floor division keeps the time of day non-negative for negative date-times: ms = -1 gives days
  // = -1 and rest = 86399999, which prints as 23:59:59 of the day before.
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rest = ms - days * 86400000;
  int64_t y;
  unsigned m, d;
  // The day count is passed relative to kUnixDay. Example: Time 25569.5 passes day 0 with rest
  // 43200000 ms, so the clock part prints as 12:00:00.
  platform::CivilFromDays(days - kUnixDay, y, m, d);
  int64_t sec = rest / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04lld %02lld:%02lld:%02lld", d, m, static_cast<long long>(y),
                static_cast<long long>(sec / 3600), static_cast<long long>(sec / 60 % 60),
                static_cast<long long>(sec % 60));
  return Utf8ToString(buf);
}

// ---- text and blob helpers

AnsiString OIDOrTypeToText(LPCSTR StructType) {
  // Numbered structure types are small integers cast to pointers. Any value below 256 is printed
  // as its number (NumberedType(24) gives "24"); anything else is read as OID text.
  uintptr_t v = reinterpret_cast<uintptr_t>(StructType);
  if (v < 256) return std::to_string(v);
  return AnsiString(StructType);
}

// Value types whose bytes are 8-bit text. NameValueToString and StringToDataBlob take every other
// type as UTF-16.
bool IsAnsiRDNValueType(DWORD ValueType) { return ValueType == 3 || ValueType == 4 || ValueType == 7; }

void NameValueToString(const CERT_NAME_VALUE& Value, String& Text) {
  Text.clear();
  // A missing or empty value leaves Text empty.
  if (!Value.Value.pbData || Value.Value.cbData == 0) return;
  const char* p = reinterpret_cast<const char*>(Value.Value.pbData);
  if (IsAnsiRDNValueType(Value.dwValueType)) {
    // Read up to the first NUL or the end of the blob, whichever comes first, and decoded as
    // UTF-8.
    size_t n = 0;
    while (n < Value.Value.cbData && p[n]) ++n;
    Text = Utf8ToString(std::string_view(p, n));
    return;
  }
  // Other types are copied as whole UTF-16 units, and an odd trailing byte is dropped: 7 bytes
  // give 3 units.
  size_t units = Value.Value.cbData / 2;
  Text.resize(units);
  std::memcpy(Text.data(), p, units * 2);
}

// Decodes as structure type 24 into a buffer sized by a first size query. Failures are only traced
// and leave Text empty. The value is always read as UTF-16, whatever its value type.
void GetASN1ObjAsString(const BYTE* Encoded, DWORD Len, String& Text) {
  Text.clear();
  if (!FCryptDecodeObject) {
    Missing(u"GetASN1ObjAsString (len)");
    return;
  }
  DWORD size = 0;
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(24), Encoded, Len, 0, nullptr, &size)) {
    ReportLastError(u"GetASN1ObjAsString (len)");
    return;
  }
  // Storage in uint64_t words keeps the decoded structure aligned, with one spare word beyond the
  // rounded size.
  std::vector<uint64_t> buf((size + 7) / 8 + 1);
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(24), Encoded, Len, 0, buf.data(), &size)) {
    ReportLastError(u"GetASN1ObjAsString");
    return;
  }
  const auto* value = reinterpret_cast<const CERT_NAME_VALUE*>(buf.data());
  // Under 2 bytes there is no whole UTF-16 unit, so Text stays empty.
  if (value->Value.pbData && value->Value.cbData >= 2) {
    Text.resize(value->Value.cbData / 2);
    std::memcpy(Text.data(), value->Value.pbData, Text.size() * 2);
  }
}

// Value is 0 on any failure. The decode goes straight into the int32, with size preset to its 4
// bytes, without a separate size query.
int32_t GetASN1ObjAsInteger(const BYTE* Encoded, DWORD Len, int32_t& Value) {
  Value = 0;
  if (!FCryptDecodeObject) return Missing(u"GetASN1ObjAsInteger");
  int32_t v = 0;
  DWORD size = sizeof(v);
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(27), Encoded, Len, 0, &v, &size))
    return ReportLastError(u"GetASN1ObjAsInteger");
  Value = v;
  return 0;
}

// Each byte as a decimal number, joined by dots: {1, 2, 3} gives "1.2.3", and a count of 0 gives
// an empty text.
void BytesToDottedText(const BYTE* Bytes, DWORD Count, String& Text) {
  Text.clear();
  for (DWORD i = 0; i < Count; ++i) {
    if (i) Text += u'.';
    Text += Utf8ToString(std::to_string(Bytes[i]));
  }
}

// The blob gets its own copy of the bytes; FreeDataBlob is the matching release. A null or empty
// input leaves the blob empty without allocating; a failed copy raises std::bad_alloc.
void CopyToDataBlob(const void* Bytes, DWORD Size, TCRYPTOAPI_BLOB& Blob) {
  Blob.cbData = 0;
  Blob.pbData = nullptr;
  if (!Bytes || Size == 0) return;
  Blob.pbData = static_cast<BYTE*>(AllocCopy(Bytes, Size));
  if (!Blob.pbData) throw std::bad_alloc();
  Blob.cbData = Size;
}

// 8-bit types are stored as UTF-8 without a terminating NUL, the rest as two bytes per UTF-16
// unit, so "ab" becomes 2 or 4 bytes.
void StringToDataBlob(DWORD ValueType, const String& Text, TCRYPTOAPI_BLOB& Blob) {
  if (IsAnsiRDNValueType(ValueType)) {
    std::string bytes = StringToUtf8(Text);
    CopyToDataBlob(bytes.data(), static_cast<DWORD>(bytes.size()), Blob);
  } else {
    CopyToDataBlob(Text.data(), static_cast<DWORD>(Text.size() * 2), Blob);
  }
}

// Resets both fields, so a second call, or a call on a blob that CopyToDataBlob left empty, frees
// nothing.
void FreeDataBlob(TCRYPTOAPI_BLOB& Blob) {
  std::free(Blob.pbData);
  Blob.pbData = nullptr;
  Blob.cbData = 0;
}

// A null pointer gives an empty text; otherwise the bytes up to the NUL are converted by
// CP1251ToString.
String CP1251PCharToString(const char* Text) {
  if (!Text) return String();
  return CP1251ToString(Text, std::strlen(Text));
}

// ---- encoding

int32_t EncodeExtension(void* Buffer, DWORD& Len, LPCSTR StructType, const void* StructInfo) {
  // Len is both input and output. With a null Buffer it receives the needed size; with a buffer it
  // must hold the buffer's size and receives the length written. The trace marks these as "calc"
  // and "real".
  String type = Utf8ToString(OIDOrTypeToText(StructType));
  CapiTrace(Format(u"EncodeExtension - Start %s (%d)", {type, static_cast<long long>(Len)}));
  if (!FCryptEncodeObject) return Missing(u"EncodeExtension - CryptEncodeObject");
  if (!FCryptEncodeObject(CAPI_ENCODING, StructType, StructInfo, static_cast<BYTE*>(Buffer), &Len))
    return ReportLastError(u"EncodeExtension - CryptEncodeObject");
  CapiTrace(Format(Buffer ? u"EncodeExtension - %s real len=%d" : u"EncodeExtension - %s calc len=%d",
                   {type, static_cast<long long>(Len)}));
  return 0;
}

// ---- algorithm identifiers

int32_t GetAlgIDByOID(const String& OID, ALG_ID& AlgID) {
  int32_t number = 0;
  // A numeric text such as "$10" is used as the algorithm id itself, without asking the platform;
  // only other text is looked up as an OID.
  if (IntegerText(OID, number)) {
    AlgID = static_cast<ALG_ID>(number);
    return 0;
  }
  // With the lookup slot unbound, every non-numeric OID ends in CAPI_NO_ALGORITHM.
  if (FCryptFindOIDInfo) {
    std::string oid = Narrow(OID);
    PCCRYPT_OID_INFO info = FCryptFindOIDInfo(1, const_cast<char*>(oid.c_str()), 0);
    if (info) {
      AlgID = info->Algid;
      CapiTrace(Format(u"GetAlgIDByOID - For OID=%s ALG_ID is %d", {OID, static_cast<int32_t>(AlgID)}));
      return 0;
    }
  }
  CapiTrace(Format(u"GetAlgIDByOID - Algorithm OID=%s not found", {OID}));
  return CAPI_NO_ALGORITHM;
}

// A fixed mapping from public-key algorithm OIDs to hash algorithm ids. Only these six OIDs are
// recognised; any other gives false and leaves AlgID untouched.
bool GetHashAlgIDByPubKeyAlgOID(const String& OID, ALG_ID& AlgID) {
  static const struct {
    const char16_t* Oid;
    ALG_ID Hash;
  } kTable[] = {
      {u"1.2.643.7.1.1.1.1", 0x8021},      {u"1.2.643.7.1.1.1.2", 0x8022}, {u"1.3.6.1.4.1.5849.1.1.5", 0x801E},
      {u"1.3.6.1.4.1.5849.1.6.2", 0x801E}, {u"1.2.643.2.2.20", 0x801E},    {u"1.2.643.2.2.19", 0x801E},
  };
  for (const auto& row : kTable) {
    if (CompareListText(OID, row.Oid, false) == 0) {
      AlgID = row.Hash;
      CapiTrace(Format(u"GetHashAlgIDByPubKeyAlgOID - For OID=%s ALG_ID is %d", {OID, static_cast<int32_t>(AlgID)}));
      return true;
    }
  }
  CapiTrace(Format(u"GetHashAlgIDByPubKeyAlgOID - For OID=%s ALG_ID not detected", {OID}));
  return false;
}

// Choices in order: HashParam as a number, then the hash implied by the certificate's public-key
// algorithm, then HashParam as an OID; 0 when none applies. A numeric HashParam therefore
// overrides the certificate.
ALG_ID GetHashAlgIDForCert(PCCERT_CONTEXT Cert, const String& HashParam) {
  int32_t number = 0;
  if (IntegerText(HashParam, number)) return static_cast<ALG_ID>(number);
  ALG_ID alg = 0;
  if (Cert && Cert->pCertInfo && Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId &&
      GetHashAlgIDByPubKeyAlgOID(Utf8ToString(Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId), alg))
    return alg;
  if (GetAlgIDByOID(HashParam, alg) == 0) return alg;
  return 0;
}

// ---- providers

int32_t GetProviderList(TStringList& List) {
  // An unbound enumerator gives an empty list and success.
  if (!FCryptEnumProvidersW) return 0;
  for (DWORD index = 0;; ++index) {
    DWORD type = 0, size = 0;
    // The first index whose size query fails ends the list with success, so this is also the
    // normal end of the enumeration.
    if (!FCryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size)) return 0;
    // size is in bytes; half of it plus one unit holds the wide name with room for its NUL.
    String name(size / 2 + 1, u'\0');
    if (!FCryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &size))
      return ReportLastError(u"GetProviderList - FCryptEnumProviders");
    // Cut at the NUL so the stored name carries no terminator.
    name.resize(StrLen16(name.c_str()));
    // The provider type is kept in the object slot as an integer cast to a pointer; ProviderTypeAt
    // reads it back.
    List.AddObject(name, reinterpret_cast<TObject*>(static_cast<uintptr_t>(type)));
  }
}

DWORD ProviderTypeAt(TStringList& List, int32_t Index) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(List.GetObject(Index)));
}

// Appends to List without clearing it, except that an unbound enumerator clears List and returns
// 0.
int32_t FillOIDInfoList(DWORD GroupId, TStringPairList& List, bool ByAlgorithm, const char* FilterOID) {
  if (!FCryptEnumOIDInfo) {
    List.Clear();
    return 0;
  }
  TOidEnumArg arg{&List, ByAlgorithm, FilterOID};
  if (!FCryptEnumOIDInfo(GroupId, 0, &arg, OidInfoCallback))
    return ReportLastError(ByAlgorithm ? u"FillOIDInfoList - FCryptEnumOIDInfo (Alg)"
                                       : u"FillOIDInfoList - FCryptEnumOIDInfo (Name)");
  return 0;
}

// Lists the algorithm ids the platform knows for OID, then walks the provider's algorithms and
// stops at the first whose decimal id matches one of them. An unknown OID, or a walk that ends
// without a match, gives 0 with Supported false.
int32_t ProvCheckAlgSupport(const String& OID, bool& Supported, HCRYPTPROV hProv) {
  Supported = false;
  TStringPairList algs;
  std::string oid = Narrow(OID);
  // Group 0 with the OID as filter yields only pairs for exactly this OID, with decimal algorithm
  // ids as targets.
  int32_t rc = FillOIDInfoList(0, algs, true, oid.c_str());
  if (rc != 0) return rc;
  if (algs.Count() == 0) {
    CapiTrace(Format(u"ProvCheckAlgSupport - OID=%s not found", {OID}));
    return 0;
  }
  if (!FCryptGetProvParam) return Missing(u"ProvCheckAlgSupport - FCryptGetProvParam (FIRST)");
  PROV_ENUMALGS alg{};
  DWORD size = sizeof(alg);
  // The first query uses flag 1 (traced as FIRST); the loop continues with flag 2, and the first
  // failing call ends the walk with 0.
  if (!FCryptGetProvParam(hProv, 1, reinterpret_cast<BYTE*>(&alg), &size, 1))
    return ReportLastError(u"ProvCheckAlgSupport - FCryptGetProvParam (FIRST)");
  for (;;) {
    size_t n = 0;
    while (n < sizeof(alg.szName) && alg.szName[n]) ++n;
    String name = Utf8ToString(std::string_view(alg.szName, n));
    int32_t id = static_cast<int32_t>(alg.aiAlgid);
    CapiTrace(Format(u"ProvCheckAlgSupport - Read AlgID=%d (%s)", {id, name}));
    String idText = Utf8ToString(std::to_string(id));
    for (int32_t i = 0; i < algs.Count(); ++i) {
      if (algs.GetTarget(i) == idText) {
        Supported = true;
        return 0;
      }
    }
    // Reset before each further call, with size restored to the full structure, since the previous
    // call may have changed both.
    alg = PROV_ENUMALGS{};
    size = sizeof(alg);
    if (!FCryptGetProvParam(hProv, 1, reinterpret_cast<BYTE*>(&alg), &size, 2)) return 0;
  }
}

// Opens a context for the named provider with flags 0xF0000000, only for the check. The context is
// released on every path, including an exception from the check.
int32_t ProvCheckAlgSupport(const String& OID, bool& Supported, const String& ProvName, DWORD ProvType) {
  Supported = false;
  CapiTrace(Format(u"ProvCheckAlgSupport - OID=%s, for provider %s", {OID, ProvName}));
  if (!FCryptAcquireContextW || !FCryptReleaseContext) return Missing(u"CheckAlgSupport - FCryptAcquireContext");
  HCRYPTPROV prov = 0;
  if (!FCryptAcquireContextW(&prov, nullptr, ProvName.c_str(), ProvType, 0xF0000000))
    return ReportLastError(u"CheckAlgSupport - FCryptAcquireContext");
  int32_t rc;
  try {
    rc = ProvCheckAlgSupport(OID, Supported, prov);
  } catch (...) {
    FCryptReleaseContext(prov, 0);
    throw;
  }
  FCryptReleaseContext(prov, 0);
  return rc;
}

// Cached answers come first. Otherwise providers are tried in list order: one whose check fails is
// skipped, and the first that supports the OID is cached and returned. On a miss ProvType and
// ProvName keep the last provider tried and nothing is cached, so the next call repeats the whole
// scan.
int32_t ProvFindByAlgOID(const String& OID, DWORD& ProvType, String& ProvName) {
  TFindProvAlgCache* cache = FindProvAlgCache();
  if (cache && cache->FindProvAlg(OID, ProvType, ProvName)) return 0;
  TStringList providers;
  int32_t rc = GetProviderList(providers);
  if (rc != 0) return rc;
  if (providers.Count() == 0) return CAPI_NO_ALGORITHM;
  for (int32_t i = 0; i < providers.Count(); ++i) {
    ProvType = ProviderTypeAt(providers, i);
    ProvName = providers.Strings(i);
    bool supported = false;
    if (ProvCheckAlgSupport(OID, supported, ProvName, ProvType) != 0) continue;
    if (supported) {
      if (cache) cache->AddProvAlg(OID, ProvType, ProvName);
      return 0;
    }
    CapiTrace(Format(u"ProvFindByAlgOID - Provider \"%s\" do not support Algorithm \"%s\"", {ProvName, OID}));
  }
  return CAPI_NO_ALGORITHM;
}

// The node is built before the lock is taken. Entries are appended without checking for an
// existing OID, and FindProvAlg answers with the first match.
void TFindProvAlgCache::AddProvAlg(const String& OID, DWORD ProvType, const String& ProvName) {
  auto node = std::make_unique<TProvNode>();
  node->ProvType = ProvType;
  node->ProvName = ProvName;
  std::lock_guard<std::mutex> guard(FLock);
  ProvNodeList.emplace_back(OID, std::move(node));
}

// Only the first entry with an equal OID decides: it gives its provider, or false when it holds no
// node.
bool TFindProvAlgCache::FindProvAlg(const String& OID, DWORD& ProvType, String& ProvName) const {
  std::lock_guard<std::mutex> guard(FLock);
  for (const auto& entry : ProvNodeList) {
    if (CompareListText(entry.first, OID, false) != 0) continue;
    if (!entry.second) return false;
    ProvType = entry.second->ProvType;
    ProvName = entry.second->ProvName;
    return true;
  }
  return false;
}

void TFindProvAlgCache::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  while (!ProvNodeList.empty()) ProvNodeList.erase(ProvNodeList.begin());
}

int32_t TFindProvAlgCache::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int32_t>(ProvNodeList.size());
}

// nullptr before CapiLibStart and after CapiLibStop; ProvFindByAlgOID then works uncached.
TFindProvAlgCache* FindProvAlgCache() {
  std::lock_guard<std::mutex> guard(CacheMutex());
  return gCache;
}

void CapiLibStart() {
  std::lock_guard<std::mutex> guard(CacheMutex());
  // A second start keeps the existing cache and its entries.
  if (!gCache) gCache = new TFindProvAlgCache();
}

void CapiLibStop() {
  std::lock_guard<std::mutex> guard(CacheMutex());
  // Deletes the cache with all its entries; a later CapiLibStart begins with an empty one.
  delete gCache;
  gCache = nullptr;
}

// ---- hashing

int32_t HashData(const void* Data, DWORD Len, const String& HashOID, HCRYPTPROV hProv, DWORD& OutLen, void* Out,
                 int32_t OutType) {
  // Checks run in this order: empty OID, then missing data, then algorithm lookup, so a call with
  // neither reports no algorithm.
  if (HashOID.empty()) return CAPI_NO_ALGORITHM;
  if (!Data || Len == 0) return CAPI_NO_DATA;
  ALG_ID alg = 0;
  int32_t rc = GetAlgIDByOID(HashOID, alg);
  if (rc != 0) return rc;
  if (!FCryptCreateHash || !FCryptHashData || !FCryptGetHashParam || !FCryptDestroyHash)
    return Missing(u"HashData - FCryptCreateHash");
  HCRYPTHASH hash = 0;
  // From here the hash is destroyed on every path: errors only set rc until FCryptDestroyHash has
  // run.
  if (!FCryptCreateHash(hProv, alg, 0, 0, &hash)) return ReportLastError(u"HashData - FCryptCreateHash");
  std::vector<BYTE> value;
  rc = 0;
  if (!FCryptHashData(hash, static_cast<const BYTE*>(Data), Len, 0)) {
    rc = ReportLastError(u"HashData - FCryptHashData");
  } else {
    DWORD hashSize = 0, sizeLen = sizeof(hashSize);
    // The size is asked first (HP_HASHSIZE) so the value buffer (HP_HASHVAL) can be sized to it,
    // and the value is trimmed to the length actually written.
    if (!FCryptGetHashParam(hash, 4, reinterpret_cast<BYTE*>(&hashSize), &sizeLen, 0)) {
      rc = ReportLastError(u"HashData - FCryptGetHashParam HP_HASHSIZE");
    } else {
      value.resize(hashSize);
      DWORD valueLen = hashSize;
      if (!FCryptGetHashParam(hash, 2, value.data(), &valueLen, 0))
        rc = ReportLastError(u"HashData - FCryptGetHashParam HP_HASHVAL");
      else
        value.resize(valueLen);
    }
  }
  FCryptDestroyHash(hash);
  if (rc != 0) return rc;

  std::vector<BYTE> output;
  // OutType 1 gives base64 text, 2 upper-case hexadecimal, anything else the raw bytes; a 20-byte
  // hash becomes 40 hexadecimal characters.
  if (OutType == 1) {
    TBytes b64;
    EncodeBufferSafe(value.data(), static_cast<int64_t>(value.size()), b64);
    // An empty base64 result is reported as an output that does not fit.
    if (b64.empty()) return CAPI_OUT_TOO_SMALL;
    output.assign(b64.begin(), b64.end());
  } else if (OutType == 2) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (BYTE b : value) {
      output.push_back(static_cast<BYTE>(kDigits[b >> 4]));
      output.push_back(static_cast<BYTE>(kDigits[b & 15]));
    }
  } else {
    output = value;
  }
  DWORD need = static_cast<DWORD>(output.size());
  // Size query: with no Out, OutLen receives the needed length. A too small OutLen also receives
  // it, together with CAPI_OUT_TOO_SMALL, so the caller can retry with that length.
  if (!Out) {
    OutLen = need;
    return 0;
  }
  if (OutLen < need) {
    OutLen = need;
    return CAPI_OUT_TOO_SMALL;
  }
  if (need) std::memcpy(Out, output.data(), need);
  OutLen = need;
  return 0;
}

// Finds a provider for HashOID through ProvFindByAlgOID, opens a context for it and hashes with
// the overload above, releasing the context on every path.
int32_t HashData(const void* Data, DWORD Len, const String& HashOID, DWORD& OutLen, void* Out, int32_t OutType) {
  DWORD type = 0;
  String name;
  int32_t rc = ProvFindByAlgOID(HashOID, type, name);
  if (rc != 0) return rc;
  if (!FCryptAcquireContextW || !FCryptReleaseContext) return Missing(u"HashData - FCryptAcquireContext");
  HCRYPTPROV prov = 0;
  if (!FCryptAcquireContextW(&prov, nullptr, name.c_str(), type, 0xF0000000))
    return ReportLastError(u"HashData - FCryptAcquireContext");
  // A zero handle despite success is reported as CAPI_NO_HANDLE rather than passed on.
  if (prov == 0) return TraceErrorCode(CAPI_NO_HANDLE, u"HashData - FCryptAcquireContext (hProv=0)");
  try {
    rc = HashData(Data, Len, HashOID, prov, OutLen, Out, OutType);
  } catch (...) {
    FCryptReleaseContext(prov, 0);
    throw;
  }
  FCryptReleaseContext(prov, 0);
  return rc;
}

// ---- messages

int32_t GetSigningTime(const BYTE* Sign, DWORD SignLen, TDateTime& SigningTime) {
  // SigningTime stays 0 whenever no signing time is found, including for a signer without
  // authenticated attributes.
  SigningTime = 0;
  if (!FCryptMsgOpenToDecode || !FCryptMsgUpdate || !FCryptMsgGetParam || !FCryptMsgClose || !FCryptDecodeObject)
    return Missing(u"GetSigningTime - FCryptMsgOpenToDecode");
  const TMsgPtr msg(FCryptMsgOpenToDecode(CAPI_ENCODING, wincrypt::CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr));
  if (!msg) return ReportLastError(u"GetSigningTime - FCryptMsgOpenToDecode");
  if (!FCryptMsgUpdate(msg.get(), Sign, SignLen, 1)) TraceLastError(u"GetSigningTime - FCryptMsgUpdate");

  DWORD size = 0;
  // Signer index 0: only the first signer's attributes are read.
  if (!FCryptMsgGetParam(msg.get(), wincrypt::CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &size)) {
    // The platform answers a signer without authenticated attributes with this code: there
    // is no signing time to read, which is no failure.
    if (GetCAPILastError() == wincrypt::CRYPT_E_ATTRIBUTES_MISSING) return 0;
    return ReportLastError(u"GetSigningTime - FCryptMsgGetParam CMSG_SIGNER_AUTH_ATTR_PARAM (len)");
  }
  // Sized from the query and kept in uint64_t words so the attribute structure is aligned.
  std::vector<uint64_t> attrBlock(size / 8 + 1, 0);
  if (!FCryptMsgGetParam(msg.get(), wincrypt::CMSG_SIGNER_AUTH_ATTR_PARAM, 0, attrBlock.data(), &size))
    return ReportLastError(u"GetSigningTime - FCryptMsgGetParam CMSG_SIGNER_AUTH_ATTR_PARAM");
  const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrBlock.data());
  // A result too short for the header, or one holding no attributes, means there is no signing
  // time.
  if (size < sizeof(CRYPT_ATTRIBUTES) || attrs->cAttr == 0) return 0;

  static const char kSigningTimeOID[] = "1.2.840.113549.1.9.5";
  const CRYPT_ATTRIBUTE* found = nullptr;
  // The first attribute with the signing-time OID is used, and of that attribute only its first
  // value.
  for (DWORD i = 0; i < attrs->cAttr && !found; ++i)
    if (attrs->rgAttr[i].pszObjId && std::strcmp(attrs->rgAttr[i].pszObjId, kSigningTimeOID) == 0)
      found = &attrs->rgAttr[i];
  if (found && found->cValue > 0) {
    const CRYPT_ATTR_BLOB& value = found->rgValue[0];
    DWORD len = 0;
    if (!FCryptDecodeObject(CAPI_ENCODING, kSigningTimeOID, value.pbData, value.cbData, 0, nullptr, &len))
      return ReportLastError(u"GetSigningTime - FCryptDecodeObject szOID_RSA_signingTime len");
    std::vector<uint64_t> timeBlock(len / 8 + 1, 0);
    if (!FCryptDecodeObject(CAPI_ENCODING, kSigningTimeOID, value.pbData, value.cbData, 0, timeBlock.data(), &len))
      return ReportLastError(u"GetSigningTime - FCryptDecodeObject szOID_RSA_signingTime");
    // Any decoded size other than one FILETIME is treated as an unknown format: the whole
    // signature is traced in base64 and an exception is raised instead of a code being returned.
    if (len != sizeof(FILETIME)) {
      TBytes b64;
      EncodeBufferSafe(Sign, SignLen, b64);
      CapiTrace(Format(
          u"GetSigningTime - Unknown signing time format (real attribute length %d, expected %d). Sign(base64): %s",
          {static_cast<int32_t>(len), static_cast<int32_t>(sizeof(FILETIME)),
           Utf8ToString(std::string(b64.begin(), b64.end()))}));
      throw Exception("Unknown signing time format");
    }
    SigningTime = FileTimeToDateTimeUTC(*reinterpret_cast<const FILETIME*>(timeBlock.data()));
  }
  // With no signing time, the traced text is that of date-time 0.
  CapiTrace(Format(u"GetSigningTime - SigningTime: %s", {DateTimeToText(SigningTime)}));
  return 0;
}

}  // namespace korvel::signcore
