// Certificate selection, PFX import and certificate names over the owning wrapper's
// provider and stores.
#include "engine/wrapper/CertSelection.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <dlfcn.h>

#include "engine/binding/CapiCertReport.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/binding/CapiPem.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/capi_lib.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnSysTools.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// Separator between the container name, the provider name and the PEM text in each selection
// entry; SelectCertificate uses a doubled one between entries.
constexpr char kCRLF[] = "\r\n";
// Room the size query of the selection asks per certificate.
// The store flags of the filtered store.
constexpr DWORD kFilteredStoreFlags = 0x2400;

// The selection library's dialog (an opaque parent window handle).
using TSelectFromStoreFunc = PCCERT_CONTEXT (*)(HCERTSTORE hCertStore, void* hwnd, LPCWSTR pwszTitle,
                                                LPCWSTR pwszDisplayString, DWORD dwDontUseColumn, DWORD dwFlags,
                                                void* pvReserved);

// ASCII letters upper-cased, every other character as it is.
String AsciiUpper(const String& Text) {
  // Works on a copy and folds only 'a'..'z', so "Ivan" becomes "IVAN" while non-ASCII letters keep
  // their case. Subject comparisons are therefore case-insensitive only for Latin letters.
  String r = Text;
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return r;
}

// The items of a ';' list; empty items (a trailing ';', ";;") name nothing and are left out.
std::vector<String> SplitItems(const String& List) {
  // For example, "a;;b;" yields {"a", "b"}, and an empty list yields no items, which every check
  // below reads as "no restriction".
  std::vector<String> items;
  size_t start = 0;
  for (;;) {
    const size_t semi = List.find(u';', start);
    String item = List.substr(start, semi == String::npos ? String::npos : semi - start);
    if (!item.empty()) items.push_back(item);
    if (semi == String::npos) break;
    start = semi + 1;
  }
  return items;
}

// The wanted subject values with their attribute OIDs, in the order they are compared.
struct TSubjectField {
  // A pointer to a String member, so a single loop in CertMatchSubjectParams can read each wanted
  // value from a TKeyGenParameters by table row.
  const String TKeyGenParameters::*Field;
  const char* OID;
};
// The row order is the order CertMatchSubjectParams compares the values in, and the first mismatch
// ends the check.
const TSubjectField kSubjectFields[] = {
    {&TKeyGenParameters::CN, "2.5.4.3"},
    {&TKeyGenParameters::C, "2.5.4.6"},
    {&TKeyGenParameters::S, "2.5.4.8"},
    {&TKeyGenParameters::L, "2.5.4.7"},
    {&TKeyGenParameters::O, "2.5.4.10"},
    {&TKeyGenParameters::OU, "2.5.4.11"},
    {&TKeyGenParameters::E, "1.2.840.113549.1.9.1"},
    {&TKeyGenParameters::T, "2.5.4.12"},
    {&TKeyGenParameters::OGRN, "1.2.643.100.1"},
    {&TKeyGenParameters::OGRNIP, "1.2.643.100.5"},
    {&TKeyGenParameters::SNILS, "1.2.643.100.3"},
    {&TKeyGenParameters::INN, "1.2.643.3.131.1.1"},
    {&TKeyGenParameters::INNLE, "1.2.643.100.4"},
    {&TKeyGenParameters::ST, "2.5.4.9"},
    {&TKeyGenParameters::FIO, "2.5.4.41"},
    {&TKeyGenParameters::SurName, "2.5.4.4"},
    {&TKeyGenParameters::GivenName, "2.5.4.42"},
};

// The certificate's extension decoded by its OID; false without it or when it does not
// decode.
bool DecodeCertExtension(PCCERT_CONTEXT Cert, const char* OID, TDecodedBuffer& Out) {
  PCERT_EXTENSION ext = nullptr;
  // Both the lookup result and the returned pointer are checked before the extension value is
  // used.
  if (!FindCertExtension(Cert->pCertInfo, OID, ext) || !ext) return false;
  return DecodeObjectQuiet(OID, ext->Value.pbData, ext->Value.cbData, Out);
}

