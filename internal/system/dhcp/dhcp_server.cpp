/*
 * Answers DHCP requests on one interface and falls silent while another server is seen there.
 * Datagrams pass from the serving loop through Parse and Handle, which leases from the pool, and
 * back out of the same socket. The detection loop probes only while started_ says a serving socket
 * is open, and steers Handle through fail_over_. The loops sleep in Wait or in a timed Receive,
 * and Stop ends them by setting stop_, waking the waiters and closing the serving socket.
 */
#include "internal/system/dhcp/dhcp_server.h"

#include <fmt/format.h>

#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek::dhcp {
namespace {

constexpr size_t kMaxDatagram = 1500;

// The size test keeps the subtraction from wrapping. An empty suffix matches everything, which is
// why New tests for an empty address first.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// Adds delta to the last byte modulo 256 and never carries into the upper bytes: x.x.x.254 plus 2
// gives x.x.x.0.
uint32_t WithLastByte(uint32_t ip, int delta) {
  return (ip & 0xffffff00u) |
         (static_cast<uint32_t>((ip & 0xff) + delta) & 0xffu);
}

}  // namespace

// The order of the tests matters. A relay gets even a NAK, on the server port, and a NAK goes to
// broadcast even if the client filled in ciaddr.
std::pair<uint32_t, uint16_t> ReplyDestination(const Message& request,
                                               MessageType reply_type) {
  if (request.giaddr != 0) return {request.giaddr, kServerPort};
  if (reply_type == MessageType::kNak) return {kBroadcast, kClientPort};
  if (request.ciaddr != 0) return {request.ciaddr, kClientPort};
  return {kBroadcast, kClientPort};
}

Result<std::unique_ptr<DhcpServer>> DhcpServer::New(std::string_view address,
                                                    Network& network,
                                                    const Clock& clock,
                                                    Timings timings) {
  auto list = network.Interfaces();
  if (!list) return list.error();
  std::vector<std::string> shown;
  for (const auto& a : *list)
    shown.push_back(
        fmt::format("{}({}/{})", a.name, IpToString(a.ip), IpToString(a.mask)));
  VLOG_INFO("Found interfaces [{}]", fmt::join(shown, " "));

  const InterfaceAddress* chosen = nullptr;
  if (!address.empty()) {
    for (const auto& a : *list) {
      std::string text = IpToString(a.ip);
      // The first match in list order wins, so a short suffix such as "1" may fit several
      // interfaces. Entries without a mask are skipped, as they give no network to lease from.
      if (a.mask != 0 && (text == address || EndsWith(text, address))) {
        chosen = &a;
        break;
      }
    }
  }
  if (!chosen)
    return Error(Code::kInvalidConfiguration, "must set dhcp server address");

  const uint32_t net = chosen->ip & chosen->mask;
  const uint32_t bcast = net | ~chosen->mask;
  const uint32_t first = WithLastByte(net, 2);
  const uint32_t last = WithLastByte(bcast, -1);
  auto pool =
      Pool::New(std::chrono::hours(1), first, last, clock, {chosen->ip});
  if (!pool) {
    return Errorf(Code::kInvalidConfiguration, "error in pool init: {}",
                  pool.error().message);
  }
  // The byte arithmetic wraps on very small networks; such a pool would hand
  // out the network or broadcast address, or addresses of other networks.
  if (first <= net || last >= bcast) {
    return Errorf(Code::kInvalidConfiguration, "error in pool init: {}",
                  "pool does not lie inside the network");
  }
  return std::unique_ptr<DhcpServer>(
      new DhcpServer(*chosen, std::move(*pool), network, clock, timings));
}

DhcpServer::DhcpServer(InterfaceAddress iface, std::unique_ptr<Pool> pool,
                       Network& network, const Clock& clock, Timings timings)
    : if_(std::move(iface)),
      pool_(std::move(pool)),
      network_(network),
      clock_(clock),
      timings_(timings) {}

DhcpServer::~DhcpServer() { Stop(); }

