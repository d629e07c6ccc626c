#include "internal/open_api/logic/push.h"

#include <pthread.h>

#include "common/core/log.h"
#include "common/core/stop.h"
#include "common/core/thread.h"
#include "common/log/sampled.h"
#include "internal/service/services.h"

namespace vek::open_api {

namespace {

// Sets up the consumer thread of a queue set once, at its first batch:
// names it ("openapi mqtt"), so that thread listings and scheduler traces
// tell the sets apart, and marks it as background work. The sixty consumers
// are woken by the position path that pushes; as ordinary threads each
// woken one preempted that producer on the two cores, which then fell
// behind by tens of milliseconds and caught up in one burst that
// overflowed the queues of 30. As background threads they run in the
// producer's gaps. They also weigh less (nice 5): at the same weight the
// scheduler still let a producer that had just woken wait behind the
// dozens of consumers it had woken before, now and then for 12-43 ms
// (a scheduler trace of the paced benchmark). A consumer's own work is
// short (it hands a message to its transport's connection), so a third of
// the weight still keeps up.
constexpr int kConsumerNice = 5;

void SetUpConsumerThread(const char* set) {
  thread_local bool done = false;
  if (done) return;
  done = true;
  const std::string name = std::string("openapi ") + set;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  (void)MarkBackgroundThread(kConsumerNice);
}

const Clock& ClockOf(const OpenApiOptions& o) {
  return o.clock ? *o.clock : DefaultClock();
}

}  // namespace

sOpenApi::sOpenApi(OpenApiOptions options)
    : options_(std::move(options)), clock_(ClockOf(options_)) {
  if (!options_.read_setting) {
    options_.read_setting = CacheSettingReader();
    if (!options_.settings_generation) {
      options_.settings_generation = [] {
        return service::Config().Generation();
      };
    }
  }
  mqtt_ = std::make_unique<MqttChannel>(options_.read_setting, clock_,
                                        options_.mqtt);
  udp_ = std::make_unique<UdpPush>(options_.read_setting, clock_,
                                   net::DefaultConnectManager(),
                                   options_.sampling);
  hook_ = std::make_unique<HookPush>(options_.read_setting, clock_,
                                     options_.hook, options_.sampling);
  transports_.mqtt = [this](const Context&, const PushMsg& m) {
    return mqtt_->Publish(m.msg);
  };
  transports_.udp = [this](const Context& ctx, const PushMsg& m) {
    return udp_->Push(ctx, m.uid, *m.msg, m.debug);
  };
  transports_.hook = [this](const Context& ctx, const PushMsg& m) {
    return hook_->Push(ctx, m.uid, m.msg);
  };
  SetChecks({[this](const Context&) { return mqtt_->Active(); },
             [this](const Context& ctx) { return udp_->Active(ctx); },
             [this](const Context& ctx) { return hook_->Active(ctx); }});
}

sOpenApi::sOpenApi(OpenApiOptions options, Transports transports,
                   TargetChecks checks)
    : options_(std::move(options)),
      clock_(ClockOf(options_)),
      transports_(std::move(transports)) {
  SetChecks(checks);
}

void sOpenApi::SetChecks(const TargetChecks& checks) {
  mqtt_gate_.active = checks.mqtt;
  udp_gate_.active = checks.udp;
  hook_gate_.active = checks.hook;
}

sOpenApi::~sOpenApi() {
  // Consumers first: they call the transports.
  mqtt_set_.reset();
  udp_set_.reset();
  hook_set_.reset();
}

Status sOpenApi::Init(const Context&) {
  if (mqtt_) mqtt_->Start();
  return OkStatus();
}

void sOpenApi::Stop() {
  if (mqtt_) mqtt_->Stop();
  if (hook_) hook_->Stop();
}

std::unique_ptr<sOpenApi::Set> sOpenApi::MakeSet(
    const char* name,
    std::function<Status(const Context&, const PushMsg&)> send) {
  auto set = MustValue(NewMultiExecutor<PushMsg>(
      options_.executors, options_.queue_limit,
      [name, send = std::move(send)](std::vector<PushMsg> batch) {
        SetUpConsumerThread(name);
        const Context ctx;
        try {
          // Results are ignored: each transport logs its own failures.
          for (const PushMsg& m : batch) (void)send(ctx, m);
        } catch (const std::exception& e) {
          VLOG_ERROR("openapi {} PushJson, exception {}", name, e.what());
        } catch (...) {
          VLOG_ERROR("openapi {} PushJson, exception unknown", name);
        }
      },
      clock_));
  // Sampled: under overload every push drops one, and a synchronous line
  // per drop would cost the producer more than the push itself.
  // The line is sampled, so each carries the number lost since the last.
  set->SetLostCb([name, p = options_.sampling.push_lost,
                  unlogged = std::make_shared<std::atomic<int64_t>>(0)](
                     std::vector<PushMsg> lost) {
    unlogged->fetch_add(static_cast<int64_t>(lost.size()));
    if (log::SampleHit(p)) {
      VLOG_WARN("openapi {} PushJson, lost {}", name, unlogged->exchange(0));
    }
    for (const PushMsg& m : lost) {
      if (!m.debug) continue;
      const Json line = {{"msg", Base64(*m.msg)}, {"debug", true}};
      VLOG_WARN("openapi {} lost msg {}", name, line.dump());
    }
  });
  // A steady stream then costs the producers no wake-up per message; a
  // message waits at most about 5 ms longer.
  set->SetLinger(std::chrono::milliseconds(5));
  set->Start();
  return set;
}

void sOpenApi::CreateSets() {
  mqtt_set_ = MakeSet("mqtt", transports_.mqtt);
  udp_set_ = MakeSet("udp", transports_.udp);
  hook_set_ = MakeSet("hook", transports_.hook);
}

uint64_t sOpenApi::SettingsGeneration() const {
  return options_.settings_generation ? options_.settings_generation() : 0;
}

bool sOpenApi::Look(const Context& ctx, Gate& g, int64_t now_ns,
                    uint64_t generation) {
  if (!g.active) return true;
  // After a write of the settings every message looks, for the recheck
  // time: a write and the cache refresh after it may be apart, and a look
  // between them would keep the gate closed.
  if (g.generation.exchange(generation) != generation) {
    g.every_until_ns.store(now_ns +
                           std::chrono::nanoseconds(kTargetRecheck).count());
  }
  if (now_ns < g.every_until_ns.load()) {
    const bool open = g.active(ctx);
    g.open.store(open);
    return open;
  }
  int64_t due = g.next_check_ns.load(std::memory_order_relaxed);
  // One caller looks; the others go by the last look meanwhile.
  if ((due == 0 || now_ns >= due) &&
      g.next_check_ns.compare_exchange_strong(
          due, now_ns + std::chrono::nanoseconds(kTargetRecheck).count())) {
    g.open.store(g.active(ctx));
  }
  return g.open.load();
}

bool sOpenApi::Open(const Context& ctx, Gate& g, int64_t now_ns,
                    uint64_t generation) {
  if (Look(ctx, g, now_ns, generation)) return true;
  g.idle.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool sOpenApi::HasTarget(const Context& ctx) {
  const int64_t now = clock_.MonotonicNow().time_since_epoch().count() | 1;
  const uint64_t gen = SettingsGeneration();
  return Look(ctx, mqtt_gate_, now, gen) || Look(ctx, udp_gate_, now, gen) ||
         Look(ctx, hook_gate_, now, gen);
}

Result<PushJsonOutput> sOpenApi::PushJson(const Context& ctx,
                                          const PushJsonInput& in) {
  std::call_once(created_, [this] { CreateSets(); });
  // Never 0, which marks a gate not looked at yet.
  const int64_t now = clock_.MonotonicNow().time_since_epoch().count() | 1;
  const uint64_t gen = SettingsGeneration();
  const bool mqtt = Open(ctx, mqtt_gate_, now, gen);
  const bool udp = Open(ctx, udp_gate_, now, gen);
  const bool hook = Open(ctx, hook_gate_, now, gen);
  if (!mqtt && !udp && !hook) return PushJsonOutput{};
  auto bytes = std::make_shared<const std::string>(in.msg);
  if (mqtt) mqtt_set_->AddTask(in.uid, PushMsg{in.uid, bytes, in.debug});
  if (udp) udp_set_->AddTask(in.uid, PushMsg{in.uid, bytes, in.debug});
  if (hook)
    hook_set_->AddTask(in.uid, PushMsg{in.uid, std::move(bytes), in.debug});
  return PushJsonOutput{};
}

sOpenApi::Counts sOpenApi::CountsOf(const Set* set, const Gate& g) const {
  if (set == nullptr) return {};
  const int64_t idle = g.idle.load();
  return {set->Total() + idle, set->TotalLost(), idle};
}

sOpenApi::Counts sOpenApi::MqttCounts() const {
  return CountsOf(mqtt_set_.get(), mqtt_gate_);
}
sOpenApi::Counts sOpenApi::UdpCounts() const {
  return CountsOf(udp_set_.get(), udp_gate_);
}
sOpenApi::Counts sOpenApi::HookCounts() const {
  return CountsOf(hook_set_.get(), hook_gate_);
}

std::shared_ptr<sOpenApi> RegisterOpenApi(std::function<uint16_t()> web_port,
                                          std::string mqtt_ca_file) {
  OpenApiOptions o;
  o.mqtt.web_port = std::move(web_port);
  o.mqtt.ca_file = std::move(mqtt_ca_file);
  auto s = std::make_shared<sOpenApi>(std::move(o));
  service::RegisterOpenApi(s);
  std::weak_ptr<sOpenApi> weak = s;
  OnStop([weak] {
    if (auto api = weak.lock()) api->Stop();
  });
  return s;
}

}  // namespace vek::open_api
