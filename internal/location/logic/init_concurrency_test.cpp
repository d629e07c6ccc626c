// The UDP debug input under several threads: senders on loopback, the
// reader handing events to the position pipeline, readers of what arrived,
// and stops from other threads while datagrams still come in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/testing/udp_receiver.h"
#include "internal/location/logic/debug_udp.h"
#include "internal/location/logic/init.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/service/testing/fake_device.h"
#include "internal/service/testing/fake_location.h"

namespace vek::location {
namespace {

using namespace std::chrono_literals;

constexpr int kSenders = 4;

// The start-up's own operations succeed; positions are recorded.
class StartLocation final : public testing::FakeLocation {
 public:
  Status Migrate(const Context&) override { return OkStatus(); }
  void ShowAnchorDiag(const Context&) override {}
  void ShowTagDiag(const Context&) override {}
  Status ValidAllMapWall(const Context&) override { return OkStatus(); }
  Status CheckBackup(const Context&) override { return OkStatus(); }
};
constexpr int kPerSender = 40;

// One socket per sender thread, sending to the input on loopback.
class Sender {
 public:
  explicit Sender(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(port);
  }
  ~Sender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The input may have closed its socket already: failures are expected
  // once a stop began.
  bool Send(const std::string& payload) {
    return ::sendto(fd_, payload.data(), payload.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to_),
                    sizeof to_) == static_cast<ssize_t>(payload.size());
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

std::string Datagram(const std::string& uid, int sender, int n) {
  return Json{{"uid", uid}, {"s", sender}, {"n", n}}.dump();
}

// What the sink was handed, by (sender, n); waited on by the senders.
class Arrivals {
 public:
  void Add(const Json& event) {
    std::lock_guard lock(mu_);
    got_.insert({event.value("s", -1), event.value("n", -1)});
    cv_.notify_all();
  }
  bool WaitFor(int sender, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return got_.contains({sender, n}); });
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<int, int>> got_;
};

// Each sender sends a datagram of another uid, one that is not JSON and
// one of the tag, then waits until the tag's has arrived: a few datagrams
// in flight at a time, so loopback drops none, while the threads interleave
// freely.
void RunSenders(uint16_t port, const std::string& tag, Arrivals& arrivals,
                int first_n) {
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      Sender out(port);
      ASSERT_TRUE(out.ok());
      for (int n = first_n; n < first_n + kPerSender; ++n) {
        ASSERT_TRUE(out.Send(Datagram(tag + "x", s, n)));
        ASSERT_TRUE(out.Send("{\"uid\": "));
        ASSERT_TRUE(out.Send(Datagram(tag, s, n)));
        ASSERT_TRUE(arrivals.WaitFor(s, n)) << s << " " << n;
      }
    });
  }
  for (auto& t : senders) t.join();
}

// Senders that keep going until `stop` is set, ignoring send failures.
std::vector<std::thread> FloodUntil(uint16_t port, const std::string& tag,
                                    const std::atomic<bool>& stop) {
  std::vector<std::thread> out;
  for (int s = 0; s < 2; ++s) {
    out.emplace_back([port, tag, s, &stop] {
      Sender sender(port);
      for (int n = 10000; !stop.load(); ++n)
        (void)sender.Send(Datagram(tag, s, n));
    });
  }
  return out;
}

TEST(DebugUdpInputConcurrencyTest, SendersAndStopsOnSeveralThreads) {
  auto input = DebugUdpInput::Open("127.0.0.1", 0);
  ASSERT_TRUE(input) << input.error().ToString();
  Arrivals arrivals;
  (*input)->Start(Context(), "T1",
                  [&](const Context&, const Json& ev) { arrivals.Add(ev); });
  RunSenders((*input)->port(), "T1", arrivals, 0);
  EXPECT_EQ(arrivals.size(), size_t{kSenders * kPerSender});

  // Two threads stop it while datagrams still come; both return once the
  // reader has ended.
  std::atomic<bool> flooded{false};
  auto flood = FloodUntil((*input)->port(), "T1", flooded);
  std::thread a([&] { (*input)->Stop(); });
  std::thread b([&] { (*input)->Stop(); });
  a.join();
  b.join();
  EXPECT_TRUE((*input)->ended());
  const size_t after_stop = arrivals.size();
  flooded = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(arrivals.size(), after_stop);
  input->reset();  // closes the socket on this thread
}

// The start-up's input: datagrams from several senders reach the position
// pipeline's ProcessPosEvent, and the module's stop on another thread ends
// the reader while senders go on.
TEST(InitUdpConcurrencyTest, ModuleStopWhileDatagramsArrive) {
  auto dev = std::make_shared<testing::FakeDevice>();
  auto config = std::make_shared<testing::FakeConfig>();
  auto loc = std::make_shared<StartLocation>();
  service::ScopedOverride<IDevice> scoped_dev{dev};
  service::ScopedOverride<IConfig> scoped_config{config};
  service::ScopedOverride<ILocation> scoped_loc{loc};
  config::ScopedAdapter adapter(std::make_shared<config::MemoryAdapter>(
      Json{{"debug", {{"tag", "T1"}}}, {"udp", {{"test", {{"port", 0}}}}}}));

  // The sink is the fake's ProcessPosEvent; the senders wait on what it
  // recorded.
  Arrivals arrivals;
  std::atomic<bool> polling{true};
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<uint16_t> port;
  Timer timer;
  InitDeps deps;
  deps.timer = &timer;
  deps.clock = &clock;
  deps.subscribe_online = [](const Context&, device_online::Handler) {};
  deps.udp_opened = [&](DebugUdpInput& in) {
    std::lock_guard lock(mu);
    port = in.port();
    cv.notify_all();
  };
  ASSERT_TRUE(Init(Context(), std::move(deps)));
  ASSERT_TRUE(
      vek::testing::WaitUntil([&] { return clock.Watches() > 0; }, 10s));
  clock.Advance(kDebugUdpDelay);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return port.has_value(); }));
  }
  // Copies what the fake recorded into `arrivals` while the reader adds to
  // it.
  std::thread poll([&] {
    size_t seen = 0;
    while (polling) {
      const std::vector<Json> events = loc->PosEvents();
      for (; seen < events.size(); ++seen) arrivals.Add(events[seen]);
      std::this_thread::yield();
    }
  });
  RunSenders(*port, "T1", arrivals, 0);
  EXPECT_EQ(loc->PosEvents().size(), size_t{kSenders * kPerSender});

  std::atomic<bool> flooded{false};
  auto flood = FloodUntil(*port, "T1", flooded);
  std::thread stopper([] { StopModule(); });
  stopper.join();
  const size_t after_stop = loc->PosEvents().size();
  flooded = true;
  for (auto& t : flood) t.join();
  polling = false;
  poll.join();
  EXPECT_EQ(loc->PosEvents().size(), after_stop);
  StopModule();  // idempotent
}

}  // namespace
}  // namespace vek::location
