// Typed column reads for the index queries: a value of another storage class
// than the one read fails the whole query instead of being coerced.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/sqlite.h"

namespace desktop::index::rows {

// Each reader looks at the column's storage class before fetching the value, and a mismatch
// becomes an error naming the class found. The variants differ only in what they let through: some
// accept NULL, and the floating-point one also accepts integers. The statement must be standing on
// a row when they are called.
inline const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The index counts from zero, as in "Invalid column type Null at index: 2, name: title". SQLite
// may return no name when memory runs out, hence the empty fallback.
inline Error type_error(const sql::Stmt& s, int c) {
  const char* name = sqlite3_column_name(s.raw(), c);
  return err(std::string("Invalid column type ") + type_name(sqlite3_column_type(s.raw(), c)) + " at index: " +
             std::to_string(c) + ", name: " + (name ? name : ""));
}

// The class is checked first because SQLite's text read can convert the value, after which its
// type is no longer defined.
inline Result<std::string> text(const sql::Stmt& s, int c) {
  if (sqlite3_column_type(s.raw(), c) != SQLITE_TEXT) return type_error(s, c);
  return s.text(c);
}

// NULL reads as none; any other non-text value fails.
inline Result<std::optional<std::string>> opt_text(const sql::Stmt& s, int c) {
  int t = sqlite3_column_type(s.raw(), c);
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_TEXT) return type_error(s, c);
  return std::optional<std::string>(s.text(c));
}

inline Result<std::string> text_or_empty(const sql::Stmt& s, int c) {
  QUILL_TRY(auto v, opt_text(s, c));
  return v ? std::move(*v) : std::string();
}

inline Result<std::int64_t> i64(const sql::Stmt& s, int c) {
  if (sqlite3_column_type(s.raw(), c) != SQLITE_INTEGER) return type_error(s, c);
  return s.i64(c);
}

inline Result<std::int64_t> i64_or_zero(const sql::Stmt& s, int c) {
  if (sqlite3_column_type(s.raw(), c) == SQLITE_NULL) return std::int64_t{0};
  return i64(s, c);
}

// An integer is widened, so a stored 3 reads as 3.0; NULL still fails.
inline Result<double> f64(const sql::Stmt& s, int c) {
  int t = sqlite3_column_type(s.raw(), c);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(s, c);
  return s.f64(c);
}

}  // namespace desktop::index::rows
