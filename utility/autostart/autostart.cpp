/*
 * Registers a program with systemd by writing a unit file and running systemctl. Enabling writes
 * the file under a temporary name, renames it into place, reloads systemd and enables the unit; if
 * systemctl fails, the file is removed again. Disabling runs systemctl first and then deletes the
 * file. The unit's path follows from the folder and the executable alone, so later calls find the
 * same unit. The free functions at the end build their options afresh from the process and its
 * environment on each call.
 */
#include "utility/autostart/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/core/log.h"
#include "utility/process/child.h"

namespace vek::autostart {
namespace fs = std::filesystem;
namespace {

// Percent signs are unit specifiers; "%%" is a literal one.
std::string EscapeSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One quoted word of a command line: the path may hold spaces, quotes,
// backslashes, "$" (variable expansion) and "%" (specifiers).
std::string QuoteExecWord(const std::string& s) {
  // For example, /a$b%c\d becomes "/a$$b%%c\\d", with the outer quotes included.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A line break would end the directive and start a new line in the unit file; the escaping helpers
// leave it as it is, so Enable refuses such input.
bool HasLineBreak(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}

Status WriteAtomically(const std::string& path, const std::string& text) {
  // The temporary file lies beside the target, so rename stays within one file system and puts the
  // finished text in place in a single step.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return Error(Code::kOperationFailed, "writing the service unit failed",
                 fmt::format("{}: {}", path, std::strerror(errno)));
  }
  // mkstemp creates the file with mode 0600; 0644 lets other users read the unit.
  bool ok = ::fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    // A call may write only part: after 100 of 300 bytes, the next round starts at offset 100. An
    // interrupted call is repeated, while a result of 0 counts as failure.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  int err = errno;
  // fsync and close stand before && so that they run even after a failure. The descriptor is thus
  // released either way, and the rename happens only after a successful fsync.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) return OkStatus();
  err = errno ? errno : err;
  ::unlink(tmpl.c_str());
  return Error(Code::kOperationFailed, "writing the service unit failed",
               fmt::format("{}: {}", path, std::strerror(err)));
}

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

// The returned function owns its copy of the program name. The joined command line only serves the
// message, as in "systemctl enable vek-tool.service: exit 1".
SystemctlRunner ProgramRunner(std::string program) {
  return [program = std::move(program)](
             const std::vector<std::string>& args) -> Status {
    process::SpawnOptions opts;
    opts.path = program;
    opts.args = args;
    opts.search_path = true;
    opts.output = process::Output::kNull;
    ASSIGN_OR_RETURN(auto child, process::Spawn(opts));
    auto exit = child->Wait();
    if (!exit.signaled && exit.code == 0) return OkStatus();
    std::string cmd = program;
    for (const auto& a : args) cmd += " " + a;
    return Error(Code::kOperationFailed, "systemctl failed",
                 fmt::format("{}: {} {}", cmd,
                             exit.signaled ? "signal" : "exit", exit.code));
  };
}

Options DefaultOptions() {
  Options o;
  o.user = ::geteuid() != 0;
  std::string fallback;
  if (!o.user) {
    fallback = "/etc/systemd/system";
  } else {
    std::string config =
        EnvOr("XDG_CONFIG_HOME", EnvOr("HOME", ".") + "/.config");
    fallback = config + "/systemd/user";
  }
  o.unit_dir = EnvOr("VEK_AUTOSTART_UNIT_DIR", fallback);
  std::error_code ec;
  // If the link cannot be read, the path is empty, which Enable refuses.
  o.executable = fs::read_symlink("/proc/self/exe", ec).string();
  o.systemctl = ProgramRunner(EnvOr("VEK_SYSTEMCTL", "systemctl"));
  return o;
}

// Replacement goes byte by byte, so a two-byte UTF-8 letter becomes "--". Programs with the same
// file name in different folders get the same unit name.
std::string UnitName(const std::string& executable) {
  std::string base = fs::path(executable).filename().string();
  std::string out;
  for (char c : base) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' ||
                l == '_' || l == '.';
    out += keep ? l : '-';
  }
  if (out.empty() || out == "." || out == "..") out = "vek-tool";
  return out + ".service";
}

