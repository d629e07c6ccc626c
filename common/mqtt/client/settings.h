// The connection settings a caller fills in, and the settings that are in
// force for them. Pure data and pure functions; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/core/error.h"

namespace vek::mqtt {

class Client;

// Called after every successful connection, the first and each reconnection,
// on the client's delivery thread.
using OnConnectHandler = std::function<void(Client&)>;
// Called when an established connection drops, on the client's delivery
// thread, with the error that ended it.
using OnConnectionLostHandler = std::function<void(Client&, const Error&)>;

// TLS settings of a connection. Empty paths leave the library's defaults
// (the system's trust store for the CA).
struct TlsSettings {
  std::string ca_file;        // PEM file of trusted CAs
  std::string cert_file;      // PEM client certificate, for mutual TLS
  std::string key_file;       // PEM private key of cert_file
  bool verify_server = true;  // check the server's certificate and name
};

// The settings a caller fills in.
struct ConnectConfig {
  // Broker address, "host:port" or with a scheme ("tcp://", "ssl://",
  // "tls://", "mqtt://", "mqtts://", "ws://", "wss://").
  std::string Address;
  // MQTT client id; empty means none (the broker assigns one).
  std::string ClientId;
  // Keep retrying the first connection in the background, once a second.
  bool ConnectRetry = false;
  OnConnectHandler OnConnect;
  OnConnectionLostHandler OnConnectionLost;
  // Also turns on background retrying of the first connection, at a
  // 30-second interval. Reconnection after a lost connection is always on.
  bool AutoReconnect = false;
  // Wait for a keep-alive answer; zero or negative means 10 seconds.
  std::chrono::milliseconds PingTimeout{0};
  // When present the connection uses TLS with these settings.
  std::optional<TlsSettings> TlsConfig;
};

// What is in force for one ConnectConfig.
struct ConnectionSettings {
  std::string server_uri;  // Address with "tcp://" added when it has no scheme
  std::string client_id;
  std::chrono::seconds keep_alive{30};
  std::chrono::milliseconds ping_timeout{10'000};
  std::chrono::seconds connect_timeout{30};
  bool reconnect_after_loss = true;
  std::chrono::seconds max_reconnect_interval{600};
  bool retry_first_connection = false;
  std::chrono::milliseconds first_retry_interval{30'000};
  bool clean_session = true;
  bool tls = false;
  bool ordered_delivery = true;

  bool operator==(const ConnectionSettings&) const = default;
};

// The settings in force for `config`.
ConnectionSettings EffectiveSettings(const ConnectConfig& config);

// The wait before reconnection attempt number `attempt` (1 for the first)
// after a lost connection: 1 s, 2 s, 4 s, ... up to max_reconnect_interval.
// Even the first attempt waits: the library is still tearing the lost
// connection down right after reporting it, and a connect issued then can be
// dropped without an answer.
std::chrono::milliseconds ReconnectDelay(int attempt,
                                         const ConnectionSettings& settings);

}  // namespace vek::mqtt
