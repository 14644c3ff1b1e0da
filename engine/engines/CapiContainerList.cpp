// The engine's export of the container names of its provider.
#include <cstring>

#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

// The names come back as one UTF-16 text, each followed by CR LF, with a size query when aData is
// null.
int32_t TCryptoAPI20Engine::ExportContainerNamesList(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                     int32_t aFlags, void* aData, int32_t& aDataSize) {
  return Guard("ExportContainerNamesList", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, true);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    TStringList list;
    r = w->GetContainerNamesListByCert(list, aParamData, aParamDataSize, static_cast<uint32_t>(aFlags));
    if (r != 0) return r;
    String text;
    for (int32_t i = 0; i < list.Count(); ++i) text += list.Strings(i) + u"\r\n";
    // Bytes for the text plus its terminator: three 5-character names give 3*7 = 21 code units, so
    // needed = 2*(21+1) = 44.
    const int32_t needed = static_cast<int32_t>(2 * (text.size() + 1));
    if (!aData) {
      aDataSize = needed;
      return 0;
    }
    if (aDataSize < needed) {
      aDataSize = needed;
      return kErrBadParams;
    }
    std::memcpy(aData, text.c_str(), static_cast<size_t>(needed));
    // The reported size is the copied byte count less one, so for 44 copied bytes the caller gets
    // 43.
    aDataSize = needed - 1;
    return 0;
  });
}

}  // namespace korvel::signcore
