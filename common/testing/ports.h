// Ports for tests and benchmarks that start servers on loopback.
#pragma once

#include <cstdint>

namespace vek::testing {

// A TCP port of 127.0.0.1 that was free a moment ago (bound on port 0 and
// closed); 0 when no socket could be bound. Another process may take it
// before the caller binds it, so prefer letting a server bind port 0 itself.
uint16_t FreeLoopbackPort();

}  // namespace vek::testing
