// Key generation: the naming of new key containers, the reader set-up around a generation
// and the generation itself, which hands back the certificate request of the new key, and
// the key-generation parameter lines of a certificate.
#include "engine/wrapper/KeyGeneration.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnFiles.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/CapiCertReport.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/binding/capi_lib.h"
#include "engine/binding/CapiSCard.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// Holds the optional clock hook; an atomic pointer lets SetKeyGenClock and KeyGenNow run on
// different threads without a data race on the pointer itself.
std::atomic<TKeyGenClock> gClock{nullptr};

// CryptoAPI takes its predefined structure types, such as X509_UNICODE_NAME, as small integers
// cast to LPCSTR instead of OID strings; this cast does that conversion.
LPCSTR NumberedType(uintptr_t Type) { return reinterpret_cast<LPCSTR>(Type); }

String IntText(long long v) { return Utf8ToString(std::to_string(v)); }

// FILETIME counts 100-ns ticks from 1601-01-01 and Unix time counts seconds from 1970-01-01, which
// are 11644473600 seconds apart. For Seconds = 0, ticks = 11644473600 * 10^7 = 116444736000000000,
// split into the low and high 32-bit halves.
FILETIME UnixToFileTime(int64_t Seconds) {
  const uint64_t ticks = static_cast<uint64_t>(Seconds + 11644473600LL) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

// A null Clock puts KeyGenNow back on std::time.
void SetKeyGenClock(TKeyGenClock Clock) { gClock.store(Clock); }

std::time_t KeyGenNow() {
  const TKeyGenClock c = gClock.load();
  // Every validity period and common-name time stamp in this file comes from here, so a set clock
  // fixes all of them together.
  return c ? c() : std::time(nullptr);
}

// ---- container names --------------------------------------------------------------------

int32_t TKeyGeneration::GetRandom16ContainerName(String& Name) {
  // Name is cleared first so that a failed random call leaves it empty.
  Name.clear();
  uint8_t bytes[16] = {};
  if (!FCryptGenRandom || !FCryptGenRandom(FOwner.ProviderHandle(), sizeof bytes, bytes))
    return RecordCapiError(u"GetRandom16ContainerName - FCryptGenRandom", kErrCapiZeroError);
  for (uint8_t b : bytes) {
    // This maps each byte 0..255 onto 0..35. With d = (b*36)>>8, b = 71 gives 9 ('9') and b = 72
    // gives 10 ('A'). b = 100 gives 3600>>8 = 14, which is 'E', and b = 255 gives 35, which is
    // 'Z'. The result is 16 characters drawn from 0-9 and A-Z.
    const int d = (b * 36) >> 8;
    Name += static_cast<char16_t>(b <= 71 ? u'0' + d : u'A' + d - 10);
  }
  return 0;
}

int32_t TKeyGeneration::GetFreeContainerNameIterator(const TKeyGenParameters& P,
                                                     const char16_t* aContainerNameLocation) {
  // Only provider types 75, 80 and 81 are numbered. Every other type gets 0, so the caller uses
  // the base name as it is.
  if (FOwner.ProviderType() != 75 && FOwner.ProviderType() != 80 && FOwner.ProviderType() != 81) return 0;
  const String location = aContainerNameLocation ? String(aContainerNameLocation) : String();
  uint32_t size = 0;
  // This is the usual two-pass call: the first pass with a null buffer only sets size, and the
  // second pass fills the vector. A failure in either pass only writes a trace and returns 0, the
  // same value as "name free".
  if (CreateEncodedSubjectFromParams(P, u"0", size, nullptr) != 0) {
    String text;
    GetSystemErrorText(GetCAPILastError(), text);
    SendCryptDebugText(u"GetFreeContainerNameIterator.FCreateEncodedSubject (len) - System Last Error message: " + text);
    return 0;
  }
  std::vector<BYTE> subject(size);
  if (CreateEncodedSubjectFromParams(P, u"0", size, subject.data()) != 0) {
    String text;
    GetSystemErrorText(GetCAPILastError(), text);
    SendCryptDebugText(u"GetFreeContainerNameIterator.FCreateEncodedSubject - System Last Error message: " + text);
    return 0;
  }
  String base;
  // The base name is chosen the same way GenerateNewKeys picks a container name from the location
  // keyword, so the number found here matches the name that generation will try.
  if (location == u"TITLE" || location == u"ZEL_SN") {
    base = MakeTranslitFileName(P.CN);
  } else if (UpperCaseText(location) == u"CCERT") {
    // CCERT gives a fresh random name, which is rarely already in the list, so the result is then
    // normally 0.
    if (GetRandom16ContainerName(base) != 0) return 0;
  } else if (StartsWithKeyword(location, u"FIXED_NAME:")) {
    // This cuts off the 11 characters of "FIXED_NAME:" and keeps the rest as the fixed base.
    base = location.substr(11);
  } else {
    // Any other location is read as an attribute OID of the encoded subject. An attribute that is
    // missing leaves base empty.
    GetAttribFromEncodedSubject(subject.data(), size, StringToUtf8(location), base);
  }
  SendCryptDebugText(u"GetFreeContainerNameIterator - lookup for ContainerName=" + base);
  TStringList list;
  if (GetContainerNamesList(list, nullptr, 0) != 0) return 0;
  // A base name that is not in the container list needs no number, so 0 is returned.
  if (list.IndexOf(base) < 0) return 0;
  // The loop finds the first number n for which "base n" is free. For example, with "Key" and "Key
  // 1" taken, it returns 2.
  for (int32_t n = 1; n < INT32_MAX; ++n)
    if (list.IndexOf(base + u" " + IntText(n)) < 0) return n;
  return 0;
}

int32_t TKeyGeneration::GetFreeContainerNameIteratorInThread(const TKeyGenParameters& P,
                                                             const char16_t* aContainerNameLocation) {
  int32_t result = 0;
  // The lookup runs through the owner's RunWorker. The lambda stores its answer in the local
  // result by reference.
  FOwner.RunWorker([&] { result = GetFreeContainerNameIterator(P, aContainerNameLocation); });
  return result;
}

// ---- readers ----------------------------------------------------------------------------

int32_t TKeyGeneration::FindSafeTouchReader(AnsiString& ReaderName) {
  ReaderName.clear();
  TQnANSIStringList readers;
  if (!SCardFillReaders(readers)) return kErrReaderList;
  // The match is a case-insensitive substring test, so a reader name that carries extra text
  // around this label still matches.
  const String wanted = UpperCaseText(u"SAFETECH SafeTouch");
  for (int32_t i = 0; i < readers.Count(); ++i) {
    const AnsiString name = readers.Strings(i);
    SendCryptDebugText(u"FindSafeTouchReader - Reader " + Utf8ToString(name));
    if (UpperCaseText(Utf8ToString(name)).find(wanted) != String::npos) {
      // The first matching reader in list order wins; any later match is ignored.
      ReaderName = name;
      return 0;
    }
  }
  return kErrSafeTouchNotFound;
}

int32_t TKeyGeneration::StartSetupReadersOnKeyGen(const TKeyGenParameters& P, bool& bChanged,
                                                  String& ContainerName) {
  bChanged = false;
  // Nothing is set up unless hardware digest is requested, and provider type 25 is skipped.
  // bChanged stays false in both cases, so FinishSetupReadersOnKeyGen does nothing.
  if (P.UseHardwareDigest == 0 || FOwner.ProviderType() == 25) return 0;
  AnsiString reader;
  int32_t r = FindSafeTouchReader(reader);
  if (r != 0) return r;
  HCRYPTPROV hProv = 0;
  // A CRYPT_VERIFYCONTEXT context needs no key container. It is used here only to read and write
  // provider parameters.
  if (!FCryptAcquireContextW(&hProv, nullptr, FOwner.ProviderNameOrNil(), FOwner.ProviderType(),
                             w::CRYPT_VERIFYCONTEXT))
    return RecordCapiError(u"StartSetupReadersOnKeyGen - FCryptAcquireContext", kErrCapiZeroError);
  // The carrier types of this generation only: each generation reads its own copy.
  uint8_t carrier[8] = {};
  DWORD len = sizeof carrier;
  // Only whether parameter 217 can be read matters here; the bytes read into carrier are not used.
  // On success, bChanged is set before the write, so a failed write is still undone later by
  // FinishSetupReadersOnKeyGen.
  if (FCryptGetProvParam(hProv, 217, carrier, &len, 0)) {
    bChanged = true;
    const uint32_t values[2] = {2, 1};
    if (!FCryptSetProvParam(hProv, 217, reinterpret_cast<const BYTE*>(values), 0))
      r = RecordCapiError(u"StartSetupReadersOnKeyGen - FCryptSetProvParam", kErrCapiZeroError);
  } else {
    String text;
    GetSystemErrorText(GetCAPILastError(), text);
    // When the provider does not support parameter 217, the reader is picked through the name
    // instead: ContainerName becomes "\\.\<reader>\<name>".
    ContainerName = u"\\\\.\\" + Utf8ToString(reader) + u"\\" + ContainerName;
    SendCryptDebugText(u"StartSetupReadersOnKeyGen - FCryptGetProvParam not support PP_CARRIER_TYPES " + text);
  }
  FCryptReleaseContext(hProv, 0);
  return r;
}

int32_t TKeyGeneration::FinishSetupReadersOnKeyGen(bool bChanged) {
  // This only runs when Start changed parameter 217. It then writes {7, 3} into that parameter
  // through a new verify context.
  if (!bChanged) return 0;
  HCRYPTPROV hProv = 0;
  if (!FCryptAcquireContextW(&hProv, nullptr, FOwner.ProviderNameOrNil(), FOwner.ProviderType(),
                             w::CRYPT_VERIFYCONTEXT))
    return RecordCapiError(u"FinishSetupReadersOnKeyGen - FCryptAcquireContext", kErrCapiZeroError);
  int32_t r = 0;
  const uint32_t values[2] = {7, 3};
  if (!FCryptSetProvParam(hProv, 217, reinterpret_cast<const BYTE*>(values), 0))
    r = RecordCapiError(u"FinishSetupReadersOnKeyGen - FCryptSetProvParam", kErrCapiZeroError);
  FCryptReleaseContext(hProv, 0);
  return r;
}

// ---- the generation ---------------------------------------------------------------------

int32_t TKeyGeneration::InternalKeyGen(HCRYPTPROV hSignProv, uint32_t dwKeySpec, bool bKeysOnDisk,
                                       const String& DiskDir, const String& ContainerName,
                                       const String& IteratorStr, uint32_t cbSubject, const void* pbSubject,
                                       uint32_t cAttribute, CRYPT_ATTRIBUTE* rgAttribute,
                                       TCERT_EXTENSIONS* pExtensions, TKeyGenParameters& P,
                                       const FILETIME& ValidFrom, const FILETIME& ValidTo, AnsiString& Request,
                                       String& Report) {
  Report.clear();
  // The length rules below depend on the provider type. Types 1 and 12 accept any KeyLength, type
  // 72 accepts only 3072, 3584 or 4096, and every other type accepts only 512 or 1024.
  if (ContainerName.empty()) return kErrNoContainerNameParam;
  const uint32_t len = P.KeyLength;
  bool lengthOk;
  if (FOwner.ProviderType() == 1 || FOwner.ProviderType() == 12) lengthOk = true;
  else if (FOwner.ProviderType() == 72) lengthOk = len == 3072 || len == 3584 || len == 4096;
  else lengthOk = len == 512 || len == 1024;
  if (!lengthOk) return kErrBadKeyLength;

  String fullName;
  try {
    // MakeContainerName signals a bad name by throwing, and that is turned into kErrBadUID before
    // any reader or container is touched.
    MakeContainerName(ContainerName, IteratorStr, fullName, bKeysOnDisk);
  } catch (...) {
    return kErrBadUID;
  }
  bool bChanged = false;
  // The reader set-up can rewrite fullName into a reader path, so every later acquire and delete
  // uses the rewritten name.
  int32_t result = StartSetupReadersOnKeyGen(P, bChanged, fullName);
  if (result != 0) return result;
  SendCryptDebugText(u"InternalKeyGen -ContainerName=" + fullName);

  HCRYPTPROV hProv = 0;
  HCRYPTKEY hKey = 0;
  bool created = false;    // the container was made here
  bool generated = false;  // a key was made in it
  // This is a do-while(false) block: each break skips to the single cleanup below, which releases
  // handles, deletes containers and undoes the reader set-up. The early returns above it come
  // before anything that needs undoing.
  do {
    // The user sees the subject before anything is created.
    String nameText;
    if (pbSubject && cbSubject) {
      const CERT_NAME_BLOB blob{cbSubject, static_cast<BYTE*>(const_cast<void*>(pbSubject))};
      nameText = NameBlobText(blob, w::CERT_X500_NAME_STR);
    }
    // A nonzero answer from ShowInfo cancels the generation before any container exists. In that
    // case the cleanup has nothing to delete.
    if (ShowInfo(1, nameText.c_str()) != 0) {
      result = kErrCancelled;
      break;
    }
    // CRYPT_NEWKEYSET fails if a container with this name already exists, so an existing key is
    // never reused or overwritten.
    if (!FCryptAcquireContextW(&hProv, fullName.c_str(), FOwner.ProviderNameOrNil(), FOwner.ProviderType(),
                               w::CRYPT_NEWKEYSET)) {
      hProv = 0;
      result = RecordCapiError(u"InternalKeyGen - CryptAcquireContext", kErrCapiZeroError);
      break;
    }
    created = true;
    result =
        FOwner.CheckSecretKeyDeviceID(hProv, FOwner.ProviderName(), true, P.TokenErrorCode, P.TokenID, AnsiString());
    // A token serial that cannot be read is tolerated. Any other device-check error stops the
    // generation.
    if (result == kErrTokenSerialRead) result = 0;
    if (result != 0) break;
    if (P.UseHardwareDigest != 0) {
      result = FOwner.CheckSignerKeyReader(hProv);
      if (result != 0) break;
    }
    // CryptGenKey reads the key size from the upper 16 bits of its flags. For example, 1024 << 16
    // = 0x04000000.
    uint32_t flags = len << 16;
    // Disk keys must be exportable, because ExportKeysInDir later writes them out of the
    // container.
    if (P.MakeExportableKey || bKeysOnDisk) flags |= w::CRYPT_EXPORTABLE;
    if (FOwner.NeedWorkerThread()) {
      // Token providers get the key made in a second context and written into the token.
      result = FOwner.GenerateKeyAndWriteItInContext(hProv, dwKeySpec, hKey, flags);
      if (result != 0) break;
    } else if (!FCryptGenKey(hProv, dwKeySpec, flags, &hKey)) {
      hKey = 0;
      result = RecordCapiError(u"InternalKeyGen - CryptGenKey", kErrCapiZeroError);
      break;
    }
    generated = true;
    if (FOwner.ProviderType() == 25 && !FCryptSetKeyParam(hKey, 67, nullptr, 0)) {
      result = RecordCapiError(u"InternalKeyGen - FCryptSetKeyParam", kErrCapiZeroError);
      break;
    }
    std::vector<CRYPT_ATTRIBUTE> attributes(rgAttribute, rgAttribute + cAttribute);
    std::vector<BYTE> proof, proofExtensions;
    CRYPT_ATTR_BLOB proofBlob{};
    if (hSignProv) {
      // The proof of possession of a regenerated key: the extension list gets one more entry.
      constexpr DWORD kMaxExtensions = 10;
      // The ten-extension limit keeps the original list plus the proof entry within the 11 slots
      // of withProof.
      const DWORD count = pExtensions ? pExtensions->cExtension : 0;
      if (count > kMaxExtensions) {
        SendCryptDebugText(Format(u"Maximum of %d extensions limit exceed (need %d)",
                                  {static_cast<int>(kMaxExtensions), static_cast<int>(count)}));
        result = kErrBufferTooSmall;
        break;
      }
      // The current key signs the new key's public key: the proof goes into the extensions,
      // which become the first request attribute.
      int32_t proofSize = 0;
      result = FOwner.CalculateHashForCCERT(hSignProv, hProv, dwKeySpec, nullptr, proofSize);
      if (result != 0) break;
      // The second call can report a smaller size than the first, so proof is trimmed to the size
      // actually written.
      proof.resize(static_cast<size_t>(proofSize));
      result = FOwner.CalculateHashForCCERT(hSignProv, hProv, dwKeySpec, proof.data(), proofSize);
      if (result != 0) break;
      // The second resize trims any unused tail from the buffer.
      proof.resize(static_cast<size_t>(proofSize));
      TCertExtensionsList withProof(static_cast<int>(kMaxExtensions) + 1);
      for (DWORD i = 0; i < count; ++i) withProof.Add(pExtensions->rgExtension[i], false);
      // The proof is added as a non-critical extension after all the caller's extensions.
      withProof.Add("1.3.6.1.4.1.10244.4.12", false, static_cast<DWORD>(proof.size()), proof.data(), false);
      DWORD size = 0;
      result = withProof.Encode(nullptr, size);
      if (result != 0) break;
      proofExtensions.resize(size);
      result = withProof.Encode(proofExtensions.data(), size);
      if (result != 0) break;
      // proofExtensions and proofBlob live to the end of this loop body. The attribute points into
      // them, and the request is built before they go out of scope.
      proofBlob = {size, proofExtensions.data()};
      const CRYPT_ATTRIBUTE first{const_cast<LPSTR>("1.2.840.113549.1.9.14"), 1, &proofBlob};
      // If the caller's first attribute is already the PKCS#9 extension request, it is replaced by
      // the list with the proof. Otherwise the proof list is put in front, so there is never more
      // than one leading extension-request attribute.
      if (!attributes.empty() && attributes[0].pszObjId &&
          std::strcmp(attributes[0].pszObjId, "1.2.840.113549.1.9.14") == 0)
        attributes[0] = first;
      else
        attributes.insert(attributes.begin(), first);
    }
    // This builds the signed request of the new key with the full attribute list. Request receives
    // the result.
    result = FCreateCertRequestString(hProv, dwKeySpec, IteratorStr, pbSubject, cbSubject,
                                      static_cast<uint32_t>(attributes.size()), attributes.data(),
                                      StringToUtf8(P.RequestType), P.UseHardwareDigest, Request);
    SendCryptDebugText(Format(u"FCreateCertRequest %d", {result}));
    if (result != 0) break;

    // The report: name lines, then the key lines.
    static const struct {
      const char* Key;
      const char* OID;
    } kLines[] = {{"CN=", "2.5.4.3"},  {"C=", "2.5.4.6"},   {"S=", "2.5.4.8"},
                  {"L=", "2.5.4.7"},   {"O=", "2.5.4.10"},  {"OU=", "2.5.4.11"},
                  {"E=", "1.2.840.113549.1.9.1"}};
    String names, cn;
    // The report lists the name lines in the fixed order CN, C, S, L, O, OU, E. A line is still
    // written when its attribute is missing, just with an empty value. The CN value is kept aside
    // to name exported disk keys.
    for (const auto& line : kLines) {
      String value;
      GetAttribFromEncodedSubject(static_cast<const BYTE*>(pbSubject), cbSubject, line.OID, value);
      if (std::strcmp(line.OID, "2.5.4.3") == 0) cn = value;
      names += S(line.Key) + value + u"\r\n";
    }
    uint32_t keySize = 0, spec = dwKeySpec;
    String algOID, algParams;
    String keyLines;
    // The public key is read in two passes: first for the size, then for the bits.
    int32_t kr = FOwner.GetPublicKeyFromPrivateKeyEx(hProv, spec, nullptr, keySize, algOID, algParams, AnsiString());
    std::vector<BYTE> keyBits;
    if (kr == 0) {
      keyBits.resize(keySize);
      kr = FOwner.GetPublicKeyFromPrivateKeyEx(hProv, spec, keyBits.data(), keySize, algOID, algParams,
                                               AnsiString());
    }
    // For disk keys, the key is exported under its public-key thumbprint. Any failure in reading
    // the key, taking the thumbprint or exporting becomes the result. For other keys, a failed key
    // read only leaves Report empty.
    if (kr == 0 && bKeysOnDisk) {
      AnsiString id;
      kr = FOwner.GetPkeyThmbPrint(keyBits.data(), keySize, id);
      if (kr == 0) kr = FOwner.ExportKeysInDir(hProv, hKey, true, false, cn, Utf8ToString(id), DiskDir);
      if (kr != 0) result = kr;
    }
    if (result != 0) break;
    if (kr == 0) {
      GetPublicKeyReportText(keyBits.data(), keySize, algOID, keyLines, ValidTo, ValidFrom, algParams);
      Report = names + keyLines;
    }
  } while (false);

  // The key handle is destroyed before the context is released, because the key depends on that
  // context.
  if (hKey) FCryptDestroyKey(hKey);
  if (hProv) FCryptReleaseContext(hProv, 0);
  // A generated key stays only on success and never for disk keys (they live in their
  // files); a container made here and left empty blocks later tries, so it goes too.
  if ((generated && (result != 0 || bKeysOnDisk)) || (created && !generated)) {
    HCRYPTPROV gone = 0;
    FCryptAcquireContextW(&gone, fullName.c_str(), FOwner.ProviderNameOrNil(), FOwner.ProviderType(),
                          w::CRYPT_DELETEKEYSET);
  }
  // Parameter 217 is written back on every path that reaches this point, successful or not.
  FinishSetupReadersOnKeyGen(bChanged);
  if (result == 0) SendCryptDebugText(u"InternalKeyGen - finish OK");
  return result;
}

int32_t TKeyGeneration::GenerateNewKeysAvest(TKeyGenParameters& P, uint32_t dwKeySpec, int32_t DeviceSerialNumber,
                                             const char16_t* aContainerNameLocation, const void* pbNameEncoded,
                                             uint32_t cbNameEncoded, const String& aUserUID,
                                             const FILETIME& ValidFrom, const FILETIME& ValidTo,
                                             AnsiString& RequestStr) {
  (void)aContainerNameLocation;
  String name;
  try {
    // The container name joins the user UID and the device serial number, so each device gets its
    // own container for the same UID.
    MakeContainerName(aUserUID, IntText(DeviceSerialNumber), name, false);
  } catch (...) {
    return kErrBadUID;
  }
  {
    TStringList list;
    // An existing name is rejected with NTE_EXISTS. If the list cannot be read at all, the check
    // is skipped and the later CRYPT_NEWKEYSET call still refuses a duplicate.
    if (GetContainerNamesList(list, nullptr, 0) == 0 && list.IndexOf(name) >= 0)
      return static_cast<int32_t>(w::NTE_EXISTS);
  }
  uint32_t estimate = 0;
  // This pass runs with a zero provider handle, before any container exists. It only checks that
  // the extensions can be built from P; the size estimate it returns is not used.
  int32_t r = CreateAvestExtensions(0, dwKeySpec, estimate, nullptr, P, ValidTo, ValidFrom, IntText(DeviceSerialNumber),
                                    aUserUID);
  if (r != 0) return r;
  HCRYPTPROV hProv = 0;
  if (!FCryptAcquireContextW(&hProv, name.c_str(), FOwner.ProviderNameOrNil(), FOwner.ProviderType(),
                             w::CRYPT_NEWKEYSET))
    return RecordCapiError(u"InternalKeyGen - CryptAcquireContext", kErrCapiZeroError);
  // TokenID is cleared here; this path never fills it.
  P.TokenID.clear();
  HCRYPTKEY hKey = 0;
  do {
    // Unlike InternalKeyGen, this path does no key-length check, no device check and no proof of
    // possession. KeyLength goes straight into the upper 16 bits of the flags.
    uint32_t flags = P.KeyLength << 16;
    if (P.MakeExportableKey) flags |= w::CRYPT_EXPORTABLE;
    if (!FCryptGenKey(hProv, dwKeySpec, flags, &hKey)) {
      hKey = 0;
      r = RecordCapiError(u"InternalKeyGen - CryptGenKey", kErrCapiZeroError);
      break;
    }
    uint32_t size = 0;
    // Now that the key exists, the real extensions are built, again with a size pass and then a
    // fill pass.
    r = CreateAvestExtensions(hProv, dwKeySpec, size, nullptr, P, ValidTo, ValidFrom, IntText(DeviceSerialNumber),
                              aUserUID);
    if (r != 0) break;
    std::vector<BYTE> value(size);
    r = CreateAvestExtensions(hProv, dwKeySpec, size, value.data(), P, ValidTo, ValidFrom,
                              IntText(DeviceSerialNumber), aUserUID);
    if (r != 0) break;
    CRYPT_ATTR_BLOB blob{size, value.data()};
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>("1.2.840.113549.1.9.14"), 1, &blob};
    // The request carries exactly one attribute, the PKCS#9 extension request holding the
    // extensions built above.
    r = FCreateCertRequestString(hProv, dwKeySpec, IntText(DeviceSerialNumber), pbNameEncoded, cbNameEncoded, 1,
                                 &attr, StringToUtf8(P.RequestType), P.UseHardwareDigest, RequestStr);
  } while (false);
  // The container stays, also after a failure.
  if (hKey) FCryptDestroyKey(hKey);
  // The context is released but the container is never deleted, so a failed run leaves a container
  // behind that the NTE_EXISTS check will later refuse.
  FCryptReleaseContext(hProv, 0);
  return r;
}

