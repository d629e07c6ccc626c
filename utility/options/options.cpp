/*
 * Answers what each setting of the program is, as typed getters over two sources. Lookup asks the
 * configuration first and then the command line kept by SetCommandLine; OptionOr adds a default.
 * Getters built on ConfigOnly ignore the command line. SetCommandLine has to run before the first
 * lookup that should see an argument, and a mutex guards the stored arguments. Directory getters
 * build on GetDataPath and only compose names; they create nothing.
 */
#include "utility/options/options.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/config/config.h"
#include "common/core/var.h"

namespace vek::options {
namespace fs = std::filesystem;
namespace {

constexpr char kDefaultMqAddr[] = "127.0.0.1:1885";
constexpr char kDefaultMqServerIp[] = "127.0.0.1";
constexpr char kDefaultFirmwareUrl[] = "https://firmware.invalid:17204";
constexpr char kDefaultDebugCode[] = "c31d5a07f4b2";

std::mutex g_mu;
std::vector<std::string> g_args;  // guarded by g_mu

// Turns a key into its command line spelling: "firmware.listUrl" becomes "firmware.listurl". The
// unsigned char parameter matters, as std::tolower is undefined for negative values.
std::string NormalizeKey(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) {
    return c == '_' ? '.' : static_cast<char>(std::tolower(c));
  });
  return k;
}

// Only the wanted key is normalized, not the argument, so arguments must be typed in lower case
// with dots. With "--web.port=80 --web.port=90" the result is "80".
std::optional<std::string> FromCommandLine(std::string_view key) {
  const std::string want = NormalizeKey(key);
  std::vector<std::string> args;
  {
    std::lock_guard lock(g_mu);
    // Copied so that the lock is not held during the search.
    args = g_args;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Steps over plain words, among them the values of "--key value" pairs. The length check makes
    // reading a[1] below valid.
    if (a.size() < 2 || a[0] != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    size_t eq = a.find('=');
    // Without "=" eq is npos, and substr then gives the whole argument.
    std::string_view name = a.substr(0, eq);
    if (name != want) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      // A following word that starts with "-" counts as the next option. Such a value needs the
      // other form: "--key=-5" gives "-5", while "--key -5" gives nothing.
      value = args[i + 1];
    }
    if (!value.empty()) return value;
    return std::nullopt;  // the first occurrence decides; an empty value is
                          // absent
  }
  return std::nullopt;
}

// Lookup treats an empty value as absent, so an empty setting also yields `def`.
std::string OptionOr(const Context& ctx, std::string_view key,
                     std::string def) {
  auto v = Lookup(ctx, key);
  return v ? *v : def;
}

std::string Join(const std::string& base, const char* part) {
  return (fs::path(base) / part).string();
}

}  // namespace

// Collects differences instead of returning at the first, so the position of a wrong byte does not
// shorten the loop, whose length is that of `a`. The size check seeds `diff` because the loop
// alone would accept "ab" against "abc".
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

void SetCommandLine(std::vector<std::string> args) {
  std::lock_guard lock(g_mu);
  g_args = std::move(args);
}

const std::vector<std::string>& CommandLine() {
  std::lock_guard lock(g_mu);
  return g_args;
}

