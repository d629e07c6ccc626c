// Producer cost of PushJson with all three transports pointed at loopback
// sinks: mosquitto for MQTT, a datagram socket for UDP, and for the web hook
// an HTTP sink in a child process (so that its connections add no thread to
// this process) that answers every request after a set delay. Every call is
// timed on its own; the counters give the median and the tail in
// nanoseconds, the losses at the three queue sets, what reached the UDP
// sink and a subscriber of the push topic, and the thread count and
// resident memory sampled once a second (the label lists every sample of
// resident memory, in kB).
//
// The load side (mosquitto, the hook sink, the threads of the UDP sink and
// of the MQTT subscriber) runs on the cores VEK_BENCH_LOAD_CPUS names ("2,3"
// or "2-3"); unset, on those of the bench:
//
//   VEK_BENCH_LOAD_CPUS=2,3 taskset -c 0-3
//     build/rel/bench/openapi/vek_openapi_push_bench
//
// (the bench moves its own threads to the cores that are not load cores).
//
//   Burst              back-to-back calls (the queues overflow: losses
//                      expected, the producer cost is the figure)
//   Paced/0            20,000 messages/s over 1,000 uids for 10 s, the hook
//                      answering at once: no loss expected
//   Paced/600          the same with the hook answering after 600 ms (every
//                      request runs into its 500 ms limit)
//                      (VEK_BENCH_PACED_SECONDS=n: steps of n seconds)
//   QueuesOnly         back-to-back calls with transports that return at
//                      once: the producer's own share, without the CPU the
//                      transports take from it on a shared machine
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/core/heap.h"
#include "common/mqtt/client/test_brokers.h"
#include "common/testing/udp_receiver.h"
#include "internal/open_api/logic/push.h"
#include "internal/open_api/logic/testing_settings.h"

namespace vek::open_api {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The allocator settings the program makes first thing in main(), made here
// before any thread exists.
[[maybe_unused]] const bool kHeapRetained = RetainFreedHeap();

int64_t StatusNumber(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(std::strlen(key)));
  }
  return -1;
}

// The cores of VEK_BENCH_LOAD_CPUS ("2,3", "2-3"); empty when unset.
cpu_set_t LoadCpus(bool* set) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  *set = false;
  const char* env = std::getenv("VEK_BENCH_LOAD_CPUS");
  if (env == nullptr || *env == 0) return cpus;
  std::string list(env);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const size_t dash = item.find('-');
    const int lo = std::stoi(item.substr(0, dash));
    const int hi =
        dash == std::string::npos ? lo : std::stoi(item.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &cpus);
    at = end + 1;
  }
  *set = true;
  return cpus;
}

// Runs `start` with the calling thread on the load cores, so that the
// processes and threads it starts stay there; then the thread goes back.
template <typename F>
void OnLoadCpus(F&& start) {
  bool set = false;
  const cpu_set_t load = LoadCpus(&set);
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  if (set) sched_setaffinity(0, sizeof load, &load);
  start();
  sched_setaffinity(0, sizeof before, &before);
}

// Keeps the process's own threads off the load cores (those started later
// inherit it).
void LeaveLoadCpus() {
  bool set = false;
  const cpu_set_t load = LoadCpus(&set);
  if (!set) return;
  cpu_set_t mine;
  sched_getaffinity(0, sizeof mine, &mine);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &load)) CPU_CLR(c, &mine);
  if (CPU_COUNT(&mine) > 0) sched_setaffinity(0, sizeof mine, &mine);
}

