// Key regeneration and remote key generation: a new key pair for the current user with a
// request that keeps most of the current certificate's identity (the engine's Start), and
// the check of the certificate the bank issued for it against its key (the engine's Finish).
#include "engine/wrapper/RemoteKeyGen.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/binding/CapiCertReport.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/capi_lib.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnFiles.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// Both the X509 and the PKCS 7 ASN.1 encodings are named in every encode and decode call in this
// file.
constexpr DWORD kEncoding = w::X509_ASN_ENCODING | w::PKCS_7_ASN_ENCODING;
// Structure types of CryptEncodeObject by number.
constexpr uintptr_t kUnicodeAnyString = 24;  // X509_UNICODE_ANY_STRING

// CryptoAPI takes a predefined structure type as a small integer in its LPCSTR parameter.
LPCSTR NumberedType(uintptr_t Type) { return reinterpret_cast<LPCSTR>(Type); }

// Decimal text of v, used for iterator values in names and extensions.
String IntText(long long v) { return Utf8ToString(std::to_string(v)); }

FILETIME UnixToFileTime(int64_t Seconds) {
  // FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 seconds separate that epoch
  // from the Unix one. Example: Seconds 0 gives 116444736000000000 ticks, which are then split
  // into low and high 32-bit halves.
  const uint64_t ticks = static_cast<uint64_t>(Seconds + 11644473600LL) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// Frees the held context when the holder leaves scope, so every early return below releases it.
struct TCertHolder {
  PCCERT_CONTEXT Cert = nullptr;
  ~TCertHolder() {
    if (Cert) FCertFreeCertificateContext(Cert);
  }
};

// The encoded extension value of the certificate under OID (nullptr when absent).
PCERT_EXTENSION FindCertExtension(PCCERT_CONTEXT Cert, const char* OID) {
  // Missing certificate info, or an FCertFindExtension that is not resolved, counts as an absent
  // extension.
  if (!Cert || !Cert->pCertInfo || !FCertFindExtension) return nullptr;
  return FCertFindExtension(OID, Cert->pCertInfo->cExtension, Cert->pCertInfo->rgExtension);
}

// The alternative names of a regenerated key's request: the current certificate's entries
// (without title other-names, and without directory names when DropDirectoryNames), then
// one more entry: the LUM directory name when LUMValue is given, else the title other-name
// holding TitleValue.
int32_t BuildRegenAltNames(PCCERT_CONTEXT Cert, bool DropDirectoryNames, const std::vector<BYTE>& TitleValue,
                           const std::vector<BYTE>& LUMValue, std::vector<BYTE>& Encoded) {
  const char* const kTrace = "InternalGenerateNewKeysForCurrentUser - ";
  std::vector<CERT_ALT_NAME_ENTRY> entries;
  // decoded owns the decoded alternative-name record. entries copies structs whose pointers point
  // into it, so it must stay alive until the encode at the end.
  TDecodedBuffer decoded;
  if (PCERT_EXTENSION ext = FindCertExtension(Cert, "2.5.29.17")) {
    SendCryptDebugText(S(kTrace) + u"fill CERT_ALT_NAME_INFO");
    DWORD size = 0;
    // A decode failure is silent: the request then carries only the one new entry.
    if (FCryptDecodeObject(kEncoding, "2.5.29.17", ext->Value.pbData, ext->Value.cbData, 0,
                           nullptr, &size)) {
      auto* info = static_cast<CERT_ALT_NAME_INFO*>(decoded.Resize(size));
      if (FCryptDecodeObject(kEncoding, "2.5.29.17", ext->Value.pbData,
                             ext->Value.cbData, 0, info, &size)) {
        SendCryptDebugText(Format(S(kTrace) + u"Set AltNames length=%d", {static_cast<int>(info->cAltEntry)}));
        for (DWORD i = 0; i < info->cAltEntry; ++i) {
          const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
          // Title other-names from the current certificate are dropped, so the added one is the
          // only title entry.
          if (e.dwAltNameChoice == w::CERT_ALT_NAME_OTHER_NAME && e.pOtherName && e.pOtherName->pszObjId &&
              std::strcmp(e.pOtherName->pszObjId, "2.5.4.12") == 0)
            continue;
          // Directory names are dropped only when DropDirectoryNames is set, which the callers do
          // for a LUM location or aLUMKey.
          if (e.dwAltNameChoice == w::CERT_ALT_NAME_DIRECTORY_NAME && DropDirectoryNames) continue;
          SendCryptDebugText(Format(S(kTrace) + u"Add CERT_ALT_NAME_INFO dwAltNameChoice=%d",
                                    {static_cast<int>(e.dwAltNameChoice)}));
          entries.push_back(e);
        }
      }
    }
  }
  // title and extra live on this frame and point into TitleValue or LUMValue; all of them must
  // outlive the encode below.
  CERT_OTHER_NAME title{};
  CERT_ALT_NAME_ENTRY extra{};
  // A non-empty LUMValue wins, and TitleValue is then ignored.
  if (!LUMValue.empty()) {
    extra.dwAltNameChoice = w::CERT_ALT_NAME_DIRECTORY_NAME;
    extra.DirectoryName = {static_cast<DWORD>(LUMValue.size()), const_cast<BYTE*>(LUMValue.data())};
  } else {
    title.pszObjId = const_cast<LPSTR>("2.5.4.12");
    title.Value = {static_cast<DWORD>(TitleValue.size()), const_cast<BYTE*>(TitleValue.data())};
    extra.dwAltNameChoice = w::CERT_ALT_NAME_OTHER_NAME;
    extra.pOtherName = &title;
  }
  entries.push_back(extra);
  SendCryptDebugText(Format(S(kTrace) + u"encode  AltNames cAltEntry=%d", {static_cast<int>(entries.size())}));
  CERT_ALT_NAME_INFO info{static_cast<DWORD>(entries.size()), entries.data()};
  DWORD size = 0;
  // The first call measures and the second writes; the final resize keeps the length the encoder
  // reported.
  if (!FCryptEncodeObject(kEncoding, "2.5.29.17", &info, nullptr, &size))
    return RecordCapiError(u"InternalGenerateNewKeysForCurrentUser - CryptEncodeObject", kErrCapiZeroError);
  Encoded.resize(size);
  if (!FCryptEncodeObject(kEncoding, "2.5.29.17", &info, Encoded.data(), &size))
    return RecordCapiError(u"InternalGenerateNewKeysForCurrentUser - CryptEncodeObject", kErrCapiZeroError);
  Encoded.resize(size);
  return 0;
}

}  // namespace

