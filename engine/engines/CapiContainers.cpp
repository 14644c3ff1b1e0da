// Key containers of the wrapper's provider: their names (or one of their provider
// parameters), the container that holds a certificate's key, the certificate kept with a
// container's key, the links of those certificates with their keys in "MY", the key file
// identifier of a certificate and the provider version; and the engine handlers over them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiOwners.h"
#include "engine/binding/CapiPem.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/capi_cert.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/engines/ce_capi2.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// The ';' items of a usage list; empty items name no usage and are left out.
std::vector<AnsiString> UsageList(const String& Criteria) {
  TStringList pieces;
  DecodeUIDsList(Criteria.c_str(), &pieces);
  std::vector<AnsiString> oids;
  for (int32_t i = 0; i < pieces.Count(); ++i)
    if (!pieces.Strings(i).empty()) oids.push_back(StringToUtf8(pieces.Strings(i)));
  return oids;
}

}  // namespace

// ---- listing and search -------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::FindContainer(const void* CertData, int32_t CertSize, String& ProviderName,
                                        String& ContainerName, uint32_t& dwKeySpec) {
  if (!CertData || CertSize <= 0) return 23;
  PCCERT_CONTEXT raw = nullptr;
  const int32_t r = CreateCertContextByBuffer(CertData, static_cast<DWORD>(CertSize), raw);
  if (r != 0) return r;
  TCertPtr cert(raw);
  return FindCertContainer(cert.get(), ProviderName, ContainerName, dwKeySpec);
}

int32_t TCryptoAPI20_DLL::GetCertificateFromContainer(HCRYPTPROV hProv, uint32_t dwKeySpec, PCCERT_CONTEXT& Cert) {
  Cert = nullptr;
  HCRYPTKEY key = 0;
  if (!FCryptGetUserKey(hProv, dwKeySpec, &key))
    return RecordCapiError(u"GetCertificateFromContainer - FCryptGetUserKey ", 81);
  int32_t r = 0;
  DWORD len = 0;
  if (!FCryptGetKeyParam(key, w::KP_CERTIFICATE, nullptr, &len, 0)) {
    r = RecordCapiError(u"GetCertificateFromContainer - FCryptGetKeyParam ", 81);
  } else {
    std::vector<BYTE> data(len, 0);
    if (!FCryptGetKeyParam(key, w::KP_CERTIFICATE, data.data(), &len, 0))
      r = RecordCapiError(u"GetCertificateFromContainer - FCryptGetKeyParam ", 81);
    else
      r = CreateCertContextByBuffer(data.data(), len, Cert);
  }
  if (!FCryptDestroyKey(key)) r = RecordCapiError(u"GetCertificateFromContainer - FCryptDestroyKey", 81);
  if (r != 0 && Cert) {
    FCertFreeCertificateContext(Cert);
    Cert = nullptr;
  }
  return r;
}

// ---- links in "MY" -----------------------------------------------------------------------------

bool TCryptoAPI20_DLL::CertHasEKU(const CERT_INFO* CertInfo, const AnsiString& OID) {
  PCERT_EXTENSION ext = nullptr;
  if (!FindCertExtension(CertInfo, "2.5.29.37", ext) || !ext) return false;
  TDecodedBuffer decoded;
  if (!DecodeObjectQuiet("2.5.29.37", ext->Value.pbData, ext->Value.cbData, decoded)) return false;
  const auto* usage = decoded.As<CERT_ENHKEY_USAGE>();
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (usage->rgpszUsageIdentifier[i] && OID == usage->rgpszUsageIdentifier[i]) return true;
  return false;
}

bool TCryptoAPI20_DLL::CertMatchesAllEKU(const CERT_INFO* CertInfo, const std::vector<AnsiString>& OIDs) {
  for (const AnsiString& oid : OIDs)
    if (!CertHasEKU(CertInfo, oid)) return false;
  return true;
}

