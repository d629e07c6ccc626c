#include "common/ws/hub.h"

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>

#include "common/log/console_logger.h"
#include "common/timer/clock_timer.h"
#include "common/utils/json/encode.h"
#include "common/ws/frame_queue.h"
#include "common/ws/wire.h"

namespace vek::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

// Most frames one write carries, and the bytes after which a batch stops
// growing: a client that has fallen behind catches up in a few writes.
constexpr size_t kBatchFrames = 64;
constexpr size_t kBatchBytes = 256 * 1024;
// How long a connection whose close frame is written waits for the peer to
// hang up before it is closed anyway.
constexpr std::chrono::seconds kHangUpWait{5};
// After a write, a client whose queue is empty looks again this much later
// before it goes idle: a steady stream of frames is then written in batches
// on the strand's own schedule, with no wake-up per frame from producers.
constexpr std::chrono::microseconds kLinger{200};

struct Hub::Client : std::enable_shared_from_this<Hub::Client> {
  Client(Hub& h, uint32_t i, websocket::stream<beast::tcp_stream>&& s, Ping p)
      : hub(h),
        id(i),
        ws(std::move(s)),
        timer(ws.get_executor(), h.clock_),
        linger(ws.get_executor()),
        ping(std::move(p)),
        reader(h.opts_.read_message_max) {
    heads.resize(kBatchFrames);
    frames.reserve(kBatchFrames);
    buffers.reserve(2 * kBatchFrames + 1);
  }

  // Everything below runs on the connection's strand unless noted.
  void Start();
  void ReadLoop();
  void OnRead(size_t n);
  void PingLoop();
  void Kick();  // any thread: asks the strand to write what is queued
  void Drain();
  // The queue was empty after a write: looks once more after kLinger.
  void Linger();
  // Nothing to write: the next Kick posts again.
  void GoIdle();
  // Queues the close frame answering a client's close (or ending a broken
  // stream) and leaves the hub's table; nothing else is written after it.
  void StartClose(uint16_t code);
  // The close frame is written: half-closes and waits for the hang-up.
  void Closed();
  void Drop();  // leaves the hub's table and closes
  void Close();
  beast::tcp_stream& tcp() { return ws.next_layer(); }

  Hub& hub;
  const uint32_t id;
  // Used for the handshake only; afterwards frames go straight over its
  // TCP stream, both ways.
  websocket::stream<beast::tcp_stream> ws;
  ClockTimer timer;  // the ping interval, on the hub's clock
  // The linger after a write, in real time (a batching delay, not a
  // protocol interval).
  asio::steady_timer linger;
  Ping ping;
  std::atomic<bool> closed{false};
  // Set by the producer whose Kick posts a Drain; stays set while the strand
  // has a Drain, a write or a linger ahead of it (it then looks at the queue
  // by itself), and is cleared only when the strand goes idle: a burst, and
  // a steady stream, post once, not once per frame.
  std::atomic<bool> active{false};

  // Strand only.
  ClientFrameReader reader;
  std::array<uint8_t, 4096> read_buffer;
  std::vector<ControlFrame> received;
  bool writing = false;
  bool lingering = false;         // Linger's wait is running
  bool wrote_since_idle = false;  // a write ran since the last linger
  bool closing = false;           // a close frame is queued or written
  std::string control;            // pong and close frames to write next
  std::string control_out;        // those being written
  std::vector<FrameData> frames;  // the batch being written
  std::vector<std::array<uint8_t, 10>> heads;
  std::vector<asio::const_buffer> buffers;

  std::mutex mu;  // guards queue
  FrameQueue queue;
};

void Hub::Client::Start() {
  tcp().expires_never();  // websockets have no time-outs
  beast::error_code ec;
  tcp().socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (ping) PingLoop();
  ReadLoop();
}

void Hub::Client::ReadLoop() {
  tcp().async_read_some(asio::buffer(read_buffer), [self = shared_from_this()](
                                                       beast::error_code ec,
                                                       size_t n) {
    if (!ec) return self->OnRead(n);
    if (self->closed) return;
    if (self->closing) return self->Close();  // the peer hung up too
    log::Warnf("wsServer {} ReadMessage close, err {}", self->id, ec.message());
    self->Drop();
  });
}

void Hub::Client::OnRead(size_t n) {
  if (closed) return;
  if (closing) return ReadLoop();  // waiting for the peer's hang-up
  received.clear();
  const auto status = reader.Feed(read_buffer.data(), n, received);
  for (ControlFrame& f : received) {
    if (f.op == Opcode::kPing) {
      control += EncodeControlFrame(Opcode::kPong, f.payload);
      continue;
    }
    // A close: echo its code, then wait for the hang-up.
    const std::string_view reason =
        f.payload.size() > 2 ? std::string_view(f.payload).substr(2) : "";
    log::Warnf("wsServer {} close, reason {}", id, std::string(reason));
    log::Warnf("wsServer {} ReadMessage close, err {}", id,
               "the client closed the connection");
    const uint16_t code =
        f.payload.size() >= 2
            ? static_cast<uint16_t>((static_cast<uint8_t>(f.payload[0]) << 8) |
                                    static_cast<uint8_t>(f.payload[1]))
            : kCloseNormal;
    StartClose(code);
    break;
  }
  if (!closing && status != ClientFrameReader::Status::kOk) {
    const bool big = status == ClientFrameReader::Status::kTooBig;
    log::Warnf("wsServer {} ReadMessage close, err {}", id,
               big ? "message too big" : "protocol error");
    StartClose(big ? kCloseTooBig : kCloseProtocolError);
  }
  Drain();  // pongs or the close frame
  ReadLoop();
}