// ---- request builders -------------------------------------------------------

int32_t TRemoteKeyGen::GenerateNewKeysForCurrentUser(String aNewUID, TKeyGenParameters& P,
                                                        const TPubKeyIdentifiers& Ident, int32_t InLastReq,
                                                        int32_t InLastLoad, bool MakeNewSubject,
                                                        AnsiString& RequestStr, String& NextKeyReportStr) {
  // now is taken once, so validFrom and validTo share it. Example: Period 365 puts validTo
  // 31536000 seconds later.
  const int64_t now = static_cast<int64_t>(KeyGenNow());
  const FILETIME validFrom = UnixToFileTime(now);
  const FILETIME validTo = UnixToFileTime(now + static_cast<int64_t>(P.Period) * 86400);
  TCertHolder current;
  // The current certificate is required and nothing else runs without it; TCertHolder frees it on
  // every return.
  int32_t r = FOwner.GetPublicKeyObjects(Ident, String(), current.Cert, true);
  if (r != 0) return r;

  if (!MakeNewSubject) {
    // The key-generation subject fields are filled from the current certificate rather than from
    // the caller's values.
    FOwner.GetKeyGenSubjectByCert(P, current.Cert);
    if (ChangeINNToINNLE() && P.INNLE.empty()) {
      // Example: the 12-character INN "123456789012" gives INNLE "3456789012", its last 10
      // characters; an INN of 10 characters or fewer is kept whole. INN is then cleared and
      // MakeNewSubject is set, so the subject is rebuilt from P below.
      P.INNLE = P.INN.size() < 11 ? P.INN : P.INN.substr(P.INN.size() - 10);
      SendCryptDebugText(Format(u"GenerateNewKeysForCurrentUser - Change request INN=%s to INNLE", {P.INN}));
      P.INN.clear();
      MakeNewSubject = true;
    }
  }
  String currentUID;
  FOwner.GetUIDFromCertContext(current.Cert, Ident.aUIDLocation, currentUID);
  // Provider type 25 reuses the current UID when no new one was given.
  if (aNewUID.empty() && FOwner.ProviderType() == 25) aNewUID = currentUID;

  const String& location = Ident.aContainerNameLocation;
  int32_t iterator = 0;
  // No free iterator is searched for TITLE, LUM_NAME or provider type 25. Otherwise one is
  // searched only when the UID is unchanged or the container name comes from a different location
  // than the UID.
  if (!(StartsWithKeyword(location, u"TITLE") || StartsWithKeyword(location, u"LUM_NAME") ||
        FOwner.ProviderType() == 25)) {
    if (currentUID == aNewUID || location != Ident.aUIDLocation)
      iterator = FOwner.GetFreeContainerNameIteratorInThread(P, location.c_str());
  }
  // Empty usages are taken from the current certificate's key-usage names, cut before the first
  // '('. Example: "A B (x)" becomes "A B ". If the names cannot be read, the usages stay empty.
  if (platform::Trim(P.aSecretKeyUsages).empty()) {
    String names;
    if (GetKeyUsageNames(current.Cert->pCertInfo, names) == 0) {
      const size_t paren = names.find(u'(');
      if (paren != String::npos) names = names.substr(0, paren);
      P.aSecretKeyUsages = names;
    }
  }

  // In CCERT mode the current certificate's key is opened as the signer; its provider handle goes
  // to the generator below.
  const bool ccert = location == u"CCERT";
  TSignCertParam sign;
  bool loaded = false;
  if (ccert) {
    sign.aSignCert = current.Cert;
    r = FOwner.InitSignParam(Ident, InLastReq, InLastLoad, false, sign, loaded, false, false, 0);
    // On failure the partly set-up parameters are released before returning.
    if (r != 0) {
      FOwner.ReleaseSignParam(sign, loaded, false);
      return r;
    }
  }
  try {
    SendCryptDebugText(Format(u"GenerateNewKeysForCurrentUser - IteratorLocation=%d", {Ident.aIteratorLocation}));
    // Computed once, because the provider type does not change inside the loop.
    const bool avest = FOwner.IsAvestProviderType(FOwner.ProviderType());
    // Each pass builds a subject and generates a key. A container that already exists (NTE_EXISTS)
    // makes the loop retry with the next iterator, except for LUM_NAME locations. The upper bound
    // keeps ++ from overflowing, and an iterator that is not positive ends the loop. Example:
    // iterator 3 returns NTE_EXISTS, so 4 is tried next.
    do {
      // The iterator text goes into the subject only when aIteratorLocation is 1; otherwise "0" is
      // used.
      const String iteratorStr = Ident.aIteratorLocation == 1 ? IntText(iterator) : String(u"0");
      SendCryptDebugText(Format(u"CurrentDeviceSN=%d MakeNewSubject=%s IteratorSTR=%s",
                                {iterator, MakeNewSubject ? "True" : "False", iteratorStr}));
      std::vector<BYTE> subject;
      // A new subject is encoded from P when MakeNewSubject is set or when the iterator sits in
      // the subject; otherwise the current subject's bytes are copied unchanged. The subject is
      // measured, then written, then trimmed to the reported size.
      if (MakeNewSubject || Ident.aIteratorLocation != 0) {
        uint32_t size = 0;
        r = FOwner.CreateEncodedSubjectFromParams(P, iteratorStr, size, nullptr);
        // break ends the loop at once, whatever r holds.
        if (r != 0) break;
        subject.resize(size);
        r = FOwner.CreateEncodedSubjectFromParams(P, iteratorStr, size, subject.data());
        if (r != 0) break;
        subject.resize(size);
      } else {
        const CERT_NAME_BLOB& s = current.Cert->pCertInfo->Subject;
        subject.assign(s.pbData, s.pbData + s.cbData);
      }
      // Outside CCERT the subject is passed through MakeNewSubjectForRegenKey with aNewUID and
      // currentUID. Its size query may answer kErrBufferTooSmall, which is accepted, and the
      // result replaces the subject.
      if (!ccert) {
        uint32_t size = 0;
        r = FOwner.MakeNewSubjectForRegenKey(aNewUID, Ident.aUIDLocation, size, nullptr,
                                      static_cast<uint32_t>(subject.size()), subject.data(), currentUID);
        if (r != 0 && r != kErrBufferTooSmall) break;
        std::vector<BYTE> changed(size);
        r = FOwner.MakeNewSubjectForRegenKey(aNewUID, Ident.aUIDLocation, size, changed.data(),
                                      static_cast<uint32_t>(subject.size()), subject.data(), currentUID);
        if (r != 0) break;
        changed.resize(size);
        subject.swap(changed);
        SendCryptDebugText(u"GenerateNewKeysForCurrentUser - MakeNewSubjectForRegenKey done");
      }
      const uint32_t cb = static_cast<uint32_t>(subject.size());
      // Provider type 25, the types IsAvestProviderType accepts, and all other types each have
      // their own generator. Only the last one receives the CCERT signing provider, and 0 outside
      // CCERT.
      if (FOwner.ProviderType() == 25)
        r = InternalGenerateNewKeysForTumarUser(aNewUID, current.Cert, NextKeyReportStr, RequestStr, cb,
                                                subject.data(), validTo, validFrom, Ident, P, iterator);
      else if (avest)
        r = InternalGenerateNewKeysForAvestUser(aNewUID, current.Cert, RequestStr, cb, subject.data(), validTo,
                                                validFrom, Ident, P, iterator);
      else
        r = InternalGenerateNewKeysForCurrentUser(aNewUID, current.Cert, ccert ? sign.aSignProv.hProv : 0,
                                                  NextKeyReportStr, RequestStr, cb, subject.data(), validTo,
                                                  validFrom, Ident, P, iterator);
      // Incremented after every attempt; after a success the new value is not used.
      ++iterator;
    } while (static_cast<uint32_t>(r) == w::NTE_EXISTS && !StartsWithKeyword(location, u"LUM_NAME") &&
             iterator <= 0x7FFFFFFE && iterator > 0);
  } catch (...) {
    // An exception releases the CCERT sign parameters and is then rethrown.
    if (ccert) FOwner.ReleaseSignParam(sign, loaded, false);
    throw;
  }
  // The last argument is true only when generation succeeded.
  if (ccert) FOwner.ReleaseSignParam(sign, loaded, r == 0);
  return r;
}

