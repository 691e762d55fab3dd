// Indexing one note file: its document id (kept, paired by file identity, or
// new), the unchanged rule, the title-only cap, and the rows of `notes`,
// `notes_fts`, `note_tags` and `links`. Plus the file identity itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/ascii.h"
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

// The UTF-8 check covers the part below the root, so a vault whose own folder name is not valid
// UTF-8 can still be indexed. The prefix is compared byte by byte; a path that does not begin with
// the root is checked whole.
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
  // A leading dot belongs to the name: ".notes" keeps its full name as title, while "plan.v2.md"
  // gives "plan.v2".
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

enum class NoteFormat { Markdown, Html, Plain };

// Goes by the file name alone, ignoring ASCII case: "Plan.MD" is Markdown. A name without a dot,
// or with its last dot in front as in ".md", is plain text.
NoteFormat note_format(const fs::path& note) {
  std::string name = note.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return NoteFormat::Plain;
  const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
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

// Finds the id of a note that was moved or renamed: an identity row has the same file identity,
// and nothing exists any more at the path recorded for it. The path in `notes` wins; the identity
// row's own path serves when the note row is gone.
Result<std::optional<std::string>> paired_doc_id(sql::Db& db, const fs::path& root,
                                                 const std::optional<std::string>& identity) {
  if (!identity) return std::optional<std::string>();
  // Two rows are enough to tell a single match from an ambiguous one, hence the limit.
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
  // With the old path still there, the file may be another hard link to the same inode, and taking
  // over the id would pull it from a note that still exists. An unclear lstat error counts as
  // present, so the doubtful case gets a new id.
  if (exists_no_follow(root / rows[0].second)) return std::optional<std::string>();
  return std::optional<std::string>(rows[0].first);
}

// The upsert changes an existing row in place, which keeps its rowid. `notes_fts` is tied to the
// note by that rowid, so a replace that deletes and inserts again would cut the two apart.
Status upsert_note_row(sql::Db& db, const std::string& id, const std::string& rel, const std::string& title,
                       std::int64_t mtime, const std::optional<std::string>& sha,
                       const std::optional<std::string>& frontmatter) {
  QUILL_TRY(auto st, cached(db,
                            "INSERT INTO notes (id, path, title, mtime, sha256, frontmatter) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                            "ON CONFLICT(id) DO UPDATE SET path = excluded.path, title = excluded.title, "
                            "mtime = excluded.mtime, sha256 = excluded.sha256, frontmatter = excluded.frontmatter"));
  st->bind_ref(1, id).bind_ref(2, rel).bind_ref(3, title).bind(4, mtime);
  // An absent hash or frontmatter gets no binding here, and SQLite reads a parameter without a
  // binding as NULL. A NULL hash marks a note whose body was not indexed, and it never passes the
  // unchanged test in `write`.
  if (sha) st->bind_ref(5, *sha);
  if (frontmatter) st->bind_ref(6, *frontmatter);
  return st->run();
}

// Needed after an upsert that updated: SQLite moves its last insert rowid for inserts alone. A
// missing row is an error, since callers have just written it.
Result<std::int64_t> note_rowid(sql::Db& db, const std::string& id) {
  QUILL_TRY(auto st, cached(db, "SELECT rowid FROM notes WHERE id = ?1"));
  st->bind(1, id);
  QUILL_TRY(bool row, st->step());
  if (!row) return err("Query returned no rows");
  return st->i64(0);
}

// `rowid` is that of the note's row in `notes`. Without `replace` the caller vouches that no
// full-text row has this rowid yet.
Status write_fts_row(sql::Db& db, std::int64_t rowid, const std::string& title, std::string_view body,
                     bool replace) {
  if (replace) {
    QUILL_TRY(auto st, cached(db, "DELETE FROM notes_fts WHERE rowid = ?1"));
    st->bind(1, rowid);
    QUILL_CHECK(st->run());
  }
  QUILL_TRY(auto st, cached(db, "INSERT INTO notes_fts (rowid, title, body) VALUES (?1, ?2, ?3)"));
  st->bind(1, rowid).bind_ref(2, title).bind_ref(3, body);
  return st->run();
}

Status delete_by_note(sql::Db& db, const std::string& sql, const std::string& id) {
  QUILL_TRY(auto st, cached(db, sql));
  st->bind(1, id);
  return st->run();
}

parse::ParsedNote parse_note(const fs::path& note, std::string_view text, const std::string& fallback) {
  switch (note_format(note)) {
    case NoteFormat::Markdown: return parse::parse_markdown_note(text, fallback);
    case NoteFormat::Html: return parse::parse_html_note(text, fallback);
    case NoteFormat::Plain: break;
  }
  return parse::plain_note(text, fallback);
}

// Rows of new notes' tags and links go in sets of this many.
constexpr std::size_t kRowSet = 100;

// The page cache while a bulk writer builds its indexes, in KiB: small enough
// that the builds sort in several parts side by side.
constexpr std::int64_t kSortCacheKib = 8 * 1024;

}  // namespace