int32_t TCryptoAPI20_DLL::InstallCertsInContainerInMY(const String& CurrentContainer, uint32_t dwKeySpec,
                                                      bool InstallOnlyCurrent, const String& Criteria,
                                                      TStringList& ContainerList) {
  static const String kTrace = u"TCryptoAPI20_DLL.InstallCertsInContainerInMY ";
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Start. CurrentContainer=%s, Criteria=%s, "
                            u"InstallOnlyCurrent=%s",
                            {CurrentContainer, Criteria, BoolToText(InstallOnlyCurrent)}));
  const std::vector<AnsiString> oids = UsageList(Criteria);
  int32_t installedCount = 0;
  bool tried = false;
  for (int32_t i = 0; i < ContainerList.Count(); ++i) {
    const String name = ContainerList.Strings(i);
    const bool current = name == CurrentContainer;
    if (InstallOnlyCurrent && !current) continue;
    const DWORD flags = current ? 0 : w::CRYPT_SILENT;
    SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=%s, Flags=%d",
                              {name, flags}));
    HCRYPTPROV prov = 0;
    if (!FCryptAcquireContextW(&prov, reinterpret_cast<LPCWSTR>(name.c_str()),
                               reinterpret_cast<LPCWSTR>(ProviderNameOrNil()), FProviderType, flags)) {
      TraceLastError(kTrace + u"CryptAcquireContext " + name);
      continue;
    }
    PCCERT_CONTEXT raw = nullptr;
    const int32_t r = GetCertificateFromContainer(prov, dwKeySpec, raw);
    FCryptReleaseContext(prov, 0);
    if (r != 0) continue;
    TCertPtr cert(raw);
    const bool byUsage = !oids.empty();
    if (byUsage && !CertMatchesAllEKU(cert->pCertInfo, oids)) {
      SendCryptDebugText(kTrace + u"CertKeyUsages not match");
      continue;
    }
    tried = true;
    bool installed = false;
    InstallCertWithKeyInMyStore(String(), name, installed, cert.get(), dwKeySpec);
    if (installed) ++installedCount;
    if (byUsage)
      SendCryptDebugText(kTrace + (installed ? u"Cert KeyUsages match and installed"
                                             : u"Cert KeyUsages match but NOT installed"));
    else
      SendCryptDebugText(kTrace + (installed ? u"Cert installed" : u"Cert NOT installed"));
  }
  return installedCount == 0 && !tried ? -2 : installedCount;
}

int32_t TCryptoAPI20_DLL::InstallContainerCertsForSSL(const TPubKeyIdentifiers& PubKeyIdent, const String& Criteria) {
  static const String kTrace = u"TCryptoAPI20_DLL.InstallContainerCertsForSSL ";
  SendCryptDebugText(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL - start");
  PCCERT_CONTEXT raw = nullptr;
  const int32_t found = GetPublicKeyObjects(PubKeyIdent, String(), raw, true);
  TCertPtr own(found == 0 ? raw : nullptr);
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetPublicKeyObjects - %d", {found}));
  String current;
  if (own) {
    String dir;
    if (GetContainerNameFromCert(own.get(), PubKeyIdent, true, current, dir) != 0) current.clear();
    SendCryptDebugText(kTrace + u"GetContainerNameFromCert - " + current);
  }
  TStringList list;
  const int32_t listed = GetContainerNamesList(list, nullptr, 0);
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetContainerNamesList%d", {list.Count()}));
  if (listed != 0 || list.Count() == 0) return -2;
  const int32_t r = InstallCertsInContainerInMY(current, GetKeySpecByAlgOID(String()), PubKeyIdent.aContainerNameLocation == u"CCERT",
                                                Criteria, list);
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.InstallContainerCertsForSSL InstallCertsInContainerInMY%d", {r}));
  return r;
}

int32_t TCryptoAPI20_DLL::InstallSelfCertAndKey(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                                int32_t InLastLoad) {
  PCCERT_CONTEXT raw = nullptr;
  int32_t r = GetPublicKeyObjects(PubKeyIdent, String(), raw, PubKeyIdent.aVerifyCertOnSign);
  if (r != 0) return r;
  TCertPtr cert(raw);
  TSignCertParam param;
  param.aSignCert = cert.get();
  bool loaded = false;
  r = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, false, param, loaded, false, false, 0);
  if (r != 0) return r;
  bool installed = false;
  r = InstallCertWithKeyInMyStore(FProviderName, param.ContainerName, installed, cert.get(),
                                  param.aSignProv.dwKeySpec);
  ReleaseSignParam(param, loaded, r == 0);
  return r;
}

// ---- key name and provider version -------------------------------------------------------

