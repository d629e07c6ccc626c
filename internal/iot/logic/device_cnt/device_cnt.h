// sDeviceCnt: the message counters of the devices in the memory store, under
// "iot_device_cnt_<key>" without expiry.
//
// Thread-safe: seeding and advancing are single atomic operations of the
// store, so concurrent first uses of a key seed it once and every caller
// gets a distinct count.
#pragma once

#include <memory>

#include "common/cache/cache.h"
#include "internal/service/device_cnt.h"

namespace vek::iot {

class sDeviceCnt final
    : public IDeviceCnt {  // NOLINT(readability-identifier-naming)
 public:
  explicit sDeviceCnt(cache::Cache cache) : cache_(std::move(cache)) {}

  Result<IncrCntOutput> Incr(const Context& ctx,
                             const IncrCntInput& in) override;
  Result<IncrByCntOutput> IncrBy(const Context& ctx,
                                 const IncrByCntInput& in) override;

 private:
  cache::Cache cache_;
};

// Builds the counter service on `cache` and fills its registry slot.
std::shared_ptr<sDeviceCnt> RegisterDeviceCnt(cache::Cache cache);

}  // namespace vek::iot
