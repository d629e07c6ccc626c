// The handler of "vek_gateway_status", on which the gateway service reports
// the status of anchors and tags, and answers the status request
// ("ReadStatus") with a full report (type ALL; an empty payload is one).
// Each report gives:
//   type ALL                      kind 6 "gateway": Ack "ReadStatus"
//   each anchor with a progress   kind 4: Event "AnchorWriteProgress"
//                                 {"series": "TDOA", "progress", "checkOk"}
//   each tag with a message       kind 5: Firmware "WriteProgress"
//                                 {"series": "ZX_SERIES", "progress",
//                                 "entered", "checkOk"}, Status "Power"
//                                 {"power"}, Status "LowPower" {"isLowPower",
//                                 "isCharging"}, Status "Moving" {"isMoving"}
// An anchor that reached 100 % gets a retrying "ReadDeviceInfo" task (every
// 5 s, 3 tries, the first after 5 s) to learn its new firmware version.
//
// Stateless and thread-safe; runs on the default client's delivery thread.
#pragma once

#include <string_view>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/iot/protocol/kx/mqtt/intake/intake.h"

namespace anchor_tag_common {
class TagStatus;
}

namespace vek::iot::kx::gateway_status {

inline constexpr char kTopic[] = "vek_gateway_status";

// The messages of one tag entry, in the order of the table above.
Json TagMessages(const ::anchor_tag_common::TagStatus& status);

// Decodes the payload and hands its packets over. A payload that does not
// decode is dropped silently. Every entry is handled even when a task
// addition fails; the first such error is returned afterwards (the MQTT
// client logs it).
Status ProcessMsg(const Context& ctx, std::string_view payload,
                  const intake::HandOver& out = intake::ProcessorHandOver());

}  // namespace vek::iot::kx::gateway_status
