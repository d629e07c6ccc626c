/*
 * Routes device events, acknowledgements and deletions to the callbacks stored for them.
 * Registration deals with a null callback first and then moves the callback into one of four
 * containers. Three of these are walked whole on a fan-out; the fourth is looked up by uid plus
 * acknowledgement name. An acknowledgement uses both ways, the lookup first. The free functions at
 * the end forward to one process-wide instance.
 */
#include "internal/iot/protocol/handler/callbacks.h"

#include <utility>

#include "common/core/error.h"
#include "common/utils/json/json.h"

namespace vek::iot::handler {
namespace {

// Storing, querying, deleting and ProcessAck all build the key here, because an entry is found
// again only under exactly the same joined text.
std::string RequestKey(std::string_view uid, std::string_view ack_name) {
  std::string key;
  key.reserve(uid.size() + ack_name.size());
  key.append(uid).append(ack_name);
  return key;
}

}  // namespace

void Callbacks::RegisterCallback(const Context&, std::string key, CallBack cb) {
  if (!cb) return;
  events_.Register(std::move(key), std::move(cb));
}

void Callbacks::RegisterAckCallback(const Context&, std::string key,
                                    AckCallBack cb) {
  // Checked before the move below, while key can still be named in the message.
  if (!cb) Panicf("ack callback {} is null", key);
  acks_.Register(std::move(key), std::move(cb));
}

void Callbacks::RegisterAckReqIdCallback(const Context&, std::string_view uid,
                                         std::string_view ack_name,
                                         ReqIdCallBack cb) {
  if (!cb) Panicf("ack callback {}{} is null", uid, ack_name);
  // The shared pointer lets ProcessAck hold the callback while it runs, even if the entry is
  // replaced or deleted meanwhile.
  requests_.Store(RequestKey(uid, ack_name),
                  std::make_shared<const ReqIdCallBack>(std::move(cb)));
}

void Callbacks::RegisterDeletedCallback(const Context&, std::string key,
                                        DeletedCallBack cb) {
  if (!cb) Panicf("deleted callback {} is null", key);
  deleted_.Register(std::move(key), std::move(cb));
}

bool Callbacks::HasAckReqIdCallback(std::string_view uid,
                                    std::string_view ack_name) const {
  return requests_.Load(RequestKey(uid, ack_name)).second;
}

std::pair<CallBack, bool> Callbacks::RemoveCallback(std::string_view key) {
  return events_.Remove(key);
}

void Callbacks::RemoveAckReqIdCallback(std::string_view uid,
                                       std::string_view ack_name) {
  requests_.Delete(RequestKey(uid, ack_name));
}

void Callbacks::ProcessEvent(const Context& ctx, std::string uid,
                             std::string name, Json data) const {
  Json event(Json::value_t::object);
  auto& members = event.get_ref<Json::object_t&>();
  // Json objects are sorted by key, so adding data, name and uid in this order makes end() the
  // right hint each time.
  members.emplace_hint(members.end(), "data", std::move(data));
  members.emplace_hint(members.end(), "name", std::move(name));
  members.emplace_hint(members.end(), "uid", std::move(uid));
  // The callbacks share this one object, which is released right after; one that needs the data
  // later must copy it.
  events_.CallEach(ctx, std::as_const(event));
  // A position event is a document of some hundred small members.
  utils::ReleaseJson(event);
}

void Callbacks::ProcessAck(const Context& ctx, const std::string& uid,
                           const std::string& ack_name) const {
  const std::string key = RequestKey(uid, ack_name);
  if (auto [cb, found] = requests_.Load(key); found && cb) {
    // The guard keeps an exception of the waiting request from stopping the fan-out below; key is
    // the name it is logged under.
    CallbackRegistry<ReqIdCallBack>::CallGuarded(key, *cb, ctx);
  }
  acks_.CallEach(ctx, uid, ack_name);
}

// Per-request callbacks of the uid stay stored; their owners still have to remove them.
void Callbacks::ProcessDeviceDeleted(const Context& ctx,
                                     const std::string& uid) const {
  deleted_.CallEach(ctx, uid);
}

Callbacks& Default() {
  // No destructor runs for the heap object at exit, so threads still delivering then find the
  // registries intact.
  static Callbacks* callbacks = new Callbacks();  // never destroyed
  return *callbacks;
}

// Deleted-device callbacks and HasAckReqIdCallback have no free form; they are reached through
// Default().
void RegisterCallback(const Context& ctx, std::string key, CallBack cb) {
  Default().RegisterCallback(ctx, std::move(key), std::move(cb));
}
void RegisterAckCallback(const Context& ctx, std::string key, AckCallBack cb) {
  Default().RegisterAckCallback(ctx, std::move(key), std::move(cb));
}
void RegisterAckReqIdCallback(const Context& ctx, std::string_view uid,
                              std::string_view ack_name, ReqIdCallBack cb) {
  Default().RegisterAckReqIdCallback(ctx, uid, ack_name, std::move(cb));
}
std::pair<CallBack, bool> RemoveCallback(std::string_view key) {
  return Default().RemoveCallback(key);
}
void RemoveAckReqIdCallback(std::string_view uid, std::string_view ack_name) {
  Default().RemoveAckReqIdCallback(uid, ack_name);
}
void ProcessEvent(const Context& ctx, std::string uid, std::string name,
                  Json data) {
  Default().ProcessEvent(ctx, std::move(uid), std::move(name), std::move(data));
}
void ProcessAck(const Context& ctx, const std::string& uid,
                const std::string& ack_name) {
  Default().ProcessAck(ctx, uid, ack_name);
}

}  // namespace vek::iot::handler
