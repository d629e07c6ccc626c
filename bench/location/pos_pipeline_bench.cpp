// The position pipeline (ProcessPosEvent) end to end, in one process: a floor
// of 7 x 8 rooms of 4 m with 1 m doors (200 area walls) and 50 fences, 1,000
// tags on seeded random walks that cross walls and fences, the real wall
// matching, fence index, "location_pos" bus (one named handler, as the
// recorder), open-API push service (no target configured) and websocket hub
// with one client on loopback reading every frame. One feeding thread calls
// ProcessPosEvent, as the tag-position delivery task does.
//
//   BM_Paced/50000   50,000 positions/s in 1 ms bursts for 10 s after a 1 s
//                    warm-up
//   BM_ClosedLoop    as fast as the feeding thread can go, for 5 s
//
// Counters: achieved rate (to the last frame read), p50/p99/p99.9 of the
// latency from the start of ProcessPosEvent to the frame read by the client
// (µs; each frame carries its start time in "time", and per-uid order is
// checked), p99/p99.9 of the ProcessPosEvent call alone, frames dropped by
// the hub's queue rules, frames fed but neither
// dropped by the hub nor read (the bench's own loss), frames out of order, the
// feeding thread's CPU time per position and that of the whole process, every
// thread on the two cores included (µs).
//
//   cmake --build build/rel --target pos_pipeline_bench
//   taskset -c 0,1 build/rel/bench/location/pos_pipeline_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/web/server.h"
#include "common/ws/hub.h"
#include "internal/eventbus/location_pos/location_pos.h"
#include "internal/fence/logic/fence_index.h"
#include "internal/iot/logic/device/device_base.h"
#include "internal/location/logic/pipeline.h"
#include "internal/location/logic/testing/pipeline_world.h"
#include "internal/location/logic/wall/match.h"
#include "internal/location/logic/wall/testing/features.h"
#include "internal/open_api/logic/push.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_fence.h"
#include "internal/service/testing/fake_space_map.h"

namespace vek::location {
namespace {

using namespace std::chrono_literals;

constexpr int kTags = 1000;
constexpr int kFences = 50;
constexpr uint32_t kMapId = 1;
constexpr uint32_t kAreaId = 3;
constexpr double kWidth = 32, kHeight = 28;  // 8 x 7 rooms of 4 m

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Every thread of the process: the pipeline, the hub, the open-API
// consumers and the reading client, which share the two cores.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Names and user data by uid, read-only after set-up.
class Names final : public iot::device::DeviceBase {
 public:
  std::unordered_map<std::string, iot::model::DeviceNameAndUserData> names;
  Result<iot::model::LoadDeviceNameAndUserDataOutput> LoadDeviceNameAndUserData(
      const Context&,
      const iot::model::LoadDeviceNameAndUserDataInput& in) override {
    auto it = names.find(in.Uid);
    if (it == names.end()) return Error(Code::kNotFound);
    return it->second;
  }
};

// The map service's cached record of the floor.
class Maps final : public vek::testing::FakeSpaceMap {
 public:
  std::shared_ptr<const space_map::SpaceMapWithParam> floor;
  Result<space_map::LoadCacheMapByAreaIdOutput> LoadCacheMapByAreaId(
      const Context&, const space_map::LoadCacheMapByAreaIdInput& in) override {
    if (in.area_id == kAreaId)
      return space_map::LoadCacheMapByAreaIdOutput{floor};
    return space_map::LoadCacheMapByAreaIdOutput{
        std::make_shared<const space_map::SpaceMapWithParam>()};
  }
};

// The fence service's query: its index, as the service answers it.
class Fences final : public vek::testing::FakeFence {
 public:
  fence::FenceIndex index;
  Result<fence::QueryInFencesOutput> QueryInFences(
      const Context&, const fence::QueryInFencesInput& in) override {
    return index.QueryInFences(in.uid, in.map_id, in.pos);
  }
};

struct Walker {
  Json event;
  double x, y, dx, dy;
};

// The websocket client: one thread reads the socket straight into a large
// buffer and parses the server's unmasked frames in place, with no hand-off
// to another thread and no copy per frame, so that it keeps up with the
// goal rate on the shared cores and what goes missing is the console's.
struct Reader {
  int fd = -1;
  std::atomic<bool> stop{false};
  // Frames fed before this time (the warm-up) are read and not counted.
  std::atomic<int64_t> count_from_ns{INT64_MAX};
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> out_of_order{0};
  std::atomic<int64_t> last_arrival_ns{0};
  std::vector<int64_t> latencies_ns;  // owned by the thread until joined
  std::vector<int64_t> last_time = std::vector<int64_t>(kTags, 0);
  std::string in;  // bytes received and not parsed yet
  std::thread thread;

