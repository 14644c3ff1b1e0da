// Container search and certificate installation over the owning wrapper's provider, stores
// and signing-key cache.
#include "engine/wrapper/ContainerSearch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/binding/capi_cert.h"
#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// The ';' items of a usage list; empty items name no usage and are left out.
std::vector<AnsiString> UsageList(const String& Criteria) {
  TStringList pieces;
  // DecodeUIDsList splits the criteria into pieces; each non-empty piece becomes a UTF-8 OID, to
  // be compared with the certificate's usage identifiers, which are 8-bit strings.
  DecodeUIDsList(Criteria.c_str(), &pieces);
  std::vector<AnsiString> oids;
  for (int32_t i = 0; i < pieces.Count(); ++i)
    if (!pieces.Strings(i).empty()) oids.push_back(StringToUtf8(pieces.Strings(i)));
  return oids;
}

}  // namespace

// ---- listing and search -------------------------------------------------------------------

int32_t TContainerSearch::FindContainer(const void* CertData, int32_t CertSize, String& ProviderName,
                                        String& ContainerName, uint32_t& dwKeySpec) {
  if (!CertData || CertSize <= 0) return kErrNullOrBadLength;
  PCCERT_CONTEXT raw = nullptr;
  const int32_t r = CreateCertContextByBuffer(CertData, static_cast<DWORD>(CertSize), raw);
  if (r != 0) return r;
  TCertPtr cert(raw);
  return FOwner.FindCertContainer(cert.get(), ProviderName, ContainerName, dwKeySpec);
}

int32_t TContainerSearch::GetCertificateFromContainer(HCRYPTPROV hProv, uint32_t dwKeySpec, PCCERT_CONTEXT& Cert) {
  // Cleared first, so every failure path leaves the caller with no context to free.
  Cert = nullptr;
  HCRYPTKEY key = 0;
  if (!FCryptGetUserKey(hProv, dwKeySpec, &key))
    return RecordCapiError(u"GetCertificateFromContainer - FCryptGetUserKey ", kErrCapiZeroError);
  int32_t r = 0;
  DWORD len = 0;
  // The first call asks for the certificate's size; the second reads it into a buffer of that
  // size.
  if (!FCryptGetKeyParam(key, w::KP_CERTIFICATE, nullptr, &len, 0)) {
    r = RecordCapiError(u"GetCertificateFromContainer - FCryptGetKeyParam ", kErrCapiZeroError);
  } else {
    std::vector<BYTE> data(len, 0);
    if (!FCryptGetKeyParam(key, w::KP_CERTIFICATE, data.data(), &len, 0))
      r = RecordCapiError(u"GetCertificateFromContainer - FCryptGetKeyParam ", kErrCapiZeroError);
    else
      r = CreateCertContextByBuffer(data.data(), len, Cert);
  }
  // Once acquired, the key handle is destroyed on every path; a failure here overrides the earlier
  // result, even a success.
  if (!FCryptDestroyKey(key)) r = RecordCapiError(u"GetCertificateFromContainer - FCryptDestroyKey", kErrCapiZeroError);
  // A context reaches this point only when the key could not be destroyed after the certificate
  // was made; it is freed, so a failing call never hands one out.
  if (r != 0 && Cert) {
    FCertFreeCertificateContext(Cert);
    Cert = nullptr;
  }
  return r;
}

// ---- links in "MY" -----------------------------------------------------------------------------

bool TContainerSearch::CertHasEKU(const CERT_INFO* CertInfo, const AnsiString& OID) {
  PCERT_EXTENSION ext = nullptr;
  if (!FindCertExtension(CertInfo, "2.5.29.37", ext) || !ext) return false;
  TDecodedBuffer decoded;
  if (!DecodeObjectQuiet("2.5.29.37", ext->Value.pbData, ext->Value.cbData, decoded)) return false;
  const auto* usage = decoded.As<CERT_ENHKEY_USAGE>();
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (usage->rgpszUsageIdentifier[i] && OID == usage->rgpszUsageIdentifier[i]) return true;
  return false;
}

bool TContainerSearch::CertMatchesAllEKU(const CERT_INFO* CertInfo, const std::vector<AnsiString>& OIDs) {
  // An empty list matches every certificate; each OID decodes the extension anew.
  for (const AnsiString& oid : OIDs)
    if (!CertHasEKU(CertInfo, oid)) return false;
  return true;
}

