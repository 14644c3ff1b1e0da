// Key and certificate identification: the per-call identifier record, UIDs of
// certificates and requests, the own certificate's name, look-ups by serial number, the
// request values of the "CCERT" container location, and the engine's UID and certificate
// operations.
#include <algorithm>
#include <cstring>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiPem.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/engines/ce_capi2.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

bool StartsWith(const String& s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && std::u16string_view(s).substr(0, prefix.size()) == prefix;
}

// Integer text (optional sign, decimal digits, blanks around) or the default.
int32_t StrToIntDef(const String& Text, int32_t Default) {
  const String t = platform::Trim(Text);
  if (t.empty()) return Default;
  size_t i = 0;
  bool negative = false;
  if (t[0] == u'+' || t[0] == u'-') {
    negative = t[0] == u'-';
    i = 1;
  }
  if (i >= t.size()) return Default;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return Default;
    v = v * 10 + (t[i] - u'0');
    if (v > 2147483648LL) return Default;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return Default;
  return static_cast<int32_t>(v);
}

const char16_t* BoolText(bool b) { return b ? u"True" : u"False"; }

// The size of the request-information buffer the request UIDs are decoded into.
constexpr DWORD kReqInfoBufferSize = 6200;
// The first buffer the engine offers for a certificate's PEM text.
constexpr int32_t kFirstPemBufferSize = 13828;

// The 15 fixed bytes of the container-name request value: SEQUENCE { OID
// 1.3.6.1.4.1.10244.5.1, OCTET STRING of 16 bytes }.
const uint8_t kContainerNameHead[15] = {0x30, 0x1D, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04,
                                        0x01, 0xD0, 0x04, 0x05, 0x01, 0x04, 0x10};

void CopyUID(const String& UID, char16_t* Dest, int32_t MaxLen) {
  const size_t n = std::min(UID.size(), static_cast<size_t>(MaxLen));
  std::memcpy(Dest, UID.data(), n * sizeof(char16_t));
  Dest[n] = 0;
}

// The value behind Label up to the next CR LF (or the end); false when absent.
bool IdentField(const String& Text, std::u16string_view Label, String& Value) {
  const size_t p = Text.find(Label);
  if (p == String::npos) return false;
  const size_t from = p + Label.size();
  const size_t end = Text.find(u"\r\n", from);
  Value = Text.substr(from, end == String::npos ? String::npos : end - from);
  return true;
}

}  // namespace

// ---- the identifier record ------------------------------------------------------------

