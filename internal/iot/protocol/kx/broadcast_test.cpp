/*
 * Runs a Broadcaster against a fake network, clock and configuration, so that each datagram and
 * each second of waiting is under the test's control. The fixture starts with two sendable
 * networks and broadcasting on; its Tick() runs one tick and drains what was recorded, so
 * successive ticks can be judged apart. Table tests build a fresh Broadcaster per case, because
 * one that has just sent stays quiet until its period has passed. The last tests cover the name
 * and address helpers and the start-up registration.
 */
#include "internal/iot/protocol/kx/broadcast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/testing/log_capture.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"

namespace vek::iot::kx {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string from, to;
  uint16_t port;
  std::string payload;
  // Compares all four fields, which lets a test check a whole pass, order included, with one
  // EXPECT_EQ on vectors.
  bool operator==(const Sent&) const = default;
};

// GoogleTest finds this operator through the namespace of Sent and uses it to print mismatches as
// readable lines.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.from << " -> " << s.to << ":" << s.port << " " << s.payload;
}

// "a.b.c.d/p", "a.b.c.d mask" (a dotted mask), "a.b.c.d" (no mask) or an
// IPv6 text with a prefix.
InterfaceAddr Addr(const std::string& text) {
  InterfaceAddr a;
  // Without a separator this is npos, and substr(0, npos) below then takes the whole text as the
  // address.
  const size_t sep = text.find_first_of("/ ");
  const std::string ip = text.substr(0, sep);
  const bool v6 = ip.find(':') != std::string::npos;
  a.ip.resize(v6 ? 16 : 4);
  EXPECT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), a.ip.data()), 1)
      << text;
  // The mask stays empty here, which is how a test describes an interface address that has no
  // mask.
  if (sep == std::string::npos) return a;
  a.mask.assign(a.ip.size(), 0);
  if (text[sep] == ' ') {
    // A dotted mask is read as IPv4 and fills four bytes, so this form fits IPv4 addresses only.
    EXPECT_EQ(::inet_pton(AF_INET, text.substr(sep + 1).c_str(), a.mask.data()),
              1);
    return a;
  }
  int bits = std::stoi(text.substr(sep + 1));
  for (auto& b : a.mask) {
    const int n = std::min(bits, 8);
    // The low byte keeps n leading ones: n = 4 gives 0x0ff0, stored as 0xf0. A /20 therefore takes
    // 8, 8, 4 and 0 bits and becomes 255.255.240.0.
    b = static_cast<uint8_t>(0xff00 >> n);
    bits -= n;
  }
  return a;
}

NetInterface Iface(std::string name, std::vector<std::string> addrs,
                   bool up = true) {
  NetInterface i{std::move(name), up, {}};
  for (const auto& a : addrs) i.addrs.push_back(Addr(a));
  return i;
}

// An interface list set by the test, a resolver knowing the names the test
// gives it, and a sender that records every datagram.
class FakeNetwork final : public BroadcastNetwork {
 public:
  Result<std::vector<NetInterface>> Interfaces() override {
    if (fail_interfaces)
      return Error(Code::kOperationFailed, "list network interfaces failed");
    return interfaces;
  }
  bool ResolvesToIpv4(const std::string& host) override {
    // Recorded before the answer is known, so a test can also prove that no lookup took place.
    lookups.push_back(host);
    return names.contains(host);
  }
  Status Send(const std::string& local_ip, const std::string& dest_ip,
              uint16_t port, std::string_view payload) override {
    // The attempt is recorded even when it is about to fail; tests with failing senders count
    // attempts, not deliveries.
    sent.push_back({local_ip, dest_ip, port, std::string(payload)});
    if (fail_send_from.contains(local_ip))
      return Error(Code::kOperationFailed, "write failed");
    return OkStatus();
  }
  // Leaves the list empty, so the next call returns only what was sent since this one.
  std::vector<Sent> Take() { return std::exchange(sent, {}); }

  std::vector<NetInterface> interfaces;
  bool fail_interfaces = false;
  std::set<std::string> names;
  // Sending addresses for which Send reports an error.
  std::set<std::string> fail_send_from;
  std::vector<std::string> lookups;
  std::vector<Sent> sent;
};

class BroadcastTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so Reset can already use config_ and net_.
  BroadcastTest() { Reset(); }
  // Two networks, broadcast on, nothing failing.
  void Reset() {
    // Restores only the interfaces, the two failure switches and the setting. The clock, known
    // names, failing senders and recorded traffic keep their state.
    net_->interfaces = {Iface("eth0", {"192.168.1.5/24"}),
                        Iface("eth1", {"10.0.0.7/8"})};
    net_->fail_interfaces = false;
    config_->fail_reads = false;
    config_->values.clear();
    Configure({{"enable", true}});
  }
  void Configure(Json value) {
    config_->values[std::string(kKey)] = std::move(value);
  }
  std::vector<Sent> Tick() {
    broadcaster_.Tick(ctx_);
    return net_->Take();
  }

  static constexpr std::string_view kKey = "open.broadcastServerAddressCfg";
  Context ctx_;
  FakeClock clock_;
  std::shared_ptr<testing::FakeConfig> config_ =
      std::make_shared<testing::FakeConfig>();
  // Has to follow config_, which it is initialised from; members are built in declaration order
  // and destroyed in reverse.
  service::ScopedOverride<IConfig> scoped_{config_};
  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
  Broadcaster broadcaster_{net_, clock_};
};

TEST_F(BroadcastTest, EachNetworkGetsItsSendingAddressWithTheDefaultPort) {
  EXPECT_EQ(
      Tick(),
      (std::vector<Sent>{
          {"192.168.1.5", "192.168.1.255", 57193,
           "server_addr=192.168.1.5:31006"},
          {"10.0.0.7", "10.255.255.255", 57193, "server_addr=10.0.0.7:31006"},
      }));
}

TEST_F(BroadcastTest, OneDatagramPerNetworkFromItsFirstAddress) {
  net_->interfaces = {Iface("eth0", {"192.168.1.9/24", "192.168.1.5/24"}),
                      Iface("eth1", {"192.168.1.20/24", "10.0.0.7/8"})};
  EXPECT_EQ(
      Tick(),
      (std::vector<Sent>{
          {"192.168.1.9", "192.168.1.255", 57193,
           "server_addr=192.168.1.9:31006"},
          {"10.0.0.7", "10.255.255.255", 57193, "server_addr=10.0.0.7:31006"},
      }));
}

TEST_F(BroadcastTest, AConfiguredServerAddressIsInEveryDatagram) {
  Configure({{"enable", true}, {"serverAddr", "192.168.1.100:9000"}});
  auto sent = Tick();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent)
    EXPECT_EQ(s.payload, "server_addr=192.168.1.100:9000") << s;
  // The configured address changes the payload only; each network still sends from its own
  // address.
  EXPECT_EQ(sent[1].from, "10.0.0.7");
  // A dotted address needs no lookup; a host name is looked up.
  EXPECT_TRUE(net_->lookups.empty());
}

TEST_F(BroadcastTest, ServerAddressesThatDoNotResolveSendNothing) {
  net_->names = {"console.example"};
  const struct {
    const char* addr;
    bool sends;
  } cases[] = {
      {"console.example:9000", true},
      {"nohost.invalid:9000", false},  // the resolver knows no such name
      {"192.168.1.100", false},        // no port
      {"192.168.1.100:9000:1", false},
      {"192.168.1.100:http", false},
      {"192.168.1.100:65536", false},
      {"192.168.1.100:65535", true},
      {"[::1]:9000", false},  // not IPv4
      {":9000", true},        // an empty host is the unspecified address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    BroadcastTest::Configure({{"enable", true}, {"serverAddr", c.addr}});
    // The clock stands still between cases, so a reused Broadcaster would be silent after the
    // first case that sends.
    Broadcaster fresh(net_, clock_);
    fresh.Tick(ctx_);
    // An unusable server address stops the whole pass, hence both networks or none.
    EXPECT_EQ(net_->Take().size(), c.sends ? 2u : 0u);
  }
}

TEST_F(BroadcastTest, LocalIpsLimitTheSendingAddresses) {
  net_->interfaces.push_back(Iface("eth2", {"172.16.0.3/16"}));
  const struct {
    const char* local_ips;
    std::vector<std::string> from;
  } cases[] = {
      {"", {"192.168.1.5", "10.0.0.7", "172.16.0.3"}},
      {"   ", {"192.168.1.5", "10.0.0.7", "172.16.0.3"}},
      {"192.168.1.5", {"192.168.1.5"}},
      {" 10.0.0.7,172.16.0.3 ", {"10.0.0.7", "172.16.0.3"}},
      {"abc", {}},                                 // nothing parses
      {"192.168.1.5, 10.0.0.7", {"192.168.1.5"}},  // " 10.0.0.7" does not
      {"::ffff:10.0.0.7", {"10.0.0.7"}},
      {"::1", {}},  // parses, but no such IPv4 address
      {"192.168.1.6", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_ips);
    Configure({{"enable", true}, {"localIps", c.local_ips}});
    Broadcaster fresh(net_, clock_);
    fresh.Tick(ctx_);
    std::vector<std::string> from;
    for (const auto& s : net_->Take()) from.push_back(s.from);
    EXPECT_EQ(from, c.from);
  }
}

