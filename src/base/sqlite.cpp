/*
 * Wraps SQLite handles so that ownership follows C++ lifetimes and failures come back as message
 * strings. A Db prepares or caches statements; a Stmt is then bound, stepped until no row is left
 * and, if kept, reset before reuse. Transaction and Savepoint send their SQL through Db::exec and
 * hold a pointer to that Db, which must stay in place while they live. Their destructors undo work
 * that was not committed or released.
 */
#include "base/sqlite.h"

namespace desktop::sql {

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(s_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be passed.
  sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind_ref(int i, std::string_view text) {
  sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind_blob(int i, const void* data, std::size_t n) {
  // A zero-length blob must stay a blob, not NULL.
  if (n == 0) {
    sqlite3_bind_zeroblob(s_, i, 0);
  } else {
    sqlite3_bind_blob64(s_, i, data, n, SQLITE_TRANSIENT);
  }
  return *this;
}
Stmt& Stmt::bind_null(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message belongs to the connection and a later call may overwrite it, so it is copied at
  // once.
  return err(sqlite3_errmsg(sqlite3_db_handle(s_)));
}

Status Stmt::run() {
  while (true) {
    auto r = step();
    if (!r) return std::move(r).take_error();
    if (!*r) return {};
  }
}

void Stmt::reset() {
  // sqlite3_reset keeps the bound values, so they are cleared separately; parameters not bound
  // again then read as NULL.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int Stmt::columns() const { return sqlite3_column_count(s_); }
bool Stmt::is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
std::int64_t Stmt::i64(int c) const { return sqlite3_column_int64(s_, c); }
double Stmt::f64(int c) const { return sqlite3_column_double(s_, c); }
std::string_view Stmt::text_view(int c) const {
  // Order matters: the text call may convert the column to UTF-8, and the byte count must be taken
  // after that. The view lasts only until the next step, reset or conversion of the column.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
  int n = sqlite3_column_bytes(s_, c);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}
std::string Stmt::text(int c) const { return std::string(text_view(c)); }
std::optional<std::string> Stmt::opt_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return text(c);
}
std::optional<std::int64_t> Stmt::opt_i64(int c) const {
  if (is_null(c)) return std::nullopt;
  return i64(c);
}
std::vector<std::uint8_t> Stmt::blob(int c) const {
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, c));
  int n = sqlite3_column_bytes(s_, c);
  // SQLite gives a null pointer for an empty blob as well as for NULL, so both come out as an
  // empty vector.
  if (!p || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

Db::Db(Db&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  // Cached statements are finalized first. Those handed out by prepare() may outlive the Db:
  // sqlite3_close_v2 puts off the real close until they are finalized.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Db> Db::open(const std::filesystem::path& path, int flags) {
  // Memory statistics take one process-wide lock on every allocation, which
  // connections working side by side on their own threads then queue on.
  // Nothing reads them. Only possible before the library's first use; too
  // late, it is refused and nothing changes.
  static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)configured;
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle. Its message is copied before the close frees
    // it; without a handle only the general text for the code is left.
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    if (h) sqlite3_close_v2(h);
    return err(msg);
  }
  sqlite3_extended_result_codes(h, 0);
  return Db(h);
}

Result<Db> Db::open_memory() {
  // NOMUTEX drops the connection's own lock, so only one thread at a time may use it.
  return open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Status Db::exec(std::string_view sql) {
  std::string s(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return err(m);
  }
  return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return err(sqlite3_errmsg(db_));
  return Stmt(s);
}

// One statement is shared per SQL text: a second call with the same text resets it and so ends a
// loop still reading from it. The pointer stays valid as the map grows because the Stmt sits on
// the heap.
Result<Stmt*> Db::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    it->second->reset();
    return it->second.get();
  }
  QUILL_TRY(auto st, prepare(sql));
  auto p = std::make_unique<Stmt>(std::move(st));
  Stmt* raw = p.get();
  cache_.emplace(std::string(sql), std::move(p));
  return raw;
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }
std::string Db::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }

Result<Transaction> Transaction::begin(Db& db) {
  QUILL_CHECK(db.exec("BEGIN DEFERRED"));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (!done_) rollback();
}

Status Transaction::commit() {
  auto st = db_->exec("COMMIT");
  // A failed COMMIT can leave the transaction open; done_ stays false so that the caller may retry
  // or the destructor rolls back.
  if (st) done_ = true;
  return st;
}

void Transaction::rollback() {
  if (done_) return;
  done_ = true;
  (void)db_->exec("ROLLBACK");
}

Result<Savepoint> Savepoint::begin(Db& db, std::string name) {
  // The name goes into the SQL unquoted and must be a plain identifier.
  QUILL_CHECK(db.exec("SAVEPOINT " + name));
  return Savepoint(db, std::move(name));
}

Savepoint::~Savepoint() {
  if (!done_) rollback();
}

Status Savepoint::release() {
  auto st = db_->exec("RELEASE " + name_);
  if (st) done_ = true;
  return st;
}

void Savepoint::rollback() {
  if (done_) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE then removes it.
  done_ = true;
  (void)db_->exec("ROLLBACK TO " + name_);
  (void)db_->exec("RELEASE " + name_);
}

}  // namespace desktop::sql
