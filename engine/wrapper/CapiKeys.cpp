// Key containers: the container name of a certificate, the acquisition of the signing
// context with its fall-backs (the key-provider link, the search over all providers, the
// default name), the check that a container holds the certificate's key, the container
// search and the key-provider link in "MY", and the password requests.
#include "engine/wrapper/CapiKeys.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiBindings.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/capi_lib.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace w = wincrypt;

// Caption passed to every password request in this file, by GetKeyPassword and GetPFXPassword
// alike, together with the hint below.
const char16_t* const kPasswordCaption = u"Пароль";
const char16_t* const kPasswordHint = u"Вы можете использовать системную клавиатуру, но это не рекомендуется...";
const char16_t* const kPFXPasswordPrompt = u"Введите пароль для импорта файла PFX/PKCS#12";

namespace {

// Line break that separates the key name from the folder at the end of every key prompt built
// below.
constexpr char16_t kCRLF[] = u"\r\n";
// Appended only to prompts for a new password, because GetKeyPassword accepts an empty new
// password without asking for a confirmation.
constexpr char16_t kEmptyAllowed[] = u" (оставьте пустым, если пароль не нужен)";
// Buffer of the password callbacks: 64 characters and a terminator.
constexpr int32_t kCallbackPasswordChars = 64;

// Reader of a token serial, set by SetTokenIDReader and loaded in CheckSecretKeyDeviceID. It is
// atomic, so a reader stored on one thread is seen whole on another. While it is null, the device
// check fails with kErrTokenSerialRead.
std::atomic<TTokenIDReader> gTokenIDReader{nullptr};

// Decimal text of a number, used for container iterators and for the wrapper's address in a
// temporary container name.
String IntText(long long v) { return Utf8ToString(std::to_string(v)); }

// A whole decimal number (optional sign); anything else is 0.
int32_t IntOrZero(const String& Text) {
  // Worked values: "+12" gives 12, "-7" gives -7, and "12a", "" or a lone "-" give 0.
  if (Text.empty()) return 0;
  size_t i = (Text[0] == u'-' || Text[0] == u'+') ? 1 : 0;
  if (i >= Text.size()) return 0;
  long long v = 0;
  for (; i < Text.size(); ++i) {
    if (Text[i] < u'0' || Text[i] > u'9') return 0;
    v = v * 10 + (Text[i] - u'0');
    // Gives up as soon as the value passes INT32_MAX, so the accumulator cannot overflow.
    // "2147483648" gives 0 even with a minus sign, so INT32_MIN itself never comes out.
    if (v > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(Text[0] == u'-' ? -v : v);
}

// The certificate as it stands in the system "MY" store (issuer and serial): 0 with a new
// reference, 57 when it is not there.
// A provider parameter under the size query; false (nothing recorded) on failure.
bool ReadProvParam(HCRYPTPROV hProv, DWORD Param, std::vector<BYTE>& Data) {
  // The entry point is loaded at runtime; when it is null, the parameter counts as unreadable.
  if (!FCryptGetProvParam) return false;
  DWORD len = 0;
  // Two-call pattern: the size is asked with a null buffer, then the value is read. The second
  // call may report a shorter length, hence the resize.
  if (!FCryptGetProvParam(hProv, Param, nullptr, &len, 0)) return false;
  Data.assign(len, 0);
  if (!FCryptGetProvParam(hProv, Param, Data.data(), &len, 0)) return false;
  Data.resize(len);
  return true;
}

// The decoded subject alternative names (2.5.29.17); an empty buffer when there are none.
int32_t ReadAltNames(const CERT_INFO* CertInfo, std::vector<BYTE>& Buffer) {
  // Cleared first, so a caller sees an empty buffer on every early return.
  Buffer.clear();
  DWORD len = 0;
  int32_t r = GetAltNameFromExtension(CertInfo, nullptr, len, 0);
  if (r != 0 || len == 0) return r;
  Buffer.assign(len, 0);
  r = GetAltNameFromExtension(CertInfo, Buffer.data(), len, 0);
  // A failed second read drops the partial buffer, so callers never cast half-filled bytes to
  // CERT_ALT_NAME_INFO.
  if (r != 0) Buffer.clear();
  return r;
}

}  // namespace

// Any failure inside GetUIDFromCertContext shows only as an empty UID, which is reported as 31; a
// non-empty UID gives 0.
int32_t KeyCertUID(PCCERT_CONTEXT Cert, const String& UIDLocation, String& UID) {
  TCryptoAPI20_DLL::GetUIDFromCertContext(Cert, UIDLocation, UID);
  return UID.empty() ? 31 : 0;
}

void KeySubjectKeyIdText(PCCERT_CONTEXT Cert, String& Text) { TCryptoAPI20_DLL::GetSubjectKeyIdText(Cert, Text); }

// Replaces the global reader; storing null makes CheckSecretKeyDeviceID fail with
// kErrTokenSerialRead.
void SetTokenIDReader(TTokenIDReader Reader) { gTokenIDReader.store(Reader); }

bool StartsWithKeyword(const String& Text, std::u16string_view Keyword) {
  // Case-insensitive prefix test: only the first Keyword.size() characters are upper-cased and
  // compared, so "disk:keys" starts with "DISK:".
  if (Text.size() < Keyword.size()) return false;
  return UpperCaseText(std::u16string_view(Text).substr(0, Keyword.size())) == UpperCaseText(Keyword);
}

// ---- container names of a certificate ----------------------------------------------------

void MakeContainerName(const String& Name, const String& IteratorStr, String& FullName, bool bKeysOnDisk) {
  // The iterator follows after a space unless it is empty or begins with '0'. Name "abc" with "2"
  // gives "abc 2"; with "0" or "02" it stays "abc".
  String text = Name;
  if (!IteratorStr.empty() && IteratorStr[0] != u'0') text += u" " + IteratorStr;
  // Non-disk containers use the text as it is. Disk containers get the MIME encoding of its UTF-8
  // bytes instead.
  if (!bKeysOnDisk) {
    FullName = text;
    return;
  }
  const AnsiString bytes = StringToUtf8(text);
  FullName = Utf8ToString(MimeEncodeBufferToAnsi(bytes.data(), static_cast<int64_t>(bytes.size())));
}

int32_t GetKeyContainerNameStr(const CERT_INFO* CertInfo, String& Name) {
  // Cleared first, so an empty Name with result 0 means that no matching other-name entry exists.
  Name.clear();
  std::vector<BYTE> buffer;
  int32_t r = ReadAltNames(CertInfo, buffer);
  // A certificate without alternative names is not an error: the result is 0 with an empty Name.
  if (r != 0 || buffer.empty()) return r;
  const auto* names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(buffer.data());
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (e.dwAltNameChoice != w::CERT_ALT_NAME_OTHER_NAME || !e.pOtherName || !e.pOtherName->pszObjId) continue;
    if (std::strcmp(e.pOtherName->pszObjId, "2.5.4.12") != 0) continue;
    DWORD len = 0;
    const CRYPT_OBJID_BLOB& v = e.pOtherName->Value;
    // The other-name value is itself an encoded X.509 name value. It is decoded with a size query,
    // then a read into a buffer of that size.
    if (!FCryptDecodeObject(w::ENCODING_TYPE, reinterpret_cast<LPCSTR>(w::X509_NAME_VALUE), v.pbData, v.cbData, 0,
                            nullptr, &len))
      return RecordCapiError(u"GetKeyContainerNameStr - CryptDecodeObject1", kErrCapiZeroError);
    std::vector<BYTE> value(len, 0);
    if (!FCryptDecodeObject(w::ENCODING_TYPE, reinterpret_cast<LPCSTR>(w::X509_NAME_VALUE), v.pbData, v.cbData, 0,
                            value.data(), &len))
      return RecordCapiError(u"GetKeyContainerNameStr - CryptDecodeObject2", kErrCapiZeroError);
    // The decoded CERT_NAME_VALUE points into the value buffer, so the buffer must live until
    // NameValueToString has copied the text.
    NameValueToString(*reinterpret_cast<const CERT_NAME_VALUE*>(value.data()), Name);
    return 0;
  }
  return 0;
}

int32_t GetCertIterator(const CERT_INFO* CertInfo, int32_t IteratorLocation, int32_t& Iterator) {
  // The first nonzero number wins. With IteratorLocation 1 the subject attribute is read first;
  // then the container name string from the alternative names; then the subject attribute again. A
  // name "3" gives 3, while a name "abc" falls through to the attribute.
  Iterator = 0;
  auto unstructured = [&] {
    String v;
    // The attribute text goes through IntOrZero, so anything that is not a whole number counts as
    // no iterator.
    GetAttribFromEncodedSubject(CertInfo->Subject.pbData, CertInfo->Subject.cbData, "1.2.840.113549.1.9.2", v);
    return IntOrZero(v);
  };
  if (IteratorLocation == 1) Iterator = unstructured();
  String name;
  const int32_t r = GetKeyContainerNameStr(CertInfo, name);
  if (Iterator == 0) Iterator = IntOrZero(name);
  if (Iterator == 0) Iterator = unstructured();
  // Only the alternative-name lookup can report an error, and even then the iterator is still
  // taken from the subject attribute.
  return r;
}

void GetCCERTContainerName(const CERT_INFO* CertInfo, String& Name) {
  Name.clear();
  PCERT_EXTENSION ext = nullptr;
  // Without this extension Name stays empty, which IGetContainerNameFromCert reports as
  // kErrBadContainerNameLocation.
  if (!FindCertExtension(CertInfo, "1.3.6.1.4.1.10244.4.3", ext) || !ext) return;
  // The name is the last 16 bytes of the extension value, read as UTF-8 whatever precedes them. A
  // value shorter than 16 bytes gives no name.
  if (ext->Value.cbData < 16) return;
  const char* tail = reinterpret_cast<const char*>(ext->Value.pbData + ext->Value.cbData - 16);
  Name = Utf8ToString(std::string_view(tail, 16));
}

int32_t GetLUMContainerName(const CERT_INFO* CertInfo, String& Name) {
  Name.clear();
  PCERT_EXTENSION ext = nullptr;
  // The alternative-names extension must be present; a missing extension, or one that decodes to
  // nothing, gives kErrBadContainerNameLocation.
  if (!FindCertExtension(CertInfo, "2.5.29.17", ext) || !ext) return kErrBadContainerNameLocation;
  std::vector<BYTE> buffer;
  const int32_t r = ReadAltNames(CertInfo, buffer);
  if (r != 0) return r;
  if (buffer.empty()) return kErrBadContainerNameLocation;
  // Byte pattern searched for inside each directory-name entry; it is matched byte by byte,
  // without decoding the name.
  static const BYTE kLumOid[10] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x04, 0x0E, 0x03, 0x01, 0x02};
  const auto* names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(buffer.data());
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (e.dwAltNameChoice != w::CERT_ALT_NAME_DIRECTORY_NAME) continue;
    const BYTE* p = e.DirectoryName.pbData;
    const DWORD n = e.DirectoryName.cbData;
    // Slides over every offset where the whole pattern still fits inside the entry; p is tested
    // before any read.
    for (DWORD at = 0; p && at + sizeof kLumOid <= n; ++at) {
      if (std::memcmp(p + at, kLumOid, sizeof kLumOid) != 0) continue;
      const DWORD value = at + sizeof kLumOid;
      // The bytes after the pattern are read as an ASN.1 object only when at least two remain.
      // Otherwise Name stays empty and the result is still 0.
      if (n - value >= 2) GetASN1ObjAsString(p + value, n - value, Name);
      return 0;
    }
    return 0;
  }
  return 0;
}

