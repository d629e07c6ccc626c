// The sender: the only way out to the devices.
//
// Device operations and the packet processor hand it named messages for one
// device (Send, SendAck) or for a group of devices (Multicast). It works out
// how the device is reached (directly, or through which gateway under which
// short id and time-to-live), numbers transmissions to relayed devices with
// the 1..255 wire counter, builds the outbound packet and passes it to one of
// the two dispatchers the protocol start-up installs (SetSendHandler,
// SetMulticastHandler), which hand each message to its encoder.
//
// Outbound packet: {"messages": [{"name", "data"}...]} ({"name"} alone for
// SendAck); for an indirect target also "ttl", "sid", "cnt" and "uid" (the
// target; the packet itself goes to its gateway). A multicast to beacons or
// beacon tags (group types 2 and 3) carries "cnt" of the counter key
// "<group type>-<group id>".
//
// Registry reads go through the device service (IDevice) and the counter
// service (IDeviceCnt) of the service registry, looked up at each call.
//
// Thread safety: every function may be called from any thread. The handlers
// are read as a snapshot under a short mutex and called without it; each call
// works on its own device context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/enum/device_type.h"
#include "internal/iot/model/device.h"

namespace vek::iot::sender {

// One named outgoing message; the content of Data depends on the name.
struct Message {
  std::string Name;
  Json Data;
};

// The device context of one call: how the target is reached. A caller may
// attach a pre-filled one to the request context (WithDeviceContext); the
// sender fills only the fields still empty (0, empty text or absent), so
// pre-filled fields are used as they are and not looked up.
struct Context {
  int64_t Sid = 0;
  std::string GatewayUid;
  std::optional<::vek::DeviceModel> GatewayDeviceModel;
  int64_t Ttl = 0;
  std::optional<::vek::DeviceModel> DeviceModel;
};

// The request-context key of the device context.
inline constexpr char kDeviceCtxKey[] = "device_ctx";
// The error of an indirect target without ttl or without a gateway.
inline constexpr char kOfflineError[] = "offline error";

// The request context with `dc` attached under "device_ctx".
vek::Context WithDeviceContext(const vek::Context& ctx, Context dc);
// The device context attached to `ctx`; none when there is none or the value
// under "device_ctx" is of another type.
std::optional<Context> Get(const vek::Context& ctx);

// The single-device dispatcher: (ctx, node type, kind, protocol and uid of
// the receiving device — the target when direct, its gateway when
// indirect — and the packet).
using SendHandler = std::function<Status(
    const vek::Context& ctx, NodeType node_type, DeviceType kind,
    const std::string& protocol, const std::string& uid, const Json& packet)>;
// The multicast dispatcher: (ctx, devices, group type, group id, packet).
using MulticastHandler = std::function<Status(
    const vek::Context& ctx, const std::vector<model::Device>& devices,
    DeviceType group_type, const std::string& group_id, const Json& packet)>;

// Installs the dispatchers (null removes one); the protocol start-up does
// this once, before any device operation runs. Each returns the one installed
// before.
SendHandler SetSendHandler(SendHandler h);
MulticastHandler SetMulticastHandler(MulticastHandler h);

// Sends `messages` to the device `uid`. `node_type` kNone looks the node
// type up. Errors:
//  - kInvalidParameter "device <uid> not exist" for a device the registry
//    does not know (nothing sent);
//  - kOperationFailed "offline error" for an indirect target without ttl or
//    without a gateway (a warning names the uid);
//  - the dispatcher's result.
// An indirect target without short id is logged ("send <uid>, sid is 0")
// and succeeds with nothing sent; so does any send while no SendHandler is
// installed. Every send is logged at INFO except the frequent
// "DoingUpgrade" and "BackendHeartbeat".
Status Send(const vek::Context& ctx, NodeType node_type, const std::string& uid,
            std::vector<Message> messages);
// Like Send for messages that are a name only (acknowledgements sent back
// to a device, such as "CallAck"); every name is logged.
Status SendAck(const vek::Context& ctx, NodeType node_type,
               const std::string& uid, const std::vector<std::string>& names);
// One packet for several devices sharing a group (only their uids are
// used). Returns the dispatcher's result; kInternalError when no
// MulticastHandler is installed.
Status Multicast(const vek::Context& ctx,
                 const std::vector<model::Device>& devices,
                 DeviceType group_type, const std::string& group_id,
                 std::vector<Message> messages);

// Installs both dispatchers for one scope and puts the previous ones back on
// exit. For tests.
class ScopedHandlers {
 public:
  ScopedHandlers(SendHandler send, MulticastHandler multicast)
      : send_(SetSendHandler(std::move(send))),
        multicast_(SetMulticastHandler(std::move(multicast))) {}
  ~ScopedHandlers() {
    SetSendHandler(std::move(send_));
    SetMulticastHandler(std::move(multicast_));
  }
  ScopedHandlers(const ScopedHandlers&) = delete;
  ScopedHandlers& operator=(const ScopedHandlers&) = delete;

 private:
  SendHandler send_;
  MulticastHandler multicast_;
};

}  // namespace vek::iot::sender
