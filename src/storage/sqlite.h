// A small RAII layer over SQLite's C API: one connection, prepared statements
// with positional parameters only (no value is ever spliced into SQL text),
// and immediate transactions that roll back unless committed.
//
// Group commit lives here too. Every answered scan must be on disk before its
// reply leaves (synchronous=FULL), and one fsync per scan caps a door at a few
// hundred scans a second. So scans share one open transaction, the batch,
// which is committed once for all of them; a Transaction taken while a batch
// is open either joins it with a savepoint (the scan path) or has the batch
// closed first by its owner (everyone else), so no other writer's data ever
// waits on somebody else's commit. A write outside any Transaction is "everyone
// else" too: it has the batch committed first and then commits on its own.
//
// SQLite may roll a whole transaction back by itself when a statement fails
// with a full disk, an I/O error or no memory. After that the batch is lost:
// batchLost() says so, no savepoint may open (it would start a transaction of
// its own), and commitBatch() reports the loss.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace wm {

class Stmt;

class SqliteDB {
 public:
  SqliteDB() = default;
  ~SqliteDB();
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;

  // Opens (creating) the file; error text is SQLite's.
  Error open(const std::string& path);
  void close();
  bool isOpen() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements without parameters.
  Error exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  // The same statement prepared once per connection and reused: the returned
  // handle borrows it and resets it (bindings cleared) when it goes away. For
  // the statements the door runs on every scan.
  Result<Stmt> cached(std::string_view sql);
  std::string lastError() const;

  // --- Group commit ---
  bool batchOpen() const { return batchOpen_; }
  // The batch is open in our books but SQLite has already rolled it back.
  bool batchLost() const { return batchOpen_ && db_ && sqlite3_get_autocommit(db_); }
  // BEGIN IMMEDIATE for a new batch. `closer` is what a writer outside the
  // batch calls to have it committed first; the batch's owner installs it.
  Error beginBatch(std::function<void()> closer);
  // COMMIT of the batch. On failure the batch's work is rolled back whole.
  Error commitBatch();
  // Commits the open batch through its owner (a no-op without one).
  void closeBatch();
  // Makes every COMMIT fail as a full disk would, for tests of the failure path.
  void setCommitFailureForTesting(bool fail);

  // Test seam: the next statement whose SQL text contains `match` (after
  // `skip` such statements have run) fails with `code` without running; with
  // `rollsBack` the open transaction is rolled back first, as SQLite does on
  // its own after SQLITE_FULL, SQLITE_IOERR or SQLITE_NOMEM. One fault at a
  // time; an empty match clears it.
  struct FaultForTesting {
    std::string match;
    int code = SQLITE_FULL;
    bool rollsBack = true;
    int skip = 0;
  };
  void injectFaultForTesting(FaultForTesting f) { fault_ = std::move(f); }
  bool faultPendingForTesting() const { return !fault_.match.empty(); }

 private:
  friend class Stmt;
  friend class Transaction;
  // Transaction control: never closes the batch first.
  Error execRaw(std::string_view sql);
  // Before a write that is not part of a Transaction: the batch goes first.
  void beforePlainWrite() {
    if (batchOpen_ && joinDepth_ == 0) closeBatch();
  }
  // The injected fault for this statement, if any (0 when none).
  int injectedFault(std::string_view sql);

  sqlite3* db_ = nullptr;
  int joinDepth_ = 0;  // savepoints of the batch currently open
  FaultForTesting fault_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  bool batchOpen_ = false;
  std::function<void()> batchCloser_;
};

// A prepared statement. bind*() use 1-based positions; step() returns true
// while a row is available.
class Stmt {
 public:
  Stmt() = default;
  Stmt(SqliteDB* owner, sqlite3_stmt* s, bool borrowed = false)
      : owner_(owner), db_(owner->handle()), s_(s), borrowed_(borrowed) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept : owner_(o.owner_), db_(o.db_), s_(o.s_), borrowed_(o.borrowed_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int pos, std::string_view v);
  Stmt& bind(int pos, int64_t v);
  Stmt& bindNull(int pos);
  // Text, or NULL when the optional is empty.
  Stmt& bindOptional(int pos, const std::optional<std::string>& v);

  // One step: a row (true), done (false), or an error.
  Result<bool> step();
  // Steps to completion (for statements without rows).
  Error run();
  // Calls `onRow(*this)` for every row; the first step error ends it.
  template <class F>
  Error forEachRow(F&& onRow) {
    for (;;) {
      auto row = step();
      if (!row) return row.error();
      if (!*row) return Error::none();
      onRow(*this);
    }
  }
  // Ready to run again with new bindings.
  void reset();

  std::string text(int col) const;  // empty for NULL
  // The same without a copy; valid until the next step or reset.
  std::string_view view(int col) const;
  bool isNull(int col) const;
  int64_t int64(int col) const;

 private:
  void release();

  SqliteDB* owner_ = nullptr;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  bool borrowed_ = false;  // a cached statement: reset, never finalized, when done
};

// BEGIN IMMEDIATE on construction; rolls back on destruction unless committed.
// With `joinBatch` and a batch open, it is a savepoint inside the batch
// instead: commit() releases the savepoint and the data becomes durable only
// when the batch commits; rollback() undoes this transaction's work alone.
// Without `joinBatch`, an open batch is committed before BEGIN. Joining a
// batch that SQLite has rolled back fails (beginError) instead of opening a
// transaction of its own.
class Transaction {
 public:
  enum Mode { kOwn, kJoinBatch };
  explicit Transaction(SqliteDB& db, Mode mode = kOwn);
  ~Transaction();
  const Error& beginError() const { return begin_; }
  bool inBatch() const { return savepoint_; }
  Error commit();
  void rollback();

 private:
  SqliteDB& db_;
  Error begin_;
  bool open_ = false;
  bool savepoint_ = false;
};

}  // namespace wm
