// What the position benches set up alike: the tables they migrate (the
// device module's, and the map and fence services', which the position
// pipeline queries and the benches leave empty), the push service with no
// target (its queue sets made), and the wait for the first packets'
// background row writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/context.h"
#include "common/db/connection.h"
#include "common/db/schema.h"
#include "common/db/value.h"
#include "internal/fence/model/ddl/tables.h"
#include "internal/iot/model/ddl/tables.h"
#include "internal/open_api/logic/push.h"
#include "internal/space_map/model/ddl/tables.h"

namespace vek::bench {

inline std::vector<db::Table> PositionRoadTables() {
  std::vector<db::Table> t = iot::ddl::DeviceTables();
  for (auto& more :
       {space_map::ddl::SpaceMapTables(), fence::ddl::FenceTables()}) {
    t.insert(t.end(), more.begin(), more.end());
  }
  return t;
}

// The real push service with no target set: it takes each message and
// returns, as the console's does. (A recording stand-in would keep a copy of
// every message, and its growing heap would be measured as the road's.)
// It has pushed once: the first push creates its queue sets and starts some
// sixty consumer threads, about 15 ms that a console spends once after its
// start and a step would otherwise spend on its first message.
inline std::shared_ptr<open_api::sOpenApi> NewSilentOpenApi() {
  open_api::OpenApiOptions oa;
  oa.read_setting = [](const Context&,
                       const std::string&) -> Result<std::optional<Json>> {
    return std::optional<Json>();
  };
  auto api = std::make_shared<open_api::sOpenApi>(oa);
  (void)api->PushJson(Context(), {"", "{}", false});
  return api;
}

// Rows inserted, updated or deleted through the connection since it opened.
inline int64_t RowsWritten(db::Connection& conn) {
  auto r = conn.Query(Context(), "SELECT total_changes()");
  if (!r || r->rows.empty()) std::abort();
  return db::AsInt(r->rows[0][0]);
}

// Returns once the count of rows written stayed the same for 300 ms: the
// first packets' row updates are written in the background.
inline void WaitForRowWrites(db::Connection& conn) {
  for (int64_t last = -1, now = RowsWritten(conn); now != last;
       last = now, now = RowsWritten(conn)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace vek::bench
