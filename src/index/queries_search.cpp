// Full-text search over notes and non-note files.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "index/index.h"
#include "index/queries.h"
#include "index/query_rows.h"

namespace desktop::index {

namespace {

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c);
  return unicode::is_alphabetic(c) || unicode::is_numeric(c);
}

// The rows query of one table: ranked by bm25, or in the table's own order
// when every match is kept anyway. Made once; the connection caches each.
const std::string& search_sql(bool notes, bool ranked) {
  static const std::array<std::string, 4> queries = [] {
    std::array<std::string, 4> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const bool n = (i & 1) != 0;
      const std::string_view t = n ? "notes_fts" : "files_fts";
      std::string& q = out[i];
      q.append(n ? "SELECT n.id, n.path, n.title" : "SELECT f.id, f.path, f.ext");
      q.append(", t.snip, t.score FROM (SELECT rowid AS rid, bounded_snippet(").append(t);
      q.append(", 1, char(1), char(2), '…', 12) AS snip, rank AS score FROM ").append(t);
      q.append(" WHERE ").append(t).append(" MATCH ?1");
      if ((i & 2) != 0) q.append(" ORDER BY rank");
      q.append(" LIMIT 100) AS t ");
      q.append(n ? "JOIN notes n ON n.rowid = t.rid" : "JOIN files f ON f.rowid = t.rid");
    }
    return out;
  }();
  return queries[(notes ? 1 : 0) | (ranked ? 2 : 0)];
}

// How many rows of each table match, counted up to one past the limit: most
// words are in no file, and a word in few rows needs no ranking to choose
// them. The engine's ranked query prepares its sorter anew each time, which
// costs a rare word's query as much again as the lookup. Both tables in one
// statement: one step instead of two statements' set-up.
Result<std::pair<std::size_t, std::size_t>> count_matches(sql::Db& db, const std::string& match) {
  QUILL_TRY(auto* count, db.cached("SELECT (SELECT count(*) FROM (SELECT 1 FROM notes_fts WHERE notes_fts MATCH ?1 LIMIT 101)),"
                                   " (SELECT count(*) FROM (SELECT 1 FROM files_fts WHERE files_fts MATCH ?1 LIMIT 101))"));
  count->bind(1, match);
  auto found = count->step();
  std::pair<std::size_t, std::size_t> out{0, 0};
  if (found && *found) out = {static_cast<std::size_t>(count->i64(0)), static_cast<std::size_t>(count->i64(1))};
  count->reset();
  if (!found) return std::move(found).take_error();
  return out;
}

// Full-text rows of one table, at most 100, the best by bm25 (`matching` of
// them match, up to 101). Their order is the merge's. Only the kept rows get
// a snippet and are joined to their note or file.
Result<std::vector<SearchHit>> run_fts(sql::Db& db, bool notes, const std::string& match, std::size_t matching) {
  if (matching == 0) return std::vector<SearchHit>{};
  const bool ranked = matching > kSearchLimit;
  // `bounded_snippet` cuts the engine's snippet() from one scan of the
  // column where the engine tokenises it whole twice, and bounds the scan of
  // a large row. The LIMIT keeps the full-text table the outer loop of the
  // join.
  const std::string& sql = search_sql(notes, ranked);
  QUILL_TRY(auto* cached, db.cached(sql));
  auto& st = *cached;
  // Reset when done, so no read stays open on the connection.
  struct Done {
    sql::Stmt& s;
    ~Done() { s.reset(); }
  } done{st};
  st.bind(1, match);
  std::vector<SearchHit> hits;
  for (;;) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    SearchHit h;
    QUILL_TRY(h.id, rows::text(st, 0));
    QUILL_TRY(h.path, rows::text(st, 1));
    if (notes) {
      QUILL_TRY(h.title, rows::text(st, 2));
      h.ext = lowercase_extension(h.path);
      h.kind = "note";
    } else {
      QUILL_TRY(h.ext, rows::opt_text(st, 2));
      h.title = file_hit_title(h.path);
      h.kind = "file";
    }
    QUILL_TRY(auto raw, rows::text_or_empty(st, 3));
    h.snippet = highlight_snippet(raw);
    QUILL_TRY(h.score, rows::f64(st, 4));
    if (!notes) h.score += 0.1;
    hits.push_back(std::move(h));
  }
  return hits;
}

