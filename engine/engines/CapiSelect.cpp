// The engine handlers of certificate selection, PFX import and certificate names: the
// parameters read from the engine and the answer buffers; the work is the wrapper's.
#include <cstring>

#include "engine/runtime/DbugIntf.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

// Room the size query of the selection asks per certificate.
constexpr int32_t kSelectTextRoom = 8192;

}  // namespace

// ---- engine handlers ------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::ExportSelectedCertificate(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                      int32_t aFlags, void* aData, int32_t& aDataSize) {
  return Guard("ExportSelectedCertificate", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    const String paramText = ParamText16(aParamData, aParamDataSize);
    const TSelectCertParams params = SplitSelectCertParams(paramText.c_str(), aFlags);
    TKeyGenParameters kg;
    if (params.bCheckSubject) {
      r = ReadKeyGenParameters(kg, false);
      if (r != 0) return r;
      kg.IssuersSKI = params.Mode;
    }
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, false, 0);
    const AnsiString storeName = StringToUtf8(params.StoreName);
    if (!aData) {
      if (params.bSelectOneCert) {
        aDataSize = kSelectTextRoom;
        return 0;
      }
      int32_t count = 0;
      r = w->CalcCertsInSysStore(pki, storeName, count, params, kg);
      if (r != 0) return r;
      aDataSize = kSelectTextRoom * count;
      return 0;
    }
    AnsiString text;
    r = w->SelectCertificate(pki, FhWindow, params, kg, storeName, params.Title, params.DisplayString, text);
    if (r != 0) return r;
    const int32_t need = static_cast<int32_t>(text.size()) + 1;
    if (aDataSize < need) {
      aDataSize = need;
      return kErrBadParams;
    }
    std::memcpy(aData, text.data(), text.size());
    static_cast<char*>(aData)[text.size()] = '\0';
    aDataSize = need - 1;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportFromPFX(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                          void* aData, int32_t& aDataSize) {
  return Guard("ExportFromPFX", [&]() -> int32_t {
    static const String kPrefix = u"TCryptoAPI20Engine.ExportFromPFX: ";
    if (!aData) {
      aDataSize = 1024;
      return 0;
    }
    const String location = GetParamValue(22);
    const String certPath = ExpandRootMacro(GetParamValue(2));
    const String chainPath = ExpandRootMacro(GetParamValue(3));
    SendCryptDebugText(Format(u"Export from PFX/PKCS12\r\n\tPath to user key: %s\r\n\tPath to user certificate: "
                              u"%s\r\n\tPath to certificates chain: %s",
                              {location, certPath, chainPath}));
    if (platform::Trim(location).empty() || platform::Trim(certPath).empty()) {
      SendCryptDebugText(kPrefix + u"Empty paths!");
      return kErrBadParams;
    }
    if (!StartsWithKeyword(location, u"DISK:")) {
      SendCryptDebugText(kPrefix + u"Wrong path!");
      return kErrBadParams;
    }
    const String keyDir = ExpandRootMacro(location.substr(5));
    if (!aParamData || aParamDataSize <= 0) {
      SendCryptDebugText(kPrefix + u"Empty blob!");
      return kErrBadParams;
    }
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, true);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    CRYPT_DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(aParamDataSize);
    blob.pbData = static_cast<BYTE*>(const_cast<void*>(aParamData));
    String provider;
    r = w->ExportFromPFX(blob, keyDir, certPath, chainPath, provider);
    if (r != 0) return r;
    const int32_t need = static_cast<int32_t>((provider.size() + 1) * sizeof(char16_t));
    if (aDataSize < need) {
      aDataSize = need;
      return kErrNullOrBadLength;
    }
    std::memcpy(aData, provider.c_str(), static_cast<size_t>(need));
    aDataSize = need;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportCertIssuerName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                                 void* aData, int32_t& aDataSize) {
  return Guard("ExportCertIssuerName", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, true);
    if (r != 0) return r;
    return TCryptoAPI20_DLL::GetCertIssuerName(static_cast<DWORD>(aFlags), aParamData, aParamDataSize,
                                               static_cast<char16_t*>(aData), aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportCertName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                           void* aData, int32_t& aDataSize) {
  return Guard("ExportCertName", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, true);
    if (r != 0) return r;
    return TCryptoAPI20_DLL::GetCertName(static_cast<DWORD>(aFlags), aParamData, aParamDataSize,
                                         static_cast<char16_t*>(aData), aDataSize);
  });
}

}  // namespace korvel::signcore
