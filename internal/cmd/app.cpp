/*
 * Brings the process up in a fixed order and then hands over to Run. The command line is stored
 * before help is checked, and the resource packs and the configuration adapter are in place before
 * the logger, whose settings come from the configuration. Until the logger is installed, failures
 * go to stderr and end with status 1.
 */
#include "internal/cmd/app.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>

#include "common/config/config.h"
#include "common/core/log.h"
#include "common/core/stop.h"
#include "common/http/http_client.h"
#include "common/log/default_logger.h"
#include "internal/cmd/run.h"
#include "internal/packed/packed.h"
#include "utility/options/options.h"

namespace vek::cmd {

Context StartContext() {
  return Context()
      .WithValue("deploy", std::string("standalone"))
      .WithValue("version", std::string(kVersion))
      .WithValue("defaultDisplayName", std::string());
}

int AppMain(const std::vector<std::string>& args) {
  std::printf("%s\n", options::ExecutablePath().c_str());
  std::fflush(stdout);
  options::SetCommandLine(args);
  if (options::HelpRequested()) {
    std::fputs(options::Usage().c_str(), stdout);
    return 0;
  }
  InstallStopSignals();
  http::GlobalInit();  // before any thread that could use libcurl
  if (auto st = packed::AddAll(); !st) {
    std::fprintf(stderr, "resource packs: %s\n", st.error().ToString().c_str());
    return 1;
  }
  config::SetAdapter(std::make_shared<config::ResourceFileAdapter>(
      "manifest/config/config.yaml"));
  Context ctx = StartContext();

  // When the section cannot be had, an empty object stands in, so ConfigFromJson still has
  // something to read.
  auto section = config::Value(ctx, "logger").value_or(Json::object());
  auto cfg = log::ConfigFromJson(section);
  if (!cfg) {
    std::fprintf(stderr, "logger: %s\n", cfg.error().ToString().c_str());
    return 1;
  }
  // Replaces any folder the section gave.
  cfg->dir = options::GetLogPath(ctx);
  if (auto st = log::InstallDefaultLogger(*cfg); !st) {
    std::fprintf(stderr, "logger: %s\n", st.error().ToString().c_str());
    return 1;
  }
  const int status = Run(ctx);
  // Buffered log lines are written out before the status is returned.
  spdlog::default_logger()->flush();
  return status;
}

}  // namespace vek::cmd
