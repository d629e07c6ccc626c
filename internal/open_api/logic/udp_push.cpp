/*
 * Turns the UDP setting read for each message into a pooled connection and sends on it. ConnFor
 * remembers the last pair that worked and the last that failed, so Push parses addresses only when
 * the pair changes or a failed one is due again. The mutex guards that memory and is released
 * during parsing and sending.
 */
#include "internal/open_api/logic/udp_push.h"

#include "common/core/log.h"
#include "common/log/sampled.h"
#include "common/utils/json/parse.h"

namespace vek::open_api {

UdpPush::UdpPush(SettingReader read, const Clock& clock,
                 net::CommonConnectManager& pool, Sampling sampling)
    : read_(std::move(read)), clock_(clock), pool_(pool), sampling_(sampling) {}

std::shared_ptr<net::NetConn> UdpPush::ConnFor(const Context& ctx,
                                               const std::string& address,
                                               const std::string& local) {
  {
    std::lock_guard lock(mu_);
    // Before the first success both remembered strings are empty, so an empty pair returns the
    // null connection without a parse.
    if (address == address_ && local == local_) return conn_;
    // A pair that failed at 5000 ms is answered from memory up to 5999 and parsed again from 6000.
    if (address == failed_address_ && local == failed_local_ &&
        clock_.NowMs() - failed_at_ms_ < 1000)
      return conn_;
  }
  std::string local_text = local;
  // Without a colon the text is taken as a host alone, and port 0 lets the system choose the port.
  if (local_text.find(':') == std::string::npos) local_text += ":0";
  // Outside the lock: a host name may need a lookup.
  auto pair = net::ParseAddress("udp", address, local_text);
  std::lock_guard lock(mu_);
  if (!pair) {
    failed_address_ = address;
    failed_local_ = local;
    failed_at_ms_ = clock_.NowMs();
    log::PWarningf(ctx, sampling_.udp_parse,
                   "Udp address {} local {} parse error, err = {}", address,
                   local_text, pair.error());
    return conn_;
  }
  const net::NetAddress* l = pair->local ? &*pair->local : nullptr;
  const std::string id = net::BuildId(pair->remote, l);
  if (id.empty()) return conn_;
  // Compares the parsed endpoints, not the text: another spelling with the same id, or a second
  // thread that parsed the same pair meanwhile, keeps the connection.
  if (!conn_ || conn_->id() != id) {
    pool_.Close(conn_);
    conn_ = pool_.Get(pair->remote, l);
    conn_->SetTimeout(std::chrono::milliseconds(0));
    VLOG_WARN("openapi udp target {} local {}", address, local);
  }
  // Recorded only after a successful parse, so a bad pair never passes the quick comparison above.
  address_ = address;
  local_ = local;
  failed_address_.clear();
  failed_local_.clear();
  return conn_;
}

bool UdpPush::Active(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (conn_) return true;  // an emptied address keeps the connection
  }
  auto setting = read_(ctx, kUdpSettingKey);
  if (!setting) return true;
  // The check above was for a failed read; this one is for a missing setting, which has no address
  // to look at.
  return *setting && !StringMember(**setting, "address").empty();
}

Status UdpPush::Push(const Context& ctx, std::string_view uid,
                     std::string_view msg, bool debug) {
  ASSIGN_OR_RETURN(std::optional<Json> setting, read_(ctx, kUdpSettingKey));
  // A missing setting sends nothing even if a connection exists, unlike an emptied address.
  if (!setting) return OkStatus();
  const std::string address = StringMember(*setting, "address");
  const std::string local = StringMember(*setting, "localAddress");
  std::shared_ptr<net::NetConn> conn = ConnFor(ctx, address, local);
  if (!conn) return OkStatus();
  Status st = conn->AsyncSend(msg);
  if (!st) {
    log::PWarningf(ctx, debug ? 1.0f : sampling_.udp_send,
                   "Udp address {} push, err = {}", address, st.error());
  }
  // Runs after a failed send too, and the message is parsed as JSON only for debug pushes.
  if (debug) DebugLine(uid, msg);
  return st;
}

void UdpPush::DebugLine(std::string_view uid, std::string_view msg) {
  // Stays 0 when the message has no numeric data.time; the logged difference then equals the
  // current time.
  int64_t time = 0;
  if (auto doc = utils::ParseJson(msg); doc && doc->is_object()) {
    auto data = doc->find("data");
    if (data != doc->end() && data->is_object()) {
      auto t = data->find("time");
      if (t != data->end() && t->is_number()) time = t->get<int64_t>();
    }
  }
  const int64_t now = clock_.NowMs();
  VLOG_INFO("udp pus {} now {}, {}, {}", uid, now, time, now - time);
}

}  // namespace vek::open_api