void DhcpServer::Run(bool detect) {
  // Neither running_ nor stop_ is ever reset, so a stopped server cannot be started again; build a
  // new one.
  if (running_.exchange(true)) return;
  std::lock_guard lock(mu_);
  threads_.emplace_back(
      [this] { RunGuarded("dhcp serve", [this] { ServeLoop(); }); });
  threads_.emplace_back(
      [this] { RunGuarded("dhcp expiry", [this] { ExpiryLoop(); }); });
  if (detect)
    threads_.emplace_back(
        [this] { RunGuarded("dhcp detect", [this] { DetectLoop(); }); });
}

void DhcpServer::Stop() {
  std::vector<std::thread> threads;
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a thread in Wait cannot test stop_, miss the notification and then
    // sleep its full time.
    stop_ = true;
    socket = socket_;
    threads.swap(threads_);
  }
  cv_.notify_all();
  if (socket) socket->Close();
  // Joined without mu_, because the loops take it in Wait and ServeLoop and could not finish
  // otherwise. The swap leaves threads_ empty, so the destructor's later call has nothing to join.
  for (auto& t : threads) t.join();
}

// The result is true when the full time passed, so callers can use it directly as the condition to
// carry on.
bool DhcpServer::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void DhcpServer::ExpiryLoop() {
  while (Wait(timings_.expiry_every)) pool_->Expire();
}

void DhcpServer::ServeLoop() {
  while (!stop_) {
    auto opened = network_.Open(if_.name, kServerPort);
    if (!opened) {
      VLOG_WARN("error in server creation: {}", opened.error().ToString());
    } else {
      std::shared_ptr<Socket> socket = std::move(*opened);
      {
        std::lock_guard lock(mu_);
        // Checked under the same lock that publishes socket_: either Stop finds the socket and
        // closes it, or this loop sees stop_ and never starts receiving.
        if (stop_) break;
        socket_ = socket;
      }
      started_ = true;
      std::string reason;
      while (!stop_) {
        auto got = socket->Receive(timings_.retry, kMaxDatagram);
        if (!got) {
          reason = got.error().ToString();
          break;
        }
        // An empty result is only a time-out; going round again rechecks stop_.
        if (!*got) continue;
        auto msg = Parse((*got)->data);
        if (!msg) continue;  // not a DHCP message: nothing to answer
        auto reply = Handle(*msg);
        if (!reply) continue;
        std::string type = MessageTypeName(reply->message.Type());
        if (auto st = socket->Send(Serialize(reply->message), reply->dest_ip,
                                   reply->dest_port);
            !st) {
          VLOG_WARN("[dhcp] {}: write resp {} for {}, error: {}", if_.name,
                    type, MacToString(msg->ClientMac()), st.error().ToString());
        } else if (reply->message.Type() == MessageType::kAck) {
          VLOG_INFO("[dhcp] {}: {} to {} for {}", if_.name, type,
                    MacToString(msg->ClientMac()),
                    IpToString(reply->message.yiaddr));
        }
      }
      // Cleared before the socket is given up, so the detection loop goes back to polling until a
      // new socket is open.
      started_ = false;
      {
        std::lock_guard lock(mu_);
        socket_.reset();
      }
      socket->Close();
      if (!stop_) VLOG_WARN("error in server server: {}", reason);
    }
    if (!Wait(timings_.retry)) break;
  }
}

