// Helpers shared by the index's source files; not for other modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "index/index.h"

namespace desktop::index::detail {

// A statement kept on the connection, reset when the scope ends so that no
// half-stepped statement outlives its use.
class CachedStmt {
 public:
  explicit CachedStmt(sql::Stmt* s) : s_(s) {}
  CachedStmt(CachedStmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  CachedStmt& operator=(CachedStmt&&) = delete;
  ~CachedStmt() {
    if (s_) s_->reset();
  }
  sql::Stmt* operator->() { return s_; }
  sql::Stmt& operator*() { return *s_; }

 private:
  sql::Stmt* s_;
};

inline Result<CachedStmt> cached(sql::Db& db, const std::string& sql) {
  QUILL_TRY(auto* s, db.cached(sql));
  return CachedStmt(s);
}

// Empties the temporary one-column table `table` (created when missing) and
// fills it with `ids`; both names are fixed by the callers, never input.
inline Status fill_temp_id_table(sql::Db& db, std::string_view table, std::string_view column,
                                 const std::vector<std::string>& ids) {
  const std::string t(table), c(column);
  QUILL_CHECK(db.exec("CREATE TEMP TABLE IF NOT EXISTS " + t + " (" + c + " TEXT PRIMARY KEY);DELETE FROM " + t + ";"));
  QUILL_TRY(auto ins, db.prepare("INSERT OR IGNORE INTO " + t + " (" + c + ") VALUES (?1)"));
  for (const auto& id : ids) {
    ins.reset();
    ins.bind(1, id);
    QUILL_CHECK(ins.run());
  }
  return ok_status();
}

// The vault-relative path of `path`. A path that is not valid UTF-8 cannot be
// named by a vault-relative text without losing segments, so it is refused.
Result<std::string> relative_path(const fs::path& root, const fs::path& path);

// Bounds of the rows "under folder R" (stored path starts with R + '/'),
// compared byte for byte: path >= lower AND path < upper.
struct UnderBounds {
  std::string lower;
  std::string upper;
};
inline UnderBounds under_bounds(std::string_view rel) {
  // '0' is the byte after '/', so the range holds exactly the R/ prefix.
  return {std::string(rel) + "/", std::string(rel) + "0"};
}

}  // namespace desktop::index::detail
