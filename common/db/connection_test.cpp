/*
 * Exercises one encrypted connection against a real database file, then the parsing of links into
 * open options. The fixture gives its tests an empty table "t", and most of them judge an outcome
 * by its row count, so a rollback shows as rows that never appear. Statements run either with the
 * fixture's plain context or with the context a transaction hands to its body, and that choice
 * decides whether they join the transaction. The link tests at the end need no fixture, because
 * they only parse text or fail before a database is opened.
 */
#include "common/db/connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/db/node.h"
#include "common/testing/schema_db.h"

namespace vek::db {
namespace {

using ::vek::testing::kTestKey;

class ConnectionTest : public ::vek::testing::SharedSchemaDbTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first because conn_ comes from it. The CREATE has no IF NOT
    // EXISTS, so a "t" left over from an earlier test would fail here instead of skewing the
    // counts.
    SharedSchemaDbTest::SetUp();
    ASSERT_TRUE(conn_->Exec(
        ctx_, "CREATE TABLE \"t\" (\"id\" integer PRIMARY KEY, \"v\" text)"));
  }
  // Returns -1 when the query fails, so a broken connection cannot pass for an empty table. It
  // uses ctx_, which makes it wait for an open transaction or panic inside one; call it only after
  // Transaction() has returned.
  int64_t Count() {
    auto r = conn_->Query(ctx_, "SELECT count(*) FROM \"t\"");
    EXPECT_TRUE(r);
    return r ? AsInt(r->rows[0][0]) : -1;
  }

  Context ctx_;
};

TEST_F(ConnectionTest, FileIsEncryptedAndNeedsTheKey) {
  auto v = conn_->Query(ctx_, "PRAGMA cipher_version");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->rows.size(), 1u);
  EXPECT_FALSE(AsText(v->rows[0][0]).empty());
  ASSERT_TRUE(conn_->Exec(ctx_, "INSERT INTO \"t\" (\"v\") VALUES (?)",
                          {std::string("secret")}));

  std::ifstream in(conn_->path(), std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  // An unencrypted database starts with these 15 characters and a NUL; the comparison leaves the
  // NUL out.
  EXPECT_NE(head.substr(0, 15), "SQLite format 3");

  const std::string wrong = "not-the-key-passphrase";
  auto bad = Connection::Open({conn_->path(), wrong});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kDbOperationError);
  // ToString() must not leak the passphrase that was tried, while the cause below still has to
  // carry SQLite's own message.
  EXPECT_EQ(bad.error().ToString().find(wrong), std::string::npos);
  EXPECT_NE(bad.error().cause.find("not a database"), std::string::npos)
      << bad.error().cause;
}

TEST_F(ConnectionTest, RejectsBadOpenSettings) {
  // 1000 is no power of two and 0 is no size at all. The journal cases hold a valid mode with SQL
  // appended and a near miss, so a check on the prefix "WAL" alone would let both through.
  const struct {
    int page_size;
    const char* journal;
  } cases[] = {
      {1000, "WAL"}, {0, "WAL"}, {4096, "WAL; DROP TABLE t"}, {4096, "wal2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal);
    auto r = Connection::Open(
        {db_->dir().File("other.db"), kTestKey, c.page_size, c.journal});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidConfiguration);
  }
  auto unkeyed = Connection::Open({db_->dir().File("other.db"), ""});
  ASSERT_FALSE(unkeyed);
  EXPECT_EQ(unkeyed.error().code, Code::kMissingConfiguration);
  // All five refused opens above name the same path, so this one check shows that settings are
  // refused before a file is created.
  EXPECT_FALSE(std::filesystem::exists(db_->dir().File("other.db")));
}

TEST_F(ConnectionTest, BoundValuesRoundTrip) {
  ASSERT_TRUE(conn_->Exec(
      ctx_,
      "CREATE TABLE IF NOT EXISTS \"kv\" (\"k\" text, \"n\" integer, "
      "\"d\" real, \"b\" blob, \"z\" text)"));
  Blob blob{{0, 1, 255}};
  // Pasted into SQL, this text would close the literal and drop "t"; bound, it is stored and later
  // found by the WHERE as plain data.
  std::string tricky = "x'); DROP TABLE \"t\"; --";
  ASSERT_TRUE(conn_->Exec(ctx_, "INSERT INTO \"kv\" VALUES (?,?,?,?,?)",
                          {tricky, int64_t{-7}, 2.5, blob, std::monostate{}}));
  auto r = conn_->Query(ctx_, "SELECT * FROM \"kv\" WHERE \"k\" = ?", {tricky});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->At(0, "k"), Value(tricky));
  EXPECT_EQ(r->At(0, "n"), Value(int64_t{-7}));
  EXPECT_EQ(r->At(0, "d"), Value(2.5));
  EXPECT_EQ(r->At(0, "b"), Value(blob));
  // A stored NULL and a column that is not in the result both read as an empty Value, so At()
  // alone cannot tell them apart.
  EXPECT_EQ(r->At(0, "z"), Value());
  EXPECT_EQ(r->At(0, "missing"), Value());
  EXPECT_EQ(Count(), 0);  // "t" survived the text

  auto bad = conn_->Query(ctx_, "SELECT * FROM \"nope\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kDbOperationError);
  EXPECT_NE(bad.error().cause.find("no such table"), std::string::npos);
}

