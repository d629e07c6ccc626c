// Positions per second and latency of the position road, in one process:
// the console's protocol clients on a private broker port, the real device
// service on a temporary database, and a publisher thread on the MQTT client
// sending TagPosDataMsg for 1,000 tags at a fixed rate for 10 s per step.
// Each message carries 4 to 6 anchors, 21 covariances and a DDOA; one in a
// hundred carries user data (three bytes of transmit data).
// The send time (steady clock, ns) travels in "pos.x", which every step of
// the road passes on as received. The publisher is an MQTT client as the
// companions' (the project's TCP transport, TCP_NODELAY on) that hands every
// message over with PublishAsync; a publish the client refuses because the
// broker is not taking its output is tried again 50 us later, keeping its
// send time.
//
//   BM_PosToDeviceModule/<rate>  up to the location service's
//                                ProcessPosEvent (a recording stand-in)
//   BM_PosToWebsocket/<rate>     up to a websocket client of the hub, through
//                                the console's stand-in position frame (the
//                                client reads on the publisher CPUs)
//
// Counters per step (its measured part): achieved rate, p50/p99/max latency
// (µs), messages lost (sent − arrived), dropped by the console client's
// delivery queue and by the broker, CPU of the whole process and of the
// publisher thread (cores), and the share of the console CPUs' time the
// hypervisor gave to other guests over the step and its lead-in (steal_pct,
// from /proc/stat; on a shared virtual machine a step whose console CPUs
// lose a fifth of their time to steal runs as on a much slower machine).
//
//   cmake --build build/release --target vek_pos_bench
//   VEK_BENCH_CONSOLE_CPUS=0,1 VEK_BENCH_PUBLISHER_CPUS=2,3 taskset -c 0-3
//     build/release/bench/iot/vek_pos_bench
//
// Before the first step every tag sends one position (its first packet
// registers it), and the bench waits until the background row writes of
// those first packets have landed. The websocket mode passes every tag once
// more through the real pipeline before its step (the pipeline reads each
// tag's name from the table on its first position).
//
// Each step opens with one second at its rate that is not measured (its
// positions carry no send time): after the pause between steps every tag's
// once-a-second heartbeat work and its statistics fall due together in the
// step's first 20 ms, where a running console spreads them over the second.
// The drop counters cover the lead-in too.
//
// The console's threads are all created on the main thread after it has
// pinned itself to the console CPUs; the publisher thread pins itself to the
// publisher CPUs before it creates its client.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/iot/road_setup.h"
#include "common/cache/cache.h"
#include "common/core/heap.h"
#include "common/mqtt/broker/start_server.h"
#include "common/mqtt/broker/test_peers.h"
#include "common/mqtt/client/client.h"
#include "common/testing/ports.h"
#include "common/testing/schema_db.h"
#include "common/testing/ws_client.h"
#include "common/web/server.h"
#include "common/ws/hub.h"
#include "internal/cmd/web_start/web_start.h"
#include "internal/fence/logic/fence.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/module.h"
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"
#include "internal/iot/protocol/kx/start.h"
#include "internal/location/logic/location.h"
#include "internal/location/logic/location_base.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/space_map/logic/space_map.h"
#include "messages/location_msg.pb.h"
#include "utility/options/options.h"

namespace vek {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The allocator settings the program makes first thing in main(), made here
// before any thread exists.
[[maybe_unused]] const bool kHeapRetained = RetainFreedHeap();

constexpr int kTags = 1000;
constexpr auto kStep = 10s;
// Published at the step's rate before its measured part: see the header.
constexpr auto kLeadIn = 1s;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Steady::now().time_since_epoch())
      .count();
}

