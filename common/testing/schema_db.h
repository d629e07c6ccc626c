// A temporary encrypted database for DAO and logic tests, migrated with the
// tables the test names (a module's real definitions). For tests only.
#pragma once

#include <memory>
#include <vector>

#include "common/db/connection.h"
#include "common/db/schema.h"
#include "common/testing/temp_dir.h"

namespace vek::testing {

// The passphrase of every test database.
inline constexpr char kTestKey[] =
    "x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SchemaDb {
 public:
  // Opens "<temp dir>/t.db" and migrates `tables`; a failure fails the
  // current test (an open failure aborts: nothing could run without it).
  explicit SchemaDb(const std::vector<db::Table>& tables = {});

  const std::shared_ptr<db::Connection>& conn() const { return conn_; }
  const TempDir& dir() const { return dir_; }

  // Drops every table, so a suite sharing one database starts each test
  // empty (each open costs a key derivation).
  void DropAllTables();

 private:
  TempDir dir_{"vek_db_"};
  std::shared_ptr<db::Connection> conn_;
};

}  // namespace vek::testing
