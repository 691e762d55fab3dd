// Thin RAII layer over SQLite: connection, statement, deferred transaction,
// savepoint. Errors are the database's own message, without a prefix.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace desktop::sql {

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding is 1-based as in SQLite. Chainable.
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, std::uint32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  // Binds without a copy: the text must stay unchanged until the statement
  // is reset or bound again.
  Stmt& bind_ref(int i, std::string_view text);
  Stmt& bind_blob(int i, const void* data, std::size_t n);
  Stmt& bind_null(int i);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind_null(i);
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Status run();
  void reset();

  int columns() const;
  bool is_null(int c) const;
  std::int64_t i64(int c) const;
  double f64(int c) const;
  std::string text(int c) const;
  std::optional<std::string> opt_text(int c) const;
  std::optional<std::int64_t> opt_i64(int c) const;
  std::vector<std::uint8_t> blob(int c) const;
  std::string_view text_view(int c) const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // flags as for sqlite3_open_v2 (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE ...).
  static Result<Db> open(const std::filesystem::path& path, int flags);
  static Result<Db> open_memory();

  Status exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  // A statement kept for the life of the connection, reset and unbound.
  Result<Stmt*> cached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  std::string errmsg() const;
  sqlite3* raw() const { return db_; }
  bool is_open() const { return db_ != nullptr; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Stmt>, std::less<>> cache_;
};

// BEGIN DEFERRED on construction; rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_), done_(o.done_) { o.done_ = true; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  void rollback();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_;
  bool done_ = false;
};

// SAVEPOINT inside a transaction; rolls back to it (and releases) on
// destruction unless released.
class Savepoint {
 public:
  static Result<Savepoint> begin(Db& db, std::string name);
  Savepoint(Savepoint&& o) noexcept : db_(o.db_), name_(std::move(o.name_)), done_(o.done_) { o.done_ = true; }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  Status release();
  void rollback();

 private:
  Savepoint(Db& db, std::string name) : db_(&db), name_(std::move(name)) {}
  Db* db_;
  std::string name_;
  bool done_ = false;
};

}  // namespace desktop::sql
