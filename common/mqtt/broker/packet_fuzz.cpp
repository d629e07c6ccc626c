// A small mutation driver for the broker's packet reader. It is not a test:
// it runs for the number of seconds given (default 60, split between the two
// phases) and is built only by its own target. Runs are deterministic for a
// seed, so a failure reproduces with
//   vek_mqtt_broker_fuzz <seconds> <seed>
// and the iteration it reports.
//
// Phase 1 feeds mutated packets to the fixed-header reader and the packet
// parsers: every accepted header lies within its limits, every parsed PUBLISH
// points into its own body, and a parsed QoS 0 PUBLISH survives re-encoding.
//
// Phase 2 starts a broker on 127.0.0.1 and sends each mutated packet
// sequence (mostly after a valid CONNECT, so the later packets are read by a
// connected session) on a fresh connection, then half-closes it. Every so
// often, and at the end, a clean subscriber and publisher must still make a
// round trip; at the end no connection and no receive buffer may be left.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/mqtt/broker/broker.h"
#include "common/mqtt/broker/packet.h"
#include "common/mqtt/broker/test_peers.h"
#include "common/testing/fuzz.h"

namespace {

namespace mt = vek::mqtt::testing;
using Clock = std::chrono::steady_clock;
using Bytes = std::span<const uint8_t>;

std::string Mutate(std::string d, std::mt19937_64& rng) {
  return vek::testing::fuzz::Mutate(
      std::move(d), rng,
      {.max_erase = 4, .max_copy = 16, .max_size = 16 * 1024},
      [&](std::string& s, size_t at, int which) {
        if (which == 0) {
          // A remaining-length byte with the continuation bit, or a huge one.
          s.insert(at, rng() % 2 ? std::string("\xff\xff\xff\x7f", 4)
                                 : std::string(1, '\x80'));
        } else if (!s.empty()) {
          s[0] = static_cast<char>((rng() % 16) << 4 | (rng() & 15));
        }
      });
}

bool Fail(uint64_t iter, const char* what, const std::string& input) {
  std::fprintf(stderr, "iteration %llu: %s\ninput (%zu bytes):",
               static_cast<unsigned long long>(iter), what, input.size());
  for (size_t i = 0; i < input.size() && i < 64; ++i)
    std::fprintf(stderr, " %02x", static_cast<uint8_t>(input[i]));
  std::fprintf(stderr, "\n");
  return false;
}

std::vector<std::string> Seeds() {
  std::string will_connect = mt::ConnectPacket("w", true, 30);
  will_connect[9] |= 0x04;  // will flag on a CONNECT without a will: malformed
  return {
      mt::ConnectPacket("fuzz", true, 30),
      mt::ConnectPacket("", false, 0),
      will_connect,
      mt::SubscribePacket(1, "a/+/c"),
      mt::SubscribePacket(2, "#"),
      mt::PublishPacket("a/b/c", "payload"),
      mt::PublishPacket("a/b", std::string(300, 'x'), true),
      mt::Packet(0x32,
                 mt::MqttString("q/1") + std::string("\x00\x07", 2) + "qos1"),
      mt::Packet(0x34,
                 mt::MqttString("q/2") + std::string("\x00\x08", 2) + "qos2"),
      mt::Packet(0x62, std::string("\x00\x08", 2)),  // PUBREL
      mt::Packet(0x40, std::string("\x00\x07", 2)),  // PUBACK
      mt::Packet(0xa2, std::string("\x00\x03", 2) + mt::MqttString("a/+/c")),
      mt::Packet(0xc0, ""),  // PINGREQ
      mt::Packet(0xe0, ""),  // DISCONNECT
  };
}

bool ParserPhase(Clock::time_point end, std::mt19937_64& rng, uint64_t* iter) {
  std::vector<std::string> corpus = Seeds();
  while (Clock::now() < end) {
    for (int k = 0; k < 256; ++k, ++*iter) {
      const std::string input = Mutate(corpus[rng() % corpus.size()], rng);
      const Bytes data(reinterpret_cast<const uint8_t*>(input.data()),
                       input.size());
      vek::mqtt::FixedHeader h;
      if (vek::mqtt::ParseFixedHeader(data, &h) != vek::mqtt::HeaderStatus::kOk)
        continue;
      if (h.header_size < 2 || h.header_size > 5 ||
          h.remaining_length > vek::mqtt::kMaxRemainingLength)
        return Fail(*iter, "a fixed header out of its limits", input);
      const size_t avail = input.size() - h.header_size;
      const Bytes body = data.subspan(
          h.header_size, std::min<size_t>(avail, h.remaining_length));
      (void)vek::mqtt::CheckFixedFlags(h);
      switch (static_cast<vek::mqtt::PacketType>(h.type)) {
        case vek::mqtt::PacketType::kConnect:
          (void)vek::mqtt::ParseConnect(body);
          break;
        case vek::mqtt::PacketType::kPublish: {
          auto p = vek::mqtt::ParsePublish(h.flags, body);
          if (!p) break;
          const auto* lo = reinterpret_cast<const char*>(body.data());
          const auto* hi = lo + body.size();
          if (p->topic.data() < lo || p->topic.data() + p->topic.size() > hi ||
              p->payload.data() < lo ||
              p->payload.data() + p->payload.size() > hi)
            return Fail(*iter, "a PUBLISH pointing outside its body", input);
          if (p->qos == 0) {
            const std::string again = vek::mqtt::EncodePublish(
                std::string(p->topic), std::string(p->payload), p->retain);
            vek::mqtt::FixedHeader h2;
            const Bytes d2(reinterpret_cast<const uint8_t*>(again.data()),
                           again.size());
            if (vek::mqtt::ParseFixedHeader(d2, &h2) !=
                vek::mqtt::HeaderStatus::kOk)
              return Fail(*iter, "a re-encoded PUBLISH has no header", input);
            auto p2 =
                vek::mqtt::ParsePublish(h2.flags, d2.subspan(h2.header_size));
            if (!p2 || p2->topic != p->topic || p2->payload != p->payload)
              return Fail(*iter, "a PUBLISH does not survive re-encoding",
                          input);
          }
          break;
        }
        case vek::mqtt::PacketType::kSubscribe:
          (void)vek::mqtt::ParseSubscribe(body);
          break;
        case vek::mqtt::PacketType::kUnsubscribe:
          (void)vek::mqtt::ParseUnsubscribe(body);
          break;
        default:
          (void)vek::mqtt::ParseAckId(body);
          break;
      }
      if (corpus.size() < 2048 && rng() % 16 == 0) corpus.push_back(input);
    }
  }
  return true;
}

// A clean subscriber and publisher make a round trip.
bool RoundTrip(uint16_t port, uint64_t n) {
  const std::string topic = "fuzz/check/" + std::to_string(n);
  mt::RawClient sub(port), pub(port);
  if (sub.Connect("check-sub").empty() || pub.Connect("check-pub").empty())
    return false;
  sub.Send(mt::SubscribePacket(1, topic));
  if (!sub.ReadPacket(std::chrono::seconds(2))) return false;  // SUBACK
  pub.Send(mt::PublishPacket(topic, "ok"));
  for (int i = 0; i < 8; ++i) {
    auto p = sub.ReadPacket(std::chrono::seconds(2));
    if (!p) return false;
    if (p->find(topic) != std::string::npos) return true;
  }
  return false;
}

bool BrokerPhase(Clock::time_point end, std::mt19937_64& rng, uint64_t* iter) {
  vek::mqtt::BrokerLimits limits;
  limits.max_packet_size = 64 * 1024;
  limits.max_receive_bytes = 8u << 20;
  limits.connect_timeout = std::chrono::milliseconds(500);
  vek::mqtt::Broker broker("127.0.0.1", 0, limits);
  if (!broker.Start()) {
    std::fprintf(stderr, "the broker did not start\n");
    return false;
  }
  const std::vector<std::string> seeds = Seeds();
  std::vector<std::string> corpus(seeds.begin() + 3, seeds.end());
  while (Clock::now() < end) {
    for (int k = 0; k < 16; ++k, ++*iter) {
      std::string input =
          rng() % 5 ? seeds[rng() % 2] : Mutate(seeds[rng() % 3], rng);
      const int packets = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < packets; ++i)
        input += rng() % 4 ? Mutate(corpus[rng() % corpus.size()], rng)
                           : corpus[rng() % corpus.size()];
      if (!vek::testing::fuzz::Exchange(broker.port(), input))
        return Fail(*iter, "the broker refused a connection", input);
    }
    if (*iter % 256 < 16 && !RoundTrip(broker.port(), *iter))
      return Fail(*iter, "no round trip for clean clients", "");
  }
  if (!RoundTrip(broker.port(), *iter))
    return Fail(*iter, "no round trip for clean clients after the run", "");
  const bool drained = mt::WaitUntil(
      [&] {
        auto st = broker.Stats();
        return st.receive_buffered == 0 && broker.ConnectedClientIds().empty();
      },
      std::chrono::seconds(5));
  const auto st = broker.Stats();
  std::printf(
      "connections %llu, closed for a protocol error %llu, routed %llu\n",
      static_cast<unsigned long long>(st.connections_accepted),
      static_cast<unsigned long long>(st.protocol_errors),
      static_cast<unsigned long long>(st.messages_routed));
  broker.Stop();
  if (!drained)
    return Fail(*iter, "connections or receive buffers left after the run", "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vek::testing::fuzz::Run run(argc, argv);
  uint64_t parsed = 0, sent = 0;
  if (!ParserPhase(run.At(0.5), run.rng, &parsed)) return 1;
  if (!BrokerPhase(run.At(1), run.rng, &sent)) return 1;
  std::printf(
      "seed %llu: %llu packets parsed, %llu connections fuzzed, no "
      "failure\n",
      static_cast<unsigned long long>(run.seed),
      static_cast<unsigned long long>(parsed),
      static_cast<unsigned long long>(sent));
  return 0;
}
