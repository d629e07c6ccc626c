// The bundled gateway service: a simulated installation's anchors and tags
// behind the device protocol.
#include "companion/program.h"
#include "companion/sim/gateway_sim.h"
#include "companion/sim/runner.h"

int main(int argc, char** argv) {
  using namespace vek::companion_program;
  ProgramInfo info;
  info.name = VEK_COMPANION_NAME;
  info.version = VEK_COMPANION_VERSION;
  info.simulation = true;
  return Main(info, argc, argv, [](const Flags& flags, const SimOptions& sim) {
    vek::companion::sim::GatewaySim gateway(sim, flags.mq_addr);
    return vek::companion::sim::RunSimulation("vek-gateway-service",
                                              flags.mq_addr, gateway);
  });
}
