// The tag downlink encoder: data for tags as DeviceUserDataMsg on
// "vek_data_user2tag", which the gateway service delivers over the air.
//
//   "TransmitData"        kind 0, data "data" decoded by data "codec" ("hex",
//                         "utf8", else standard base64), strictly
//   "CallAck"             kind 1, empty
//   "Call"                kind 2, one byte: duration (6 bits), shake mode,
//                         let mode
//   "CancelCall"          kind 3, empty
//   "WriteTagDeviceParam" kind 4, the group ids, the receive-open interval
//                         and one byte of the wake-up and sleep settings
//   "ReadTagDeviceParam"  kind 5, empty
//   "CancelCallAck"       kind 7, empty
//   "ResUnixTime", "FormatTransmitData", "SliceTransmit"
//                         kind 6, extent packets (extent/layout.h)
// The four call names go as extent packets to targets whose product has an
// extension (then followed by an empty kind-6 downlink). Other names are
// dropped without error.
//
// Each payload advances the transmit counter of its target (of key "0" for
// several or none) and carries it as tx_cnt 1..255.
//
// Thread-safe: the encoder only reads its lookup and the shared layout.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/iot/model/status.h"

namespace vek::iot::kx::data_user2tag {

inline constexpr char kTopic[] = "vek_data_user2tag";
// A slice of "SliceTransmit" carries at most this many bytes, and the slice
// numbers have four bits: more than 16 slices cannot be told apart.
inline constexpr size_t kSliceBytes = 64;
inline constexpr size_t kMaxSliceData = 16 * kSliceBytes;

// The products of the targets, as the device service's QueryProduct gives
// them.
using ProductLookup = std::function<Result<model::QueryProductOutput>(
    const Context&, const model::QueryProductInput&)>;

class Encoder {
 public:
  explicit Encoder(ProductLookup products) : products_(std::move(products)) {}

  // Publishes the downlinks of `messages` (a list of {"name", "data"}) to the
  // tags `uids` (one for a single device, the members of a group for a
  // multicast). Each message is handled on its own; returns the result of
  // the last one. For one message:
  //  - kInvalidParameter "param error": a target uid that is not one (the
  //    transmit counter has already advanced), "TransmitData" data that does
  //    not decode under its codec, "SliceTransmit" data of more than
  //    kMaxSliceData bytes; nothing is published;
  //  - errors of the product lookup, the counter service, the encoding and
  //    the publisher are returned as they are (nothing published after
  //    them);
  //  - an unknown name, a call to targets the registry does not know, and
  //    the configuration value "env" being "remote" succeed and publish
  //    nothing.
  // Data of "FormatTransmitData" and "SliceTransmit" is decoded leniently
  // (the bytes before a fault are sent). Each packet of "SliceTransmit" is
  // published even when an earlier one failed.
  Status Publish(const Context& ctx, const std::vector<std::string>& uids,
                 const Json& messages) const;

 private:
  ProductLookup products_;
};

// The encoder of the running console: products from QueryProduct of the
// device service (which must be registered), as Encoder::Publish.
Status Publish(const Context& ctx, const std::vector<std::string>& uids,
               const Json& messages);

}  // namespace vek::iot::kx::data_user2tag
