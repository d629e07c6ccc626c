// Handling time of one tag position inside the device module, on one
// thread: the payload of "vek_tag_pos" through the position intake, the
// packet processor (heartbeat, registry look-ups) and the module's "event"
// callback to a counting ProcessPosEvent of the location service. The real
// device service runs on a temporary database; 1,000 tags each sent one
// position first (the first packet of a tag writes its row), then the
// measured loop goes round the tags.
//
// BM_DevicePosPathToFrame runs the same loop through the real position
// pipeline and the real map, fence and push services (no map and no fence in
// the database, no push target set) up to the websocket frame,
// which is counted and dropped: the whole work of one position in the
// running console, there done by the shard thread of the position's tag
// (here the bench's own intake hands its packets over on the calling
// thread).
//
// Counters: positions per second, p50/p99/max handling time (µs) and the
// database rows written during the measured loop (SQLite's total_changes()
// of the connection; the steady state writes none).
//
//   cmake --build build/release --target vek_device_pos_path_bench
//   taskset -c 0,1 build/release/bench/iot/vek_device_pos_path_bench
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/iot/road_setup.h"
#include "common/cache/cache.h"
#include "common/testing/schema_db.h"
#include "common/ws/hub.h"
#include "internal/fence/logic/fence.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/module.h"
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"
#include "internal/location/logic/location.h"
#include "internal/location/logic/location_base.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/space_map/logic/space_map.h"
#include "messages/location_msg.pb.h"

namespace vek {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kTags = 1000;

class CountingLocation final : public location::LocationBase {
 public:
  Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context&, const location::ProcessDeviceOfflineInput&) override {
    return location::ProcessDeviceOfflineOutput{};
  }
  Status ProcessPosEvent(const Context&, const Json&) override {
    positions.fetch_add(1, std::memory_order_relaxed);
    return OkStatus();
  }
  std::atomic<uint64_t> positions{0};
};

// One payload per tag: four receiving anchors, 21 covariances and a DDOA.
std::vector<std::string> Payloads(uint32_t seq) {
  std::vector<std::string> out;
  out.reserve(kTags);
  ::location::TagPosDataMsg m;
  m.mutable_pos()->set_x(1.0);
  m.mutable_pos()->set_y(2.0);
  m.mutable_pos()->set_z(1.0);
  m.set_map_id(1);
  m.set_noise_radius(0.2f);
  for (int c = 0; c < 21; ++c) m.add_covariances(0.01 * c);
  for (int a = 0; a < 4; ++a) {
    auto& d = (*m.mutable_anchors())[0x1000 + a];
    d.set_rssi_rx(-80.0f - static_cast<float>(a));
    d.set_rx_rate(0.95f);
    d.set_clock_offset(1.25e-6f * static_cast<float>(a + 1));
    d.set_fp_index(740.5f + static_cast<float>(a));
    d.set_rssi_fp(-83.3f - static_cast<float>(a));
  }
  auto* ddoa = m.add_ddoas();
  ddoa->set_a0(0x1000);
  ddoa->set_a1(0x1001);
  ddoa->set_ddoa(0.314f);
  ddoa->set_ddoa_std(0.02f);
  m.set_seq(seq);
  for (int i = 1; i <= kTags; ++i) {
    m.set_id(static_cast<uint64_t>(i));
    out.push_back(m.SerializeAsString());
  }
  return out;
}

// The position intake as the process's, handing its packets to the
// processor on the calling thread.
iot::kx::tag_pos::Intake& Intake() {
  static auto* intake = new iot::kx::tag_pos::Intake(
      DefaultClock(), iot::kx::intake::ProcessorHandOver());
  return *intake;
}

