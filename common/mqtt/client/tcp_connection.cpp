/*
 * Runs one MQTT client connection over a socket, from sending CONNECT to the reason it ended.
 * Serve loops: it takes the bytes callers queued, sends what the socket accepts, completes
 * finished requests, then sleeps in poll until the socket, the wake descriptor or a timer needs
 * it. Incoming bytes gather in one buffer that is cut into packets, whose handlers append replies
 * to the write buffer or record results for the next pass. Running byte totals tell when a queued
 * QoS 0 publish has been written. The client's mutex is held just for short exchanges of shared
 * state, not while sending or completing.
 */
#include "common/mqtt/client/tcp_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/core/log.h"
#include "common/mqtt/broker/topic.h"

namespace vek::mqtt::detail {
namespace {

constexpr uint8_t kSubscribeRefused = 0x80;

}  // namespace

TcpClient::Ended TcpClient::Connection::Serve(
    Steady::time_point connect_deadline) {
  Ended ended;
  // CONNECT is appended before the first TakeQueued, so it precedes whatever callers have queued.
  // Its keep-alive field is 16 bits wide: a setting of 70000 goes out as 65535.
  Append(EncodeConnect(c_.settings_.client_id, c_.settings_.clean_session,
                       static_cast<uint16_t>(std::min<int64_t>(
                           c_.settings_.keep_alive.count(), 65535))));
  const auto keep_alive =
      std::chrono::duration_cast<Steady::duration>(c_.settings_.keep_alive);
  const auto ping_timeout =
      std::chrono::duration_cast<Steady::duration>(c_.settings_.ping_timeout);
  std::string why;
  for (;;) {
    const bool closing = TakeQueued();
    if (closing) {
      // DISCONNECT went into the queue with Close; what fits now is all
      // that is sent.
      std::string ignored;
      (void)Flush(&ignored);
      // A successful Flush has moved the fully sent publishes to ok_, so just the unsent rest
      // fails here and CompleteAnswered reports the others as done.
      FailWritten(Error(Code::kOperationFailed, "mqtt client closed"));
      CompleteAnswered();
      ended.closed = true;
      ended.was_up = up_;
      return ended;
    }
    if (!Flush(&why)) break;
    // Results recorded by the last ReadAndHandle are completed here, after the replies it appended
    // had their chance to go out.
    CompleteAnswered();

    const auto now = Steady::now();
    Steady::time_point deadline;
    // One timer applies at a time: the CONNACK deadline until the broker accepts, then the
    // PINGRESP deadline while a ping is out, else the moment the next ping is due. With a
    // keep-alive of 60 s and the last write at second 100, PINGREQ is due at 160; with a ping
    // time-out of 10 s the connection ends at 170 unless PINGRESP came.
    if (!up_) {
      if (now >= connect_deadline) {
        why = "no connection acknowledgement in time";
        break;
      }
      deadline = connect_deadline;
    } else if (ping_out_) {
      if (now - ping_sent_ >= ping_timeout) {
        why = "no keep-alive answer in time";
        break;
      }
      deadline = ping_sent_ + ping_timeout;
    } else if (keep_alive.count() > 0) {
      if (now - last_write_ >= keep_alive) {
        Append(EncodePingreq());
        ping_out_ = true;
        ping_sent_ = now;
        // Back to the top, so that Flush sends the ping before poll sleeps.
        continue;
      }
      deadline = last_write_ + keep_alive;
    } else {
      // With keep-alive off no timer is running; the 60 s just bound the sleep.
      deadline = now + std::chrono::seconds(60);
    }
    // POLLOUT is asked for only while unsent bytes remain. An idle socket is normally writable, so
    // poll would return at once and the loop would spin.
    pollfd fds[2] = {
        {fd_, static_cast<short>(POLLIN | (wpos_ < wbuf_.size() ? POLLOUT : 0)),
         0},
        {c_.wake_fd_, POLLIN, 0},
    };
    const int n = ::poll(fds, 2, PollMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      why = SystemError("poll", errno);
      break;
    }
    // The wake is consumed before the next TakeQueued, so one that arrives later ends the next
    // poll at once and its bytes are not left waiting.
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(c_.wake_fd_, &count, sizeof count);
    }
    // A hang-up or error also goes to recv, which returns the remaining data or the reason.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!ReadAndHandle(&why)) break;
    }
  }
  // Lost, or never accepted.
  FailWritten(Error(Code::kOperationFailed,
                    up_ ? "mqtt connection lost" : "mqtt connect failed", why));
  CompleteAnswered();
  ended.was_up = up_;
  ended.cause = why;
  return ended;
}

