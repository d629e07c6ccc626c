/*
 * Serves MQTT clients from a single I/O thread that owns the sessions, the subscription tree and
 * the retained messages. Start binds the socket and launches the thread; Accept then creates a
 * connection for each client, and the On... methods act on its packets. OnConnect ties a
 * connection to a session, OnSubscribe enters the session's filters in the tree, and Route finds
 * receivers through that tree. OnClosed undoes the tie and may route a will. The public methods of
 * Broker forward to the implementation, and those that look at sessions do so through RunOnIo.
 */
#include "common/mqtt/broker/broker.h"

#include <future>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/mqtt/broker/broker_impl.h"
#include "common/mqtt/broker/topic.h"

namespace vek::mqtt {
namespace {

// Wraps an encoded packet in a shared, immutable string, so that one encoding can be handed to
// many connections.
Bytes Share(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

}  // namespace

Broker::Impl::Impl(std::string host, uint16_t port, BrokerLimits limits,
                   const Clock& clock)
    : host_(std::move(host)), port_(port), limits_(limits), clock_(clock) {}

// Runs `fn` on the I/O thread and blocks until its result is there. Before Start and after Stop no
// such thread runs, so `fn` is called directly. Calling this from the I/O thread of a running
// broker would deadlock, as the thread would wait for a task that only it can run.
template <typename Fn>
auto Broker::Impl::RunOnIo(Fn fn) -> decltype(fn()) {
  if (!started_ || stopped_) return fn();
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  // Capturing the local task by reference works because result.get() below keeps this frame alive
  // until the task has run.
  asio::post(io_, [&task] { task(); });
  return result.get();
}

Status Broker::Impl::Start() {
  if (started_) Panic("mqtt broker started twice");
  if (limits_.max_packet_size == 0 ||
      limits_.max_packet_size > kMaxPacketSizeLimit ||
      limits_.max_receive_bytes == 0) {
    return Errorf(Code::kInvalidConfiguration,
                  "broker limits: max_packet_size {} (want 1..{}), "
                  "max_receive_bytes {} (want > 0)",
                  limits_.max_packet_size, kMaxPacketSizeLimit,
                  limits_.max_receive_bytes);
  }
  if (limits_.low_water_bytes >= limits_.high_water_bytes ||
      limits_.high_water_bytes > limits_.max_queued_bytes) {
    return Errorf(Code::kInvalidConfiguration,
                  "broker limits: want low_water_bytes {} < high_water_bytes "
                  "{} <= max_queued_bytes {}",
                  limits_.low_water_bytes, limits_.high_water_bytes,
                  limits_.max_queued_bytes);
  }
  boost::system::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(host_, ec);
  if (ec) {
    return Error(Code::kInvalidParameter,
                 fmt::format("broker host {:?} is not an IP address", host_),
                 ec.message());
  }
  const asio::ip::tcp::endpoint ep(addr, port_);
  const std::string where = fmt::format("{}:{}", host_, port_);
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure for the error
  // below.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code, so that closing does not overwrite the cause being reported.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return Error(Code::kOperationFailed,
                 fmt::format("cannot listen on {}", where), ec.message());
  }
  // Read back from the socket because port 0 lets the system choose one.
  bound_port_ = acceptor_.local_endpoint().port();
  started_ = true;
  // Queued before the thread starts: io_.run() returns as soon as it has no work, and this pending
  // accept is its first.
  Accept();
  thread_ = std::thread([this] {
    (void)MarkIoThread();
    // A handler that throws must not end the broker: log and serve on.
    while (!RunGuarded("mqtt broker", [this] { io_.run(); })) {
    }
  });
  VLOG_INFO("mqtt broker listening on {}:{}", host_, bound_port_);
  return OkStatus();
}

// Does the teardown on the I/O thread, where the broker's state lives, and returns once that
// thread has ended. Without a successful Start, or on a later call, it does nothing.
void Broker::Impl::Stop() {
  if (!started_ || stopped_) return;
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    accept_backoff_.cancel();
    // Collected first because OnClosed erases from connections_, which could invalidate an
    // iterator over it. The shared pointers also keep the connections alive through the loop.
    std::vector<std::shared_ptr<Connection>> all;
    for (auto& [ptr, conn] : connections_) all.push_back(conn);
    for (auto& conn : all) conn->Close(true, "broker stopping");
    io_.stop();
  });
  thread_.join();
  stopped_ = true;
}

// Keeps one accept pending and calls itself again after each connection. The chain ends when the
// accept is aborted, as happens when Stop closes the acceptor.
void Broker::Impl::Accept() {
  acceptor_.async_accept(
      [this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
          // Typically out of descriptors: back off instead of spinning.
          VLOG_WARN("mqtt broker: accept failed: {}", ec.message());
          accept_backoff_.expires_after(std::chrono::milliseconds(100));
          accept_backoff_.async_wait([this](boost::system::error_code wait_ec) {
            // A cancelled wait arrives with an error, so Stop also ends the chain during a
            // back-off.
            if (!wait_ec) Accept();
          });
          return;
        }
        {
          socket.set_option(asio::ip::tcp::no_delay(true), ec);
          connections_accepted++;
          auto conn = std::make_shared<Connection>(*this, std::move(socket));
          // Keyed by the raw pointer so that OnClosed can find the entry from its argument. It is
          // registered before Start, so that a close from there on finds an entry to erase.
          connections_[conn.get()] = conn;
          conn->Start();
        }
        Accept();
      });
}

