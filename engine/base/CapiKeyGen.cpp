#include "engine/base/ce_capi2.h"

namespace korvel::signcore {

int32_t TCryptoAPI20Engine::ReadKeyGenParameters(TKeyGenParameters& aKGParam, bool) {
  aKGParam = TKeyGenParameters{};
  return -1;
}

}  // namespace korvel::signcore
