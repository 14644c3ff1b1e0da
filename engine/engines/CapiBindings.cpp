// The engine's token serial of the signing key.
#include <algorithm>

#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

int32_t TCryptoAPI20Engine::GetTokenID(AnsiString& sID) {
  // sID is cleared before the guard runs, so every early return below leaves it empty.
  sID.clear();
  return Guard("GetTokenID", [&]() -> int32_t {
    const String location = GetParamValue(21);
    // Every character at or below the space counts as blank, so an empty or whitespace-only
    // parameter 21 gives kErrNoUIDLocation before any library is loaded.
    if (std::all_of(location.begin(), location.end(), [](char16_t c) { return c <= u' '; })) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* wr = nullptr;
    const int32_t r = GetCryptoAPI(true, wr, false);
    if (r != 0) return r;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    return wr->GetTokenID(ident, wr->LastReq, wr->LastLoad, FLastTokenError, sID);
  });
}

}  // namespace korvel::signcore
