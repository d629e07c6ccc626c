// Runs a shell command for a test and gives back what it printed. For tests
// only: the command text is the test's own.
#pragma once

#include <string>

namespace vek::testing {

struct CommandOutput {
  int exit_code = -1;  // the command's exit status; -1 when it did not run
                       // or ended by a signal
  std::string out;     // what it wrote on its standard output
};

// Runs `cmd` with /bin/sh and reads its standard output to the end (append
// " 2>&1" to the command to capture its errors as well).
CommandOutput RunCommand(const std::string& cmd);

// Runs `cmd` with its output and errors discarded; its exit status, -1 as
// above.
int RunQuietly(const std::string& cmd);

}  // namespace vek::testing
