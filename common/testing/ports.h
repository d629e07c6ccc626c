// Ports for tests and benchmarks that start servers on loopback.
#pragma once

#include <cstdint>

namespace vek::testing {

// The first of `count` consecutive TCP ports that were free on every address
// a moment ago and are reserved for the calling process until it ends; 0
// when none could be found. Test processes that run side by side (ctest -j)
// never get the same port: the reservation is a lock on the port's byte of
// one shared file in the temporary folder ("vek-test-ports.lock"), which the
// kernel drops when the process ends, however it ends. The ports lie below
// the kernel's ephemeral range, so no outgoing connection and no server
// binding port 0 takes one by chance before its server binds it. A process
// never gets the same port twice. Where the range below the ephemeral ports
// is too small or the file cannot be used, a port the kernel picked (bound
// on port 0 and closed) is returned instead.
uint16_t ReservedPorts(int count);

// One reserved port (ReservedPorts(1)).
uint16_t FreeLoopbackPort();

}  // namespace vek::testing
