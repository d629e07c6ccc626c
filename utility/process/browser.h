// Opening a web page in the user's browser.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/core/error.h"
#include "utility/process/child.h"

namespace vek::process {

// Reads an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// True when a browser may be started: a desktop session is present (DISPLAY
// or WAYLAND_DISPLAY is set and not empty) and we are not running under a
// service manager (INVOCATION_ID unset). Without a session the opener may
// start a text browser that takes over the terminal.
bool CanOpenBrowser(const EnvLookup& env);

// Starts `opener` with the one argument `url` (no shell), output discarded,
// without waiting; the child is reaped by its own thread. Fails as Spawn.
Result<std::shared_ptr<Process>> StartOpener(const std::string& opener,
                                             const std::string& url);

// Opens `url` with xdg-open when CanOpenBrowser allows it; fails with
// kNotSupported when it does not. Callers may ignore the result.
Status OpenBrowser(const std::string& url);

}  // namespace vek::process
