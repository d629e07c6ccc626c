// One connection of TcpClient to its broker, served on the client's
// connection thread, and the helpers the client and its connection share.
// Not for callers.
//
// Connection owns the socket from CONNECT until the connection ends: it
// writes what callers queued, reads and handles the broker's packets, keeps
// the connection alive with PINGREQ and completes the requests the broker
// answered. It is used by the connection thread alone; what it shares with
// callers it reaches through the client's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mqtt/broker/packet.h"
#include "common/mqtt/client/tcp_client.h"

namespace vek::mqtt::detail {

using Steady = std::chrono::steady_clock;

// "<what>: <the system's text of err>".
std::string SystemError(std::string_view what, int err);
// Milliseconds from now to `deadline` for poll, rounded up, in 0..60000.
int PollMs(Steady::time_point deadline);
// Completes every one of `done` with `st` and empties it.
void Complete(std::vector<std::shared_ptr<Completion>>& done, const Status& st,
              bool answered);

class TcpClient::Connection {
 public:
  Connection(TcpClient& client, int fd) : c_(client), fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends CONNECT and serves the socket until the connection ends.
  Ended Serve(Steady::time_point connect_deadline);

 private:
  // Takes what callers queued; true when the client is closing.
  bool TakeQueued();
  // Writes what the socket accepts; false (with `why`) when writing failed.
  bool Flush(std::string* why);
  // Reads once and handles every complete packet; false (with `why`) when
  // the connection is over.
  bool ReadAndHandle(std::string* why);
  bool Handle(const FixedHeader& h, std::span<const uint8_t> body,
              std::string* why);
  void OnPublish(const PublishPacket& p);
  // Completes request `id` with `st` (after the current pass).
  void Answer(uint16_t id, Status st);
  void Append(const std::string& packet) {
    wbuf_ += packet;
    appended_ += packet.size();
  }
  // Marks the client connected once the broker accepted it.
  void Up();
  // Fails the QoS 0 publishes not written yet.
  void FailWritten(const Status& st);
  // Completes the requests answered or written so far; every way out of
  // Serve calls it, so no waiter is left to its time-out.
  void CompleteAnswered();

  TcpClient& c_;
  int fd_;
  bool up_ = false;

  std::vector<uint8_t> in_;
  size_t in_begin_ = 0, in_end_ = 0;

  std::string wbuf_;  // bytes not yet written, from wpos_
  size_t wpos_ = 0;
  uint64_t appended_ = 0;                        // bytes ever put into wbuf_
  uint64_t written_ = 0;                         // bytes ever written
  std::deque<Written> written_waiters_;          // QoS 0 publishes, by end
  std::vector<std::shared_ptr<Completion>> ok_;  // answered, to complete
  std::vector<std::pair<std::shared_ptr<Completion>, Status>> answered_;

  std::set<uint16_t> qos2_received_;  // ids awaiting PUBREL
  Steady::time_point last_write_ = Steady::now();
  bool ping_out_ = false;
  Steady::time_point ping_sent_;
};

}  // namespace vek::mqtt::detail