// A read transaction of the caller's own when it holds none; inside the
// caller's, nothing. Ended with its statements kept on the connection.
class ReadTransaction {
 public:
  explicit ReadTransaction(sql::Db& db) : db_(db) {}
  ~ReadTransaction() {
    if (open_) (void)run_one("ROLLBACK");
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  Status begin() {
    if (!sqlite3_get_autocommit(db_.raw())) return ok_status();
    QUILL_CHECK(run_one("BEGIN"));
    open_ = true;
    return ok_status();
  }
  Status end() {
    if (!open_) return ok_status();
    open_ = false;
    return run_one("COMMIT");
  }

 private:
  Status run_one(const char* sql) {
    QUILL_TRY(auto* st, db_.cached(sql));
    auto ran = st->run();
    st->reset();
    return ran;
  }
  sql::Db& db_;
  bool open_ = false;
};

}  // namespace

std::vector<std::string> fts_query_terms(std::string_view query) {
  std::string text = unicode::is_valid_utf8(query) ? std::string(query) : unicode::lossy_utf8(query);
  std::vector<std::string> terms;
  std::string word;
  bool has_alnum = false;
  auto flush = [&] {
    // A word of only '-' and '_' would be a term that matches nothing and,
    // AND-ed with the others, empty the whole search.
    if (has_alnum) terms.push_back("\"" + word + "\"*");
    word.clear();
    has_alnum = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = unicode::next_code_point(text, i);
    if (unicode::is_white_space(c)) {
      flush();
    } else if (is_word_char(c)) {
      unicode::append_utf8(word, c);
      has_alnum = true;
    } else if (c == '-' || c == '_') {
      word.push_back(static_cast<char>(c));
    }
  }
  flush();
  return terms;
}

std::string highlight_snippet(std::string_view snippet) {
  std::string out;
  out.reserve(snippet.size() + snippet.size() / 8);
  for (char ch : snippet) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\x01': out += "<mark>"; break;
      case '\x02': out += "</mark>"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

std::string file_hit_title(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(path);
  return std::string(name.substr(0, dot));
}

std::vector<SearchHit> merge_search_hits(std::vector<SearchHit> notes, std::vector<SearchHit> files) {
  std::vector<SearchHit> all = std::move(notes);
  all.reserve(all.size() + files.size());
  for (auto& f : files) all.push_back(std::move(f));
  std::stable_sort(all.begin(), all.end(), [](const SearchHit& a, const SearchHit& b) {
    if (a.score < b.score) return true;
    if (b.score < a.score) return false;
    // std::string compares as unsigned bytes: UTF-8 byte order.
    return a.path < b.path;
  });
  if (all.size() > kSearchLimit) all.resize(kSearchLimit);
  return all;
}

Result<std::vector<SearchHit>> search(sql::Db& db, std::string_view query) {
  auto terms = fts_query_terms(query);
  if (terms.empty()) return std::vector<SearchHit>{};
  std::string match;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) match += " AND ";
    match += terms[i];
  }
  // Both tables from one read transaction: one snapshot, and the locking a
  // statement outside a transaction does on its own, once.
  ReadTransaction tx(db);
  QUILL_CHECK(tx.begin());
  QUILL_TRY(auto matching, count_matches(db, match));
  QUILL_TRY(auto notes, run_fts(db, true, match, matching.first));
  QUILL_TRY(auto files, run_fts(db, false, match, matching.second));
  QUILL_CHECK(tx.end());
  return merge_search_hits(std::move(notes), std::move(files));
}

std::string search_hits_json_text(const std::vector<SearchHit>& hits) {
  auto add = [](std::string& out, std::string_view key, std::string_view value) {
    out += key;
    // Text that is not UTF-8 is written as json_dump mends it.
    if (unicode::is_valid_utf8(value)) {
      append_json_string(out, value);
    } else {
      out += json_dump(Json(std::string(value)));
    }
  };
  std::size_t size = 2;
  for (const auto& h : hits) size += 80 + h.id.size() + h.path.size() + h.title.size() + h.snippet.size() * 9 / 8;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& h : hits) {
    if (out.size() > 1) out += ',';
    add(out, "{\"id\":", h.id);
    add(out, ",\"path\":", h.path);
    add(out, ",\"title\":", h.title);
    add(out, ",\"snippet\":", h.snippet);
    add(out, ",\"kind\":", h.kind);
    if (h.ext) {
      add(out, ",\"ext\":", *h.ext);
    } else {
      out += ",\"ext\":null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace desktop::index
