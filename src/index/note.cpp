// Indexing one note file: its document id (kept, paired by file identity, or
// new), the unchanged rule, the title-only cap, and the rows of `notes`,
// `notes_fts`, `note_tags` and `links`. Plus the file identity itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/hash.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/error.h"
#include "index/index.h"
#include "index/internal.h"
#include "parse/parse.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace desktop::index {

namespace detail {

Result<std::string> relative_path(const fs::path& root, const fs::path& path) {
  std::string_view below = path.native();
  if (below.substr(0, root.native().size()) == root.native()) below.remove_prefix(root.native().size());
  if (!unicode::is_valid_utf8(below)) return err("path is not valid UTF-8");
  return vault::vault_relative_path(root, path);
}

}  // namespace detail

namespace {

using detail::cached;

// File name without its last extension; "untitled" when it is not UTF-8.
std::string title_fallback(const fs::path& note) {
  std::string name = note.filename().native();
  if (name.empty() || !unicode::is_valid_utf8(name)) return "untitled";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

enum class NoteFormat { Markdown, Html, Plain };

NoteFormat note_format(const fs::path& note) {
  std::string name = note.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return NoteFormat::Plain;
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "md" || ext == "mdx" || ext == "markdown") return NoteFormat::Markdown;
  if (ext == "htm" || ext == "html") return NoteFormat::Html;
  return NoteFormat::Plain;
}

// Whether anything exists at `path`, not following links. Only "not found"
// counts as absent; any other failure counts as present.
bool exists_no_follow(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Result<std::optional<std::string>> paired_doc_id(sql::Db& db, const fs::path& root, const fs::path& note) {
  auto identity = file_identity(note);
  if (!identity) return std::optional<std::string>();
  QUILL_TRY(auto st, cached(db,
                            "SELECT i.doc_id, COALESCE(n.path, i.path) FROM note_file_identity i\n"
                            "LEFT JOIN notes n ON n.id = i.doc_id WHERE i.file_id = ?1 LIMIT 2"));
  st->bind(1, *identity);
  std::vector<std::pair<std::string, std::string>> rows;
  while (true) {
    QUILL_TRY(bool row, st->step());
    if (!row) break;
    rows.emplace_back(st->text(0), st->text(1));
  }
  if (rows.size() != 1) return std::optional<std::string>();
  if (exists_no_follow(root / rows[0].second)) return std::optional<std::string>();
  return std::optional<std::string>(rows[0].first);
}

Status upsert_note_row(sql::Db& db, const std::string& id, const std::string& rel, const std::string& title,
                       std::int64_t mtime, const std::optional<std::string>& sha,
                       const std::optional<std::string>& frontmatter) {
  QUILL_TRY(auto st, cached(db,
                            "INSERT INTO notes (id, path, title, mtime, sha256, frontmatter) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                            "ON CONFLICT(id) DO UPDATE SET path = excluded.path, title = excluded.title, "
                            "mtime = excluded.mtime, sha256 = excluded.sha256, frontmatter = excluded.frontmatter"));
  st->bind(1, id).bind(2, rel).bind(3, title).bind(4, mtime).bind(5, sha).bind(6, frontmatter);
  return st->run();
}

Result<std::int64_t> note_rowid(sql::Db& db, const std::string& id) {
  QUILL_TRY(auto st, cached(db, "SELECT rowid FROM notes WHERE id = ?1"));
  st->bind(1, id);
  QUILL_TRY(bool row, st->step());
  if (!row) return err("Query returned no rows");
  return st->i64(0);
}

Status replace_fts_row(sql::Db& db, std::int64_t rowid, const std::string& title, std::string_view body) {
  {
    QUILL_TRY(auto st, cached(db, "DELETE FROM notes_fts WHERE rowid = ?1"));
    st->bind(1, rowid);
    QUILL_CHECK(st->run());
  }
  QUILL_TRY(auto st, cached(db, "INSERT INTO notes_fts (rowid, title, body) VALUES (?1, ?2, ?3)"));
  st->bind(1, rowid).bind(2, title).bind(3, body);
  return st->run();
}

Status delete_by_note(sql::Db& db, const std::string& sql, const std::string& id) {
  QUILL_TRY(auto st, cached(db, sql));
  st->bind(1, id);
  return st->run();
}

Status write_tags(sql::Db& db, const std::string& id, const std::vector<std::string>& tags) {
  QUILL_CHECK(delete_by_note(db, "DELETE FROM note_tags WHERE note_id = ?1", id));
  for (const auto& tag : tags) {
    {
      QUILL_TRY(auto st, cached(db, "INSERT OR IGNORE INTO tags (name) VALUES (?1)"));
      st->bind(1, tag);
      QUILL_CHECK(st->run());
    }
    QUILL_TRY(auto tag_id, lookup_tag_id(db, tag));
    QUILL_TRY(auto st, cached(db, "INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)"));
    st->bind(1, id).bind(2, tag_id);
    QUILL_CHECK(st->run());
  }
  return {};
}

Status write_links(sql::Db& db, const std::string& id, const std::vector<parse::ParsedLink>& links) {
  QUILL_CHECK(delete_by_note(db, "DELETE FROM links WHERE src_note_id = ?1", id));
  for (const auto& link : links) {
    QUILL_TRY(auto st, cached(db,
                              "INSERT INTO links (src_note_id, dst_note_id, dst_path_raw, link_text, position) "
                              "VALUES (?1, NULL, ?2, ?3, ?4)"));
    st->bind(1, id).bind(2, link.target).bind(3, link.link_text).bind(4, static_cast<std::int64_t>(link.position));
    QUILL_CHECK(st->run());
  }
  return {};
}

Result<NoteIndexOutcome> index_title_only(sql::Db& db, const fs::path& note, const std::string& rel,
                                          std::optional<std::string> doc_id, const std::string& title,
                                          std::int64_t mtime, std::uint64_t size) {
  log::info(log::kIndex, "[index] {} is {:.1f} MB (> {} MB cap): indexing title only, skipping body + links", rel,
            static_cast<double>(size) / 1048576.0, kNoteBodyCap / 1048576);
  std::string id = doc_id ? std::move(*doc_id) : uuid_v4();
  QUILL_CHECK(upsert_note_row(db, id, rel, title, mtime, std::nullopt, std::nullopt));
  QUILL_TRY(auto rowid, note_rowid(db, id));
  QUILL_CHECK(replace_fts_row(db, rowid, title, ""));
  QUILL_CHECK(delete_by_note(db, "DELETE FROM note_tags WHERE note_id = ?1", id));
  QUILL_CHECK(delete_by_note(db, "DELETE FROM links WHERE src_note_id = ?1", id));
  QUILL_CHECK(record_file_identity(db, id, rel, note));
  return NoteIndexOutcome::indexed(std::move(id));
}

}  // namespace

Result<std::string> read_note_text(const fs::path& path) {
  // Regular files only, opened non-blocking: a FIFO or device named like a
  // note is refused instead of stalling the caller under the index lock.
  QUILL_TRY(std::string text, vault::note_files::read_regular_file(path));
  if (!unicode::is_valid_utf8(text)) return err(std::string(vault::note_files::kNotUtf8));
  return text;
}

std::optional<std::string> file_identity(const fs::path& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME,
              &sx) != 0)
    return std::nullopt;
  if (!(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode)) return std::nullopt;
  if (!(sx.stx_mask & STATX_BTIME) || !(sx.stx_mask & STATX_INO)) return std::nullopt;
  if (sx.stx_btime.tv_sec < 0 || (sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0)) return std::nullopt;
  if (sx.stx_ino == 0) return std::nullopt;
  auto dev = static_cast<unsigned long long>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  char buf[128];
  std::snprintf(buf, sizeof buf, "linux:%llu:%llu:%lld:%u", dev, static_cast<unsigned long long>(sx.stx_ino),
                static_cast<long long>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
  return std::string(buf);
}

