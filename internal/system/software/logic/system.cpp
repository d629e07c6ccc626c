/*
 * Carries out reads and changes of the software settings on top of injected host functions and the
 * registered settings store. An update runs under one mutex and applies its optional parts in a
 * fixed order, stopping at the first failure without undoing earlier parts. A load combines live
 * state (the debug flag, the autostart entry, the running server) with the stored rows. The DHCP
 * server object is held from the request that switches it on until it is switched off or its owner
 * is destroyed.
 */
#include "internal/system/software/logic/system.h"

#include <atomic>

#include "common/core/log.h"
#include "internal/service/services.h"
#include "utility/autostart/autostart.h"
#include "utility/options/options.h"

namespace vek::system {

namespace {
std::atomic<bool> g_debug_mode{false};
}  // namespace

bool DebugMode() { return g_debug_mode.load(); }
void SetDebugMode(bool on) { g_debug_mode.store(on); }

bool SecretEquals(std::string_view a, std::string_view b) {
  // Compare over the longer length so a prefix match takes as long as a miss.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // The loop pads the shorter text with zero bytes, so "a" and "a" followed by a NUL byte would
  // compare equal; seeding diff with the length mismatch keeps them apart.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

SystemDeps HostSystemDeps(std::shared_ptr<ResourceMonitor> monitor,
                          std::string data_dir, std::string debug_password) {
  SystemDeps d;
  d.monitor = std::move(monitor);
  d.data_dir = std::move(data_dir);
  d.debug_password = std::move(debug_password);
  d.autostart_allowed = [](const Context& ctx) {
    return options::GetAutoStartEnable(ctx);
  };
  d.autostart_is_enabled = [](const std::string& n) {
    return autostart::IsEnableAutoStart(n);
  };
  d.autostart_enable = [](const std::string& n) {
    return autostart::EnableAutoStart(n);
  };
  d.autostart_disable = [](const std::string& n) {
    return autostart::DisableAutoStart(n);
  };
  d.new_dhcp = HostDhcpFactory();
  d.dhcp_server_ips = CachedIpLister(HostDhcpServerIps, DefaultClock(),
                                     std::chrono::seconds(1));
  return d;
}

sSystem::~sSystem() {
  std::unique_ptr<DhcpRunner> dhcp;
  {
    std::lock_guard lock(mu_);
    // The server is taken out under the lock but stopped after its release, since Stop waits for
    // the server's tasks and would otherwise hold mu_ meanwhile.
    dhcp = std::move(dhcp_);
  }
  if (dhcp) dhcp->Stop();
}

bool sSystem::DhcpRunning() const {
  std::lock_guard lock(mu_);
  return dhcp_ != nullptr;
}

Result<LoadServerMonitorOutput> sSystem::LoadServerMonitor(const Context&) {
  LoadServerMonitorOutput out;
  if (!deps_.monitor) return out;
  const MonitorFigures f = deps_.monitor->Averages();
  out.cpu_usage = f.cpu_usage;
  out.mem_usage = f.mem_usage;
  out.disk_usage = f.disk_usage;
  out.cpu_load = f.cpu_load;
  return out;
}

Result<LoadSoftwareConfigOutput> sSystem::LoadSoftwareConfig(
    const Context& ctx, const LoadSoftwareConfigInput& in) {
  LoadSoftwareConfigOutput out;
  out.config.debug_mode = DebugMode();
  out.name = deps_.name;
  out.config.auto_start = deps_.autostart_is_enabled
                              ? deps_.autostart_is_enabled(deps_.autostart_name)
                              : false;

  QueryConfigInput q;
  q.prefix = "system.";
  // A failed settings read fails the whole load, whereas a failed interface listing further down
  // is logged and leaves the address list empty.
  ASSIGN_OR_RETURN(QueryConfigOutput rows,
                   service::Config().QueryConfig(ctx, q));

  // DhcpRunning locks mu_ itself, so this method must not hold it: std::mutex is not recursive.
  out.config.open_dhcp_server = DhcpRunning();
  if (deps_.dhcp_server_ips) {
    auto ips = deps_.dhcp_server_ips();
    if (ips) {
      out.dhcp_server_ips = std::move(*ips);
    } else {
      VLOG_WARN("list network interfaces: {}", ips.error());
    }
  }
  for (const auto& r : rows.records) {
    if (r.key == kNeedLoginKey) {
      out.need_login = Var(r.value).Bool();
    } else if (r.key == kDhcpServerKey && !r.value.is_string() &&
               r.value.is_object()) {
      auto it = r.value.find("ip");
      if (it != r.value.end() && it->is_string())
        out.dhcp_server_ip = it->get<std::string>();
    }
  }
  // Must follow the loop, which fills need_login. When login is required, only user 1 gets the
  // directory; otherwise it is given to any caller.
  if (!out.need_login || in.user_id == 1) out.work_dir = deps_.data_dir;
  return out;
}

Status sSystem::UpdateSoftwareConfig(const Context& ctx,
                                     const UpdateSoftwareConfigInput& in) {
  std::lock_guard lock(mu_);
  // The password is checked for switching debug mode off as well as on, and before anything else
  // changes, so a refusal leaves the other settings untouched.
  if (in.debug_mode) {
    if (!SecretEquals(in.password, deps_.debug_password))
      return Error(Code::kNotAuthorized);
    SetDebugMode(*in.debug_mode);
  }
  if (in.auto_start) {
    if (!deps_.autostart_allowed || !deps_.autostart_allowed(ctx)) {
      return Error(Code::kNotSupported);
    }
    if (*in.auto_start) {
      if (auto st = deps_.autostart_enable(deps_.autostart_name); !st) {
        VLOG_WARN("open auto start failed, {}", st.error());
        return Error(Code::kInternalError, "open auto start failed");
      }
    } else {
      if (auto st = deps_.autostart_disable(deps_.autostart_name); !st) {
        VLOG_WARN("close auto start failed, {}", st.error());
        return Error(Code::kInternalError, "close auto start failed");
      }
    }
  }
  if (in.open_dhcp_server) {
    RETURN_IF_ERROR(
        UpdateDhcpLocked(ctx, *in.open_dhcp_server, in.dhcp_server_ip));
  }
  if (in.need_login) {
    RETURN_IF_ERROR(service::Config().UpsetConfig(
        ctx, {kNeedLoginKey, Json(*in.need_login)}));
  }
  return OkStatus();
}

// Called with mu_ held. The setting is written last, so a server that cannot be created leaves the
// stored value as it was. An "on" while a server runs creates nothing; the new address is merely
// stored.
Status sSystem::UpdateDhcpLocked(const Context& ctx, bool on,
                                 const std::string& ip) {
  if (!on) {
    if (dhcp_) {
      dhcp_->Stop();
      dhcp_.reset();
    }
  } else if (!dhcp_) {
    const std::string address =
        ip.empty() ? std::string(kDefaultDhcpAddress) : ip;
    if (!deps_.new_dhcp)
      return Error(Code::kInvalidConfiguration, "", "no DHCP factory");
    auto created = deps_.new_dhcp(address);
    if (!created) {
      return Error(Code::kInvalidConfiguration, created.error().message,
                   created.error().cause);
    }
    dhcp_ = std::move(*created);
    dhcp_->Run(true);
  }
  // The address is stored as given: an empty one stays empty, and the default is chosen again when
  // a server is next created.
  Json value = {{"on", on}, {"ip", ip}};
  return service::Config().UpsetConfig(ctx, {kDhcpServerKey, std::move(value)});
}

}  // namespace vek::system
