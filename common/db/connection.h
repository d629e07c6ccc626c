// One SQLCipher database connection.
//
// Every statement takes bound parameters only: SQL text never carries a value
// from outside. The connection is opened with a passphrase (SQLCipher derives
// the key from it), its cipher page size and journal mode, then a test read
// proves the key; a wrong key fails the open.
//
// Transactions ride on the request context: Transaction() binds the open
// transaction into the context it hands to its body, and every statement or
// nested Transaction() made with that context joins it without locking again.
//
// Thread safety: thread-safe. `mu_` serialises all use of the SQLite handle;
// an open transaction holds it from BEGIN to COMMIT/ROLLBACK, so statements of
// other threads wait for it. A context carrying a transaction must be used by
// one thread at a time. The passphrase is never logged nor put in an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vek::db {

struct ExecResult {
  int64_t changes = 0;         // rows changed by the statement
  int64_t last_insert_id = 0;  // rowid of the last insert on this connection
};

struct OpenOptions {
  std::string path;  // the database file
  std::string key;   // the passphrase; never logged
  int cipher_page_size = 4096;
  std::string journal_mode =
      "WAL";  // DELETE, TRUNCATE, PERSIST, MEMORY, WAL or OFF
};

// Makes a chosen statement fail, for tests: the `nth` statement (1-based,
// counted from installation) whose SQL contains `sql_contains` fails with
// `code` before it reaches SQLite. `nth` 0 switches injection off.
struct FaultPlan {
  int nth = 0;
  std::string sql_contains;
  Code code = Code::kDbOperationError;
};

class Connection {
 public:
  // Opens (creating when missing) and keys the file. Errors:
  // kMissingConfiguration for an empty passphrase; kInvalidConfiguration for a
  // bad page size or journal mode; kDbOperationError when SQLite cannot open
  // the file or the key does not fit it (its cause holds SQLite's message and
  // the path, never the key).
  static Result<std::unique_ptr<Connection>> Open(const OpenOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with `params` bound to its "?" placeholders in order
  // (a count that differs from the placeholders is a programming error and
  // panics). kDbOperationError carries SQLite's message in `cause`.
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql,
                          const std::vector<Value>& params = {});
  // Runs one statement and returns its rows.
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     const std::vector<Value>& params = {});

  // Runs `fn` inside a transaction: commits when it succeeds, rolls back when
  // it fails (its error is returned). When `ctx` already carries a
  // transaction of this connection, `fn` joins it: the outermost call
  // decides commit or rollback. Statements inside `fn` must use the context
  // `fn` receives: using another context on the same thread is a programming
  // error (it would wait for itself) and panics.
  Status Transaction(const Context& ctx,
                     const std::function<Status(const Context&)>& fn);

  // Closes the database: with WAL journaling the last connection to a file
  // checkpoints it and removes the -wal file. Waits for a running statement
  // or transaction; every later statement fails with kDbOperationError.
  // Idempotent.
  void Close();

  // Installs a fault plan (replacing the previous one).
  void InjectFault(FaultPlan plan);

  const std::string& path() const { return path_; }

 private:
  class Tx;
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  // True when `ctx` carries a live transaction of this connection.
  bool Joins(const Context& ctx) const;
  // Locks `mu_` unless `ctx` joins the open transaction.
  std::unique_lock<std::mutex> LockFor(const Context& ctx);
  Status CheckFault(std::string_view sql);
  Result<Rows> Run(std::string_view sql, const std::vector<Value>& params,
                   bool want_rows, ExecResult* exec);
  Status RawExec(std::string_view sql);
  Error SqlError(std::string_view what) const;

  std::mutex mu_;  // guards db_ and every statement on it
  sqlite3* db_;    // guarded by mu_; null once closed
  const std::string path_;
  std::atomic<std::thread::id> tx_owner_{};  // thread of the open transaction

  std::mutex fault_mu_;  // guards fault_ and fault_seen_
  FaultPlan fault_;
  int fault_seen_ = 0;
};

}  // namespace vek::db
