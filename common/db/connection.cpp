/*
 * Wraps one encrypted SQLite handle and serialises its use with a mutex. Exec and Query take the
 * lock through LockFor and hand the statement to Run, which prepares, binds, steps and collects.
 * Transaction holds the lock for its whole length and passes its callback a context carrying a Tx;
 * statements given that context join without locking again. Failures come back as errors, while
 * misuse by the caller panics.
 */
#include "common/db/connection.h"

#include <array>

// Must stand before sqlite3.h, which declares sqlite3_key only when this is defined.
#define SQLITE_HAS_CODEC 1
#include <fmt/format.h>
#include <sqlite3.h>

namespace vek::db {

namespace {

// The match is exact and case-sensitive, so "wal" is refused.
bool ValidJournalMode(const std::string& mode) {
  static constexpr std::array<std::string_view, 6> kModes = {
      "DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
  for (auto m : kModes) {
    if (m == mode) return true;
  }
  return false;
}

bool ValidPageSize(int n) {
  // A power of two has a single bit set, so n & (n - 1) is 0: 4096 & 4095 gives 0, while 5000 &
  // 4999 does not. The range test keeps out 0, which would also pass.
  return n >= 512 && n <= 65536 && (n & (n - 1)) == 0;
}

}  // namespace

// The transaction bound into a context. `done` turns true when the outermost
// Transaction() finishes; a context copy that outlives it no longer joins.
class Connection::Tx : public ContextTransaction {
 public:
  explicit Tx(const Connection* c) : conn(c) {}
  const Connection* const conn;
  std::atomic<bool> done{false};
};

Result<std::unique_ptr<Connection>> Connection::Open(const OpenOptions& o) {
  // An empty key would silently make an unencrypted file.
  if (o.key.empty())
    return Error(Code::kMissingConfiguration, "database passphrase missing");
  if (!ValidPageSize(o.cipher_page_size)) {
    return Errorf(Code::kInvalidConfiguration, "invalid cipher page size {}",
                  o.cipher_page_size);
  }
  if (!ValidJournalMode(o.journal_mode)) {
    return Errorf(Code::kInvalidConfiguration, "invalid journal mode {}",
                  o.journal_mode);
  }
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the handle, which leaves mu_ to keep threads apart.
  int rc = sqlite3_open_v2(
      o.path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it holds the detailed message;
    // without one, only the code's general text is left. The handle still has to be closed, and
    // closing null does nothing.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return Error(Code::kDbOperationError, "open database failed",
                 fmt::format("{}: {}", o.path, msg));
  }
  // From here conn owns the handle, so each early return below closes it.
  std::unique_ptr<Connection> conn(new Connection(raw, o.path));
  sqlite3_busy_timeout(raw, 5000);
  // The key has to be set before anything reads the file, and the cipher page size after the key
  // but still before the first read.
  if (sqlite3_key(raw, o.key.data(), static_cast<int>(o.key.size())) !=
      SQLITE_OK) {
    return conn->SqlError("set database key");
  }
  // Both values are validated above, so formatting them into PRAGMA text is
  // safe (PRAGMA takes no bound parameters).
  RETURN_IF_ERROR(conn->RawExec(
      fmt::format("PRAGMA cipher_page_size = {}", o.cipher_page_size)));
  RETURN_IF_ERROR(
      conn->RawExec(fmt::format("PRAGMA journal_mode = {}", o.journal_mode)));
  // Setting a key does not check it. Reading the schema forces a page to be decrypted, so a wrong
  // key or page size fails here and not in a later statement.
  RETURN_IF_ERROR(conn->RawExec("SELECT count(*) FROM sqlite_master"));
  return conn;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

// Waits for mu_, so a transaction running on another thread ends first. The null handle makes
// later statements return ClosedError, and the destructor then closes null, which does nothing.
void Connection::Close() {
  std::lock_guard lock(mu_);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {
Error ClosedError() {
  return Error(Code::kDbOperationError, "Database Operation Error",
               "database closed");
}
}  // namespace

Error Connection::SqlError(std::string_view what) const {
  // sqlite3_errmsg describes the latest call on the handle, so this must run before any other call
  // touches it.
  return Error(Code::kDbOperationError, "Database Operation Error",
               fmt::format("{}: {} ({})", what, sqlite3_errmsg(db_), path_));
}

Status Connection::RawExec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (db_ == nullptr) return ClosedError();
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Error(Code::kDbOperationError, "Database Operation Error",
                 fmt::format("{} ({})", msg, path_));
  }
  return OkStatus();
}

// The cast yields null when the context has no transaction or one of another type. Comparing conn
// keeps a transaction of a different Connection from being taken for this one.
bool Connection::Joins(const Context& ctx) const {
  auto tx = std::dynamic_pointer_cast<Tx>(ctx.Transaction());
  return tx && tx->conn == this && !tx->done.load();
}

std::unique_lock<std::mutex> Connection::LockFor(const Context& ctx) {
  if (Joins(ctx)) return {};
  // The mutex is not recursive, so locking it again on the thread that runs the transaction would
  // hang; the panic reports the mistake instead. A thread finds its own id here only if it stored
  // it itself, so the test needs no lock.
  if (tx_owner_.load() == std::this_thread::get_id()) {
    Panic("database statement outside the open transaction on the same thread");
  }
  return std::unique_lock(mu_);
}

void Connection::InjectFault(FaultPlan plan) {
  std::lock_guard lock(fault_mu_);
  fault_ = std::move(plan);
  fault_seen_ = 0;
}

Status Connection::CheckFault(std::string_view sql) {
  std::lock_guard lock(fault_mu_);
  if (fault_.nth <= 0 ||
      sql.find(fault_.sql_contains) == std::string_view::npos)
    return OkStatus();
  // Only matching statements count. With nth = 2 the first match raises the count to 1 and passes,
  // and the second fails; nth is then zeroed, so the plan fires once.
  if (++fault_seen_ != fault_.nth) return OkStatus();
  fault_.nth = 0;
  return Error(fault_.code, std::string(CodeText(fault_.code)),
               "injected fault");
}

Result<Rows> Connection::Run(std::string_view sql,
                             const std::vector<Value>& params, bool want_rows,
                             ExecResult* exec) {
  RETURN_IF_ERROR(CheckFault(sql));
  if (db_ == nullptr) return ClosedError();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw,
                         &tail) != SQLITE_OK) {
    return SqlError("prepare");
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw,
                                                             sqlite3_finalize);
  // Preparing a text that is blank or only a comment succeeds but gives no statement.
  if (!stmt)
    return Error(Code::kDbOperationError, "Database Operation Error",
                 "empty statement");
  // A mismatch is a mistake in the calling code, so it panics; inside Transaction the exception
  // still leads to a rollback.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(raw)) {
    Panicf("statement has {} placeholders, {} values given",
           sqlite3_bind_parameter_count(raw), params.size());
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const Value& v = params[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(raw, idx);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(raw, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(raw, idx, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length keeps embedded NULs.
      rc = sqlite3_bind_text64(raw, idx, s->data(), s->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else {
      const auto& b = std::get<Blob>(v).bytes;
      rc = sqlite3_bind_blob64(raw, idx, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return SqlError("bind");
  }
  Rows out;
  int ncol = sqlite3_column_count(raw);
  if (want_rows) {
    for (int c = 0; c < ncol; ++c)
      out.columns.emplace_back(sqlite3_column_name(raw, c));
  }
  for (;;) {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqlError("step");
    // Rows are skipped, not cut short: stepping on to SQLITE_DONE lets the statement finish its
    // work.
    if (!want_rows) continue;
    std::vector<Value> row;
    row.reserve(static_cast<size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(raw, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(raw, c));
          break;
        case SQLITE_TEXT: {
          // The text is fetched before its length, since fetching may convert the value and change
          // the byte count. Both are copied at once because the pointer dies with the next step.
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          row.emplace_back(std::string(
              p, static_cast<size_t>(sqlite3_column_bytes(raw, c))));
          break;
        }
        case SQLITE_BLOB: {
          auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(raw, c));
          Blob b;
          // For an empty blob SQLite returns a null pointer and length 0, which gives an empty
          // Blob, distinct from NULL.
          b.bytes.assign(p, p + sqlite3_column_bytes(raw, c));
          row.emplace_back(std::move(b));
          break;
        }
        default:
          row.emplace_back(std::monostate{});
      }
    }
    out.rows.push_back(std::move(row));
  }
  if (exec) {
    // These are counters of the connection, so they are read before another statement can run. A
    // statement that is no INSERT, UPDATE or DELETE leaves the earlier change count in place.
    exec->changes = sqlite3_changes64(db_);
    exec->last_insert_id = sqlite3_last_insert_rowid(db_);
  }
  return out;
}

Result<ExecResult> Connection::Exec(const Context& ctx, std::string_view sql,
                                    const std::vector<Value>& params) {
  auto lock = LockFor(ctx);
  ExecResult r;
  RETURN_IF_ERROR(Run(sql, params, false, &r));
  return r;
}

Result<Rows> Connection::Query(const Context& ctx, std::string_view sql,
                               const std::vector<Value>& params) {
  auto lock = LockFor(ctx);
  return Run(sql, params, true, nullptr);
}

Status Connection::Transaction(
    const Context& ctx, const std::function<Status(const Context&)>& fn) {
  // A nested call opens nothing: the outermost one commits or rolls back, so an inner error undoes
  // work only if the outer callback passes it on.
  if (Joins(ctx)) return fn(ctx);
  auto lock = LockFor(ctx);
  // IMMEDIATE takes the write lock at the start, waiting up to the busy timeout, so no later write
  // has to upgrade a read lock and fail midway.
  RETURN_IF_ERROR(Run("BEGIN IMMEDIATE", {}, false, nullptr));
  auto tx = std::make_shared<Tx>(this);
  tx_owner_.store(std::this_thread::get_id());
  Status st;
  try {
    st = fn(ctx.WithTransaction(tx));
  } catch (...) {
    // Marked done before the rollback, so a kept copy of the context stops joining.
    tx->done.store(true);
    tx_owner_.store(std::thread::id());
    (void)RawExec("ROLLBACK");
    throw;
  }
  tx->done.store(true);
  tx_owner_.store(std::thread::id());
  if (!st) {
    (void)RawExec("ROLLBACK");
    return st;
  }
  // A failed COMMIT can leave the transaction open; the rollback ends it, or the next BEGIN would
  // fail.
  if (auto c = Run("COMMIT", {}, false, nullptr); !c) {
    (void)RawExec("ROLLBACK");
    return Error(std::move(c).error());
  }
  return OkStatus();
}

}  // namespace vek::db
