#include "platform/Allocator.h"

#include <malloc.h>

#include <atomic>
#include <utility>

namespace korvel::platform {

bool ReturnLargeBlocksToSystem() {
  // A fixed threshold also ends the allocator's raising of it.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(cLargeBlock)) == 1;
}

namespace {
std::atomic<TBufferSink> gSink{nullptr};
}  // namespace

void SetBufferSink(TBufferSink Sink) { gSink.store(Sink); }

void GiveBackBuffer(std::string&& Buffer) {
  std::string buffer = std::move(Buffer);
  if (TBufferSink sink = gSink.load(); sink && buffer.size() >= cLargeBlock) sink(std::move(buffer));
}

}  // namespace korvel::platform
