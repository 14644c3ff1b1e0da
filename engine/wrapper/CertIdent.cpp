// Identification of keys and certificates: UIDs of certificates and requests, the own
// certificate's name, look-ups by serial number and the request values of the "CCERT"
// container location.
#include <algorithm>
#include <cstring>

#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiPem.h"
#include "engine/binding/capi_cert.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/StoreUtils.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace {

// The size of the request-information buffer the request UIDs are decoded into.
constexpr DWORD kReqInfoBufferSize = 6200;

// The 15 fixed bytes of the container-name request value: SEQUENCE { OID
// 1.3.6.1.4.1.10244.5.1, OCTET STRING of 16 bytes }.
const uint8_t kContainerNameHead[15] = {0x30, 0x1D, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04,
                                        0x01, 0xD0, 0x04, 0x05, 0x01, 0x04, 0x10};

}  // namespace

// ---- UIDs -----------------------------------------------------------------------------

void TCryptoAPI20_DLL::GetUIDFromCertInfo(const CERT_INFO* CertInfo, const String& UIDLocation, String& UID) {
  // Each look-up clears the output first, so a caller sees an empty UID on every early return,
  // including a null CertInfo.
  UID.clear();
  if (!CertInfo) return;
  // When IsSerialUIDLocation accepts the location, the UID is the certificate serial number as
  // hex; every other location is read as an attribute of the subject name.
  if (IsSerialUIDLocation(UIDLocation)) {
    // The serial's content octets exactly as encoded (stored least significant first).
    UID = ReversedBufferToHex(CertInfo->SerialNumber.pbData, CertInfo->SerialNumber.cbData);
    return;
  }
  // The location text is converted to UTF-8 and passed as the attribute identifier; if the subject
  // has no such attribute, UID stays as cleared above.
  GetAttribFromEncodedSubject(CertInfo->Subject.pbData, CertInfo->Subject.cbData, StringToUtf8(UIDLocation), UID);
}

void TCryptoAPI20_DLL::GetUIDFromCertContext(PCCERT_CONTEXT Cert, const String& UIDLocation, String& UID) {
  UID.clear();
  if (Cert) GetUIDFromCertInfo(Cert->pCertInfo, UIDLocation, UID);
}

// The UID of a DER or PEM-like buffer, as CreateCertContextByBuffer accepts it; returns that
// call's error, kErrNullOrBadLength for a null or non-positive size, or 0.
int32_t TCryptoAPI20_DLL::GetUIDFromCertBuffer(const void* aCertBuf, int32_t aCertSize, const String& aUIDLocation,
                                               String& UID) {
  UID.clear();
  if (!aCertBuf || aCertSize <= 0) return kErrNullOrBadLength;
  PCCERT_CONTEXT cert = nullptr;
  const int32_t r = CreateCertContextByBuffer(aCertBuf, static_cast<DWORD>(aCertSize), cert);
  if (r != 0) return r;
  GetUIDFromCertContext(cert, aUIDLocation, UID);
  // The context is created here and freed here; GetUIDFromCertContext only reads it.
  FCertFreeCertificateContext(cert);
  // A certificate that parses but yields no UID, for example because the subject lacks the
  // attribute, gives the bare code 31 rather than success.
  return UID.empty() ? 31 : 0;
}

// Reads the whole file into memory and hands it to GetUIDFromCertBuffer, so its codes pass
// through; a read failure gives kErrCertRead.
int32_t TCryptoAPI20_DLL::GetUIDFromCertFile(const String& aCertFile, const String& aUIDLocation, String& UID) {
  UID.clear();
  std::vector<uint8_t> bytes;
  if (!ReadFileToBytes(aCertFile.c_str(), bytes)) return kErrCertRead;
  return GetUIDFromCertBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), aUIDLocation, UID);
}

int32_t TCryptoAPI20_DLL::GetUIDFromReqBuffer(const void* aReqBuf, int32_t aReqSize, const String& aUIDLocation,
                                              String& UID) {
  UID.clear();
  if (!aReqBuf || aReqSize <= 0) return kErrNullOrBadLength;
  // 6200 / 8 + 1 = 776 eight-byte elements, 6208 bytes, so the buffer is aligned for the
  // CERT_REQUEST_INFO cast below; the decoder is told only 6200 bytes.
  std::vector<uint64_t> info(kReqInfoBufferSize / 8 + 1);
  DWORD len = kReqInfoBufferSize;
  const int32_t r = GetCertificateRequestByBuffer(static_cast<const BYTE*>(aReqBuf), static_cast<DWORD>(aReqSize),
                                                  info.data(), len);
  if (r != 0) return r;
  // A request carries no serial number yet, so a serial location returns this fixed text instead
  // of a value. The request is still decoded first, so a malformed request fails even here.
  if (IsSerialUIDLocation(aUIDLocation)) {
    UID = u"Certificate Serial Number";
    return 0;
  }
  // The decoded structure and the subject bytes it points to live inside info, which must outlive
  // the look-up.
  const auto* req = reinterpret_cast<const CERT_REQUEST_INFO*>(info.data());
  GetAttribFromEncodedSubject(req->Subject.pbData, req->Subject.cbData, StringToUtf8(aUIDLocation), UID);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetUIDFromReqFile(const String& aReqFile, const String& aUIDLocation, String& UID) {
  UID.clear();
  std::vector<uint8_t> bytes;
  if (!ReadFileToBytes(aReqFile.c_str(), bytes)) return kErrCertRead;
  return GetUIDFromReqBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), aUIDLocation, UID);
}

