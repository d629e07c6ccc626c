// A datagram socket on 127.0.0.1 (an ephemeral port) that a test sends to
// and reads from, and the polling wait of tests whose peers are real
// sockets or threads. For tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace vek::testing {

class UdpReceiver {
 public:
  // Binds 127.0.0.1:0; aborts the test program when it cannot.
  UdpReceiver();
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // "127.0.0.1:<port>".
  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  // The next datagram within `deadline`; "" when none came (or after Close).
  // Not with CountInBackground.
  std::string Next(
      std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // From now on a thread of its own reads and counts every datagram, so the
  // socket's buffer never fills while a load runs.
  void CountInBackground();
  // Datagrams counted in the background so far.
  int64_t count() const { return count_.load(); }
  // Closes the socket (its port then refuses datagrams); ends the counting.
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> count_{0};
  std::thread reader_;
};

// Polls `cond` every few milliseconds until it holds (true) or `deadline`
// passes (false). For conditions that real sockets or threads fulfil; with a
// fake clock, advance the clock instead.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace vek::testing