// Whole arguments are compared, so "--help=1" does not ask for help.
bool HelpRequested() {
  std::lock_guard lock(g_mu);
  for (const auto& a : g_args) {
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

// Missing, null and empty values all become nullopt, which is what lets Lookup go on to the
// command line.
std::optional<std::string> ConfigOnly(const Context& ctx,
                                      std::string_view key) {
  auto v = config::Value(ctx, key);
  if (!v || v->is_null()) return std::nullopt;
  std::string s = Var(*v).String();
  if (s.empty()) return std::nullopt;
  return s;
}

// The configuration wins: a key set there hides the same key on the command line.
std::optional<std::string> Lookup(const Context& ctx, std::string_view key) {
  if (auto v = ConfigOnly(ctx, key)) return v;
  return FromCommandLine(key);
}

// A relative setting is resolved against the current directory, but the default lies beside the
// executable. Normalizing is purely textual: "/srv/a/../b" becomes "/srv/b" without looking at the
// disk. If no absolute path can be formed, the setting is returned as given.
std::string GetDataPath(const Context& ctx) {
  auto v = Lookup(ctx, "data.path");
  if (!v) return Join(WorkPath(), "data");
  std::error_code ec;
  fs::path abs = fs::absolute(*v, ec);
  return ec ? *v : abs.lexically_normal().string();
}

std::string GetServerPath(const Context& ctx) {
  return Join(GetDataPath(ctx), "server");
}
std::string GetLogPath(const Context& ctx) {
  return Join(GetServerPath(ctx), "logs");
}
std::string GetUploadPath(const Context& ctx) {
  return Join(GetServerPath(ctx), "upload");
}
// Lies under the server directory, unlike GetRecordLocationPath: with data in "/srv/d" this is
// "/srv/d/server/record" and the other "/srv/d/record".
std::string GetRecordDevicePath(const Context& ctx) {
  return Join(GetServerPath(ctx), "record");
}
std::string GetPluginsPath(const Context& ctx) {
  return Join(GetServerPath(ctx), "plugins");
}
std::string GetBinPath(const Context& ctx) {
  return Join(GetDataPath(ctx), "bin");
}
std::string GetRecordLocationPath(const Context& ctx) {
  return Join(GetDataPath(ctx), "record");
}

std::string GetMqAddr(const Context& ctx) {
  return OptionOr(ctx, "mq.addr", kDefaultMqAddr);
}
std::string GetMqServerIp(const Context& ctx) {
  return OptionOr(ctx, "mq.server.ip", kDefaultMqServerIp);
}
int GetWebPort(const Context& ctx) {
  return Var(OptionOr(ctx, "web.port", "")).Int();
}
std::string GetDebugCode(const Context& ctx) {
  return OptionOr(ctx, "debug.code", "");
}

// An empty code on either side never matches; without these checks two empty strings would compare
// equal. The expected code is read from the configuration alone, while the given one may also come
// from the command line.
bool DebugCodeMatches(const Context& ctx) {
  std::string given = GetDebugCode(ctx);
  if (given.empty()) return false;
  std::string expected =
      config::String(ctx, "server.debugCode", kDefaultDebugCode);
  if (expected.empty()) return false;
  return ConstantTimeEquals(given, expected);
}

std::string GetOpenApiKey(const Context& ctx) {
  return ConfigOnly(ctx, "openapi.apiKey").value_or("");
}

std::string GetFirmwareUrl(const Context& ctx) {
  return OptionOr(ctx, "firmware.url", kDefaultFirmwareUrl);
}
// Independent of GetFirmwareUrl apart from the shared default: setting "firmware.url" does not
// move the lists.
std::string GetFirmwareListUrl(const Context& ctx) {
  return OptionOr(ctx, "firmware.listUrl", kDefaultFirmwareUrl);
}
std::string GetFirmwareTlsCa(const Context& ctx) {
  return OptionOr(ctx, "firmware.tls.ca", "");
}
std::string GetFirmwareTlsCert(const Context& ctx) {
  return OptionOr(ctx, "firmware.tls.cert", "");
}
std::string GetFirmwareTlsKey(const Context& ctx) {
  return OptionOr(ctx, "firmware.tls.key", "");
}
bool GetAutoStartEnable(const Context& ctx) {
  // The default is text because it takes the same conversion to bool as a configured value.
  return Var(OptionOr(ctx, "autostart.enable", "true")).Bool();
}
std::string GetAdminPassword(const Context& ctx) {
  return OptionOr(ctx, "admin.password", "");
}
std::string GetDebugPlugin(const Context& ctx) {
  return OptionOr(ctx, "debug.plugin", "");
}

std::string GetEnv(const Context& ctx) {
  return ConfigOnly(ctx, "env").value_or("");
}
std::string GetDebugTag(const Context& ctx) {
  return ConfigOnly(ctx, "debug.tag").value_or("");
}
int GetUdpTestPort(const Context& ctx) {
  return Var(ConfigOnly(ctx, "udp.test.port").value_or("")).Int();
}
bool GetFirmwareTest(const Context& ctx) {
  return Var(ConfigOnly(ctx, "firmware.test").value_or("")).Bool();
}

std::string ExecutablePath() {
  std::error_code ec;
  // On Linux this link names the running program's file, whatever the current directory or
  // argv[0]. A failure gives an empty string, which WorkPath turns into ".".
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

const std::string& WorkPath() {
  // Computed once, on the first call, and never freed, so the returned reference stays valid even
  // while other static objects are destroyed at exit.
  static const std::string* path = [] {
    std::string exe = ExecutablePath();
    return new std::string(exe.empty() ? "."
                                       : fs::path(exe).parent_path().string());
  }();
  return *path;
}

std::string JoinExecPath(const std::vector<std::string>& parts) {
  fs::path p = WorkPath();
  // An absolute part replaces everything before it: {"a", "/b"} gives "/b".
  for (const auto& part : parts) p /= part;
  return p.string();
}

// Option names here must be the lower-case spelling that FromCommandLine compares with, hence
// "firmware.listurl" for the key "firmware.listUrl".
std::string Usage() {
  return R"(run vek server

Usage:
  vek-tool [--key=value | -key=value | --key value]...

Options:
  --data.path PATH         data directory (default: "data" beside the executable)
  --mq.addr HOST:PORT      address of the in-process MQTT broker (default 127.0.0.1:1885)
  --mq.server.ip HOST      host the broker listens on (default 127.0.0.1)
  --web.port PORT          preferred web port (default: the stored setting, else 8080)
  --firmware.url URL       base address of the firmware service's images
  --firmware.listurl URL   base address of its version lists
  --firmware.tls.ca FILE   PEM root the firmware service must chain to
  --firmware.tls.cert FILE PEM client certificate for the firmware service
  --firmware.tls.key FILE  its PEM key (readable by its owner only)
  --image.memory MIB       memory for decoding and tiling map pictures (default 3072)
  --image.parallel N       map pictures decoded at once (default 2)
  --image.wait SECONDS     longest wait for that budget before a refusal (default 120)
  --autostart.enable BOOL  allow the autostart switch (default true)
  --admin.password TEXT    set the administrator's password at start
  --debug.code CODE        enable the profiling routes when it matches
  --debug.plugin NAME      copy the output of this plugin into the log
  -h, --help               print this help and exit
)";
}

}  // namespace vek::options
