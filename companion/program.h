// The shared frame of the bundled companion programs (gateway service,
// location engine, recorder): command line, simulation settings, data folder,
// and running until told to stop.
//
// The gateway service and the location engine simulate one small
// installation (companion/sim); the recorder only starts, reports itself and
// waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/core/error.h"

namespace vek::companion_program {

// The settings of the simulated installation. Both programs build the same
// installation from the same values, so they agree without talking.
struct SimOptions {
  uint64_t seed = 1;
  int anchors = 4;
  int tags = 3;
  // Positions per second of every tag; with bench_seconds, of all tags
  // together.
  double rate = 1;
  // Bench mode of the location engine: publish positions only, for this many
  // seconds, then end. 0: the normal simulation.
  double bench_seconds = 0;

  bool operator==(const SimOptions&) const = default;
};

struct Flags {
  std::string data_dir;
  std::string mq_addr;
  std::string config;  // --config FILE; "" reads <data_dir>/sim.json if any
  // Simulation settings given on the command line, by flag name without the
  // dashes, as written. They win over the settings file.
  std::map<std::string, std::string> sim_words;
};

// What a program needs of its command line.
struct ProgramInfo {
  std::string name;     // "gateway", "location", "recorder"
  std::string version;  // "1.11.4"
  bool needs_data_dir = true;
  bool needs_mq_addr = true;
  bool simulation = false;  // accepts the simulation flags
  bool bench = false;       // also accepts --bench SECONDS
};

// Splits a word "--key=value" into its key (left in `key`) and `value`;
// false, with both unchanged, for any other word.
bool SplitInlineFlag(std::string& key, std::string& value);

// Reads "--data_dir D" and "--mq_addr H:P", and for a simulation program
// "--seed N", "--anchors N", "--tags N", "--rate HZ", "--config FILE" (and
// "--bench S" where allowed); each also as "--key=value". Fails with
// kInvalidParameter on an unknown word, a flag without a value, or a
// simulation value that does not read (see ResolveSimOptions), and with
// kMissingParameter on a missing flag the program needs.
Result<Flags> ParseFlags(const ProgramInfo& info,
                         const std::vector<std::string>& args);

// The simulation settings: the defaults, then the keys of the settings file
// `file_text` (a JSON object with the flag names as keys and numbers as
// values; "" when there is no file), then the command-line words of `flags`.
// Fails with kInvalidParameter naming the key when the file is not a JSON
// object, has a key that is not a simulation flag of `info`, or a value is
// not a number in its range: seed 0..2^64-1, anchors 1..64, tags 0..10000,
// rate above 0 up to 1000 (1e6 in bench mode), bench 0..86400 seconds.
Result<SimOptions> ResolveSimOptions(const ProgramInfo& info,
                                     const Flags& flags,
                                     const std::string& file_text);

// The settings file of `flags`: --config when given (failing with
// kInvalidParameter when it cannot be read), else <data_dir>/sim.json when it
// exists, else "".
Result<std::string> ReadSimFile(const Flags& flags);

// The usage text.
std::string Usage(const ProgramInfo& info);

// Prints one line on standard output, flushed.
void Say(const std::string& line);

// Waits at most `timeout` for SIGTERM, SIGINT or SIGHUP (blocked by Run);
// true when one came. Only for the thread of `Body`.
bool WaitForStop(std::chrono::nanoseconds timeout);

// What a simulation program runs once its data folder exists; returns the
// exit status.
using Body = std::function<int(const Flags&, const SimOptions&)>;

// Creates the data folder when one is given, blocks SIGTERM, SIGINT and
// SIGHUP for the whole process, logs the start on standard output, and runs
// `body`, or without one blocks until a stop signal. Returns the exit status
// (0 after a stop signal, 1 when the folder cannot be made).
int Run(const ProgramInfo& info, const Flags& flags, const SimOptions& sim,
        const Body& body = nullptr);

// The whole program: parse, read the settings file, then Run; 2 on a bad
// command line or settings file.
int Main(const ProgramInfo& info, int argc, char** argv,
         const Body& body = nullptr);

}  // namespace vek::companion_program
