/*
 * Lets the kernel choose a loopback port, then serves datagrams either one at a time to the caller
 * or to a counting thread. Closing stops and joins that thread before the descriptor goes, and a
 * descriptor of -1 marks the closed state.
 */
#include "common/testing/udp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vek::testing {

UdpReceiver::UdpReceiver() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0 from the value initialisation, so bind picks a free one and getsockname reads
  // it back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fputs("UdpReceiver: cannot bind 127.0.0.1\n", stderr);
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  addr_ = "127.0.0.1:" + std::to_string(port_);
}

UdpReceiver::~UdpReceiver() { Close(); }

void UdpReceiver::Close() {
  stop_ = true;
  // Joined first, since the thread still polls fd_; its 20 ms poll bounds the wait.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string UdpReceiver::Next(std::chrono::milliseconds deadline) {
  if (fd_ < 0) return "";
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return "";
  // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is truncated.
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

void UdpReceiver::CountInBackground() {
  if (reader_.joinable() || fd_ < 0) return;
  reader_ = std::thread([this] {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1 && ::recv(fd_, buf, sizeof buf, 0) > 0)
        ++count_;
    }
  });
}

bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // deadline.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vek::testing