int32_t CompareFileTime(const FILETIME& A, const FILETIME& B) {
  // Joins the high and low halves into a single 64-bit count so the times order as plain integers;
  // returns -1, 0 or 1.
  const uint64_t a = (static_cast<uint64_t>(A.dwHighDateTime) << 32) | A.dwLowDateTime;
  const uint64_t b = (static_cast<uint64_t>(B.dwHighDateTime) << 32) | B.dwLowDateTime;
  return a < b ? -1 : a > b ? 1 : 0;
}

// A zero time is read as "not set", and CertIsActual skips the bound that has one.
bool IsZero(const FILETIME& T) { return T.dwHighDateTime == 0 && T.dwLowDateTime == 0; }

FILETIME NowFileTime() {
  // 100-nanosecond intervals since 1601-01-01 (UTC).
  const uint64_t unixTo1601 = 116444736000000000ULL;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds are scaled by 10^7 and nanoseconds divided by 100, so both are in 100-nanosecond units
  // before the offset is added.
  const uint64_t v = unixTo1601 + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
  FILETIME f{};
  // Splits the 64-bit count back into the two 32-bit halves that CompareFileTime joins again.
  f.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  f.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return f;
}

// Writes the PEM text (with its NUL) of the certificate to the file, through a temporary
// file renamed into place.
bool WriteCertPEM(PCCERT_CONTEXT Cert, const String& FileName) {
  AnsiString pem;
  CertToPEM(Cert, pem);
  // The result reports only whether the file was written.
  return WriteBufferToFile(FileName.c_str(), pem.data(), pem.size());
}

// One subject or issuer name of an encoded certificate as the string type asks.
int32_t CertNameOf(bool Issuer, DWORD dwStrType, const void* CertBuffer, int32_t CertBufferSize, char16_t* aData,
                   int32_t& aDataSize) {
  // Without the name function no name can be produced, so the call fails with an
  // incomplete-binding code before touching the buffer.
  if (!FCertNameToStrW) return kErrCapiIncomplete;
  if (!CertBuffer || CertBufferSize <= 0) return kErrNullOrBadLength;
  PCCERT_CONTEXT raw = nullptr;
  const int32_t r = CreateCertContextByBuffer(CertBuffer, static_cast<DWORD>(CertBufferSize), raw);
  if (r != 0) return r;
  // Owning the context from here frees it on every return path below.
  TCertPtr cert(raw);
  const CERT_NAME_BLOB& name = Issuer ? cert->pCertInfo->Issuer : cert->pCertInfo->Subject;
  const String text = TCertSelection::GetCertNameBySubject(dwStrType, name);
  // Bytes, as every caller's buffer is counted; no terminator.
  const int32_t need = static_cast<int32_t>(text.size() * sizeof(char16_t));
  return MoveToOutBuffer(kErrBufferTooSmall, text.data(), need, aData, aDataSize);
}

}  // namespace

// ---- filter steps -----------------------------------------------------------------------

bool TCertSelection::CertMatchSubject(PCCERT_CONTEXT Cert, const String& Wanted, const char* OID) {
  // An empty wanted value places no restriction. A wanted value whose attribute is missing from
  // the subject compares against an empty string and fails.
  if (Wanted.empty()) return true;
  String value;
  GetAttribFromEncodedSubject(Cert->pCertInfo->Subject.pbData, Cert->pCertInfo->Subject.cbData, OID, value);
  const bool match = AsciiUpper(value) == AsciiUpper(Wanted);
  SendCryptDebugText(Format(match ? u"CertMatchSubject - \"%s\":\"%s\" match \"%s\""
                                  : u"CertMatchSubject - \"%s\":\"%s\" not match \"%s\"",
                            {OID, value, Wanted}));
  return match;
}

