/*
 * Encodes messages for tags as downlinks and publishes them on one topic. Encoder::Publish chooses
 * the encoding by message name, the helpers build the payload bytes, and Downlink advances the
 * transmit counter, fills in the target ids and publishes. The counter moves before the ids are
 * checked and the environment is read, so a message refused or held back at that point has still
 * used a count.
 */
#include "internal/iot/protocol/kx/mqtt/data_user2tag/data_user2tag.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bin_to_json/encoder.h"
#include "common/bin_to_json/string_codec.h"
#include "common/core/log.h"
#include "common/utils/json/json.h"
#include "internal/iot/protocol/kx/extent/layout.h"
#include "internal/iot/protocol/kx/publisher.h"
#include "internal/service/services.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "utility/device/uid.h"
#include "utility/options/options.h"

namespace vek::iot::kx::data_user2tag {
namespace {

using utils::Member;

using Bytes = bin::Bytes;

// These numbers go out as the message's type field, so they are wire values and cannot be
// renumbered freely.
enum Kind : uint32_t {
  kTransmitData = 0,
  kCallAck = 1,
  kCall = 2,
  kCancelCall = 3,
  kWriteTagDeviceParam = 4,
  kReadTagDeviceParam = 5,
  kExtent = 6,
  kCancelCallAck = 7,
};

Error ParamError() { return Error(Code::kInvalidParameter, "param error"); }

// A missing member, or data that is null, reads as zero, false or empty instead of failing, so the
// payload builders accept partial data.
Var Get(const Json& data, std::string_view key) {
  return Var(Member(data, key));
}

Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The kind of a call name sent to a tag without an extension product.
std::optional<Kind> CallKind(const std::string& name) {
  if (name == "Call") return kCall;
  if (name == "CallAck") return kCallAck;
  if (name == "CancelCall") return kCancelCall;
  if (name == "CancelCallAck") return kCancelCallAck;
  return std::nullopt;
}

// Bits beyond each field's width are cut off: duration 70 (0x46) leaves 6, shake mode 2 leaves 0
// and let mode 3 leaves 1, which gives 0x86.
Bytes CallByte(const Json& data) {
  const int64_t duration = Get(data, "duration").Int64();
  const int64_t shake = Get(data, "shakeMode").Int64();
  const int64_t let = Get(data, "letMode").Int64();
  return {static_cast<uint8_t>((duration & 0x3F) | (shake & 1) << 6 |
                               (let & 1) << 7)};
}

// The group ids, the receive-open interval, then the wake-up send interval
// (bits 0-1), send count (bits 2-3) and quiet sleep delay (bits 4-6) with the
// continuous-wave flag in bit 7.
Bytes TagDeviceParam(const Json& data) {
  Bytes out;
  for (const Var& id : Get(data, "groupIds").List()) {
    out.push_back(static_cast<uint8_t>(id.Int64()));
  }
  out.push_back(static_cast<uint8_t>(Get(data, "revOpenInterval").Int64()));
  // The fields are added without masking, so the sum is a clean bit packing only while interval
  // and count stay within 0 to 3 and the delay within 0 to 7. Interval 1, count 2 and delay 7 give
  // 1 + 8 + 112 = 121; the flag below makes that 249.
  uint8_t settings =
      static_cast<uint8_t>(Get(data, "wakeupSendIntervalMs").Int64() +
                           4 * Get(data, "wakeupSendCount").Int64() +
                           16 * Get(data, "quietSleepDelay").Int64());
  if (Get(data, "cfContinuousWave").Bool()) settings |= 0x80;
  out.push_back(settings);
  return out;
}

// "TransmitData" must arrive whole: a fault refuses the message.
std::optional<Bytes> StrictData(const Json& data) {
  const std::string codec = Get(data, "codec").String();
  const std::string text = Get(data, "data").String();
  if (codec == "hex") return bin::HexDecodeStrict(text);
  if (codec == "utf8") return TextBytes(text);
  return bin::Base64DecodeStrict(text);
}

// Takes the same codecs as StrictData, but a fault ends the decoding instead of refusing it: hex
// "01zz02" gives the single byte 01.
Bytes LenientData(const Json& data) {
  const std::string codec = Get(data, "codec").String();
  const std::string text = Get(data, "data").String();
  if (codec == "hex") return bin::HexDecode(text);
  if (codec == "utf8") return TextBytes(text);
  return bin::Base64Decode(text);
}

// The data of "FormatTransmitData" rewritten as base64 by its codec.
Json FormatTransmitData(const Json& data) {
  const std::string codec = Get(data, "codec").String();
  // With any other codec the data counts as base64 already and passes through unchanged.
  if (codec != "hex" && codec != "utf8") return data;
  Json out = data.is_object() ? data : Json::object();
  out["data"] = bin::Base64Encode(LenientData(data));
  return out;
}

// Sends payloads to one fixed set of targets. It holds references to the context and the uid list,
// so it must not outlive either.
class Downlink {
 public:
  Downlink(const Context& ctx, const std::vector<std::string>& uids)
      : ctx_(ctx), uids_(uids) {}

