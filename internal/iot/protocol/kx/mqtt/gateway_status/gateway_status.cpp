/*
 * Splits one status report into packets: an acknowledgement for a full report first, then one
 * packet per anchor with a firmware progress, then one per tag that has something to tell.
 * Everything leaves through the `out` callback, which gets each packet as soon as it is built.
 * Only storing an anchor's follow-up task can make the result an error, and that error is held
 * back until the tags are done too.
 */
#include "internal/iot/protocol/kx/mqtt/gateway_status/gateway_status.h"

#include <utility>

#include "internal/service/services.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::gateway_status {

namespace {

using ::google::protobuf::Map;

Status ProcessAnchorStatus(
    const Context& ctx,
    const Map<uint64_t, ::anchor_tag_common::AnchorStatus>& anchors,
    const intake::HandOver& out) {
  Status first_failure = OkStatus();
  for (const auto& [id, status] : anchors) {
    // Presence is tested, not the value: a progress of 0 that was sent is still reported.
    if (!status.has_firmware_update_progress()) continue;
    const uint32_t p =
        intake::ProgressPercent(status.firmware_update_progress());
    std::string uid = utility::BuildUid(id);
    if (p >= 100) {
      model::AddDeviceTaskInput task;
      // Copied, because the packet below moves `uid` away.
      task.Uid = uid;
      task.ServiceName = "ReadDeviceInfo";
      task.RetryInterval = 5;
      task.MaxTryTimes = 3;
      task.DelayStart = 5;
      // The report still goes out: a task that could not be stored must
      // not hide that the anchor finished.
      if (Status st = service::Device().AddTask(ctx, std::move(task));
          !st && first_failure) {
        // `first_failure` tests true while it holds success, so the first error is stored and
        // later ones are ignored.
        first_failure = std::move(st);
      }
    }
    out(ctx,
        intake::DirectPacket(
            DeviceType::kAnchor, std::move(uid),
            Json::array({intake::Message(
                "Event", "AnchorWriteProgress",
                {{"series", "TDOA"}, {"progress", p}, {"checkOk", true}})})));
  }
  return first_failure;
}

void ProcessTagStatus(const Context& ctx,
                      const Map<uint64_t, ::anchor_tag_common::TagStatus>& tags,
                      const intake::HandOver& out) {
  for (const auto& [id, status] : tags) {
    Json messages = TagMessages(status);
    if (messages.empty()) continue;
    out(ctx, intake::DirectPacket(DeviceType::kTag, utility::BuildUid(id),
                                  std::move(messages)));
  }
}

}  // namespace

// Each part depends on its field being present, so a tag that reported nothing gives an empty
// array, for which ProcessTagStatus sends no packet.
Json TagMessages(const ::anchor_tag_common::TagStatus& status) {
  Json messages = Json::array();
  if (status.has_firmware_update_progress()) {
    messages.push_back(intake::Message(
        "Firmware", "WriteProgress",
        {{"series", "ZX_SERIES"},
         {"progress",
          intake::ProgressPercent(status.firmware_update_progress())},
         {"entered", true},
         {"checkOk", true}}));
  }
  if (status.has_battery_info()) {
    // One battery record gives two messages, the charge level and the low and charging flags.
    const auto& b = status.battery_info();
    messages.push_back(intake::Message(
        "Status", "Power", {{"power", intake::PowerPercent(b.power())}}));
    messages.push_back(intake::Message(
        "Status", "LowPower",
        {{"isLowPower", b.is_low_power()}, {"isCharging", b.is_charging()}}));
  }
  if (status.has_is_moving()) {
    messages.push_back(intake::Message("Status", "Moving",
                                       {{"isMoving", status.is_moving()}}));
  }
  return messages;
}

Status ProcessMsg(const Context& ctx, std::string_view payload,
                  const intake::HandOver& out) {
  ::data_sync_msg::StatusMsg msg;
  if (!DecodeInto(payload, &msg)) return OkStatus();
  if (msg.type() == ::data_sync_msg::StatusMsg::ALL) {
    out(ctx, intake::DirectPacket(
                 DeviceType::kSoftGateway, intake::GatewayUid(),
                 Json::array({intake::Message("Ack", "ReadStatus")})));
  }
  // The status is kept and not returned at once, so a failed task does not cost the tags their
  // packets.
  Status st = ProcessAnchorStatus(ctx, msg.anchors(), out);
  ProcessTagStatus(ctx, msg.tags(), out);
  return st;
}

}  // namespace vek::iot::kx::gateway_status
