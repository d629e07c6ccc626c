// Cost of the per-packet registry reads once a device is known: the
// registration check of every packet, the display name of every position,
// and the kind and node type the sender needs for every message. Each is
// served from the memory store or the model cache; the database is only
// touched while the cases are set up.
//
//   cmake --build build/release --target vek_iot_registry_bench
//   taskset -c 0,1
//   build/release/internal/iot/logic/device/vek_iot_registry_bench
//
// Every case walks 1,000 registered and numbered tags; threads share the
// service.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/testing/schema_db.h"
#include "internal/iot/logic/device/device_service.h"

namespace vek::iot::device {
namespace {

constexpr int kTags = 1000;

struct Env {
  Env() : db(ddl::DeviceTables()) {
    auto daos = std::make_shared<rdbms::Daos>(db.conn(), clock);
    auto persistence = std::make_shared<rdbms::Rdbms>(
        daos, [](const Context&) -> Result<int64_t> { return 0; }, clock);
    DeviceDeps deps =
        NewDeviceDeps(cache::Cache(cache::AdapterMemory::Create(clock, false)),
                      clock, persistence, [](std::function<void()>) {});
    device = std::make_shared<sDevice>(std::move(deps));
    Context ctx;
    for (int i = 0; i < kTags; ++i) {
      uids.push_back("t" + std::to_string(i));
      (void)device->RegisterDevice(ctx, {{DeviceType::kTag, ""}, uids.back()});
      (void)device->LoadDeviceNameAndUserData(ctx, {uids.back()});
      (void)device->LoadDeviceModel(ctx, {uids.back()});
    }
  }
  FakeClock clock;
  ::vek::testing::SchemaDb db;
  std::shared_ptr<sDevice> device;
  std::vector<std::string> uids;
};

Env& Shared() {
  static Env* env = new Env();
  return *env;
}

template <typename Call>
void Walk(benchmark::State& state, Call call) {
  Env& env = Shared();
  Context ctx;
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    const std::string& uid = env.uids[i++ % env.uids.size()];
    benchmark::DoNotOptimize(call(*env.device, ctx, uid));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RegisterDeviceRegistered(benchmark::State& state) {
  Walk(state, [](sDevice& d, const Context& ctx, const std::string& uid) {
    return d.RegisterDevice(ctx, {{DeviceType::kTag, ""}, uid}).has_value();
  });
}
void BM_LoadDeviceNameAndUserDataCached(benchmark::State& state) {
  Walk(state, [](sDevice& d, const Context& ctx, const std::string& uid) {
    return d.LoadDeviceNameAndUserData(ctx, {uid}).has_value();
  });
}
void BM_LoadDeviceNodeTypeByKind(benchmark::State& state) {
  Walk(state, [](sDevice& d, const Context& ctx, const std::string& uid) {
    return d.LoadDeviceNodeType(ctx, {uid}).has_value();
  });
}

BENCHMARK(BM_RegisterDeviceRegistered)->Threads(1)->Threads(2);
BENCHMARK(BM_LoadDeviceNameAndUserDataCached)->Threads(1)->Threads(2);
BENCHMARK(BM_LoadDeviceNodeTypeByKind)->Threads(1)->Threads(2);

}  // namespace
}  // namespace vek::iot::device