// A subscriber of one topic speaking MQTT 3.1.1 over a socket of its own on
// one thread, counting the messages the broker delivers: what reached the
// far side, apart from what the console handed to its client.
class CountingSubscriber {
 public:
  CountingSubscriber(uint16_t port, const std::string& topic) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string id = "push-bench-sub";
    std::string connect = {0x10, 0};
    std::string body = {0,   4, 'M',  'Q', 'T',
                        'T', 4, 0x02, 0,   0};  // no keep-alive
    body += static_cast<char>(id.size() >> 8);
    body += static_cast<char>(id.size() & 0xff);
    body += id;
    connect[1] = static_cast<char>(body.size());
    connect += body;
    std::string sub = {static_cast<char>(0x82), 0, 0, 1};
    sub += static_cast<char>(topic.size() >> 8);
    sub += static_cast<char>(topic.size() & 0xff);
    sub += topic;
    sub += '\0';  // QoS 0
    sub[1] = static_cast<char>(sub.size() - 2);
    const std::string out = connect + sub;
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(out.size()))
      return;
    OnLoadCpus([&] { thread_ = std::thread([this] { Loop(); }); });
  }
  ~CountingSubscriber() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // PUBLISH packets received, and whether the subscription was acknowledged.
  int64_t count() const { return count_.load(); }
  bool subscribed() const { return subscribed_.load(); }

 private:
  void Loop() {
    std::string in;
    std::vector<char> buf(1 << 16);
    while (!stop_.load()) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n == 0) return;
      if (n < 0) continue;
      in.append(buf.data(), static_cast<size_t>(n));
      size_t at = 0;
      for (;;) {
        // Fixed header: type byte, then a variable-length remaining length.
        size_t len = 0, i = at + 1;
        int shift = 0;
        bool whole = false;
        while (i < in.size() && shift <= 21) {
          const auto b = static_cast<uint8_t>(in[i++]);
          len |= static_cast<size_t>(b & 0x7f) << shift;
          shift += 7;
          if ((b & 0x80) == 0) {
            whole = true;
            break;
          }
        }
        if (!whole || in.size() - i < len) break;
        const auto type = static_cast<uint8_t>(in[at]) >> 4;
        if (type == 3) count_.fetch_add(1, std::memory_order_relaxed);
        if (type == 9) subscribed_ = true;
        at = i + len;
      }
      in.erase(0, at);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<int64_t> count_{0};
  std::thread thread_;
};

// The child's loop: every complete request on a connection is answered 200
// with an empty body `delay` after it arrived; connections are kept alive.
[[noreturn]] void ServeHook(int listen_fd, std::chrono::milliseconds delay) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listen_fd}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  struct Conn {
    std::string in;
    uint64_t gen = 0;
  };
  struct Due {
    Steady::time_point at;
    int fd;
    uint64_t gen;
  };
  std::unordered_map<int, Conn> conns;
  std::deque<Due> due;  // one delay for all: already in time order
  uint64_t next_gen = 1;
  static constexpr char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  epoll_event evs[256];
  char buf[65536];
  for (;;) {
    int wait_ms = 100;
    if (!due.empty()) {
      wait_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(
                 due.front().at - Steady::now())
                 .count()));
    }
    const int n = ::epoll_wait(ep, evs, 256, wait_ms);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == listen_fd) {
        for (int c; (c = ::accept4(listen_fd, nullptr, nullptr,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          conns[c] = Conn{"", next_gen++};
          epoll_event cev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      Conn& conn = conns[fd];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        ::close(fd);
        conns.erase(fd);
        continue;
      }
      conn.in.append(buf, static_cast<size_t>(got));
      for (;;) {
        const size_t end = conn.in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        size_t body = 0;
        const size_t cl = conn.in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end)
          body = std::stoul(conn.in.substr(cl + 16));
        if (conn.in.size() < end + 4 + body) break;
        conn.in.erase(0, end + 4 + body);
        due.push_back({Steady::now() + delay, fd, conn.gen});
      }
    }
    const auto now = Steady::now();
    while (!due.empty() && due.front().at <= now) {
      const Due d = due.front();
      due.pop_front();
      auto it = conns.find(d.fd);
      if (it != conns.end() && it->second.gen == d.gen)
        (void)!::send(d.fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    }
  }
}

// The web-hook sink in a child process, on 127.0.0.1.
class HookSink {
 public:
  explicit HookSink(std::chrono::milliseconds delay) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/hook";
    OnLoadCpus([&] { pid_ = ::fork(); });
    if (pid_ == 0) {
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      ServeHook(fd, delay);
    }
    ::close(fd);
  }
  ~HookSink() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

mqtt::testing::TestBroker& Broker() {
  static auto broker = [] {
    auto b = mqtt::testing::MakeBroker("mosquitto");
    OnLoadCpus([&] { (void)b->Start(); });
    return b;
  }();
  return *broker;
}

const std::string kMsg =
    R"({"uid":"tag0","name":"Pos","data":{"x":12.25,"y":3.5,"z":1.2,)"
    R"("mapId":1,"buildingId":1,"time":1765800000000,"power":90}})";

