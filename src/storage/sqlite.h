// A small RAII layer over SQLite's C API: one connection, prepared statements
// with positional parameters only (no value is ever spliced into SQL text),
// and immediate transactions that roll back unless committed.
//
// The door's group commit (admission/scan_batch.h, where it is explained)
// writes through this layer: the pending-writes hook and WriterScope below are
// its two seams, so that anyone else who uses the connection first has the
// staged batches written and settled.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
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
  // Opens a file that must already exist (a second connection to it).
  Error openExisting(const std::string& path);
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
  // What must run before anyone but the batch writer uses the connection:
  // the door's staged writes go to disk and settle. Installed by the door.
  void setPendingWritesHook(std::function<void()> hook) { pendingWrites_ = std::move(hook); }
  bool hasPendingWritesHook() const { return static_cast<bool>(pendingWrites_); }
  // Runs the hook unless this thread is the batch writer (or already in it).
  void settlePendingWrites();
  // Marks this thread as the batch writer for its lifetime: its use of the
  // connection does not call the hook. Only ever under the door's writeMu.
  class WriterScope {
   public:
    explicit WriterScope(SqliteDB& db) : db_(db) { db_.writer_.store(std::this_thread::get_id()); }
    ~WriterScope() { db_.writer_.store(std::thread::id()); }
    WriterScope(const WriterScope&) = delete;
    WriterScope& operator=(const WriterScope&) = delete;

   private:
    SqliteDB& db_;
  };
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
  // Transaction control without the hook: the batch writer's own BEGIN,
  // COMMIT and ROLLBACK.
  Error execRaw(std::string_view sql);

 private:
  friend class Stmt;
  friend class Transaction;
  Error openWith(const std::string& path, int extraFlags);
  // The injected fault for this statement, if any (0 when none).
  int injectedFault(std::string_view sql);

  sqlite3* db_ = nullptr;
  FaultForTesting fault_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::function<void()> pendingWrites_;
  std::atomic<std::thread::id> writer_{};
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

  // One step: a row (true), done (false), or an error.
  Result<bool> step();
  // Steps to completion (for statements without rows).
  Error run();
  // Calls `onRow(*this)` for every row; the first step error ends it.
  template <class F>
  Error forEachRow(F&& onRow) {
    for (;;) {
      auto row = step();
      if (!row.ok()) return row.error();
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

// BEGIN IMMEDIATE on construction (the door's staged writes settled
// first); rolls back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(SqliteDB& db);
  ~Transaction();
  const Error& beginError() const { return begin_; }
  Error commit();
  void rollback();

 private:
  SqliteDB& db_;
  Error begin_;
  bool open_ = false;
};

}  // namespace wm
