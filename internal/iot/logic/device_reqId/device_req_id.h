// sDeviceReqId: the request-id pairs and the duplicate guard in the memory
// store.
//
// Keys: "iot_device_short_reqid_<uid>-<short id>" holds the long id,
// "iot_device_reqid_<long id>" the short id (shared by all devices),
// "iot_device_msg_key_<source id>-<message id>" marks a message as seen.
//
// Thread-safe. The guard is one atomic set-if-absent. The two keys of a pair
// are written and removed by separate operations, so a reader may see one
// without the other for a moment.
#pragma once

#include <memory>

#include "common/cache/cache.h"
#include "internal/service/device_req_id.h"

namespace vek::iot {

class sDeviceReqId final  // NOLINT(readability-identifier-naming)
    : public IDeviceReqId {
 public:
  explicit sDeviceReqId(cache::Cache cache) : cache_(std::move(cache)) {}

  Result<LoadDeviceReqIdAndDelOutput> LoadReqIdAndDel(
      const Context& ctx, const LoadDeviceReqIdAndDelInput& in) override;
  Result<LoadDeviceShortReqIdAndDelOutput> LoadShortReqIdAndDel(
      const Context& ctx, const LoadDeviceShortReqIdAndDelInput& in) override;
  Result<RepeatDeviceMsgOutput> Repeat(const Context& ctx,
                                       const RepeatDeviceMsgInput& in) override;
  Status SaveReqId(const Context& ctx, const SaveDeviceReqIdInput& in) override;

 private:
  cache::Cache cache_;
};

// Builds the request-id service on `cache` and fills its registry slot.
std::shared_ptr<sDeviceReqId> RegisterDeviceReqId(cache::Cache cache);

}  // namespace vek::iot
