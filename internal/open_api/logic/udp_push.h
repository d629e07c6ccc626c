// The UDP transport of the open API: every message goes as one datagram to
// the "address" of the setting "open.api.udp", from its "localAddress".
//
// The setting is read on every message. A changed pair that parses replaces
// the connection (the old one leaves the pool); a pair that does not parse
// keeps the current connection and is parsed again at most once a second, so
// a name that does not resolve costs one lookup a second, not one a message.
// An emptied address does not parse, so the last connection stays in use.
//
// Thread safety: Push may be called from any number of threads; the current
// connection and its pair are guarded by a short mutex, and sends on one
// connection are serialised by the connection itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/core/clock.h"
#include "common/net_manager/net_manager.h"
#include "internal/open_api/logic/support.h"

namespace vek::open_api {

class UdpPush {
 public:
  UdpPush(SettingReader read, const Clock& clock,
          net::CommonConnectManager& pool, Sampling sampling);

  // Sends `msg` to the current target. Returns the settings-read error, the
  // send error (logged as a sampled WARN, always with `debug`), or success
  // when there is no target.
  Status Push(const Context& ctx, std::string_view uid, std::string_view msg,
              bool debug);
  // False only when Push would certainly send nothing: no connection yet
  // and no address in the setting. A failed read counts as active (Push
  // then reports it).
  bool Active(const Context& ctx);

 private:
  // The connection to use for the pair (the current one when it does not
  // parse).
  std::shared_ptr<net::NetConn> ConnFor(const Context& ctx,
                                        const std::string& address,
                                        const std::string& local);
  void DebugLine(std::string_view uid, std::string_view msg);

  const SettingReader read_;
  const Clock& clock_;
  net::CommonConnectManager& pool_;
  const Sampling sampling_;
  std::mutex mu_;
  std::shared_ptr<net::NetConn> conn_;  // guarded by mu_
  std::string address_, local_;         // guarded by mu_: the pair of conn_
  std::string failed_address_, failed_local_;  // guarded by mu_
  int64_t failed_at_ms_ = 0;                   // guarded by mu_
};

}  // namespace vek::open_api