TEST_F(ConnectionTest, TransactionCommitsOrRollsBackAsAWhole) {
  auto ok = conn_->Transaction(ctx_, [&](const Context& tx) -> Status {
    RETURN_IF_ERROR(conn_->Exec(tx, "INSERT INTO \"t\" (\"v\") VALUES ('a')"));
    // A nested call joins the open transaction instead of waiting for it.
    return conn_->Transaction(tx, [&](const Context& inner) -> Status {
      RETURN_IF_ERROR(
          conn_->Exec(inner, "INSERT INTO \"t\" (\"v\") VALUES ('b')"));
      return OkStatus();
    });
  });
  ASSERT_TRUE(ok) << ok.error().ToString();
  EXPECT_EQ(Count(), 2);

  auto failed = conn_->Transaction(ctx_, [&](const Context& tx) -> Status {
    RETURN_IF_ERROR(conn_->Exec(tx, "INSERT INTO \"t\" (\"v\") VALUES ('c')"));
    // The error comes after a successful insert, so there is a row to undo. Its code differs from
    // kDbOperationError, which shows that the body's own error is handed back.
    return Error(Code::kInvalidParameter, "stop here");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kInvalidParameter);
  EXPECT_EQ(Count(), 2);
}

TEST_F(ConnectionTest,
       InjectedFaultFailsTheNthStatementAndNothingIsHalfWritten) {
  // Only statements containing "INSERT" count towards nth, from this call on. The loop's first
  // insert succeeds, the second fails and the third is never reached; the count of 0 then proves
  // that the first was rolled back.
  conn_->InjectFault(
      {.nth = 2, .sql_contains = "INSERT", .code = Code::kDbOperationError});
  auto st = conn_->Transaction(ctx_, [&](const Context& tx) -> Status {
    for (int i = 0; i < 3; ++i) {
      RETURN_IF_ERROR(conn_->Exec(tx, "INSERT INTO \"t\" (\"v\") VALUES (?)",
                                  {std::string("x")}));
    }
    return OkStatus();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
  EXPECT_EQ(Count(), 0);
  // The plan fires once.
  ASSERT_TRUE(conn_->Exec(ctx_, "INSERT INTO \"t\" (\"v\") VALUES ('y')"));
  // The insert above is the third match, already past nth = 2, so it goes through and is the only
  // row.
  EXPECT_EQ(Count(), 1);
}

TEST_F(ConnectionTest, EscapedTransactionContextNoLongerJoins) {
  Context kept;
  ASSERT_TRUE(conn_->Transaction(ctx_, [&](const Context& tx) -> Status {
    // The copy outlives the transaction it was bound to, so joining has to depend on the
    // transaction still being live and not merely on what the context carries.
    kept = tx;
    return OkStatus();
  }));
  // Statements with the finished transaction's context run on their own.
  ASSERT_TRUE(conn_->Exec(kept, "INSERT INTO \"t\" (\"v\") VALUES ('z')"));
  EXPECT_EQ(Count(), 1);
}

TEST_F(ConnectionTest,
       OtherContextInsideTransactionPanicsInsteadOfDeadlocking) {
  // The body ignores the context it receives and uses the outer ctx_, which would wait for a lock
  // that its own thread holds.
  auto run = [&] {
    (void)conn_->Transaction(ctx_, [&](const Context&) -> Status {
      (void)conn_->Exec(ctx_, "SELECT 1");
      return OkStatus();
    });
  };
  EXPECT_THROW(run(), PanicError);
  // The transaction was rolled back and the connection still works.
  EXPECT_EQ(Count(), 0);
}

TEST(NodeTest, ParsesTheLinkAndItsParameters) {
  auto n = ParseLink(
      "sqlite::@file(db.db?_pragma_key=x9F&_pragma_cipher_page_size=4096&_"
      "journal_mode=WAL)");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type, "sqlite");
  EXPECT_EQ(n->user, "");
  EXPECT_EQ(n->pass, "");
  EXPECT_EQ(n->protocol, "file");
  EXPECT_EQ(n->file, "db.db");
  EXPECT_EQ(n->Param(kKeyParam), "x9F");
  auto o = OpenOptionsFromNode(*n);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->key, "x9F");
  EXPECT_EQ(o->cipher_page_size, 4096);
  EXPECT_EQ(o->journal_mode, "WAL");

  n->SetParam(kKeyParam, "other&key=");
  // SetParam stores the value as it is and nothing parses it again, so '&' and '=' are allowed
  // here although an '&' in a link would end the parameter.
  EXPECT_EQ(OpenOptionsFromNode(*n)->key, "other&key=");

  const struct {
    const char* link;
    Code code;
  } bad[] = {
      {"sqlite::file(db.db)", Code::kInvalidConfiguration},
      {"sqlite::@file(db.db?novalue)", Code::kInvalidConfiguration},
      {"mysql:u:p@tcp(host?_pragma_key=k)", Code::kNotSupported},
      {"sqlite::@file(db.db?_journal_mode=WAL)", Code::kMissingConfiguration},
      {"sqlite::@file(db.db?_pragma_key=k&_pragma_cipher_page_size=big)",
       Code::kInvalidConfiguration},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.link);
    auto p = ParseLink(c.link);
    // The first two links already fail in ParseLink; the other three parse and are refused by
    // OpenOptionsFromNode.
    Code got = p ? OpenOptionsFromNode(*p).error().code : p.error().code;
    EXPECT_EQ(got, c.code);
  }
}

// Holds only while nothing else in this test process has called SetDefaultNode, since the default
// node is process-wide.
TEST(NodeTest, SharedConnectionNeedsADefaultNode) {
  auto r = SharedConnection();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kMissingConfiguration);
}

}  // namespace
}  // namespace vek::db