void PinTo(const char* env) {
  const char* cpus = std::getenv(env);
  if (!cpus || !*cpus) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(cpus);
  for (std::string part; std::getline(ss, part, ',');) {
    CPU_SET(std::atoi(part.c_str()), &set);
  }
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double ThreadCpuSeconds(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The CPUs named by `env` (every CPU when unset).
std::vector<int> CpusOf(const char* env) {
  std::vector<int> cpus;
  const char* list = std::getenv(env);
  if (!list || !*list) return cpus;
  std::stringstream ss(list);
  for (std::string part; std::getline(ss, part, ',');) {
    cpus.push_back(std::atoi(part.c_str()));
  }
  return cpus;
}

// The steal time so far (s) of `cpus` (all when empty), from /proc/stat:
// the time their virtual CPUs wanted to run and the hypervisor ran another
// guest. 0 where the kernel reports none.
double StealSeconds(const std::vector<int>& cpus) {
  std::ifstream in("/proc/stat");
  uint64_t ticks = 0;
  for (std::string line; std::getline(in, line);) {
    // "cpuN …" lines only: "%d" would also read the total line's first
    // count ("cpu  …") as a CPU number.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 ||
        !std::isdigit(static_cast<unsigned char>(line[3]))) {
      continue;
    }
    int cpu = -1;
    unsigned long long v[8] = {};
    if (std::sscanf(
            line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu,
            &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 9) {
      continue;
    }
    if (cpus.empty() ||
        std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
      ticks += v[7];
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Latencies in ns of the arrivals of one step; written by one thread.
// Recorded by the position intake's shard threads at once (the first mode)
// or by the reading client (the second); Sorted is read once arrivals have
// stopped.
class Arrivals {
 public:
  void Reset(size_t capacity) {
    lat_.assign(capacity, 0);
    next_.store(0);
    done_.store(0);
  }
  void Record(double sent_ns) {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i < lat_.size()) lat_[i] = SteadyNs() - static_cast<int64_t>(sent_ns);
    done_.fetch_add(1, std::memory_order_release);
  }
  size_t Count() const { return done_.load(std::memory_order_acquire); }
  std::vector<int64_t> Sorted() const {
    std::vector<int64_t> v(lat_.begin(),
                           lat_.begin() + std::min(Count(), lat_.size()));
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  std::vector<int64_t> lat_;
  std::atomic<size_t> next_{0};  // slots handed out
  std::atomic<size_t> done_{0};  // slots written
};

Arrivals& TheArrivals() {
  static Arrivals* a = new Arrivals();
  return *a;
}

// The send time a position carries; 0 for one of a step's lead-in, which is
// not measured.
double SentTime(const Json& data) {
  if (!data.is_object()) return 0;
  auto pos = data.find("pos");
  if (pos == data.end() || !pos->is_array() || pos->empty()) return 0;
  return (*pos)[0].get<double>();
}

// Records the arrival of a position of a step's measured part.
void RecordArrival(const Json& data) {
  if (const double sent = SentTime(data); sent > 0) TheArrivals().Record(sent);
}

// The location service of the first mode: timestamps each call.
class RecordingLocation final : public location::LocationBase {
 public:
  Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context&, const location::ProcessDeviceOfflineInput&) override {
    return location::ProcessDeviceOfflineOutput{};
  }
  Status ProcessPosEvent(const Context&, const Json& event) override {
    auto data = event.find("data");
    if (data != event.end()) RecordArrival(*data);
    return OkStatus();
  }
};

// The console: broker, device service, protocol clients, callbacks, and for
// the second mode a web server with the hub and a reading client.
struct Console {
  Console() : db(bench::PositionRoadTables()) {
    PinTo("VEK_BENCH_CONSOLE_CPUS");
    spdlog::set_level(spdlog::level::err);
    port = ::vek::testing::FreeLoopbackPort();
    addr = "127.0.0.1:" + std::to_string(port);
    options::SetCommandLine({"--mq.addr=" + addr});
    auto b = mqtt::CreateBroker("127.0.0.1", addr);
    if (!b) std::abort();
    broker = std::move(*b);

    auto daos = std::make_shared<iot::rdbms::Daos>(db.conn(), DefaultClock());
    auto persistence = std::make_shared<iot::rdbms::Rdbms>(
        daos, [](const Context&) -> Result<int64_t> { return 0; },
        DefaultClock());
    service::RegisterDevice(
        std::make_shared<iot::device::sDevice>(iot::device::NewDeviceDeps(
            cache::Default(), DefaultClock(), persistence)));
    // The intake reads the debug-tag setting for every position; events of
    // the user data (one message in a hundred) are also pushed to the open
    // API: the real push service with no target set (bench::NewSilentOpenApi),
    // for which the position pipeline of the second mode makes no message.
    service::RegisterConfig(std::make_shared<::vek::testing::FakeConfig>());
    service::RegisterOpenApi(bench::NewSilentOpenApi());
    hub = std::make_shared<ws::Hub>(DefaultClock());
    clients = iot::kx::StartClients(Context());
    iot::RegisterFanOut(Context(), iot::handler::Default(), hub);

    auto router = std::make_shared<web::Router>();
    cmd::BindWeb(*router, cmd::WebBindings{}, *hub, DefaultClock());
    web::ServerOptions opts;
    opts.host = "127.0.0.1";
    server = std::make_unique<web::Server>(opts, router);
    if (!server->Start()) std::abort();
    mqtt::testing::WaitUntil(
        [&] { return clients.pos.client().IsConnected(); });
    WarmUp();
  }

  // One position per tag, so that the steps measure known tags (the first
  // packet of a tag writes its row).
  void WarmUp() {
    service::RegisterLocation(std::make_shared<RecordingLocation>());
    OnePositionPerTag([] { return TheArrivals().Count(); });
  }

  // Sends one position of every tag and waits until `arrived` counts them
  // all, then for the background row writes they cause: each step then finds
  // the console settled with its tags known, as it is after the first step.
  void OnePositionPerTag(const std::function<size_t()>& arrived) {
    mqtt::ConnectConfig cfg;
    cfg.Address = addr;
    cfg.ClientId = "bench-warm-up";
    mqtt::Client client = mqtt::NewClientV3(cfg);
    mqtt::testing::WaitUntil([&] { return client.IsConnected(); });
    TheArrivals().Reset(kTags);
    ::location::TagPosDataMsg msg;
    for (int i = 1; i <= kTags; ++i) {
      msg.set_id(static_cast<uint64_t>(i));
      msg.mutable_pos()->set_x(static_cast<double>(SteadyNs()));
      (void)client.Publish(iot::kx::tag_pos::kTopic, 0, false,
                           msg.SerializeAsString());
    }
    // Polls with sleeps: this thread runs on the console's CPUs.
    const auto end = Steady::now() + 60s;
    while (arrived() < static_cast<size_t>(kTags) && Steady::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    client.Close();
    bench::WaitForRowWrites(*db.conn());
  }

  ::vek::testing::SchemaDb db;
  std::string addr;
  uint16_t port = 0;
  std::unique_ptr<mqtt::Broker> broker;
  std::shared_ptr<ws::Hub> hub;
  iot::kx::ProtocolClients clients;
  std::unique_ptr<web::Server> server;
};

Console& TheConsole() {
  static Console* c = new Console();
  return *c;
}

struct PublishResult {
  size_t sent = 0;     // measured positions (the lead-in's not counted)
  double seconds = 0;  // from the first to the last publish
  double cpu_s = 0;
  Steady::time_point measured_from;  // the first measured publish
  double process_cpu_s = 0;          // the process's CPU time then
};

// Publishes `rate` positions per second for kLeadIn and then kStep,
// round-robin over the tags, on a thread pinned to the publisher CPUs (its
// client's threads are made there too). The messages due are handed over
// every turn; those of the lead-in carry no send time.
PublishResult Publish(uint16_t port, int64_t rate) {
  PublishResult r;
  std::thread t([&] {
    PinTo("VEK_BENCH_PUBLISHER_CPUS");
    mqtt::ConnectConfig cfg;
    cfg.Address = "127.0.0.1:" + std::to_string(port);
    cfg.ClientId = "bench-engine";
    mqtt::Client client = mqtt::NewClientV3(
        cfg, mqtt::ClientLimits{.max_publishes_in_flight = 1'000'000});
    mqtt::testing::WaitUntil([&] { return client.IsConnected(); });
    if (!client.IsConnected()) std::abort();
    // Three shapes of message: 4, 5 and 6 receiving anchors.
    std::vector<::location::TagPosDataMsg> shapes(3);
    for (size_t k = 0; k < shapes.size(); ++k) {
      auto& m = shapes[k];
      m.mutable_pos()->set_y(2.0);
      m.mutable_pos()->set_z(1.0);
      m.mutable_vel()->set_x(0.1);
      m.set_map_id(1);
      m.set_noise_radius(0.2f);
      m.set_solve_time(0.001);
      for (int c = 0; c < 21; ++c) m.add_covariances(0.01 * c);
      for (size_t a = 0; a < 4 + k; ++a) {
        auto& d = (*m.mutable_anchors())[0x1000 + a];
        d.set_rssi_rx(-80.0f - static_cast<float>(a));
        d.set_rssi_fp(-82.0f);
        d.set_rx_rate(0.95f);
        d.set_clock_offset(1e-6f);
        d.set_fp_index(745.5f);
        d.set_mc(0.8f);
        d.set_fp_to_peak(1.5f);
      }
      auto* dd = m.add_ddoas();
      dd->set_a0(0x1000);
      dd->set_a1(0x1001);
      dd->set_ddoa(0.3f);
      dd->set_ddoa_std(0.05f);
    }
    const std::string user_data = {'\x01', '\x00', '\x00', '\x30',
                                   '\x00', '\x01', '\x02', '\x03'};
    const size_t lead = static_cast<size_t>(rate) * kLeadIn.count();
    const size_t total = lead + static_cast<size_t>(rate) * kStep.count();
    const auto start = Steady::now();
    std::string payload;
    size_t i = 0;
    while (i < total) {
      const double elapsed =
          std::chrono::duration<double>(Steady::now() - start).count();
      const size_t due =
          std::min(total, static_cast<size_t>(elapsed * rate) + 1);
      if (due <= i) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      for (; i < due; ++i) {
        auto& msg = shapes[i % shapes.size()];
        if (i % 100 == 0) {
          msg.set_user_data(user_data);
        } else {
          msg.clear_user_data();
        }
        msg.set_id(i % kTags + 1);
        msg.set_seq(static_cast<uint32_t>(i / kTags));
        if (i == lead) {
          r.measured_from = Steady::now();
          r.process_cpu_s = ProcessCpuSeconds();
        }
        msg.mutable_pos()->set_x(i < lead ? 0.0
                                          : static_cast<double>(SteadyNs()));
        msg.SerializeToString(&payload);
        while (
            !client.PublishAsync(iot::kx::tag_pos::kTopic, 0, false, payload)) {
          if (!client.IsConnected()) std::abort();
          std::this_thread::sleep_for(50us);
        }
      }
    }
    // Every message written before the step's clock stops.
    mqtt::testing::WaitUntil([&] { return client.Publishes().in_flight == 0; });
    client.Close();
    r.sent = total - lead;
    r.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    r.cpu_s = ThreadCpuSeconds(pthread_self());
  });
  t.join();
  return r;
}

void Report(benchmark::State& state, const PublishResult& pub, size_t arrived,
            const std::vector<int64_t>& lat, double wall_s, double cpu_s,
            uint64_t client_dropped, uint64_t broker_dropped,
            double steal_pct) {
  auto pct = [&](double p) {
    if (lat.empty()) return 0.0;
    return lat[std::min(
               lat.size() - 1,
               static_cast<size_t>(p * static_cast<double>(lat.size())))] /
           1e3;
  };
  state.counters["rate"] = static_cast<double>(arrived) / wall_s;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = lat.empty() ? 0 : lat.back() / 1e3;
  state.counters["lost"] =
      static_cast<double>(pub.sent - std::min(pub.sent, arrived));
  state.counters["client_dropped"] = static_cast<double>(client_dropped);
  state.counters["broker_dropped"] = static_cast<double>(broker_dropped);
  state.counters["cpu_cores"] = cpu_s / wall_s;
  state.counters["pub_cores"] = pub.cpu_s / pub.seconds;
  state.counters["steal_pct"] = steal_pct;
}

// Runs one step and waits (bounded) for the arrivals to settle.
void Step(benchmark::State& state, const std::function<size_t()>& arrived) {
  Console& c = TheConsole();
  const int64_t rate = state.range(0);
  const uint64_t client0 = c.clients.pos.client().DroppedMessages();
  const uint64_t broker0 = c.broker->Stats().messages_dropped;
  TheArrivals().Reset(static_cast<size_t>(rate) * kStep.count() + 1024);
  const std::vector<int> console_cpus = CpusOf("VEK_BENCH_CONSOLE_CPUS");
  const size_t ncpus = console_cpus.empty()
                           ? std::thread::hardware_concurrency()
                           : console_cpus.size();
  for (auto _ : state) {
    const double steal0 = StealSeconds(console_cpus);
    const auto began = Steady::now();
    PublishResult pub = Publish(c.port, rate);
    size_t last = arrived();
    auto quiet_since = Steady::now();
    while (last < pub.sent && Steady::now() - quiet_since < 2s) {
      // Sleeps: the main thread shares the console's CPUs.
      std::this_thread::sleep_for(1ms);
      if (size_t n = arrived(); n != last) {
        last = n;
        quiet_since = Steady::now();
      }
    }
    // From the first measured publish to the last arrival seen.
    const double wall =
        std::chrono::duration<double>(quiet_since - pub.measured_from).count();
    const double span =
        std::chrono::duration<double>(Steady::now() - began).count();
    const double steal_pct = (StealSeconds(console_cpus) - steal0) * 100.0 /
                             (span * static_cast<double>(ncpus));
    Report(state, pub, last, TheArrivals().Sorted(), wall,
           ProcessCpuSeconds() - pub.process_cpu_s,
           c.clients.pos.client().DroppedMessages() - client0,
           c.broker->Stats().messages_dropped - broker0, steal_pct);
  }
}

void BM_PosToDeviceModule(benchmark::State& state) {
  TheConsole();
  service::RegisterLocation(std::make_shared<RecordingLocation>());
  Step(state, [] { return TheArrivals().Count(); });
}

void BM_PosToWebsocket(benchmark::State& state) {
  Console& c = TheConsole();
  // The real position pipeline and the real map and fence services, with no
  // map and no fence in the database, and the silent open API.
  service::RegisterSpaceMap(space_map::NewSpaceMapService(c.db.conn()));
  service::RegisterFence(fence::NewFenceService(c.db.conn()));
  location::LocationOptions lopts;
  lopts.frames = [hub = c.hub](std::string frame) {
    hub->SendTextMessageForAll(std::move(frame));
  };
  service::RegisterLocation(std::make_shared<location::sLocation>(
      c.db.conn(), std::make_shared<location::AnchorDiagStore>(),
      DefaultClock(), std::move(lopts)));
  // The reading client stands for a browser: it runs on the publisher CPUs
  // (its connection's own thread too, created by Connect on this thread),
  // not on the console's.
  std::atomic<bool> stop{false};
  std::promise<bool> connected;
  std::thread reader([&] {
    PinTo("VEK_BENCH_PUBLISHER_CPUS");
    auto ws = ::vek::testing::WsClient::Connect(c.server->port(), "/api/v1/ws");
    connected.set_value(ws != nullptr);
    if (!ws) return;
    while (!stop.load()) {
      auto f = ws->Read(100ms);
      if (!f) continue;
      Json j = Json::parse(*f, nullptr, false);
      if (j.is_object() && j.value("name", "") == "Pos" && j.contains("data")) {
        RecordArrival(j["data"]);
      }
    }
  });
  if (!connected.get_future().get()) {
    reader.join();
    state.SkipWithError("websocket connect failed");
    return;
  }
  // The pipeline reads each tag's name from the table once and keeps it: a
  // pass over the tags first, so that the step measures the road of known
  // tags rather than a thousand first reads at its start.
  c.OnePositionPerTag([] { return TheArrivals().Count(); });
  Step(state, [] { return TheArrivals().Count(); });
  stop = true;
  reader.join();
}

BENCHMARK(BM_PosToDeviceModule)
    ->Arg(10'000)
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(75'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_PosToWebsocket)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vek