  ~Reader() {
    if (fd >= 0) ::close(fd);
  }

  // Connects and completes the handshake; false on any failure.
  bool Connect(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return false;
    timeval tv{0, 50'000};  // the read loop looks at `stop` this often
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req =
        "GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(req.size()))
      return false;
    char buf[4096];
    for (int tries = 0; tries < 100; ++tries) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!in.starts_with("HTTP/1.1 101")) return false;
      in.erase(0, end + 4);
      return true;
    }
    return false;
  }

  // Parses every whole frame in `in`.
  void Parse() {
    size_t at = 0;
    for (;;) {
      if (in.size() - at < 2) break;
      const auto* p = reinterpret_cast<const uint8_t*>(in.data() + at);
      uint64_t len = p[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (in.size() - at < 4) break;
        len = (uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (in.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        head = 10;
      }
      if (in.size() - at < head + len) break;
      if ((p[0] & 0x0f) == 0x1)
        Frame(std::string_view(in.data() + at + head, len));
      at += head + len;
    }
    in.erase(0, at);
  }

  void Frame(std::string_view f) {
    const int64_t now = SteadyNs();
    const size_t t = f.find("\"time\":");
    const size_t u = f.find("\"uid\":\"a0b1c2");
    if (t == std::string_view::npos || u == std::string_view::npos) return;
    int64_t sent = 0;
    std::from_chars(f.data() + t + 7, f.data() + f.size(), sent);
    if (sent < count_from_ns.load(std::memory_order_relaxed)) return;
    int tag = 0;
    std::from_chars(f.data() + u + 13, f.data() + f.size(), tag);
    int64_t& last = last_time[static_cast<size_t>(tag) % last_time.size()];
    if (sent <= last) out_of_order.fetch_add(1);
    last = sent;
    if (latencies_ns.size() < latencies_ns.capacity()) {
      latencies_ns.push_back(now - sent);
    }
    frames.fetch_add(1, std::memory_order_relaxed);
    last_arrival_ns.store(now, std::memory_order_relaxed);
  }

  void Start() {
    latencies_ns.reserve(1 << 20);
    thread = std::thread([this] {
      std::vector<char> buf(1 << 18);
      while (!stop.load()) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        in.append(buf.data(), static_cast<size_t>(n));
        Parse();
      }
    });
  }
  void Join() {
    stop = true;
    thread.join();
  }
};

struct World {
  World() {
    spdlog::set_level(spdlog::level::err);
    // The floor with its walls.
    Json floor = wall::fixtures::GridOfRooms(7, 8, 4, 1);
    floor["bounds"].push_back(Json::array(
        {{1.5, 1.5}, {2.5, 1.5}, {2.5, 2.5}, {1.5, 2.5}, {1.5, 1.5}}));
    if (!walls_table.UpdateMapWallManager(kMapId, floor)) std::abort();

    auto m = std::make_shared<space_map::SpaceMapWithParam>();
    m->id = kMapId;
    m->param.area_id = kAreaId;
    m->param.properties = {{"height", 3.0}};
    m->param.user_data = {{"floor", "ground"}};
    m->local_to_lng_lat = {{1e-5, 0, 116.3}, {0, 1e-5, 39.9}};
    maps->floor = m;

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> size(2, 6);
    std::uniform_real_distribution<double> at(0, kWidth - 6);
    fences->index.UpdateOrCreateMap(kMapId, "floor");
    std::vector<fence::FenceDataPtr> entries;
    for (int i = 0; i < kFences; ++i) {
      fence::Fence f;
      f.id = static_cast<uint32_t>(i + 1);
      f.map_id = kMapId;
      f.param.name = "zone " + std::to_string(i);
      f.param.properties.enable = true;
      const double x = at(rng), y = at(rng) * kHeight / kWidth;
      const double w = size(rng), h = size(rng);
      f.param.properties.bounds = {
          {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}};
      entries.push_back(fence::NewFenceData(f));
    }
    fences->index.AddOrUpdateFences(kMapId, entries);

    std::uniform_real_distribution<double> px(0.2, kWidth - 0.2);
    std::uniform_real_distribution<double> py(0.2, kHeight - 0.2);
    std::uniform_real_distribution<double> step(-0.25, 0.25);
    for (int i = 0; i < kTags; ++i) {
      char uid[16];
      std::snprintf(uid, sizeof uid, "a0b1c2%06d", i);
      names->names[uid] = {"tag " + std::to_string(i), {{"team", i % 7}}};
      walkers.push_back({{{"uid", uid},
                          {"name", "Pos"},
                          {"data",
                           {{"cnt", 0},
                            {"mapId", kAreaId},
                            {"pos", {0.0, 0.0, 1.0}},
                            {"time", 0},
                            {"vel", {0.1, 0.2, 0.0}},
                            {"posVar", {0.01, 0.01, 0.02}}}}},
                         px(rng),
                         py(rng),
                         step(rng),
                         step(rng)});
    }
    settings->value = {{"enableAnchorSignal", false},
                       {"enableRaw", false},
                       {"enablePosApiUidUpper", false},
                       {"identifier", ""}};

    open_api::OpenApiOptions oa;
    oa.read_setting = [](const Context&,
                         const std::string&) -> Result<std::optional<Json>> {
      return std::optional<Json>();
    };
    open_api = std::make_shared<open_api::sOpenApi>(oa);
    service::RegisterDevice(names);
    service::RegisterConfig(settings);
    service::RegisterSpaceMap(maps);
    service::RegisterFence(fences);
    service::RegisterOpenApi(open_api);

    location_pos::Subscribe(topic, "record-pos", [this](const auto& e) {
      if (e.uid.empty()) recorded.fetch_add(1);
    });

    hub = std::make_shared<ws::Hub>(DefaultClock());
    auto router = std::make_shared<web::Router>();
    router->AddGroup("/api/v1").Add(
        {"/ws", "ALL", "Websocket"},
        [this](web::Ctx& c) -> Result<nlohmann::json> {
          c.HijackConnection(
              [this, ctx = c.context](std::unique_ptr<web::Upgrade> up) {
                hub->Serve(std::move(up), ctx, {});
              });
          return nlohmann::json();
        });
    web::ServerOptions opts;
    opts.host = "127.0.0.1";
    server = std::make_unique<web::Server>(opts, router);
    server->AddShutdownHook([this] { hub->CloseAll(); });
    if (!server->Start()) std::abort();
    pipeline = std::make_unique<PosPipeline>(
        DefaultClock(), debug, zero_dim,
        [this](const Context& ctx, std::string_view uid, uint32_t map_id,
               const std::vector<double>& pos, const Json& data) {
          return matcher.processBoundaryConstraints(ctx, uid, map_id, pos,
                                                    data);
        },
        topic,
        [this](std::string frame) {
          hub->SendTextMessageForAll(std::move(frame));
        });
  }

