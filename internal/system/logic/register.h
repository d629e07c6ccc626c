// Builds the settings, dictionary, resource and status services and fills
// their registry slots. Called once by the start-up, after the system
// migration and before any server or task starts.
#pragma once

#include <memory>
#include <string>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/db/connection.h"
#include "internal/system/logic/config.h"
#include "internal/system/logic/dict.h"
#include "internal/system/logic/resource.h"
#include "internal/system/logic/status.h"

namespace vek::system {

// The registered implementations; the registry keeps them alive for the run.
struct SystemServices {
  std::shared_ptr<sConfig> config;
  std::shared_ptr<sDict> dict;
  std::shared_ptr<sResource> resource;
  std::shared_ptr<sStatus>
      status;  // its keepalive is started by the module start
};

// `conn` is the business connection, `cache` the memory store of the cached
// settings and the start time, `data_dir` the data directory of uploads.
// The start time is taken now. `clock` must outlive the services.
SystemServices RegisterSystemServices(std::shared_ptr<db::Connection> conn,
                                      cache::Cache cache, std::string data_dir,
                                      const Clock& clock = DefaultClock());

}  // namespace vek::system
