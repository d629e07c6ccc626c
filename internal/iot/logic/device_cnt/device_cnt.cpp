#include "internal/iot/logic/device_cnt/device_cnt.h"

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>

#include "internal/service/services.h"

namespace vek::iot {
namespace {

std::string CounterKey(const std::string& key) {
  return fmt::format("iot_device_cnt_{}", key);
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// A random seed in [0, max].
int64_t RandomSeed(uint64_t max) {
  return static_cast<int64_t>(
      std::uniform_int_distribution<uint64_t>(0, max)(Rng()));
}

// Seeds the counter when it does not exist, so that its first count is one
// more than the seed. An existing counter keeps its value.
Status Seed(cache::Cache& cache, const Context& ctx, const std::string& key,
            uint64_t max) {
  ASSIGN_OR_RETURN(bool stored,
                   cache->SetIfNotExist(ctx, key, Var(RandomSeed(max)),
                                        cache::Duration::zero()));
  (void)stored;  // a counter already there is advanced as it is
  return OkStatus();
}

constexpr uint64_t kIncrSeedMax = INT64_MAX;
constexpr uint64_t kIncrBySeedMax = UINT32_MAX;

}  // namespace

Result<IncrCntOutput> sDeviceCnt::Incr(const Context& ctx,
                                       const IncrCntInput& in) {
  const std::string key = CounterKey(in.key);
  RETURN_IF_ERROR(Seed(cache_, ctx, key, kIncrSeedMax));
  ASSIGN_OR_RETURN(int64_t cnt, cache_->Incr(ctx, key));
  return IncrCntOutput{cnt};
}

Result<IncrByCntOutput> sDeviceCnt::IncrBy(const Context& ctx,
                                           const IncrByCntInput& in) {
  const std::string key = CounterKey(in.key);
  RETURN_IF_ERROR(Seed(cache_, ctx, key, kIncrBySeedMax));
  ASSIGN_OR_RETURN(int64_t cnt, cache_->IncrBy(ctx, key, in.increment));
  return IncrByCntOutput{cnt};
}

std::shared_ptr<sDeviceCnt> RegisterDeviceCnt(cache::Cache cache) {
  auto s = std::make_shared<sDeviceCnt>(std::move(cache));
  service::RegisterDeviceCnt(s);
  return s;
}

}  // namespace vek::iot
