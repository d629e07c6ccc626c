// Starting the process's broker from the "mq.server.ip" host and the
// "mq.addr" address (the caller reads both options and passes their values).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/core/error.h"
#include "common/mqtt/broker/broker.h"

namespace vek::mqtt {

// The port of an "mq.addr" value "host:port": the second ":"-separated piece.
// Fails with kInvalidConfiguration when there is no second piece, when it is
// not a decimal number in 1..65535 (a scheme such as "tcp://h:1" gives
// "//h", an IPv6 literal gives a fragment of the address), or when more
// pieces follow.
Result<uint16_t> PortFromMqAddr(std::string_view mq_addr);

// Creates and starts a broker on `host` and the port of `mq_addr`, binding
// synchronously. Errors: those of PortFromMqAddr and Broker::Start. Logs a
// warning when `host` is not a loopback address, since anyone on that
// network can then read and command the devices.
Result<std::unique_ptr<Broker>> CreateBroker(std::string_view host,
                                             std::string_view mq_addr,
                                             BrokerLimits limits = {});

// CreateBroker for the life of the process. On failure logs at critical
// level "New Broker error: " and the error, then ends the process, so that
// the console's traffic never goes to some other broker already on the port.
void StartMqttServer(std::string_view host, std::string_view mq_addr);

// Stops and frees the broker of StartMqttServer at an orderly exit (clients
// see their connections close). Does nothing when none runs. Thread-safe.
void StopMqttServer();

}  // namespace vek::mqtt