// `rate` 0: back-to-back for `calls`; otherwise `rate` calls a second for
// `duration`.
void Run(benchmark::State& state, int64_t rate, std::chrono::seconds duration,
         int64_t calls, std::chrono::milliseconds hook_delay) {
  LeaveLoadCpus();
  HookSink hook(hook_delay);
  CountingSubscriber subscriber(Broker().port(), "push/bench");
  vek::testing::UdpReceiver udp;
  OnLoadCpus([&] { udp.CountInBackground(); });  // the sink is load side
  testing::FakeSettings settings;
  settings.Set(kMqttSettingKey,
               {{"address", Broker().address()}, {"topic", "push/bench"}});
  settings.Set(kUdpSettingKey, {{"address", udp.addr()}});
  settings.Set(kHookSettingKey, {{"url", hook.url()}});
  OpenApiOptions o;
  o.read_setting = settings.Reader();
  // Other bounds on what is in flight, to compare: VEK_BENCH_MQTT_WINDOW
  // (MQTT publishes), VEK_BENCH_HOOK_IN_FLIGHT (web-hook requests); unset
  // or empty, the program's own.
  if (const char* w = std::getenv("VEK_BENCH_MQTT_WINDOW"); w && *w)
    o.mqtt.publish_window = std::stoul(w);
  if (const char* h = std::getenv("VEK_BENCH_HOOK_IN_FLIGHT"); h && *h)
    o.hook.max_in_flight = std::stoll(h);
  sOpenApi api(std::move(o));
  api.mqtt_channel()->Reconcile(Context());

  std::vector<std::string> uids;
  for (int i = 0; i < 1000; ++i) uids.push_back("tag" + std::to_string(i));
  // Warm-up: the queue sets, their threads and the connections exist.
  for (const auto& u : uids) (void)api.PushJson(Context(), {u, kMsg, false});
  std::this_thread::sleep_for(1s);
  const auto base = api.MqttCounts();
  const auto base_udp = api.UdpCounts();
  const auto base_hook = api.HookCounts();
  const int64_t base_recv = udp.count();
  if (!subscriber.subscribed()) state.SkipWithError("no MQTT subscription");
  const int64_t base_mqtt_recv = subscriber.count();
  const mqtt::PublishCounts base_published = api.mqtt_channel()->Publishes();
  const int64_t base_sends = api.hook_push()->Sends();
  const int64_t base_dropped = api.hook_push()->Dropped();
  const int64_t base_waits = api.mqtt_channel()->OutboxWaits();
  const int64_t base_timeouts = api.mqtt_channel()->OutboxTimeouts();
  int64_t in_flight_max = 0;

  std::vector<int64_t> ns;
  // Written once before the step, so that its pages are resident: filling
  // it must not show up as the process's memory growing.
  ns.resize(rate > 0 ? static_cast<size_t>(rate * duration.count())
                     : static_cast<size_t>(calls));
  ns.clear();
  int64_t threads_min = StatusNumber("Threads:"), threads_max = threads_min;
  const int64_t rss_start = StatusNumber("VmRSS:");
  int64_t rss_max = rss_start;
  // Resident memory at every sample (each second of a paced step): whether
  // it levels off once the bounded queues are full, or keeps growing.
  std::vector<int64_t> rss_samples;
  auto sample = [&] {
    const int64_t t = StatusNumber("Threads:");
    threads_min = std::min(threads_min, t);
    threads_max = std::max(threads_max, t);
    const int64_t rss = StatusNumber("VmRSS:");
    rss_max = std::max(rss_max, rss);
    rss_samples.push_back(rss);
    in_flight_max = std::max(in_flight_max, api.hook_push()->InFlight());
  };
  // How late the producer's worst tick began: a pause of the whole
  // process (or machine) longer than a queue's 30 messages last, after
  // which the ticks it missed run back to back.
  Steady::duration late_max{};
  size_t u = 0;
  auto push_one = [&] {
    const auto t0 = Steady::now();
    benchmark::DoNotOptimize(
        api.PushJson(Context(), {uids[u++ % uids.size()], kMsg, false}));
    ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0)
            .count());
  };
  for (auto _ : state) {
    if (rate == 0) {
      for (int64_t i = 0; i < calls; ++i) push_one();
      sample();
      continue;
    }
    // Ticks of 1 ms, rate/1000 calls each.
    const auto start = Steady::now();
    const int64_t per_tick = rate / 1000;
    auto next_sample = start + 1s;
    for (int64_t tick = 0; tick < duration.count() * 1000; ++tick) {
      const auto due = start + std::chrono::milliseconds(tick);
      std::this_thread::sleep_until(due);
      late_max = std::max(late_max, Steady::now() - due);
      for (int64_t i = 0; i < per_tick; ++i) push_one();
      if (Steady::now() >= next_sample) {
        sample();
        next_sample += 1s;
      }
    }
  }
  std::this_thread::sleep_for(1s);  // let the sinks drain
  sample();
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return static_cast<double>(ns[static_cast<size_t>(q * (ns.size() - 1))]);
  };
  state.counters["median_ns"] = at(0.5);
  state.counters["p99_ns"] = at(0.99);
  state.counters["p999_ns"] = at(0.999);
  state.counters["calls"] = static_cast<double>(ns.size());
  if (rate > 0)
    state.counters["tick_late_max_us"] = static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(late_max)
            .count());
  state.counters["mqtt_lost"] =
      static_cast<double>(api.MqttCounts().lost - base.lost);
  state.counters["udp_lost"] =
      static_cast<double>(api.UdpCounts().lost - base_udp.lost);
  state.counters["hook_lost"] =
      static_cast<double>(api.HookCounts().lost - base_hook.lost);
  state.counters["udp_recv"] = static_cast<double>(udp.count() - base_recv);
  state.counters["mqtt_recv"] =
      static_cast<double>(subscriber.count() - base_mqtt_recv);
  const mqtt::PublishCounts published = api.mqtt_channel()->Publishes();
  state.counters["mqtt_sent"] =
      static_cast<double>(published.completed - base_published.completed);
  state.counters["mqtt_failed"] =
      static_cast<double>(published.failed - base_published.failed);
  state.counters["mqtt_outbox_waits"] =
      static_cast<double>(api.mqtt_channel()->OutboxWaits() - base_waits);
  state.counters["mqtt_outbox_timeouts"] =
      static_cast<double>(api.mqtt_channel()->OutboxTimeouts() - base_timeouts);
  // Lost past the console: messages the UDP set did not drop that the
  // sink never counted (a failed send or the sink's socket buffer), and
  // publishes the library completed that the subscriber never got (the
  // broker or the subscriber).
  state.counters["udp_unreceived"] = state.counters["calls"] -
                                     state.counters["udp_lost"] -
                                     state.counters["udp_recv"];
  state.counters["mqtt_unreceived"] =
      state.counters["mqtt_sent"] - state.counters["mqtt_recv"];
  state.counters["hook_sent"] =
      static_cast<double>(api.hook_push()->Sends() - base_sends);
  state.counters["hook_uid_dropped"] =
      static_cast<double>(api.hook_push()->Dropped() - base_dropped);
  state.counters["hook_in_flight_max"] = static_cast<double>(in_flight_max);
  std::string by_sample;
  for (int64_t rss : rss_samples) {
    by_sample += ' ';
    by_sample += std::to_string(rss);
  }
  state.SetLabel("threads " + std::to_string(threads_min) + ".." +
                 std::to_string(threads_max) + ", rss kB " +
                 std::to_string(rss_start) + " max " + std::to_string(rss_max) +
                 " end " + std::to_string(StatusNumber("VmRSS:")) +
                 ", samples" + by_sample);
}

