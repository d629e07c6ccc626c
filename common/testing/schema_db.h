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

// The key of every test database, given as raw key bytes (x'<64 hex>') so
// that opening one skips the passphrase key derivation: 256,000 rounds of
// PBKDF2 cost about two seconds per open under the address sanitizer. The
// console's own database keeps its passphrase and derivation.
inline constexpr char kTestKey[] =
    "x'0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef'";

class SchemaDb {
 public:
  // Opens "<temp dir>/t.db" and migrates `tables`; a failure fails the
  // current test (an open failure aborts: nothing could run without it).
  explicit SchemaDb(const std::vector<db::Table>& tables = {});

  const std::shared_ptr<db::Connection>& conn() const { return conn_; }
  const TempDir& dir() const { return dir_; }

  // Drops every table, so a suite sharing one database starts each test
  // empty.
  void DropAllTables();

 private:
  TempDir dir_{"vek_db_"};
  std::shared_ptr<db::Connection> conn_;
};

// A suite whose tests share one empty database (cheaper than a new file per
// test when the suite runs in one process): every test starts with all
// tables dropped.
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