int32_t TKeyGeneration::GenerateNewKeys(TKeyGenParameters& P, int32_t DeviceSerialNumber, AnsiString& Request,
                                        const char16_t* aContainerNameLocation, int32_t IteratorLocation) {
  if (FOwner.ProviderType() == 25) return kErrNotForTumar;
  const String location = aContainerNameLocation ? String(aContainerNameLocation) : String();
  // IteratorLocation decides where the device number goes. With 1, the subject carries it and the
  // extensions carry "0". With any other value it is the other way round. For example,
  // IteratorLocation 1 with serial 7 puts "7" in the subject and "0" in the extensions.
  String iteratorStr = IteratorLocation == 1 ? IntText(DeviceSerialNumber) : String(u"0");
  uint32_t cbSubject = 0;
  int32_t r = CreateEncodedSubjectFromParams(P, iteratorStr, cbSubject, nullptr);
  if (r != 0) return r;
  std::vector<BYTE> subject(cbSubject);
  r = CreateEncodedSubjectFromParams(P, iteratorStr, cbSubject, subject.data());
  if (r != 0) return r;
  // The request extensions carry the number the subject does not.
  iteratorStr = IteratorLocation == 1 ? String(u"0") : IntText(DeviceSerialNumber);

  bool bKeysOnDisk = false;
  String diskDir, containerName, nameText;
  // TITLE and ZEL_SN name the container after the transliterated CN and leave containerName empty.
  // Every other location must yield a non-empty containerName.
  if (location == u"TITLE" || location == u"ZEL_SN") {
    nameText = MakeTranslitFileName(P.CN);
  } else {
    if (UpperCaseText(location) == u"CCERT") {
      r = GetRandom16ContainerName(containerName);
      if (r != 0) return r;
    } else if (StartsWithKeyword(location, u"FIXED_NAME:")) {
      containerName = location.substr(11);
    } else if (StartsWithKeyword(location, u"LUM_NAME")) {
      // "LUM_NAME" is 8 characters, so substr(9) also skips one separator: "LUM_NAME:abc" gives
      // "abc". A bare "LUM_NAME" gives an empty name, which is then rejected.
      containerName = location.size() > 9 ? location.substr(9) : String();
    } else if (StartsWithKeyword(location, u"DISK:")) {
      // For DISK:, the directory, with a path delimiter added, also serves as the container name
      // passed to InternalKeyGen.
      bKeysOnDisk = true;
      diskDir = location.substr(5);
      if (!diskDir.empty()) diskDir = AddPathDelimiter(diskDir);
      containerName = diskDir;
    } else {
      // Any other location is read as an attribute OID of the new subject. A missing attribute
      // leaves the name empty and is rejected just below.
      GetAttribFromEncodedSubject(subject.data(), cbSubject, StringToUtf8(location), containerName);
    }
    if (containerName.empty()) return kErrBadContainerNameLocation;
    nameText = containerName;
  }

  const int64_t now = static_cast<int64_t>(KeyGenNow());
  const FILETIME validFrom = UnixToFileTime(now);
  // The validity runs from now to now plus Period days, at 86400 seconds per day. The default
  // Period of 365 adds 31,536,000 seconds.
  const FILETIME validTo = UnixToFileTime(now + static_cast<int64_t>(P.Period) * 86400);

  // Avest provider types leave here with their own request format. containerName is passed to that
  // path as the user UID.
  if (FOwner.IsAvestProviderType(FOwner.ProviderType()))
    return GenerateNewKeysAvest(P, w::AT_KEYEXCHANGE, DeviceSerialNumber, aContainerNameLocation, subject.data(),
                                cbSubject, containerName, validFrom, validTo, Request);

  // CCERT, TITLE, LUM_NAME and all other locations each build the extension list differently. Only
  // LUM_NAME passes true for the second argument, and only the last case gets iteratorStr in place
  // of nameText.
  TCertExtensionsList list(20);
  if (StartsWithKeyword(location, u"CCERT")) {
    r = AddCCERTExtensions(list, P.AltNames, P.aSecretKeyUsages, containerName);
  } else if (StartsWithKeyword(location, u"TITLE")) {
    r = CreateContainerNameAndExpirePeriodAttrib(list, false, P.AltNames, P.aCertificateTemplate,
                                                 P.aSMIMECapabilities, P.aSecretKeyUsages, P.Period, validTo,
                                                 validFrom, nameText, containerName);
  } else if (StartsWithKeyword(location, u"LUM_NAME")) {
    r = CreateContainerNameAndExpirePeriodAttrib(list, true, P.AltNames, P.aCertificateTemplate,
                                                 P.aSMIMECapabilities, P.aSecretKeyUsages, P.Period, validTo,
                                                 validFrom, nameText, containerName);
  } else {
    r = CreateContainerNameAndExpirePeriodAttrib(list, false, P.AltNames, P.aCertificateTemplate,
                                                 P.aSMIMECapabilities, P.aSecretKeyUsages, P.Period, validTo,
                                                 validFrom, iteratorStr, containerName);
  }
  if (r != 0) return r;
  r = AddEKUExtension(list, P.aRSAKeyUsageOIDs);
  if (r != 0) return r;

  std::vector<CRYPT_ATTRIBUTE> attributes;
  DWORD extSize = 0;
  // An empty extension list encodes to zero bytes, and then no extension-request attribute is
  // added at all.
  r = list.Encode(nullptr, extSize);
  if (r != 0) return r;
  std::vector<BYTE> extValue(extSize);
  CRYPT_ATTR_BLOB extBlob{};
  if (extSize > 0) {
    r = list.Encode(extValue.data(), extSize);
    if (r != 0) return r;
    extBlob = {extSize, extValue.data()};
    attributes.push_back({const_cast<LPSTR>("1.2.840.113549.1.9.14"), 1, &extBlob});
  }
  std::vector<BYTE> ekuValue;
  CRYPT_ATTR_BLOB ekuBlob{};
  // The second attribute is added only when aKeyUsageOIDs has something other than whitespace.
  if (!platform::Trim(P.aKeyUsageOIDs).empty()) {
    uint32_t size = 0;
    r = CreateEKUExtensionsValue(P.aKeyUsageOIDs, nullptr, size);
    if (r != 0) return r;
    ekuValue.resize(size);
    r = CreateEKUExtensionsValue(P.aKeyUsageOIDs, ekuValue.data(), size);
    if (r != 0) return r;
    ekuBlob = {size, ekuValue.data()};
    attributes.push_back({const_cast<LPSTR>("1.3.6.1.4.1.311.2.1.14"), 1, &ekuBlob});
  }
  String report;
  // hSignProv is 0, so no proof of possession is added. The full device serial number is passed as
  // IteratorStr whatever IteratorLocation was. The text report is thrown away.
  r = InternalKeyGen(0, w::AT_KEYEXCHANGE, bKeysOnDisk, diskDir, nameText, IntText(DeviceSerialNumber), cbSubject,
                     subject.data(), static_cast<uint32_t>(attributes.size()), attributes.data(), nullptr, P,
                     validFrom, validTo, Request, report);
  SendCryptDebugText(Format(u"InternalKeyGen %d", {r}));
  return r;
}

