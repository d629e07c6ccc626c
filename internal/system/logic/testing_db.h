// Test support: a temporary encrypted database migrated with the real
// schema, shared by the logic tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/db/connection.h"
#include "common/db/schema.h"
#include "common/db/testing/temp_db.h"
#include "internal/cmd/db_init/tables.h"

namespace vek::system::testing {

class SchemaDb {
 public:
  SchemaDb() {
    auto c = db::Connection::Open({dir_.File("t.db"), db::testing::kTestKey});
    if (!c) ADD_FAILURE() << c.error().ToString();
    conn_ = std::shared_ptr<db::Connection>(c->release());
    auto tables = cmd::BusinessTables();
    Status s = db::AutoMigrate(*conn_, Context(), tables);
    if (!s) ADD_FAILURE() << s.error().ToString();
  }
  const std::shared_ptr<db::Connection>& conn() const { return conn_; }
  const db::testing::TempDir& dir() const { return dir_; }

 private:
  db::testing::TempDir dir_;
  std::shared_ptr<db::Connection> conn_;
};

}  // namespace vek::system::testing