int32_t TContainerSearch::InstallCertsInContainerInMY(const String& CurrentContainer, uint32_t dwKeySpec,
                                                      bool InstallOnlyCurrent, const String& Criteria,
                                                      TStringList& ContainerList) {
  static const String kTrace = u"TCryptoAPI20_DLL.InstallCertsInContainerInMY ";
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Start. CurrentContainer=%s, Criteria=%s, "
                            u"InstallOnlyCurrent=%s",
                            {CurrentContainer, Criteria, BoolToText(InstallOnlyCurrent)}));
  // When the criteria hold no usable item, there is no usage filter at all.
  const std::vector<AnsiString> oids = UsageList(Criteria);
  int32_t installedCount = 0;
  bool tried = false;
  for (int32_t i = 0; i < ContainerList.Count(); ++i) {
    const String name = ContainerList.Strings(i);
    const bool current = name == CurrentContainer;
    if (InstallOnlyCurrent && !current) continue;
    // Only the current container may show provider UI, such as a PIN prompt; the others are opened
    // with CRYPT_SILENT, so one that needs interaction fails and is skipped instead of asking.
    const DWORD flags = current ? 0 : w::CRYPT_SILENT;
    SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=%s, Flags=%d",
                              {name, flags}));
    HCRYPTPROV prov = 0;
    if (!FCryptAcquireContextW(&prov, reinterpret_cast<LPCWSTR>(name.c_str()),
                               reinterpret_cast<LPCWSTR>(FOwner.ProviderNameOrNil()), FOwner.ProviderType(), flags)) {
      TraceLastError(kTrace + u"CryptAcquireContext " + name);
      // A container that cannot be opened is only traced, and the loop goes on.
      continue;
    }
    PCCERT_CONTEXT raw = nullptr;
    const int32_t r = GetCertificateFromContainer(prov, dwKeySpec, raw);
    // The context is released at once, because the certificate context built from the read bytes
    // is kept without it.
    FCryptReleaseContext(prov, 0);
    // A container with no certificate for this key spec is skipped and does not count as tried.
    if (r != 0) continue;
    TCertPtr cert(raw);
    const bool byUsage = !oids.empty();
    // Every listed OID must be among the certificate's usages, not just one of them.
    if (byUsage && !CertMatchesAllEKU(cert->pCertInfo, oids)) {
      SendCryptDebugText(kTrace + u"CertKeyUsages not match");
      continue;
    }
    // Set before installing, so a failed installation still counts as tried and keeps the answer
    // from being -2.
    tried = true;
    bool installed = false;
    FOwner.InstallCertWithKeyInMyStore(String(), name, installed, cert.get(), dwKeySpec);
    // Only the installed flag counts toward the total; the return of the install call is not
    // looked at.
    if (installed) ++installedCount;
    if (byUsage)
      SendCryptDebugText(kTrace + (installed ? u"Cert KeyUsages match and installed"
                                             : u"Cert KeyUsages match but NOT installed"));
    else
      SendCryptDebugText(kTrace + (installed ? u"Cert installed" : u"Cert NOT installed"));
  }
  // Example: three containers with two installed gives 2; one tried but none installed gives 0;
  // none reaching installation gives -2.
  return installedCount == 0 && !tried ? -2 : installedCount;
}

