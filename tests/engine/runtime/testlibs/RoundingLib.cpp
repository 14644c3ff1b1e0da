// A library whose start-up code switches the rounding mode, as some vendor libraries do.
#include <cfenv>

namespace {
int gModeSeen = -1;
__attribute__((constructor)) void SwitchRounding() {
  std::fesetround(FE_UPWARD);
  gModeSeen = std::fegetround();
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int EngSysRoundingSeen() { return gModeSeen; }
