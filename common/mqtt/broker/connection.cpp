#include <algorithm>
#include <cstring>

#include "common/core/log.h"
#include "common/mqtt/broker/broker_impl.h"

namespace vek::mqtt {
namespace {

// The receive buffer starts small and grows as bytes arrive, never to the
// size a packet merely declares. After a large packet it shrinks back, so
// idle connections do not keep what their largest packet needed.
constexpr size_t kInitialBuffer = 16 * 1024;
constexpr size_t kShrinkAbove = 64 * 1024;
// Bytes taken by one read and given to one write: the single I/O thread
// turns between connections often enough that reading and writing keep
// pace. Packets smaller than the write budget are gathered into one
// contiguous buffer; a larger one is written alone, without a copy.
constexpr size_t kMaxReadBytes = 64 * 1024;
constexpr size_t kWriteBudget = 64 * 1024;

Bytes Share(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

}  // namespace

Connection::Connection(Broker::Impl& broker, asio::ip::tcp::socket socket)
    : broker_(broker),
      socket_(std::move(socket)),
      timer_(socket_.get_executor(), broker.clock()),
      stall_timer_(socket_.get_executor(), broker.clock()) {
  boost::system::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  peer_ = ec ? std::string("unknown peer")
             : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void Connection::Start() {
  if (!ResizeBuffer(kInitialBuffer)) return;
  last_packet_ = broker_.clock().MonotonicNow();
  ArmTimer();
  ReadMore();
}

void Connection::ArmTimer() {
  Clock::Monotonic deadline;
  if (!connected_) {
    deadline = last_packet_ + broker_.limits().connect_timeout;
  } else if (keep_alive_sec_ > 0) {
    // The client may stay silent for one and a half keep-alive periods.
    deadline = last_packet_ + std::chrono::milliseconds(keep_alive_sec_ * 1500);
  } else {
    timer_.Cancel();
    return;
  }
  timer_.AsyncWaitUntil(deadline, [self = shared_from_this()](
                                      boost::system::error_code ec) {
    if (ec || self->closed_) return;
    const auto now = self->broker_.clock().MonotonicNow();
    if (self->blocked_on_ > 0) {
      // Not being read is the broker's doing, not the client's silence.
      self->last_packet_ = now;
    } else if (!self->connected_) {
      if (now >= self->last_packet_ + self->broker_.limits().connect_timeout) {
        self->broker_.protocol_errors++;
        self->Close(true, "no CONNECT in time");
        return;
      }
    } else if (now >= self->last_packet_ + std::chrono::milliseconds(
                                               self->keep_alive_sec_ * 1500)) {
      self->broker_.keep_alive_expired++;
      VLOG_INFO("mqtt: client {} ({}) silent past its keep-alive, closing",
                self->session_ ? self->session_->client_id : "", self->peer_);
      self->Close(false, "keep-alive expired");
      return;
    }
    self->ArmTimer();
  });
}

bool Connection::ResizeBuffer(size_t size) {
  if (closed_) return false;
  if (size > in_.size()) {
    if (!broker_.ReserveReceive(size - in_.size())) {
      broker_.receive_budget_closed++;
      VLOG_WARN(
          "mqtt: closing client {} ({}): the receive buffers of all "
          "connections would exceed {} bytes",
          session_ ? session_->client_id : "", peer_,
          broker_.limits().max_receive_bytes);
      Close(false, "receive budget exceeded");
      return false;
    }
    in_.resize(size);
    return true;
  }
  broker_.ReleaseReceive(in_.size() - size);
  in_.resize(size);
  in_.shrink_to_fit();
  return true;
}

void Connection::ReadMore() {
  if (in_end_ == in_.size()) {
    // Doubling keeps the number of reads of a large packet logarithmic,
    // while the packet being read caps it: the buffer is never more than
    // twice what has arrived.
    size_t size = in_.size() * 2;
    if (need_ > in_.size()) size = std::min(size, need_);
    if (!ResizeBuffer(size)) return;
  }
  socket_.async_read_some(
      asio::buffer(in_.data() + in_end_,
                   std::min(in_.size() - in_end_, kMaxReadBytes)),
      [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        self->OnRead(ec, n);
      });
}

void Connection::OnRead(boost::system::error_code ec, size_t n) {
  if (closed_) return;
  if (ec) {
    Close(false, ec == asio::error::eof ? "peer closed" : ec.message());
    return;
  }
  in_end_ += n;
  // Any bytes count as life once connected, so a long upload is not cut off
  // by the keep-alive; before CONNECT only a whole packet does, so a peer
  // trickling bytes cannot hold a connection open.
  if (connected_) last_packet_ = broker_.clock().MonotonicNow();
  if (!ProcessBuffer()) return;
  if (blocked_on_ > 0) {
    read_paused_ = true;
    return;
  }
  ReadMore();
}

void Connection::Resume() {
  if (closed_ || blocked_on_ > 0 || !read_paused_) return;
  read_paused_ = false;
  if (connected_) last_packet_ = broker_.clock().MonotonicNow();
  if (!ProcessBuffer()) return;
  if (blocked_on_ > 0) {
    read_paused_ = true;
    return;
  }
  ReadMore();
}

bool Connection::ProcessBuffer() {
  // A packet whose recipients' queues filled up holds back the rest.
  while (!closed_ && !close_after_flush_ && blocked_on_ == 0) {
    const std::span<const uint8_t> avail(in_.data() + in_begin_,
                                         in_end_ - in_begin_);
    FixedHeader h;
    const HeaderStatus st = ParseFixedHeader(avail, &h);
    if (st == HeaderStatus::kIncomplete) break;
    if (st == HeaderStatus::kMalformed) {
      ProtocolError(
          Error(Code::kInvalidRequest, "malformed packet: remaining length"));
      return false;
    }
    // Both checks use the header alone, before a byte of the body is
    // buffered: a peer cannot make the broker reserve what it only declares.
    if (!connected_ &&
        static_cast<PacketType>(h.type) != PacketType::kConnect) {
      ProtocolError(
          Error(Code::kInvalidRequest, "first packet is not CONNECT"));
      return false;
    }
    const uint32_t limit =
        connected_
            ? broker_.limits().max_packet_size
            : std::min(kMaxConnectSize, broker_.limits().max_packet_size);
    if (h.remaining_length > limit) {
      ProtocolError(Errorf(
          Code::kInvalidRequest, "{} of {} bytes exceeds the limit of {}",
          connected_ ? "packet" : "CONNECT", h.remaining_length, limit));
      return false;
    }
    const size_t total = h.header_size + size_t{h.remaining_length};
    if (avail.size() < total) {
      need_ = total;
      if (in_.size() - in_begin_ < total && in_begin_ > 0) {
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
      }
      break;
    }
    need_ = 0;
    last_packet_ = broker_.clock().MonotonicNow();
    Connection* const outer = broker_.handling();
    broker_.set_handling(this);
    HandlePacket(h, avail.subspan(h.header_size, h.remaining_length));
    broker_.set_handling(outer);
    in_begin_ += total;
  }
  if (closed_ || close_after_flush_) return false;
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
    if (in_.size() > kShrinkAbove) (void)ResizeBuffer(kInitialBuffer);
  } else if (in_begin_ > 0 && in_.size() - in_end_ < 1024) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return true;
}

void Connection::ProtocolError(const Error& e) {
  broker_.protocol_errors++;
  VLOG_WARN("mqtt: closing client {} ({}): {}",
            session_ ? session_->client_id : "", peer_, e.ToString());
  Close(false, e.message);
}

void Connection::HandlePacket(const FixedHeader& h,
                              std::span<const uint8_t> body) {
  const auto type = static_cast<PacketType>(h.type);
  if (Status s = CheckFixedFlags(h); !s) {
    ProtocolError(s.error());
    return;
  }
  switch (type) {
    case PacketType::kConnect: {
      if (connected_) {
        ProtocolError(Error(Code::kInvalidRequest, "second CONNECT"));
        return;
      }
      Result<ConnectPacket> p = ParseConnect(body);
      if (!p && p.error().code == Code::kNotSupported) {
        VLOG_INFO("mqtt: refusing {}: {}", peer_, p.error().message);
        Send(Share(EncodeConnack(false, 1)), false);
        CloseAfterFlush();
        return;
      }
      if (!p) {
        ProtocolError(p.error());
        return;
      }
      connected_ = true;
      keep_alive_sec_ = p->keep_alive_sec;
      broker_.OnConnect(this, std::move(*p));
      if (!closed_ && !close_after_flush_) ArmTimer();
      return;
    }
    case PacketType::kPublish: {
      Result<PublishPacket> p = ParsePublish(h.flags, body);
      if (!p) {
        ProtocolError(p.error());
        return;
      }
      broker_.OnPublish(this, *p);
      return;
    }
    case PacketType::kPubrel: {
      Result<uint16_t> id = ParseAckId(body);
      if (!id) {
        ProtocolError(id.error());
        return;
      }
      session_->pending_qos2.erase(*id);
      Send(Share(EncodeAck(PacketType::kPubcomp, *id)), false);
      return;
    }
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubcomp: {
      // Every delivery is QoS 0, so there is nothing to acknowledge; the
      // packet is still checked for shape.
      if (Result<uint16_t> id = ParseAckId(body); !id)
        ProtocolError(id.error());
      return;
    }
    case PacketType::kSubscribe: {
      Result<SubscribePacket> p = ParseSubscribe(body);
      if (!p) {
        ProtocolError(p.error());
        return;
      }
      broker_.OnSubscribe(this, *p);
      return;
    }
    case PacketType::kUnsubscribe: {
      Result<UnsubscribePacket> p = ParseUnsubscribe(body);
      if (!p) {
        ProtocolError(p.error());
        return;
      }
      broker_.OnUnsubscribe(this, *p);
      return;
    }
    case PacketType::kPingreq:
      if (!body.empty()) {
        ProtocolError(Error(Code::kInvalidRequest,
                            "malformed packet: PINGREQ with a body"));
        return;
      }
      Send(Share(EncodePingresp()), false);
      return;
    case PacketType::kDisconnect:
      if (!body.empty()) {
        ProtocolError(Error(Code::kInvalidRequest,
                            "malformed packet: DISCONNECT with a body"));
        return;
      }
      Close(true, "disconnect");
      return;
    default:
      ProtocolError(Errorf(Code::kInvalidRequest,
                           "packet type {} not accepted from a client",
                           h.type));
  }
}

bool Connection::Send(Bytes packet, bool droppable) {
  if (closed_) return false;
  const BrokerLimits& limits = broker_.limits();
  const size_t size = packet->size();
  if (over_cap_ ||
      (out_bytes_ > 0 && out_bytes_ + size > limits.max_queued_bytes)) {
    if (droppable) broker_.messages_dropped++;
    if (!over_cap_) {
      // Closed on the next turn, not here: the caller may be routing to a
      // list of sessions that closing (and its will) would change.
      over_cap_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (!self->closed_) self->CloseSlow("output queue over its cap");
      });
    }
    return false;
  }
  out_bytes_ += size;
  broker_.queued_bytes.fetch_add(size, std::memory_order_relaxed);
  out_.push_back(Queued{std::move(packet), droppable});
  if (out_bytes_ > limits.high_water_bytes) {
    if (!stalled_) {
      stalled_ = true;
      stall_timer_.AsyncWaitFor(
          limits.stall_grace,
          [self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed_ || !self->stalled_) return;
            self->CloseSlow("not reading its output");
          });
    }
    if (Connection* reader = broker_.handling(); reader != nullptr)
      AddWaiter(reader);
  }
  if (writing_count_ == 0) StartWrite();
  return true;
}

