// One bundled companion program; which one is chosen by the build.
#include "companion/program.h"

int main(int argc, char** argv) {
  vek::companion_program::Spec spec;
  spec.name = VEK_COMPANION_NAME;
  spec.version = VEK_COMPANION_VERSION;
  spec.needs_data_dir = VEK_COMPANION_STRICT;
  spec.needs_mq_addr = VEK_COMPANION_STRICT;
  return vek::companion_program::Main(spec, argc, argv);
}
