// The device-list export of an installation of 10,000 devices: the device
// service's search of the real schema (the memory store and the database
// on a temporary file), the CSV written through the private temporary file,
// read back and served, as GET "/devices/export" does it without the
// socket. Reports the wall time of one export and how far the process's
// peak resident memory rose above what the loaded installation took.
//
//   cmake --build build/rel --target vek_device_export_bench
//   taskset -c 2,3 build/rel/bench/iot/vek_device_export_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "common/cache/adapter_memory.h"
#include "common/testing/schema_db.h"
#include "internal/iot/controller/iot/files.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/service/services.h"

namespace vek::iot {
namespace {

constexpr int kDevices = 10'000;

double PeakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

struct Env {
  Env() : db(ddl::DeviceTables()) {
    auto daos = std::make_shared<rdbms::Daos>(db.conn(), clock);
    auto persistence = std::make_shared<rdbms::Rdbms>(
        daos, [](const Context&) -> Result<int64_t> { return 0; }, clock);
    device::DeviceDeps deps = device::NewDeviceDeps(
        cache::Cache(cache::AdapterMemory::Create(clock, false)), clock,
        persistence, [](std::function<void()>) {});
    dev = std::make_shared<device::sDevice>(std::move(deps));
    Context ctx;
    const DeviceType kinds[] = {DeviceType::kAnchor, DeviceType::kTag,
                                DeviceType::kGateway};
    for (int i = 0; i < kDevices; ++i) {
      const std::string uid = "a1b2c3" + std::to_string(100000 + i);
      (void)dev->RegisterDevice(ctx, {{kinds[i % 3], ""}, uid});
      (void)dev->Update(
          ctx, {uid, "device, \"" + std::to_string(i) + "\"", Json::object()});
    }
    baseline_mb = PeakRssMb();
  }
  FakeClock clock;
  ::vek::testing::SchemaDb db;
  std::shared_ptr<device::sDevice> dev;
  double baseline_mb = 0;
};

void BM_ExportDevices10k(benchmark::State& state) {
  static Env* env = new Env();
  service::ScopedOverride<IDevice> registered(env->dev);
  size_t bytes = 0;
  for (auto _ : state) {
    web::Ctx c;
    auto r = controller::ExportDevice(c, {});
    if (!r || c.response.body.empty()) {
      state.SkipWithError("export failed");
      break;
    }
    bytes = c.response.body.size();
    benchmark::DoNotOptimize(c.response.body.data());
  }
  state.counters["devices"] = kDevices;
  state.counters["file_kB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["peak_rss_rise_MB"] = PeakRssMb() - env->baseline_mb;
}
BENCHMARK(BM_ExportDevices10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vek::iot
