// The bundled gateway service and location engine: the two sides of a
// simulated installation behind the device protocol. Which one is chosen by
// the build; the location engine also has the bench mode.
#include <string>

#include "companion/program.h"
#include "companion/sim/gateway_sim.h"
#include "companion/sim/location_sim.h"
#include "companion/sim/runner.h"

int main(int argc, char** argv) {
  using namespace vek::companion_program;
  namespace sim = vek::companion::sim;
  ProgramInfo info;
  info.name = VEK_COMPANION_NAME;
  info.version = VEK_COMPANION_VERSION;
  info.simulation = true;
  const bool location = info.name == "location";
  info.bench = location;
  return Main(info, argc, argv, [&](const Flags& flags, const SimOptions& o) {
    if (!location) {
      sim::GatewaySim gateway(o, flags.mq_addr);
      return sim::RunSimulation("vek-gateway-service", flags.mq_addr, gateway);
    }
    if (o.bench_seconds > 0)
      return sim::RunBench("vek-location-bench", flags.mq_addr, o);
    sim::LocationSim engine(o);
    return sim::RunSimulation("vek-location-engine", flags.mq_addr, engine);
  });
}