TEST_F(BroadcastTest, IntervalSetsThePeriodAndTheFirstTickSends) {
  const struct {
    Json interval;
    int period;
  } cases[] = {{nullptr, 10}, {0, 10}, {-5, 10}, {30, 30}, {2.9, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.dump());
    Json cfg = {{"enable", true}};
    // The null case leaves the key out altogether instead of storing a JSON null.
    if (!c.interval.is_null()) cfg["interval"] = c.interval;
    Configure(cfg);
    Broadcaster fresh(net_, clock_);
    fresh.Tick(ctx_);
    EXPECT_EQ(net_->Take().size(), 2u) << "first tick";
    for (int s = 1; s < c.period; ++s) {
      clock_.Advance(1s);
      fresh.Tick(ctx_);
      ASSERT_TRUE(net_->Take().empty()) << "after " << s << " s";
    }
    clock_.Advance(1s);
    fresh.Tick(ctx_);
    EXPECT_EQ(net_->Take().size(), 2u) << "after the period";
  }
}

TEST_F(BroadcastTest, VirtualDownLoopbackMasklessAndIpv6AddressesAreSkipped) {
  net_->interfaces = {
      Iface("vEthernet (WSL)", {"172.20.0.1/20"}),
      Iface("VMware Network Adapter VMnet8", {"192.168.80.1/24"}),
      Iface("docker0", {"172.17.0.1/16"}),
      Iface("veth1", {"10.1.0.1/24"}),
      Iface("tailscale-vpn", {"100.64.0.1/10"}),
      Iface("lo", {"127.0.0.1/8"}),
      Iface("eth9", {"192.168.9.1/24"}, /*up=*/false),
      Iface("eth0", {"fe80::1/64", "2001:db8::5/64", "192.168.1.5",
                     "::ffff:192.168.1.5/120"}),
  };
  // Only the IPv4-mapped address of eth0 is usable.
  EXPECT_EQ(Tick(), (std::vector<Sent>{{"192.168.1.5", "192.168.1.255", 57193,
                                        "server_addr=192.168.1.5:31006"}}));
}

TEST_F(BroadcastTest, PrefixZeroAndNonContiguousMasksGoToTheLimitedBroadcast) {
  net_->interfaces = {Iface("eth0", {"192.168.1.5/0"}),
                      Iface("eth1", {"10.1.2.3 255.0.255.0"})};
  EXPECT_EQ(
      Tick(),
      (std::vector<Sent>{
          {"192.168.1.5", "255.255.255.255", 57193,
           "server_addr=192.168.1.5:31006"},
          {"10.1.2.3", "255.255.255.255", 57193, "server_addr=10.1.2.3:31006"},
      }));
}

