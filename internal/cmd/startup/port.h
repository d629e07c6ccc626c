// Choosing the web port at start.
#pragma once

#include <functional>
#include <string>

#include "common/core/clock.h"
#include "common/core/error.h"

namespace vek::startup {

// Tries to listen on TCP `port` on every interface, with SO_REUSEADDR like
// the web server's listener; closes at once. A port held by a listener is
// busy; connections of an earlier run in TIME_WAIT leave it free.
Status TryListen(int port);

// The first free port among P..P+count, then P+10000..P+10000+count; 0 when
// none is free (logs "findAvailablePort err %v" with the last failure).
// Candidates above 65535 fail like busy ports. `try_listen` is injectable.
int FindAvailablePort(int port, int count,
                      const std::function<Status(int)>& try_listen = TryListen);

// The preferred port: the option when >= 1, else the stored port when in
// 1..65535, else 8080.
int PreferredPort(int option_port, int stored_port);

// "http://localhost:%d?_t=%d" with the port and the Unix time in seconds.
std::string BuildIndexUrl(int port, const Clock& clock);

// The chosen web port: 0 until the start-up stores it (once, before the
// server starts); read by the open API's proxy. Atomic.
int ChosenWebPort();
void SetChosenWebPort(int port);

}  // namespace vek::startup