// ---- the own certificate --------------------------------------------------------------

int32_t TCryptoAPI20_DLL::GetCurrentCertNameEx(const TPubKeyIdentifiers& PubKeyIdent, String& CertName,
                                               String& ContainerName, int32_t InLastReq, int32_t InLastLoad,
                                               bool CheckSKeyReady, bool bInstallCert) {
  // Both outputs are cleared up front, so they are empty on every error path.
  ContainerName.clear();
  CertName.clear();
  PCCERT_CONTEXT cert = nullptr;
  // The own certificate comes first from the public-key objects. If that fails, it comes from the
  // configured certificate file, and otherwise from the certificate kept in memory.
  if (GetPublicKeyObjects(PubKeyIdent, String(), cert, true) != 0) {
    // Whatever the failed look-up left behind is discarded, so only the fallbacks below can set
    // cert.
    cert = nullptr;
    if (!PubKeyIdent.aCurrentUserCertificate.empty()) {
      const int32_t r = LoadCertFile(PubKeyIdent.aCurrentUserCertificate, cert);
      if (r != 0) return r;
    } else {
      // FFileUserCert and FImportedSelfCert are replaced under this same lock by
      // LoadSelfCertificate. Duplicating the context gives this method its own reference, which it
      // frees at the end.
      std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
      if (FFileUserCert)
        cert = FCertDuplicateCertificateContext(FFileUserCert);
      else if (FImportedSelfCert)
        cert = FCertDuplicateCertificateContext(FImportedSelfCert);
    }
  }
  if (!cert) return kErrNoCurrentCert;
  // CertName may end up empty when the subject lacks the UID attribute; that is not an error here.
  GetUIDFromCertContext(cert, PubKeyIdent.aUIDLocation, CertName);
  int32_t r = 0;
  if (CheckSKeyReady) {
    String container;
    // The container is looked up only on request, and its result code becomes the method's result;
    // ContainerName is set only on success.
    r = PrepareSignContainerName(cert, PubKeyIdent, InLastReq, InLastLoad, bInstallCert, container);
    if (r == 0) ContainerName = container;
  }
  FCertFreeCertificateContext(cert);
  return r;
}

// Same as GetCurrentCertNameEx, with the container name dropped and bInstallCert false.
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
    // The previous imported certificate is released before parsing, so a failed parse leaves
    // FImportedSelfCert holding whatever the parse returned rather than the old one.
    if (FImportedSelfCert) {
      FCertFreeCertificateContext(FImportedSelfCert);
      FImportedSelfCert = nullptr;
    }
    PCCERT_CONTEXT cert = nullptr;
    // A negative size is clamped to 0 and handed on, so the parser reports it.
    r = CreateCertContextByBuffer(CertBuffer, static_cast<DWORD>(std::max(CertBufferSize, 0)), cert);
    FImportedSelfCert = cert;
    // The key is dropped only when no certificate file is configured, both certificates exist, and
    // the file certificate differs from the one just loaded.
    changed = PubKeyIdent.aCurrentUserCertificate.empty() && FFileUserCert && FImportedSelfCert &&
              !FCertCompareCertificate(CAPI_ENCODING, FFileUserCert->pCertInfo, FImportedSelfCert->pCertInfo);
    // The serial is read under the lock for the trace below; the caller's UID location is not used
    // for this.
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
  // The trace shows the UID location, the result code in hex and the loaded serial.
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.LoadSelfCertificate - (UIDLocation=%s) %x: %s",
                            {PubKeyIdent.aUIDLocation, r, serial}));
  return r;
}

// ---- look-ups by serial number --------------------------------------------------------