void TCryptoAPI20Engine::InitPubKeyIdent(TPubKeyIdentifiers& P, bool aVerifyCert, int32_t aVerifyCertFlags) {
  SendCryptDebugText(Format(u"InitPubKeyIdent - Start: aVerifyCert=%s, aVerifyCertFlags=%d",
                            {BoolText(aVerifyCert), aVerifyCertFlags}));
  P = TPubKeyIdentifiers();
  P.aUIDLocation = GetLocationOID(GetParamValue(21));

  String container = GetParamValue(22);
  P.aLUMKey = UpperCaseText(container) == u"LUM_CN";
  if (StartsWith(UpperCaseText(container), u"DISK:"))
    container = ExpandRootMacro(container);
  else
    container = GetLocationOID(container);
  if (container.size() < 3) container = UpperCaseText(container);
  P.aIteratorLocation = 0;
  if (container.size() >= 4 && container.compare(container.size() - 3, 3, u"_UN") == 0 &&
      !StartsWith(UpperCaseText(container), u"FIXED_NAME:")) {
    P.aIteratorLocation = 1;
    container = GetLocationOID(container.substr(0, container.size() - 3));
  }
  P.aContainerNameLocation = container;

  P.aCACertificate = ExpandZivadRoot(GetParamValue(3));
  P.aCurrentUserCertificate = ExpandZivadRoot(platform::Trim(GetParamValue(2)));
  P.aAbonentCertPath = ExpandZivadRoot(GetParamValue(4));

  P.aVerifyCert = aVerifyCert;
  P.aVerifyCertOnSign = UpperCaseText(platform::Trim(GetParamValue(35))) != u"NO";
  P.aRemoveBadCertFromStore = false;
  P.CashVerifyContext = UpperCaseText(GetParamValue(28)) == u"VERIFY_CONTEXT";
  P.UseHardwareDigest = StrToIntDef(GetParamValue(33), 0);
  P.fCheckKeyPeriod = StrToIntDef(GetParamValue(52), 0);
  P.fVerifySigningTime = StrToIntDef(GetParamValue(53), 0);

  if (aVerifyCertFlags <= 0) {
    P.aVerifyCertIgnoreUntrustedRoot = P.aCRLVerifyComplete = P.aCRLVerifyTimeValid = false;
    const String crlText = GetParamValue(23);
    TStringList items;
    // An empty parameter names no folder at all.
    if (!crlText.empty()) DecodeUIDsList(crlText.c_str(), &items);
    const auto folder = [](const String& Item) { return AddPathDelimiter(ExpandZivadRoot(Item)); };
    P.aCRLPath.clear();
    P.aCRLVerifyChain = P.aCRLVerifyDir = false;
    if (items.Count() == 1) {
      const String item = items.Strings(0);
      if (item == u"USE_URL" || item == u"CHAIN_CHECK") {
        P.aCRLVerifyChain = true;
      } else {
        P.aCRLPath = folder(item);
        P.aCRLVerifyDir = true;
      }
    } else if (items.Count() == 2) {
      int32_t k = items.IndexOf(u"USE_URL");
      if (k < 0) k = items.IndexOf(u"CHAIN_CHECK");
      if (k >= 0) {
        P.aCRLPath = folder(items.Strings(1 - k));
        P.aCRLVerifyChain = P.aCRLVerifyDir = true;
      }
    }
  } else {
    P.aCRLPath.clear();
    P.aVerifyCert = P.aVerifyCertOnSign = P.aVerifyCertIgnoreUntrustedRoot = true;
    P.aCRLVerifyChain = (aVerifyCertFlags & 2) != 0;
    P.aCRLVerifyDir = false;
    P.aCRLVerifyComplete = (aVerifyCertFlags & 4) != 0;
    P.aCRLVerifyTimeValid = (aVerifyCertFlags & 8) != 0;
  }
  SendCryptDebugText(Format(u"InitPubKeyIdent - Finish: aUIDLocation=%s, aContainerNameLocation=%s, aVerifyCert=%s, "
                            u"aVerifyCertOnSign=%s, fCheckKeyPeriod=%d, fVerifySigningTime=%d",
                            {P.aUIDLocation, P.aContainerNameLocation, BoolText(P.aVerifyCert),
                             BoolText(P.aVerifyCertOnSign), P.fCheckKeyPeriod, P.fVerifySigningTime}));
}

// ---- UIDs -----------------------------------------------------------------------------

void TCryptoAPI20_DLL::GetUIDFromCertInfo(const CERT_INFO* CertInfo, const String& UIDLocation, String& UID) {
  UID.clear();
  if (!CertInfo) return;
  if (IsSerialUIDLocation(UIDLocation)) {
    // The serial's content octets exactly as encoded (stored least significant first).
    UID = ReversedBufferToHex(CertInfo->SerialNumber.pbData, CertInfo->SerialNumber.cbData);
    return;
  }
  GetAttribFromEncodedSubject(CertInfo->Subject.pbData, CertInfo->Subject.cbData, StringToUtf8(UIDLocation), UID);
}

void TCryptoAPI20_DLL::GetUIDFromCertContext(PCCERT_CONTEXT Cert, const String& UIDLocation, String& UID) {
  UID.clear();
  if (Cert) GetUIDFromCertInfo(Cert->pCertInfo, UIDLocation, UID);
}

int32_t TCryptoAPI20_DLL::GetUIDFromCertBuffer(const void* aCertBuf, int32_t aCertSize, const String& aUIDLocation,
                                               String& UID) {
  UID.clear();
  if (!aCertBuf || aCertSize <= 0) return 23;
  PCCERT_CONTEXT cert = nullptr;
  const int32_t r = CreateCertContextByBuffer(aCertBuf, static_cast<DWORD>(aCertSize), cert);
  if (r != 0) return r;
  GetUIDFromCertContext(cert, aUIDLocation, UID);
  FCertFreeCertificateContext(cert);
  return UID.empty() ? 31 : 0;
}