int32_t TRemoteKeyGen::InternalGenerateNewKeysForCurrentUser(
    const String& aNewUID, PCCERT_CONTEXT Cert, HCRYPTPROV hSignProv, String& Report, AnsiString& Request,
    uint32_t cbSubject, const void* pbSubject, const FILETIME& ValidTo, const FILETIME& ValidFrom,
    const TPubKeyIdentifiers& Ident, TKeyGenParameters& P, int32_t Iterator) {
  const String kTrace = u"InternalGenerateNewKeysForCurrentUser - ";
  const String& location = Ident.aContainerNameLocation;
  const bool ccert = location == u"CCERT";
  const bool lum = StartsWithKeyword(location, u"LUM_NAME");

  // Container name.
  String containerName, diskDir;
  bool keysOnDisk = false;
  int32_t r = 0;
  // The container name depends on the location. TITLE takes the transliterated common name and
  // zeroes the iterator. CCERT asks GetRandom16ContainerName. FIXED_NAME: and LUM_NAME use the
  // text after the prefix. DISK: keeps the keys on disk. Any other value names an attribute read
  // from the new subject.
  if (StartsWithKeyword(location, u"TITLE")) {
    String cn;
    FOwner.GetUIDFromCertContext(Cert, u"2.5.4.3", cn);
    containerName = MakeTranslitFileName(cn);
    Iterator = 0;
  } else if (ccert) {
    r = FOwner.GetRandom16ContainerName(containerName);
    if (r != 0) return r;
  } else if (StartsWithKeyword(location, u"FIXED_NAME:")) {
    // "FIXED_NAME:" has 11 characters. Example: "FIXED_NAME:key1" gives "key1".
    containerName = location.substr(11);
  } else if (lum) {
    // Example: "LUM_NAME:abc" gives "abc"; a location of 9 characters or fewer gives an empty name
    // and the error below.
    containerName = location.size() > 9 ? location.substr(9) : String();
  } else if (StartsWithKeyword(location, u"DISK:")) {
    keysOnDisk = true;
    diskDir = location.substr(5);
    // A non-empty directory gets a trailing delimiter and then serves as the container name, so
    // "DISK:" alone fails below.
    if (!diskDir.empty()) diskDir = AddPathDelimiter(diskDir);
    containerName = diskDir;
  } else {
    GetAttribFromEncodedSubject(static_cast<const BYTE*>(pbSubject), cbSubject, StringToUtf8(location),
                                containerName);
  }
  // Every branch above can end with an empty name, and this check is the single place where a bad
  // location fails.
  if (containerName.empty()) return kErrBadContainerNameLocation;
  SendCryptDebugText(kTrace + u"aNewUID=" + aNewUID);

  // The value that names the container in the alternative names.
  std::vector<BYTE> titleValue, lumValue;
  // The title entry carries the container name for TITLE and the iterator's decimal text
  // otherwise; Iterator is already 0 on the TITLE path.
  const String titleText = StartsWithKeyword(location, u"TITLE") ? containerName : IntText(Iterator);
  if (lum) {
    DWORD size = 0;
    // Measure, then fill; the results of both calls are not checked, and an empty value counts as
    // failure.
    MakeLUMContainerNameValue(containerName, nullptr, size);
    lumValue.resize(size);
    MakeLUMContainerNameValue(containerName, lumValue.data(), size);
    lumValue.resize(size);
    if (lumValue.empty()) return kErrBadContainerNameLocation;
  } else {
    if (StartsWithKeyword(location, u"TITLE"))
      SendCryptDebugText(kTrace + u"write container aNewUID=" + containerName + u" to CertOtherName");
    else
      SendCryptDebugText(Format(kTrace + u"write container DeviceSN=%d to CertOtherName", {Iterator}));
    uint32_t size = 0;
    r = FOwner.EncodeTitleValue(titleText, nullptr, size);
    if (r != 0) return r;
    titleValue.resize(size);
    r = FOwner.EncodeTitleValue(titleText, titleValue.data(), size);
    if (r != 0) return r;
    titleValue.resize(size);
  }
  std::vector<BYTE> altNames;
  // The current certificate's directory names are dropped for LUM locations and whenever aLUMKey
  // is set.
  r = BuildRegenAltNames(Cert, lum || Ident.aLUMKey, titleValue, lumValue, altNames);
  if (r != 0) return r;

  TCertExtensionsList list(20);
  // Wraps list.Add and traces the running count of extensions.
  auto add = [&](const char* OID, bool Critical, const std::vector<BYTE>& Value) {
    list.Add(OID, Critical, static_cast<DWORD>(Value.size()), Value.data(), false);
    SendCryptDebugText(Format(kTrace + u"AddOneExtension: pszObjId=%s, ExtCount=%d",
                              {OID, static_cast<int>(list.Extensions()->cExtension)}));
  };
  // Slot 0: the alternative names (left out when the iterator sits in the subject).
  if (Ident.aIteratorLocation == 0) add("2.5.29.17", false, altNames);

  // The subject key identifier is carried over. In CCERT mode a 22-byte value keeps its first two
  // bytes and gets 20 fresh random bytes after them, so the request does not repeat the old
  // identifier.
  if (PCERT_EXTENSION ski = FindCertExtension(Cert, "2.5.29.14")) {
    std::vector<BYTE> value(ski->Value.pbData, ski->Value.pbData + ski->Value.cbData);
    if (ccert && value.size() == 22) {
      r = FOwner.GetRandomFromMsDRV(value.data() + 2, 20);
      if (r != 0) return r;
    }
    add("2.5.29.14", ski->fCritical != 0, value);
  }
  {
    uint32_t size = 0;
    // Measures first; a size of 0 means no key-attributes extension is added, and that is traced
    // instead.
    r = FOwner.CreateKeyUsageExtension(containerName, IntText(Iterator), size, nullptr, P.aSecretKeyUsages, P.Period,
                                ValidTo, ValidFrom);
    if (r != 0) return r;
    if (size > 0) {
      std::vector<BYTE> value(size);
      r = FOwner.CreateKeyUsageExtension(containerName, IntText(Iterator), size, value.data(), P.aSecretKeyUsages,
                                         P.Period, ValidTo, ValidFrom);
      if (r != 0) return r;
      value.resize(size);
      add("2.5.29.2", false, value);
    } else {
      SendCryptDebugText(kTrace + u"NO OID_KEY_ATTRIBUTES");
    }
  }
  // Only CCERT requests carry the container-name value, the copied 1.3.6.1.4.1.3670.4.15 extension
  // when it is present, and the previous-certificate value. The iterator is forced to 0, and that
  // value reaches the key generator.
  if (ccert) {
    int32_t size = 0;
    r = FOwner.MakeContainerNameReqValue(containerName, nullptr, size);
    // The size query may answer kErrBufferTooSmall; any other error stops the build.
    if (r != 0 && r != kErrBufferTooSmall) return r;
    std::vector<BYTE> value(static_cast<size_t>(size));
    r = FOwner.MakeContainerNameReqValue(containerName, value.data(), size);
    if (r != 0) return r;
    value.resize(static_cast<size_t>(size));
    add("1.3.6.1.4.1.10244.4.3", false, value);
    Iterator = 0;
    if (PCERT_EXTENSION ext = FindCertExtension(Cert, "1.3.6.1.4.1.3670.4.15"))
      add("1.3.6.1.4.1.3670.4.15", ext->fCritical != 0,
          std::vector<BYTE>(ext->Value.pbData, ext->Value.pbData + ext->Value.cbData));
    size = 0;
    // Any first-call result up to 5 with a positive size counts as a size query. If the second
    // call fails, the extension is left out and no error is returned.
    if (FOwner.MakePreviousCertValue(Cert->pCertInfo, nullptr, size) <= 5 && size > 0) {
      std::vector<BYTE> prev(static_cast<size_t>(size));
      if (FOwner.MakePreviousCertValue(Cert->pCertInfo, prev.data(), size) == 0) {
        prev.resize(static_cast<size_t>(size));
        add("1.3.6.1.4.1.10244.4.6", false, prev);
      }
    }
  } else {
    SendCryptDebugText(kTrace + u"NO CCERT_CONTAINER_NAME_REQ_OID");
    SendCryptDebugText(kTrace + u"NO CCERT_PREVIOUS_CERT_OID");
  }
  // A generic measure-then-build: a size of zero adds nothing and succeeds, and the final resize
  // keeps the reported length.
  auto addBuilt = [&](const char* OID, bool Critical, auto&& Build) -> int32_t {
    uint32_t size = 0;
    int32_t br = Build(nullptr, size);
    if (br != 0) return br;
    if (size == 0) return 0;
    std::vector<BYTE> value(size);
    br = Build(value.data(), size);
    if (br != 0) return br;
    value.resize(size);
    add(OID, Critical, value);
    return 0;
  };
  if (!platform::Trim(P.aSecretKeyUsages).empty()) {
    // Key usage is marked critical.
    r = addBuilt("2.5.29.15", true,
                 [&](void* b, uint32_t& s) { return FOwner.CreateSecretKUExtension(P.aSecretKeyUsages, b, s); });
    if (r != 0) return r;
  }
  if (!platform::Trim(P.aSMIMECapabilities).empty()) {
    r = addBuilt("1.2.840.113549.1.9.15", false, [&](void* b, uint32_t& s) {
      return FOwner.CreateSMIMECapabilitiesExtension(P.aSMIMECapabilities, b, s);
    });
    if (r != 0) return r;
  }
  if (!platform::Trim(P.aCertificateTemplate).empty()) {
    bool critical = false;
    uint32_t size = 0;
    // The template builder also decides whether its extension is critical.
    r = FOwner.CreateCertTemplateExtension(P.aCertificateTemplate, critical, size, nullptr);
    if (r != 0) return r;
    std::vector<BYTE> value(size);
    r = FOwner.CreateCertTemplateExtension(P.aCertificateTemplate, critical, size, value.data());
    if (r != 0) return r;
    value.resize(size);
    add("1.3.6.1.4.1.311.21.7", critical, value);
  }

  std::vector<CRYPT_ATTRIBUTE> attributes;
  std::vector<BYTE> ekuAttr;
  CRYPT_ATTR_BLOB ekuBlob{};
  if (!platform::Trim(P.aKeyUsageOIDs).empty()) {
    // Outside CCERT the usage OIDs go into a separate request attribute, added further below. In
    // CCERT mode they become an extension in list, which has to happen before list is encoded.
    if (!ccert) {
      SendCryptDebugText(kTrace + u"write KeyUsageOIDs=" + P.aKeyUsageOIDs + u" OID_CRYPTO_PRO_EXTENSION");
      uint32_t size = 0;
      r = FOwner.CreateEKUExtensionsValue(P.aKeyUsageOIDs, nullptr, size);
      if (r != 0) return r;
      ekuAttr.resize(size);
      r = FOwner.CreateEKUExtensionsValue(P.aKeyUsageOIDs, ekuAttr.data(), size);
      if (r != 0) return r;
      // ekuBlob points into ekuAttr, which stays alive until InternalKeyGen returns.
      ekuBlob = {size, ekuAttr.data()};
    } else {
      SendCryptDebugText(kTrace + u"write KeyUsageOIDs=" + P.aKeyUsageOIDs + u" OID_ENHANCED_KEY_USAGE");
      r = FOwner.AddEKUExtension(list, P.aKeyUsageOIDs);
      if (r != 0) return r;
    }
  }

  DWORD extSize = 0;
  // All extensions are in list by now; it is measured and then encoded.
  r = list.Encode(nullptr, extSize);
  if (r != 0) return r;
  std::vector<BYTE> extValue(extSize);
  r = list.Encode(extValue.data(), extSize);
  if (r != 0) return r;
  SendCryptDebugText(Format(kTrace + u"encode  Extensions cExtension=%d",
                            {static_cast<int>(list.Extensions()->cExtension)}));
  // The second blob stays empty and unused unless RSA usage OIDs are given. In that case cValue
  // becomes 2 and the extension-request attribute carries both values.
  CRYPT_ATTR_BLOB extBlobs[2] = {{extSize, extValue.data()}, {}};
  CRYPT_ATTRIBUTE extAttr{const_cast<LPSTR>("1.2.840.113549.1.9.14"), 1, extBlobs};
  std::vector<BYTE> rsaEku;
  if (!platform::Trim(P.aRSAKeyUsageOIDs).empty()) {
    uint32_t size = 0;
    r = FOwner.CreateEKUExtensionsValue(P.aRSAKeyUsageOIDs, nullptr, size);
    if (r != 0) return r;
    rsaEku.resize(size);
    r = FOwner.CreateEKUExtensionsValue(P.aRSAKeyUsageOIDs, rsaEku.data(), size);
    if (r != 0) return r;
    extBlobs[1] = {size, rsaEku.data()};
    extAttr.cValue = 2;
    SendCryptDebugText(Format(kTrace + u"RSAKeyUsageAttribLen %d", {static_cast<int>(size)}));
  }
  // extAttr is copied into the vector, but its blob pointer still points at extBlobs and at the
  // byte vectors on this frame.
  attributes.push_back(extAttr);
  // cbData is nonzero only when the usage attribute was built above outside CCERT.
  if (ekuBlob.cbData) attributes.push_back({const_cast<LPSTR>("1.3.6.1.4.1.311.2.1.14"), 1, &ekuBlob});

  // A null algorithm OID becomes an empty string before the key spec is chosen.
  String algOID = Utf8ToString(Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                   ? Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                   : "");
  const uint32_t keySpec = FOwner.GetKeySpecByAlgOID(algOID);
  // hSignProv is 0 outside CCERT. Both the encoded attributes and the raw extension list are
  // passed on.
  return FOwner.InternalKeyGen(hSignProv, keySpec, keysOnDisk, diskDir, containerName, IntText(Iterator), cbSubject,
                        pbSubject, static_cast<uint32_t>(attributes.size()), attributes.data(), list.Extensions(), P,
                        ValidFrom, ValidTo, Request, Report);
}

