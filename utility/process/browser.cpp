/*
 * Starts a desktop opener for a URL, but only after the environment shows a graphical session. The
 * environment reader is passed in, so the decision can be made without touching the real
 * variables.
 */
#include "utility/process/browser.h"

#include <cstdlib>

namespace vek::process {

bool CanOpenBrowser(const EnvLookup& env) {
  auto set = [&](const char* name) {
    const char* v = env(name);
    return v != nullptr && *v != '\0';
  };
  // Tested first, so a service manager's marker wins even when DISPLAY is set.
  if (set("INVOCATION_ID")) return false;
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

Result<std::shared_ptr<Process>> StartOpener(const std::string& opener,
                                             const std::string& url) {
  SpawnOptions opts;
  opts.path = opener;
  opts.args = {url};
  opts.search_path = true;
  opts.output = Output::kNull;
  return Spawn(opts);
}

Status OpenBrowser(const std::string& url) {
  if (!CanOpenBrowser([](const char* n) { return std::getenv(n); })) {
    return Error(Code::kNotSupported,
                 "no desktop session to open a browser in");
  }
  // Dropping this reference is fine: the reaper thread holds its own until the child is collected.
  ASSIGN_OR_RETURN(auto child, StartOpener("xdg-open", url));
  (void)child;
  return OkStatus();
}

}  // namespace vek::process
