// The engine's command for a new password of the own key kept in a folder; the wrapper's
// disk keys do the work.
#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

int32_t TCryptoAPI20Engine::ExportSetKeyNewPassword(int32_t aDataType, const void* aParamData, int32_t aParamDataSize,
                                                    int32_t aFlags, void* aData, int32_t& aDataSize) {
  (void)aDataType;
  (void)aParamData;
  (void)aParamDataSize;
  (void)aFlags;
  (void)aData;
  (void)aDataSize;
  return Guard("ExportProvVersion", [&]() -> int32_t {
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* wrapper = nullptr;
    const int32_t r = GetCryptoAPI(true, wrapper, false);
    if (r != 0) return r;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    return wrapper->SetKeyNewPassword(ident, wrapper->LastReq, wrapper->LastLoad);
  });
}

}  // namespace korvel::signcore