// All listed policy OIDs must be present, so "A;B" matches only a certificate carrying both A and
// B.
bool TCertSelection::CheckPolicies(PCCERT_CONTEXT Cert, const String& aCertPolicies) {
  const std::vector<String> wanted = SplitItems(aCertPolicies);
  if (wanted.empty()) return true;
  TDecodedBuffer decoded;
  // When a policy list is given, a certificate without a decodable policies extension never
  // matches.
  if (!DecodeCertExtension(Cert, "2.5.29.32", decoded)) return false;
  const auto* info = decoded.As<CERT_POLICIES_INFO>();
  for (const String& oid : wanted) {
    const AnsiString want = StringToUtf8(oid);
    bool found = false;
    for (DWORD i = 0; i < info->cPolicyInfo && !found; ++i) {
      const char* id = info->rgPolicyInfo[i].pszPolicyIdentifier;
      // A null policy identifier is skipped rather than compared.
      found = id && want == id;
    }
    if (!found) return false;
  }
  return true;
}

// Unlike the policy check, a single matching item is enough. Each item matches case-insensitively
// as a substring of the certificate's sign-tool text.
bool TCertSelection::CheckSignTool(PCCERT_CONTEXT Cert, const String& aSignTool) {
  const std::vector<String> wanted = SplitItems(aSignTool);
  if (wanted.empty()) return true;
  String tool;
  GetCertSignTool(Cert->pCertInfo, tool);
  // When a tool list is given, a certificate without sign-tool text never matches.
  if (tool.empty()) return false;
  const String upper = UpperCaseText(tool);
  for (const String& item : wanted)
    if (upper.find(UpperCaseText(item)) != String::npos) return true;
  return false;
}

// IssuersSKI is a ';' list of hex key identifiers, compared against the authority key identifier
// of the certificate.
bool TCertSelection::CheckIssuerSKI(PCCERT_CONTEXT Cert, const String& IssuersSKI) {
  if (IssuersSKI.empty()) return true;
  TDecodedBuffer decoded;
  if (!DecodeCertExtension(Cert, "2.5.29.35", decoded)) return false;
  const auto* info = decoded.As<CERT_AUTHORITY_KEY_ID2_INFO>();
  if (!info->KeyId.pbData || info->KeyId.cbData == 0) return false;
  const String hex = BufferToHex(info->KeyId.pbData, info->KeyId.cbData, 0, 0);
  // Wrapping both sides in ';' matches whole items only. For "AB;CD" and hex "CD", ";AB;CD;"
  // contains ";CD;", but an item "ABCD" does not match "CD".
  return (u";" + IssuersSKI + u";").find(u";" + hex + u";") != String::npos;
}

// Every subject field must match, and then the policy, sign-tool and issuer-key checks must all
// pass. An empty wanted value or list passes its step.
bool TCertSelection::CertMatchSubjectParams(PCCERT_CONTEXT Cert, const TKeyGenParameters& KGParam) {
  for (const auto& f : kSubjectFields)
    if (!CertMatchSubject(Cert, KGParam.*(f.Field), f.OID)) return false;
  return CheckPolicies(Cert, KGParam.aCertPolicies) && CheckSignTool(Cert, KGParam.aSignTool) &&
         CheckIssuerSKI(Cert, KGParam.IssuersSKI);
}

