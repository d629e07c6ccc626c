// Peers for the broker's tests: spawned mosquitto client tools and a raw
// MQTT socket. Every wait has a deadline; nothing sleeps.
#pragma once

#include <sys/types.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vek::mqtt::testing {

// A spawned program with its stdout on a pipe. Killed (SIGKILL) and reaped
// on destruction unless already waited for.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads stdout until EOF or the deadline; returns what was read.
  std::string ReadAll(
      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits for the exit; the exit status, 128+signal, or -1 on time-out.
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void Kill9();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
};

// Spins (yielding) until `cond` holds or `deadline` passes.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A hand-driven MQTT client over a blocking socket with a receive time-out.
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  void Send(const std::string& bytes);
  // One whole packet (fixed header included), or nullopt on EOF or time-out.
  std::optional<std::string> ReadPacket(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the broker closed the connection (EOF or reset) in time.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends CONNECT (3.1.1) and returns the CONNACK bytes, "" when none came.
  std::string Connect(const std::string& client_id, bool clean = true,
                      uint16_t keep_alive = 0);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  bool eof_ = false;
};

std::string MqttString(std::string_view s);
// A whole packet from its first byte and body.
std::string Packet(uint8_t first, const std::string& body);
std::string ConnectPacket(const std::string& client_id, bool clean,
                          uint16_t keep_alive);
std::string SubscribePacket(uint16_t id, const std::string& filter);
std::string PublishPacket(const std::string& topic, const std::string& payload,
                          bool retain = false);

}  // namespace vek::mqtt::testing
