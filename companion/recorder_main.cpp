// The bundled recorder of raw radio traffic (see recorder.h):
//   vek_recorder.exe --log_level info --mq_addr H:P --data_dir D
//                    --topics T1 [T2 ...]
#include <cstdio>
#include <string>
#include <vector>

#include "companion/program.h"
#include "companion/recorder.h"

int main(int argc, char** argv) {
  namespace cp = vek::companion_program;
  cp::ProgramInfo info;
  info.name = VEK_COMPANION_NAME;
  info.version = VEK_COMPANION_VERSION;
  auto flags = cp::ParseRecorderFlags({argv + 1, argv + argc});
  if (!flags) {
    std::fprintf(stderr,
                 "%s\nusage: %s --log_level LEVEL --mq_addr HOST:PORT "
                 "--data_dir DIR --topics TOPIC...\n",
                 flags.error().message.c_str(), argv[0]);
    return 2;
  }
  cp::Flags frame;
  frame.data_dir = flags->data_dir;
  frame.mq_addr = flags->mq_addr;
  return cp::Run(info, frame, {}, [&](const cp::Flags&, const cp::SimOptions&) {
    return cp::RunRecorder(*flags);
  });
}
