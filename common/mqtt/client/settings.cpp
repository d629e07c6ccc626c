/*
 * Turns a caller's ConnectConfig into the settings in force and computes the growing wait between
 * reconnection attempts.
 */
#include "common/mqtt/client/settings.h"

#include <algorithm>

namespace vek::mqtt {
namespace {

std::string ServerUri(const std::string& address) {
  const auto sep = address.find("://");
  if (sep == std::string::npos) return "tcp://" + address;
  // The library spells TLS over TCP "ssl".
  if (address.compare(0, sep, "tls") == 0) return "ssl" + address.substr(sep);
  return address;
}

}  // namespace

ConnectionSettings EffectiveSettings(const ConnectConfig& config) {
  ConnectionSettings s;
  s.server_uri = ServerUri(config.Address);
  // Connect retry follows AutoReconnect first; ConnectRetry then turns it on
  // with the short interval.
  s.retry_first_connection = config.AutoReconnect;
  s.tls = config.TlsConfig.has_value();
  if (config.PingTimeout > std::chrono::milliseconds::zero())
    s.ping_timeout = config.PingTimeout;
  if (!config.ClientId.empty()) {
    // A session can outlive its connection only under an id the broker can recognise, so only a
    // named client keeps one.
    s.client_id = config.ClientId;
    s.clean_session = false;
  }
  if (config.ConnectRetry) {
    s.retry_first_connection = true;
    s.first_retry_interval = std::chrono::seconds(1);
  }
  return s;
}

std::chrono::milliseconds ReconnectDelay(int attempt,
                                         const ConnectionSettings& settings) {
  const std::chrono::milliseconds cap = settings.max_reconnect_interval;
  std::chrono::milliseconds d{1000};
  // Stopping at the cap prevents overflow for large attempts: 512 s doubles to 1024 s, the loop
  // ends, and min gives 600 s.
  for (int i = 1; i < attempt && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

}  // namespace vek::mqtt