int32_t TCryptoAPI20_DLL::GetUIDFromCertFile(const String& aCertFile, const String& aUIDLocation, String& UID) {
  UID.clear();
  std::vector<uint8_t> bytes;
  if (!ReadFileToBytes(aCertFile.c_str(), bytes)) return 15;
  return GetUIDFromCertBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), aUIDLocation, UID);
}

int32_t TCryptoAPI20_DLL::GetUIDFromReqBuffer(const void* aReqBuf, int32_t aReqSize, const String& aUIDLocation,
                                              String& UID) {
  UID.clear();
  if (!aReqBuf || aReqSize <= 0) return 23;
  std::vector<uint64_t> info(kReqInfoBufferSize / 8 + 1);
  DWORD len = kReqInfoBufferSize;
  const int32_t r = GetCertificateRequestByBuffer(static_cast<const BYTE*>(aReqBuf), static_cast<DWORD>(aReqSize),
                                                  info.data(), len);
  if (r != 0) return r;
  if (IsSerialUIDLocation(aUIDLocation)) {
    UID = u"Certificate Serial Number";
    return 0;
  }
  const auto* req = reinterpret_cast<const CERT_REQUEST_INFO*>(info.data());
  GetAttribFromEncodedSubject(req->Subject.pbData, req->Subject.cbData, StringToUtf8(aUIDLocation), UID);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetUIDFromReqFile(const String& aReqFile, const String& aUIDLocation, String& UID) {
  UID.clear();
  std::vector<uint8_t> bytes;
  if (!ReadFileToBytes(aReqFile.c_str(), bytes)) return 15;
  return GetUIDFromReqBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), aUIDLocation, UID);
}

void TCryptoAPI20_DLL::AddCertToGlobalList(PCCERT_CONTEXT Cert, const String& UIDLocation) {
  if (!Cert || !FGlobalCertList || IsSerialUIDLocation(UIDLocation)) return;
  String uid, serial;
  GetUIDFromCertContext(Cert, UIDLocation, uid);
  GetUIDFromCertContext(Cert, u"SN", serial);
  if (uid.empty() || serial.empty()) return;
  FGlobalCertList->emplace_back(uid, serial);
}

// ---- the own certificate --------------------------------------------------------------

int32_t TCryptoAPI20_DLL::GetCurrentCertNameEx(const TPubKeyIdentifiers& PubKeyIdent, String& CertName,
                                               String& ContainerName, int32_t InLastReq, int32_t InLastLoad,
                                               bool CheckSKeyReady, bool bInstallCert) {
  ContainerName.clear();
  CertName.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (GetPublicKeyObjects(PubKeyIdent, String(), cert, true) != 0) {
    cert = nullptr;
    if (!PubKeyIdent.aCurrentUserCertificate.empty()) {
      const int32_t r = LoadCertFile(PubKeyIdent.aCurrentUserCertificate, cert);
      if (r != 0) return r;
    } else {
      std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
      if (FFileUserCert)
        cert = FCertDuplicateCertificateContext(FFileUserCert);
      else if (FImportedSelfCert)
        cert = FCertDuplicateCertificateContext(FImportedSelfCert);
    }
  }
  if (!cert) return 24;
  GetUIDFromCertContext(cert, PubKeyIdent.aUIDLocation, CertName);
  int32_t r = 0;
  if (CheckSKeyReady) {
    String container;
    r = PrepareSignContainerName(cert, PubKeyIdent, InLastReq, InLastLoad, bInstallCert, container);
    if (r == 0) ContainerName = container;
  }
  FCertFreeCertificateContext(cert);
  return r;
}

int32_t TCryptoAPI20_DLL::GetCurrentCertName(const TPubKeyIdentifiers& PubKeyIdent, String& CertName,
                                             int32_t InLastReq, int32_t InLastLoad, bool CheckSKeyReady) {
  String container;
  return GetCurrentCertNameEx(PubKeyIdent, CertName, container, InLastReq, InLastLoad, CheckSKeyReady, false);
}

