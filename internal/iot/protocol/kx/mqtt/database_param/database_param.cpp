/*
 * Turns a list of named parameter documents into at most one protobuf message and publishes it.
 * The device kind picks the name table, BuildForTag or BuildForGateway, and the names they know
 * set the message type and call the builders. Publish walks the whole list first, logging as it
 * goes, and keeps the latest message built. Only after the loop does it check the environment,
 * encode and send, so earlier matches are logged but not sent.
 */
#include "internal/iot/protocol/kx/mqtt/database_param/database_param.h"

#include <google/protobuf/util/json_util.h>

#include <optional>
#include <string>

#include "common/core/log.h"
#include "common/utils/json/json.h"
#include "internal/iot/protocol/kx/mqtt/database_param/builders.h"
#include "internal/iot/protocol/kx/mqtt/database_param/generic_copy.h"
#include "internal/iot/protocol/kx/publisher.h"
#include "messages/encode.h"
#include "utility/device/uid.h"
#include "utility/options/options.h"

namespace vek::iot::kx::database_param {
namespace {

using utils::Member;

using ::data_sync_msg::ParamMsg;

// Picks the messages that Publish logs by name alone, since their text would carry the whole
// image.
bool IsFirmware(const std::string& name) {
  return name == "WriteAnchorFirmware" || name == "WriteTagFirmware";
}

std::optional<ParamMsg> BuildForTag(const std::string& name, const Json& data,
                                    std::string_view uid) {
  if (name != "WriteTagParam") return std::nullopt;
  ParamMsg m;
  m.set_type(ParamMsg::TAG_PARAM);
  // The map's operator[] inserts the entry, so a tag whose data sets nothing is still sent with
  // its id and an empty value.
  BuildTag(data, &(*m.mutable_tags())[utility::ParseUid(uid)]);
  return m;
}

std::optional<ParamMsg> BuildForGateway(const std::string& name,
                                        const Json& data, Skips& skips) {
  ParamMsg m;
  if (name == "WriteGatewayParam") {
    m.set_type(ParamMsg::SYSTEM_PARAM);
    BuildSystemParam(data, m.mutable_system());
  } else if (name == "WriteGatewayAllParam") {
    m.set_type(ParamMsg::ALL);
    // Everything but the maps sits one level down in "gateway"; the maps are read from `data`
    // itself.
    const Json& g = Member(data, "gateway");
    BuildSystemParam(g, m.mutable_system());
    BuildMaps(Member(data, "maps"), m.mutable_maps(), skips);
    // Each mutable_ call marks its part present even if nothing is copied, so a type-0 message
    // carries signal {} and location {} when the document has neither.
    GenericCopy(Member(g, "signal"), m.mutable_signal());
    GenericCopy(Member(g, "location"), m.mutable_location());
    BuildGroupTagParam(Member(g, "groupTags"), m.mutable_group_tags(), skips);
  } else if (name == "WriteGatewayGroupTagParam") {
    m.set_type(ParamMsg::GROUP_TAG_PARAM);
    BuildGroupTagParam(data, m.mutable_group_tags(), skips);
  } else if (name == "WriteDebugParam") {
    m.set_type(ParamMsg::DEBUG_PARAM);
    BuildDebugParam(data, m.mutable_debug(), skips);
  } else if (name == "WriteAnchorFirmware") {
    m.set_type(ParamMsg::TARGET_FIRMWARE_PARAM);
    BuildFirmware(data,
                  m.mutable_target_firmware()->mutable_anchor_firmwares());
  } else if (name == "WriteTagFirmware") {
    m.set_type(ParamMsg::TARGET_FIRMWARE_PARAM);
    BuildFirmware(data, m.mutable_target_firmware()->mutable_tag_firmwares());
  } else {
    return std::nullopt;
  }
  return m;
}

// Gives "null" both for no message and for one that cannot be printed, so logging cannot make
// Publish fail.
std::string ToJsonText(const std::optional<ParamMsg>& m) {
  if (!m) return "null";
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(*m, &json).ok()) {
    return "null";
  }
  return json;
}

}  // namespace

Status Publish(const Context& ctx, DeviceType kind, std::string_view uid,
               const Json& messages) {
  if (!messages.is_array()) return OkStatus();
  // Lives outside the loop because a later entry that matches nothing must not clear it.
  std::optional<ParamMsg> built;
  for (const Json& msg : messages) {
    const std::string name = Var(Member(msg, "name")).String();
    const Json& data = Member(msg, "data");
    Skips skips;
    std::optional<ParamMsg> m;
    if (kind == DeviceType::kTag) {
      m = BuildForTag(name, data, uid);
    } else if (kind == DeviceType::kSoftGateway) {
      m = BuildForGateway(name, data, skips);
    }
    if (!skips.empty()) VLOG_WARN("param {} skipped {}", name, skips.Text());
    const bool matched = m.has_value();
    if (matched) built = std::move(m);
    // A tag logs every entry, matched or not, and prints `built`, not this entry's own result: an
    // unknown name after "WriteTagParam" shows that earlier message again.
    if (kind == DeviceType::kTag) {
      VLOG_INFO("Device {} param {} {}", ToString(kind), name,
                ToJsonText(built));
    } else if (matched && IsFirmware(name)) {
      VLOG_INFO("Device {} param {}", ToString(kind), name);
    } else if (matched) {
      VLOG_INFO("Device {} param {} {}", ToString(kind), name,
                ToJsonText(built));
    }
  }
  if (!built) return OkStatus();
  // Tested after the loop, so a remote environment still gets the log lines and skip warnings.
  if (options::GetEnv(ctx) == "remote") return OkStatus();
  ASSIGN_OR_RETURN(std::string payload, EncodeChecked(*built));
  return kx::Publish(kTopic, payload);
}

}  // namespace vek::iot::kx::database_param
