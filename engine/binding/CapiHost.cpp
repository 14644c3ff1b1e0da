#include "engine/binding/CapiHost.h"

#include <atomic>

namespace korvel::signcore {

namespace {
TCapiServices gServices;
// The sink is read by every tracing thread; it is published once the copy is complete.
std::atomic<void (*)(const String&)> gTrace{nullptr};
}  // namespace

void SetCapiServices(const TCapiServices& Services) {
  gServices = Services;
  gTrace.store(Services.Trace, std::memory_order_release);
}

const TCapiServices& CapiServices() { return gServices; }

void CapiTrace(const String& Text) noexcept {
  auto trace = gTrace.load(std::memory_order_acquire);
  if (!trace) return;
  try {
    trace(Text);
  } catch (...) {
  }
}

bool CapiCertutilDecode(const void* Source, int64_t Len, std::vector<uint8_t>& Data) noexcept {
  Data.clear();
  if (!gServices.CertutilDecode) return false;
  try {
    return gServices.CertutilDecode(Source, Len, Data) && !Data.empty();
  } catch (...) {
    Data.clear();
    return false;
  }
}

}  // namespace korvel::signcore