int32_t TCryptoAPI20_DLL::LoadSelfCertificate(const TPubKeyIdentifiers& PubKeyIdent, const void* CertBuffer,
                                              int32_t CertBufferSize) {
  int32_t r = 0;
  bool changed = false;
  String serial;
  {
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    if (FImportedSelfCert) {
      FCertFreeCertificateContext(FImportedSelfCert);
      FImportedSelfCert = nullptr;
    }
    PCCERT_CONTEXT cert = nullptr;
    r = CreateCertContextByBuffer(CertBuffer, static_cast<DWORD>(std::max(CertBufferSize, 0)), cert);
    FImportedSelfCert = cert;
    changed = PubKeyIdent.aCurrentUserCertificate.empty() && FFileUserCert && FImportedSelfCert &&
              !FCertCompareCertificate(CAPI_ENCODING, FFileUserCert->pCertInfo, FImportedSelfCert->pCertInfo);
    GetUIDFromCertContext(FImportedSelfCert, u"SN", serial);
  }
  if (changed) {
    // Outside the global certificate lock: dropping the key takes the key-operation lock,
    // which is always taken before the global one.
    ClearSecretKeyAndCurrentCert();
    // The stores were built around the previous own certificate: the next call rebuilds
    // them with the new one.
    ClearPublicKeyObjects();
  }
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.LoadSelfCertificate - (UIDLocation=%s) %x: %s",
                            {PubKeyIdent.aUIDLocation, r, serial}));
  return r;
}

bool TCryptoAPI20_DLL::CheckSelfCertificateLoaded(const TPubKeyIdentifiers& PubKeyIdent) {
  return !PubKeyIdent.aCurrentUserCertificate.empty() || FFileUserCert != nullptr;
}

// ---- look-ups by serial number --------------------------------------------------------