  // One payload of `kind` to the targets.
  Status Send(Kind kind, const Bytes& payload) const {
    const std::string key = uids_.size() == 1 ? uids_[0] : "0";
    ASSIGN_OR_RETURN(IncrCntOutput cnt,
                     service::DeviceCnt().Incr(ctx_, IncrCntInput{key}));
    ::data_sync_msg::DeviceUserDataMsg msg;
    msg.set_type(kind);
    // The stored count is not limited to the range of the field, so it is mapped first; a count of
    // 4, for example, goes out as 5.
    msg.set_tx_cnt(WireCounter(cnt.cnt));
    msg.set_rx_cnt(0);
    msg.set_data(std::string(payload.begin(), payload.end()));
    // The result is held back, not returned at once, so that refused messages are logged too.
    Status result = Finish(msg);
    VLOG_INFO(
        "send cmd {}, dType {}, msgType {:2x}, txCnt {}, rxCnt {}, ack {}, "
        "reqId {}, len(data) {}",
        Target(), static_cast<uint32_t>(kind), msg.type(), msg.tx_cnt(),
        msg.rx_cnt(), false, "", payload.size());
    return result;
  }

  // One extent packet of the message {name, data}.
  Status SendExtent(const std::string& name, const Json& data) const {
    const Json packet = {{"name", name}, {"data", data}};
    // An encoding error returns here, before Send, and so uses no count.
    ASSIGN_OR_RETURN(Bytes bytes,
                     bin::EncodeMap(ExtentLayout(), bin::FromJson(packet)));
    return Send(kExtent, bytes);
  }

  // The slices of "SliceTransmit", each published; the result of the last.
  Status SendSlices(const Json& data) const {
    const Bytes bytes = LenientData(data);
    // Checked ahead of the first slice, so oversized data is refused whole and uses no count.
    if (bytes.size() > kMaxSliceData) return ParamError();
    Json slice = data.is_object() ? data : Json::object();
    // This is the number of the last slice, not how many there are: 64 bytes give 0, 65 give 1 and
    // 150 give 2. Empty data is taken apart because size() - 1 would wrap around.
    slice["sliceCount"] = bytes.empty() ? 0 : (bytes.size() - 1) / kSliceBytes;
    Status result;
    size_t at = 0;
    int number = 0;
    // The body runs once even for empty data, which goes out as one empty slice.
    do {
      const size_t n = std::min(kSliceBytes, bytes.size() - at);
      slice["sliceCnt"] = number++;
      slice["data"] = bin::Base64Encode(std::span(bytes).subspan(at, n));
      result = SendExtent("SliceTransmit", slice);
      at += n;
    } while (at < bytes.size());
    return result;
  }