int32_t TContainerSearch::InstallContainerCertsForSSL(const TPubKeyIdentifiers& PubKeyIdent, const String& Criteria) {
  static const String kTrace = u"TCryptoAPI20_DLL.InstallContainerCertsForSSL ";
  SendCryptDebugText(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL - start");
  PCCERT_CONTEXT raw = nullptr;
  const int32_t found = FOwner.GetPublicKeyObjects(PubKeyIdent, String(), raw, true);
  // On a failed lookup raw is not taken, and no container is current.
  TCertPtr own(found == 0 ? raw : nullptr);
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetPublicKeyObjects - %d", {found}));
  String current;
  if (own) {
    String dir;
    // A failure leaves current empty, so no container matches it and all of them are opened
    // silently.
    if (FOwner.GetContainerNameFromCert(own.get(), PubKeyIdent, true, current, dir) != 0) current.clear();
    SendCryptDebugText(kTrace + u"GetContainerNameFromCert - " + current);
  }
  TStringList list;
  // All containers are listed, with no certificate filter and names as read.
  const int32_t listed = FOwner.GetContainerNamesList(list, nullptr, 0);
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetContainerNamesList%d", {list.Count()}));
  // A failed or empty listing answers -2, the same as when nothing was tried.
  if (listed != 0 || list.Count() == 0) return -2;
  // With location "CCERT" only the current container is processed; if current is empty, every
  // container is skipped and the answer is -2.
  const int32_t r = InstallCertsInContainerInMY(current, FOwner.GetKeySpecByAlgOID(String()),
                                                PubKeyIdent.aContainerNameLocation == u"CCERT", Criteria, list);
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL InstallCertsInContainerInMY%d", {r}));
  return r;
}

int32_t TContainerSearch::InstallSelfCertAndKey(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                                int32_t InLastLoad) {
  PCCERT_CONTEXT raw = nullptr;
  int32_t r = FOwner.GetPublicKeyObjects(PubKeyIdent, String(), raw, PubKeyIdent.aVerifyCertOnSign);
  if (r != 0) return r;
  TCertPtr cert(raw);
  TSignCertParam param;
  // The certificate stays held in cert until ReleaseSignParam has run, because param only points
  // at it.
  param.aSignCert = cert.get();
  bool loaded = false;
  // InitSignParam fills the container name and key spec used below, and loaded goes back to
  // ReleaseSignParam.
  r = FOwner.InitSignParam(PubKeyIdent, InLastReq, InLastLoad, false, param, loaded, false, false, 0);
  if (r != 0) return r;
  bool installed = false;
  r = FOwner.InstallCertWithKeyInMyStore(FOwner.ProviderName(), param.ContainerName, installed, cert.get(),
                                  param.aSignProv.dwKeySpec);
  // Runs on every path after InitSignParam succeeded, and is told whether the install succeeded.
  FOwner.ReleaseSignParam(param, loaded, r == 0);
  return r;
}

// ---- key name and provider version -------------------------------------------------------

int32_t TContainerSearch::ExportKeyName(const void* CertBuf, int32_t CertLen, String& KeyName) {
  // Cleared first, so a failure returns an empty name.
  KeyName.clear();
  if (!CertBuf || CertLen <= 0) return kErrNullOrBadLength;
  PCCERT_CONTEXT raw = nullptr;
  int32_t r = CreateCertContextByBuffer(CertBuf, static_cast<DWORD>(CertLen), raw);
  if (r != 0) return r;
  TCertPtr cert(raw);
  const CRYPT_BIT_BLOB& pub = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  AnsiString id;
  r = FOwner.GetPkeyThmbPrint(pub.pbData, pub.cbData, id);
  if (r != 0) return r;
  KeyName = Utf8ToString(id);
  return 0;
}

int32_t TContainerSearch::GetProvVersionEx(HCRYPTPROV hProv, void* pVersion, int32_t& len) {
  // A negative length is taken as 0. On return len holds the provider's answer: the size written
  // or, for a null or short buffer, the size needed.
  DWORD size = len < 0 ? 0 : static_cast<DWORD>(len);
  const BOOL ok = FCryptGetProvParam(hProv, w::PP_VERSION, static_cast<BYTE*>(pVersion), &size, 0);
  len = static_cast<int32_t>(size);
  return ok ? 0 : RecordCapiError(u"GetProvVersionEx - CryptGetProvParam", kErrCapiZeroError);
}

int32_t TContainerSearch::GetProvVersion(void* pVersion, int32_t& len) {
  HCRYPTPROV prov = 0;
  // A verification context is used, since the version query needs no container.
  if (!FCryptAcquireContextW(&prov, nullptr, reinterpret_cast<LPCWSTR>(FOwner.ProviderNameOrNil()),
                             FOwner.ProviderType(), w::CRYPT_VERIFYCONTEXT))
    return RecordCapiError(u"GetProvVersion - CryptAcquireContext", kErrCapiZeroError);
  TProvRelease release{prov};
  return GetProvVersionEx(prov, pVersion, len);
}

}  // namespace korvel::signcore
