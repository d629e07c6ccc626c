// The shared frame of the bundled companion programs (gateway service,
// location engine, recorder): command line, data folder, and running until
// told to stop. They learn the device protocol later; for now each one starts,
// reports itself and waits.
#pragma once

#include <string>
#include <vector>

#include "common/core/error.h"

namespace vek::companion_program {

struct Flags {
  std::string data_dir;
  std::string mq_addr;
};

// What a program needs of its command line.
struct ProgramInfo {
  std::string name;     // "gateway", "location", "recorder"
  std::string version;  // "1.11.3"
  bool needs_data_dir = true;
  bool needs_mq_addr = true;
};

// Reads "--data_dir D" and "--mq_addr H:P" (also "--key=value"). Fails with
// kInvalidParameter on an unknown word, a flag without a value, or a missing
// flag the program needs.
Result<Flags> ParseFlags(const ProgramInfo& info,
                         const std::vector<std::string>& args);

// The usage text.
std::string Usage(const ProgramInfo& info);

// Creates the data folder when one is given, logs the start on standard
// output, and blocks until SIGTERM, SIGINT or SIGHUP; returns the exit
// status (0 after a stop signal, 1 when the folder cannot be made).
int Run(const ProgramInfo& info, const Flags& flags);

// The whole program: parse, then Run; 2 on a bad command line.
int Main(const ProgramInfo& info, int argc, char** argv);

}  // namespace vek::companion_program