bool TcpClient::Connection::TakeQueued() {
  std::string taken;
  std::vector<Written> written;
  bool closing;
  {
    // Taking the bytes, their end marks and closed_ under one lock keeps them consistent, and
    // swapping keeps that lock short.
    std::lock_guard lock(c_.mu_);
    closing = c_.closed_;
    taken.swap(c_.out_);
    written.swap(c_.out_written_);
  }
  if (taken.empty()) return closing;
  // The ends in out_written_ count from the start of the taken bytes, those in written_waiters_
  // from the start of the connection. If 100 bytes were appended before, an end of 30 becomes 130,
  // and that publish is done once written_ reaches 130.
  const uint64_t base = appended_;
  wbuf_ += taken;
  appended_ += taken.size();
  for (auto& w : written) {
    written_waiters_.push_back({base + w.end, std::move(w.completion)});
  }
  return closing;
}

bool TcpClient::Connection::Flush(std::string* why) {
  while (wpos_ < wbuf_.size()) {
    // MSG_DONTWAIT keeps a full socket buffer from blocking the connection thread; MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd_, wbuf_.data() + wpos_, wbuf_.size() - wpos_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      *why = SystemError("send", errno);
      return false;
    }
    wpos_ += static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
    last_write_ = Steady::now();
  }
  c_.backlog_.store(wbuf_.size() - wpos_, std::memory_order_relaxed);
  // A partly sent buffer is compacted only when more than half of it is sent, so the erase moves
  // fewer bytes than it removes.
  if (wpos_ == wbuf_.size()) {
    wbuf_.clear();
    wpos_ = 0;
  } else if (wpos_ > kReadChunk && wpos_ * 2 > wbuf_.size()) {
    wbuf_.erase(0, wpos_);
    wpos_ = 0;
  }
  // Waiters stand in order of their ends, so the first one not reached ends the search.
  while (!written_waiters_.empty() &&
         written_waiters_.front().end <= written_) {
    ok_.push_back(std::move(written_waiters_.front().completion));
    written_waiters_.pop_front();
  }
  return true;
}

