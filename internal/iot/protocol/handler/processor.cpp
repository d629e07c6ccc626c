/*
 * Takes one device packet through registration, heartbeat and message routing. ProcessPacket
 * splits direct from relayed packets; the relayed road must first turn a short id into a uid and
 * filter repeats before it touches the device's own state. Both roads unpack entries into Msg
 * values and meet in ProcessMessage, which hands them to the device registry, the callbacks or the
 * sender. Registration and short-id errors end a packet, while failed heartbeats and status writes
 * are only logged. The sole state between packets kept here is a pair of expiring cache keys that
 * limit answers.
 */
#include "internal/iot/protocol/handler/processor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "common/core/log.h"
#include "common/text/safe_text.h"
#include "common/utils/executor/task_pool.h"
#include "common/utils/json/parse.h"
#include "internal/iot/protocol/handler/packet.h"
#include "internal/iot/protocol/sender/sender.h"
#include "internal/service/services.h"
#include "utility/device/uid.h"

namespace vek::iot::handler {

using namespace std::chrono_literals;

namespace {

constexpr auto kSyncInterval = 60s;
constexpr auto kRelayWindow = 180s;
// A plain count of seconds, unlike the chrono constants around it, because it is passed to Repeat
// as a number.
constexpr int64_t kDuplicateWindowS = 3;
constexpr auto kGatewayHeartbeatLimit = 3s;
constexpr auto kOfferSidLimit = 5s;

// The unsigned char parameter matters: std::isspace is undefined for negative char values. A text
// of blanks only is emptied by the first erase, and the second then has nothing to remove.
std::string Trimmed(std::string s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  return s;
}

// Allocated once and never freed, so it stays usable during program exit. ProcessStatus takes its
// document by value and therefore edits a copy, not this one.
const Json& DirectNodeTypeDoc() {
  static const Json* doc = new Json{{"directNodeType", true}};
  return *doc;
}

}  // namespace

// One message taken out of the packet.
struct Processor::Msg {
  std::string type;
  std::string name;
  Json data;
  // Points into the packet being processed, so a Msg must not outlive that packet, for instance in
  // a submitted task.
  const Json* entry = nullptr;  // the raw entry, for the "Proxy" fields

