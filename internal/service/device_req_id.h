// The service interface of the device request ids and the duplicate guard:
// a mapping in both directions between the long request id of a command and
// the short request id that fits into a device message, and a guard that
// recognises a device message already processed. Both live in the memory
// store. Implementations are registered through services.h and are
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/context.h"
#include "common/core/error.h"

namespace vek {

namespace iot {

// Timeouts are whole seconds; 0 means the keys never expire.
struct SaveDeviceReqIdInput {
  std::string uid;
  std::string short_req_id;
  std::string req_id;
  int64_t timeout = 0;
};
struct LoadDeviceReqIdAndDelInput {
  std::string uid;
  std::string short_req_id;
};
struct LoadDeviceReqIdAndDelOutput {
  std::string req_id;
};
struct LoadDeviceShortReqIdAndDelInput {
  std::string uid;
  std::string req_id;
};
struct LoadDeviceShortReqIdAndDelOutput {
  std::string short_req_id;
};
struct RepeatDeviceMsgInput {
  std::string id;      // the message source (the device uid)
  std::string msg_id;  // the message id (the decimal message counter)
  int64_t timeout = 0;
};
struct RepeatDeviceMsgOutput {
  bool repeated = false;
};

}  // namespace iot

class IDeviceReqId {
 public:
  virtual ~IDeviceReqId() = default;

  // The long request id saved for (uid, short request id); both keys of the
  // pair are then removed. A pair that was never saved (or holds an empty
  // id) gives an empty id and removes nothing. A read error is returned.
  virtual Result<iot::LoadDeviceReqIdAndDelOutput> LoadReqIdAndDel(
      const Context& ctx, const iot::LoadDeviceReqIdAndDelInput& in) = 0;
  // The short request id saved for the long request id; both keys of the
  // pair (the short-id key built with the given uid) are then removed.
  // Otherwise as LoadReqIdAndDel.
  virtual Result<iot::LoadDeviceShortReqIdAndDelOutput> LoadShortReqIdAndDel(
      const Context& ctx, const iot::LoadDeviceShortReqIdAndDelInput& in) = 0;
  // Marks the message (id, msg_id) as seen for the timeout, in one atomic
  // step; repeated is true exactly when it had been seen already. A store
  // error is returned (the caller then treats the message as new).
  virtual Result<iot::RepeatDeviceMsgOutput> Repeat(
      const Context& ctx, const iot::RepeatDeviceMsgInput& in) = 0;
  // Saves the pair in both directions with the timeout: the short-id key
  // first (its error is returned), then the long-id key. The long-id key
  // does not contain the uid, so it is shared by all devices.
  virtual Status SaveReqId(const Context& ctx,
                           const iot::SaveDeviceReqIdInput& in) = 0;
};

}  // namespace vek