int32_t TCryptoAPI20_DLL::ExportKeyName(const void* CertBuf, int32_t CertLen, String& KeyName) {
  KeyName.clear();
  if (!CertBuf || CertLen <= 0) return 23;
  PCCERT_CONTEXT raw = nullptr;
  int32_t r = CreateCertContextByBuffer(CertBuf, static_cast<DWORD>(CertLen), raw);
  if (r != 0) return r;
  TCertPtr cert(raw);
  const CRYPT_BIT_BLOB& pub = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  AnsiString id;
  r = GetPkeyThmbPrint(pub.pbData, pub.cbData, id);
  if (r != 0) return r;
  KeyName = Utf8ToString(id);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetProvVersionEx(HCRYPTPROV hProv, void* pVersion, int32_t& len) {
  DWORD size = len < 0 ? 0 : static_cast<DWORD>(len);
  const BOOL ok = FCryptGetProvParam(hProv, w::PP_VERSION, static_cast<BYTE*>(pVersion), &size, 0);
  len = static_cast<int32_t>(size);
  return ok ? 0 : RecordCapiError(u"GetProvVersionEx - CryptGetProvParam", 81);
}

int32_t TCryptoAPI20_DLL::GetProvVersion(void* pVersion, int32_t& len) {
  HCRYPTPROV prov = 0;
  if (!FCryptAcquireContextW(&prov, nullptr, reinterpret_cast<LPCWSTR>(ProviderNameOrNil()), FProviderType,
                             w::CRYPT_VERIFYCONTEXT))
    return RecordCapiError(u"GetProvVersion - CryptAcquireContext", 81);
  TProvRelease release{prov};
  return GetProvVersionEx(prov, pVersion, len);
}

// ---- engine handlers ------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::ExportCertificatesFromContainer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                            int32_t, void* aData, int32_t& aDataSize) {
  return Guard("ExportCertificatesFromContainer", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, true);
    if (r != 0) return r;
    if (!w) return 1;
    const String name = ParamText16(aParamData, aParamDataSize);
    AnsiString text;
    r = w->ExportCertificates(name, text);
    if (r != 0) return r;
    const int32_t need = static_cast<int32_t>(text.size()) + 1;
    if (!aData || aDataSize < need) {
      const bool query = !aData;
      aDataSize = need;
      return query ? 0 : 2;
    }
    std::memcpy(aData, text.data(), text.size());
    static_cast<char*>(aData)[text.size()] = '\0';
    aDataSize = need - 1;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportKeyName(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                          void* aData, int32_t& aDataSize) {
  return Guard("ExportKeyName", [&]() -> int32_t {
    if (!aData) {
      aDataSize = 1024;
      return 0;
    }
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, true);
    if (r != 0) return r;
    if (!w) return 1;
    String name;
    r = w->ExportKeyName(aParamData, aParamDataSize, name);
    if (r != 0) return r;
    const int32_t need = static_cast<int32_t>((name.size() + 1) * sizeof(char16_t));
    if (aDataSize < need) {
      aDataSize = need;
      return 23;
    }
    std::memcpy(aData, name.c_str(), static_cast<size_t>(need));
    aDataSize = need;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportProvVersion(int32_t, const void*, int32_t, int32_t, void* aData,
                                              int32_t& aDataSize) {
  return Guard("ExportProvVersion", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    return w->GetProvVersion(aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::InstallSelfCertAndKey(const void*, int32_t, int32_t, void*, int32_t&) {
  return Guard("InstallSelfCertAndKey", [&]() -> int32_t {
    if (GetParamValue(21).find_first_not_of(u" \t\r\n") == String::npos) return 20;
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    return w->InstallSelfCertAndKey(pki, w->LastReq, w->LastLoad);
  });
}

int32_t TCryptoAPI20Engine::FindContainer(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                          int32_t& aDataSize) {
  return Guard("FindContainer", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    // Sizes in bytes, as every caller's buffer is counted: room for 1024 characters.
    if (!aData) {
      aDataSize = 1024 * static_cast<int32_t>(sizeof(char16_t));
      return 0;
    }
    String provider, container;
    uint32_t spec = 0;
    r = w->FindContainer(aParamData, aParamDataSize, provider, container, spec);
    if (r != 0) return r;
    const String text = provider + u"\r\n" + container;
    const int32_t need = static_cast<int32_t>(text.size() * sizeof(char16_t));
    if (aDataSize < need) {
      aDataSize = need;
      return 2;
    }
    std::memcpy(aData, text.data(), static_cast<size_t>(need));
    aDataSize = need;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::InstallCertsInMyStore(const char16_t* aEKUoids) {
  try {
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return 1;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    // The own certificate goes into its key container first; whether it could does not
    // change the answer.
    w->InstallCertificateToCurrentKeyContainer(pki);
    return w->InstallContainerCertsForSSL(pki, aEKUoids ? String(aEKUoids) : String());
  } catch (...) {
    RecordException("InstallCertsInMyStore");
    return -1;
  }
}

}  // namespace korvel::signcore
