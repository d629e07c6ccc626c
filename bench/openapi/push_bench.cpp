// Producer cost of PushJson with all three transports pointed at loopback
// sinks: mosquitto for MQTT, a datagram socket for UDP, and for the web hook
// a listener that never answers (every request runs into its 500 ms limit,
// the slow-target case). Reports the losses at the queues, the thread count
// and the resident memory after the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "common/mqtt/client/test_brokers.h"
#include "internal/open_api/logic/push.h"
#include "internal/open_api/logic/testing_settings.h"

namespace vek::open_api {
namespace {

int BoundSocket(int type, std::string& addr) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(fd, 4096);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return fd;
}

std::string Status(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key)) return line.substr(std::string(key).size());
  return "?";
}

void BM_PushJson(benchmark::State& state) {
  static auto broker = mqtt::testing::MakeBroker("mosquitto");
  static bool started = broker->Start().has_value();
  std::string udp_addr, hook_addr;
  const int udp = BoundSocket(SOCK_DGRAM, udp_addr);
  const int hook = BoundSocket(SOCK_STREAM, hook_addr);
  testing::FakeSettings settings;
  settings.Set(kMqttSettingKey, {{"address", started ? broker->address() : ""},
                                 {"topic", "push/bench"}});
  settings.Set(kUdpSettingKey, {{"address", udp_addr}});
  settings.Set(kHookSettingKey, {{"url", "http://" + hook_addr + "/hook"}});
  OpenApiOptions o;
  o.read_setting = settings.Reader();
  sOpenApi api(std::move(o));
  api.mqtt_channel()->Reconcile(Context());
  const std::string msg =
      R"({"uid":"u","name":"Pos","data":{"x":1.5,"y":2.5,"z":0,"time":0}})";
  std::vector<std::string> uids;
  for (int i = 0; i < 1000; ++i) uids.push_back("tag" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        api.PushJson(Context(), {uids[i++ % uids.size()], msg, false}));
  }
  state.counters["mqtt_lost"] = static_cast<double>(api.MqttCounts().lost);
  state.counters["udp_lost"] = static_cast<double>(api.UdpCounts().lost);
  state.counters["hook_lost"] = static_cast<double>(api.HookCounts().lost);
  state.SetLabel("threads" + Status("Threads:") + " rss" + Status("VmRSS:"));
  ::close(udp);
  ::close(hook);
}
BENCHMARK(BM_PushJson)->Iterations(200000)->UseRealTime();

}  // namespace
}  // namespace vek::open_api
