// The bundled recorder of raw radio traffic: it starts, reports itself and
// waits until it is stopped.
#include "companion/program.h"

int main(int argc, char** argv) {
  vek::companion_program::ProgramInfo info;
  info.name = VEK_COMPANION_NAME;
  info.version = VEK_COMPANION_VERSION;
  info.needs_data_dir = VEK_COMPANION_STRICT;
  info.needs_mq_addr = VEK_COMPANION_STRICT;
  return vek::companion_program::Main(info, argc, argv);
}
