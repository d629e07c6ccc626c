#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/db/connection.h"
#include "common/testing/schema_db.h"

namespace vek::db {
namespace {

// Invariant: transactions of several threads on the one shared connection
// never interleave, so each read-modify-write of the counter inside a
// transaction is kept and the final value is threads x rounds.
TEST(ConnectionConcurrencyTest, TransactionsOfThreadsSerialise) {
  ::vek::testing::SchemaDb db;
  Connection& conn = *db.conn();
  Context ctx;
  ASSERT_TRUE(conn.Exec(ctx, "CREATE TABLE \"n\" (\"v\" integer)"));
  ASSERT_TRUE(conn.Exec(ctx, "INSERT INTO \"n\" VALUES (0)"));
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto st = conn.Transaction(ctx, [&](const Context& tx) -> Status {
          ASSIGN_OR_RETURN(Rows r, conn.Query(tx, "SELECT \"v\" FROM \"n\""));
          RETURN_IF_ERROR(conn.Exec(tx, "UPDATE \"n\" SET \"v\" = ?",
                                    {AsInt(r.rows[0][0]) + 1}));
          return OkStatus();
        });
        EXPECT_TRUE(st);
        // Plain statements of other threads wait for open transactions.
        EXPECT_TRUE(conn.Query(ctx, "SELECT \"v\" FROM \"n\""));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto r = conn.Query(ctx, "SELECT \"v\" FROM \"n\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInt(r->rows[0][0]), kThreads * kRounds);
}

}  // namespace
}  // namespace vek::db