void Hub::Client::StartClose(uint16_t code) {
  closing = true;
  control += EncodeCloseFrame(code, "");
  hub.Forget(id);  // producers stop here; its queue is never written
  timer.Cancel();  // the pings end
}

void Hub::Client::Closed() {
  // Our side is done: the peer gets EOF, answers with its own, and the read
  // loop closes then. Closing at once would reset a connection that still
  // has unread bytes and could destroy the close frame in flight.
  beast::error_code ec;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  timer.AsyncWaitFor(kHangUpWait,
                     [self = shared_from_this()](beast::error_code e) {
                       if (!e) self->Close();
                     });
}

void Hub::Client::PingLoop() {
  if (closed || closing) return;
  ping(id);
  timer.AsyncWaitFor(hub.opts_.ping_interval,
                     [self = shared_from_this()](beast::error_code ec) {
                       if (!ec) self->PingLoop();
                     });
}

void Hub::Client::Kick() {
  if (active.exchange(true)) return;  // the strand looks again by itself
  asio::post(ws.get_executor(), [self = shared_from_this()] { self->Drain(); });
}

void Hub::Client::GoIdle() {
  active.store(false);
  // A producer that queued after the last look saw `active` still set and
  // posted nothing: look once more.
  bool more;
  {
    std::lock_guard lock(mu);
    more = queue.size() > 0;
  }
  if (more && !closing && !active.exchange(true)) Drain();
}

void Hub::Client::Linger() {
  linger.expires_after(kLinger);
  linger.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed) return;
    self->lingering = false;
    self->Drain();
  });
}

void Hub::Client::Drain() {
  if (writing || lingering || closed) return;
  buffers.clear();
  if (!control.empty()) {
    control_out.swap(control);
    control.clear();
    buffers.push_back(asio::buffer(control_out));
  }
  if (!closing) {
    size_t bytes = 0;
    const int64_t now = hub.clock_.NowSec();
    std::lock_guard lock(mu);
    while (frames.size() < kBatchFrames && bytes < kBatchBytes) {
      FrameData f = queue.Pick(now);
      if (!f) break;
      bytes += f->size();
      frames.push_back(std::move(f));
    }
    hub.CountDropped(queue.TakeDropped());
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    const size_t n =
        EncodeFrameHeader(Opcode::kText, frames[i]->size(), heads[i]);
    buffers.push_back(asio::buffer(heads[i].data(), n));
    buffers.push_back(asio::buffer(*frames[i]));
  }
  if (buffers.empty()) {
    if (wrote_since_idle && !closing) {
      wrote_since_idle = false;
      lingering = true;
      return Linger();
    }
    return GoIdle();
  }
  writing = true;
  wrote_since_idle = true;
  const bool last = closing;
  asio::async_write(
      tcp(), buffers,
      [self = shared_from_this(), last](beast::error_code ec, size_t) {
        self->writing = false;
        self->frames.clear();
        self->control_out.clear();
        if (ec) {
          if (!self->closed)
            log::Errorf("WriteMessage clientId failed, err {}", ec.message());
          self->Drop();
          return;
        }
        if (last) return self->Closed();
        self->Drain();
      });
}

void Hub::Client::Drop() {
  hub.RemoveConn(id);
  Close();
}

void Hub::Client::Close() {
  closed = true;
  timer.Cancel();
  linger.cancel();
  beast::error_code ec;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  tcp().socket().close(ec);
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

void Hub::Push(Client& c, const FrameData& frame, int64_t now) {
  if (c.closed) return;
  size_t dropped;
  {
    std::lock_guard lock(c.mu);
    c.queue.Push(frame, now);
    dropped = c.queue.TakeDropped();
  }
  CountDropped(dropped);
  c.Kick();
}

void Hub::Queue(const std::vector<uint32_t>& ids, const FrameData& frame) {
  const int64_t now = clock_.NowSec();
  for (uint32_t id : ids) {
    std::shared_ptr<Client> c;
    clients_.visit(id, [&](const auto& kv) { c = kv.second; });
    if (c) Push(*c, frame, now);
  }
}

void Hub::SendTextMessage(const std::vector<uint32_t>& ids, std::string data) {
  Queue(ids, std::make_shared<const std::string>(std::move(data)));
}

void Hub::SendTextMessageForAll(std::string data) {
  const FrameData frame = std::make_shared<const std::string>(std::move(data));
  const int64_t now = clock_.NowSec();
  // The clients are copied out first, so no table lock is held while their
  // queues are locked; the list is the thread's own and reused.
  thread_local std::vector<std::shared_ptr<Client>> targets;
  targets.clear();
  clients_.visit_all([&](const auto& kv) { targets.push_back(kv.second); });
  for (const auto& c : targets) Push(*c, frame, now);
  targets.clear();
}

void Hub::SendJsonMessage(const std::vector<uint32_t>& ids,
                          const nlohmann::json& value) {
  SendTextMessage(ids, utils::ToJson(value));
}

void Hub::SendJsonMessageForAll(const nlohmann::json& value) {
  SendJsonMessage(ClientIds(), value);
}

void Hub::RemoveConn(uint32_t id) { Detach(id, nullptr); }

void Hub::Forget(uint32_t id) { clients_.erase(id); }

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

void Hub::CountDropped(size_t n) {
  if (n > 0) dropped_.fetch_add(n, std::memory_order_relaxed);
}

uint64_t Hub::DroppedFrames() const {
  return dropped_.load(std::memory_order_relaxed);
}

size_t Hub::QueuedFrames(uint32_t id) const {
  std::shared_ptr<Client> c;
  clients_.visit(id, [&](const auto& kv) { c = kv.second; });
  if (!c) return 0;
  std::lock_guard lock(c->mu);
  return c->queue.size();
}

}  // namespace vek::ws
