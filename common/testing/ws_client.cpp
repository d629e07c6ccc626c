/*
 * Talks to a local websocket server with blocking calls and hands its messages to the test through
 * a queue. Connecting and the handshake finish before the reader thread starts; from then on that
 * thread does the reading, and callers take messages out under the shared mutex. A failed read
 * marks the end and wakes the waiters, and destruction uses this to stop the reader.
 */
#include "common/testing/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vek::testing {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsClient::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;  // guarded by mu
  bool ended = false;              // guarded by mu
  std::thread reader;

  void ReadLoop() {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code ec;
      // Blocks without holding mu, so callers can empty the queue meanwhile.
      ws.read(b, ec);
      std::lock_guard lock(mu);
      if (ec) {
        ended = true;
        cv.notify_all();
        return;
      }
      frames.push_back(beast::buffers_to_string(b.data()));
      cv.notify_all();
    }
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->reader = std::thread([i = impl_.get()] { i->ReadLoop(); });
}

WsClient::~WsClient() {
  beast::error_code ec;
  // Shutting the socket down makes the blocked read fail, which ends ReadLoop; without it the join
  // could wait forever. The descriptor is closed only after the join, when no thread uses it.
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->reader.join();
  impl_->ws.next_layer().close(ec);
}

std::unique_ptr<WsClient> WsClient::Connect(int port, const std::string& path) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::resolver r(impl->ioc);
  auto endpoints = r.resolve("127.0.0.1", std::to_string(port), ec);
  if (ec) return nullptr;
  boost::asio::connect(impl->ws.next_layer(), endpoints, ec);
  if (ec) return nullptr;
  impl->ws.handshake("127.0.0.1", path, ec);
  if (ec) return nullptr;
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout,
                     [&] { return !impl_->frames.empty() || impl_->ended; });
  // The queue decides, not ended: frames that arrived before the connection ended are still handed
  // out.
  if (impl_->frames.empty()) return std::nullopt;
  std::string f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

std::optional<nlohmann::json> WsClient::ReadUntil(
    const std::function<bool(const nlohmann::json&)>& match,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole search, so unmatched frames do not extend it. A zero timeout
    // returns here without looking at the queue.
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> frame = Read(left);
    if (!frame) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value, which is no object and is
    // skipped.
    nlohmann::json j = nlohmann::json::parse(*frame, nullptr, false);
    if (j.is_object() && match(j)) return j;
  }
}

}  // namespace vek::testing
