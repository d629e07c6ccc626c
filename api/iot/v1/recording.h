// Requests of the raw-traffic recording, the radio-key rollout and the
// serial-node routes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/iot/v1/records.h"
#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::api::iot::v1 {

// A route without request fields.
template <typename Self>
struct NoFields {
  // Self is still incomplete when a request derives from this base. That works because the body of
  // a template's member function is instantiated only when it is used. The parameters are ignored,
  // so binding cannot fail.
  static Result<Self> Bind(const nlohmann::json&) { return Self{}; }
};

// "duration" (seconds, default 60), "deviceUids".
struct StartDeviceRecordReq {
  static constexpr web::RouteMeta kMeta{"/devices/start_record", "PUT",
                                        "Start recording raw radio traffic",
                                        kIotTag};
  // Repeats the Default(60) in Bind; the two have to change together. Bind sets no upper or lower
  // limit.
  int64_t duration = 60;
  std::vector<std::string> device_uids;
  static Result<StartDeviceRecordReq> Bind(const nlohmann::json& params);
};

// Passing itself as Self makes the inherited Bind return this type, which carries the route's
// kMeta.
struct StopDeviceRecordReq : NoFields<StopDeviceRecordReq> {
  static constexpr web::RouteMeta kMeta{"/devices/stop_record", "PUT",
                                        "Stop recording", kIotTag};
};

struct RecordDeviceStatusReq : NoFields<RecordDeviceStatusReq> {
  static constexpr web::RouteMeta kMeta{"/devices/record_status", "GET",
                                        "Recording state", kIotTag};
};

struct DownloadDeviceRecordReq : NoFields<DownloadDeviceRecordReq> {
  static constexpr web::RouteMeta kMeta{"/devices/download_record", "GET",
                                        "Download the newest recording",
                                        kIotTag};
};

// "oldKey", "newKey", "deviceUids", "emptyAsAllOnline"; the route answers
// kNotImplemented.
struct StartDeviceEncryptReq {
  static constexpr web::RouteMeta kMeta{"/devices/start_encrypt", "PUT",
                                        "Start the radio key rollout (not "
                                        "available)",
                                        kIotTag};
  std::string old_key;
  std::string new_key;
  std::vector<std::string> device_uids;
  // Bind does not combine this with device_uids: an empty list arrives empty even when the flag is
  // true.
  bool empty_as_all_online = false;
  static Result<StartDeviceEncryptReq> Bind(const nlohmann::json& params);
};

struct StopDeviceEncryptReq : NoFields<StopDeviceEncryptReq> {
  static constexpr web::RouteMeta kMeta{"/devices/stop_encrypt", "PUT",
                                        "Stop the radio key rollout (not "
                                        "available)",
                                        kIotTag};
};

struct EncryptDeviceStatusReq : NoFields<EncryptDeviceStatusReq> {
  static constexpr web::RouteMeta kMeta{"/devices/encrypt_status", "GET",
                                        "Radio key rollout state (not "
                                        "available)",
                                        kIotTag};
};

// Grouped under kNodeTag with the node routes, not under kIotTag like the recording routes.
struct QuerySerialPortsReq : NoFields<QuerySerialPortsReq> {
  static constexpr web::RouteMeta kMeta{"/serial_ports", "GET", "Serial ports",
                                        kNodeTag};
};

// A node: "type" ("SerialPort") and "config" (a JSON object such as
// {"port": "COM25", "baudRate": 115200}; anything else is empty).
struct Node {
  // Bind does not compare this with a list of known types, so another text passes through
  // unchanged.
  std::string type;
  // Null, not {}, when "config" is missing or is no object, so check it before reading members.
  nlohmann::json config;
  static Result<Node> Bind(const nlohmann::json& params);
};

// Its own Bind hides Node::Bind so that the result has the type holding this route's kMeta. A
// field added here would keep its default, because Bind fills only the Node part.
struct OpenNodeReq : Node {
  static constexpr web::RouteMeta kMeta{"/nodes/open", "PUT", "Open a node",
                                        kNodeTag};
  static Result<OpenNodeReq> Bind(const nlohmann::json& params);
};

// Names the node by the same type and config as opening does; there is no separate node id. Fields
// added here need binding of their own, as in OpenNodeReq.
struct CloseNodeReq : Node {
  static constexpr web::RouteMeta kMeta{"/nodes/close", "PUT", "Close a node",
                                        kNodeTag};
  static Result<CloseNodeReq> Bind(const nlohmann::json& params);
};

}  // namespace vek::api::iot::v1