void Connection::AddWaiter(Connection* reader) {
  if (reader->closed_) return;
  for (const auto& w : waiters_) {
    if (w.get() == reader) return;
  }
  waiters_.push_back(reader->shared_from_this());
  if (reader->blocked_on_++ == 0) broker_.reads_paused++;
}

void Connection::ReleaseWaiters() {
  std::vector<std::shared_ptr<Connection>> waiters;
  waiters.swap(waiters_);
  for (auto& w : waiters) {
    if (--w->blocked_on_ > 0) continue;
    broker_.reads_paused--;
    // Posted: the reader may route into this very queue.
    asio::post(w->socket_.get_executor(), [w] { w->Resume(); });
  }
}

void Connection::CloseSlow(std::string_view why) {
  uint64_t lost = 0;
  for (const Queued& q : out_) lost += q.droppable ? 1 : 0;
  broker_.messages_dropped += lost;
  broker_.slow_closed++;
  VLOG_WARN(
      "mqtt: closing client {} ({}): {} ({} bytes unsent, {} message(s) "
      "lost)",
      session_ ? session_->client_id : "", peer_, why, out_bytes_, lost);
  Close(false, why);
}

void Connection::StartWrite() {
  const Bytes& front = out_.front().bytes;
  size_t n = 1;
  asio::const_buffer buf;
  if (front->size() >= kWriteBudget) {
    buf = asio::buffer(*front);
  } else {
    write_buf_.assign(*front);
    while (n < out_.size() &&
           write_buf_.size() + out_[n].bytes->size() <= kWriteBudget) {
      write_buf_.append(*out_[n].bytes);
      ++n;
    }
    buf = asio::buffer(write_buf_);
  }
  writing_count_ = n;
  asio::async_write(
      socket_, buf,
      [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (self->closed_) return;
        if (ec) {
          self->Close(false, ec.message());
          return;
        }
        self->OnWritten();
      });
}

