// The table definitions of the business migration, listed from the modules
// that own them (the system migration is the settings table alone).
#pragma once

#include <vector>

#include "common/db/schema.h"

namespace vek::cmd {

// The business tables in migration order: the 22 built-in tables, then the
// tables added with AddBusinessTables in the order they were added.
std::vector<db::Table> BusinessTables();

// Appends tables of a later module to the business migration. Call during
// start-up, before DoBusinessAutoMigrate. Thread-safe.
void AddBusinessTables(std::vector<db::Table> tables);

}  // namespace vek::cmd