// With bActual the validity check is replaced by full verification in the local store, and the
// date flags are not looked at.
bool TCertSelection::CertIsActual(PCCERT_CONTEXT Cert, bool bActual, bool bCheckNotAfter, bool bCheckNotBefore,
                                  bool bIgnoreUntrustedRoot) {
  if (bActual) {
    // Verification uses the owner's shared chain state, so it runs under the global certificate
    // lock, which PrepareSelectCertStore also takes when setting that state up.
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    return FOwner.VerifySingleCertInLocalStore(Cert, bIgnoreUntrustedRoot) == 0;
  }
  const FILETIME now = NowFileTime();
  const CERT_INFO* info = Cert->pCertInfo;
  // A certificate whose NotBefore is later than now is not yet valid. With NotAfter earlier than
  // now it has expired; either bound is skipped when it is zero or its flag is off.
  if (bCheckNotBefore && !IsZero(info->NotBefore) && CompareFileTime(info->NotBefore, now) > 0) return false;
  if (bCheckNotAfter && !IsZero(info->NotAfter) && CompareFileTime(info->NotAfter, now) < 0) return false;
  return true;
}

// ---- the store to choose from ---------------------------------------------------------------

int32_t TCertSelection::PrepareSelectCertStore(const TPubKeyIdentifiers& PubKeyIdent, const TSelectCertParams& P,
                                               HCERTSTORE& Store, const AnsiString& StoreName,
                                               const TKeyGenParameters& KGParam) {
  // Store is set only on success, and the caller then owns it and must close it.
  Store = nullptr;
  SendCryptDebugText(Format(u"SelectCertificate - StoreName=%s, bSelectOneCert=%s, bCheckKey=%s, bCheckSubject=%s, "
                            u"bActual=%s, bIgnoreUntrustedRoot=%s, bCheckNotBefore=%s, bCheckNotAfter=%s",
                            {StoreName, BoolToText(P.bSelectOneCert), BoolToText(P.bCheckKey),
                             BoolToText(P.bCheckSubject), BoolToText(P.bActual), BoolToText(P.bIgnoreUntrustedRoot),
                             BoolToText(P.bCheckNotBefore), BoolToText(P.bCheckNotAfter)}));
  TStorePtr system(FCertOpenSystemStoreA(0, StoreName.c_str()));
  if (!system) return RecordCapiError(u"PrepareSelectCertStore - CertOpenSystemStore", kErrCapiZeroError);
  // With no filter requested, the system store itself is handed out and no copy is made.
  if (!P.bCheckKey && !P.bCheckSubject && !P.bActual && !P.bCheckNotBefore && !P.bCheckNotAfter) {
    Store = system.release();
    return 0;
  }
  // Chain verification in CertIsActual needs the public-key objects and a chain root. They are set
  // up once here, before the loop, and a failure aborts the selection.
  if (P.bActual) {
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    int32_t r = FOwner.InitPublicKeyObjects(PubKeyIdent, false);
    if (r == 0 && !FOwner.ChainEngineRoot()) r = FOwner.InitChainRoot();
    if (r != 0) return r;
  }
  TStorePtr memory(FCertOpenStore(reinterpret_cast<LPCSTR>(w::CERT_STORE_PROV_MEMORY), 0, 0, kFilteredStoreFlags,
                                  nullptr));
  if (!memory) return RecordCapiError(u"PrepareSelectCertStore - CertOpenStore", kErrCapiZeroError);
  PCCERT_CONTEXT cert = nullptr;
  // Each enumeration call releases the previous context, so the loop holds only one context at a
  // time.
  while ((cert = FCertEnumCertificatesInStore(system.get(), cert)) != nullptr) {
    if (P.bCheckKey) {
      String container, provider;
      GetCertKeyProvInfo(cert, container, provider);
      // GetCertKeyProvInfo's return code is ignored here. Only an empty container name, whether
      // from a missing property or an error, marks a certificate without keys.
      if (container.empty()) {
        SendCryptDebugText(u"PrepareSelectCertStore - certificate have not keys " + CertName(cert));
        continue;
      }
    }
    if (P.bCheckSubject && !CertMatchSubjectParams(cert, KGParam)) {
      SendCryptDebugText(u"PrepareSelectCertStore - certificate not match subject " + CertName(cert));
      continue;
    }
    // The date or chain check runs only when at least one of those flags is set, because
    // CertIsActual would otherwise accept every certificate.
    if ((P.bActual || P.bCheckNotBefore || P.bCheckNotAfter) &&
        !CertIsActual(cert, P.bActual, P.bCheckNotAfter, P.bCheckNotBefore, P.bIgnoreUntrustedRoot)) {
      SendCryptDebugText(u"PrepareSelectCertStore - certificate is not actual " + CertName(cert));
      continue;
    }
    if (!FCertAddCertificateContextToStore(memory.get(), cert, w::CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      const int32_t r = RecordCapiError(u"PrepareSelectCertStore - CertAddCertificateContextToStore", kErrCapiZeroError);
      // Leaving the loop early keeps the current context alive, so it is freed by hand before
      // returning.
      FCertFreeCertificateContext(cert);
      return r;
    }
  }
  // The filtered memory store holds copies of the matching certificates; the system store closes
  // when this function returns.
  Store = memory.release();
  return 0;
}

int32_t TCertSelection::CalcCertsInSysStore(const TPubKeyIdentifiers& PubKeyIdent, const AnsiString& StoreName,
                                            int32_t& CertCount, const TSelectCertParams& Params,
                                            const TKeyGenParameters& KGParam) {
  // The count uses the same filtering as SelectCertificate, so it equals the number of entries a
  // list-mode selection would return.
  CertCount = 0;
  HCERTSTORE raw = nullptr;
  const int32_t r = PrepareSelectCertStore(PubKeyIdent, Params, raw, StoreName, KGParam);
  if (r != 0) return r;
  TStorePtr store(raw);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = FCertEnumCertificatesInStore(store.get(), cert)) != nullptr) ++CertCount;
  return 0;
}