void BM_PushJsonBurst(benchmark::State& state) {
  Run(state, 0, 0s, 200'000, 0ms);
}
BENCHMARK(BM_PushJsonBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// VEK_BENCH_PACED_SECONDS sets another length of the paced steps (10 s
// unless set), to see where resident memory levels off; at most 600 s, whose
// timings take 96 MB.
std::chrono::seconds PacedDuration() {
  const char* env = std::getenv("VEK_BENCH_PACED_SECONDS");
  if (env == nullptr || *env == 0) return 10s;
  return std::chrono::seconds(std::clamp(std::atoi(env), 1, 600));
}

void BM_PushJsonPaced(benchmark::State& state) {
  Run(state, 20'000, PacedDuration(), 0,
      std::chrono::milliseconds(state.range(0)));
}
BENCHMARK(BM_PushJsonPaced)
    ->Arg(0)
    ->Arg(600)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PushJsonQueuesOnly(benchmark::State& state) {
  LeaveLoadCpus();
  auto none = [](const Context&, const PushMsg&) { return OkStatus(); };
  sOpenApi api(OpenApiOptions{}, Transports{none, none, none});
  std::vector<std::string> uids;
  for (int i = 0; i < 1000; ++i) uids.push_back("tag" + std::to_string(i));
  std::vector<int64_t> ns;
  ns.reserve(200'000);
  size_t u = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200'000; ++i) {
      const auto t0 = Steady::now();
      benchmark::DoNotOptimize(
          api.PushJson(Context(), {uids[u++ % uids.size()], kMsg, false}));
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       Steady::now() - t0)
                       .count());
    }
  }
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = static_cast<double>(ns[ns.size() / 2]);
  state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
  state.counters["lost"] = static_cast<double>(
      api.MqttCounts().lost + api.UdpCounts().lost + api.HookCounts().lost);
}
BENCHMARK(BM_PushJsonQueuesOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vek::open_api
