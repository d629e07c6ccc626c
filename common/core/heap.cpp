#include "common/core/heap.h"

#include <malloc.h>

namespace vek {

namespace {
constexpr int kTrimThreshold = 16 << 20;
constexpr int kMmapThreshold = 8 << 20;
}  // namespace

bool RetainFreedHeap() {
  const bool trim = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  return trim && mmap;
}

}  // namespace vek
