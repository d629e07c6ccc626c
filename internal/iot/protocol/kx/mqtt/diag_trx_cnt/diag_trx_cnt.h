// The handler of "vek_diag_trx_cnt", on which the gateway service reports an
// anchor's radio counters: each becomes Status "Interference" {"tx", "rx",
// "rxErr", "rxTimeout", "rxFrameRejection"} of the anchor (kind 4, uid of
// "id"), at most once per 10 seconds per anchor; reports in between are
// dropped, not merged.
//
// Thread-safe; runs on the default client's delivery thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/utils/map/sync_map.h"
#include "internal/iot/protocol/kx/mqtt/intake/intake.h"

namespace vek::iot::kx::diag_trx_cnt {

inline constexpr char kTopic[] = "vek_diag_trx_cnt";

// Seconds an anchor's reports are dropped after one passed.
inline constexpr int64_t kThrottleSeconds = 10;

class Interference {
 public:
  // Decodes the payload (an error is returned) and hands the anchor's packet
  // over unless its window is still closed at `clock`'s second.
  Status ProcessMsg(const Context& ctx, std::string_view payload,
                    const Clock& clock, const intake::HandOver& out);

  // Opens the window of the anchor `id` (a deleted device).
  void Forget(uint64_t id) { next_.Delete(id); }

 private:
  Map<uint64_t, int64_t> next_;  // anchor id -> first second of a report
};

// The process's throttle.
Interference& ProcessThrottle();

// ProcessThrottle().ProcessMsg on the default clock and the processor.
Status ProcessMsg(const Context& ctx, std::string_view payload);

}  // namespace vek::iot::kx::diag_trx_cnt