  // Moves the next tag one step and processes its position.
  void Feed() {
    Walker& w = walkers[turn];
    turn = turn + 1 == walkers.size() ? 0 : turn + 1;
    w.x += w.dx;
    w.y += w.dy;
    if (w.x < 0.1 || w.x > kWidth - 0.1) {
      w.dx = -w.dx;
      w.x = std::clamp(w.x, 0.1, kWidth - 0.1);
    }
    if (w.y < 0.1 || w.y > kHeight - 0.1) {
      w.dy = -w.dy;
      w.y = std::clamp(w.y, 0.1, kHeight - 0.1);
    }
    Json& d = w.event["data"];
    d["cnt"] = d["cnt"].get<int64_t>() + 1;
    Json& pos = d["pos"];
    pos[0] = w.x;
    pos[1] = w.y;
    const int64_t start = SteadyNs();
    d["time"] = start;
    if (!pipeline->ProcessPosEvent(ctx, w.event)) failures.fetch_add(1);
    if (call_ns.size() < call_ns.capacity())
      call_ns.push_back(SteadyNs() - start);
  }

  Context ctx;
  wall::WallManagerTable walls_table;
  wall::WallMatcher matcher{walls_table, DefaultClock()};
  DebugManager debug;
  ZeroDim zero_dim{DefaultClock()};
  std::shared_ptr<Names> names = std::make_shared<Names>();
  std::shared_ptr<testing::Settings> settings =
      std::make_shared<testing::Settings>();
  std::shared_ptr<Maps> maps = std::make_shared<Maps>();
  std::shared_ptr<Fences> fences = std::make_shared<Fences>();
  std::shared_ptr<open_api::sOpenApi> open_api;
  location_pos::Topic topic = location_pos::DefaultTopic();
  std::atomic<int64_t> recorded{0};
  std::atomic<int64_t> failures{0};
  // How long each ProcessPosEvent call took on the feeding thread, frame
  // queued included: the share of the latency before the hub's writer.
  std::vector<int64_t> call_ns;
  std::shared_ptr<ws::Hub> hub;
  std::unique_ptr<web::Server> server;
  std::unique_ptr<PosPipeline> pipeline;
  std::vector<Walker> walkers;
  size_t turn = 0;
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(v.size() * q));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return static_cast<double>(v[i]) / 1000.0;
}

// Feeds for `seconds` at `rate` per second in 1 ms bursts (0: as fast as
// possible), after a warm-up second at the same pace.
void Run(benchmark::State& state, int64_t rate, int seconds) {
  World& w = TheWorld();
  Reader reader;
  if (!reader.Connect(w.server->port())) {
    state.SkipWithError("websocket connect failed");
    return;
  }
  // The deepest the client's queue in the hub was, looked at after each
  // burst: how close it came to the queue's bounds.
  size_t max_queued = 0;
  auto look_at_queue = [&] {
    for (uint32_t id : w.hub->ClientIds())
      max_queued = std::max(max_queued, w.hub->QueuedFrames(id));
  };
  auto feed_for = [&](std::chrono::seconds d, int64_t* fed) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + d;
    auto next = start;
    const int64_t per_ms = rate / 1000;
    while (std::chrono::steady_clock::now() < end) {
      if (rate > 0) {
        for (int64_t i = 0; i < per_ms; ++i) w.Feed();
        *fed += per_ms;
        look_at_queue();
        next += 1ms;
        std::this_thread::sleep_until(next);
      } else {
        for (int i = 0; i < 100; ++i) w.Feed();
        *fed += 100;
        look_at_queue();
      }
    }
  };
  reader.Start();
  int64_t warm = 0;
  feed_for(1s, &warm);
  std::this_thread::sleep_for(200ms);  // the warm-up frames drain
  const uint64_t hub_dropped0 = w.hub->DroppedFrames();
  int64_t fed = 0;
  const double cpu0 = ThreadCpuSeconds();
  const double process_cpu0 = ProcessCpuSeconds();
  const int64_t t0 = SteadyNs();
  reader.count_from_ns = t0;
  max_queued = 0;
  w.call_ns.clear();
  w.call_ns.reserve(1 << 20);
  for (auto _ : state) feed_for(std::chrono::seconds(seconds), &fed);
  const double cpu = ThreadCpuSeconds() - cpu0;
  const auto wait_until = std::chrono::steady_clock::now() + 5s;
  auto hub_dropped = [&] {
    return static_cast<int64_t>(w.hub->DroppedFrames() - hub_dropped0);
  };
  while (reader.frames.load() + hub_dropped() < fed &&
         std::chrono::steady_clock::now() < wait_until) {
    std::this_thread::sleep_for(10ms);
  }
  reader.Join();
  const double process_cpu = ProcessCpuSeconds() - process_cpu0;
  const double wall_s =
      static_cast<double>(reader.last_arrival_ns.load() - t0) / 1e9;
  state.counters["rate_per_s"] = static_cast<double>(reader.frames) / wall_s;
  state.counters["fed"] = static_cast<double>(fed);
  // Frames the hub's queue rules dropped (the console's loss), and those
  // fed but neither dropped there nor read (lost on the bench's side).
  state.counters["hub_dropped"] = static_cast<double>(hub_dropped());
  state.counters["unread"] =
      static_cast<double>(fed - hub_dropped() - reader.frames.load());
  state.counters["hub_max_queued"] = static_cast<double>(max_queued);
  state.counters["out_of_order"] = static_cast<double>(reader.out_of_order);
  state.counters["failures"] = static_cast<double>(w.failures.load());
  state.counters["p50_us"] = Percentile(reader.latencies_ns, 0.50);
  state.counters["p99_us"] = Percentile(reader.latencies_ns, 0.99);
  state.counters["p999_us"] = Percentile(reader.latencies_ns, 0.999);
  state.counters["call_p99_us"] = Percentile(w.call_ns, 0.99);
  state.counters["call_p999_us"] = Percentile(w.call_ns, 0.999);
  state.counters["cpu_us_per_pos"] = cpu * 1e6 / static_cast<double>(fed);
  state.counters["process_cpu_us_per_pos"] =
      process_cpu * 1e6 / static_cast<double>(fed);
}

void BM_Paced(benchmark::State& state) { Run(state, state.range(0), 10); }
void BM_ClosedLoop(benchmark::State& state) { Run(state, 0, 5); }

BENCHMARK(BM_Paced)->Arg(50'000)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);
BENCHMARK(BM_ClosedLoop)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vek::location