TEST_F(BroadcastTest, NothingIsSentWhileTheSettingSaysNo) {
  const struct {
    const char* what;
    std::optional<Json> value;
  } cases[] = {
      {"no record", std::nullopt},
      {"off", Json{{"enable", false}}},
      {"no enable", Json{{"interval", 10}}},
      {"enable as text", Json{{"enable", "true"}}},
      {"not an object", Json("enable")},
      {"server address not text", Json{{"enable", true}, {"serverAddr", 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's constructor has already stored an enabled setting; without this the "no
    // record" case would send.
    config_->values.clear();
    if (c.value) Configure(*c.value);
    Broadcaster fresh(net_, clock_);
    fresh.Tick(ctx_);
    EXPECT_TRUE(net_->Take().empty());
  }
}

// Only a completed pass starts a new period. Here one goes out at 0 s, the one due at 10 s is
// spoiled, and the next succeeds at 11 s; had the spoiled pass counted, nothing would go out
// before 20 s.
TEST_F(BroadcastTest, APassThatSendsNothingDoesNotDelayTheNext) {
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"setting unreadable", [&] { config_->fail_reads = true; }},
      {"server address unusable",
       [&] {
         // The port is valid, but the fake resolver knows no host "x".
         Configure({{"enable", true}, {"serverAddr", "x:1"}});
       }},
      {"interfaces unreadable", [&] { net_->fail_interfaces = true; }},
      {"no interface", [&] { net_->interfaces.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Broadcaster fresh(net_, clock_);
    fresh.Tick(ctx_);
    ASSERT_EQ(net_->Take().size(), 2u);
    clock_.Advance(10s);
    c.spoil();
    fresh.Tick(ctx_);
    EXPECT_TRUE(net_->Take().empty());
    // Mended a second later: the pass is overdue and goes at once.
    Reset();
    clock_.Advance(1s);
    fresh.Tick(ctx_);
    EXPECT_EQ(net_->Take().size(), 2u);
  }
}

TEST_F(BroadcastTest, AFailedSendSkipsOnlyItsNetworkAndThePassCounts) {
  net_->fail_send_from = {"192.168.1.5"};
  // Both attempts are recorded: the failure on the first network does not keep the second from its
  // turn.
  EXPECT_EQ(Tick().size(), 2u);
  clock_.Advance(1s);
  // One second later nothing is repeated, so the failed network waits for the next period too.
  EXPECT_TRUE(Tick().empty());
}

TEST_F(BroadcastTest, AFailingTickIsLoggedAndTheNextTickRuns) {
  testing::ScopedLogCapture log;
  {
    // Hides the fixture's configuration for this block only; when it ends, the next tick finds
    // config_ again.
    service::ScopedOverride<IConfig> none{nullptr};
    broadcaster_.GuardedTick(ctx_);
  }
  EXPECT_TRUE(log.HasLine(
      "warning broadcast server addr expect implement not found for "
      "interface IConfig, forgot register?"))
      << log.Text();
  broadcaster_.GuardedTick(ctx_);
  // The clock has not moved, so this also shows that the failed tick used up no period.
  EXPECT_EQ(net_->Take().size(), 2u);
}

// Pins the exact reach of the name match: "HyperV Switch" is virtual but the hyphenated "Hyper-V"
// is not, and "Loopback Pseudo" is while "lo" is not.
TEST(BroadcastHelpersTest, VirtualInterfaceNames) {
  const struct {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"vEthernet (WSL)", true},
      {"VMware Network Adapter VMnet8", true},
      {"docker0", true},
      {"veth1", true},
      {"K8S-pod", true},
      {"cni0", true},
      {"tun0", true},
      {"TAP-Windows", true},
      {"OpenVPN", true},
      {"Hyper-V", false},
      {"HyperV Switch", true},
      {"Loopback Pseudo", true},
      {"eth0", false},
      {"Wi-Fi", false},
      {"enp3s0", false},
      {"lo", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isVirtualInterface(c.name), c.is_virtual) << c.name;
  }
}

TEST(BroadcastHelpersTest, BroadcastAddressOfANetworkKey) {
  const struct {
    const char* key;
    const char* want;  // null: an error
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.255"},
      {"10.0.0.0/8", "10.255.255.255"},
      {"172.16.4.0/22", "172.16.7.255"},
      {"192.168.1.5/32", "192.168.1.5"},
      {"0.0.0.0/0", "255.255.255.255"},
      {"10.1.0.0/0", "255.255.255.255"},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0/8", nullptr},
      {"::/0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = getBroadcastAddress(c.key);
    if (c.want == nullptr) {
      // Asserted, not expected, since reading the error of a successful result would make no
      // sense.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Code::kInvalidParameter);
    } else {
      ASSERT_TRUE(got) << got.error().ToString();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(BroadcastInitTest, RegistersTheSettingSwitchedOffAndStartsTheTask) {
  Context ctx;
  auto config = std::make_shared<testing::FakeConfig>();
  service::ScopedOverride<IConfig> scoped{config};
  FakeClock clock;
  Timer timer;
  auto b =
      std::make_shared<Broadcaster>(std::make_shared<FakeNetwork>(), clock);
  ASSERT_TRUE(initBroadcast(ctx, timer, b));
  // The registered default is off, so a new installation broadcasts nothing until someone enables
  // it.
  EXPECT_EQ(config->values.at("open.broadcastServerAddressCfg"),
            Json::parse(R"({"enable": false, "localIps": "", "serverAddr": "",
                            "interval": 10})"));
  EXPECT_EQ(timer.ActiveJobs(), 1u);
  // Ends the first job, so that the zero count at the end proves the failed start added none.
  timer.Stop();

  config->fail_writes = true;
  // Registration comes first: when the setting cannot be written, its error is returned and no
  // task is started.
  auto st = initBroadcast(ctx, timer, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
  EXPECT_EQ(timer.ActiveJobs(), 0u);
}

}  // namespace
}  // namespace vek::iot::kx