int32_t TRemoteKeyGen::InternalGenerateNewKeysForTumarUser(const String& aNewUID, PCCERT_CONTEXT Cert,
                                                              String& Report, AnsiString& Request,
                                                              uint32_t cbSubject, const void* pbSubject,
                                                              const FILETIME& ValidTo, const FILETIME& ValidFrom,
                                                              const TPubKeyIdentifiers& Ident,
                                                              TKeyGenParameters& P, int32_t Iterator) {
  (void)aNewUID;
  const String& location = Ident.aContainerNameLocation;
  String containerName;
  int32_t r = 0;
  // Computed once, because it also picks the title text below.
  const bool title = StartsWithKeyword(location, u"TITLE");
  if (title) {
    String cn;
    FOwner.GetUIDFromCertContext(Cert, u"2.5.4.3", cn);
    containerName = MakeTranslitFileName(cn);
    Iterator = 0;
  } else if (location == u"CCERT") {
    r = FOwner.GetRandom16ContainerName(containerName);
    if (r != 0) return r;
  } else if (UpperCaseText(location.substr(0, 11)) == u"FIXED_NAME:") {
    containerName = location.substr(11);
  } else {
    GetAttribFromEncodedSubject(static_cast<const BYTE*>(pbSubject), cbSubject, StringToUtf8(location),
                                containerName);
  }
  if (containerName.empty()) return kErrBadContainerNameLocation;

  std::vector<BYTE> titleValue;
  {
    uint32_t size = 0;
    // The title entry carries the container name for TITLE and the iterator's decimal text
    // otherwise.
    const String text = title ? containerName : IntText(Iterator);
    r = FOwner.EncodeTitleValue(text, nullptr, size);
    if (r != 0) return r;
    titleValue.resize(size);
    r = FOwner.EncodeTitleValue(text, titleValue.data(), size);
    if (r != 0) return r;
    titleValue.resize(size);
  }
  std::vector<BYTE> altNames;
  // On this path no directory names are dropped and no LUM entry is made.
  r = BuildRegenAltNames(Cert, false, titleValue, {}, altNames);
  if (r != 0) return r;
  TCertExtensionsList list(20);
  // The alternative names are always added here, whatever aIteratorLocation says.
  list.Add("2.5.29.17", false, static_cast<DWORD>(altNames.size()), altNames.data(), false);
  if (PCERT_EXTENSION ski = FindCertExtension(Cert, "2.5.29.14"))
    list.Add("2.5.29.14", ski->fCritical != 0, ski->Value.cbData, ski->Value.pbData, false);
  uint32_t size = 0;
  r = FOwner.CreateKeyUsageExtension(containerName, IntText(Iterator), size, nullptr, P.aSecretKeyUsages, P.Period,
                                     ValidTo, ValidFrom);
  if (r != 0) return r;
  if (size > 0) {
    std::vector<BYTE> value(size);
    r = FOwner.CreateKeyUsageExtension(containerName, IntText(Iterator), size, value.data(), P.aSecretKeyUsages,
                                       P.Period, ValidTo, ValidFrom);
    if (r != 0) return r;
    list.Add("2.5.29.2", false, size, value.data(), false);
  }
  if (!platform::Trim(P.aSecretKeyUsages).empty()) {
    size = 0;
    r = FOwner.CreateSecretKUExtension(P.aSecretKeyUsages, nullptr, size);
    if (r != 0) return r;
    std::vector<BYTE> value(size);
    r = FOwner.CreateSecretKUExtension(P.aSecretKeyUsages, value.data(), size);
    if (r != 0) return r;
    list.Add("2.5.29.15", true, size, value.data(), false);
  }
  std::vector<BYTE> enroll;
  if (!platform::Trim(P.aEnrollCertType).empty()) {
    // The enrolment type as a BMP-string name value.
    CERT_NAME_VALUE value{};
    value.dwValueType = w::CERT_RDN_BMP_STRING;
    // The length is in bytes, two for each char16_t unit. Example: "User" gives cbData 8.
    value.Value = {static_cast<DWORD>(P.aEnrollCertType.size() * 2),
                   reinterpret_cast<BYTE*>(const_cast<char16_t*>(P.aEnrollCertType.data()))};
    DWORD n = 0;
    if (!FCryptEncodeObject(kEncoding, NumberedType(kUnicodeAnyString), &value, nullptr, &n))
      return RecordCapiError(u"InternalGenerateNewKeysForTumarUser - CryptEncodeObject", kErrCapiZeroError);
    enroll.resize(n);
    if (!FCryptEncodeObject(kEncoding, NumberedType(kUnicodeAnyString), &value, enroll.data(), &n))
      return RecordCapiError(u"InternalGenerateNewKeysForTumarUser - CryptEncodeObject", kErrCapiZeroError);
    // n is the length the second encode reported.
    list.Add("1.3.6.1.4.1.311.20.2", true, n, enroll.data(), false);
  }
  DWORD extSize = 0;
  r = list.Encode(nullptr, extSize);
  if (r != 0) return r;
  std::vector<BYTE> extValue(extSize);
  r = list.Encode(extValue.data(), extSize);
  if (r != 0) return r;
  CRYPT_ATTR_BLOB extBlob{extSize, extValue.data()};
  // extBlob and ekuBlob point into extValue and eku, which live until InternalKeyGen returns.
  std::vector<CRYPT_ATTRIBUTE> attributes{{const_cast<LPSTR>("1.2.840.113549.1.9.14"), 1, &extBlob}};
  std::vector<BYTE> eku;
  CRYPT_ATTR_BLOB ekuBlob{};
  if (!platform::Trim(P.aKeyUsageOIDs).empty()) {
    size = 0;
    r = FOwner.CreateEKUExtensionsValue(P.aKeyUsageOIDs, nullptr, size);
    if (r != 0) return r;
    eku.resize(size);
    r = FOwner.CreateEKUExtensionsValue(P.aKeyUsageOIDs, eku.data(), size);
    if (r != 0) return r;
    ekuBlob = {size, eku.data()};
    attributes.push_back({const_cast<LPSTR>("1.3.6.1.4.1.311.2.1.14"), 1, &ekuBlob});
  }
  const String algOID = Utf8ToString(Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                         ? Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                         : "");
  return FOwner.InternalKeyGen(0, FOwner.GetKeySpecByAlgOID(algOID), false, String(), u"profile://" + containerName,
                        IntText(Iterator), cbSubject, pbSubject, static_cast<uint32_t>(attributes.size()),
                        attributes.data(), nullptr, P, ValidFrom, ValidTo, Request, Report);
}