std::string Broker::Impl::NewClientId() {
  // Unique within this broker's life; clients with an empty id never resume
  // a session, so nothing needs to be unique beyond that.
  std::string id;
  // The loop skips a number if a client has itself chosen that id, for example "vek-auto-1".
  do {
    id = fmt::format("vek-auto-{}", ++next_client_number_);
  } while (sessions_.count(id) != 0);
  return id;
}

void Broker::Impl::OnConnect(Connection* conn, ConnectPacket&& p) {
  std::string id = std::move(p.client_id);
  if (id.empty()) {
    // An empty id cannot name a session to resume, so it is refused with CONNACK code 2
    // (identifier rejected). The connection closes only after that reply is flushed.
    if (!p.clean_session) {
      conn->Send(Share(EncodeConnack(false, 2)), false);
      conn->CloseAfterFlush();
      return;
    }
    id = NewClientId();
  }
  if (auto it = sessions_.find(id);
      it != sessions_.end() && it->second->conn != nullptr) {
    VLOG_INFO(
        "mqtt: client {} connected again from {}, closing its old connection",
        id, conn->peer());
    it->second->conn->Close(false, "taken over");
  }
  // Looked up afresh, because closing the old connection can end in OnClosed, which erases a clean
  // session and would leave the earlier iterator dangling.
  auto it = sessions_.find(id);
  if (it != sessions_.end() && p.clean_session) {
    // The tree holds raw Session pointers, so each filter must be removed before the session is
    // destroyed.
    for (const auto& [filter, qos] : it->second->filters)
      tree_.Remove(filter, it->second.get());
    sessions_.erase(it);
    it = sessions_.end();
  }
  const bool present = it != sessions_.end();
  if (!present) {
    auto s = std::make_unique<Session>();
    s->client_id = id;
    it = sessions_.emplace(id, std::move(s)).first;
  }
  Session* s = it->second.get();
  s->clean = p.clean_session;
  s->conn = conn;
  conn->set_session(s);
  if (p.has_will)
    conn->set_will(Will{std::move(p.will_topic), std::move(p.will_payload),
                        p.will_retain});
  VLOG_DEBUG(
      "mqtt: client {} connected from {} (level {}, clean {}, keep-alive {})",
      id, conn->peer(), static_cast<int>(p.level), p.clean_session,
      p.keep_alive_sec);
  // The session-present flag exists only from 3.1.1 on, so a 3.1 client that resumes a stored
  // session is still sent false.
  conn->Send(
      Share(EncodeConnack(present && p.level == ProtocolLevel::kV311, 0)),
      false);
}

void Broker::Impl::OnPublish(Connection* conn, const PublishPacket& p) {
  switch (p.qos) {
    case 0:
      Route(p.topic, p.payload, p.retain);
      return;
    case 1:
      Route(p.topic, p.payload, p.retain);
      conn->Send(Share(EncodeAck(PacketType::kPuback, p.packet_id)), false);
      return;
    default:
      // Routed on first receipt; a resend of the same id before PUBREL is a
      // duplicate and only acknowledged again.
      if (conn->session()->pending_qos2.insert(p.packet_id).second) {
        Route(p.topic, p.payload, p.retain);
      }
      conn->Send(Share(EncodeAck(PacketType::kPubrec, p.packet_id)), false);
  }
}

// Updates the retained store first, then delivers to the sessions whose filters match. A retained
// message with an empty payload deletes the stored one for its topic, but is still delivered to
// current subscribers.
void Broker::Impl::Route(std::string_view topic, std::string_view payload,
                         bool retain) {
  messages_routed++;
  if (retain) {
    if (payload.empty()) {
      if (auto it = retained_.find(topic); it != retained_.end())
        retained_.erase(it);
    } else {
      retained_.insert_or_assign(std::string(topic), std::string(payload));
    }
  }
  // Swapped out so that a delivery that re-enters Route cannot disturb it.
  std::vector<Session*> matches;
  matches.swap(match_scratch_);
  matches.clear();
  tree_.Match(topic, &matches);
  if (!matches.empty()) {
    // Every delivery is QoS 0 with retain off, so all subscribers share one
    // encoded packet.
    const Bytes packet = Share(EncodePublish(topic, payload, false));
    for (Session* s : matches) {
      // A stored session without a connection is passed over; the message is not kept for it.
      if (s->conn != nullptr) s->conn->Send(packet, true);
    }
  }
  // Emptied but handed back with its capacity, so that the next call can reuse the allocation.
  matches.clear();
  match_scratch_.swap(matches);
}