// ---- password requests ----------------------------------------------------------------

String KeyPasswordPrompt(const String& Folder, const String& KeyName, bool bMismatch, bool bChange, bool bNew) {
  // Every prompt ends with a line break and the folder. For existing keys (bNew false), bMismatch
  // is ignored and bChange picks the old-password wording.
  const String tail = String(kCRLF) + Folder;
  if (!bNew) return (bChange ? u"Введите старый пароль для ключей " : u"Введите пароль для ключей ") + KeyName + tail;
  // For new keys, bMismatch and bChange pick one of four openings, and each prompt ends with the
  // note that the field may be left empty.
  String head;
  if (bMismatch)
    head = bChange ? u"Пароль и подтвержедение не совпадают. Задайте повторно новый пароль для ключей "
                   : u"Пароль и подтвержедение не совпадают. Задайте повторно пароль для новых ключей ";
  else
    head = bChange ? u"Задайте новый пароль для ключей " : u"Задайте пароль для новых ключей ";
  return head + KeyName + kEmptyAllowed + tail;
}

// The confirmation prompt has no mismatch variant; a mismatch shows up in the wording of the next
// first prompt.
String KeyPasswordConfirmPrompt(const String& Folder, const String& KeyName, bool bChange) {
  return (bChange ? u"Подтвердите ввод нового пароля для ключей " : u"Подтвердите ввод пароля для новых ключей ") +
         KeyName + kCRLF + Folder;
}