void Connection::OnWritten() {
  size_t written = 0;
  for (size_t i = 0; i < writing_count_; ++i) {
    written += out_.front().bytes->size();
    out_.pop_front();
  }
  out_bytes_ -= written;
  broker_.queued_bytes.fetch_sub(written, std::memory_order_relaxed);
  writing_count_ = 0;
  if (stalled_ && out_bytes_ < broker_.limits().low_water_bytes) {
    stalled_ = false;
    stall_timer_.Cancel();
    ReleaseWaiters();
  }
  if (!out_.empty()) {
    StartWrite();
    return;
  }
  if (write_buf_.capacity() > kShrinkAbove / 4) std::string().swap(write_buf_);
  if (close_after_flush_) Close(true, "refused");
}

void Connection::CloseAfterFlush() {
  close_after_flush_ = true;
  if (writing_count_ == 0 && out_.empty()) Close(true, "refused");
}

void Connection::Close(bool discard_will, std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();
  VLOG_DEBUG("mqtt: connection {} closed: {}", peer_, reason);
  timer_.Cancel();
  stall_timer_.Cancel();
  stalled_ = false;
  broker_.queued_bytes.fetch_sub(out_bytes_, std::memory_order_relaxed);
  out_bytes_ = 0;
  // Whoever waited for this queue is read again.
  ReleaseWaiters();
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // A pending read may still point into the buffer, so it lives as long as
  // the connection object; its share of the budget is given back now.
  broker_.ReleaseReceive(in_.size());
  std::optional<Will> will;
  if (!discard_will) will = std::move(will_);
  will_.reset();
  broker_.OnClosed(this, std::move(will));
}

}  // namespace vek::mqtt
