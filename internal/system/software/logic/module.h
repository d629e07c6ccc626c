// The system part of the start-up, run right after the settings table is
// migrated.
#pragma once

#include <functional>
#include <string>

#include "common/core/context.h"
#include "common/core/var.h"
#include "internal/service/system.h"

namespace vek::system {

// The stored DHCP switch: a text reads leniently ("", "0", "no", "off",
// "false" in any case are off) with an empty address; otherwise the "on"
// member (lenient, off when missing) and the "ip" member.
struct DhcpSwitch {
  bool on = false;
  std::string ip;
};
DhcpSwitch ParseDhcpSwitch(const Json& value);

// Runs `start_keepalive`, then reads "system.open.dhcp.server" from the table
// of the registered IConfig and, when it is on, starts the DHCP server
// through `sys`. A failed read skips the DHCP step; a failed start is logged
// ("Failed to update Open DHCP Server: ...") and the start-up goes on.
void StartSystemModule(const Context& ctx,
                       const std::function<void()>& start_keepalive,
                       ISystem& sys);

}  // namespace vek::system