int32_t GetPasswordEx(String& Password, const String& Caption, const String& Prompt, const String& Hint,
                      bool bNewPassword) {
  // Sources are tried in fixed order: the extended callback, the password form, then the plain
  // callback. Only the first one available is used. The result is the password length, or -1 when
  // no source exists or the request was refused.
  TPassRequestFunc func = nullptr;
  TPassRequestExFunc funcEx = nullptr;
  // Fills in whichever callbacks are registered; either one or both may be null.
  InternalPasswordCallbacks(func, funcEx);
  // The old content is wiped before any source writes, so a failed request leaves no earlier
  // password behind.
  WipeText(Password);
  // The callback's answer: the buffer up to its first zero; the buffer is wiped after.
  auto take = [&](bool ok, String& buffer) {
    // The result is -1 when the callback refused, otherwise the length. A callback that writes
    // "ab" and then zeros gives Password "ab" and 2.
    int32_t r = -1;
    if (ok) {
      Password.assign(buffer.c_str());
      r = static_cast<int32_t>(Password.size());
    }
    // Wiped in both cases, so the raw buffer never keeps the typed text.
    WipeText(buffer);
    return r;
  };
  if (funcEx) {
    SendCryptDebugText(u"GetPasswordEx. beg-Call FPasswordExCallBack");
    // 64 characters plus one more zero, so the text stays terminated even when the callback fills
    // all 64.
    String buffer(kCallbackPasswordChars + 1, u'\0');
    const int32_t r = take(funcEx(Prompt.c_str(), buffer.data(), kCallbackPasswordChars) != 0, buffer);
    SendCryptDebugText(Format(u"GetPasswordEx. end-Call FPasswordExCallBack. Result=%d", {r}));
    return r;
  }
  // The password form comes next in line when its library can be loaded (the request
  // frees it again).
  if (LoadVoRI()) {
    SendCryptDebugText(u"GetPasswordEx. beg-Call RequestPassword");
    // The form may return up to 255 characters, more than the 64 of the callbacks; bNewPassword is
    // passed through to it.
    const int32_t rc = RequestPasswordVoRI(Caption, Prompt, Hint, Password, 255, bNewPassword);
    // A nonzero form result is a refusal: the partly filled Password is wiped and -1 is returned.
    if (rc != 0) WipeText(Password);
    const int32_t r = rc != 0 ? -1 : static_cast<int32_t>(Password.size());
    SendCryptDebugText(Format(u"GetPasswordEx. end-Call RequestPin. Result=%d", {r}));
    return r;
  }
  if (func) {
    SendCryptDebugText(u"GetPasswordEx. beg-Call FPasswordCallBack");
    String buffer(kCallbackPasswordChars + 1, u'\0');
    // The plain callback gets no prompt, caption or hint.
    const int32_t r = take(func(buffer.data(), kCallbackPasswordChars) != 0, buffer);
    SendCryptDebugText(Format(u"GetPasswordEx. end-Call FPasswordCallBack. Result=%d", {r}));
    return r;
  }
  // No source is available: -1, with Password already wiped above.
  return -1;
}

int32_t GetKeyPassword(String& Password, const String& Folder, const String& KeyName, bool bMismatch, bool bChange,
                       bool bNew) {
  // Loops until a password is accepted. Existing keys return after one request. New keys need a
  // matching confirmation, and a mismatch repeats both requests with the mismatch wording.
  for (;;) {
    const int32_t r =
        GetPasswordEx(Password, kPasswordCaption, KeyPasswordPrompt(Folder, KeyName, bMismatch, bChange, bNew),
                      kPasswordHint, bNew);
    // A refusal returns at once, and an empty new password is accepted without confirmation, as
    // the prompt's note offers.
    if (!bNew || r == -1 || Password.empty()) return r;
    String confirmation;
    const int32_t c =
        GetPasswordEx(confirmation, kPasswordCaption, KeyPasswordConfirmPrompt(Folder, KeyName, bChange),
                      kPasswordHint, false);
    // Cancelling the confirmation cancels the whole request and wipes the first entry.
    if (c == -1) {
      WipeText(Password);
      return -1;
    }
    const bool same = confirmation == Password;
    WipeText(confirmation);
    // Returns the confirmation's length, which equals the password's because both texts are the
    // same.
    if (same) return c;
    // On a mismatch the first entry is wiped before asking again, so an unconfirmed password is
    // never kept.
    WipeText(Password);
    bMismatch = true;
  }
}

int32_t GetPFXPassword(String& Password) {
  // A single request with no confirmation; bNewPassword is false.
  return GetPasswordEx(Password, kPasswordCaption, kPFXPasswordPrompt, kPasswordHint, false);
}

// ---- the container name of a certificate ------------------------------------------------