// ---- selection texts ----------------------------------------------------------------------

int32_t TCertSelection::GetCertKeyProvInfo(PCCERT_CONTEXT Cert, String& ContainerName, String& ProvName) {
  // Both names are cleared first, so they stay empty on every failure path.
  ContainerName.clear();
  ProvName.clear();
  DWORD len = 0;
  // This is the size query of a two-call property read. A certificate without a key-provider
  // property fails here, and the error is recorded.
  if (!FCertGetCertificateContextProperty(Cert, w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len))
    return RecordCapiError(u"GetCertKeyProvInfo - FCertGetCertificateContextProperty len", kErrCapiZeroError);
  if (len == 0) return 0;
  TDecodedBuffer data;
  data.Resize(len);
  // The second call fills a buffer of the queried size, and the pointers inside the structure
  // point into that buffer.
  if (!FCertGetCertificateContextProperty(Cert, w::CERT_KEY_PROV_INFO_PROP_ID, data.Store.data(), &len))
    return RecordCapiError(u"GetCertKeyProvInfo - FCertGetCertificateContextProperty", kErrCapiZeroError);
  const auto* info = data.As<CRYPT_KEY_PROV_INFO>();
  if (info->pwszContainerName) ContainerName = reinterpret_cast<const char16_t*>(info->pwszContainerName);
  if (info->pwszProvName) ProvName = reinterpret_cast<const char16_t*>(info->pwszProvName);
  return 0;
}

int32_t TCertSelection::GetOneCertTextForSelect(PCCERT_CONTEXT Cert, AnsiString& Base64Cert) {
  String container, provider;
  // A certificate without a key link lists empty names.
  GetCertKeyProvInfo(Cert, container, provider);
  AnsiString pem;
  CertToPEM(Cert, pem);
  // An entry is the container name, CRLF, the provider name, CRLF, then the PEM text.
  Base64Cert = StringToUtf8(container) + kCRLF + StringToUtf8(provider) + kCRLF + pem;
  return 0;
}

