// Records of the start-time status.
#pragma once

#include <cstdint>

namespace vek::system {

// The memory-store key that holds the process start time.
inline constexpr char kStartTimeKey[] = "system_start_time";

struct LoadStartTimeOutput {
  int64_t time = 0;  // Unix seconds; 0 when the key is absent
};

}  // namespace vek::system