  // Type and name are copied and only "data" is moved out, so the fields a "Proxy" message needs
  // can still be read through `entry`.
  static Msg From(Json& entry) {
    Msg m;
    m.type = PacketText(entry, "type");
    m.name = PacketText(entry, "name");
    m.data = TakeData(entry);
    m.entry = &entry;
    return m;
  }
};

Processor::Processor(ProcessorDeps deps) : deps_(std::move(deps)) {}

Status Processor::ProcessPacket(const vek::Context& ctx, Json packet) const {
  // A text is parsed once and replaces the packet, so the code below sees one form. A text such as
  // "[1]" parses, but has no "nodeType", reads as 0 and ends in success without any effect.
  if (packet.is_string()) {
    ASSIGN_OR_RETURN(packet,
                     utils::ParseJson(packet.get_ref<const std::string&>()));
  }
  const int64_t node_type = PacketInt(packet, "nodeType");
  const auto kind = static_cast<DeviceType>(PacketInt(packet, "deviceType"));
  const std::string protocol = PacketText(packet, "protocol");
  if (node_type == static_cast<int64_t>(NodeType::kDirect)) {
    return ProcessDirect(ctx, packet, kind, protocol);
  }
  if (node_type == static_cast<int64_t>(NodeType::kIndirect)) {
    return ProcessIndirect(ctx, packet, kind, protocol);
  }
  return OkStatus();
}

namespace {

// The packet's message entries; none when "messages" is not a list.
Json* MessagesOf(Json& packet) {
  if (!packet.is_object()) return nullptr;
  auto it = packet.find("messages");
  return it != packet.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// Registration comes first because its error ends the packet; heartbeat and status are then
// renewed even when the packet carries no messages.
Status Processor::ProcessDirect(const vek::Context& ctx, Json& packet,
                                DeviceType kind,
                                const std::string& protocol) const {
  // A location engine registers nothing, so it needs no uid to be beaten
  // and marked direct; every other kind is refused by the registration.
  const std::string uid = PacketText(packet, "uid");
  RETURN_IF_ERROR(ProcessDevice(ctx, kind, protocol, uid));
  ProcessHeartbeat(ctx, uid, kind, protocol, NodeType::kDirect);
  ProcessStatus(ctx, uid, "DirectNodeType", DirectNodeTypeDoc(), 15);
  Status last = OkStatus();
  if (Json* messages = MessagesOf(packet)) {
    for (Json& entry : *messages) {
      // An error does not stop the loop, and each result replaces the one before: if message 1
      // fails and message 2 succeeds, the packet returns success.
      last = ProcessDirectMessage(ctx, kind, protocol, uid, Msg::From(entry));
    }
  }
  return last;
}

// Works out who sent the packet, from a "ReqSid" message if there is one and from the short id
// otherwise, then notes the relaying gateway, drops repeats and only then processes the device.
// The gateway is registered before all of this, so a packet without a usable gateway goes no
// further.
Status Processor::ProcessIndirect(const vek::Context& ctx, Json& packet,
                                  DeviceType kind,
                                  const std::string& protocol) const {
  const auto gw_kind =
      static_cast<DeviceType>(PacketInt(packet, "gatewayDeviceType"));
  const std::string gw_protocol = PacketText(packet, "gatewayProtocol");
  const std::string gw_uid = PacketText(packet, "gatewayUid");
  const int64_t sid = PacketInt(packet, "sid");
  RETURN_IF_ERROR(ProcessDevice(ctx, gw_kind, gw_protocol, gw_uid));

  Json* messages = MessagesOf(packet);
  const Json* req = nullptr;
  if (messages) {
    // The whole list is searched before any message is processed, since the request may not be the
    // first entry and the others need the uid it names.
    auto it = std::find_if(
        messages->begin(), messages->end(),
        [](const Json& m) { return PacketText(m, "type") == "ReqSid"; });
    if (it != messages->end()) req = &*it;
  }
  // Stays a plain copy of `ctx` unless a short-id request adds the device context below. Sends
  // made for this packet's messages use it.
  vek::Context dctx = ctx;
  std::string uid;
  // PeekData copies here because the message loop below meets the same entry again and still needs
  // its "data" for the ttl.
  if (req) {
    // The first short-id request decides who this is; the offer goes back
    // through the gateway that relayed it, under the sid the device used.
    const Json d = PeekData(*req);
    const std::string req_uid = PacketText(d, "uid");
    // Also refuses an empty uid, before a short id is assigned to it.
    RETURN_IF_ERROR(ProcessDevice(ctx, kind, protocol, req_uid));
    sender::Context dc;
    dc.DeviceModel = DeviceModel{kind, protocol};
    dc.GatewayUid = gw_uid;
    dc.Sid = sid;
    dc.Ttl = kind == DeviceType::kBeaconTag ? 2 : PacketInt(d, "ttl");
    dctx = sender::WithDeviceContext(ctx, std::move(dc));
    ASSIGN_OR_RETURN(bool kept, ProcessOfferSid(dctx, NodeType::kIndirect, kind,
                                                req_uid, sid));
    // False means the device was offered another sid or asked again too soon. Either way the rest
    // of the packet is dropped, its other messages included.
    if (!kept) return OkStatus();
    uid = req_uid;
  } else {
    ASSIGN_OR_RETURN(uid, GetUid(ctx, kind, sid));
  }
  // An unknown short id is no error, but nothing below runs for it, the gateway's heartbeat
  // included.
  if (uid.empty()) return OkStatus();

  const int64_t cnt = PacketInt(packet, "cnt");
  // Runs before the repeat check on purpose of order: when two gateways relay the same
  // transmission, both are recorded as having heard the device, though only one copy is processed
  // further.
  if (gw_kind == DeviceType::kGateway) {
    ProcessHeartbeat(ctx, gw_uid, gw_kind, gw_protocol, NodeType::kDirect);
    (void)service::Device().UpdateGatewayStatus(
        ctx, {uid, cnt, gw_uid, kRelayWindow});
  }
  // A transmission is identified by device and counter. If the check itself fails, `repeat` holds
  // no value and the packet is processed as a new one.
  auto repeat = service::DeviceReqId().Repeat(
      ctx, {uid, std::to_string(cnt), kDuplicateWindowS});
  if (repeat && repeat->repeated) return OkStatus();

  RETURN_IF_ERROR(ProcessDevice(ctx, kind, protocol, uid));
  ProcessHeartbeat(ctx, uid, kind, protocol, NodeType::kIndirect);
  if (messages) {
    for (Json& entry : *messages) {
      ProcessIndirectMessage(dctx, kind, protocol, uid, Msg::From(entry));
    }
  }
  return OkStatus();
}

// Called for the gateway, for a device asking for a short id and for the resolved device. Its
// error ends the packet before a heartbeat of that device is renewed.
Status Processor::ProcessDevice(const vek::Context& ctx, DeviceType kind,
                                const std::string& protocol,
                                const std::string& uid) const {
  if (kind == DeviceType::kLocationEngine) return OkStatus();
  if (uid.empty()) {
    return Error(Code::kInvalidParameter, "device packet without uid");
  }
  // Queued: a new uid's row is written off the packet road, so a burst of
  // unseen uids never holds up the packets of known devices.
  return service::Device().RegisterDevice(ctx, {{kind, protocol}, uid, true});
}

// Returns nothing: a failed renewal is logged and the packet's messages are still processed.
void Processor::ProcessHeartbeat(const vek::Context& ctx,
                                 const std::string& uid, DeviceType kind,
                                 const std::string& protocol,
                                 NodeType node_type) const {
  auto st =
      service::Device().Heartbeat(ctx, {uid, {kind, protocol}, node_type});
  if (!st) {
    VLOG_WARN("ProcessHeartbeat uid {},  err {}", text::LogValue(uid),
              st.error());
  }
}

void Processor::ProcessStatus(const vek::Context& ctx, const std::string& uid,
                              const std::string& source, Json doc,
                              int64_t expiry_s) const {
  // Data that was missing or not an object arrives here as null, so such a report writes nothing
  // and leaves the stored status alone.
  if (doc.is_null() || doc.empty()) return;
  // What a device reports is stored and shown: no control character or NUL
  // of it reaches a table, an export or a page.
  text::ReplaceControlsIn(doc);
  auto st = service::Device().UpdateStatus(
      ctx, {uid, source, std::move(doc), std::chrono::seconds(expiry_s),
            kSyncInterval});
  if (!st) {
    VLOG_WARN("ProcessStatus uid {}, source {},  err {}", text::LogValue(uid),
              text::LogValue(source), st.error());
  }
}

// An error and an unknown sid are different results: the first is returned as an error, the second
// as an empty uid, which callers must test before using it.
Result<std::string> Processor::GetUid(const vek::Context& ctx, DeviceType kind,
                                      int64_t sid) const {
  ASSIGN_OR_RETURN(auto out,
                   service::Device().LoadCacheUidBySid(ctx, {"", kind, sid}));
  return std::move(out.Uid);
}

// Settles which device holds `sid` and sends at most one "OfferSid". If the asking device gets
// another sid, the offer goes to it and the result is false; if it keeps `sid` but another device
// conflicts, the offer goes to that other device and the result is true.
Result<bool> Processor::ProcessOfferSid(const vek::Context& ctx,
                                        NodeType node_type, DeviceType kind,
                                        const std::string& uid,
                                        int64_t sid) const {
  // The key holds only the uid, so direct and relayed requests share one limit. It is set before
  // the assignment, so a failed attempt also uses up the 5 s.
  ASSIGN_OR_RETURN(bool first,
                   deps_.cache->SetIfNotExist(ctx, "offer_sid_limit_" + uid,
                                              Var(1), kOfferSidLimit));
  // A request within the limit looks to the caller like a sid that was not kept, not like an
  // error.
  if (!first) return false;
  auto assigned =
      service::Device().LoadOrAssignDeviceSid(ctx, {"", kind, uid, sid});
  if (!assigned) {
    VLOG_WARN("{} assign sid {} for sid {}, err {}", uid, 0, sid,
              assigned.error());
    return Error(std::move(assigned).error());
  }
  const bool kept = assigned->Sid == sid;
  std::string target;
  int64_t offered = 0;
  if (!kept) {
    target = uid;
    offered = assigned->Sid;
  } else if (!assigned->ConfictUid.empty()) {
    target = assigned->ConfictUid;
    offered = assigned->ConfictSid;
  } else {
    // Kept without a conflict: nobody has to change, so nothing is sent.
    return true;
  }
  int64_t rid = 0;
  if (offered > 0) {
    // Bits 3 and 4 must hold 1, and the rid is what lies above them. For 168, 168 >> 3 is 21, 21 &
    // 3 is 1, and the rid is 168 >> 5 = 5. For 176 the two bits hold 2, so the rid stays 0 and the
    // offer is still sent.
    if (((offered >> 3) & 3) == 1) {
      rid = offered >> 5;
      VLOG_INFO("{} assign new rid {} for sid {}", target, rid, offered);
    } else {
      VLOG_WARN("{} assign invalid sid {} for sid {}", target, offered, sid);
    }
  }
  // The assignment is already made at this point; a failed send returns its error instead of
  // `kept`.
  RETURN_IF_ERROR(
      sender::Send(ctx, node_type, target,
                   {{"OfferSid", Json{{"uid", target}, {"rid", rid}}}}));
  return kept;
}

// Handles what only a direct sender may ask for and passes the rest to ProcessMessage. Only
// "Proxy" lookups and "ReqSid" can return an error.
Status Processor::ProcessDirectMessage(const vek::Context& ctx, DeviceType kind,
                                       const std::string& protocol,
                                       const std::string& uid, Msg m) const {
  // Drops a message with a numeric name such as "12" whatever its type, before any routing.
  if (IsPositiveNumberName(m.name)) return OkStatus();
  // From another kind of device a "Heartbeat" falls through to ProcessMessage, which has no branch
  // for it, so it has no effect.
  if (m.type == "Heartbeat" && kind == DeviceType::kGateway) {
    AnswerGatewayHeartbeat(ctx, uid);
    return OkStatus();
  }
  // Unwraps a message carried for another device: kind and sid come from the raw entry, not from
  // "data", and the uid is looked up from them. The sender's protocol is kept.
  if (m.type == "Proxy") {
    const auto relayed_kind =
        static_cast<DeviceType>(PacketInt(*m.entry, "deviceType"));
    ASSIGN_OR_RETURN(std::string relayed,
                     GetUid(ctx, relayed_kind, PacketInt(*m.entry, "sid")));
    if (relayed.empty()) return OkStatus();
    std::string type = PacketText(*m.entry, "proxyType");
    std::string name = PacketText(*m.entry, "proxyName");
    // With neither proxy field present, the message is handled as an "Event" under its outer name.
    if (type.empty()) type = "Event";
    if (name.empty()) name = m.name;
    if (type == "Shadow") return OkStatus();
    m.type = std::move(type);
    m.name = std::move(name);
    // From here the message counts as the relayed device's own, with the longer status expiry. A
    // "ReqSid" proxied this way only records its ttl; no short id is offered.
    ProcessIndirectMessage(ctx, relayed_kind, protocol, relayed, std::move(m));
    return OkStatus();
  }
  if (m.type == "ReqSid") {
    const int64_t sid = PacketInt(m.data, "sid");
    // A missing or non-numeric sid reads as 0 and is ignored here.
    if (sid <= 0) return OkStatus();
    auto kept = ProcessOfferSid(ctx, NodeType::kDirect, kind, uid, sid);
    // Kept or replaced are both success for a direct device; only an error is passed on.
    return kept ? OkStatus() : Status(Error(std::move(kept).error()));
  }
  if (m.type == "Status") {
    ProcessStatus(ctx, uid, m.name, std::move(m.data), 10);
    return OkStatus();
  }
  ProcessMessage(ctx, kind, protocol, uid, std::move(m));
  return OkStatus();
}

// A "ReqSid" only records the ttl here, because ProcessIndirect has already dealt with the offer
// before its message loop.
void Processor::ProcessIndirectMessage(const vek::Context& ctx, DeviceType kind,
                                       const std::string& protocol,
                                       const std::string& uid, Msg m) const {
  if (m.type == "ReqSid") {
    const int64_t ttl =
        kind == DeviceType::kBeaconTag ? 2 : PacketInt(m.data, "ttl");
    ProcessStatus(ctx, uid, "Heartbeat", Json{{"ttl", ttl}}, 180);
  } else if (m.type == "Status") {
    ProcessStatus(ctx, uid, m.name, std::move(m.data), 180);
  } else {
    ProcessMessage(ctx, kind, protocol, uid, std::move(m));
  }
}

// The shared end of both roads. A type without a branch is ignored silently.
void Processor::ProcessMessage(const vek::Context& ctx, DeviceType kind,
                               const std::string& protocol,
                               const std::string& uid, Msg m) const {
  if (m.type == "Firmware") {
    ProcessFirmware(ctx, kind, uid, m.name, std::move(m.data));
  } else if (m.type == "Shadow") {
    text::ReplaceControlsIn(m.data);  // stored and shown, as a status
    auto st = service::Device().UpdateReported(
        ctx, {uid, {kind, protocol}, m.name, std::move(m.data)});
    if (!st) {
      VLOG_WARN("ProcessShadow uid {}, name {},  err {}", text::LogValue(uid),
                text::LogValue(m.name), st.error());
      // Only this one shadow of a tag is asked for again after a failed update; other failures end
      // with the log line.
      if (kind == DeviceType::kTag && m.name == "TagDeviceParam") {
        // Ask the tag again.
        (void)service::Device().AddTask(
            ctx, {uid, "ReadTagDeviceParam", Json(), 10, 5, 0});
      }
    }
  } else if (m.type == "Event") {
    if (m.name == "ReqUnixTime") {
      (void)sender::Send(
          ctx, NodeType::kNone, uid,
          {{"ResUnixTime", Json{{"time", deps_.clock.NowSec()}}}});
    } else {
      deps_.callbacks.ProcessEvent(ctx, uid, std::move(m.name),
                                   std::move(m.data));
    }
  } else if (m.type == "Ack") {
    // The callback gets the name with a suffix, "Reboot" becoming "RebootAck"; the message's data
    // is not passed on.
    deps_.callbacks.ProcessAck(ctx, uid, m.name + "Ack");
  }
}

void Processor::ProcessFirmware(const vek::Context& ctx, DeviceType kind,
                                const std::string& uid, const std::string& name,
                                Json data) const {
  IDevice& dev = service::Device();
  if (name == "UpgradeProgress") {
    // Series and progress are read before `data` is moved into ProcessStatus; read afterwards they
    // could be lost.
    const std::string series = PacketText(data, "series");
    const int64_t progress = PacketInt(data, "progress");
    ProcessStatus(ctx, uid, name, std::move(data), 180);
    (void)dev.UpdateUpgradeProgress(ctx, {kind, series, uid, progress});
  } else if (name == "WriteProgress") {
    model::UpdateDeviceFirmwareWriteProgressInput in{
        uid,
        kind,
        PacketText(data, "series"),
        PacketInt(data, "progress"),
        PacketBool(data, "canCheck"),
        PacketBool(data, "canWrite"),
        PacketBool(data, "checkOk"),
        PacketBool(data, "entered")};
    const std::string version = PacketText(data, "version");
    ProcessStatus(ctx, uid, name, std::move(data), 180);
    // The status is stored in any case, but the upgrade's own record changes only if the device
    // has entered writing and the report matches the running upgrade.
    if (in.Entered && CheckWriteProgress(ctx, kind, in.Series, version)) {
      (void)dev.UpdateWriteProgress(ctx, in);
    }
  } else if (name == "Firmware") {
    const std::string series = PacketText(data, "series");
    // A device that reports the very version being rolled out has finished: it is recorded with
    // progress 100 and checkOk true, the other three flags false.
    if (CheckWriteProgress(ctx, kind, series, PacketText(data, "version"))) {
      (void)dev.UpdateWriteProgress(
          ctx, {uid, kind, series, 100, false, false, true, false});
    }
    // Independent of any upgrade: each non-empty report updates the device's firmware record.
    if (data.is_object() && !data.empty()) {
      (void)dev.UpdateFirmware(ctx, {kind, uid, PacketText(data, "series"),
                                     PacketText(data, "version")});
    }
  }
}

bool Processor::CheckWriteProgress(const vek::Context& ctx, DeviceType kind,
                                   const std::string& series,
                                   const std::string& version) const {
  // A failed load counts as no running upgrade, so callers then leave the write progress
  // untouched.
  auto st = service::Device().LoadUpgradeStatus(ctx, {kind, series});
  return st && st->Upgrading && st->Series == series && st->Version == version;
}

void Processor::AnswerGatewayHeartbeat(const vek::Context& ctx,
                                       const std::string& uid) const {
  auto first = deps_.cache->SetIfNotExist(ctx, "gateway.heartbeat." + uid,
                                          Var(1), kGatewayHeartbeatLimit);
  // A store error stops the answer just as a recent one does.
  if (!first || !*first) return;
  // Context and uid are captured by copy because the task may run after this call and its packet
  // are gone.
  deps_.submit([ctx, uid] {
    try {
      system::QueryConfigOutput out;
      (void)service::Config().QueryCacheConfig(ctx, {{kSignalOutputKey}, ""},
                                               out);
      std::string output_uid;
      if (!out.records.empty()) {
        // The configured uid is typed text, so it is trimmed and put in the installation's case
        // before the comparison. Without a record it stays empty and matches no gateway, which
        // sends enableSignalOutput as false.
        output_uid = utility::ToInstallationCase(
            Trimmed(PacketText(out.records[0].value, "uid")));
      }
      (void)sender::Send(ctx, NodeType::kDirect, uid,
                         {{"BackendHeartbeat",
                           Json{{"enableSignalOutput", uid == output_uid}}}});
    } catch (const std::exception& e) {
      VLOG_WARN("send heartbeat expect {}", e.what());
    }
  });
}

const Processor& DefaultProcessor() {
  // The first call creates it, thread-safely as a local static. It is never deleted, so late
  // packets during exit still find it.
  static const Processor* p =
      new Processor(ProcessorDeps{cache::Default(), DefaultClock(), Default(),
                                  [](std::function<void()> task) {
                                    DefaultTaskPool().Submit(std::move(task));
                                  }});
  return *p;
}

Status ProcessPacket(const vek::Context& ctx, Json packet) {
  return DefaultProcessor().ProcessPacket(ctx, std::move(packet));
}

}  // namespace vek::iot::handler
