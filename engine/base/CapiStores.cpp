#include "engine/base/ce_capi2.h"

namespace korvel::signcore {

int32_t TCryptoAPI20_DLL::GetDerCertificateByBuffer(const void*, int32_t, void*, int32_t&) { return -1; }

int32_t TCryptoAPI20Engine::InternalSavePublicKeyBuffer(const char16_t*, const void*, bool, String&, const String&,
                                                        int32_t) {
  return -1;
}
int32_t TCryptoAPI20Engine::InternalIncludePKBuffer(const char16_t*, const void*, bool, bool, const String&, int32_t) {
  return -1;
}
int32_t TCryptoAPI20Engine::InternalIncludeCAKeyBuffer(const void*, int32_t, bool, bool, const String&) { return -1; }

}  // namespace korvel::signcore
