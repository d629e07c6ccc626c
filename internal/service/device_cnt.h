// The service interface of the device message counters: one running count
// per key in the memory store, from which the sender and the tag downlink
// derive the 1-to-255 counter they put on the wire (WireCounter).
// Implementations are registered through services.h and are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/context.h"
#include "common/core/error.h"

namespace vek {

namespace iot {

struct IncrCntInput {
  std::string key;
};
struct IncrCntOutput {
  int64_t cnt = 0;
};
struct IncrByCntInput {
  std::string key;
  int64_t increment = 0;
};
struct IncrByCntOutput {
  int64_t cnt = 0;
};

// The counter carried on the wire for a running count: count modulo 255 plus
// 1, taken on the unsigned value so that a count that wrapped past the signed
// limit still gives 1..255. For every non-negative count this is
// count % 255 + 1.
inline uint8_t WireCounter(int64_t count) {
  return static_cast<uint8_t>(static_cast<uint64_t>(count) % 255 + 1);
}

}  // namespace iot

class IDeviceCnt {
 public:
  virtual ~IDeviceCnt() = default;

  // Advances the counter of the key by 1 and returns the new count. A counter
  // that does not exist yet is first seeded with a random integer in
  // [0, 2^63 - 1]. A memory-store error is returned.
  virtual Result<iot::IncrCntOutput> Incr(const Context& ctx,
                                          const iot::IncrCntInput& in) = 0;
  // Advances the counter of the key by the increment and returns the new
  // count. A counter that does not exist yet is first seeded with a random
  // integer in [0, 2^32 - 1]. Incr and IncrBy on one key advance the same
  // counter; whichever touches it first chooses the seed.
  virtual Result<iot::IncrByCntOutput> IncrBy(
      const Context& ctx, const iot::IncrByCntInput& in) = 0;
};

}  // namespace vek