PCCERT_CONTEXT TCryptoAPI20_DLL::FindCertBySN(const String& SN, HCERTSTORE Store, PCCERT_CONTEXT Cert) {
  SendCryptDebugText(Format(u"FIND CERT BY SN=%s - Start!", {SN}));
  if (!Store) return nullptr;
  CERT_INFO wanted{};
  if (Cert) {
    wanted.SerialNumber = Cert->pCertInfo->SerialNumber;
    wanted.Issuer = Cert->pCertInfo->Issuer;
    return FCertFindCertificateInStore(Store, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  }
  int32_t len = 0;
  HexToReversedBuffer(SN, nullptr, len);
  if (len <= 0) return nullptr;
  std::vector<uint8_t> serial(static_cast<size_t>(len));
  if (!HexToReversedBuffer(SN, serial.data(), len)) return nullptr;
  wanted.SerialNumber.pbData = serial.data();
  wanted.SerialNumber.cbData = static_cast<DWORD>(len);
  if (FFileUserCert) {
    wanted.Issuer = FFileUserCert->pCertInfo->Issuer;
    if (PCCERT_CONTEXT found =
            FCertFindCertificateInStore(Store, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr))
      return found;
  }
  if (FIssuerCertificateList) {
    for (const auto& [name, issuer] : *FIssuerCertificateList) {
      wanted.Issuer = issuer->pCertInfo->Subject;
      if (PCCERT_CONTEXT found =
              FCertFindCertificateInStore(Store, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr))
        return found;
    }
  }
  SendCryptDebugText(Format(u"FIND CERT BY SN=%s - not found", {SN}));
  return nullptr;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyObjectsBySNandIssuer(const TPubKeyIdentifiers& PubKeyIdent,
                                                           const CERT_INFO* CertInfo, PCCERT_CONTEXT& Cert) {
  Cert = nullptr;
  if (PubKeyIdent.aUIDLocation.empty()) return 20;
  if (PubKeyIdent.aContainerNameLocation.empty()) return 32;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  const int32_t r = InitPublicKeyObjects(PubKeyIdent, false);
  if (r != 0) return r;
  if (!CertInfo) return 23;
  CERT_INFO wanted{};
  wanted.SerialNumber = CertInfo->SerialNumber;
  wanted.Issuer = CertInfo->Issuer;
  Cert = FCertFindCertificateInStore(FLocalStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  if (!Cert) {
    // The search's "not found" means the signer is no correspondent; other errors pass on.
    const int32_t r = RecordCapiError(u"GetPublicKeyObjectsBySNandIssuer - FCertFindCertificateInStore", 47);
    return static_cast<uint32_t>(r) == wincrypt::CRYPT_E_NOT_FOUND ? 47 : r;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCertFrom_MY_Store(PCCERT_CONTEXT Cert, PCCERT_CONTEXT& Found) {
  Found = nullptr;
  if (!Cert) return 23;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  const bool wasOpen = FMyStore != nullptr;
  if (!FMyStore) {
    FMyStore = FCertOpenSystemStoreA(0, "MY");
    if (!FMyStore) return RecordCapiError(u"GetCertFrom_MY_Store - FCertOpenStore", 81);
  }
  CERT_INFO wanted{};
  wanted.SerialNumber = Cert->pCertInfo->SerialNumber;
  wanted.Issuer = Cert->pCertInfo->Issuer;
  Found = FCertFindCertificateInStore(FMyStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  if (!Found && wasOpen) {
    // The store may have been changed by someone else since it was opened.
    FCertCloseStore(FMyStore, 0);
    FMyStore = FCertOpenSystemStoreA(0, "MY");
    if (!FMyStore) return RecordCapiError(u"GetCertFrom_MY_Store - FCertOpenStore", 81);
    Found = FCertFindCertificateInStore(FMyStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  }
  if (Found) return 0;
  String serial;
  GetUIDFromCertContext(Cert, u"SN", serial);
  SendCryptDebugText(Format(u"GetCertFrom_MY_Store - Cert not found SN=%s", {serial}));
  return 57;
}

int32_t TCryptoAPI20_DLL::GetUIDBySN(const TPubKeyIdentifiers& PubKeyIdent, const String& SN, String& UID) {
  UID.clear();
  PCCERT_CONTEXT own = nullptr;
  int32_t r = GetPublicKeyObjects(PubKeyIdent, String(), own, false);
  if (own) FCertFreeCertificateContext(own);
  if (r != 0) return r;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  PCCERT_CONTEXT cert = FindCertByUID(SN, u"SN", nullptr);
  if (!cert) return 11;
  GetUIDFromCertContext(cert, PubKeyIdent.aUIDLocation, UID);
  FCertFreeCertificateContext(cert);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCertificateByUID(const String& aUID, const TPubKeyIdentifiers& PubKeyIdent,
                                              char* aCertificateBuffer, int32_t& aCertificateBufferSize) {
  PCCERT_CONTEXT cert = nullptr;
  const int32_t r = GetPublicKeyObjects(PubKeyIdent, aUID, cert, false);
  if (r != 0) return r;
  AnsiString pem;
  CertToPEM(cert, pem);
  FCertFreeCertificateContext(cert);
  const int32_t size = static_cast<int32_t>(pem.size());
  if (!aCertificateBuffer || aCertificateBufferSize < size) {
    aCertificateBufferSize = size;
    return 5;
  }
  std::memcpy(aCertificateBuffer, pem.data(), pem.size());
  aCertificateBufferSize = size;
  return 0;
}

// ---- small helpers --------------------------------------------------------------------

void TCryptoAPI20_DLL::GetSubjectKeyIdText(PCCERT_CONTEXT Cert, String& Text) {
  Text.clear();
  if (!Cert) return;
  DWORD len = 0;
  if (GetAttribFromExtension(Cert->pCertInfo, "2.5.29.14", nullptr, len) != 0 || len == 0) return;
  std::vector<uint64_t> buf(len / 8 + 2);
  if (GetAttribFromExtension(Cert->pCertInfo, "2.5.29.14", buf.data(), len) != 0) return;
  const auto* id = reinterpret_cast<const CRYPT_DATA_BLOB*>(buf.data());
  Text = AnsiBytesToString(id->pbData, id->cbData);
  const size_t k = Text.find(u"-K");
  if (k != String::npos) Text.resize(k);
}

int32_t TCryptoAPI20_DLL::MakeContainerNameReqValue(const String& Name, void* Buffer, int32_t& Size) {
  constexpr int32_t kSize = 31;
  if (!Buffer) {
    Size = kSize;
    return 0;
  }
  if (Size < kSize) {
    Size = kSize;
    return 5;
  }
  const AnsiString name = StringToUtf8(Name);
  if (Name.size() != 16 || name.size() != 16) return 32;
  auto* out = static_cast<uint8_t*>(Buffer);
  std::memcpy(out, kContainerNameHead, sizeof kContainerNameHead);
  std::memcpy(out + sizeof kContainerNameHead, name.data(), 16);
  Size = kSize;
  return 0;
}

int32_t TCryptoAPI20_DLL::MakePreviousCertValue(const CERT_INFO* CertInfo, void* Buffer, int32_t& Size) {
  if (!CertInfo) return 23;
  CERT_ALT_NAME_ENTRY issuer{};
  issuer.dwAltNameChoice = wincrypt::CERT_ALT_NAME_DIRECTORY_NAME;
  issuer.DirectoryName = CertInfo->Issuer;
  CERT_AUTHORITY_KEY_ID2_INFO info{};
  info.AuthorityCertIssuer.cAltEntry = 1;
  info.AuthorityCertIssuer.rgAltEntry = &issuer;
  info.AuthorityCertSerialNumber = CertInfo->SerialNumber;
  DWORD len = 0;
  if (!FCryptEncodeObject(CAPI_ENCODING, "2.5.29.35", &info, nullptr, &len))
    return RecordCapiError(u"MakePreviousCertValue - FCryptEncodeObject", 81);
  if (!Buffer) {
    Size = static_cast<int32_t>(len);
    return 0;
  }
  if (Size < static_cast<int32_t>(len)) {
    Size = static_cast<int32_t>(len);
    return 5;
  }
  if (!FCryptEncodeObject(CAPI_ENCODING, "2.5.29.35", &info, static_cast<BYTE*>(Buffer), &len))
    return RecordCapiError(u"MakePreviousCertValue - FCryptEncodeObject", 81);
  Size = static_cast<int32_t>(len);
  return 0;
}

void TCryptoAPI20_DLL::GetSerialFromDeviceName(const String& Prefix, const String& DeviceName, String& Serial) {
  Serial.clear();
  if (!StartsWith(UpperCaseText(DeviceName), UpperCaseText(Prefix))) return;
  String rest = DeviceName.substr(Prefix.size());
  const size_t slash = rest.find(u'\\');
  if (slash == String::npos) return;
  rest.resize(slash);
  const size_t underscore = rest.rfind(u'_');
  if (underscore != String::npos) rest.erase(0, underscore + 1);
  size_t zeros = 0;
  while (zeros < rest.size() && rest[zeros] == u'0') ++zeros;
  Serial = rest.substr(zeros);
}

uint32_t TCryptoAPI20_DLL::GetKeySpecByAlgOID(const String& AlgOID) {
  return FProviderType == 25 && AlgOID != u"1.3.6.1.4.1.6801.1.8.8" ? 2 : 1;
}

bool TCryptoAPI20_DLL::IsAvestProviderType(uint32_t ProvType) { return ProvType >= 420 && ProvType <= 423; }

int32_t TCryptoAPI20_DLL::GetUniqueContainerName(::HCRYPTPROV hProv, AnsiString& Name) {
  if (!FCryptGetProvParam) return 127;
  DWORD len = 0;
  if (!FCryptGetProvParam(hProv, wincrypt::PP_UNIQUE_CONTAINER, nullptr, &len, 0))
    return RecordCapiError(u"GetUniqueContainerName - FCryptGetProvParam", 81);
  std::vector<char> buf(len + 1, 0);
  if (!FCryptGetProvParam(hProv, wincrypt::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(buf.data()), &len, 0))
    return RecordCapiError(u"GetUniqueContainerName - FCryptGetProvParam", 81);
  AnsiString name(buf.data(), std::min<size_t>(AnsiStrLen(buf.data()), 255));
  name.push_back('\0');
  Name = name;
  return 0;
}

// ---- engine operations ----------------------------------------------------------------

int32_t TCryptoAPI20Engine::GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID) {
  return Guard("GetUIDByCertIdent", [&]() -> int32_t {
    if (!CertIdent || !*CertIdent || !UID) return 2;
    const String text(CertIdent);
    if (!StartsWith(text, u"SSL CERTIFICATE IDENTIFICATOR:\r\n")) return 2;
    String subject, issuer, serial;
    if (!IdentField(text, u"CERT_SUBJECT:", subject) || subject.empty()) return 2;
    if (!IdentField(text, u"CERT_ISSUER:", issuer) || issuer.empty()) return 2;
    if (!IdentField(text, u"CERT_SERIALNUMBER:", serial) || serial.empty()) return 2;
    serial.erase(std::remove(serial.begin(), serial.end(), u'-'), serial.end());
    serial = UpperCaseText(serial);

    String location = UpperCaseText(GetParamValue(21));
    if (location.empty()) location = u"CN";
    String uid;
    if (location == u"SN") {
      uid = serial;
    } else {
      const String key = location + u"=";
      const size_t p = subject.find(key);
      if (p != String::npos) {
        const size_t from = p + key.size();
        const size_t comma = subject.find(u',', from);
        uid = subject.substr(from, comma == String::npos ? String::npos : comma - from);
      }
    }
    if (!uid.empty()) {
      CopyUID(uid, UID, GetMaxUIDLength());
      return 0;
    }
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    r = w->GetUIDBySN(pki, serial, uid);
    if (r != 0) return r;
    CopyUID(uid, UID, GetMaxUIDLength());
    return 0;
  });
}

int32_t TCryptoAPI20Engine::GetCertificateByUID(const char16_t* UID, AnsiString& Cert) {
  return Guard("GetCertificateByUID", [&]() -> int32_t {
    Cert.clear();
    if (!UID) return 11;
    if (platform::Trim(GetParamValue(21)).empty()) return 20;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    std::vector<char> buf(kFirstPemBufferSize, 0);
    int32_t size = kFirstPemBufferSize;
    r = w->GetCertificateByUID(UID, pki, buf.data(), size);
    if (r == 5) {
      buf.assign(static_cast<size_t>(size) + 1, 0);
      size = static_cast<int32_t>(buf.size());
      r = w->GetCertificateByUID(UID, pki, buf.data(), size);
    }
    if (r != 0) return r;
    // The text ends at its NUL, as a C string.
    Cert.assign(buf.data(), ::strnlen(buf.data(), static_cast<size_t>(size)));
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportOpenKey(int32_t, const void* aParamData, void* aData, int32_t& aDataSize) {
  return Guard("ExportOpenKey", [&]() -> int32_t {
    AnsiString pem;
    const int32_t r = GetCertificateByUID(static_cast<const char16_t*>(aParamData), pem);
    if (r != 0) return r;
    return MoveToOutBuffer(5, pem.data(), static_cast<int32_t>(pem.size()), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportUIDByFile(const void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                            int32_t& aDataSize) {
  return Guard("ExportUIDByFile", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return 23;
    // The UTF-16 name within aParamDataSize bytes; a NUL among them ends it.
    const String name = ParamText16(aParamData, aParamDataSize);
    String uid;
    const int32_t r =
        TCryptoAPI20_DLL::GetUIDFromCertFile(ExpandZivadRoot(name), GetLocationOID(GetParamValue(21)), uid);
    if (r != 0) return r;
    // Bytes, as every caller's buffer is counted: the UID and its terminator.
    const int32_t need = static_cast<int32_t>((uid.size() + 1) * sizeof(char16_t));
    if (!aData) {
      aDataSize = need;
      return 0;
    }
    if (aDataSize < need) {
      aDataSize = need;
      return 23;
    }
    std::memcpy(aData, uid.c_str(), static_cast<size_t>(need));
    aDataSize = need;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ImportSelfCertificate(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("ImportSelfCertificate", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return 23;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    return w->LoadSelfCertificate(pki, aData, aDataSize);
  });
}

int32_t OwnCertificateUID(TCryptoAPI20Engine& Engine, String& UID) {
  UID.clear();
  TPubKeyIdentifiers pki;
  Engine.InitPubKeyIdent(pki, true, 0);
  TCryptoAPI20_DLL* w = nullptr;
  const int32_t r = Engine.GetCryptoAPI(true, w, false);
  if (r != 0) return r;
  if (!w) return 1;
  return w->GetCurrentCertName(pki, UID, w->LastReq, w->LastLoad, false);
}

}  // namespace korvel::signcore