struct Module {
  Module() : db(bench::PositionRoadTables()) {
    spdlog::set_level(spdlog::level::err);
    auto daos = std::make_shared<iot::rdbms::Daos>(db.conn(), DefaultClock());
    auto persistence = std::make_shared<iot::rdbms::Rdbms>(
        daos, [](const Context&) -> Result<int64_t> { return 0; },
        DefaultClock());
    service::RegisterDevice(
        std::make_shared<iot::device::sDevice>(iot::device::NewDeviceDeps(
            cache::Default(), DefaultClock(), persistence)));
    // The intake reads the debug-tag setting for every position.
    service::RegisterConfig(std::make_shared<::vek::testing::FakeConfig>());
    service::RegisterLocation(location);
    hub = std::make_shared<ws::Hub>(DefaultClock());
    iot::RegisterFanOut(Context(), iot::handler::Default(), hub);
    for (const std::string& p : Payloads(0)) {
      if (!Intake().ProcessMsg(Context(), p)) std::abort();
    }
    if (location->positions.load() != kTags) std::abort();
    // The first heartbeats' row updates are written in the background: let
    // them land before the measured loop.
    bench::WaitForRowWrites(*db.conn());
  }

  ::vek::testing::SchemaDb db;
  std::shared_ptr<CountingLocation> location =
      std::make_shared<CountingLocation>();
  std::shared_ptr<ws::Hub> hub;
};

Module& TheModule() {
  static Module* module = new Module();
  return *module;
}

// Goes round the tags with ProcessMsg; `delivered` counts what reached the
// end of the measured road.
template <typename Delivered>
void Loop(benchmark::State& state, Delivered delivered_count) {
  Module* module = &TheModule();
  static uint32_t seq = 0;
  const std::vector<std::string> payloads = Payloads(++seq);
  std::vector<int64_t> lat;
  lat.reserve(1 << 20);
  const int64_t written = bench::RowsWritten(*module->db.conn());
  const uint64_t before = delivered_count();
  const Context ctx;
  size_t i = 0;
  const auto start = Steady::now();
  for (auto _ : state) {
    const auto t0 = Steady::now();
    Status st = Intake().ProcessMsg(ctx, payloads[i % kTags]);
    const auto t1 = Steady::now();
    benchmark::DoNotOptimize(st);
    if (lat.size() < lat.capacity()) lat.push_back((t1 - t0).count());
    ++i;
  }
  const double wall =
      std::chrono::duration<double>(Steady::now() - start).count();
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    if (lat.empty()) return 0.0;
    return lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))] /
           1e3;
  };
  const uint64_t delivered = delivered_count() - before;
  state.counters["rate"] = static_cast<double>(delivered) / wall;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = lat.empty() ? 0 : lat.back() / 1e3;
  state.counters["lost"] = static_cast<double>(i - delivered);
  state.counters["db_rows_written"] =
      static_cast<double>(bench::RowsWritten(*module->db.conn()) - written);
}

void BM_DevicePosPath(benchmark::State& state) {
  Module& m = TheModule();
  service::RegisterLocation(m.location);
  Loop(state, [&] { return m.location->positions.load(); });
}
BENCHMARK(BM_DevicePosPath)->MinTime(3.0)->UseRealTime();

void BM_DevicePosPathToFrame(benchmark::State& state) {
  Module& m = TheModule();
  // Not the recording stand-ins: a copy of every call kept for the whole
  // loop would be measured as the road's work.
  service::RegisterSpaceMap(space_map::NewSpaceMapService(m.db.conn()));
  service::RegisterFence(fence::NewFenceService(m.db.conn()));
  service::RegisterOpenApi(bench::NewSilentOpenApi());
  static std::atomic<uint64_t> frames{0};
  location::LocationOptions opts;
  opts.frames = [](std::string frame) {
    benchmark::DoNotOptimize(frame.data());
    frames.fetch_add(1, std::memory_order_relaxed);
  };
  service::RegisterLocation(std::make_shared<location::sLocation>(
      m.db.conn(), std::make_shared<location::AnchorDiagStore>(),
      DefaultClock(), std::move(opts)));
  Loop(state, [] { return frames.load(); });
  service::RegisterLocation(m.location);
}
BENCHMARK(BM_DevicePosPathToFrame)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace vek