// Answers each entry in order, then sends the retained messages that match the accepted filters.
// `codes` stays parallel to `p.entries`, which the second loop relies on to skip the refused ones
// (0x80).
void Broker::Impl::OnSubscribe(Connection* conn, const SubscribePacket& p) {
  Session* s = conn->session();
  std::vector<uint8_t> codes;
  codes.reserve(p.entries.size());
  for (const auto& e : p.entries) {
    if (!IsValidTopicFilter(e.filter)) {
      codes.push_back(0x80);
      continue;
    }
    s->filters[e.filter] = 0;
    tree_.Add(e.filter, s);
    codes.push_back(0);
  }
  conn->Send(Share(EncodeSuback(p.packet_id, codes)), false);
  // Overlapping filters in one packet yield a retained message once: with "a/#" and "a/b", topic
  // "a/b" is sent for the first and skipped for the second.
  std::set<std::string_view> sent;
  for (size_t i = 0; i < p.entries.size(); ++i) {
    if (codes[i] != 0) continue;
    for (const auto& [topic, payload] : retained_) {
      if (!TopicMatches(p.entries[i].filter, topic) ||
          !sent.insert(topic).second)
        continue;
      conn->Send(Share(EncodePublish(topic, payload, true)), true);
    }
  }
}

void Broker::Impl::OnUnsubscribe(Connection* conn, const UnsubscribePacket& p) {
  Session* s = conn->session();
  for (const auto& f : p.filters) {
    // Only filters the session really holds are taken out of the tree; unknown ones are ignored,
    // and the packet is acknowledged either way.
    if (s->filters.erase(f) > 0) tree_.Remove(f, s);
  }
  conn->Send(Share(EncodeAck(PacketType::kUnsuback, p.packet_id)), false);
}

void Broker::Impl::OnClosed(Connection* conn, std::optional<Will> will) {
  Session* s = conn->session();
  // After a takeover the session may already belong to a newer connection, which a late close of
  // the old one must not detach.
  if (s != nullptr && s->conn == conn) {
    s->conn = nullptr;
    if (s->clean) {
      for (const auto& [filter, qos] : s->filters) tree_.Remove(filter, s);
      sessions_.erase(s->client_id);
    }
  }
  conn->set_session(nullptr);
  // This may release the last reference, so `conn` must not be used afterwards.
  connections_.erase(conn);
  // Routed last, when the closing client is already detached and so cannot receive its own will.
  if (will) Route(will->topic, will->payload, will->retain);
}

bool Broker::Impl::ReserveReceive(size_t bytes) {
  const size_t now = receive_buffered.load(std::memory_order_relaxed);
  // Compared by subtraction so that a huge `bytes` cannot overflow a sum. With a limit of 100 and
  // 90 in use, 10 is accepted and 11 refused; the std::min keeps the difference from wrapping
  // below zero.
  if (bytes >
      limits_.max_receive_bytes - std::min(now, limits_.max_receive_bytes))
    return false;
  // A separate load and store are enough because only the I/O thread changes the value; it is
  // atomic so that Stats can read it from another thread.
  receive_buffered.store(now + bytes, std::memory_order_relaxed);
  return true;
}

// Must be given no more than was reserved, or the unsigned total wraps around.
void Broker::Impl::ReleaseReceive(size_t bytes) {
  receive_buffered.store(
      receive_buffered.load(std::memory_order_relaxed) - bytes,
      std::memory_order_relaxed);
}

Broker::Broker(std::string host, uint16_t port, BrokerLimits limits,
               const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(host), port, limits, clock)) {}

// The I/O thread uses the implementation, so it has to be joined before impl_ is destroyed.
Broker::~Broker() { Stop(); }

Status Broker::Start() { return impl_->Start(); }
uint16_t Broker::port() const { return impl_->port(); }
void Broker::Stop() { impl_->Stop(); }

std::vector<std::string> Broker::ConnectedClientIds() {
  return impl_->RunOnIo([this] {
    std::vector<std::string> ids;
    for (const auto& [id, s] : impl_->sessions_) {
      if (s->conn != nullptr) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  });
}

bool Broker::HasSession(const std::string& client_id) {
  return impl_->RunOnIo([&] { return impl_->sessions_.count(client_id) != 0; });
}

std::vector<std::string> Broker::Filters(const std::string& client_id) {
  return impl_->RunOnIo([&] {
    std::vector<std::string> out;
    auto it = impl_->sessions_.find(client_id);
    if (it == impl_->sessions_.end()) return out;
    for (const auto& [filter, qos] : it->second->filters) out.push_back(filter);
    return out;
  });
}

// Reads the atomics directly, without waiting for the I/O thread, so the numbers may come from
// slightly different moments. The values are matched by position and must follow the field order
// of BrokerStats.
BrokerStats Broker::Stats() {
  return BrokerStats{
      impl_->connections_accepted.load(), impl_->protocol_errors.load(),
      impl_->keep_alive_expired.load(),   impl_->messages_dropped.load(),
      impl_->messages_routed.load(),      impl_->receive_budget_closed.load(),
      impl_->receive_buffered.load(),     impl_->slow_closed.load(),
      impl_->reads_paused.load(),         impl_->queued_bytes.load()};
}

}  // namespace vek::mqtt
