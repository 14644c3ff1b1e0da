// The engine handlers of container search and certificate installation: the parameters
// read from the engine and the answer buffers; the work is the wrapper's.
#include <cstring>

#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

// ---- engine handlers ------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::ExportCertificatesFromContainer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                            int32_t, void* aData, int32_t& aDataSize) {
  return Guard("ExportCertificatesFromContainer", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, true);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    const String name = ParamText16(aParamData, aParamDataSize);
    AnsiString text;
    r = w->ExportCertificates(name, text);
    if (r != 0) return r;
    // The answer is narrow text plus a zero byte, so a 100-character text needs 101 bytes.
    const int32_t need = static_cast<int32_t>(text.size()) + 1;
    if (!aData || aDataSize < need) {
      const bool query = !aData;
      aDataSize = need;
      // A null aData is a size query and returns 0. A buffer that is too small returns 2 with the
      // needed size.
      return query ? 0 : 2;
    }
    std::memcpy(aData, text.data(), text.size());
    static_cast<char*>(aData)[text.size()] = '\0';
    // The terminator is left out of the reported size, so 101 copied bytes report 100.
    aDataSize = need - 1;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportKeyName(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                          void* aData, int32_t& aDataSize) {
  return Guard("ExportKeyName", [&]() -> int32_t {
    // A null aData is answered with a fixed 1024 bytes, without loading the library or asking the
    // provider. A longer name then returns kErrNullOrBadLength with the exact size.
    if (!aData) {
      aDataSize = 1024;
      return 0;
    }
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, true);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    String name;
    r = w->ExportKeyName(aParamData, aParamDataSize, name);
    if (r != 0) return r;
    // UTF-16 with its terminator: a 20-character name needs 42 bytes, and all 42 are reported
    // back.
    const int32_t need = static_cast<int32_t>((name.size() + 1) * sizeof(char16_t));
    if (aDataSize < need) {
      aDataSize = need;
      return kErrNullOrBadLength;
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
    if (!w) return kErrNotLoaded;
    // Buffer handling, the size query included, is left to the wrapper.
    return w->GetProvVersion(aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::InstallSelfCertAndKey(const void*, int32_t, int32_t, void*, int32_t&) {
  return Guard("InstallSelfCertAndKey", [&]() -> int32_t {
    // Only space, tab, CR and LF count as blank here, so parameter 21 made only of them stops
    // before the library loads.
    if (GetParamValue(21).find_first_not_of(u" \t\r\n") == String::npos) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    // The wrapper's last request and load state go along with the identifiers.
    return w->InstallSelfCertAndKey(pki, w->LastReq, w->LastLoad);
  });
}

int32_t TCryptoAPI20Engine::FindContainer(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                          int32_t& aDataSize) {
  return Guard("FindContainer", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    // Sizes in bytes, as every caller's buffer is counted: room for 1024 characters.
    if (!aData) {
      // This query is answered only after the library loads, so a load failure shows up even on a
      // size query.
      aDataSize = 1024 * static_cast<int32_t>(sizeof(char16_t));
      return 0;
    }
    String provider, container;
    uint32_t spec = 0;
    r = w->FindContainer(aParamData, aParamDataSize, provider, container, spec);
    if (r != 0) return r;
    const String text = provider + u"\r\n" + container;
    // No terminator is counted or written: provider "P1" and container "C1" give "P1\r\nC1", 6
    // characters, 12 bytes.
    const int32_t need = static_cast<int32_t>(text.size() * sizeof(char16_t));
    if (aDataSize < need) {
      aDataSize = need;
      return kErrBadParams;
    }
    std::memcpy(aData, text.data(), static_cast<size_t>(need));
    aDataSize = need;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::InstallCertsInMyStore(const char16_t* aEKUoids) {
  // This method does not use Guard: an exception is recorded here and the call returns -1.
  try {
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    // The own certificate goes into its key container first; whether it could does not
    // change the answer.
    w->InstallCertificateToCurrentKeyContainer(pki);
    // A null EKU list is passed on as an empty String.
    return w->InstallContainerCertsForSSL(pki, aEKUoids ? String(aEKUoids) : String());
  } catch (...) {
    RecordException("InstallCertsInMyStore");
    return -1;
  }
}

}  // namespace korvel::signcore
