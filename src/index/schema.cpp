// Opening the index: the `.context` folder, the connection settings and the
// schema batch. There is no schema version: every statement is IF NOT EXISTS,
// so a newer schema reaches an older vault by adding whole objects.
#include <chrono>
#include <system_error>

#include "base/unicode.h"
#include "core/error.h"
#include "index/index.h"
#include "index/queries.h"

namespace desktop::index {

namespace {

// Prepares a vault's SQLite index for use and supplies the helpers around it. open_index runs in a
// fixed order: make the folder, check the path, open the file, apply the settings, run this batch,
// then register the search functions. The first step that fails ends the call with its error.
// Since existing objects are skipped, a column added to a CREATE TABLE here doesn't reach a vault
// that already has that table. No table declares a foreign key, so deleting a note's row leaves
// its tags, links and other rows for the caller to remove.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  path TEXT UNIQUE NOT NULL,
  title TEXT,
  mtime INTEGER,
  sha256 TEXT,
  frontmatter TEXT
);
CREATE TABLE IF NOT EXISTS note_file_identity (
  doc_id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  file_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS note_file_identity_lookup ON note_file_identity(file_id);
CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(
  title, body,
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS tags (
  id INTEGER PRIMARY KEY,
  name TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS note_tags (
  note_id TEXT,
  tag_id INTEGER,
  PRIMARY KEY (note_id, tag_id)
);
CREATE TABLE IF NOT EXISTS links (
  id INTEGER PRIMARY KEY,
  src_note_id TEXT NOT NULL,
  dst_note_id TEXT,
  dst_path_raw TEXT,
  link_text TEXT,
  position INTEGER
);
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  name TEXT,
  path TEXT
);
CREATE INDEX IF NOT EXISTS idx_links_dst ON links(dst_note_id);
CREATE INDEX IF NOT EXISTS idx_links_src ON links(src_note_id);
CREATE INDEX IF NOT EXISTS idx_note_tags_note ON note_tags(note_id);
CREATE TABLE IF NOT EXISTS yjs_updates (
  id INTEGER PRIMARY KEY,
  doc_id TEXT,
  "update" BLOB,
  created_at INTEGER
);
CREATE TABLE IF NOT EXISTS yjs_snapshot (
  doc_id TEXT PRIMARY KEY,
  snapshot BLOB,
  state_vector BLOB,
  seq INTEGER
);
CREATE INDEX IF NOT EXISTS idx_yjs_updates_doc ON yjs_updates(doc_id);
CREATE TABLE IF NOT EXISTS yjs_disk_base (
  doc_id TEXT PRIMARY KEY,
  sha256 TEXT NOT NULL,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS note_ui_state (
  doc_id TEXT PRIMARY KEY,
  state TEXT,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  path TEXT UNIQUE NOT NULL,
  ext TEXT,
  kind TEXT,
  size INTEGER,
  mtime INTEGER,
  sha256 TEXT,
  text_sha TEXT,
  text_status TEXT,
  indexed_at INTEGER
);
CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(
  name, body,
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS file_text (
  sha256 TEXT PRIMARY KEY,
  chars INTEGER,
  body TEXT,
  created_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_files_sha ON files(sha256);
CREATE TABLE IF NOT EXISTS attachment_hashes (
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  sha256 TEXT NOT NULL
);
)sql";

// The busy timeout first: switching the journal needs a lock that another
// connection of the vault may hold.
constexpr std::string_view kSettings[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = ON",
    "PRAGMA synchronous = NORMAL",
};

}  // namespace

// The view points at a literal with static storage, so it stays valid however long a caller keeps
// it.
std::string_view schema_batch() { return kSchema; }

// Reads the wall clock, which can be set back, so later calls may return smaller values. The cast
// drops the fraction: 1,999,999 microseconds gives 1999.
std::int64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 yields a negative count, which becomes 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Takes the connection by value and moves it on, so the caller gives it up and reaches it through
// the shared handle.
std::shared_ptr<IndexHandle> make_index_handle(sql::Db db) { return std::make_shared<IndexHandle>(std::move(db)); }

Result<sql::Db> open_index(const fs::path& vault_root) {
  fs::path context = vault_root / ".context";
  std::error_code ec;
  // Also creates missing parents, the vault root included; a folder that already exists is no
  // error.
  fs::create_directories(context, ec);
  // Catches a plain file named .context. The second !ec keeps the error of a failed is_directory
  // call from being overwritten with file_exists.
  if (!ec && !fs::is_directory(context, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return err(io_error_with_context(io_context("create the folder", context), ec));

  fs::path file = context / "index.sqlite";
  const std::string& native = file.native();
  // SQLite takes the file name as NUL-terminated UTF-8, so an embedded NUL would cut the path
  // short and open a different file.
  if (!unicode::is_valid_utf8(native) || native.find('\0') != std::string::npos) {
    return err("Couldn't open the index at " + display_path(file) + ": path is not valid UTF-8");
  }
  auto db = sql::Db::open(file, kIndexOpenFlags);
  if (!db) return err("Couldn't open the index at " + display_path(file) + ": " + db.error());

  // On failure the connection closes with `db`; objects already created stay
  // in the file and the next open completes them.
  for (auto setting : kSettings) QUILL_CHECK(db->exec(setting));
  QUILL_CHECK(db->exec(kSchema));
  // SQL functions belong to the connection and aren't stored in the database file, so each open
  // has to register them again.
  QUILL_CHECK(register_search_functions(*db));
  return std::move(*db);
}

}  // namespace desktop::index
