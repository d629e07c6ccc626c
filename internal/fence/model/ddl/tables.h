// The table definitions of the fences, for the business
// migration that the composition root runs.
#pragma once

#include <vector>

#include "common/db/schema.h"

namespace vek::fence::ddl {

// The table "fence".
db::Table ModelFence();

// All of them in migration order: fence.
std::vector<db::Table> FenceTables();

}  // namespace vek::fence::ddl
