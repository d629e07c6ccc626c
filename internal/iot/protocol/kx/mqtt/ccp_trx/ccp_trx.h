// The handler of "vek_ccp_trx", on which the gateway service reports every
// clock-synchronisation (CCP) frame an anchor received: the transmitting
// anchor's counts give its receive statistics, Status "RestartStatistic"
// {"times"} and Status "Statistic" {"revCount", "lostCount", "lostRate"} of
// the anchor (kind 4, uid of "tx_id").
//
// Count rule, unsigned 32-bit: the first count starts the record
// (RestartStatistic 0); a count a not newer than the last b and at least
// half of it is ignored (several receivers hear one frame); a count below
// half is a restart of the anchor's counting; a > b + 1 adds a - b - 1 lost
// frames; a Statistic goes out when the last one is more than 5 s old.
//
// Thread-safe; runs on the delivery thread of its own client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/iot/protocol/kx/mqtt/intake/intake.h"

namespace vek::iot::kx::ccp_trx {

inline constexpr char kTopic[] = "vek_ccp_trx";

class AnchorStatistics {
 public:
  // The messages of count `a` of the anchor `uid` at `now_ms` (possibly
  // none), the record updated.
  Json ProcessAnchorStatistic(const std::string& uid, uint32_t a,
                              int64_t now_ms);

  // Decodes the payload and hands the anchor's packet over when there are
  // messages. A payload that does not decode is logged and dropped.
  void ProcessMsg(const Context& ctx, std::string_view payload,
                  const Clock& clock, const intake::HandOver& out);

  // Starts the anchor's statistics afresh (a deleted device).
  void Forget(const std::string& uid) { stats_.Delete(uid); }

 private:
  intake::StatisticMap stats_;
};

// The process's statistics.
AnchorStatistics& ProcessStatistics();

// ProcessStatistics().ProcessMsg on the default clock and the processor;
// always succeeds.
Status ProcessMsg(const Context& ctx, std::string_view payload);

}  // namespace vek::iot::kx::ccp_trx
