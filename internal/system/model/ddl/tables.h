// The table definitions of the settings store, the dictionaries and the
// resource files, for the business migration that the composition root runs.
// Their texts default to the empty text and their integers to 0.
#pragma once

#include <vector>

#include "common/db/schema.h"

namespace vek::system::ddl {

// The table "system_config".
db::Table ConfigTable();
// The table "system_dict".
db::Table DictTable();
// The table "system_dict_item".
db::Table DictItemTable();
// The table "system_resource".
db::Table ResourceTable();

// All of them in migration order: config, dict, dict item, resource.
std::vector<db::Table> SystemTables();

}  // namespace vek::system::ddl
