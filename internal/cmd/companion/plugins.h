// Plugins: programs dropped into the plugin folder and started at every start.
#pragma once

#include <optional>
#include <string>

#include "common/core/context.h"

namespace vek::companion {

// The plugin's name from a file's base name "<name> vX.Y.Z..." (the text
// before the first " v" followed by three numbers separated by any single
// character), or nullopt when the file is no plugin.
std::optional<std::string> PluginName(const std::string& file_name);

// Starts every plugin of the plugin folder with KillAndExec under its name,
// with "--tools.proxy.host" "http://127.0.0.1:<web_port>" and "--data.path"
// <plugins>/data; output is copied for the plugin named by "debug.plugin".
// A missing folder is created (mode 0755) and nothing is started this time.
// Failures are logged ("runPlugins err %v", "run plugins %s err %v") and the
// next plugin is tried.
void RunPlugins(const Context& ctx, int web_port);

}  // namespace vek::companion