namespace detail {

// Builds the key that recognises a file after a rename. Inode numbers are reused once a file is
// deleted, so the birth time is part of it, and a file without a usable birth time gets no
// identity rather than a weak one. Device 8:1, inode 42, born at 1700000000 s and 5 ns gives
// "linux:2049:42:1700000000:5".
std::optional<std::string> identity_of(const struct ::statx& sx) {
  // `stx_mask` tells which fields the filesystem really filled in; a field whose bit is missing
  // must not be read as a value.
  if (!(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode)) return std::nullopt;
  if (!(sx.stx_mask & STATX_BTIME) || !(sx.stx_mask & STATX_INO)) return std::nullopt;
  if (sx.stx_btime.tv_sec < 0 || (sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0)) return std::nullopt;
  if (sx.stx_ino == 0) return std::nullopt;
  auto dev = static_cast<unsigned long long>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  // With 64-bit numbers at full length the text stays under 80 characters, so it is never cut
  // short.
  char buf[128];
  std::snprintf(buf, sizeof buf, "linux:%llu:%llu:%lld:%u", dev, static_cast<unsigned long long>(sx.stx_ino),
                static_cast<long long>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
  return std::string(buf);
}

// Collects what `NoteWriter::write` needs without touching the database. A failed read is kept in
// `read_error` instead of returned, so that `write` reports it. Of `over_cap`, `read_error` and
// `parsed`, exactly one is set on return, and `write` relies on that.
NoteFacts gather_note_facts(const fs::path& note, const PreparedNote* prepared, bool with_keys) {
  NoteFacts f;
  f.abs = note;
  f.fallback_title = title_fallback(note);
  // One look at the entry itself gives the time, the size and the identity
  // of a regular file; anything else (a link, say) is looked at as before,
  // through links for the time and the size.
  struct ::statx sx;
  bool regular = false;
  if (::statx(AT_FDCWD, note.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MTIME | STATX_SIZE, &sx) == 0 &&
      (sx.stx_mask & STATX_TYPE) && S_ISREG(sx.stx_mode) && (sx.stx_mask & STATX_MTIME) && (sx.stx_mask & STATX_SIZE)) {
    regular = true;
    f.mtime = sx.stx_mtime.tv_sec < 0 ? 0 : static_cast<std::int64_t>(sx.stx_mtime.tv_sec);
    f.size = sx.stx_size;
    f.identity = identity_of(sx);
  } else {
    // A symlink ends up with its target's time and size but no identity, because `file_identity`
    // looks at the link itself. A path that does not exist gets time 0 and no identity, and its
    // error comes from the read below.
    f.mtime = file_mtime_secs(note);
    f.identity = file_identity(note);
    struct stat st;
    if (::stat(note.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      regular = true;
      f.size = static_cast<std::uint64_t>(st.st_size);
    }
  }
  // Only a regular file can be over the cap; a special file goes on to the
  // read, which refuses it without blocking.
  if (regular && f.size > kNoteBodyCap) {
    // The cap comes before `prepared`, so a file that is too large on disk is indexed by title
    // even when its text is at hand. A file of exactly the cap is still read in full.
    f.over_cap = true;
  } else if (prepared) {
    // Taken without comparing it to the file: the caller must know that the text is what the file
    // holds. `index_job` checks the file stamp before it passes one.
    f.sha = prepared->sha256;
    f.parsed = prepared->parsed;
  } else if (auto text = read_note_text(note); !text) {
    f.read_error = text.error();
  } else {
    f.sha = sha256_hex(*text);
    f.parsed = parse_note(note, *text, f.fallback_title);
  }
  if (with_keys && (f.over_cap || f.parsed)) {
    // The file name is enough for the name key, since `link_keys` drops the folders anyway.
    f.keys = link_keys(note.filename().native(), f.parsed ? f.parsed->title : f.fallback_title);
    if (f.parsed) {
      f.link_lookups.reserve(f.parsed->links.size());
      // `link_lookups[i]` belongs to `links[i]`; `send_links` pairs the two by position, so
      // neither list may be reordered or filtered alone.
      for (const auto& l : f.parsed->links) f.link_lookups.push_back(link_lookup(l.target));
    }
  }
  return f;
}

// `rows` decides when held tag and link rows reach the database: Direct after each note, Batched
// once enough have gathered, Bulk in `finish`. `fresh` says the index started empty, which lets
// `write` skip the full-text delete for new ids.
NoteWriter::NoteWriter(sql::Db& db, const fs::path& vault_root, bool fresh, Rows rows)
    : db_(db), root_(vault_root), fresh_(fresh), rows_(rows) {}

// Matters in bulk alone: drops the indexes of three tables so that rows go in without index
// upkeep, and keeps their SQL for `finish`. The pointer to `ids` is stored, not the list, so the
// list must outlive the writing. Null is allowed; `make_id` then makes random ids.
Status NoteWriter::begin(const std::vector<std::string>* ids) {
  if (rows_ != Rows::Bulk) return {};
  new_ids_ = ids;
  std::vector<std::pair<std::string, std::string>> indexes;
  {
    // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have no SQL and cannot be
    // dropped, so they are left out. The names are gathered first because a table's index cannot
    // be dropped while a statement is still reading the schema.
    QUILL_TRY(auto st, db_.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                   "AND tbl_name IN ('links', 'note_tags', 'note_file_identity')"));
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      indexes.emplace_back(st.text(0), st.text(1));
    }
  }
  for (const auto& [name, sql] : indexes) {
    QUILL_CHECK(db_.exec("DROP INDEX \"" + name + "\""));
    // `finish` runs this SQL again. A bulk run that is committed without calling it leaves the
    // tables without these indexes.
    dropped_indexes_.push_back(sql);
  }
  return {};
}

Result<std::int64_t> NoteWriter::tag_id(const std::string& name) {
  if (auto it = tag_ids_.find(name); it != tag_ids_.end()) return it->second;
  {
    // An insert that is ignored gives no rowid, so the id is read back by name whether or not the
    // tag was new.
    QUILL_TRY(auto st, cached(db_, "INSERT OR IGNORE INTO tags (name) VALUES (?1)"));
    st->bind(1, name);
    QUILL_CHECK(st->run());
  }
  // Tags are never deleted, so an id once read stays right for the writer's life.
  QUILL_TRY(auto id, lookup_tag_id(db_, name));
  tag_ids_.emplace(name, id);
  return id;
}

// Ids beyond the end of the given list are random, so they may break the list's order; `finish`
// checks for that before it sorts.
std::string NoteWriter::make_id(std::size_t job) {
  if (new_ids_ && job < new_ids_->size()) return (*new_ids_)[job];
  return uuid_v4();
}

// Keeps a link until the flush. When the text begins with the target, as "Plan|the plan" does with
// "Plan", a length of 4 stands for it and no second string is held. A length also stays right when
// `links_` grows and moves its rows, which a view into the text might not.
void NoteWriter::hold_link(std::uint32_t src, parse::ParsedLink& link) {
  LinkRow row;
  row.src = src;
  row.position = static_cast<std::int64_t>(link.position);
  // Compared before either string is moved from.
  if (std::string_view(link.link_text).substr(0, link.target.size()) == link.target) {
    row.target_len = static_cast<std::uint32_t>(link.target.size());
  } else {
    row.other_target = std::move(link.target);
  }
  row.text = std::move(link.link_text);
  links_.push_back(std::move(row));
}

// Full sets go through one long statement and the rest row by row: 250 pairs make two statements
// of 100 and 50 single ones. Pairs name their note by position in `note_ids_`, so that list must
// still be complete here.
Status NoteWriter::flush_tags() {
  static const std::string set_sql =
      multi_row_sql("INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES ", "(?, ?)", kRowSet);
  std::size_t i = 0;
  for (; i + kRowSet <= note_tags_.size(); i += kRowSet) {
    QUILL_TRY(auto st, cached(db_, set_sql));
    for (std::size_t k = 0; k < kRowSet; ++k)
      st->bind_ref(static_cast<int>(2 * k + 1), note_ids_[note_tags_[i + k].first])
          .bind(static_cast<int>(2 * k + 2), note_tags_[i + k].second);
    QUILL_CHECK(st->run());
  }
  for (; i < note_tags_.size(); ++i) {
    QUILL_TRY(auto st, cached(db_, "INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)"));
    st->bind(1, note_ids_[note_tags_[i].first]).bind(2, note_tags_[i].second);
    QUILL_CHECK(st->run());
  }
  note_tags_.clear();
  return {};
}

// Writes the held links, again in sets and then singly. In bulk `written_` must already hold all
// the notes, or a link to a later note would be stored without a target.
Status NoteWriter::flush_links() {
  // Links are written unresolved, except in bulk: there the targets are the
  // notes this writer wrote.
  const LinkMaps* maps = rows_ == Rows::Bulk ? &written_ : nullptr;
  // Resolved side by side in runs of links, each run looking each of its
  // target texts up once (many links share one).
  std::vector<const std::string*> targets;
  if (maps) {
    targets.resize(links_.size());
    constexpr std::size_t kRun = 4096;
    // Rounds up: 10000 links make three runs, the last with 1808. Each run writes its own stretch
    // of `targets` and only reads the maps, so no lock is needed.
    parallel_for((links_.size() + kRun - 1) / kRun, 1, [&](std::size_t run) {
      // The keys are views into `links_`, which must not change while the runs are at work.
      std::unordered_map<std::string_view, const std::string*> by_raw;
      for (std::size_t i = run * kRun; i < std::min(links_.size(), (run + 1) * kRun); ++i) {
        auto raw = links_[i].target();
        auto it = by_raw.find(raw);
        if (it == by_raw.end()) it = by_raw.emplace(raw, link_target_in(*maps, raw)).first;
        // Points into `written_`, or is null when nothing matches; the maps have to outlive the
        // inserts below.
        targets[i] = it->second;
      }
    });
  }
  static const std::string set_sql = multi_row_sql(
      "INSERT INTO links (src_note_id, dst_note_id, dst_path_raw, link_text, position) VALUES ", "(?, ?, ?, ?, ?)",
      kRowSet);
  // `b` is the number of parameters before this row: row 0 of a set binds 1 to 5, row 99 binds 496
  // to 500.
  auto bind_row = [&](sql::Stmt& st, int b, std::size_t at) {
    const LinkRow& l = links_[at];
    st.bind_ref(b + 1, note_ids_[l.src]);
    const std::string* target = maps ? targets[at] : nullptr;
    if (target) {
      st.bind_ref(b + 2, *target);
    } else {
      st.bind_null(b + 2);
    }
    st.bind_ref(b + 3, l.target()).bind_ref(b + 4, l.text).bind(b + 5, l.position);
  };
  std::size_t i = 0;
  for (; i + kRowSet <= links_.size(); i += kRowSet) {
    QUILL_TRY(auto st, cached(db_, set_sql));
    for (std::size_t k = 0; k < kRowSet; ++k) bind_row(*st, static_cast<int>(5 * k), i + k);
    QUILL_CHECK(st->run());
  }
  for (; i < links_.size(); ++i) {
    QUILL_TRY(auto st, cached(db_,
                              "INSERT INTO links (src_note_id, dst_note_id, dst_path_raw, link_text, position) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)"));
    bind_row(*st, 0, i);
    QUILL_CHECK(st->run());
  }
  if (rows_ == Rows::Bulk) free_on_pool(links_);
  links_.clear();
  return {};
}

// Does nothing in bulk, where rows wait for `finish`.
Status NoteWriter::flush() {
  if (rows_ == Rows::Bulk) return {};
  QUILL_CHECK(flush_tags());
  QUILL_CHECK(flush_links());
  // Comes last, since held tags and links refer to this list by position. Both are empty now, so
  // the next note can start again at position 0.
  note_ids_.clear();
  return {};
}

// Must be called once after the last note; in the Direct mode `write` calls it itself. In bulk the
// order counts: tags, identities, links, then the indexes over the finished tables.
Status NoteWriter::finish() {
  if (rows_ != Rows::Bulk) return flush();
  // In key order, so each key's index grows at its end. The ids were
  // handed out in order, unless they ran out.
  if (std::is_sorted(note_ids_.begin(), note_ids_.end())) {
    // With the ids in order, a note's position sorts just as its id does, so comparing numbers is
    // enough. With ids "a", "c", "b" the positions would have to come out as 0, 2, 1, which takes
    // the comparison of the ids themselves below.
    std::sort(note_tags_.begin(), note_tags_.end());
  } else {
    std::sort(note_tags_.begin(), note_tags_.end(), [&](const auto& a, const auto& b) {
      int c = note_ids_[a.first].compare(note_ids_[b.first]);
      return c < 0 || (c == 0 && a.second < b.second);
    });
  }
  QUILL_CHECK(flush_tags());
  auto by_doc = [](const IdentityRow& a, const IdentityRow& b) { return a.doc_id < b.doc_id; };
  if (!std::is_sorted(identities_.begin(), identities_.end(), by_doc))
    std::sort(identities_.begin(), identities_.end(), by_doc);
  // A plain insert without a conflict rule: `record_identity` holds rows back for new ids alone,
  // so no row for them exists yet.
  static const std::string set_sql =
      multi_row_sql("INSERT INTO note_file_identity (doc_id, path, file_id) VALUES ", "(?, ?, ?)", kRowSet);
  std::size_t i = 0;
  for (; i + kRowSet <= identities_.size(); i += kRowSet) {
    QUILL_TRY(auto st, cached(db_, set_sql));
    for (std::size_t k = 0; k < kRowSet; ++k) {
      const auto& r = identities_[i + k];
      const int b = static_cast<int>(3 * k);
      st->bind_ref(b + 1, r.doc_id).bind_ref(b + 2, r.path).bind_ref(b + 3, r.file_id);
    }
    QUILL_CHECK(st->run());
  }
  for (; i < identities_.size(); ++i) {
    const auto& r = identities_[i];
    QUILL_TRY(auto st, cached(db_, "INSERT INTO note_file_identity (doc_id, path, file_id) VALUES (?1, ?2, ?3)"));
    st->bind(1, r.doc_id).bind(2, r.path).bind(3, r.file_id);
    QUILL_CHECK(st->run());
  }
  identities_.clear();
  // Goes before `written_` is freed and `note_ids_` is cleared, because the link rows take their
  // target and source ids from these two.
  QUILL_CHECK(flush_links());
  free_on_pool(written_);
  note_ids_.clear();
  // The index builds sort on helper threads. A sort whose keys fit in the
  // page cache is done in one piece on this thread instead, so the cache is
  // kept small while they run, and comes back after.
  std::optional<std::int64_t> cache_size;
  // Only a cache given in KiB and larger than that is made smaller.
  if (auto st = db_.prepare("PRAGMA cache_size"); st && st->step().value_or(false) && st->i64(0) < -kSortCacheKib)
    cache_size = st->i64(0);
  (void)db_.exec("PRAGMA threads = 4");
  // SQLite reads a negative size as KiB and a positive one as pages. A setting of -65536 is
  // lowered to -8192 and put back afterwards; -2000 or a page count such as 500 stays as it is.
  if (cache_size) (void)db_.exec("PRAGMA cache_size = -" + std::to_string(kSortCacheKib));
  for (const auto& sql : dropped_indexes_) QUILL_CHECK(db_.exec(sql));
  if (cache_size) (void)db_.exec("PRAGMA cache_size = " + std::to_string(*cache_size));
  (void)db_.exec("PRAGMA threads = 0");
  dropped_indexes_.clear();
  return {};
}

// Keeps the row `paired_doc_id` searches in step with the file. A file without an identity loses
// its old row, which could otherwise match some other file later.
Status NoteWriter::record_identity(const std::string& id, const std::string& rel,
                                   const std::optional<std::string>& identity, bool new_id) {
  if (!identity) {
    // A document id made just now has no identity row to remove.
    if (new_id) return {};
    QUILL_TRY(auto st, cached(db_, "DELETE FROM note_file_identity WHERE doc_id = ?1"));
    st->bind(1, id);
    return st->run();
  }
  if (rows_ == Rows::Bulk && new_id) {
    // Held until `finish`, which writes them in id order.
    identities_.push_back({id, rel, *identity});
    return {};
  }
  // The WHERE clause makes an unchanged identity cost no write; IS NOT also compares NULLs
  // properly.
  QUILL_TRY(auto st, cached(db_,
                            "INSERT INTO note_file_identity (doc_id, path, file_id) VALUES (?1, ?2, ?3) "
                            "ON CONFLICT(doc_id) DO UPDATE SET path = excluded.path, file_id = excluded.file_id "
                            "WHERE note_file_identity.path IS NOT excluded.path "
                            "OR note_file_identity.file_id IS NOT excluded.file_id"));
  st->bind(1, id).bind(2, rel).bind(3, *identity);
  return st->run();
}

// Fills the maps that `flush_links` resolves against. The first note added keeps a key, so when
// two notes share a name, the order of the `write` calls decides which one links lead to.
void NoteWriter::note_written(const std::string& id, const NoteFacts& f, std::string_view rel,
                              const std::string& title) {
  if (rows_ != Rows::Bulk || links_side_) return;
  written_.add(id, f.keys ? *f.keys : link_keys(rel, title));
}

// Hands a new note's title key and links to `links_side_`, numbered by `job`. It moves strings out
// of `f`, so the keys, lookups and links there are spent afterwards.
Status NoteWriter::send_links(std::size_t job, NoteFacts& f, std::string_view rel, const std::string& title) {
  std::optional<std::string> title_key = f.keys ? std::move(f.keys->title) : link_keys(rel, title).title;
  std::vector<LinkSideBuild::Link> links;
  if (f.parsed) {
    auto& parsed = f.parsed->links;
    links.reserve(parsed.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      // The lookup has to be made before the next statement moves the target away.
      std::string lookup = i < f.link_lookups.size() ? std::move(f.link_lookups[i]) : link_lookup(parsed[i].target);
      links.push_back({std::move(parsed[i].target), std::move(parsed[i].link_text), std::move(lookup),
                       static_cast<std::int64_t>(parsed[i].position)});
    }
    // Leaves `write` with no links to hold, so they are not stored a second time.
    parsed.clear();
  }
  return links_side_->add(static_cast<std::uint32_t>(job), std::move(title_key), std::move(links));
}

// Stores a note over the cap with its file name as title, an empty body and no hash. Without a
// hash, the note is indexed in full once it shrinks below the cap, as nothing stored can pass for
// unchanged.
Result<NoteIndexOutcome> NoteWriter::title_only(NoteFacts& f, const std::string& rel,
                                                std::optional<std::string> doc_id, std::size_t job) {
  log::info(log::kIndex, "[index] {} is {:.1f} MB (> {} MB cap): indexing title only, skipping body + links", rel,
            static_cast<double>(f.size) / 1048576.0, kNoteBodyCap / 1048576);
  // Rows still held for this id must be in the tables before the deletes below, or they would come
  // back at the next flush.
  QUILL_CHECK(flush());
  const bool new_id = !doc_id;
  std::string id = doc_id ? std::move(*doc_id) : make_id(job);
  QUILL_CHECK(upsert_note_row(db_, id, rel, f.fallback_title, f.mtime, std::nullopt, std::nullopt));
  note_written(id, f, rel, f.fallback_title);
  if (links_side_ && new_id) QUILL_CHECK(send_links(job, f, rel, f.fallback_title));
  QUILL_TRY(auto rowid, note_rowid(db_, id));
  if (side_ && new_id) {
    QUILL_CHECK(side_->add(rowid, f.fallback_title, std::string()));
  } else {
    // Asks for the delete even when the id is new; it then finds nothing to remove.
    QUILL_CHECK(write_fts_row(db_, rowid, f.fallback_title, "", true));
  }
  if (!new_id) {
    // Tags and links from a time when the note was smaller go away, since its body is no longer
    // read.
    QUILL_CHECK(delete_by_note(db_, "DELETE FROM note_tags WHERE note_id = ?1", id));
    QUILL_CHECK(delete_by_note(db_, "DELETE FROM links WHERE src_note_id = ?1", id));
  }
  QUILL_CHECK(record_identity(id, rel, f.identity, new_id));
  return NoteIndexOutcome::indexed(std::move(id));
}

// Settles the id first (known, paired or new), then the cap, the read error and the unchanged
// rule, and writes rows last. Links outside bulk are stored without targets; `resolve_links` sets
// them once the caller has its list of indexed notes.
Result<NoteIndexOutcome> NoteWriter::write(NoteFacts f, std::string_view rel_view,
                                           const std::optional<std::string>& known_id, std::size_t job) {
  const std::string rel(rel_view);
  std::optional<std::string> doc_id = known_id;
  // In bulk no identity row was there to pair with.
  if (!doc_id && rows_ != Rows::Bulk) {
    QUILL_TRY(doc_id, paired_doc_id(db_, root_, f.identity));
  }
  if (f.over_cap) return title_only(f, rel, std::move(doc_id), job);
  // Nothing has been written for this note yet, so its earlier rows stay as they were.
  if (f.read_error) return err(*f.read_error);

  if (doc_id) {
    QUILL_TRY(auto q, cached(db_, "SELECT path, sha256, mtime FROM notes WHERE id = ?1"));
    q->bind(1, *doc_id);
    QUILL_TRY(bool row, q->step());
    // Path and hash must both match. A renamed note that kept its id through pairing has the same
    // hash but another path, so it is written in full. The time plays no part in the decision; if
    // it alone differs, just that column is updated.
    if (row && q->text_view(0) == rel && !q->is_null(1) && q->text_view(1) == f.sha) {
      bool same_mtime = !q->is_null(2) && q->i64(2) == f.mtime;
      q->reset();
      if (!same_mtime) {
        QUILL_TRY(auto up, cached(db_, "UPDATE notes SET mtime = ?1 WHERE id = ?2"));
        up->bind(1, f.mtime).bind(2, *doc_id);
        QUILL_CHECK(up->run());
      }
      // Equal content can sit in a new file, for instance after a save that replaces the old one
      // by rename, so the identity is refreshed here too.
      QUILL_CHECK(record_identity(*doc_id, rel, f.identity, false));
      return NoteIndexOutcome::unchanged();
    }
  }
  // Present for certain: the capped and the failed case have returned above.
  parse::ParsedNote& parsed = *f.parsed;

  const bool new_id = !doc_id;
  std::string id = doc_id ? std::move(*doc_id) : make_id(job);
  // A note that had rows: its old tag and link rows go before any held rows
  // could land after them.
  if (!new_id) QUILL_CHECK(flush());
  QUILL_CHECK(upsert_note_row(db_, id, rel, parsed.title, f.mtime, f.sha, parsed.frontmatter));
  note_written(id, f, rel, parsed.title);
  if (links_side_ && new_id) QUILL_CHECK(send_links(job, f, rel, parsed.title));
  std::int64_t rowid = 0;
  if (new_id) {
    // A new id means the upsert inserted, so the connection's last rowid is this note's. Another
    // insert on the same connection in between would make it wrong. An id that came from an
    // existing row is looked up instead.
    rowid = db_.last_insert_rowid();
  } else {
    QUILL_TRY(rowid, note_rowid(db_, id));
  }
  // In an index that started empty a new row has no full-text row to replace.
  if (side_ && new_id) {
    // Title and body are moved out here, so whatever needs the title, such as the link keys above,
    // has to run before.
    QUILL_CHECK(side_->add(rowid, std::move(parsed.title), std::move(parsed.body)));
  } else {
    QUILL_CHECK(write_fts_row(db_, rowid, parsed.title, parsed.body, !(fresh_ && new_id)));
  }
  if (!new_id) {
    QUILL_CHECK(delete_by_note(db_, "DELETE FROM note_tags WHERE note_id = ?1", id));
    QUILL_CHECK(delete_by_note(db_, "DELETE FROM links WHERE src_note_id = ?1", id));
  }
  if (!parsed.tags.empty() || !parsed.links.empty()) {
    // The note's position in `note_ids_`, which its tag and link rows carry instead of the id. A
    // note with neither takes no place in the list.
    const auto src = static_cast<std::uint32_t>(note_ids_.size());
    note_ids_.push_back(id);
    for (const auto& tag : parsed.tags) {
      QUILL_TRY(auto tid, tag_id(tag));
      note_tags_.emplace_back(src, tid);
    }
    for (auto& link : parsed.links) hold_link(src, link);
  }
  // Checked after a whole note is held, so a flush never splits one. In batches the limit is 1000
  // rows of either sort: 990 held tags and a note with 15 more make 1005, written as ten sets and
  // five single rows.
  if (rows_ == Rows::Direct) QUILL_CHECK(finish());
  else if (rows_ == Rows::Batched && (note_tags_.size() >= 10 * kRowSet || links_.size() >= 10 * kRowSet))
    QUILL_CHECK(flush());
  QUILL_CHECK(record_identity(id, rel, f.identity, new_id));
  return NoteIndexOutcome::indexed(std::move(id));
}

}  // namespace detail