int32_t TCryptoAPI20_DLL::IGetContainerNameFromCert(PCCERT_CONTEXT Cert, const String& aUIDLocation,
                                                    String& ContainerName, String& DiskDir, int32_t IteratorLocation,
                                                    const String& aContainerNameLocation) {
  // The location text picks the source. DISK:, LUM_NAME and SYS_REF return at once. FIXED_NAME:,
  // CCERT, ZEL_SN, TITLE and any UID location build a name that then goes through the empty check
  // and the profile form below.
  ContainerName.clear();
  DiskDir.clear();
  const String& loc = aContainerNameLocation;
  const CERT_INFO* info = Cert->pCertInfo;
  if (StartsWithKeyword(loc, u"DISK:")) {
    // Everything after the five characters of "DISK:" is the folder, and the container name is
    // that folder encoded with no iterator. "DISK:keys" gives DiskDir "keys".
    DiskDir = loc.substr(5);
    MakeContainerName(DiskDir, String(), ContainerName, true);
    return 0;
  }
  if (StartsWithKeyword(loc, u"LUM_NAME")) return GetLUMContainerName(info, ContainerName);
  // The name is read from the key-provider link of the certificate's copy in MY.
  if (StartsWithKeyword(loc, u"SYS_REF")) return GetCertKeyContainerName(Cert, ContainerName);

  int32_t number = 0;
  // The iterator's error is ignored; a zero iterator only means that no suffix is added.
  GetCertIterator(info, IteratorLocation, number);
  SendCryptDebugText(Format(u"IGetContainerNameFromCert - ContainerNumber=%d", {number}));
  if (StartsWithKeyword(loc, u"FIXED_NAME:")) {
    // The fixed name after the eleven characters of "FIXED_NAME:", with the iterator appended when
    // nonzero. "FIXED_NAME:key" and iterator 2 give "key 2".
    MakeContainerName(loc.substr(11), IntText(number), ContainerName, false);
  } else if (aUIDLocation != u"ZEL_SN" && !StartsWithKeyword(loc, u"TITLE")) {
    if (StartsWithKeyword(loc, u"CCERT")) {
      GetCCERTContainerName(info, ContainerName);
    } else {
      String uid;
      // An empty UID leads to an empty name, which the check below turns into
      // kErrBadContainerNameLocation.
      KeyCertUID(Cert, loc, uid);
      MakeContainerName(uid, IntText(number), ContainerName, false);
    }
  } else if (aUIDLocation == u"ZEL_SN") {
    KeySubjectKeyIdText(Cert, ContainerName);
  } else if (GetKeyContainerNameStr(info, ContainerName) != 0) {
    SendCryptDebugText(u"IGetContainerNameFromCert - error 15");
    return kErrCertRead;
  }
  // Every branch that reaches this line must have produced a name.
  if (ContainerName.empty()) return kErrBadContainerNameLocation;
  // For provider type 25 the name is wrapped as a profile reference carrying the serial number as
  // hex in reverse byte order.
  if (FProviderType == 25)
    ContainerName = u"profile://" + ContainerName + u"/?sn=" +
                    ReversedBufferToHex(info->SerialNumber.pbData, info->SerialNumber.cbData);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetContainerNameFromCert(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& Ident,
                                                   bool bTryCommonName, String& ContainerName, String& DiskDir) {
  const int32_t r = IGetContainerNameFromCert(Cert, Ident.aUIDLocation, ContainerName, DiskDir,
                                              Ident.aIteratorLocation, Ident.aContainerNameLocation);
  if (ContainerName.empty() && bTryCommonName) {
    SendCryptDebugText(Format(u"GetContainerNameFromCert - error %d. Try to Read from COMMON NAME", {r}));
    return IGetContainerNameFromCert(Cert, Ident.aUIDLocation, ContainerName, DiskDir, Ident.aIteratorLocation,
                                     u"2.5.4.3");
  }
  return r;
}

// ---- the key-provider link -------------------------------------------------------------

int32_t TCryptoAPI20_DLL::GetCertKeyProvInfoEx(PCCERT_CONTEXT Cert, String& ContainerName, bool bUseCertAsIs,
                                               uint32_t& dwKeySpec, uint32_t& ProvType, String& ProvName) {
  // Reads the link from the given certificate (bUseCertAsIs, or when the local store already is
  // MY) or from its copy found in MY. TCertPtr frees whichever reference it holds.
  ContainerName.clear();
  TCertPtr cert;
  if (bUseCertAsIs || FLocalStore_Is_MY) {
    // Duplicated so that the owner frees this reference the same way as a found copy.
    cert.reset(FCertDuplicateCertificateContext(Cert));
  } else {
    PCCERT_CONTEXT found = nullptr;
    const int32_t r = GetCertFrom_MY_Store(Cert, found);
    // The certificate is not in MY: that error is returned and no property is read.
    if (r != 0) return r;
    cert.reset(found);
  }
  DWORD len = 0;
  // A missing link is recorded as a CryptoAPI error but returned as kErrNoKeyProvLink.
  if (!FCertGetCertificateContextProperty(cert.get(), w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) {
    RecordCapiError(u"GetCertKeyProvInfoEx - FCertGetCertificateContextProperty len", kErrCapiZeroError);
    return kErrNoKeyProvLink;
  }
  std::vector<BYTE> data(len, 0);
  if (!FCertGetCertificateContextProperty(cert.get(), w::CERT_KEY_PROV_INFO_PROP_ID, data.data(), &len)) {
    RecordCapiError(u"GetCertKeyProvInfoEx - FCertGetCertificateContextProperty", kErrCapiZeroError);
    return kErrNoKeyProvLink;
  }
  // The structure's strings point into data, so they are copied into Strings before data goes out
  // of scope.
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(data.data());
  ContainerName = info->pwszContainerName ? String(reinterpret_cast<const char16_t*>(info->pwszContainerName)) : u"";
  ProvName = info->pwszProvName ? String(reinterpret_cast<const char16_t*>(info->pwszProvName)) : u"";
  ProvType = info->dwProvType;
  dwKeySpec = info->dwKeySpec;
  SendCryptDebugText(Format(u"GetCertKeyProvInfoEx - ContainerName=%s, ProvName=%s, ProvType=%d, dwKeySpec=%d",
                            {ContainerName, ProvName, ProvType, dwKeySpec}));
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCertKeyContainerName(PCCERT_CONTEXT Cert, String& ContainerName) {
  uint32_t spec = 0, type = 0;
  String prov;
  // Reads the link from the MY copy and discards the key spec, provider type and provider name.
  return GetCertKeyProvInfoEx(Cert, ContainerName, false, spec, type, prov);
}

int32_t TCryptoAPI20_DLL::AcquireContextSysRef(PCCERT_CONTEXT Cert, bool bInstallCert, uint32_t& dwKeySpec,
                                               uint32_t& ProvType, String& ProvName, String& ContainerName,
                                               HCRYPTPROV& hProv) {
  // With bInstallCert the certificate is read as given. If it has no link, the container is
  // searched and installed, and then the MY copy is read.
  int32_t r = GetCertKeyProvInfoEx(Cert, ContainerName, bInstallCert, dwKeySpec, ProvType, ProvName);
  if (r != 0 && bInstallCert) {
    SendCryptDebugText(u"AcquireContextSysRef - try to install certificate");
    bool installed = false;
    if (InstallCertAndKeyContext(Cert, installed) == 0)
      r = GetCertKeyProvInfoEx(Cert, ContainerName, false, dwKeySpec, ProvType, ProvName);
  }
  if (r != 0) return r;
  // An empty provider name is passed as null, so CryptoAPI takes the default provider of ProvType.
  if (!FCryptAcquireContextW(&hProv, reinterpret_cast<LPCWSTR>(ContainerName.c_str()),
                             ProvName.empty() ? nullptr : reinterpret_cast<LPCWSTR>(ProvName.c_str()), ProvType, 0)) {
    hProv = 0;
    return RecordCapiError(u"AcquireContextSysRef - CryptAcquireContext", kErrCapiZeroError);
  }
  SendCryptDebugText(Format(u"AcquireContextSysRef - ContainerName=%s, ProvName=%s", {ContainerName, ProvName}));
  return 0;
}

// ---- acquisition of the signing context -------------------------------------------------

int32_t TCryptoAPI20_DLL::AcquireContextForSign(PCCERT_CONTEXT Cert, const String& aContainerNameLocation,
                                                const String& DiskDir, String& ContainerName, TCryptSignSet& Set,
                                                bool bForPasswordChange, bool bInstallCert) {
  // Fills the handle and key spec of the sign set in place.
  return AcquireContextForSign(Cert, aContainerNameLocation, DiskDir, ContainerName, Set.hProv, Set.dwKeySpec,
                               bForPasswordChange, bInstallCert);
}

int32_t TCryptoAPI20_DLL::AcquireContextForSign(PCCERT_CONTEXT Cert, const String& aContainerNameLocation,
                                                const String& DiskDir, String& ContainerName, HCRYPTPROV& hProv,
                                                uint32_t& dwKeySpec, bool bForPasswordChange, bool bInstallCert) {
  // Disk keys bypass the MY link and the provider search altogether.
  if (StartsWithKeyword(aContainerNameLocation, u"DISK:"))
    return CheckAndAcquireContextDisk(Cert, DiskDir, bForPasswordChange, dwKeySpec, hProv, ContainerName);
  if (StartsWithKeyword(aContainerNameLocation, u"FIXED_NAME:")) {
    // A fixed name is used exactly as the caller passed it in ContainerName.
    SendCryptDebugText(Format(u"AcquireContextForSign - Use fixed container name \"%s\"", {ContainerName}));
  } else {
    SendCryptDebugText(u"AcquireContextForSign - Acquire SysRef Container");
    String linked;
    // A successful link replaces the wrapper's provider by the certificate's.
    const int32_t r =
        AcquireContextSysRef(Cert, bInstallCert, dwKeySpec, FProviderType, FProviderName, linked, hProv);
    // On success the link's container is kept and returned without comparing its key with the
    // certificate.
    if (r == 0) {
      ContainerName = linked;
      SendCryptDebugText(u"AcquireContextForSign - Acquired SysRef ContainerName: " + ContainerName);
      return 0;
    }
    SendCryptDebugText(
        Format(u"AcquireContextForSign - Can not Acquire SysRef Container. ErrorCode=%d. Try to find container by cert",
               {r}));
    String provider, found;
    uint32_t spec = 0;
    // Second fall-back: every provider is searched for a container whose key blob equals the
    // certificate's.
    const int32_t f = FindCertContainer(Cert, provider, found, spec);
    // The found provider is only logged; CheckAndAcquireContext below still opens the container
    // with FProviderName and FProviderType.
    if (f == 0) {
      ContainerName = found;
      dwKeySpec = spec;
      SendCryptDebugText(Format(u"AcquireContextForSign - Container found: \"%s\" (dwKeySpec=%d, provider=\"%s\")",
                                {ContainerName, dwKeySpec, provider}));
    } else if (StartsWithKeyword(aContainerNameLocation, u"SYS_REF")) {
      SendCryptDebugText(Format(u"AcquireContextForSign - Container by cert not found. ErrorCode=%d", {f}));
      return r;
    } else {
      // Other locations fall back to the caller's ContainerName as the default.
      SendCryptDebugText(Format(u"AcquireContextForSign - Can not find container by cert, use default \"%s\". ErrorCode=%d",
                                {ContainerName, f}));
    }
  }
  // Every path except a successful link ends here, where the container's key is also checked
  // against the certificate.
  const int32_t c = CheckAndAcquireContext(Cert, ContainerName, dwKeySpec, hProv);
  if (c != 0) {
    SendCryptDebugText(
        Format(u"AcquireContextForSign - Can not Acquire Container \"%s\". ErrorCode=%d", {ContainerName, c}));
    return c;
  }
  SendCryptDebugText(u"AcquireContextForSign - Acquired ContainerName: " + ContainerName);
  // After success the link is written and the certificate is added to MY when missing. SYS_REF
  // does this even without bInstallCert, and the result is ignored.
  if (bInstallCert || StartsWithKeyword(aContainerNameLocation, u"SYS_REF")) {
    bool installed = false;
    InstallCertWithKeyInMyStore(FProviderName, ContainerName, installed, Cert, dwKeySpec);
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::CheckAndAcquireContext(PCCERT_CONTEXT Cert, const String& ContainerName,
                                                 uint32_t& dwKeySpec, HCRYPTPROV& hProv) {
  SendCryptDebugText(u"CheckAndAcquireContext - try FCryptAcquireContext " + ContainerName + u" " + FProviderName);
  // Opens the container with the wrapper's provider and keeps it only when its public key equals
  // the certificate's. A rejected handle is released and zeroed, so hProv is valid only when 0 is
  // returned.
  if (!FCryptAcquireContextW(&hProv, reinterpret_cast<LPCWSTR>(ContainerName.c_str()),
                             reinterpret_cast<LPCWSTR>(ProviderNameOrNil()), FProviderType, 0)) {
    hProv = 0;
    return RecordCapiError(u"CheckAndAcquireContext - CryptAcquireContext", kErrCapiZeroError);
  }
  const int32_t c = CertMatchKey(hProv, Cert, dwKeySpec);
  if (c != 0) {
    FCryptReleaseContext(hProv, 0);
    hProv = 0;
  }
  return c;
}

int32_t TCryptoAPI20_DLL::CertMatchKey(HCRYPTPROV hProv, PCCERT_CONTEXT Cert, uint32_t& dwKeySpec) {
  const CERT_PUBLIC_KEY_INFO& spki = Cert->pCertInfo->SubjectPublicKeyInfo;
  const AnsiString algOID = spki.Algorithm.pszObjId ? spki.Algorithm.pszObjId : "";
  String oid, params;
  uint32_t size = 0;
  HCRYPTPROV prov = hProv;
  // Size query, then a read into a buffer of that size, of the public key belonging to the key
  // held in the context.
  int32_t r = GetPublicKeyFromPrivateKey(prov, nullptr, size, oid, params, dwKeySpec, algOID);
  if (r != 0) return r;
  std::vector<BYTE> key(size, 0);
  r = GetPublicKeyFromPrivateKey(prov, key.data(), size, oid, params, dwKeySpec, algOID);
  if (r != 0) return r;
  key.resize(size);
  SendCryptDebugText(Format(u"CertMatchKey - pub key found PKeyAlgOID=%s", {oid}));
  // The hex dumps are built only while a debug callback is set, since both keys are formatted in
  // full.
  if (IsDebugCallbackSet()) {
    SendCryptDebugText(u"CertMatchKey - pub key data\r\n" +
                       Utf8ToString(BufferToHexA(key.data(), static_cast<int64_t>(key.size()), 2, 16)));
    SendCryptDebugText(u"CertMatchKey - cert pub key\r\n" +
                       Utf8ToString(BufferToHexA(spki.PublicKey.pbData, spki.PublicKey.cbData, 2, 16)));
  }
  // Equal only with the same length and the same bytes; two empty keys count as equal.
  if (key.size() == spki.PublicKey.cbData &&
      (key.empty() || std::memcmp(key.data(), spki.PublicKey.pbData, key.size()) == 0)) {
    SendCryptDebugText(u"Certificate match key");
    return 0;
  }
  SendCryptDebugText(u"Certificate do Not match key");
  return kErrCertKeyMismatch;
}

int32_t TCryptoAPI20_DLL::CreateVerContextWithSKey(HCRYPTPROV& hProv, uint32_t dwKeySpec, const String& NamePrefix) {
  // Moves the key of hProv into a fresh container: it exports the private key blob, creates a
  // uniquely named container, imports the blob, then releases the old handle and replaces hProv.
  // On any failure hProv is left as it was and the blob is wiped.
  HCRYPTKEY key = 0;
  if (!FCryptGetUserKey(hProv, dwKeySpec, &key))
    return RecordCapiError(u"CreateVerContextWithSKey - FCryptGetUserKey ", kErrCapiZeroError);
  std::vector<BYTE> blob;
  auto wipeBlob = [&] {
    // Volatile writes, so the zeroing of key material is not dropped as dead stores before the
    // clear.
    volatile BYTE* p = blob.data();
    for (size_t i = 0; i < blob.size(); ++i) p[i] = 0;
    blob.clear();
  };
  int32_t r = 0;
  DWORD len = 0;
  if (!FCryptExportKey(key, 0, w::PRIVATEKEYBLOB, 0, nullptr, &len)) {
    r = RecordCapiError(u"CreateVerContextWithSKey - FCryptExportKey ", kErrCapiZeroError);
  } else {
    blob.assign(len, 0);
    if (!FCryptExportKey(key, 0, w::PRIVATEKEYBLOB, 0, blob.data(), &len))
      r = RecordCapiError(u"CreateVerContextWithSKey - FCryptExportKey ", kErrCapiZeroError);
    else
      blob.resize(len);
  }
  // The exported key handle is destroyed before the result is checked, on both paths.
  FCryptDestroyKey(key);
  if (r != 0) {
    wipeBlob();
    return r;
  }
  // A name of its own per wrapper and moment: the prefix, the wrapper's address and the time.
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the second; %lld is not zero-padded, so 42 ms ends the stamp with "-42".
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, " (%02d-%02d-%04d %02d-%02d-%02d-%lld)", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  // The wrapper's address keeps names from different wrappers apart even within the same
  // millisecond.
  const String name = NamePrefix + IntText(static_cast<long long>(reinterpret_cast<uintptr_t>(this))) + S(stamp);
  HCRYPTPROV verify = 0;
  if (!FCryptAcquireContextW(&verify, reinterpret_cast<LPCWSTR>(name.c_str()),
                             reinterpret_cast<LPCWSTR>(ProviderNameOrNil()), FProviderType, 0xF0000008)) {
    r = RecordCapiError(u"CreateVerContextWithSKey - FCryptAcquireContext", kErrCapiZeroError);
    wipeBlob();
    return r;
  }
  HCRYPTKEY imported = 0;
  // The blob goes into the new container with no import flags; on failure the new context is
  // released and hProv is untouched.
  if (!FCryptImportKey(verify, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported)) {
    r = RecordCapiError(u"CreateVerContextWithSKey - FCryptImportKey", kErrCapiZeroError);
    wipeBlob();
    FCryptReleaseContext(verify, 0);
    return r;
  }
  wipeBlob();
  FCryptDestroyKey(imported);
  // The old handle is released and replaced only after a successful import, so the caller's hProv
  // always refers to an open context.
  FCryptReleaseContext(hProv, 0);
  hProv = verify;
  return 0;
}

// ---- container search and the link in "MY" -----------------------------------------------

bool NextContainerName(HCRYPTPROV Prov, std::vector<BYTE>& Name, DWORD& Size, DWORD& Len) {
  // Reads the next container name into Name. Len is reset to Size on each call because the
  // provider writes the returned length into it. The result is false at the end of the list or on
  // any other error.
  std::fill(Name.begin(), Name.end(), 0);
  Len = Size;
  if (FCryptGetProvParam(Prov, w::PP_ENUMCONTAINERS, Name.data(), &Len, 0)) return true;
  // Any error other than more-data, the end of the list included, ends the enumeration.
  if (CapiGetLastError() != w::ERROR_MORE_DATA) return false;
  // The name is longer than the first size answer: the failed read told its size (else
  // it is asked), and the same name is read again.
  DWORD need = Len;
  // When the failed read did not report a larger size, the size is asked again; no larger answer
  // ends the enumeration.
  if (need <= Size) {
    need = 0;
    if (!FCryptGetProvParam(Prov, w::PP_ENUMCONTAINERS, nullptr, &need, 0) || need <= Size) return false;
  }
  // The buffer grows to the new size plus a terminator, and Size keeps the larger value for the
  // calls that follow.
  Size = need;
  Name.assign(static_cast<size_t>(Size) + 1, 0);
  Len = Size;
  return FCryptGetProvParam(Prov, w::PP_ENUMCONTAINERS, Name.data(), &Len, 0) != 0;
}

int32_t TCryptoAPI20_DLL::CertMatchContainer(const char16_t* pszProvider, uint32_t dwProvType,
                                             PCCERT_CONTEXT CertContext, const char16_t* pszContainer,
                                             uint32_t& dwKeySpec) {
  // Opens the named container silently and imports the certificate's public key into it to get
  // that key's public blob. The blob is compared with the container's exchange key blob, then its
  // signature key blob, and dwKeySpec is set to the kind that matches.
  HCRYPTPROV prov = 0;
  if (!FCryptAcquireContextW(&prov, reinterpret_cast<LPCWSTR>(pszContainer), reinterpret_cast<LPCWSTR>(pszProvider),
                             dwProvType, w::CRYPT_SILENT))
    return RecordCapiError(u"CertMatchContainer - CryptAcquireContext to match", kErrCapiZeroError);
  HCRYPTKEY key = 0;
  int32_t r = 0;
  std::vector<BYTE> certBlob;
  // The import entry point is optional; a null one counts as a failed import.
  if (!FCryptImportPublicKeyInfo ||
      !FCryptImportPublicKeyInfo(prov, w::X509_ASN_ENCODING,
                                 const_cast<CERT_PUBLIC_KEY_INFO*>(&CertContext->pCertInfo->SubjectPublicKeyInfo),
                                 &key)) {
    r = RecordCapiError(u"CertMatchContainer - FCryptImportPublicKeyInfo", kErrCapiZeroError);
  } else {
    DWORD len = 0;
    if (!FCryptGetKeyParam(key, w::KP_PUBLIC_BLOB, nullptr, &len, 0)) {
      r = RecordCapiError(u"CertMatchContainer - FCryptGetKeyParam CertKeyBlobLen", kErrCapiZeroError);
    } else {
      certBlob.assign(len, 0);
      if (!FCryptGetKeyParam(key, w::KP_PUBLIC_BLOB, certBlob.data(), &len, 0))
        r = RecordCapiError(u"CertMatchContainer - FCryptGetKeyParam CertKeyBlob", kErrCapiZeroError);
      else
        certBlob.resize(len);
    }
    // The imported key is needed only for its blob and is destroyed at once.
    FCryptDestroyKey(key);
  }
  // One key blob of the container against the certificate's: 0 equal, 87 different.
  auto compare = [&](DWORD Param) -> int32_t {
    DWORD len = 0;
    if (!FCryptGetProvParam(prov, Param, nullptr, &len, 0))
      return RecordCapiError(u"CertMatchContainer - FCryptGetProvParam KeyBlobLen", kErrCapiZeroError);
    std::vector<BYTE> blob(len, 0);
    if (!FCryptGetProvParam(prov, Param, blob.data(), &len, 0))
      return RecordCapiError(Format(u"CertMatchContainer - FCryptGetProvParam KeyBlob(dwParam=%d)", {Param}), kErrCapiZeroError);
    blob.resize(len);
    // The blob header names the key's algorithm by its use (exchange or signature), which a
    // public key taken from a certificate cannot know: the header's type and version and
    // the key itself are compared, the algorithm field is not.
    constexpr size_t kAlgAt = 4, kAlgEnd = 8;
    // Lengths must agree and be at least 8 bytes. Bytes 0 to 3 and 8 onward must match, while
    // bytes 4 to 7 are skipped.
    if (blob.size() != certBlob.size() || blob.size() < kAlgEnd) return kErrCertKeyMismatch;
    if (!std::equal(blob.begin(), blob.begin() + kAlgAt, certBlob.begin())) return kErrCertKeyMismatch;
    return std::equal(blob.begin() + kAlgEnd, blob.end(), certBlob.begin() + kAlgEnd) ? 0 : 87;
  };
  // A failed import or blob read skips both comparisons, and that error is returned.
  if (r == 0) {
    r = compare(w::PP_EXCHANGE_KEY_BLOB);
    if (r == 0) {
      dwKeySpec = w::AT_KEYEXCHANGE;
    } else if (compare(w::PP_SIGNATURE_KEY_BLOB) == 0) {
      dwKeySpec = w::AT_SIGNATURE;
      r = 0;
    }
  }
  // The context is released on every path once it has been acquired.
  FCryptReleaseContext(prov, 0);
  return r;
}

bool TCryptoAPI20_DLL::ProvFindCertContainer(const char16_t* pszProvider, uint32_t dwProvType,
                                             PCCERT_CONTEXT CertContext, String& ContainerName, uint32_t& dwKeySpec) {
  SendCryptDebugText(Format(u"ProvFindCertContainer - Start %s (%d)", {pszProvider ? pszProvider : u"", dwProvType}));
  HCRYPTPROV prov = 0;
  // A verify context without a container is enough to list container names; each name is then
  // opened on its own by CertMatchContainer.
  if (!FCryptAcquireContextW(&prov, nullptr, reinterpret_cast<LPCWSTR>(pszProvider), dwProvType,
                             w::CRYPT_VERIFYCONTEXT)) {
    TraceLastError(u"ProvFindCertContainer - FCryptAcquireContext ");
    return false;
  }
  bool found = false;
  DWORD size = 0;
  // CRYPT_FIRST restarts the enumeration. The size answer fits the first name, and
  // NextContainerName grows the buffer when a later name is longer.
  if (!FCryptGetProvParam(prov, w::PP_ENUMCONTAINERS, nullptr, &size, w::CRYPT_FIRST)) {
    TraceLastError(u"ProvFindCertContainer - FCryptGetProvParam (first)");
  } else {
    std::vector<BYTE> name(size + 1, 0);
    DWORD len = size;
    if (!FCryptGetProvParam(prov, w::PP_ENUMCONTAINERS, name.data(), &len, w::CRYPT_FIRST)) {
      TraceLastError(u"ProvFindCertContainer - FCryptGetProvParam ");
    } else {
      for (;;) {
        // Names come back as narrow strings read as UTF-8. On a match ContainerName keeps that
        // name; otherwise it holds the last name read.
        ContainerName = Utf8ToString(reinterpret_cast<const char*>(name.data()));
        SendCryptDebugText(u"ProvFindCertContainer - read container " + ContainerName);
        if (CertMatchContainer(pszProvider, dwProvType, CertContext, ContainerName.c_str(), dwKeySpec) == 0) {
          SendCryptDebugText(u"ProvFindCertContainer - container is " + ContainerName);
          found = true;
          break;
        }
        if (!NextContainerName(prov, name, size, len)) break;
      }
    }
  }
  FCryptReleaseContext(prov, 0);
  return found;
}

int32_t TCryptoAPI20_DLL::FindCertContainer(PCCERT_CONTEXT aSignCert, String& ProviderName, String& ContainerName,
                                            uint32_t& dwKeySpec) {
  // Providers are tried in list order. Those whose algorithm check fails, or which do not support
  // the certificate's key algorithm, are skipped. The first container found wins, and ProviderName
  // then names its provider.
  TStringList providers;
  int32_t r = GetProviderList(providers);
  if (r != 0) return r;
  const char* oidText = aSignCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  const String oid = Utf8ToString(oidText ? oidText : "");
  for (int32_t i = 0; i < providers.Count(); ++i) {
    ProviderName = providers.Strings(i);
    const DWORD type = ProviderTypeAt(providers, i);
    bool supported = false;
    if (ProvCheckAlgSupport(oid, supported, ProviderName, type) != 0) continue;
    if (!supported) {
      SendCryptDebugText(Format(u"FindCertContainer - Provider \"%s\" do not support Public Key Algorithm \"%s\"",
                                {ProviderName, oid}));
      continue;
    }
    if (ProvFindCertContainer(ProviderName.c_str(), type, aSignCert, ContainerName, dwKeySpec)) return 0;
  }
  // When nothing is found, ProviderName and ContainerName hold whatever the last provider tried
  // left in them.
  return kErrContainerNotFound;
}

int32_t TCryptoAPI20_DLL::InstallCertWithKeyInMyStore(const String& ProvName, const String& ContainerName,
                                                      bool& bInstalled, PCCERT_CONTEXT Cert, uint32_t dwKeySpec) {
  bInstalled = false;
  // An empty provider name falls back to the wrapper's, while the type is always FProviderType.
  const String provider = ProvName.empty() ? FProviderName : ProvName;
  SendCryptDebugText(u"InstallCertWithKeyInMyStore - Start: " + ContainerName + u" " + provider);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(ContainerName.c_str()));
  info.pwszProvName = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(provider.c_str()));
  info.dwProvType = FProviderType;
  info.dwFlags = 0;
  info.dwKeySpec = dwKeySpec;
  // The link is set on the given context before the store is opened, so it stays set even when the
  // MY step fails.
  if (!FCertSetCertificateContextProperty(Cert, w::CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    return RecordCapiError(u"InstallCertWithKeyInMyStore - FCertSetCertificateContextProperty", kErrCapiZeroError);
  SendCryptDebugText(u"InstallCertWithKeyInMyStore - FCertSetCertificateContextProperty OK: " + ContainerName + u" " +
                     provider);
  TStorePtr store(FCertOpenSystemStoreA(0, "MY"));
  if (!store) return RecordCapiError(u"InstallCertWithKeyInMyStore - OpenSystemCertStore", kErrCapiZeroError);
  // An existing copy in MY counts as success with bInstalled false; no property is written to that
  // copy here.
  if (TCertPtr existing{FCertFindCertificateInStore(store.get(), w::ENCODING_TYPE, 0, w::CERT_FIND_EXISTING, Cert,
                                                    nullptr)}) {
    SendCryptDebugText(u"InstallCertWithKeyInMyStore - cert with container " + ContainerName + u" already installed");
    return 0;
  }
  if (!FCertAddCertificateContextToStore(store.get(), Cert, w::CERT_STORE_ADD_ALWAYS, nullptr))
    return RecordCapiError(u"InstallCertWithKeyInMyStore - FCertAddCertificateContextToStore", kErrCapiZeroError);
  // bInstalled becomes true only after the certificate was actually added to MY.
  bInstalled = true;
  SendCryptDebugText(u"InstallCertWithKeyInMyStore - cert with container " + ContainerName + u" installed");
  return 0;
}

int32_t TCryptoAPI20_DLL::InstallCertAndKeyContext(PCCERT_CONTEXT aSignCert, bool& bInstalled) {
  bInstalled = false;
  String provider, container;
  uint32_t spec = 0;
  // A failed search returns its error before anything is written to the certificate.
  const int32_t r = FindCertContainer(aSignCert, provider, container, spec);
  if (r != 0) return r;
  return InstallCertWithKeyInMyStore(provider, container, bInstalled, aSignCert, spec);
}

int32_t TCryptoAPI20_DLL::CheckSecretKeyDeviceID(HCRYPTPROV hProv, const String& ProvName, bool bForce,
                                                 int32_t& TokenErrorCode, AnsiString& TokenID,
                                                 const AnsiString& DeviceName) {
  TokenErrorCode = 0;
  // Nothing is checked when no token ID is expected and bForce is off.
  if (!bForce && TokenID.empty()) return 0;
  AnsiString device = DeviceName;
  // Without a device name the container's unique name is used, read up to its first zero; a failed
  // read leaves it empty.
  if (device.empty()) {
    std::vector<BYTE> data;
    if (ReadProvParam(hProv, w::PP_UNIQUE_CONTAINER, data)) device.assign(reinterpret_cast<const char*>(data.data()));
  }
  AnsiString serial;
  int32_t r = kErrTokenSerialRead;
  // The reader fills serial. With no reader, TokenErrorCode becomes -1 and kErrTokenSerialRead is
  // returned.
  if (auto reader = gTokenIDReader.load())
    r = reader(hProv, ProvName, device, TokenErrorCode, serial);
  else
    TokenErrorCode = -1;
  if (r != 0) return r;
  // An empty expected ID (the bForce case) is filled with the serial that was read, not compared.
  if (TokenID.empty()) {
    TokenID = serial;
    return 0;
  }
  // Both sides go through NormalizeTokenID before the comparison; any difference gives
  // kErrBadTokenSerial.
  if (NormalizeTokenID(serial) == NormalizeTokenID(TokenID)) return 0;
  SendCryptDebugText(Format(u"CheckSecretKeyDeviceID - Read TokenID=%s is not equals to %s", {serial, TokenID}));
  return kErrBadTokenSerial;
}

}  // namespace korvel::signcore
