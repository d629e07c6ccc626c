// The autostart switch: a systemd unit that starts this program at boot (as
// root: a system unit) or at login (otherwise: a user unit).
//
// "Installed" means the unit file exists. The unit is named after the
// executable ("vek-tool" gives "vek-tool.service"); `name` is its
// description and the name in messages. systemctl is always run with a fixed
// argument vector, never through a shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/core/error.h"

namespace vek::autostart {

// Runs systemctl with the given arguments (without the program name) and
// waits; fails when it cannot start or exits other than 0.
using SystemctlRunner =
    std::function<Status(const std::vector<std::string>& args)>;

struct Options {
  std::string unit_dir;  // folder of the unit file
  bool user =
      false;  // a user unit: "--user" for systemctl, WantedBy=default.target
  std::string executable;  // absolute path the unit starts
  SystemctlRunner systemctl;
};

// Options for this process: the executable is our own; the unit folder is
// VEK_AUTOSTART_UNIT_DIR when set, else /etc/systemd/system as root and
// $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user) otherwise; systemctl
// is the program VEK_SYSTEMCTL when set, else "systemctl" from PATH. The
// variables let end-to-end tests run without installing a real unit.
Options DefaultOptions();

// The runner that starts `program` (a path, or a name looked up in PATH).
SystemctlRunner ProgramRunner(std::string program);

// The unit's file name for an executable path: its base name in lower case,
// characters other than letters, digits, "-", "_" and "." replaced by "-",
// followed by ".service".
std::string UnitName(const std::string& executable);

// The unit file's text.
std::string UnitText(const std::string& name, const std::string& executable,
                     bool user);

// Thread-compatible: calls on one AutoStart are not synchronised.
class AutoStart {
 public:
  explicit AutoStart(Options opts) : opts_(std::move(opts)) {}

  // Writes the unit (atomically) and enables it. Fails with
  // kInvalidOperation "service <name> already exists" when the unit file
  // exists; with kOperationFailed when it cannot be written or systemctl
  // fails (the file is then removed again).
  Status Enable(const std::string& name);
  // Disables and removes the unit. Fails with kNotFound "service <name> is
  // not installed" when there is no unit file; with kOperationFailed when
  // systemctl disable fails (the unit is then left as it was) or the file
  // cannot be removed.
  Status Disable(const std::string& name);
  // False only when the unit file is known to be absent; true otherwise, also
  // when the check itself fails. Logs the outcome at WARN every call.
  bool IsEnabled(const std::string& name);

  std::string UnitPath() const;

 private:
  std::vector<std::string> Args(std::vector<std::string> rest) const;
  Options opts_;
};

// The calls of the start-up and the software settings, on DefaultOptions().
Status EnableAutoStart(const std::string& name);
Status DisableAutoStart(const std::string& name);
bool IsEnableAutoStart(const std::string& name);

}  // namespace vek::autostart