// Builds the reply without sending it; an empty result means silence. The lease is taken already
// at DISCOVER, so the REQUEST that follows finds it under the same hardware address.
std::optional<Reply> DhcpServer::Handle(const Message& req) {
  if (fail_over_) return std::nullopt;
  const Mac mac = req.ClientMac();
  // DetectOnce broadcasts with this address, and the serving socket may hear it; answering would
  // also lease an address to ourselves.
  if (mac == if_.mac) return std::nullopt;
  const MessageType type = req.Type();
  VLOG_INFO("[dhcp] {}: {} from {}({})", if_.name, MessageTypeName(type),
            MacToString(mac), IpToString(req.ciaddr));

  MessageType reply_type;
  uint32_t requested = 0;
  switch (type) {
    case MessageType::kDiscover:
      reply_type = MessageType::kOffer;
      break;
    case MessageType::kRequest:
      reply_type = MessageType::kAck;
      // A client that renews may leave the option out and give its current address in ciaddr
      // instead. If both are absent this is 0, and the pool chooses.
      requested = req.IpOption(opt::kRequestedIp).value_or(req.ciaddr);
      break;
    case MessageType::kInform:
      reply_type = MessageType::kAck;
      break;
    case MessageType::kDecline:
    case MessageType::kRelease:
      pool_->ReleaseIP(mac);
      return std::nullopt;
    default:
      VLOG_WARN("[dhcp] {}: can't handle type {} from {}", if_.name,
                MessageTypeName(type), MacToString(mac));
      return std::nullopt;
  }
  auto leased = pool_->LeaseIP(mac, requested);
  if (!leased) {
    VLOG_WARN("[dhcp] {}: can not assign IP for {}, error: {}", if_.name,
              MacToString(mac), leased.error().message);
    return std::nullopt;
  }
  // The pool prefers an existing lease over the wish. If the client holds .7 and asks for .9,
  // LeaseIP returns .7 and the client gets a NAK, while its lease on .7 stays.
  if (type == MessageType::kRequest && requested != 0 && requested != *leased) {
    reply_type = MessageType::kNak;
  }
  Reply r;
  Message& m = r.message;
  m.op = 2;
  m.htype = req.htype;
  m.hlen = req.hlen;
  m.xid = req.xid;
  m.flags = req.flags;
  m.giaddr = req.giaddr;
  m.chaddr = req.chaddr;
  m.ciaddr = req.ciaddr;
  m.yiaddr = *leased;
  m.siaddr = if_.ip;
  m.SetType(reply_type);
  m.SetIpOption(opt::kSubnetMask, if_.mask);
  m.SetIpOption(opt::kRouter, if_.ip);
  m.SetIpOption(opt::kDns, if_.ip);
  // The pool keeps its own duration, set to one hour in New. Change both together, or clients will
  // be told a different time from the one the pool enforces.
  m.SetUint32Option(opt::kLeaseTime, static_cast<uint32_t>(lease_.count()));
  m.SetIpOption(opt::kServerId, if_.ip);
  std::tie(r.dest_ip, r.dest_port) = ReplyDestination(req, reply_type);
  return r;
}

// Sends a DISCOVER from the client port and looks at one answer at most. A failed open or send, a
// time-out, an unreadable answer or one without a server id all count as no other server.
bool DhcpServer::DetectOnce() {
  auto opened = network_.Open(if_.name, kClientPort);
  if (!opened) return false;
  std::unique_ptr<Socket> socket = std::move(*opened);
  Message probe;
  probe.op = 1;
  probe.xid = static_cast<uint32_t>(clock_.NowMs());
  probe.flags = kBroadcastFlag;
  probe.SetClientMac(if_.mac);
  probe.SetType(MessageType::kDiscover);
  bool other = false;
  if (auto st = socket->Send(Serialize(probe), kBroadcast, kServerPort); !st) {
    VLOG_WARN("dhcp {} discovery write error: {}", if_.name,
              st.error().ToString());
  } else {
    auto got = socket->Receive(timings_.probe_wait, kMaxDatagram);
    if (!got) {
      VLOG_WARN("dhcp {} discovery read error: {}", if_.name,
                got.error().ToString());
    } else if (*got) {
      auto answer = Parse((*got)->data);
      if (answer) {
        auto id = answer->IpOption(opt::kServerId);
        other = id.has_value() && *id != if_.ip;
      }
    }
  }
  socket->Close();
  return other;
}

void DhcpServer::SetFailOver(bool v) {
  // exchange returns the old value, so only a change is logged, not every probe.
  if (fail_over_.exchange(v) == v) return;
  VLOG_INFO("{}", v ? "discovery other dhcp" : "discovery no other dhcp");
}

void DhcpServer::DetectLoop() {
  if (!Wait(timings_.detect_first)) return;
  while (!stop_) {
    while (!started_) {
      if (!Wait(timings_.detect_poll)) return;
    }
    bool other = DetectOnce();
    // The first result after serving starts is stored and logged even when it equals the old
    // value; SetFailOver would stay silent then.
    fail_over_ = other;
    VLOG_INFO("{}", other ? "discovery other dhcp" : "discovery no other dhcp");
    // Probing goes on during fail-over, which is how the server notices that the other one has
    // gone and resumes.
    while (started_) {
      if (stop_) return;
      SetFailOver(DetectOnce());
      if (!Wait(timings_.detect_every)) return;
    }
  }
}

}  // namespace vek::dhcp
