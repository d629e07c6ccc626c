// The application task: builds the start context, installs the configuration
// adapter and the default logger, and runs the root command.
#pragma once

#include <string>
#include <vector>

#include "common/core/context.h"

namespace vek::cmd {

inline constexpr char kSoftwareName[] = "VEK Tool";
inline constexpr char kProcessNamePrefix[] = "VEK Tool";
inline constexpr char kVersion[] = "1.1.0.86";

// The start context: "deploy" "standalone", "version", "defaultDisplayName" "".
Context StartContext();

// Runs the program with its command-line words (without the program name).
// Returns the process exit status.
int AppMain(const std::vector<std::string>& args);

}  // namespace vek::cmd
