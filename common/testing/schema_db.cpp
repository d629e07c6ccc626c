/*
 * Opens a keyed database in its own temporary folder, migrates it when tables are given, and can
 * empty it again by dropping the tables that sqlite_master lists.
 */
#include "common/testing/schema_db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vek::testing {

SchemaDb::SchemaDb(const std::vector<db::Table>& tables) {
  auto c = db::Connection::Open({dir_.File("t.db"), kTestKey});
  if (!c) {
    ADD_FAILURE() << c.error().ToString();
    std::abort();
  }
  conn_ = std::shared_ptr<db::Connection>(c->release());
  if (tables.empty()) return;
  Status s = db::AutoMigrate(*conn_, Context(), tables);
  if (!s) ADD_FAILURE() << s.error().ToString();
}

void SchemaDb::DropAllTables() {
  Context ctx;
  // SQLite refuses to drop its own sqlite_ tables, so they are left out.
  auto names = conn_->Query(ctx,
                            "SELECT name FROM sqlite_master WHERE type = "
                            "'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(names) << names.error().ToString();
  for (const auto& row : names->rows) {
    auto st =
        conn_->Exec(ctx, "DROP TABLE " + db::QuoteIdent(db::AsText(row[0])));
    // ASSERT_TRUE returns from this function, so one failed drop leaves the remaining tables in
    // place.
    ASSERT_TRUE(st) << st.error().ToString();
  }
}

}  // namespace vek::testing
