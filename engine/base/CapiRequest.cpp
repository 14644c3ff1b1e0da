#include "engine/base/ce_capi2.h"

namespace korvel::signcore {

void TCryptoAPI20Engine::ConvertCertToDer(const char*, int32_t, AnsiString& Der, bool) { Der.clear(); }

}  // namespace korvel::signcore
