// The engine's exports of the device that made a signature: the device name written into
// the signature, and the reader part of it.
#include <cstring>

#include "engine/runtime/BufferUtils.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

int32_t TCryptoAPI20Engine::ExportSignerDeviceName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                                   void* aData, int32_t& aDataSize) {
  (void)aFlags;
  return Guard("ExportSignerDeviceName", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return kErrNullOrBadLength;
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(false, w, false);
    if (r != 0) return r;
    const AnsiString device = w->GetSignDeviceFromSign(aParamData, aParamDataSize);
    if (device.empty()) return kErrNoSignDevice;
    const int32_t needed = static_cast<int32_t>(device.size()) + 1;
    if (!aData) {
      aDataSize = needed;
      return 0;
    }
    if (aDataSize < needed) {
      aDataSize = needed;
      return kErrBufferTooSmall;
    }
    std::memcpy(aData, device.c_str(), static_cast<size_t>(needed));
    aDataSize = needed - 1;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportSignReader(const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                             void* aData, int32_t& aDataSize) {
  (void)aFlags;
  return Guard("ExportSignReader", [&]() -> int32_t {
    if (!aData) {
      aDataSize = 255;
      return 0;
    }
    if (!aParamData || aParamDataSize <= 0) return kErrNullOrBadLength;
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(false, w, true);
    if (r != 0) return r;
    String reader;
    AnsiString device;
    SplitSignDeviceName(w->GetSignDeviceFromSign(aParamData, aParamDataSize), reader, device);
    const AnsiString text = StringToUtf8(reader);
    const int32_t length = static_cast<int32_t>(text.size());
    if (aDataSize >= length + 1) {
      std::memcpy(aData, text.c_str(), static_cast<size_t>(length) + 1);
      aDataSize = length;
      return 0;
    }
    aDataSize = length + 1;
    return kErrNullOrBadLength;
  });
}

}  // namespace korvel::signcore
