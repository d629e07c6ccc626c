/*
 * Joins the modules' own table lists with tables registered at run time into one migration list.
 * Additions collect in a process-wide store behind a mutex, and a reader gets a copy, so tables
 * added after that call are missing from its list.
 */
#include "internal/cmd/db_init/tables.h"

#include <mutex>

#include "internal/fence/model/ddl/tables.h"
#include "internal/iot/model/ddl/tables.h"
#include "internal/location/model/ddl/tables.h"
#include "internal/space_map/model/ddl/tables.h"
#include "internal/system/model/ddl/tables.h"
#include "internal/user/model/ddl/tables.h"

namespace vek::cmd {

namespace {

using db::Table;

// The business tables in migration order, each module's own definitions.
std::vector<Table> BuiltIn() {
  std::vector<Table> all;
  for (auto&& module :
       {iot::ddl::DeviceTables(), space_map::ddl::SpaceMapTables(),
        system::ddl::SystemTables(), location::ddl::LocationTables(),
        fence::ddl::FenceTables(), user::ddl::UserTables()}) {
    all.insert(all.end(), module.begin(), module.end());
  }
  return all;
}

struct Extra {
  std::mutex mu;  // guards tables
  std::vector<Table> tables;
};

// Allocated on first use and not destroyed, so the mutex and list stay valid even for calls made
// during static destruction at exit.
Extra& Extras() {
  static Extra* e = new Extra();
  return *e;
}

}  // namespace

std::vector<Table> BusinessTables() {
  std::vector<Table> all = BuiltIn();
  std::lock_guard lock(Extras().mu);
  all.insert(all.end(), Extras().tables.begin(), Extras().tables.end());
  return all;
}

void AddBusinessTables(std::vector<Table> tables) {
  std::lock_guard lock(Extras().mu);
  for (auto& t : tables) Extras().tables.push_back(std::move(t));
}

}  // namespace vek::cmd
