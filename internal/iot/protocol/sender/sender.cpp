/*
 * Turns a send request into a packet and a receiver and hands both to a dispatcher held in a
 * process-wide slot. A send to one device follows one common path: the target's model and node
 * type are settled first, then, for a relayed target, its ttl, gateway, short id and counter, and
 * last the dispatcher is called. Values the caller attached to the request context take precedence
 * over lookups. A group send skips the device lookups and goes straight to the multicast
 * dispatcher.
 */
#include "internal/iot/protocol/sender/sender.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "common/core/log.h"
#include "common/text/safe_text.h"
#include "common/text/value_text.h"
#include "internal/service/services.h"

namespace vek::iot::sender {

namespace {

using namespace std::chrono_literals;

// The window in which a heartbeat status and a gateway's reception count.
constexpr auto kReachWindow = 180s;

struct Handlers {
  std::mutex mu;
  std::shared_ptr<const SendHandler> send;            // guarded by mu
  std::shared_ptr<const MulticastHandler> multicast;  // guarded by mu
};

// Leaking the object keeps the mutex and slots usable by threads or static destructors that still
// send while the process exits.
Handlers& TheHandlers() {
  static Handlers* h = new Handlers();  // never destroyed
  return *h;
}

// An empty function is stored as a null pointer, so callers of Snapshot need to test only the
// pointer. The previous handler is returned as a copy because a send may still be running the
// shared one.
template <typename H>
H Exchange(std::shared_ptr<const H>& slot, H h) {
  std::lock_guard lock(TheHandlers().mu);
  std::shared_ptr<const H> previous = std::exchange(
      slot, h ? std::make_shared<const H>(std::move(h)) : nullptr);
  return previous ? *previous : H();
}

// Takes the slot by reference so that the pointer is copied under the lock. The copy keeps the
// handler alive for the caller even if Exchange replaces it in the meantime.
template <typename H>
std::shared_ptr<const H> Snapshot(const std::shared_ptr<const H>& slot) {
  std::lock_guard lock(TheHandlers().mu);
  return slot;
}

// The counter on the wire after advancing `key` by one; an error of the
// counter service counts as 0.
int64_t NextCounter(const vek::Context& ctx, const std::string& key) {
  auto r = service::DeviceCnt().IncrBy(ctx, {key, 1});
  return WireCounter(r ? r->cnt : 0);
}

Json Entries(std::vector<Message>& messages) {
  Json entries = Json::array();
  for (Message& m : messages) {
    entries.push_back(
        {{"name", std::move(m.Name)}, {"data", std::move(m.Data)}});
  }
  return entries;
}

// Fills the target's reach into `dc` and `packet`. Returns the receiving
// device (kind, protocol, uid) or an error; none with success means "nothing
// to send" (no short id).
struct Receiver {
  DeviceType kind = DeviceType::kNone;
  std::string protocol;
  std::string uid;
};

// Each step fills only what `dc` lacks, and an early return leaves the rest undone. The counter
// comes last, so a target without ttl, gateway or short id uses up no number.
Result<std::optional<Receiver>> ReachIndirect(
    const vek::Context& ctx, const std::string& uid, Context& dc,
    const std::vector<std::string>& names, Json& packet) {
  IDevice& dev = service::Device();
  if (dc.Ttl == 0) {
    auto st = dev.LoadCacheSomeStatus(ctx, {uid, "Heartbeat", kReachWindow});
    // A failed lookup, a record that is not an object and a missing "ttl" all leave Ttl at 0 and
    // end in the offline error below.
    if (st && st->Record.is_object()) {
      auto it = st->Record.find("ttl");
      if (it != st->Record.end()) dc.Ttl = Var(*it).Int64();
    }
    if (dc.Ttl == 0) {
      VLOG_WARN("send {}, ttl = 0", uid);
      return Error(Code::kOperationFailed, kOfflineError);
    }
  }
  packet["ttl"] = dc.Ttl;
  if (dc.GatewayUid.empty()) {
    auto gw = dev.LoadGatewayStatus(ctx, {uid, kReachWindow});
    if (gw) dc.GatewayUid = gw->GatewayUid;
    if (dc.GatewayUid.empty()) {
      VLOG_WARN("send {}, gateway uid is empty", uid);
      return Error(Code::kOperationFailed, kOfflineError);
    }
  }
  if (!dc.GatewayDeviceModel) {
    auto m = dev.LoadDeviceModel(ctx, {dc.GatewayUid});
    // A failed lookup does not stop the send; the dispatcher then gets the kind and protocol of a
    // default model.
    dc.GatewayDeviceModel = m ? m->DeviceModel : DeviceModel{};
  }
  const DeviceType kind = dc.DeviceModel->Type;
  if (dc.Sid == 0) {
    auto sid = dev.LoadCacheSid(ctx, {"", kind, uid});
    if (sid) {
      dc.Sid = sid->Sid;
    } else {
      VLOG_WARN("{} device {}, err {}", ToString(kind), uid, sid.error());
    }
    if (dc.Sid == 0) {
      VLOG_WARN("send {}, sid is 0", uid);
      return std::optional<Receiver>();
    }
  }
  packet["sid"] = dc.Sid;
  // Keyed by the target, so devices behind one gateway are numbered independently.
  packet["cnt"] = NextCounter(ctx, uid);
  packet["uid"] = uid;
  const DeviceModel& gw = *dc.GatewayDeviceModel;
  if (!names.empty()) {
    VLOG_INFO("非直连 {} {} {} by {} {} send {}", ToString(kind), uid, dc.Sid,
              ToString(gw.Type), dc.GatewayUid,
              text::LogValue(text::ValueText(names)));
  }
  return std::optional<Receiver>(Receiver{gw.Type, gw.Protocol, dc.GatewayUid});
}

Status CommonSend(const vek::Context& ctx, NodeType node_type,
                  const std::string& uid, const std::vector<std::string>& names,
                  Json entries) {
  // A local copy: what the lookups fill in is not written back to the caller's context.
  Context dc = Get(ctx).value_or(Context{});
  IDevice& dev = service::Device();
  if (!dc.DeviceModel) {
    auto m = dev.LoadDeviceModel(ctx, {uid});
    dc.DeviceModel = m ? m->DeviceModel : DeviceModel{};
  }
  // If this lookup fails, the type stays kNone and the packet goes to the device itself as for a
  // direct target, with a different word in the log.
  if (node_type == NodeType::kNone) {
    auto nt = dev.LoadDeviceNodeType(ctx, {uid});
    if (nt) node_type = nt->NodeType;
  }
  if (dc.DeviceModel->Type == DeviceType::kNone) {
    return Errorf(Code::kInvalidParameter, "device {} not exist", uid);
  }
  Json packet = {{"messages", std::move(entries)}};
  Receiver to;
  if (node_type == NodeType::kIndirect) {
    ASSIGN_OR_RETURN(std::optional<Receiver> r,
                     ReachIndirect(ctx, uid, dc, names, packet));
    if (!r) return OkStatus();
    to = std::move(*r);
  } else {
    to = {dc.DeviceModel->Type, dc.DeviceModel->Protocol, uid};
    if (!names.empty()) {
      VLOG_INFO("{} {} {} send {} ",
                node_type == NodeType::kDirect ? "直连" : "无效",
                ToString(to.kind), uid, text::LogValue(text::ValueText(names)));
    }
  }
  auto handler = Snapshot(TheHandlers().send);
  if (!handler) return OkStatus();
  return (*handler)(ctx, node_type, to.kind, to.protocol, to.uid, packet);
}

}  // namespace

vek::Context WithDeviceContext(const vek::Context& ctx, Context dc) {
  return ctx.WithValue(kDeviceCtxKey, std::move(dc));
}

std::optional<Context> Get(const vek::Context& ctx) {
  const Context* dc = ctx.ValueAs<Context>(kDeviceCtxKey);
  if (!dc) return std::nullopt;
  return *dc;
}

SendHandler SetSendHandler(SendHandler h) {
  return Exchange(TheHandlers().send, std::move(h));
}

MulticastHandler SetMulticastHandler(MulticastHandler h) {
  return Exchange(TheHandlers().multicast, std::move(h));
}

Status Send(const vek::Context& ctx, NodeType node_type, const std::string& uid,
            std::vector<Message> messages) {
  // Collected before Entries moves the names out of the messages. The list steers logging only:
  // for "DoingUpgrade" and "Find" the log shows [Find] while the packet carries both, and with no
  // name left no send line is written.
  std::vector<std::string> names;
  names.reserve(messages.size());
  for (const Message& m : messages) {
    if (m.Name != "DoingUpgrade" && m.Name != "BackendHeartbeat") {
      names.push_back(m.Name);
    }
  }
  return CommonSend(ctx, node_type, uid, names, Entries(messages));
}

Status SendAck(const vek::Context& ctx, NodeType node_type,
               const std::string& uid, const std::vector<std::string>& names) {
  Json entries = Json::array();
  for (const std::string& n : names) entries.push_back({{"name", n}});
  return CommonSend(ctx, node_type, uid, names, std::move(entries));
}

Status Multicast(const vek::Context& ctx,
                 const std::vector<model::Device>& devices,
                 DeviceType group_type, const std::string& group_id,
                 std::vector<Message> messages) {
  Json packet = {{"messages", Entries(messages)}};
  if (group_type == DeviceType::kBeacon ||
      group_type == DeviceType::kBeaconTag) {
    // Group "0" of kBeacon counts under "2-0", apart from the uid keys of single sends.
    packet["cnt"] = NextCounter(
        ctx, fmt::format("{}-{}", static_cast<int>(group_type), group_id));
  }
  auto handler = Snapshot(TheHandlers().multicast);
  if (!handler) {
    return Error(Code::kInternalError, "", "no multicast handler installed");
  }
  return (*handler)(ctx, devices, group_type, group_id, packet);
}

}  // namespace vek::iot::sender