bool TcpClient::Connection::ReadAndHandle(std::string* why) {
  // Room for one more chunk after what is buffered.
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  // Unhandled bytes lie from in_begin_ to in_end_. Moving them to the front comes first, and the
  // buffer grows only if that leaves too little room.
  if (in_.size() - in_end_ < kReadChunk) {
    if (in_begin_ > 0) {
      std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    if (in_.size() - in_end_ < kReadChunk) in_.resize(in_end_ + kReadChunk);
  }
  const ssize_t n = ::recv(fd_, in_.data() + in_end_, in_.size() - in_end_, 0);
  if (n == 0) {
    *why = "connection closed by the broker";
    return false;
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
    *why = SystemError("recv", errno);
    return false;
  }
  in_end_ += static_cast<size_t>(n);
  // One recv may bring several packets or part of one. Each turn handles one complete packet; a
  // partial one stays at in_begin_ for the next read.
  for (;;) {
    const std::span<const uint8_t> data(in_.data() + in_begin_,
                                        in_end_ - in_begin_);
    FixedHeader h;
    const HeaderStatus hs = ParseFixedHeader(data, &h);
    if (hs == HeaderStatus::kMalformed) {
      *why = "malformed packet length from the broker";
      return false;
    }
    if (hs == HeaderStatus::kIncomplete) break;
    // Checked before the buffer is sized from this length, so an announced length cannot make it
    // grow without bound.
    if (h.remaining_length > kMaxIncomingPacket) {
      *why = fmt::format("packet of {} bytes from the broker is too large",
                         h.remaining_length);
      return false;
    }
    const size_t total = h.header_size + size_t{h.remaining_length};
    if (data.size() < total) {
      // The rest of a large packet: make room for all of it at once.
      if (in_.size() - in_begin_ < total + kReadChunk) {
        std::memmove(in_.data(), in_.data() + in_begin_, data.size());
        in_end_ = data.size();
        in_begin_ = 0;
        in_.resize(std::max(in_.size(), total + kReadChunk));
      }
      break;
    }
    if (!Handle(h, data.subspan(h.header_size, h.remaining_length), why)) {
      return false;
    }
    in_begin_ += total;
  }
  // A burst that needed a large buffer does not keep it.
  if (in_begin_ == in_end_ && in_.size() > 4 * kReadChunk) {
    in_.clear();
    in_.shrink_to_fit();
    in_begin_ = in_end_ = 0;
  }
  return true;
}

bool TcpClient::Connection::Handle(const FixedHeader& h,
                                   std::span<const uint8_t> body,
                                   std::string* why) {
  const auto type = static_cast<PacketType>(h.type);
  if (!up_ && type != PacketType::kConnack) {
    *why = fmt::format("packet type {} before the connection acknowledgement",
                       h.type);
    return false;
  }
  // PUBLISH carries its QoS in the flag bits, so ParsePublish gets them instead of this check.
  if (type != PacketType::kPublish) {
    if (Status st = CheckFixedFlags(h); !st) {
      *why = st.error().message;
      return false;
    }
  }
  switch (type) {
    case PacketType::kConnack: {
      if (up_) {
        *why = "second connection acknowledgement";
        return false;
      }
      auto ack = ParseConnack(body);
      if (!ack) {
        *why = ack.error().message;
        return false;
      }
      if (ack->return_code != 0) {
        *why = fmt::format("connection refused by the broker (code {})",
                           ack->return_code);
        return false;
      }
      Up();
      return true;
    }
    case PacketType::kPublish: {
      auto p = ParsePublish(h.flags, body);
      if (!p) {
        *why = p.error().message;
        return false;
      }
      OnPublish(*p);
      return true;
    }
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback: {
      auto id = ParseAckId(body);
      if (!id) {
        *why = id.error().message;
        return false;
      }
      if (type == PacketType::kPubrec) {
        // The broker has the message; release it. The request stays
        // pending until PUBCOMP.
        Append(EncodeAck(PacketType::kPubrel, *id));
      } else if (type == PacketType::kPubrel) {
        // PUBREL ends the exchange for this id, so a later PUBLISH that reuses it counts as new.
        // PUBCOMP goes out whether or not the id was known.
        qos2_received_.erase(*id);
        Append(EncodeAck(PacketType::kPubcomp, *id));
      } else {
        Answer(*id, OkStatus());
      }
      return true;
    }
    case PacketType::kSuback: {
      auto ack = ParseSuback(body);
      if (!ack) {
        *why = ack.error().message;
        return false;
      }
      // A subscription the broker refused still completes at the protocol
      // level.
      if (ack->return_codes.front() == kSubscribeRefused) {
        Answer(ack->packet_id,
               Error(Code::kOperationFailed,
                     "mqtt subscription refused by the broker"));
      } else {
        Answer(ack->packet_id, OkStatus());
      }
      return true;
    }
    case PacketType::kPingresp:
      ping_out_ = false;
      return true;
    default:
      *why = fmt::format("unexpected packet type {} from the broker", h.type);
      return false;
  }
}

void TcpClient::Connection::OnPublish(const PublishPacket& p) {
  if (p.qos == 1) {
    Append(EncodeAck(PacketType::kPuback, p.packet_id));
  } else if (p.qos == 2) {
    // If id 7 arrives twice before its PUBREL, both copies get a PUBREC but just the first goes on
    // to delivery.
    Append(EncodeAck(PacketType::kPubrec, p.packet_id));
    // A repeat of a message not yet released was delivered already.
    if (!qos2_received_.insert(p.packet_id).second) return;
  }
  TcpClient* self = &c_;
  // The task owns copies of topic and payload, so it does not depend on the read buffer, which is
  // reused.
  const bool queued = c_.delivery_.Push(
      [self, t = std::string(p.topic), payload = std::string(p.payload)] {
        self->routes_.Deliver(t, payload);
      },
      true);
  if (!queued) {
    const uint64_t n = c_.delivery_.Dropped();
    // Logs the first drop and then totals such as 1000 and 2000, so a lasting overload does not
    // flood the log.
    if (n == 1 || n % 1000 == 0) {
      VLOG_WARN(
          "mqtt client {}: delivery queue full, {} messages dropped so far",
          c_.name_, n);
    }
  }
}

void TcpClient::Connection::Answer(uint16_t id, Status st) {
  std::shared_ptr<Completion> c;
  {
    // Removing the entry under the lock means a repeated acknowledgement finds nothing to
    // complete. The result waits in answered_, so the completion runs without the mutex held.
    std::lock_guard lock(c_.mu_);
    auto it = c_.pending_.find(id);
    if (it == c_.pending_.end()) return;  // timed out, or not ours
    c = std::move(it->second);
    c_.pending_.erase(it);
  }
  answered_.emplace_back(std::move(c), std::move(st));
}

void TcpClient::Connection::Up() {
  up_ = true;
  qos2_received_.clear();
  {
    std::lock_guard lock(c_.mu_);
    c_.up_ = true;
  }
  // Both client flags are set before OnConnect is queued, so the callback finds the client already
  // up.
  c_.connected_ = true;
  TcpClient* self = &c_;
  c_.delivery_.Push(
      [self] {
        if (!self->config_.OnConnect) return;
        Client c = ClientFactory::Wrap(self->shared_from_this());
        self->config_.OnConnect(c);
      },
      false);
}

void TcpClient::Connection::CompleteAnswered() {
  // Both groups pass true for answered, even a refused subscription, which carries an error
  // status; FailWritten passes false.
  Complete(ok_, OkStatus(), true);
  for (auto& [comp, st] : answered_) comp->Complete(st, true);
  answered_.clear();
}

void TcpClient::Connection::FailWritten(const Status& st) {
  for (auto& w : written_waiters_) w.completion->Complete(st, false);
  written_waiters_.clear();
}

}  // namespace vek::mqtt::detail