std::int64_t file_mtime_secs(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<std::string> lowercase_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

Status record_file_identity(sql::Db& db, std::string_view doc_id, std::string_view rel_path, const fs::path& note) {
  auto identity = file_identity(note);
  if (!identity) {
    QUILL_TRY(auto st, cached(db, "DELETE FROM note_file_identity WHERE doc_id = ?1"));
    st->bind(1, doc_id);
    return st->run();
  }
  QUILL_TRY(auto st, cached(db,
                            "INSERT INTO note_file_identity (doc_id, path, file_id) VALUES (?1, ?2, ?3) "
                            "ON CONFLICT(doc_id) DO UPDATE SET path = excluded.path, file_id = excluded.file_id "
                            "WHERE note_file_identity.path IS NOT excluded.path "
                            "OR note_file_identity.file_id IS NOT excluded.file_id"));
  st->bind(1, doc_id).bind(2, rel_path).bind(3, *identity);
  return st->run();
}

Result<std::int64_t> lookup_tag_id(sql::Db& db, std::string_view name) {
  QUILL_TRY(auto st, cached(db, "SELECT id FROM tags WHERE name = ?1"));
  st->bind(1, name);
  QUILL_TRY(bool row, st->step());
  if (!row) return err("Query returned no rows");
  return st->i64(0);
}

Result<std::optional<std::string>> note_id_at_path(sql::Db& db, std::string_view rel_path) {
  QUILL_TRY(auto st, cached(db, "SELECT id FROM notes WHERE path = ?1"));
  st->bind(1, rel_path);
  QUILL_TRY(bool row, st->step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

parse::ParsedNote parse_note(const fs::path& note, std::string_view text) {
  std::string fallback = title_fallback(note);
  switch (note_format(note)) {
    case NoteFormat::Markdown: return parse::parse_markdown_note(text, fallback);
    case NoteFormat::Html: return parse::parse_html_note(text, fallback);
    case NoteFormat::Plain: break;
  }
  return parse::plain_note(text, fallback);
}

PreparedNote prepare_note_text(const fs::path& note, std::string_view text) {
  return {sha256_hex(text), parse_note(note, text)};
}

Result<NoteIndexOutcome> index_note_file(sql::Db& db, const fs::path& vault_root, const fs::path& note,
                                         const std::optional<std::string>& known_id, const PreparedNote* prepared) {
  QUILL_TRY(std::string rel, detail::relative_path(vault_root, note));

  std::optional<std::string> doc_id = known_id;
  if (!doc_id) {
    QUILL_TRY(doc_id, paired_doc_id(db, vault_root, note));
  }

  std::string fallback = title_fallback(note);
  std::int64_t mtime = file_mtime_secs(note);

  // Only a regular file can be over the cap; a special file goes on to the
  // read, which refuses it without blocking.
  struct stat st;
  if (::stat(note.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > kNoteBodyCap) {
    return index_title_only(db, note, rel, std::move(doc_id), fallback, mtime, static_cast<std::uint64_t>(st.st_size));
  }

  std::string text;
  std::string sha;
  if (prepared) {
    sha = prepared->sha256;
  } else {
    QUILL_TRY(text, read_note_text(note));
    sha = sha256_hex(text);
  }

  if (doc_id) {
    QUILL_TRY(auto q, cached(db, "SELECT path, sha256, mtime FROM notes WHERE id = ?1"));
    q->bind(1, *doc_id);
    QUILL_TRY(bool row, q->step());
    if (row && q->text_view(0) == rel && !q->is_null(1) && q->text_view(1) == sha) {
      bool same_mtime = !q->is_null(2) && q->i64(2) == mtime;
      q->reset();
      if (!same_mtime) {
        QUILL_TRY(auto up, cached(db, "UPDATE notes SET mtime = ?1 WHERE id = ?2"));
        up->bind(1, mtime).bind(2, *doc_id);
        QUILL_CHECK(up->run());
      }
      QUILL_CHECK(record_file_identity(db, *doc_id, rel, note));
      return NoteIndexOutcome::unchanged();
    }
  }

  parse::ParsedNote parsed_here;
  if (!prepared) {
    parsed_here = parse_note(note, text);
    text.clear();
    text.shrink_to_fit();
  }
  const parse::ParsedNote& parsed = prepared ? prepared->parsed : parsed_here;

  std::string id = doc_id ? std::move(*doc_id) : uuid_v4();
  QUILL_CHECK(upsert_note_row(db, id, rel, parsed.title, mtime, sha, parsed.frontmatter));
  QUILL_TRY(auto rowid, note_rowid(db, id));
  QUILL_CHECK(replace_fts_row(db, rowid, parsed.title, parsed.body));
  QUILL_CHECK(write_tags(db, id, parsed.tags));
  QUILL_CHECK(write_links(db, id, parsed.links));
  QUILL_CHECK(record_file_identity(db, id, rel, note));
  return NoteIndexOutcome::indexed(std::move(id));
}

Result<NoteIndexOutcome> skip_unreadable_note(Result<NoteIndexOutcome> result, const fs::path& note) {
  if (result) return result;
  auto again = read_note_text(note);
  if (again) return result;
  log::error(log::kIndex, "[index] skipping unreadable note {}: {}", display_path(note), again.error());
  return NoteIndexOutcome::skipped();
}

}  // namespace desktop::index
