#include "platform/Allocator.h"

#include <malloc.h>

namespace korvel::platform {

bool ReturnLargeBlocksToSystem() {
  // A fixed threshold also ends the allocator's raising of it.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(cLargeBlock)) == 1;
}

}  // namespace korvel::platform