int32_t TRemoteKeyGen::InternalGenerateNewKeysForAvestUser(const String& aNewUID, PCCERT_CONTEXT Cert,
                                                              AnsiString& Request, uint32_t cbSubject,
                                                              const void* pbSubject, const FILETIME& ValidTo,
                                                              const FILETIME& ValidFrom,
                                                              const TPubKeyIdentifiers& Ident,
                                                              TKeyGenParameters& P, int32_t Iterator) {
  (void)aNewUID;
  const String& location = Ident.aContainerNameLocation;
  String containerName;
  // The container-name rules follow the other paths but have no DISK: or LUM_NAME branch.
  if (StartsWithKeyword(location, u"TITLE")) {
    String cn;
    FOwner.GetUIDFromCertContext(Cert, u"2.5.4.3", cn);
    containerName = MakeTranslitFileName(cn);
    Iterator = 0;
  } else if (location == u"CCERT") {
    const int32_t r = FOwner.GetRandom16ContainerName(containerName);
    if (r != 0) return r;
  } else if (StartsWithKeyword(location, u"FIXED_NAME:")) {
    containerName = location.substr(11);
  } else {
    GetAttribFromEncodedSubject(static_cast<const BYTE*>(pbSubject), cbSubject, StringToUtf8(location),
                                containerName);
  }
  if (containerName.empty()) return kErrBadContainerNameLocation;
  const String algOID = Utf8ToString(Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                         ? Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                         : "");
  // The location text goes along with the container name, and GenerateNewKeysAvest builds the
  // request; no report string is filled on this path.
  return FOwner.GenerateNewKeysAvest(P, FOwner.GetKeySpecByAlgOID(algOID), Iterator, location.c_str(), pbSubject,
                                     cbSubject, containerName, ValidFrom, ValidTo, Request);
}

