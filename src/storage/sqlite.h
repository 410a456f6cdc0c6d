// A small RAII layer over SQLite's C API: one connection, prepared statements
// with positional parameters only (no value is ever spliced into SQL text),
// and immediate transactions that roll back unless committed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  std::string lastError() const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement. bind*() use 1-based positions; step() returns true
// while a row is available.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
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
  // Ready to run again with new bindings.
  void reset();

  std::string text(int col) const;  // empty for NULL
  bool isNull(int col) const;
  int64_t int64(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

// BEGIN IMMEDIATE on construction; rolls back on destruction unless committed.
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
