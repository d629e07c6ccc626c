// The in-process MQTT broker alone, for load measurements on loopback.
//
//   vek_broker_host PORT
//
// Listens on 127.0.0.1:PORT with the default limits until SIGINT or SIGTERM,
// then prints "routed=N dropped=N slow_closed=N" (messages routed,
// deliveries lost, clients closed for not reading).
#include <cstdio>
#include <string>

#include "common/core/stop.h"
#include "common/mqtt/broker/broker.h"

int main(int argc, char** argv) {
  int port = -1;
  if (argc >= 2) {
    try {
      port = std::stoi(argv[argc - 1]);
    } catch (const std::exception&) {
      port = -1;
    }
  }
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  vek::InstallStopSignals();
  vek::mqtt::Broker broker("127.0.0.1", static_cast<uint16_t>(port));
  if (auto st = broker.Start(); !st) {
    std::fprintf(stderr, "start failed: %s\n", st.error().message.c_str());
    return 1;
  }
  vek::WaitForStop();
  const vek::mqtt::BrokerStats s = broker.Stats();
  broker.Stop();
  std::printf("routed=%llu dropped=%llu slow_closed=%llu\n",
              static_cast<unsigned long long>(s.messages_routed),
              static_cast<unsigned long long>(s.messages_dropped),
              static_cast<unsigned long long>(s.slow_closed));
  std::fflush(stdout);
  return 0;
}
