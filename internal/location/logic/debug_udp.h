// The UDP input of debug positions: while the configuration file names a
// debug tag ("debug.tag"), datagrams that hold a JSON object whose "uid" is
// exactly that tag are handed to the position pipeline as if the location
// engine had sent them. It serves bench tests of the pipeline without a
// location engine.
//
// The socket binds the host of "udp.test.host" (127.0.0.1 when unset, so
// that nobody else on the network can inject positions) at the port of
// "udp.test.port" (0: a free port). One reader thread takes datagrams of up
// to 4096 bytes, one at a time; a datagram that is not a JSON object, or one
// of another uid, is passed over. A read error or an empty datagram ends the
// reader, which then closes the socket; the input is not reopened.
//
// Thread-safe: Stop may be called from any thread, once the input is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::location {

inline constexpr char kDebugUdpDefaultHost[] = "127.0.0.1";
inline constexpr size_t kDebugUdpDatagram = 4096;

class DebugUdpInput {
 public:
  // Receives each accepted position event.
  using Sink = std::function<void(const Context&, const Json&)>;

  // Binds `host` (an IPv4 or IPv6 literal) at `port`. kInvalidParameter for
  // a host that is no address or a port outside 0..65535; kInternalError
  // with the errno text as cause when the socket cannot be bound.
  static Result<std::unique_ptr<DebugUdpInput>> Open(const std::string& host,
                                                     int port);
  ~DebugUdpInput();
  DebugUdpInput(const DebugUdpInput&) = delete;
  DebugUdpInput& operator=(const DebugUdpInput&) = delete;

  // The bound port.
  uint16_t port() const { return port_; }

  // Starts the reader: each datagram whose object's "uid" text equals `tag`
  // goes to `sink` with `ctx`. Call once.
  void Start(const Context& ctx, std::string tag, Sink sink);
  // Ends the reader (its current sink call finishes first) and waits for
  // it, also when another thread is stopping it at the same time; called by
  // the sink, it returns at once and the reader ends after the sink.
  // Idempotent.
  void Stop();
  // True once the reader has ended (by Stop, a read error or an empty
  // datagram).
  bool ended() const { return ended_.load(); }

 private:
  DebugUdpInput(int fd, uint16_t port) : fd_(fd), port_(port) {}
  void Read(const Context& ctx, const std::string& tag, const Sink& sink);

  const int fd_;
  const uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> closed_{false};
  std::mutex join_mu_;  // held while a Stop joins the reader
  std::thread reader_;
};

// The event of one datagram for `tag`: the decoded object when it is a
// non-empty object whose "uid", read as text, equals `tag`; none otherwise.
std::optional<Json> DebugUdpEvent(std::string_view datagram,
                                  const std::string& tag);

}  // namespace vek::location
