// Service invocation of sDevice: one device with or without waiting, many
// devices, and a device group through its gateways. Replies are matched by
// name only: the acknowledgement of service X is X + "Ack".
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text/safe_text.h"
#include "internal/iot/dao/columns.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/logic/device/errors.h"
#include "internal/iot/protocol/sender/sender.h"

namespace vek::iot::device {

namespace {

using namespace std::chrono_literals;

// The service name of acknowledgements the console itself sends back.
constexpr char kAck[] = "Ack";
constexpr char kReqIdEmpty[] = "reqId is empty";
constexpr char kGatewayNotExist[] = "gateway not exist";
// Longer waits are cut to this, which keeps the steady clock's deadline
// arithmetic far from overflow.
constexpr std::chrono::seconds kMaxWait = 100 * 365 * 24h;

std::string AckName(const std::string& service) { return service + "Ack"; }

std::chrono::nanoseconds WaitFor(int64_t seconds) {
  return std::chrono::seconds(std::min<int64_t>(seconds, kMaxWait.count()));
}

// The "reqId" of an "Ack" call's data as text; empty when there is none.
std::string ReqIdOf(const Json& data) {
  if (!data.is_object()) return "";
  auto it = data.find("reqId");
  if (it == data.end() || it->is_null()) return "";
  return Var(*it).String();
}

// The per-device failures of a batch as "uid %s, err = %v" joined by "|":
// the client's message names each failure by its client message only; the
// log gets each one whole (its cause included) through the error's cause.
class Failures {
 public:
  void Add(const std::string& uid, const Error& e) {
    plain_.push_back(fmt::format("uid {}, err = {}", uid, e.message));
    whole_.push_back(fmt::format("uid {}, err = {}", uid, e.ToString()));
  }
  bool empty() const { return plain_.empty(); }
  // The first failures, up to text::kEchoMax bytes, and the count of the
  // rest.
  Error ToError() const {
    return Error(Code::kInternalError, text::JoinBounded(plain_, "|"),
                 text::JoinBounded(whole_, "|"));
  }

 private:
  std::vector<std::string> plain_, whole_;
};

// Removes the per-request callbacks of a synchronous call on every way out,
// an exception from the sender included.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(handler::Callbacks& callbacks)
      : callbacks_(callbacks) {}
  ~RemoveOnExit() {
    for (const auto& [uid, ack] : keys_) {
      callbacks_.RemoveAckReqIdCallback(uid, ack);
    }
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

  void Add(std::string uid, std::string ack) {
    keys_.emplace_back(std::move(uid), std::move(ack));
  }

 private:
  handler::Callbacks& callbacks_;
  std::vector<std::pair<std::string, std::string>> keys_;
};

// The per-request callback: counts `future` down. It holds the future, so an
// acknowledgement that arrives after the call returned touches a live one.
handler::ReqIdCallBack CountDown(std::shared_ptr<utils::Future> future) {
  return [future = std::move(future)](const Context&) { future->Done(); };
}

}  // namespace

Status sDevice::AsyncInvokeService(
    const Context& ctx, const model::AsyncInvokeDeviceServiceInput& in,
    model::AsyncInvokeDeviceServiceOutput& out) {
  out = {};
  std::vector<sender::Message> messages;
  std::vector<std::string> acks;
  if (in.Name == kAck) {
    std::string req_id = ReqIdOf(in.Data);
    if (req_id.empty()) return Error(Code::kInvalidParameter, kReqIdEmpty);
    acks.push_back(std::move(req_id));
  } else {
    messages.push_back({in.Name, in.Data});
  }
  // Every entry is checked before anything is sent.
  for (const auto& [name, data] : in.OtherNames) {
    if (name != kAck) {
      messages.push_back({name, data});
      continue;
    }
    std::string req_id = ReqIdOf(data);
    if (req_id.empty()) return Error(Code::kInvalidParameter, kReqIdEmpty);
    acks.push_back(std::move(req_id));
  }

  if (!messages.empty()) {
    if (Status s =
            sender::Send(ctx, NodeType::kNone, in.Uid, std::move(messages));
        !s) {
      return Error(Code::kOperationFailed, "", s.error().ToString());
    }
    out.ReqId = AckName(in.Name);
  }
  // The service messages are out: their request id stays in `out`.
  if (!acks.empty()) {
    if (Status s = sender::SendAck(ctx, NodeType::kNone, in.Uid, acks); !s) {
      return Error(Code::kOperationFailed, "", s.error().ToString());
    }
  }
  return OkStatus();
}

namespace {

// Registers `on_ack` for the acknowledgement of `in` (removed by `remove`)
// and sends the service with its OtherNames.
Status SendAwaitingAck(const Context& ctx, handler::Callbacks& callbacks,
                       const model::InvokeDeviceServiceInput& in,
                       handler::ReqIdCallBack on_ack, RemoveOnExit& remove) {
  const std::string ack = AckName(in.Name);
  callbacks.RegisterAckReqIdCallback(ctx, in.Uid, ack, std::move(on_ack));
  remove.Add(in.Uid, ack);

  std::vector<sender::Message> messages{{in.Name, in.Data}};
  for (const auto& [name, data] : in.OtherNames) {
    messages.push_back({name, data});
  }
  if (Status s =
          sender::Send(ctx, NodeType::kNone, in.Uid, std::move(messages));
      !s) {
    return InternalError(s.error());
  }
  return OkStatus();
}

}  // namespace

Status sDevice::InvokeService(const Context& ctx,
                              const model::InvokeDeviceServiceInput& in) {
  auto future = std::make_shared<utils::Future>(1);
  RemoveOnExit remove(callbacks_);
  RETURN_IF_ERROR(
      SendAwaitingAck(ctx, callbacks_, in, CountDown(future), remove));
  if (future->WaitTimeout(WaitFor(in.Timeout))) {
    return Error(Code::kOperationTimeout);
  }
  return OkStatus();
}

Status sDevice::InvokeServiceUntil(const Context& ctx,
                                   const model::InvokeDeviceServiceInput& in,
                                   std::shared_ptr<StopFlag> wake) {
  // The callback holds both, so a late acknowledgement touches live ones.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  RemoveOnExit remove(callbacks_);
  RETURN_IF_ERROR(SendAwaitingAck(
      ctx, callbacks_, in,
      [answered, wake](const Context&) {
        answered->store(true);
        wake->Raise();
      },
      remove));
  if (in.Timeout <= 0) return Error(Code::kOperationTimeout);
  (void)wake->WaitFor(clock_,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          WaitFor(in.Timeout)));
  if (!answered->load()) return Error(Code::kOperationTimeout);
  return OkStatus();
}