 private:
  // Ids, then the message out; after the counter has advanced.
  Status Finish(::data_sync_msg::DeviceUserDataMsg& msg) const {
    // A single target goes into id, several into the repeated ids. With no targets both stay unset
    // and the message still goes out.
    for (const std::string& uid : uids_) {
      const uint64_t id = utility::ParseUid(uid);
      if (id == 0) return ParamError();
      if (uids_.size() == 1) {
        msg.set_id(id);
      } else {
        msg.add_ids(id);
      }
    }
    // Read after the ids, so a bad uid is refused in the remote environment as well.
    if (options::GetEnv(ctx_) == "remote") return OkStatus();
    ASSIGN_OR_RETURN(std::string payload, EncodeChecked(msg));
    return kx::Publish(kTopic, payload);
  }

  // Used for the log line only: the uid of a single target, otherwise how many there are.
  std::string Target() const {
    if (uids_.size() == 1) return uids_[0];
    if (uids_.empty()) return "";
    return std::to_string(uids_.size());
  }

  const Context& ctx_;
  const std::vector<std::string>& uids_;
};

// The extension product of the targets: that of the first target the lookup
// knows (of its first record when it knows them under other texts); nullopt
// when it knows none.
std::optional<std::string> ExtentProduct(const model::QueryProductOutput& out,
                                         const std::vector<std::string>& uids) {
  if (!out.Records || out.Records->empty()) return std::nullopt;
  for (const std::string& uid : uids) {
    auto it = out.Records->find(uid);
    if (it != out.Records->end()) return it->second.ExtentProduct;
  }
  return out.Records->begin()->second.ExtentProduct;
}

}  // namespace

Status Encoder::Publish(const Context& ctx,
                        const std::vector<std::string>& uids,
                        const Json& messages) const {
  if (!messages.is_array()) return OkStatus();
  const Downlink downlink(ctx, uids);
  Status result;
  for (const Json& msg : messages) {
    const std::string name = Var(Member(msg, "name")).String();
    const Json& data = Member(msg, "data");
    // The lambda gives the error macros a scope to return from, so a failure ends this message and
    // the loop goes on.
    result = [&]() -> Status {
      if (std::optional<Kind> kind = CallKind(name)) {
        ASSIGN_OR_RETURN(model::QueryProductOutput products,
                         products_(ctx, model::QueryProductInput{uids}));
        std::optional<std::string> extent = ExtentProduct(products, uids);
        // No value means that no target is known, and nothing is sent; an empty string means a
        // known product without an extension, which gets the plain kinds below.
        if (!extent) return OkStatus();
        if (!extent->empty()) {
          // The empty extent follows only if the record went out, and each of the two uses its own
          // count.
          RETURN_IF_ERROR(downlink.SendExtent(name, data));
          return downlink.Send(kExtent, {});
        }
        return downlink.Send(*kind, *kind == kCall ? CallByte(data) : Bytes{});
      }
      if (name == "ResUnixTime") return downlink.SendExtent(name, data);
      if (name == "FormatTransmitData") {
        return downlink.SendExtent(name, FormatTransmitData(data));
      }
      if (name == "SliceTransmit") return downlink.SendSlices(data);
      if (name == "TransmitData") {
        std::optional<Bytes> payload = StrictData(data);
        if (!payload) return ParamError();
        return downlink.Send(kTransmitData, *payload);
      }
      if (name == "WriteTagDeviceParam") {
        return downlink.Send(kWriteTagDeviceParam, TagDeviceParam(data));
      }
      if (name == "ReadTagDeviceParam") {
        return downlink.Send(kReadTagDeviceParam, {});
      }
      return OkStatus();
    }();
  }
  return result;
}

Status Publish(const Context& ctx, const std::vector<std::string>& uids,
               const Json& messages) {
  const Encoder encoder(
      [](const Context& c, const model::QueryProductInput& in) {
        // Reached only for the four call names, so other messages do not need the device service.
        return service::Device().QueryProduct(c, in);
      });
  return encoder.Publish(ctx, uids, messages);
}

}  // namespace vek::iot::kx::data_user2tag