// ---- the issued certificate ------------------------------------------------

int32_t TRemoteKeyGen::CheckNewKeyReady(const void* CertBuffer, int32_t CertBufferSize,
                                           const TPubKeyIdentifiers& Ident, bool bInstallCert) {
  TCertHolder cert;
  // The buffer is decoded into a context held by cert, which is freed on every return.
  int32_t r = CreateCertContextByBuffer(CertBuffer, static_cast<DWORD>(CertBufferSize), cert.Cert);
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.CheckNewKeyReady - CreateCertContextByBuffer %d", {r}));
  if (r != 0) return r;
  {
    // The chain check runs on the stores of the configured folders. They are loaded here
    // when nothing loaded them yet (a Finish in a new session): Finish rewrites the
    // folders from these stores, and stores never loaded would empty them.
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    // Loading the stores and the chain check run under the same lock, so no other thread changes
    // the stores between the two steps.
    r = FOwner.InitPublicKeyObjects(Ident, false);
    if (r == 0) r = FOwner.VerifyCertIfNeeded(cert.Cert, Ident);
  }
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.CheckNewKeyReady - CheckCertValidity %d", {r}));
  if (r != 0) return r;
  String containerName, diskDir;
  r = FOwner.GetContainerNameFromCert(cert.Cert, Ident, true, containerName, diskDir);
  // An error that still came with a container name goes on; only an error with no name stops here.
  if (r != 0 && containerName.empty()) return r;
  HCRYPTPROV hProv = 0;
  uint32_t keySpec = 0;
  r = FOwner.AcquireContextForSign(cert.Cert, Ident.aContainerNameLocation, diskDir, containerName, hProv, keySpec,
                                   false, bInstallCert);
  // A key mismatch is reported with the code kept for a new certificate.
  if (r == kErrCertKeyMismatch) return kErrNewCertKeyMismatch;
  if (r != 0) return r;
  // Providers outside IsAvestProviderType get the issued certificate written onto the key in the
  // container.
  if (!FOwner.IsAvestProviderType(FOwner.ProviderType())) {
    HCRYPTKEY hKey = 0;
    if (!FCryptGetUserKey(hProv, keySpec, &hKey)) {
      r = RecordCapiError(u"CheckNewKeyReady - FCryptGetUserKey", kErrCapiZeroError);
    } else {
      if (!FCryptSetKeyParam(hKey, w::KP_CERTIFICATE, cert.Cert->pbCertEncoded, 0))
        r = RecordCapiError(u"CheckNewKeyReady - FCryptSetKeyParam", kErrCapiZeroError);
      // A destroy failure is recorded only when no earlier step failed, so the first error wins.
      if (!FCryptDestroyKey(hKey) && r == 0) r = RecordCapiError(u"CheckNewKeyReady - FCryptDestroyKey", kErrCapiZeroError);
    }
  }
  // The context is released on every path after it was acquired, errors included.
  FOwner.CashCryptReleaseContext(hProv);
  return r;
}

int32_t TRemoteKeyGen::RemoteGenerateCreateLocalStore(const TPubKeyIdentifiers& Ident) {
  TCertHolder cert;
  // The current certificate must be found first.
  int32_t r = FOwner.GetPublicKeyObjects(Ident, String(), cert.Cert, true);
  if (r != 0) return r;
  TSignCertParam sign;
  sign.aSignCert = cert.Cert;
  bool loaded = false;
  // Sign parameters are set up for the current certificate with the owner's last request and load
  // values and released at once with false; the setup's result is returned.
  r = FOwner.InitSignParam(Ident, FOwner.LastReq, FOwner.LastLoad, false, sign, loaded, false, false, 0);
  FOwner.ReleaseSignParam(sign, loaded, false);
  return r;
}

}  // namespace korvel::signcore
