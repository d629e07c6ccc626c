#include "common/ws/hub.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>

#include "common/log/console_logger.h"
#include "common/timer/clock_timer.h"
#include "common/utils/json/encode.h"
#include "common/ws/frame_queue.h"

namespace vek::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

struct Hub::Client : std::enable_shared_from_this<Hub::Client> {
  Client(Hub& h, uint32_t i, websocket::stream<beast::tcp_stream>&& s, Ping p)
      : hub(h),
        id(i),
        ws(std::move(s)),
        timer(ws.get_executor(), h.clock_),
        ping(std::move(p)) {}

  // Everything below runs on the connection's strand unless noted.
  void Start();
  void ReadLoop();
  void PingLoop();
  void Kick();  // any thread: asks the strand to write the next frame
  void Drain();
  void Close();

  Hub& hub;
  const uint32_t id;
  websocket::stream<beast::tcp_stream> ws;
  ClockTimer timer;  // the ping interval, on the hub's clock
  Ping ping;
  beast::flat_buffer read_buffer;
  bool writing = false;  // strand only
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards queue
  FrameQueue queue;
};

void Hub::Client::Start() {
  if (ping) PingLoop();
  ReadLoop();
}

void Hub::Client::ReadLoop() {
  read_buffer.clear();
  ws.async_read(read_buffer, [self = shared_from_this()](beast::error_code ec,
                                                         size_t) {
    if (!ec) return self->ReadLoop();  // client frames are discarded
    if (ec == websocket::error::closed) {
      log::Warnf("wsServer {} close, reason {}", self->id,
                 std::string(self->ws.reason().reason));
    }
    log::Warnf("wsServer {} ReadMessage close, err {}", self->id, ec.message());
    self->hub.RemoveConn(self->id);
    self->Close();
  });
}

void Hub::Client::PingLoop() {
  if (closed) return;
  ping(id);
  timer.AsyncWaitFor(hub.opts_.ping_interval,
                     [self = shared_from_this()](beast::error_code ec) {
                       if (!ec) self->PingLoop();
                     });
}

void Hub::Client::Kick() {
  asio::post(ws.get_executor(), [self = shared_from_this()] { self->Drain(); });
}

void Hub::Client::Drain() {
  if (writing || closed) return;
  FrameData frame;
  {
    std::lock_guard lock(mu);
    frame = queue.Pick(hub.clock_.NowSec());
  }
  if (!frame) return;
  writing = true;
  ws.text(true);
  ws.async_write(asio::buffer(*frame), [self = shared_from_this(), frame](
                                           beast::error_code ec, size_t) {
    self->writing = false;
    if (ec) {
      log::Errorf("WriteMessage clientId failed, err {}", ec.message());
      self->hub.RemoveConn(self->id);
      self->Close();
      return;
    }
    self->Drain();
  });
}

void Hub::Client::Close() {
  closed = true;
  timer.Cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().shutdown(
      asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws).socket().close(ec);
}

Hub::Hub(Clock& clock, HubOptions opts) : clock_(clock), opts_(opts) {}

Hub::~Hub() { CloseAll(); }

void Hub::Serve(std::unique_ptr<web::Upgrade> up, const Context& ctx,
                Ping ping) {
  (void)ctx;  // the user of the request is not needed to serve the client
  struct Pending {
    websocket::stream<beast::tcp_stream> ws;
    beast::http::request<beast::http::string_body> req;
  };
  auto p = std::make_shared<Pending>(
      Pending{websocket::stream<beast::tcp_stream>(std::move(up->stream)),
              std::move(up->request)});
  up.reset();
  // Websockets have no time-outs: browsers stay connected for days.
  p->ws.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});
  p->ws.read_message_max(opts_.read_message_max);
  const std::string protocol(
      p->req[beast::http::field::sec_websocket_protocol]);
  p->ws.set_option(websocket::stream_base::decorator(
      [protocol](websocket::response_type& res) {
        if (!protocol.empty())
          res.set(beast::http::field::sec_websocket_protocol, protocol);
        res.set(beast::http::field::server, "vek");
      }));
  p->ws.async_accept(
      p->req, [this, p, ping = std::move(ping)](beast::error_code ec) mutable {
        if (ec) {
          log::Errorf("websocket upgrade failed: {}", ec.message());
          return;
        }
        const uint32_t id = ++next_id_;
        auto client = std::make_shared<Client>(*this, id, std::move(p->ws),
                                               std::move(ping));
        log::Infof("wsServer new connect for clientId {}", id);
        clients_.insert_or_assign(id, client);
        client->Start();
      });
}

void Hub::Queue(const std::vector<uint32_t>& ids,
                const std::shared_ptr<const std::string>& frame) {
  const int64_t now = clock_.NowSec();
  for (uint32_t id : ids) {
    std::shared_ptr<Client> c;
    clients_.visit(id, [&](const auto& kv) { c = kv.second; });
    if (!c || c->closed) continue;
    {
      std::lock_guard lock(c->mu);
      c->queue.Push(frame, now);
    }
    c->Kick();
  }
}

void Hub::SendTextMessage(const std::vector<uint32_t>& ids, std::string data) {
  Queue(ids, std::make_shared<const std::string>(std::move(data)));
}

void Hub::SendTextMessageForAll(std::string data) {
  SendTextMessage(ClientIds(), std::move(data));
}

void Hub::SendJsonMessage(const std::vector<uint32_t>& ids,
                          const nlohmann::json& value) {
  SendTextMessage(ids, utils::ToJson(value));
}

void Hub::SendJsonMessageForAll(const nlohmann::json& value) {
  SendJsonMessage(ClientIds(), value);
}

void Hub::RemoveConn(uint32_t id) { Detach(id, nullptr); }

bool Hub::Detach(uint32_t id, std::function<void()> closed) {
  std::shared_ptr<Client> c;
  clients_.erase_if(id, [&](const auto& kv) {
    c = kv.second;
    return true;
  });
  if (!c) return false;
  c->closed = true;
  {
    std::lock_guard lock(c->mu);
    c->queue.Clear();
  }
  asio::post(c->ws.get_executor(), [c, closed = std::move(closed)] {
    c->Close();
    if (closed) closed();
  });
  return true;
}

void Hub::CloseAll() {
  std::vector<uint32_t> ids = ClientIds();
  std::vector<std::future<void>> done;
  for (uint32_t id : ids) {
    auto p = std::make_shared<std::promise<void>>();
    std::future<void> f = p->get_future();
    if (Detach(id, [p] { p->set_value(); })) done.push_back(std::move(f));
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& f : done) f.wait_until(deadline);
}

std::vector<uint32_t> Hub::ClientIds() const {
  std::vector<uint32_t> ids;
  clients_.visit_all([&](const auto& kv) { ids.push_back(kv.first); });
  return ids;
}

size_t Hub::QueuedFrames(uint32_t id) const {
  std::shared_ptr<Client> c;
  clients_.visit(id, [&](const auto& kv) { c = kv.second; });
  if (!c) return 0;
  std::lock_guard lock(c->mu);
  return c->queue.size();
}

}  // namespace vek::ws