int32_t TCertSelection::SelectCertificate(const TPubKeyIdentifiers& PubKeyIdent, HWND hWindow,
                                          const TSelectCertParams& Params, const TKeyGenParameters& KGParam,
                                          const AnsiString& StoreName, const String& Title,
                                          const String& DisplayString, AnsiString& Base64Cert) {
  // The output is cleared first, so a failed preparation or a cancelled dialog leaves it empty.
  Base64Cert.clear();
  HCERTSTORE raw = nullptr;
  int32_t r = PrepareSelectCertStore(PubKeyIdent, Params, raw, StoreName, KGParam);
  if (r != 0) return r;
  TStorePtr store(raw);
  // In list mode, every certificate left after filtering is returned without a dialog, and entries
  // are separated by an empty line.
  if (!Params.bSelectOneCert) {
    PCCERT_CONTEXT cert = nullptr;
    bool first = true;
    while ((cert = FCertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
      AnsiString one;
      GetOneCertTextForSelect(cert, one);
      if (!first) Base64Cert += "\r\n\r\n";
      Base64Cert += one;
      first = false;
    }
    return 0;
  }
  String error;
  // Dialog mode loads the selection library at run time, and a failure to load returns -1.
  void* lib = LoadExtLibrary(u"Cryptui.dll", error);
  if (!lib) {
    SendCryptDebugText(u"Can not load Cryptui.dll");
    if (!error.empty()) SendCryptDebugText(error);
    return -1;
  }
  // Unloads the library on each return path after this point. Declared before chosen, it is
  // destroyed after the chosen certificate has been freed.
  struct TLibClose {
    void* Lib;
    ~TLibClose() { dlclose(Lib); }
  } libClose{lib};
  auto select =
      reinterpret_cast<TSelectFromStoreFunc>(dlsym(lib, "CryptUIDlgSelectCertificateFromStore"));
  if (!select) {
    SendCryptDebugText(u"Can not load Cryptui.dll");
    return -1;
  }
  // There is no active window to fall back on here: without a parent the dialog has none.
  void* parent = reinterpret_cast<void*>(hWindow);
  // Empty title or display strings are passed as null. A cancelled dialog returns null, which
  // leaves Base64Cert empty and still returns 0.
  TCertPtr chosen(select(store.get(), parent, Title.empty() ? nullptr : reinterpret_cast<LPCWSTR>(Title.c_str()),
                         DisplayString.empty() ? nullptr : reinterpret_cast<LPCWSTR>(DisplayString.c_str()), 0, 0,
                         nullptr));
  if (chosen) GetOneCertTextForSelect(chosen.get(), Base64Cert);
  return 0;
}

int32_t TCertSelection::ExportCertificates(const String& ContainerName, AnsiString& Base64Cert) {
  Base64Cert.clear();
  HCRYPTPROV prov = 0;
  // Opens the named container with the owner's provider name and type, so the container must
  // belong to that provider.
  if (!FCryptAcquireContextW(&prov, reinterpret_cast<LPCWSTR>(ContainerName.c_str()),
                             reinterpret_cast<LPCWSTR>(FOwner.ProviderNameOrNil()), FOwner.ProviderType(), 0))
    return RecordCapiError(u"ExportCertificates - CryptAcquireContext", kErrCapiZeroError);
  PCCERT_CONTEXT raw = nullptr;
  const int32_t r = FOwner.GetCertificateFromContainer(prov, FOwner.GetKeySpecByAlgOID(String()), raw);
  // The context is released before the result is checked, so it is freed on both success and
  // failure.
  FCryptReleaseContext(prov, 0);
  if (r != 0) return r;
  TCertPtr cert(raw);
  CertToPEM(cert.get(), Base64Cert);
  return 0;
}

// ---- names --------------------------------------------------------------------------------

String TCertSelection::GetCertNameBySubject(DWORD dwStrType, const CERT_NAME_BLOB& Subject) {
  // Returns an empty string rather than failing when the name function is missing or yields
  // nothing.
  if (!FCertNameToStrW) return String();
  auto* name = const_cast<CERT_NAME_BLOB*>(&Subject);
  // The first call with no buffer returns the needed length in characters, terminator included.
  const DWORD size = FCertNameToStrW(w::ENCODING_TYPE, name, dwStrType, nullptr, 0);
  SendCryptDebugText(Format(u"GetCertNameBySubject - DataSize=%d", {size}));
  if (size == 0) return String();
  String text(size, u'\0');
  FCertNameToStrW(w::ENCODING_TYPE, name, dwStrType, reinterpret_cast<LPWSTR>(text.data()), size);
  // Trims at the first NUL. A size of 10 leaves 9 characters once the terminator is dropped.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  SendCryptDebugText(u"GetCertNameBySubject - Data=" + text);
  return text;
}

String TCertSelection::CertName(PCCERT_CONTEXT Cert) {
  // Returns an empty name for a null certificate; the debug lines in PrepareSelectCertStore use
  // this name.
  if (!Cert) return String();
  return GetCertNameBySubject(w::CERT_X500_NAME_STR, Cert->pCertInfo->Subject);
}

int32_t TCertSelection::GetCertName(DWORD dwStrType, const void* CertBuffer, int32_t CertBufferSize, char16_t* aData,
                                    int32_t& aDataSize) {
  return CertNameOf(false, dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
}

int32_t TCertSelection::GetCertIssuerName(DWORD dwStrType, const void* CertBuffer, int32_t CertBufferSize,
                                          char16_t* aData, int32_t& aDataSize) {
  return CertNameOf(true, dwStrType, CertBuffer, CertBufferSize, aData, aDataSize);
}

// ---- PFX import ---------------------------------------------------------------------------

int32_t TCertSelection::ExportFromPFX(const CRYPT_DATA_BLOB& AData, const String& AKeyPath, const String& ACertPath,
                                      const String& AChainPath, String& ProvName) {
  // Every failure below is logged with this prefix and returns a numeric code. 95: no import
  // function, 96: bad blob or no certificates, 2: no password, 89: write error, 97: no private
  // key, and 99 replaces the platform's wrong-password error.
  static const String kPrefix = u"TCryptoAPI20_DLL.ExportFromPFX: ";
  auto fail = [&](const String& Reason, int32_t Code) {
    SendCryptDebugText(kPrefix + Reason);
    return Code;
  };
  try {
    ProvName.clear();
    if (!FPFXImportCertStore) return fail(u"No PFXImportCertStore!", 95);
    CRYPT_DATA_BLOB blob = AData;
    // The blob is checked only when the check function is available; otherwise the import itself
    // has to reject it.
    if (FPFXIsPFXBlob && !FPFXIsPFXBlob(&blob)) return fail(u"Wrong PFX blob!", 96);
    String password;
    GetPFXPassword(password);
    if (password.empty()) return fail(u"No password!", 2);
    TStorePtr store(FPFXImportCertStore(&blob, reinterpret_cast<LPCWSTR>(password.c_str()), w::CRYPT_EXPORTABLE));
    // The password is wiped right after the import, before its result is checked, so it is wiped
    // on both outcomes.
    WipeText(password);
    if (!store) {
      const int32_t r = RecordCapiError(u"TCryptoAPI20_DLL.ExportFromPFX - No CertStore", kErrCapiZeroError);
      // The platform's wrong-password error has the number of another engine code (86);
      // the page gets the engine's own code for a wrong password.
      return static_cast<uint32_t>(r) == w::ERROR_INVALID_PASSWORD ? 99 : r;
    }

    int32_t result = 0;
    int32_t number = 0;
    bool anyKey = false;
    PCCERT_CONTEXT cert = nullptr;
    // The loop stops at the first error, and certificates after it are not processed.
    while (result == 0 && (cert = FCertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
      ++number;
      HCRYPTPROV prov = 0;
      DWORD spec = 0;
      BOOL callerFree = 0;
      // A certificate without a private key is saved to the chain folder under its position among
      // all certificates. For example, the third certificate in the PFX becomes cert_3.cer.
      if (!FCryptAcquireCertificatePrivateKey ||
          !FCryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFree)) {
        SendCryptDebugText(kPrefix + u"ProcessCert - FCryptAcquireCertificatePrivateKey");
        const String file = AddPathDelimiter(AChainPath) + u"cert_" + Utf8ToString(std::to_string(number)) + u".cer";
        ForceFolders(AChainPath);
        if (!WriteCertPEM(cert, file)) result = fail(u"can not write " + file, 89);
        continue;
      }
      // Set as soon as one certificate has a key, even if exporting that key then fails.
      anyKey = true;
      // The temporary container the import made for this key, deleted whatever happens below.
      String container, provider;
      uint32_t keySpec = 0, provType = 0;
      // A failure here is only logged. The container name may then stay empty, and the deletion
      // step below is skipped.
      if (FOwner.GetCertKeyProvInfoEx(cert, container, true, keySpec, provType, provider) != 0)
        SendCryptDebugText(kPrefix + u"ProcessCert - no key provider information");
      HCRYPTKEY key = 0;
      if (!FCryptGetUserKey(prov, spec, &key)) {
        key = 0;
        result = RecordCapiError(kPrefix + u"CryptGetUserKey", kErrCapiZeroError);
      }
      if (result == 0) {
        const CRYPT_BIT_BLOB& pub = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        AnsiString id;
        // The key files are named from this public-key thumbprint together with the subject's
        // common name.
        result = FOwner.GetPkeyThmbPrint(pub.pbData, pub.cbData, id);
        if (result != 0) {
          fail(u"GetPkeyThmbPrint", result);
        } else {
          String cn;
          GetAttribFromEncodedSubject(cert->pCertInfo->Subject.pbData, cert->pCertInfo->Subject.cbData, "2.5.4.3", cn);
          result = FOwner.ExportKeysInDir(prov, key, true, false, cn, Utf8ToString(id), AKeyPath);
          if (result != 0) {
            fail(u"ExportKeysInDir", result);
          } else {
            // The certificate file is written only after its key was exported, and its folder is
            // created first.
            ForceFolders(systools::ExtractFilePath(ACertPath));
            if (!WriteCertPEM(cert, ACertPath)) result = fail(u"can not write " + ACertPath, 89);
          }
        }
      }
      // When several certificates carry keys, ProvName ends up with the provider of the last one
      // that was processed without error.
      if (result == 0) ProvName = provider;
      if (key) FCryptDestroyKey(key);
      // The key context is released only when the acquire call reported that the caller must free
      // it.
      if (callerFree) FCryptReleaseContext(prov, 0);
      if (!container.empty()) {
        HCRYPTPROV gone = 0;
        // Opening the container with the delete flag removes it. A failure is only traced and does
        // not change the result.
        if (!FCryptAcquireContextW(&gone, reinterpret_cast<LPCWSTR>(container.c_str()),
                                   provider.empty() ? nullptr : reinterpret_cast<LPCWSTR>(provider.c_str()), provType,
                                   w::CRYPT_DELETEKEYSET))
          TraceLastError(kPrefix + u"CryptAcquireContext CRYPT_DELETEKEYSET " + container);
      }
    }
    // A non-null context remains only when the loop stopped on an error before enumerating to the
    // end.
    if (cert) FCertFreeCertificateContext(cert);
    if (result != 0) return result;
    // An empty PFX and one with no keys are reported only when no other error occurred first.
    if (number == 0) return fail(u"No certificates in PFX!", 96);
    if (!anyKey) return fail(u"No private key in PFX!", 97);
    return 0;
  } catch (...) {
    std::string cls, msg;
    CurrentExceptionInfo(cls, msg);
    // Any exception is rethrown as an Exception carrying the original class and message.
    throw Exception("TCryptoAPI20Engine.ExportFromPFX: " + cls + ": " + msg);
  }
}

}  // namespace korvel::signcore
