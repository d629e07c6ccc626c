// Runs a simulation as a peer of the console's broker.
//
// The runner connects to the broker address it is given and nothing else,
// retrying the first connection every second and reconnecting after a lost
// one (the broker lives in the console, which may restart), and subscribes
// the simulation's topics again on every connection. Its thread drives the
// simulation's schedule and takes the stop signals; messages are handled on
// the client's delivery thread. One mutex serialises the simulation; nothing
// is published while it is held. Messages due while the broker is away are
// dropped (QoS 0), as a real peer's would be.
#pragma once

#include <string>

#include "companion/program.h"
#include "companion/sim/simulation.h"

namespace vek::companion::sim {

// The current time on both clocks.
Now CurrentTime();

// Drives `sim` until SIGTERM, SIGINT or SIGHUP; returns 0 then.
int RunSimulation(const std::string& client_id, const std::string& mq_addr,
                  Simulation& sim);

// The location engine's bench mode: once connected, publishes the positions
// of options.tags tags in turn at options.rate positions per second in
// total for options.bench_seconds seconds, each with its send time
// (monotonic nanoseconds) in "pos.x", then ends. Returns 0, or 1 when no
// connection came within 10 seconds. A stop signal ends it early (0).
int RunBench(const std::string& client_id, const std::string& mq_addr,
             const companion_program::SimOptions& options);

}  // namespace vek::companion::sim
