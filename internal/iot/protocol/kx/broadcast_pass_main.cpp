// One broadcast pass over the host's interfaces, or a receiver of the
// broadcast port. Used by the network-namespace test, which runs both inside
// a namespace of its own.
//   vek_broadcast_pass send '<setting as JSON>'
//   vek_broadcast_pass receive <datagrams> <seconds>
// The receiver prints "ready" once it listens, then "<source> <payload>" for
// each datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/iot/protocol/kx/broadcast.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"

namespace {

int Send(const char* setting) {
  auto config = std::make_shared<vek::testing::FakeConfig>();
  config->values["open.broadcastServerAddressCfg"] =
      vek::Json::parse(setting, nullptr, false);
  vek::service::RegisterConfig(config);
  vek::iot::kx::Broadcaster b(vek::iot::kx::NewHostBroadcastNetwork(),
                              vek::DefaultClock());
  b.Tick(vek::Context());
  return 0;
}

int Receive(int count, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(vek::iot::kx::kBroadcastPort);
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::printf("%s %.*s\n", ip, static_cast<int>(n), buf);
    std::fflush(stdout);
    --count;
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "send") == 0) return Send(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "receive") == 0)
    return Receive(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: %s send <setting> | receive <datagrams> <seconds>\n",
               argv[0]);
  return 2;
}
