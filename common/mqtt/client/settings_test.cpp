/*
 * Checks both settings functions against tables of cases: how addresses, client id, ping timeout
 * and the retry flags become settings in force, and how the reconnection wait grows. SCOPED_TRACE
 * adds the row to a failure message, and the EXPECT checks let the remaining rows run.
 */
#include "common/mqtt/client/settings.h"

#include <gtest/gtest.h>

namespace vek::mqtt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(EffectiveSettingsTest, Table) {
  const struct {
    const char* name;
    std::string address;
    std::string client_id;
    // The rows set the two flags apart and together. AutoReconnect alone gives 30 s, ConnectRetry
    // alone 1 s and both 1 s, so ConnectRetry decides the interval.
    bool connect_retry;
    bool auto_reconnect;
    // 0 and -5 ms must both give 10 s, while 1 ms is kept as it is.
    milliseconds ping;
    bool tls;
    // expected
    std::string uri;
    // False exactly in the rows that have a client id.
    bool clean;
    bool retry_first;
    // Stays at the 30 s default even in rows where the first connection is not retried.
    milliseconds retry_interval;
    milliseconds ping_in_force;
  } cases[] = {
      {"defaults", "127.0.0.1:1885", "", false, false, milliseconds(0), false,
       "tcp://127.0.0.1:1885", true, false, seconds(30), seconds(10)},
      {"host client", "127.0.0.1:1885", "vek_server", true, true, seconds(20),
       false, "tcp://127.0.0.1:1885", false, true, seconds(1), seconds(20)},
      {"auto reconnect alone retries at 30 s", "h:1", "", false, true,
       milliseconds(0), false, "tcp://h:1", true, true, seconds(30),
       seconds(10)},
      {"connect retry alone", "h:1", "", true, false, milliseconds(0), false,
       "tcp://h:1", true, true, seconds(1), seconds(10)},
      {"negative ping means default", "tcp://h:1", "id", false, false,
       milliseconds(-5), false, "tcp://h:1", false, false, seconds(30),
       seconds(10)},
      {"tls scheme spelled for the library", "tls://h:8883", "", false, false,
       milliseconds(1), true, "ssl://h:8883", true, false, seconds(30),
       milliseconds(1)},
      {"other schemes unchanged", "ws://h:80/mqtt", "", false, false,
       milliseconds(0), false, "ws://h:80/mqtt", true, false, seconds(30),
       seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectConfig cfg;
    cfg.Address = c.address;
    cfg.ClientId = c.client_id;
    cfg.ConnectRetry = c.connect_retry;
    cfg.AutoReconnect = c.auto_reconnect;
    cfg.PingTimeout = c.ping;
    if (c.tls) cfg.TlsConfig = TlsSettings{};
    const ConnectionSettings s = EffectiveSettings(cfg);
    EXPECT_EQ(s.server_uri, c.uri);
    EXPECT_EQ(s.client_id, c.client_id);
    EXPECT_EQ(s.clean_session, c.clean);
    EXPECT_EQ(s.retry_first_connection, c.retry_first);
    EXPECT_EQ(s.first_retry_interval, c.retry_interval);
    EXPECT_EQ(s.ping_timeout, c.ping_in_force);
    EXPECT_EQ(s.tls, c.tls);
    // Fixed for every client.
    EXPECT_EQ(s.keep_alive, seconds(30));
    EXPECT_EQ(s.connect_timeout, seconds(30));
    EXPECT_TRUE(s.reconnect_after_loss);
    EXPECT_EQ(s.max_reconnect_interval, seconds(600));
    EXPECT_TRUE(s.ordered_delivery);
  }
}

TEST(ReconnectDelayTest, DoublesFromOneSecondUpToTenMinutes) {
  const ConnectionSettings s = EffectiveSettings(ConnectConfig{});
  const struct {
    // Attempt 10 waits 512 s; attempt 11 would wait 1024 s and is cut to 600 s. Attempt 1000 shows
    // that the doubling stops there instead of overflowing.
    int attempt;
    milliseconds delay;
  } cases[] = {{1, seconds(1)},     {2, seconds(2)},    {3, seconds(4)},
               {9, seconds(256)},   {10, seconds(512)}, {11, seconds(600)},
               {1000, seconds(600)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(ReconnectDelay(c.attempt, s), c.delay);
  }
}

}  // namespace
}  // namespace vek::mqtt
