#include "common/core/heap.h"

#if defined(VEK_WITH_MIMALLOC)
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace vek {

#if defined(VEK_WITH_MIMALLOC)

bool RetainFreedHeap() {
  // Freed pages stay committed instead of going back to the kernel, and a
  // thread's first segments are committed whole when taken instead of a
  // page at a time as they fill: fewer system calls on a packet path that
  // queues a burst.
  mi_option_set(mi_option_allow_decommit, 0);
  mi_option_set(mi_option_eager_commit_delay, 0);
  return mi_option_get(mi_option_allow_decommit) == 0 &&
         mi_option_get(mi_option_eager_commit_delay) == 0;
}

#else

namespace {
constexpr int kTrimThreshold = 16 << 20;
constexpr int kMmapThreshold = 8 << 20;
}  // namespace

bool RetainFreedHeap() {
  const bool trim = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  return trim && mmap;
}

#endif

}  // namespace vek