int32_t TCryptoAPI20_DLL::GetPublicKeyObjectsBySNandIssuer(const TPubKeyIdentifiers& PubKeyIdent,
                                                           const CERT_INFO* CertInfo, PCCERT_CONTEXT& Cert) {
  Cert = nullptr;
  // Both locations are checked before any store is touched or the lock is taken.
  if (PubKeyIdent.aUIDLocation.empty()) return kErrNoUIDLocation;
  if (PubKeyIdent.aContainerNameLocation.empty()) return kErrBadContainerNameLocation;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  // Builds the stores under the global lock if they are not built yet; its error is returned as
  // is.
  const int32_t r = InitPublicKeyObjects(PubKeyIdent, false);
  if (r != 0) return r;
  if (!CertInfo) return kErrNullOrBadLength;
  // Only the serial number and the issuer are filled in, which is what CERT_FIND_SUBJECT_CERT
  // compares. The blobs point into CertInfo and are not copied.
  CERT_INFO wanted{};
  wanted.SerialNumber = CertInfo->SerialNumber;
  wanted.Issuer = CertInfo->Issuer;
  Cert = FCertFindCertificateInStore(FLocalStore, CAPI_ENCODING, 0, wincrypt::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  if (!Cert) {
    // The search's "not found" means the signer is no correspondent; other errors pass on.
    const int32_t r = RecordCapiError(u"GetPublicKeyObjectsBySNandIssuer - FCertFindCertificateInStore", kErrSignerNotAbonent);
    // The recorded error is compared as unsigned because CryptoAPI HRESULT codes have the high bit
    // set; CRYPT_E_NOT_FOUND becomes 47.
    return static_cast<uint32_t>(r) == wincrypt::CRYPT_E_NOT_FOUND ? 47 : r;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::GetUIDBySN(const TPubKeyIdentifiers& PubKeyIdent, const String& SN, String& UID) {
  UID.clear();
  PCCERT_CONTEXT own = nullptr;
  // Called only so that the stores get built. The own certificate it returns is released at once,
  // and its error code still stops the look-up.
  int32_t r = GetPublicKeyObjects(PubKeyIdent, String(), own, false);
  if (own) FCertFreeCertificateContext(own);
  if (r != 0) return r;
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  // The certificate is found by its serial number, then its UID is read at the caller's location.
  // A serial that matches nothing gives kErrBadUID.
  PCCERT_CONTEXT cert = FindCertByUID(SN, u"SN", nullptr);
  if (!cert) return kErrBadUID;
  GetUIDFromCertContext(cert, PubKeyIdent.aUIDLocation, UID);
  FCertFreeCertificateContext(cert);
  return 0;
}

// The size convention: with a null buffer, or one too small, aCertificateBufferSize receives the
// PEM length and kErrBufferTooSmall is returned. Otherwise exactly that many bytes are copied.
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
    return kErrBufferTooSmall;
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
  // The first call only asks for the length of the decoded subject key identifier; an error or an
  // empty extension leaves Text empty.
  if (GetAttribFromExtension(Cert->pCertInfo, "2.5.29.14", nullptr, len) != 0 || len == 0) return;
  // The buffer has len / 8 + 2 eight-byte elements, which keeps the decoded blob header aligned
  // and leaves slack beyond len.
  std::vector<uint64_t> buf(len / 8 + 2);
  if (GetAttribFromExtension(Cert->pCertInfo, "2.5.29.14", buf.data(), len) != 0) return;
  // The decoded value is a CRYPT_DATA_BLOB whose bytes lie inside buf.
  const auto* id = reinterpret_cast<const CRYPT_DATA_BLOB*>(buf.data());
  Text = AnsiBytesToString(id->pbData, id->cbData);
  // Everything from the first "-K" on is dropped; for example, "ABC-K2" becomes "ABC".
  const size_t k = Text.find(u"-K");
  if (k != String::npos) Text.resize(k);
}

int32_t TCryptoAPI20_DLL::MakeContainerNameReqValue(const String& Name, void* Buffer, int32_t& Size) {
  // 15 fixed head bytes plus the 16 name bytes give 31.
  constexpr int32_t kSize = 31;
  // A null buffer is a size query: it returns 31 and success without looking at Name.
  if (!Buffer) {
    Size = kSize;
    return 0;
  }
  if (Size < kSize) {
    Size = kSize;
    return kErrBufferTooSmall;
  }
  const AnsiString name = StringToUtf8(Name);
  // The name must be 16 UTF-16 units and also 16 UTF-8 bytes, so only 16 single-byte characters
  // pass and the value fills exactly the 16 bytes its head declares.
  if (Name.size() != 16 || name.size() != 16) return kErrBadContainerNameLocation;
  auto* out = static_cast<uint8_t*>(Buffer);
  std::memcpy(out, kContainerNameHead, sizeof kContainerNameHead);
  std::memcpy(out + sizeof kContainerNameHead, name.data(), 16);
  Size = kSize;
  return 0;
}

int32_t TCryptoAPI20_DLL::MakePreviousCertValue(const CERT_INFO* CertInfo, void* Buffer, int32_t& Size) {
  if (!CertInfo) return kErrNullOrBadLength;
  // The value is an authority key identifier holding only the issuer's directory name and the
  // serial number, with no key identifier. Both blobs point into CertInfo.
  CERT_ALT_NAME_ENTRY issuer{};
  issuer.dwAltNameChoice = wincrypt::CERT_ALT_NAME_DIRECTORY_NAME;
  issuer.DirectoryName = CertInfo->Issuer;
  CERT_AUTHORITY_KEY_ID2_INFO info{};
  info.AuthorityCertIssuer.cAltEntry = 1;
  info.AuthorityCertIssuer.rgAltEntry = &issuer;
  info.AuthorityCertSerialNumber = CertInfo->SerialNumber;
  DWORD len = 0;
  // The length is always measured first, so a size query and a too-small buffer both get the exact
  // encoded size.
  if (!FCryptEncodeObject(CAPI_ENCODING, "2.5.29.35", &info, nullptr, &len))
    return RecordCapiError(u"MakePreviousCertValue - FCryptEncodeObject", kErrCapiZeroError);
  if (!Buffer) {
    Size = static_cast<int32_t>(len);
    return 0;
  }
  if (Size < static_cast<int32_t>(len)) {
    Size = static_cast<int32_t>(len);
    return kErrBufferTooSmall;
  }
  if (!FCryptEncodeObject(CAPI_ENCODING, "2.5.29.35", &info, static_cast<BYTE*>(Buffer), &len))
    return RecordCapiError(u"MakePreviousCertValue - FCryptEncodeObject", kErrCapiZeroError);
  Size = static_cast<int32_t>(len);
  return 0;
}

void TCryptoAPI20_DLL::GetSerialFromDeviceName(const String& Prefix, const String& DeviceName, String& Serial) {
  Serial.clear();
  // The prefix is matched without regard to case but cut by its length from the original text. For
  // example, prefix "rd_" with "RD_ABC_000123\key" leaves "ABC_000123\key", then "ABC_000123",
  // then "000123", and finally "123".
  if (!StartsWith(UpperCaseText(DeviceName), UpperCaseText(Prefix))) return;
  String rest = DeviceName.substr(Prefix.size());
  const size_t slash = rest.find(u'\\');
  // Without a backslash after the prefix there is no serial, and the result stays empty.
  if (slash == String::npos) return;
  rest.resize(slash);
  const size_t underscore = rest.rfind(u'_');
  if (underscore != String::npos) rest.erase(0, underscore + 1);
  // Leading zeros are stripped, so a run of zeros only gives an empty serial.
  size_t zeros = 0;
  while (zeros < rest.size() && rest[zeros] == u'0') ++zeros;
  Serial = rest.substr(zeros);
}

uint32_t TCryptoAPI20_DLL::GetKeySpecByAlgOID(const String& AlgOID) {
  // Key spec 2 is returned only for provider type 25 with an algorithm other than the one named
  // here; every other case gets 1.
  return FProviderType == 25 && AlgOID != u"1.3.6.1.4.1.6801.1.8.8" ? 2 : 1;
}

// The inclusive range 420 to 423 covers four provider types.
bool TCryptoAPI20_DLL::IsAvestProviderType(uint32_t ProvType) { return ProvType >= 420 && ProvType <= 423; }

int32_t TCryptoAPI20_DLL::GetUniqueContainerName(::HCRYPTPROV hProv, AnsiString& Name) {
  // The provider function is loaded dynamically, so a missing entry point gives kSysProcNotFound
  // instead of a call through null.
  if (!FCryptGetProvParam) return kSysProcNotFound;
  DWORD len = 0;
  if (!FCryptGetProvParam(hProv, wincrypt::PP_UNIQUE_CONTAINER, nullptr, &len, 0))
    return RecordCapiError(u"GetUniqueContainerName - FCryptGetProvParam", kErrCapiZeroError);
  // One extra zeroed byte guarantees a terminator even if the provider does not write one.
  std::vector<char> buf(len + 1, 0);
  if (!FCryptGetProvParam(hProv, wincrypt::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(buf.data()), &len, 0))
    return RecordCapiError(u"GetUniqueContainerName - FCryptGetProvParam", kErrCapiZeroError);
  // The name is cut at its first zero and at 255 characters, and then carries an explicit trailing
  // zero inside the string.
  AnsiString name(buf.data(), std::min<size_t>(AnsiStrLen(buf.data()), 255));
  name.push_back('\0');
  Name = name;
  return 0;
}

}  // namespace korvel::signcore
