/*
 * Runs a shell command through popen and collects its output and its exit status.
 */
#include "common/testing/command.h"

#include <stdio.h>
#include <sys/wait.h>

namespace vek::testing {

CommandOutput RunCommand(const std::string& cmd) {
  CommandOutput r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  // After a signal or a failed pclose, exit_code keeps its default of -1.
  if (status != -1 && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

int RunQuietly(const std::string& cmd) {
  return RunCommand(cmd + " >/dev/null 2>&1").exit_code;
}

}  // namespace vek::testing
