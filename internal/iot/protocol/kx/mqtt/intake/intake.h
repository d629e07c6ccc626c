// Pieces shared by the converters of the companions' inbound topics: the
// hand-over of a packet to the packet processor (injectable for tests), the
// direct packet and message documents, the pseudo-device uids, the
// percentage roundings and the receive-sequence statistics of tags and
// anchors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/var.h"
#include "common/enum/device_type.h"
#include "common/utils/map/sync_map.h"

namespace vek::iot::kx::intake {

// Where a converter hands its packets; the processor's result is not acted
// on.
using HandOver = std::function<void(const Context&, Json)>;

// Hands packets to handler::ProcessPacket.
HandOver ProcessorHandOver();

// {"type", "name"} and "data" when `data` is not null.
Json Message(const char* type, const char* name, Json data = Json());

// {"deviceType", "nodeType": 1, "uid", "messages"} with no "protocol".
Json DirectPacket(DeviceType kind, std::string uid, Json messages);

// The uids of the gateway service and the location engine pseudo-devices:
// "gateway"/"location", upper case once uids are written in upper case.
std::string GatewayUid();
std::string LocationUid();

// A 32-bit float entering a document: the double of its shortest text.
double Float(float f);

// The percentage of a fraction: trunc(float(fraction * 100 + 0.01)), NaN and
// negative values 0, values above the range the maximum.
uint32_t ProgressPercent(float fraction);

// The battery percentage of a fraction: 100 when fraction + 0.01 > 1, else
// trunc(float(fraction * 100 + 0.5)) as a byte (NaN and negative values 0).
uint8_t PowerPercent(float fraction);

// The receive statistics of one sender's sequence numbers. Counters are
// unsigned 32-bit and wrap as such.
struct StatisticData {
  uint32_t Cnt = 0;
  uint32_t RestartTimes = 0;
  uint32_t RevCount = 0;
  uint32_t LostCount = 0;
  int64_t StatisticSendTime = 0;  // Unix seconds
};

// Status "RestartStatistic" {"times"}.
Json RestartStatistic(uint32_t times);

// Status "Statistic" {"revCount", "lostCount", "lostRate"}: lostRate =
// lost * 100 / (lost + rev) with product and sum in unsigned 32-bit and a
// double quotient; a sum that wraps to 0 gives 0.
Json Statistic(const StatisticData& s);

// Adds a Statistic to `messages` when the last one went out more than 5 s
// before `now_ms`, and notes the time.
void AddStatisticIfDue(StatisticData& s, int64_t now_ms, Json& messages);

// Statistics keyed by sender uid. Used by one delivery task; the map is a
// concurrent one all the same.
using StatisticMap = Map<std::string, StatisticData>;

}  // namespace vek::iot::kx::intake