// ---- the key-generation parameters of a certificate --------------------------------------

int32_t TKeyGeneration::GetCertKeyGenParams(const void* CertBuf, int32_t CertLen,
                                            const std::vector<String>& ParamNames,
                                            const TPubKeyIdentifiers& Identifier, AnsiString& sInfo) {
  sInfo.clear();
  PCCERT_CONTEXT raw = nullptr;
  // cert owns the context once it is made, so every return below releases it.
  int32_t r = CreateCertContextByBuffer(CertBuf, static_cast<DWORD>(CertLen), raw);
  if (r != 0) return r;
  const TCertPtr cert(raw);
  struct TMap {
    const char* OID;
    int32_t Param;
  };
  // Each subject OID is paired with an index into ParamNames. Only OIDs listed here produce output
  // lines, and each produced line has the form "name=value".
  static const TMap kMap[] = {{"2.5.4.3", 11},  {"1.2.840.113549.1.9.1", 12}, {"2.5.4.6", 17},
                              {"2.5.4.7", 15},  {"2.5.4.8", 16},              {"2.5.4.10", 13},
                              {"2.5.4.11", 14}, {"2.5.4.12", 29},             {"1.2.643.100.1", 30},
                              {"1.2.643.100.3", 31}, {"1.2.643.3.131.1.1", 32}, {"1.2.643.100.4", 49},
                              {"1.2.643.100.5", 34}, {"2.5.4.9", 36},           {"2.5.4.41", 37},
                              {"2.5.4.4", 38},  {"2.5.4.42", 43}};
  const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
  DWORD size = 0;
  // The subject is decoded to CERT_NAME_INFO in two passes: first for the size, then into buf.
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(w::X509_UNICODE_NAME), subject.pbData, subject.cbData, 0,
                          nullptr, &size)) {
    r = RecordCapiError(u"GetSelfKeyGenParams - FCryptDecodeObject", kErrCapiZeroError);
    return r;
  }
  TDecodedBuffer buf;
  void* out = buf.Resize(size);
  if (!FCryptDecodeObject(CAPI_ENCODING, NumberedType(w::X509_UNICODE_NAME), subject.pbData, subject.cbData, 0,
                          out, &size)) {
    r = RecordCapiError(u"GetSelfKeyGenParams - FCryptDecodeObject", kErrCapiZeroError);
    return r;
  }
  const auto* info = buf.As<CERT_NAME_INFO>();
  // Lines follow the order of the subject's RDNs. An OID that occurs several times gives several
  // lines.
  for (DWORD i = 0; i < info->cRDN; ++i) {
    for (DWORD j = 0; j < info->rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& a = info->rgRDN[i].rgRDNAttr[j];
      if (!a.pszObjId) continue;
      for (const TMap& m : kMap) {
        if (std::strcmp(m.OID, a.pszObjId) != 0) continue;
        String value = RdnValueText(a);
        // This branch runs only when the UID is kept in the common name. The old time stamp is
        // stripped, and one with the current local time is appended in the form " (day-month-year
        // hour-minute-second)", with a four-digit year and all other fields padded to two digits.
        if (m.Param == 11 && Identifier.aUIDLocation == u"2.5.4.3") {
          // A new key gets a new common name: the time stamp is today's.
          const std::time_t now = KeyGenNow();
          std::tm tm{};
          localtime_r(&now, &tm);
          char stamp[96];
          std::snprintf(stamp, sizeof stamp, " (%02d-%02d-%04d %02d-%02d-%02d)", tm.tm_mday, tm.tm_mon + 1,
                        tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
          value = StripTimestampSuffix(value) + S(stamp);
        }
        // An index beyond ParamNames gives an empty name, so that line starts with "=".
        const String name = m.Param < static_cast<int32_t>(ParamNames.size()) ? ParamNames[static_cast<size_t>(m.Param)]
                                                                              : String();
        sInfo += StringToUtf8(name) + "=" + StringToUtf8(value) + "\r\n";
        // A break after the first match keeps each attribute to one line even if the table held an
        // OID twice.
        break;
      }
    }
  }
  return 0;
}

}  // namespace korvel::signcore