Status sDevice::AsyncBatchInvokeService(
    const Context& ctx, const model::AsyncBatchInvokeDeviceServiceInput& in,
    model::AsyncBatchInvokeDeviceServiceOutput& out) {
  out = {};
  Failures failures;
  if (in.Name == kAck) {
    const std::string req_id = ReqIdOf(in.Data);
    if (req_id.empty()) return Error(Code::kInvalidParameter, kReqIdEmpty);
    for (const std::string& uid : in.Uids) {
      if (Status s = sender::SendAck(ctx, NodeType::kNone, uid, {req_id}); !s) {
        failures.Add(uid, s.error());
      }
    }
  } else {
    const std::string req_id = AckName(in.Name);
    for (const std::string& uid : in.Uids) {
      if (Status s =
              sender::Send(ctx, NodeType::kNone, uid, {{in.Name, in.Data}});
          !s) {
        failures.Add(uid, s.error());
      }
      out.ReqIds[uid] = req_id;
    }
  }
  if (!failures.empty()) return failures.ToError();
  return OkStatus();
}

Status sDevice::BatchInvokeService(
    const Context& ctx, const model::BatchInvokeDeviceServiceInput& in) {
  auto future = std::make_shared<utils::Future>(
      static_cast<int32_t>(std::min<size_t>(in.Data.size(), INT32_MAX)));
  Failures failures;
  // Each key is removed on every way out, an exception from the sender
  // included, once it is registered.
  RemoveOnExit remove(callbacks_);
  for (const auto& [uid, service] : in.Data) {
    callbacks_.RegisterAckReqIdCallback(ctx, uid, AckName(service.Name),
                                        CountDown(future));
    remove.Add(uid, AckName(service.Name));
    if (Status s = sender::Send(ctx, NodeType::kNone, uid,
                                {{service.Name, service.Data}});
        !s) {
      failures.Add(uid, s.error());
      future->Done();
    }
  }
  if (!failures.empty()) return failures.ToError();

  // The polls read the count; the final wait takes the signal, which was
  // offered when the count reached 0, so a count that reached 0 at any time
  // ends in success. A poll's second ends early at that signal.
  const int64_t polls = std::clamp<int64_t>(in.Timeout, 1, 60);
  for (int64_t pass = 0; pass < in.TryCount; ++pass) {
    for (const auto& [uid, service] : in.Data) {
      (void)sender::Send(ctx, NodeType::kNone, uid,
                         {{service.Name, service.Data}});
    }
    for (int64_t i = 0; i < polls; ++i) {
      if (poll_sleep_) {
        poll_sleep_(1s);
      } else if (!future->WaitTimeout(1s)) {
        return OkStatus();
      }
      if (future->Pending() <= 0) return OkStatus();
    }
  }
  if (future->WaitTimeout(WaitFor(in.Timeout))) {
    return Error(Code::kOperationTimeout);
  }
  return OkStatus();
}

Status sDevice::MulticastDeviceService(
    const Context& ctx, const model::MulticastDeviceServiceInput& in) {
  if (in.Name == kAck) return Error(Code::kNotSupported);
  Result<std::vector<model::Device>> gateways =
      OnlineUids(ctx, in.GatewayUids, in.GatewayDeviceType);
  if (!gateways) return InternalError(gateways.error());
  if (gateways->empty()) {
    return Error(Code::kInvalidOperation, kGatewayNotExist);
  }
  return sender::Multicast(ctx, *gateways, in.GroupType, in.GroupId,
                           {{in.Name, in.Data}});
}

Result<std::vector<model::Device>> sDevice::OnlineUids(
    const Context& ctx, const std::vector<std::string>& uids, DeviceType kind) {
  constexpr dao::DeviceColumns kDev;
  model::SearchDevicesInput search;
  search.page_size = 0;  // every match
  search.Uids = uids;
  search.Kind = kind;
  search.Online = true;
  ASSIGN_OR_RETURN(model::SearchDevicesOutput found,
                   rdbms_->SearchDevice(ctx, {std::string(kDev.Uid)}, search));
  return std::move(found.Records);
}

}  // namespace vek::iot::device