// WorkingDirectory takes the rest of its line as the path, so unlike the ExecStart word it gets no
// quotes, only doubled percent signs.
std::string UnitText(const std::string& name, const std::string& executable,
                     bool user) {
  std::string dir = fs::path(executable).parent_path().string();
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "WorkingDirectory={}\n"
      "\n"
      "[Install]\n"
      "WantedBy={}\n",
      EscapeSpecifiers(name), QuoteExecWord(executable), EscapeSpecifiers(dir),
      user ? "default.target" : "multi-user.target");
}

std::string AutoStart::UnitPath() const {
  return (fs::path(opts_.unit_dir) / UnitName(opts_.executable)).string();
}

std::vector<std::string> AutoStart::Args(std::vector<std::string> rest) const {
  if (opts_.user) rest.insert(rest.begin(), "--user");
  return rest;
}

Status AutoStart::Enable(const std::string& name) {
  const std::string path = UnitPath();
  std::error_code ec;
  if (fs::exists(path, ec))
    return Errorf(Code::kInvalidOperation, "service {} already exists", name);
  if (opts_.executable.empty() || HasLineBreak(opts_.executable) ||
      HasLineBreak(name)) {
    return Error(Code::kInvalidConfiguration,
                 "the program's path cannot be used in a service unit",
                 opts_.executable);
  }
  fs::create_directories(opts_.unit_dir, ec);
  RETURN_IF_ERROR(
      WriteAtomically(path, UnitText(name, opts_.executable, opts_.user)));
  Status st = opts_.systemctl(Args({"daemon-reload"}));
  if (st) st = opts_.systemctl(Args({"enable", UnitName(opts_.executable)}));
  if (!st) {
    // Undoes the write so that a later Enable is not refused because of a leftover file. The
    // second reload's result is dropped and st keeps the original error.
    fs::remove(path, ec);
    (void)opts_.systemctl(Args({"daemon-reload"}));
    return st;
  }
  return OkStatus();
}

Status AutoStart::Disable(const std::string& name) {
  const std::string path = UnitPath();
  std::error_code ec;
  // Only certain absence stops here; if the check itself fails, systemctl is still tried.
  if (!fs::exists(path, ec) && !ec) {
    return Errorf(Code::kNotFound, "service {} is not installed", name);
  }
  // This comes before the removal because systemctl reads the unit file to find the links it has
  // to take away.
  RETURN_IF_ERROR(
      opts_.systemctl(Args({"disable", UnitName(opts_.executable)})));
  // remove gives false without an error when the file is already gone, which counts as success.
  if (!fs::remove(path, ec) && ec) {
    return Error(Code::kOperationFailed, "removing the service unit failed",
                 fmt::format("{}: {}", path, ec.message()));
  }
  (void)opts_.systemctl(Args({"daemon-reload"}));
  return OkStatus();
}

bool AutoStart::IsEnabled(const std::string& name) {
  std::error_code ec;
  bool exists = fs::exists(UnitPath(), ec);
  // A missing file does not set ec; a folder that may not be searched does, for example.
  if (ec) {
    VLOG_WARN("IsEnableAutoStart {}", ec.message());
    return true;
  }
  if (!exists) {
    VLOG_WARN("IsEnableAutoStart {}",
              fmt::format("service {} is not installed", name));
    return false;
  }
  VLOG_WARN("IsEnableAutoStart {}", "installed");
  return true;
}

Status EnableAutoStart(const std::string& name) {
  return AutoStart(DefaultOptions()).Enable(name);
}
Status DisableAutoStart(const std::string& name) {
  return AutoStart(DefaultOptions()).Disable(name);
}
bool IsEnableAutoStart(const std::string& name) {
  return AutoStart(DefaultOptions()).IsEnabled(name);
}

}  // namespace vek::autostart
