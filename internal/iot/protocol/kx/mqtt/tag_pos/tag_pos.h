// The handler of "vek_tag_pos", on which the location engine publishes one
// TagPosDataMsg per computed tag position: each message becomes one packet
// of a directly reached tag (kind 5, uid from the tag id) with one event
// "Pos" {"pos", "vel" ([x, y, z], null when absent), "time" (the console's
// reception time, Unix ms), "mapId", "cnt" (the sequence number)}, handed to
// the packet processor.
//
// This is the minimal form of the intake: user data, diagnostics and the
// receive statistics are not converted yet.
//
// Thread-safe; runs on the delivery thread of "vek-server-new-pos".
#pragma once

#include <string_view>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"

namespace location {
class TagPosDataMsg;
}

namespace vek::iot::kx::tag_pos {

inline constexpr char kTopic[] = "vek_tag_pos";

// The packet of one position received at `now_ms`.
Json ToPacket(const ::location::TagPosDataMsg& msg, int64_t now_ms);

// Decodes the payload and hands its packet to the packet processor (its
// result is not acted on). A payload that is not a TagPosDataMsg answers
// kInvalidParameter; a message with id 0 is ignored.
Status ProcessMsg(const Context& ctx, std::string_view payload,
                  const Clock& clock = DefaultClock());

}  // namespace vek::iot::kx::tag_pos
