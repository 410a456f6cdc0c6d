/*
 * Wraps one SQLite connection with a cache of reusable statements, RAII statement handles and
 * immediate transactions. Most entry points that touch the connection (exec, prepare, cached,
 * Transaction) first run the pending-writes hook, so staged batch writes reach disk before anyone
 * else's statement. The batch writer avoids that hook through execRaw and WriterScope. A one-shot
 * test fault is checked in execRaw and at a statement's first step.
 */
#include "storage/sqlite.h"

namespace wm {

SqliteDB::~SqliteDB() { close(); }

Error SqliteDB::open(const std::string& path) { return openWith(path, SQLITE_OPEN_CREATE); }

Error SqliteDB::openExisting(const std::string& path) { return openWith(path, 0); }

Error SqliteDB::openWith(const std::string& path, int extraFlags) {
  // Reopening first closes the old handle, which also settles pending writes.
  close();
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must keep two threads
  // from using it at once.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | extraFlags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle; its message is better than the bare code, and
    // the handle must be closed.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close(db);
    return Error::io(msg);
  }
  // Extended codes let callers tell a unique or primary-key violation from other constraint
  // failures.
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
  return Error::none();
}

void SqliteDB::close() {
  // Staged scans go to disk and their waiters are answered while the handle lives.
  settlePendingWrites();
  if (db_) {
    // Cached statements are finalized here; sqlite3_close_v2 defers the close while other
    // statements remain unfinalized.
    for (auto& [sql, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Stmt> SqliteDB::cached(std::string_view sql) {
  if (!db_) return Error::io("database not open");
  settlePendingWrites();
  auto it = cache_.find(std::string(sql));
  // Keyed by exact SQL text, so two texts that differ only in spacing get separate entries.
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK)
      return Error::io(lastError());
    it = cache_.emplace(std::string(sql), s).first;
  }
  return Stmt(this, it->second, /*borrowed=*/true);
}

void SqliteDB::settlePendingWrites() {
  // The hook writes through this connection itself; it must not come back here.
  thread_local bool inHook = false;
  if (!pendingWrites_ || inHook || writer_.load() == std::this_thread::get_id()) return;
  inHook = true;
  // Clears the flag however the hook leaves, so a later settle can run it again.
  struct Reset {
    ~Reset() { inHook = false; }
  } reset;
  pendingWrites_();
}

namespace {
int failCommit(void*) { return 1; }
}  // namespace

void SqliteDB::setCommitFailureForTesting(bool fail) {
  if (db_) sqlite3_commit_hook(db_, fail ? failCommit : nullptr, nullptr);
}

std::string SqliteDB::lastError() const { return db_ ? sqlite3_errmsg(db_) : "database not open"; }

int SqliteDB::injectedFault(std::string_view sql) {
  if (fault_.match.empty() || sql.find(fault_.match) == std::string_view::npos) return 0;
  // With skip 2, the first two matching statements run and the third fails.
  if (fault_.skip-- > 0) return 0;
  const FaultForTesting f = std::move(fault_);
  // Cleared before the rollback, so each fault fires only once.
  fault_ = {};
  if (f.rollsBack && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return f.code;
}

Error SqliteDB::exec(std::string_view sql) {
  if (!db_) return Error::io("database not open");
  settlePendingWrites();
  return execRaw(sql);
}

Error SqliteDB::execRaw(std::string_view sql) {
  if (!db_) return Error::io("database not open");
  if (int rc = injectedFault(sql)) return Error::io(sqlite3_errstr(rc), rc);
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : lastError();
    sqlite3_free(err);
    return Error::io(msg, sqlite3_extended_errcode(db_));
  }
  return Error::none();
}

Result<Stmt> SqliteDB::prepare(std::string_view sql) {
  if (!db_) return Error::io("database not open");
  settlePendingWrites();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
    return Error::io(lastError());
  return Stmt(this, s);
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (!s_) return;
  if (borrowed_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    db_ = o.db_;
    s_ = o.s_;
    borrowed_ = o.borrowed_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt& Stmt::bind(int pos, std::string_view v) {
  sqlite3_bind_text(s_, pos, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bind(int pos, int64_t v) {
  sqlite3_bind_int64(s_, pos, v);
  return *this;
}
Stmt& Stmt::bindNull(int pos) {
  sqlite3_bind_null(s_, pos);
  return *this;
}

Result<bool> Stmt::step() {
  // Checked only before the first step, so a query already returning rows is never cut off
  // part-way.
  if (owner_ && !sqlite3_stmt_busy(s_)) {
    if (int rc = owner_->injectedFault(sqlite3_sql(s_))) return Error::io(sqlite3_errstr(rc), rc);
  }
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error::io(sqlite3_errmsg(db_), rc);
}

Error Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return r.error();
    if (!*r) return Error::none();
  }
}

void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::string Stmt::text(int col) const {
  const unsigned char* t = sqlite3_column_text(s_, col);
  if (!t) return {};
  // The byte count is read after the text call, which is the order that gives the length of the
  // converted text.
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}
std::string_view Stmt::view(int col) const {
  const unsigned char* t = sqlite3_column_text(s_, col);
  if (!t) return {};
  return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}
bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }

Transaction::Transaction(SqliteDB& db) : db_(db) {
  db_.settlePendingWrites();
  // A failed BEGIN leaves open_ false: commit then returns an error and the destructor does
  // nothing.
  begin_ = db_.execRaw("BEGIN IMMEDIATE");
  open_ = begin_.ok();
}

Transaction::~Transaction() { rollback(); }

Error Transaction::commit() {
  if (!open_) return Error::io("transaction not open");
  Error err = db_.execRaw("COMMIT");
  if (err) {
    // A failed COMMIT can leave the transaction open; rolling back keeps the connection usable.
    rollback();
    return err;
  }
  open_ = false;
  return Error::none();
}

void Transaction::rollback() {
  if (!open_) return;
  // Fails harmlessly when a failed statement has already ended the transaction.
  if (!sqlite3_get_autocommit(db_.handle())) db_.execRaw("ROLLBACK").ignore();
  open_ = false;
}

}  // namespace wm
