/*
 * Finds the plugins in the plugin folder and starts them one after another. RunPlugins lists the
 * regular files, derives a name from each with PluginName, and passes the name to KillAndExec as
 * registry key and as the prefix of the processes to stop first. A failure to read the folder
 * starts nothing, while a failure of one plugin leaves the others unaffected.
 */
#include "internal/cmd/companion/plugins.h"

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <vector>

#include "common/core/log.h"
#include "internal/cmd/companion/cmd.h"
#include "utility/options/options.h"

namespace vek::companion {
namespace fs = std::filesystem;
namespace {

// Creates `dir` (and its parents) not writable by others.
Status MakePluginDir(const std::string& dir) {
  std::error_code ec;
  // An error here is not checked: if the parent is missing, the mkdir below fails and reports it.
  // EEXIST counts as success.
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error(Code::kOperationFailed, std::string(),
                 fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  }
  return OkStatus();
}

}  // namespace

std::optional<std::string> PluginName(const std::string& file_name) {
  // The lazy group stops at the first version, so "A v1.0.0 v2.0.0.exe" gives "A". What follows
  // the third number is optional and does not decide the match; the ".exe" ending is checked later
  // by Exec.
  static const std::regex kPlugin(R"((.+?) v\d+.\d+.\d+[.\d+]*[\.exe]*)");
  std::smatch m;
  if (!std::regex_search(file_name, m, kPlugin)) return std::nullopt;
  return m[1].str();
}

void RunPlugins(const Context& ctx, int web_port) {
  const std::string dir = options::GetPluginsPath(ctx);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (auto st = MakePluginDir(dir); !st)
      VLOG_WARN("runPlugins err {}", st.error());
    return;
  }
  std::vector<std::string> files;
  // If opening fails, the iterator is the end iterator and `ec` is set, so the loop is skipped and
  // the error is logged below.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().string());
  }
  if (ec) {
    VLOG_WARN("runPlugins err {}",
              Error(Code::kOperationFailed, std::string(),
                    fmt::format("{}: {}", dir, ec.message())));
    return;
  }
  // Directory order is unspecified; sorting makes the start order and the log line repeatable.
  std::sort(files.begin(), files.end());
  VLOG_INFO("Scan plugin dir files: [{}]", fmt::join(files, " "));
  const std::string debug_plugin = options::GetDebugPlugin(ctx);
  const std::vector<std::string> args = {
      "--tools.proxy.host", fmt::format("http://127.0.0.1:{}", web_port),
      "--data.path", (fs::path(dir) / "data").string()};
  for (const auto& file : files) {
    auto name = PluginName(fs::path(file).filename().string());
    if (!name) continue;
    auto cmd = KillAndExec(ctx, *name, file, *name == debug_plugin, args);
    if (!cmd) VLOG_WARN("run plugins {} err {}", *name, cmd.error());
  }
}

}  // namespace vek::companion
