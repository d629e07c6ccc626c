// sSystem: the software configuration users change from the browser (debug
// mode, autostart, the built-in DHCP server, whether login is required) and
// the resource monitor's figures.
//
// Everything that touches the host comes in through SystemDeps, so tests run
// on fakes; the settings store is the registered IConfig.
//
// Thread-safe: UpdateSoftwareConfig calls are serialised by `mu_`, which also
// guards the one running DHCP server, so two concurrent "on" requests never
// create two servers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.h"
#include "common/core/var.h"
#include "internal/service/system.h"
#include "internal/system/monitor/resource_monitor.h"

namespace vek::system {

inline constexpr char kNeedLoginKey[] = "system.needLogin";
inline constexpr char kDhcpServerKey[] = "system.open.dhcp.server";
inline constexpr char kDefaultDhcpAddress[] = ".254";
// The debug password when the configuration names none.
inline constexpr char kDefaultDebugPassword[] = "Quintara";

// The process-wide debug flag: false at every start, never stored. Atomic.
bool DebugMode();
void SetDebugMode(bool on);

// A running (or startable) DHCP server.
class DhcpRunner {
 public:
  virtual ~DhcpRunner() = default;
  // Starts serving; with `detect`, stands down while another server answers.
  virtual void Run(bool detect) = 0;
  // Stops every task of the server; waits for them.
  virtual void Stop() = 0;
};

// Creates a DHCP server for an address text (dotted, or a suffix such as
// ".254"); kInvalidConfiguration when no interface carries it.
using DhcpFactory = std::function<Result<std::unique_ptr<DhcpRunner>>(
    std::string_view address)>;

// The factory over the host's interfaces and sockets.
DhcpFactory HostDhcpFactory();

// The IPv4 addresses (dotted) offered for the DHCP server: those of every
// interface that is not loopback (by flag or by a name beginning with "lo" or
// equal to "Loopback") and that has a hardware address, in the platform's
// order. kOperationFailed when the interfaces cannot be listed.
Result<std::vector<std::string>> HostDhcpServerIps();

using IpLister = std::function<Result<std::vector<std::string>>()>;
// `read` called at most once per `max_age` of `clock`'s monotonic time; calls
// in between answer the last successful reading. A failed reading is not
// kept: the next call reads again. The system route lists the addresses on
// every call and the interfaces change rarely. Thread-safe; `read` runs
// without the lock held.
IpLister CachedIpLister(IpLister read, const Clock& clock,
                        std::chrono::nanoseconds max_age);

// Constant-time equality of two texts (the time depends on the lengths only).
bool SecretEquals(std::string_view a, std::string_view b);

struct SystemDeps {
  std::shared_ptr<ResourceMonitor> monitor;  // may be null: zero figures
  std::string name = "VEK Tool";             // the software name
  std::string autostart_name = "VEK Tool";   // name of the autostart entry
  std::string data_dir;
  std::string debug_password = kDefaultDebugPassword;
  // The "autostart.enable" option.
  std::function<bool(const Context&)> autostart_allowed;
  std::function<bool(const std::string&)> autostart_is_enabled;
  std::function<Status(const std::string&)> autostart_enable;
  std::function<Status(const std::string&)> autostart_disable;
  DhcpFactory new_dhcp;
  IpLister dhcp_server_ips;
};

// Deps on the host: the autostart switch of this program, the option
// "autostart.enable", the host DHCP factory and interface list. `monitor`,
// `data_dir` and `debug_password` are the caller's.
SystemDeps HostSystemDeps(std::shared_ptr<ResourceMonitor> monitor,
                          std::string data_dir, std::string debug_password);

class sSystem final : public ISystem {  // NOLINT(readability-identifier-naming)
 public:
  explicit sSystem(SystemDeps deps) : deps_(std::move(deps)) {}
  ~sSystem() override;

  Result<LoadServerMonitorOutput> LoadServerMonitor(
      const Context& ctx) override;
  Result<LoadSoftwareConfigOutput> LoadSoftwareConfig(
      const Context& ctx, const LoadSoftwareConfigInput& in) override;
  Status UpdateSoftwareConfig(const Context& ctx,
                              const UpdateSoftwareConfigInput& in) override;

  // True while a DHCP server created here runs.
  bool DhcpRunning() const;

 private:
  Status UpdateDhcpLocked(const Context& ctx, bool on, const std::string& ip);

  const SystemDeps deps_;
  mutable std::mutex mu_;             // serialises UpdateSoftwareConfig
  std::unique_ptr<DhcpRunner> dhcp_;  // guarded by mu_
};

}  // namespace vek::system
