// Test support: a temporary encrypted database migrated with the real
// schema, shared by the logic tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/testing/schema_db.h"
#include "internal/cmd/db_init/tables.h"

namespace vek::system::testing {

class SchemaDb : public ::vek::testing::SchemaDb {
 public:
  SchemaDb() : ::vek::testing::SchemaDb(cmd::BusinessTables()) {}
};

}  // namespace vek::system::testing
