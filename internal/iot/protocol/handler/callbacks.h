// The event and acknowledgement callback registries of the device protocol.
//
// The packet processor does not know who is interested in device events and
// acknowledgements: modules register callbacks here under keys of their own
// choosing, and the processor fans every event (ProcessEvent) and every
// acknowledgement (ProcessAck) out to them. Three registries:
//  - event callbacks, called for every device event with one shared,
//    read-only document {"uid", "name", "data"};
//  - acknowledgement callbacks, called for every acknowledgement of every
//    device with (uid, acknowledgement name);
//  - per-request callbacks, each waiting for one acknowledgement name of one
//    device, stored under the uid immediately followed by that name
//    ("a1b2c3d4e5f6" and "FindAck" give "a1b2c3d4e5f6FindAck");
//  - deleted-device callbacks, called with the uid of every device the
//    registry deleted, so that state kept per device outside the registry
//    (receive statistics, throttles) is dropped with it.
// A key holds at most one callback; the last registration wins. Nothing
// expires: owners of temporary keys remove them when their operation ends.
//
// Failures: there are no error results. Each callback runs guarded: an
// exception is logged at ERROR ("callback <key> exception: <what>") and the
// remaining callbacks still run.
//
// Thread safety: registration, removal and the fan-outs may run at the same
// time from any thread. No lock is held while a callback runs, so a callback
// may register or remove callbacks; one registered or removed during a
// fan-out may or may not be seen by it. Callbacks run on the caller's thread
// (an MQTT delivery thread) and must not block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/context.h"
#include "common/core/var.h"
#include "common/utils/callbacks/callback_registry.h"
#include "common/utils/map/sync_map.h"

namespace vek::iot::handler {

// An event callback: (context, event document {"uid", "name", "data"}).
using CallBack = std::function<void(const Context&, const Json&)>;
// An acknowledgement callback: (context, uid, acknowledgement name).
using AckCallBack =
    std::function<void(const Context&, const std::string&, const std::string&)>;
// A per-request callback: (context).
using ReqIdCallBack = std::function<void(const Context&)>;
// A deleted-device callback: (context, uid).
using DeletedCallBack = std::function<void(const Context&, const std::string&)>;

// One set of the three registries. The process has one (Default()); tests
// build their own.
class Callbacks {
 public:
  Callbacks() = default;
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // Stores the event callback under `key`, replacing the one before. A null
  // callback is ignored and leaves the registry unchanged.
  void RegisterCallback(const Context& ctx, std::string key, CallBack cb);
  // Stores or replaces the acknowledgement callback under `key`. A null
  // callback is a programming error (PanicError).
  void RegisterAckCallback(const Context& ctx, std::string key, AckCallBack cb);
  // Stores or replaces the per-request callback under uid + ack_name. A null
  // callback is a programming error (PanicError).
  void RegisterAckReqIdCallback(const Context& ctx, std::string_view uid,
                                std::string_view ack_name, ReqIdCallBack cb);

  // Stores or replaces the deleted-device callback under `key`. A null
  // callback is a programming error (PanicError).
  void RegisterDeletedCallback(const Context& ctx, std::string key,
                               DeletedCallBack cb);

  // Removes the event callback under `key`; returns it with true, or
  // (null, false) when none was stored.
  std::pair<CallBack, bool> RemoveCallback(std::string_view key);
  // Removes the per-request callback of (uid, ack_name), if any.
  void RemoveAckReqIdCallback(std::string_view uid, std::string_view ack_name);
  // True while a per-request callback of (uid, ack_name) is stored.
  bool HasAckReqIdCallback(std::string_view uid,
                           std::string_view ack_name) const;

  // Builds the event document once, moving `data` in, and calls every event
  // callback with it, in no defined order.
  void ProcessEvent(const Context& ctx, std::string uid, std::string name,
                    Json data) const;
  // Calls the per-request callback of (uid, ack_name) when one is stored (it
  // stays registered), then every acknowledgement callback.
  void ProcessAck(const Context& ctx, const std::string& uid,
                  const std::string& ack_name) const;
  // Calls every deleted-device callback with `uid`.
  void ProcessDeviceDeleted(const Context& ctx, const std::string& uid) const;

 private:
  CallbackRegistry<CallBack> events_;
  CallbackRegistry<AckCallBack> acks_;
  CallbackRegistry<DeletedCallBack> deleted_;
  // Per-request keys change with every synchronous call; the map keeps the
  // lookups of the acknowledgements lock-free once a key is settled.
  Map<std::string, std::shared_ptr<const ReqIdCallBack>> requests_;
};

// The process-wide registries: created on first use, never destroyed.
Callbacks& Default();

// The operations of Default().
void RegisterCallback(const Context& ctx, std::string key, CallBack cb);
void RegisterAckCallback(const Context& ctx, std::string key, AckCallBack cb);
void RegisterAckReqIdCallback(const Context& ctx, std::string_view uid,
                              std::string_view ack_name, ReqIdCallBack cb);
std::pair<CallBack, bool> RemoveCallback(std::string_view key);
void RemoveAckReqIdCallback(std::string_view uid, std::string_view ack_name);
void ProcessEvent(const Context& ctx, std::string uid, std::string name,
                  Json data);
void ProcessAck(const Context& ctx, const std::string& uid,
                const std::string& ack_name);

}  // namespace vek::iot::handler
