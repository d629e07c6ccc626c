// The packet processor: the one entry point of everything the companions
// report. The topic converters turn every MQTT message into device packets
// and hand each to ProcessPacket, which
//  - registers the reporting device (and the gateway that relayed it),
//  - renews its heartbeat and its "DirectNodeType" status,
//  - resolves relayed devices by short id and drops repeated transmissions,
//  - answers short-id requests ("OfferSid"), gateway heartbeats
//    ("BackendHeartbeat") and time requests ("ResUnixTime") through the
//    sender,
//  - routes every message by type to the device registry (status reports,
//    reported shadows, firmware facts) or to the event and acknowledgement
//    callbacks.
//
// Packet: {"nodeType" 1 direct | 2 indirect (any other value: nothing
// happens), "deviceType", "protocol", "uid" (direct), "gatewayDeviceType",
// "gatewayProtocol", "gatewayUid", "sid", "cnt" (indirect), "messages":
// [{"type", "name", "data", and for "Proxy" "sid", "deviceType",
// "proxyType", "proxyName"}]}, read leniently (packet.h).
//
// Status sources written, with their expiry: "DirectNodeType" 15 s every
// direct packet; a direct "Status" 10 s; an indirect or relayed "Status"
// 180 s; "Heartbeat" {"ttl"} 180 s for a relayed "ReqSid"; "UpgradeProgress"
// and "WriteProgress" 180 s; always with a sync interval of 60 s.
//
// Memory-store keys (set only if absent): "gateway.heartbeat.<uid>" 3 s, at
// most one "BackendHeartbeat" per gateway; "offer_sid_limit_<uid>" 5 s, at
// most one short-id offer per device. The duplicate filter of relayed
// packets is the request-id service's Repeat with a 3 s window.
//
// Services through the registry: IDevice, IDeviceReqId, IConfig (an empty
// slot panics, as everywhere).
//
// Thread-safe: it keeps no state of its own beyond the store keys; packets
// of one topic are processed one after another on that topic's delivery
// thread (positions: each tag's one after another on the tag's shard thread
// of the position intake), packets of different topics in parallel.
// Callbacks run on the caller's thread; the "BackendHeartbeat" answer runs on
// a submitted task.
#pragma once

#include <functional>
#include <string>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/enum/device_type.h"
#include "internal/iot/protocol/handler/callbacks.h"

namespace vek::iot::handler {

// The setting whose "uid" names the gateway that outputs its signal.
inline constexpr char kSignalOutputKey[] = "open.gateway.rev.signal.output";

// Runs a task that the packet does not wait for.
using Submit = std::function<void(std::function<void()>)>;

struct ProcessorDeps {
  cache::Cache cache;    // the rate-limit keys
  const Clock& clock;    // the Unix time of "ResUnixTime"
  Callbacks& callbacks;  // where events and acknowledgements go
  Submit submit;         // the "BackendHeartbeat" answer
};

class Processor {
 public:
  explicit Processor(ProcessorDeps deps);

  // Processes one packet (a document, or a text holding one). Returns the
  // error of the registration or short-id step that ended processing, else
  // the result of the last message processed, else success. A direct packet
  // without uid answers kInvalidParameter; a text that is not JSON the
  // parser's kInvalidRequest.
  Status ProcessPacket(const vek::Context& ctx, Json packet) const;

 private:
  struct Msg;

  Status ProcessDirect(const vek::Context& ctx, Json& packet, DeviceType kind,
                       const std::string& protocol) const;
  Status ProcessIndirect(const vek::Context& ctx, Json& packet, DeviceType kind,
                         const std::string& protocol) const;
  Status ProcessDevice(const vek::Context& ctx, DeviceType kind,
                       const std::string& protocol,
                       const std::string& uid) const;
  void ProcessHeartbeat(const vek::Context& ctx, const std::string& uid,
                        DeviceType kind, const std::string& protocol,
                        NodeType node_type) const;
  void ProcessStatus(const vek::Context& ctx, const std::string& uid,
                     const std::string& source, Json doc,
                     int64_t expiry_s) const;
  // The uid of the relayed device of `sid`, empty when unknown.
  Result<std::string> GetUid(const vek::Context& ctx, DeviceType kind,
                             int64_t sid) const;
  // Whether the requested sid was kept.
  Result<bool> ProcessOfferSid(const vek::Context& ctx, NodeType node_type,
                               DeviceType kind, const std::string& uid,
                               int64_t sid) const;
  Status ProcessDirectMessage(const vek::Context& ctx, DeviceType kind,
                              const std::string& protocol,
                              const std::string& uid, Msg m) const;
  void ProcessIndirectMessage(const vek::Context& ctx, DeviceType kind,
                              const std::string& protocol,
                              const std::string& uid, Msg m) const;
  void ProcessMessage(const vek::Context& ctx, DeviceType kind,
                      const std::string& protocol, const std::string& uid,
                      Msg m) const;
  void ProcessFirmware(const vek::Context& ctx, DeviceType kind,
                       const std::string& uid, const std::string& name,
                       Json data) const;
  // An upgrade of this series and version runs (data without "version"
  // matches only an empty version).
  bool CheckWriteProgress(const vek::Context& ctx, DeviceType kind,
                          const std::string& series,
                          const std::string& version) const;
  void AnswerGatewayHeartbeat(const vek::Context& ctx,
                              const std::string& uid) const;

  ProcessorDeps deps_;
};

// The processor of the running console: the default store, clock and
// callbacks, heartbeat answers on DefaultTaskPool(). Created on first use.
const Processor& DefaultProcessor();

// DefaultProcessor().ProcessPacket.
Status ProcessPacket(const vek::Context& ctx, Json packet);

}  // namespace vek::iot::handler
