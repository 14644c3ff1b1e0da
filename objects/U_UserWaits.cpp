#include "objects/U_UserWaits.h"

#include <atomic>

#include "objects/U_Settings.h"

namespace korvel {

namespace {

std::atomic<uint32_t> gInUse{0};
thread_local int tlsHeld = 0;
thread_local int tlsRequest = 0;

uint32_t Limit() {
  if (auto settings = ExistingHostSettings()) return settings->UserWaitThreads();
  return THostSettings::cDefaultUserWaitThreads;
}

}  // namespace

TUserWaitSlot::TUserWaitSlot() {
  if (tlsHeld > 0) {
    FHeld = true;
  } else {
    const uint32_t limit = Limit();
    uint32_t used = gInUse.load();
    while (used < limit && !gInUse.compare_exchange_weak(used, used + 1)) {
    }
    FHeld = FCounted = used < limit;
  }
  if (FHeld) ++tlsHeld;
}

TUserWaitSlot::~TUserWaitSlot() {
  if (FHeld) --tlsHeld;
  if (FCounted) gInUse.fetch_sub(1);
}

uint32_t UserWaitsInUse() { return gInUse.load(); }

TRequestThreadScope::TRequestThreadScope() { ++tlsRequest; }
TRequestThreadScope::~TRequestThreadScope() { --tlsRequest; }
bool IsRequestThread() { return tlsRequest > 0; }

}  // namespace korvel
