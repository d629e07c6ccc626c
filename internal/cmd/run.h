// The start-up sequence: database, system module, port choice, the
// single-instance check, modules, routes, web server, companion programs and
// plugins, then the wait for the shutdown.
#pragma once

#include "common/core/context.h"

namespace vek::cmd {

inline constexpr char kWebKey[] = "open.web";
inline constexpr char kMigrateVersionKey[] =
    "system.business.db.migrate.version";

// Runs the whole sequence on the calling task and returns the exit status
// once the web server has shut down (close route, SIGINT or SIGTERM): 0 for
// a normal end, a second copy, no free port, or a failure of the web
// setting or of the open API ("exit ..." logged); 1 when the start-up is
// aborted (database placement, setting reads, module starts, web server,
// companion programs). From the web server's start on, every way out kills
// the registered child processes first.
int Run(const Context& ctx);

}  // namespace vek::cmd
