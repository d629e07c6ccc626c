// Test support: the user service over a temporary database migrated with the
// real schema, the real settings store registered in the registry, a memory
// store and a fake clock shared by both. bcrypt runs at cost 4.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/cache/adapter_memory.h"
#include "common/db/connection.h"
#include "common/db/schema.h"
#include "common/testing/schema_db.h"
#include "internal/service/services.h"
#include "internal/system/dao/config_dao.h"
#include "internal/system/logic/config.h"
#include "internal/system/model/ddl/tables.h"
#include "internal/user/logic/user.h"
#include "internal/user/model/ddl/tables.h"

namespace vek::user::testing {

class UserEnv {
 public:
  UserEnv()
      : mem_(cache::AdapterMemory::Create(clock_, false)),
        cache_(mem_),
        conn_(Open()),
        config_dao_(std::make_shared<system::dao::ConfigDao>(conn_, clock_)),
        config_(std::make_shared<system::sConfig>(config_dao_, cache_)),
        config_override_(config_),
        users_(std::make_shared<dao::UserDao>(conn_, clock_)),
        logout_tokens_(std::make_shared<dao::LogoutTokenDao>(conn_, clock_)) {}

  // A new service, as after a start of the program: the memory store is
  // replaced (runtime state is lost) unless `keep_memory`.
  std::shared_ptr<sUser> NewService(UserSettings s = {"", "tovel", 4},
                                    bool keep_memory = false) {
    if (!keep_memory) {
      mem_ = cache::AdapterMemory::Create(clock_, false);
      cache_ = cache::Cache(mem_);
      config_ = std::make_shared<system::sConfig>(config_dao_, cache_);
      service::Register<IConfig>(config_);
    }
    return std::make_shared<sUser>(users_, logout_tokens_, cache_, clock_,
                                   std::move(s));
  }
  // NewService, then the module start; fails the test when it fails.
  std::shared_ptr<sUser> Started(UserSettings s = {"", "tovel", 4}) {
    auto u = NewService(std::move(s));
    Status st = InitModule(ctx_, *u);
    EXPECT_TRUE(st) << st.error().ToString();
    return u;
  }
  // Moves time on and lets the sweeper delete what expired.
  void Advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    mem_->SweepOnce();
  }

  FakeClock& clock() { return clock_; }
  const Context& ctx() const { return ctx_; }
  cache::Cache& cache() { return cache_; }
  db::Connection& conn() { return *conn_; }
  IConfig& config() { return *config_; }
  dao::UserDao& users() { return *users_; }

 private:
  // The settings table and the user tables.
  static std::vector<db::Table> Tables() {
    std::vector<db::Table> t = ddl::UserTables();
    t.insert(t.begin(), system::ddl::ConfigTable());
    return t;
  }
  std::shared_ptr<db::Connection> Open() {
    auto c =
        db::Connection::Open({dir_.File("t.db"), ::vek::testing::kTestKey});
    if (!c) {
      ADD_FAILURE() << c.error().ToString();
      std::abort();
    }
    std::shared_ptr<db::Connection> conn(c->release());
    Status s = db::AutoMigrate(*conn, Context(), Tables());
    if (!s) ADD_FAILURE() << s.error().ToString();
    return conn;
  }

  FakeClock clock_;
  Context ctx_;
  ::vek::testing::TempDir dir_;
  std::shared_ptr<cache::AdapterMemory> mem_;
  cache::Cache cache_;
  std::shared_ptr<db::Connection> conn_;
  std::shared_ptr<system::dao::ConfigDao> config_dao_;
  std::shared_ptr<system::sConfig> config_;
  service::ScopedOverride<IConfig> config_override_;
  std::shared_ptr<dao::UserDao> users_;
  std::shared_ptr<dao::LogoutTokenDao> logout_tokens_;
};

}  // namespace vek::user::testing
