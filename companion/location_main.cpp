// The bundled location engine: positions of a simulated installation's tags,
// or with --bench a bounded stream of positions for the benchmarks.
#include "companion/program.h"
#include "companion/sim/location_sim.h"
#include "companion/sim/runner.h"

int main(int argc, char** argv) {
  using namespace vek::companion_program;
  ProgramInfo info;
  info.name = VEK_COMPANION_NAME;
  info.version = VEK_COMPANION_VERSION;
  info.simulation = true;
  info.bench = true;
  return Main(info, argc, argv, [](const Flags& flags, const SimOptions& sim) {
    if (sim.bench_seconds > 0) {
      return vek::companion::sim::RunBench("vek-location-bench", flags.mq_addr,
                                           sim);
    }
    vek::companion::sim::LocationSim location(sim);
    return vek::companion::sim::RunSimulation("vek-location-engine",
                                              flags.mq_addr, location);
  });
}
