// The position pipeline: every tag position the location engine reports is
// completed here and fanned out. In order: the tag's display name and user
// data (device service), proximity positioning (zero_dim.h), the console map
// of the engine's map number with floor height and longitude/latitude rows
// (map service), wall and boundary matching (wall/match.h), the fences that
// hold the matched position (fence service); then one open-API message
// (open-API push), one "location_pos" event (whose synchronous handlers run
// here, the recorder among them) and one "Pos" frame to every websocket
// client, in that order.
//
// The setting "open.tag.location.output" is read on every event through the
// settings cache: {"enableAnchorSignal", "enableRaw", "enablePosApiUidUpper",
// "identifier"}; unreadable, every flag is off and the identifier empty.
//
// Thread-safe: runs on the tag-position intake's shard threads (one tag's
// positions on one of them, in order) and the UDP debug input at once; it
// keeps no state of its own, and everything it calls is safe for concurrent
// use. No lock is held while another service, the bus or the sink
// is called.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/eventbus/location_pos/location_pos.h"
#include "internal/location/logic/debug_manager.h"
#include "internal/location/logic/zero_dim.h"

namespace vek::location {

inline constexpr char kLocationOutputSetting[] = "open.tag.location.output";

// Receives each websocket frame, already encoded (the hub's send-to-all).
using FrameSink = std::function<void(std::string frame)>;
// Wall and boundary matching (WallMatcher::processBoundaryConstraints).
using BoundaryMatcher = std::function<std::vector<std::vector<double>>(
    const Context& ctx, std::string_view uid, uint32_t map_id,
    const std::vector<double>& pos, const Json& data)>;

class PosPipeline {
 public:
  // Every reference, and the topic's bus, must outlive the pipeline.
  PosPipeline(const Clock& clock, const DebugManager& debug, ZeroDim& zero_dim,
              BoundaryMatcher match, location_pos::Topic topic,
              FrameSink frames)
      : clock_(clock),
        debug_(debug),
        zero_dim_(zero_dim),
        match_(std::move(match)),
        topic_(std::move(topic)),
        frames_(std::move(frames)) {}

  // See ILocation::ProcessPosEvent.
  Status ProcessPosEvent(const Context& ctx, const Json& event);

 private:
  const Clock& clock_;
  const DebugManager& debug_;
  ZeroDim& zero_dim_;
  BoundaryMatcher match_;
  const location_pos::Topic topic_;
  FrameSink frames_;
};

}  // namespace vek::location
