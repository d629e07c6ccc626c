// A websocket client for tests: connects to a local server and reads text
// frames on a thread of its own into a queue, so a test waits for a frame
// with a deadline instead of hanging on a frame that never comes.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vek::testing {

class WsClient {
 public:
  // Connects to ws://127.0.0.1:<port><path>; nullptr when the connection or
  // the handshake fails.
  static std::unique_ptr<WsClient> Connect(int port, const std::string& path);
  ~WsClient();  // closes the connection and joins the reader

  // The next text frame; none when none came within `timeout` or the
  // connection ended.
  std::optional<std::string> Read(std::chrono::milliseconds timeout);
  // Takes frames until one is a JSON object for which `match` is true;
  // other frames are dropped. None when none matched within `timeout`.
  std::optional<nlohmann::json> ReadUntil(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::testing