Result<std::string> read_note_text(const fs::path& path) {
  // Regular files only, opened non-blocking: a FIFO or device named like a
  // note is refused instead of stalling the caller under the index lock.
  QUILL_TRY(std::string text, vault::note_files::read_regular_file(path));
  // One invalid byte refuses the whole file; nothing is replaced or dropped, so the hash stands
  // for the text as read.
  if (!unicode::is_valid_utf8(text)) return err(std::string(vault::note_files::kNotUtf8));
  return text;
}

std::optional<std::string> file_identity(const fs::path& path) {
  struct ::statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME,
              &sx) != 0)
    return std::nullopt;
  return detail::identity_of(sx);
}

// Follows links. A missing file and a time before 1970 both give 0, and fractions of a second are
// dropped, so two saves within one second can share a value; `write` relies on the hash for that
// reason.
std::int64_t file_mtime_secs(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Looks at the last segment alone: "v1.2/readme" has no extension, nor have ".md" and "note.",
// while "a/B.MD" gives "md".
std::optional<std::string> lowercase_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

// Does for a single file what `record_identity` does within a writer, but reads the identity from
// disk itself. The row is removed when the file has none, for example because it is gone.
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

// An unknown tag is an error here, unlike an unknown path in `note_id_at_path`, which is an
// ordinary empty answer.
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

// Needs neither the file nor the database, so `index_job` can hash and parse before it takes the
// index lock. The fallback title is made as in `gather_note_facts`, so both ways give the same
// note.
PreparedNote prepare_note_text(const fs::path& note, std::string_view text) {
  return {sha256_hex(text), parse_note(note, text, title_fallback(note))};
}

// Indexes one note with a writer of its own; in the Direct mode no `begin` or `finish` is needed
// around the call. The caller supplies the id known for the path and resolves the links
// afterwards, as `index_notes_with` does.
Result<NoteIndexOutcome> index_note_file(sql::Db& db, const fs::path& vault_root, const fs::path& note,
                                         const std::optional<std::string>& known_id, const PreparedNote* prepared) {
  QUILL_TRY(std::string rel, detail::relative_path(vault_root, note));
  detail::NoteWriter writer(db, vault_root, false, detail::NoteWriter::Rows::Direct);
  return writer.write(detail::gather_note_facts(note, prepared), rel, known_id);
}

// Tells a bad file from a failure elsewhere by reading the note once more. If that works, the
// error came from something else, such as the database, and is passed on; if it fails too, the
// note is logged and skipped so that a run over many notes can continue.
Result<NoteIndexOutcome> skip_unreadable_note(Result<NoteIndexOutcome> result, const fs::path& note) {
  if (result) return result;
  auto again = read_note_text(note);
  if (again) return result;
  log::error(log::kIndex, "[index] skipping unreadable note {}: {}", display_path(note), again.error());
  return NoteIndexOutcome::skipped();
}

}  // namespace desktop::index
