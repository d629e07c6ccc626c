#include "common/mqtt/broker/start_server.h"

#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/core/log.h"

namespace vek::mqtt {

Result<uint16_t> PortFromMqAddr(std::string_view mq_addr) {
  const size_t colon = mq_addr.find(':');
  if (colon == std::string_view::npos) {
    return Error(
        Code::kInvalidConfiguration,
        fmt::format("mq.addr {:?} has no port (want host:port)", mq_addr));
  }
  const std::string_view port = mq_addr.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value < 1 || value > 65535) {
    return Error(
        Code::kInvalidConfiguration,
        fmt::format(
            "mq.addr {:?} has no valid port (want host:port, port 1-65535)",
            mq_addr));
  }
  return static_cast<uint16_t>(value);
}

Result<std::unique_ptr<Broker>> CreateBroker(std::string_view host,
                                             std::string_view mq_addr,
                                             BrokerLimits limits) {
  ASSIGN_OR_RETURN(const uint16_t port, PortFromMqAddr(mq_addr));
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec && !addr.is_loopback()) {
    VLOG_WARN(
        "mqtt broker listens on {}: anyone on that network can read and "
        "command devices",
        host);
  }
  auto broker = std::make_unique<Broker>(std::string(host), port, limits);
  RETURN_IF_ERROR(broker->Start());
  return broker;
}

namespace {
std::mutex g_process_broker_mu;
std::unique_ptr<Broker>* g_process_broker = nullptr;  // guarded by the mutex
}  // namespace

void StartMqttServer(std::string_view host, std::string_view mq_addr) {
  Result<std::unique_ptr<Broker>> broker = CreateBroker(host, mq_addr);
  if (!broker) {
    SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::critical,
                       "New Broker error: {}", broker.error().ToString());
    spdlog::default_logger_raw()->flush();
    std::exit(1);
  }
  // Serves until the process ends or StopMqttServer; never destroyed by a
  // static destructor, which could run while other threads still publish.
  std::lock_guard lock(g_process_broker_mu);
  if (g_process_broker == nullptr)
    g_process_broker = new std::unique_ptr<Broker>();
  *g_process_broker = std::move(*broker);
}

void StopMqttServer() {
  std::unique_ptr<Broker> broker;
  {
    std::lock_guard lock(g_process_broker_mu);
    if (g_process_broker != nullptr) broker = std::move(*g_process_broker);
  }
  if (broker) broker->Stop();
}

}  // namespace vek::mqtt
