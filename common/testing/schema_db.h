// A temporary encrypted database for DAO and logic tests, migrated with the
// tables the test names (a module's real definitions). For tests only.
#pragma once

#include <gtest/gtest.h>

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

// A suite whose tests share one empty database (each open costs a key
// derivation): every test starts with all tables dropped.
class SharedSchemaDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new SchemaDb();
    conn_ = db_->conn().get();
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
    conn_ = nullptr;
  }
  void SetUp() override { db_->DropAllTables(); }

  static inline SchemaDb* db_ = nullptr;
  static inline db::Connection* conn_ = nullptr;
};

}  // namespace vek::testing
