// Runs the DHCP server on the host's interfaces for a bounded time. Used by
// the network-namespace test, which starts it inside its own namespace.
//   vek_dhcp_serve <address text> <seconds>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/system/dhcp/dhcp_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <address> <seconds>\n", argv[0]);
    return 2;
  }
  auto net = vek::dhcp::NewHostNetwork();
  auto server = vek::dhcp::DhcpServer::New(argv[1], *net, vek::DefaultClock());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  (*server)->Run(true);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
  (*server)->Stop();
  return 0;
}
