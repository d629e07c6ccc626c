// Test support: the device persistence over a temporary database migrated
// with the device tables, a fake clock and a settable server start time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "common/testing/log_capture.h"
#include "common/testing/schema_db.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "utility/device/uid.h"

namespace vek::iot::rdbms::testing {

class RdbmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utility::testing::ResetUidCaseMode();
    db_ = std::make_unique<::vek::testing::SchemaDb>(ddl::DeviceTables());
    conn_ = db_->conn();
    daos_ = std::make_shared<Daos>(conn_, clock_);
    NewRdbms();
  }
  void TearDown() override { utility::testing::ResetUidCaseMode(); }

  // A fresh object, as after a restart of the program.
  void NewRdbms() {
    rdbms_ = std::make_unique<Rdbms>(
        daos_, [this](const Context&) -> Result<int64_t> { return start_; },
        clock_);
  }
  void Exec(const std::string& sql, const std::vector<db::Value>& p = {}) {
    auto r = conn_->Exec(ctx_, sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().ToString();
  }
  int64_t Scalar(const std::string& sql, const std::vector<db::Value>& p = {}) {
    auto r = conn_->Query(ctx_, sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error().ToString();
    return r && !r->rows.empty() ? db::AsInt(r->rows[0][0]) : -1;
  }
  std::string Text(const std::string& sql,
                   const std::vector<db::Value>& p = {}) {
    auto r = conn_->Query(ctx_, sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error().ToString();
    return r && !r->rows.empty() ? db::AsText(r->rows[0][0]) : "<none>";
  }

  std::unique_ptr<::vek::testing::SchemaDb> db_;
  Context ctx_;
  FakeClock clock_;
  int64_t start_ = 1000;  // the server start time S
  std::shared_ptr<db::Connection> conn_;
  std::shared_ptr<Daos> daos_;
  std::unique_ptr<Rdbms> rdbms_;
};

}  // namespace vek::iot::rdbms::testing
