// Snippets of large full-text rows. The engine's snippet() scores a window at
// every matched phrase instance by walking all the row's instances, and
// tokenises the whole column twice, so its cost grows with the square of the
// instances and with the column's size: a few seconds for a common word in a
// note of some megabytes. `bounded_snippet` cuts a snippet the same way (same
// window scoring, same marks and ellipses) from one scan of the column that
// ends one window past its last match, and from a bounded scan of a large one.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "index/queries.h"

namespace desktop::index {

namespace {

struct Instance {
  int phrase = 0;
  int off = 0;   // first token
  int size = 1;  // tokens
};

struct Token {
  int start = 0;
  int end = 0;
};

// Tokeniser callback state. Positions below `limit` are the candidates for
// the window; the tokens' bytes are kept from `keep_from` on (and the first
// `ntoken` always), and the scan stops once positions below `stop_at` are in.
struct Scan {
  const char* doc = nullptr;
  int scan_bytes = 0;
  int reach_bytes = 0;
  int ntoken = 0;
  int first = -1;  // the column's first instance, -1 when none
  int pos = 0;
  int limit = -1;    // -1 until the scan region ends: every instance is a candidate
  int stop_at = -1;  // -1: to the end
  int keep_from = 0;
  bool far = false;          // no instance in the scan region: only the first one counts
  bool out_of_reach = false;  // and it lies beyond the reach
  std::vector<Token> head;    // positions 0 .. ntoken-1
  std::vector<Token> kept;    // positions keep_from ..
  std::vector<int> sentences;  // sentence starts; in far mode the last one before keep_from first
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A token starts a sentence when white space, preceded by '.' or ':', stands
// before it (the engine's rule); the first token always does.
bool starts_sentence(const char* doc, int start, int pos) {
  if (pos == 0) return true;
  int i = start - 1;
  char c = 0;
  for (; i >= 0; --i) {
    c = doc[i];
    if (!is_blank(c)) break;
  }
  return i != start - 1 && (c == '.' || c == ':');
}

void add_sentence(Scan& s, int p) {
  if (s.far && p < s.keep_from) s.sentences.clear();
  s.sentences.push_back(p);
}

// Past the scan region at position `p`: either the candidates are fixed, or
// (no instance yet) the scan goes on to the first instance.
void end_scan_region(Scan& s, int p) {
  if (s.first < 0 || s.first < p) {
    s.limit = p;
    s.stop_at = p + s.ntoken;
    return;
  }
  s.far = true;
  s.limit = s.first + 1;
  s.stop_at = s.first + 1 + s.ntoken;
  s.keep_from = std::max(0, s.first - s.ntoken);
  if (s.keep_from > 0) {
    auto drop = std::min<std::size_t>(s.kept.size(), static_cast<std::size_t>(s.keep_from));
    s.kept.erase(s.kept.begin(), s.kept.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  // Of the sentence starts before keep_from only the last can still matter.
  auto it = std::lower_bound(s.sentences.begin(), s.sentences.end(), s.keep_from);
  if (it != s.sentences.begin()) s.sentences.erase(s.sentences.begin(), it - 1);
}

int on_token(void* ctx, int tflags, const char*, int, int start, int end) {
  auto& s = *static_cast<Scan*>(ctx);
  if (tflags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  const int p = s.pos++;
  if (s.limit < 0 && start >= s.scan_bytes) end_scan_region(s, p);
  if (s.far && p <= s.first && start >= s.reach_bytes) {
    s.out_of_reach = true;
    return SQLITE_DONE;
  }
  if (starts_sentence(s.doc, start, p)) add_sentence(s, p);
  if (p < s.ntoken) s.head.push_back({start, end});
  if (p >= s.keep_from) s.kept.push_back({start, end});
  if (s.stop_at >= 0 && p + 1 >= s.stop_at) return SQLITE_DONE;
  return SQLITE_OK;
}

// Scores the window of `ntoken` tokens from `from` as the engine does: 1000
// for each phrase's first instance in it, 1 for every further one. `adj`, when
// given, gets the window's start centred on its instances.
int window_score(const std::vector<Instance>& inst, int nphrase, int from, int ntoken, int docsize, int* adj) {
  std::vector<unsigned char> seen(static_cast<std::size_t>(nphrase), 0);
  const std::int64_t to = static_cast<std::int64_t>(from) + ntoken;
  auto it = std::lower_bound(inst.begin(), inst.end(), from, [](const Instance& a, int v) { return a.off < v; });
  int score = 0, first = -1, last = 0;
  for (; it != inst.end() && it->off < to; ++it) {
    auto& flag = seen[static_cast<std::size_t>(it->phrase)];
    score += flag ? 1 : 1000;
    flag = 1;
    if (first < 0) first = it->off;
    last = it->off + it->size;
  }
  if (adj) {
    std::int64_t a = first - (ntoken - (last - first)) / 2;
    if (a + ntoken > docsize) a = docsize - ntoken;
    if (a < 0) a = 0;
    *adj = static_cast<int>(a);
  }
  return score;
}

void bounded_snippet_fn(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                        sqlite3_value** argv) {
  if (argc != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function bounded_snippet()", -1);
    return;
  }
  const auto& lim = *static_cast<const SnippetLimits*>(api->xUserData(fts));
  const int col = sqlite3_value_int(argv[0]);
  auto arg_text = [&](int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return std::string(p ? p : "");
  };
  const int ntoken = sqlite3_value_int(argv[4]);
  if (col < 0 || col >= api->xColumnCount(fts) || ntoken < 1) {
    sqlite3_result_null(ctx);
    return;
  }
  int docsize = 0, ninst = 0;
  int rc = api->xColumnSize(fts, col, &docsize);
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &ninst);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }

  std::vector<Instance> inst;
  inst.reserve(static_cast<std::size_t>(ninst));
  for (int i = 0; i < ninst; ++i) {
    int ip = 0, ic = 0, io = 0;
    if ((rc = api->xInst(fts, i, &ip, &ic, &io)) != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    if (ic == col) inst.push_back({ip, io, api->xPhraseSize(fts, ip)});
  }
  std::stable_sort(inst.begin(), inst.end(), [](const Instance& a, const Instance& b) { return a.off < b.off; });

  const char* doc = nullptr;
  int ndoc = 0;
  if ((rc = api->xColumnText(fts, col, &doc, &ndoc)) != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (!doc) doc = "";

  Scan scan;
  scan.doc = doc;
  // A column within the token limit is scanned whole, so its snippet is the
  // one the engine would cut.
  const bool whole = docsize <= lim.full_tokens;
  scan.scan_bytes = whole ? INT_MAX : lim.scan_bytes;
  scan.reach_bytes = whole ? INT_MAX : lim.reach_bytes;
  scan.ntoken = ntoken;
  scan.first = inst.empty() ? -1 : inst.front().off;
  if (whole) {
    // No window can start past the end of the last instance, so no token
    // beyond one window from there is read: the tokeniser is the cost.
    std::int64_t reach = 0;
    for (const auto& i : inst) reach = std::max<std::int64_t>(reach, static_cast<std::int64_t>(i.off) + i.size);
    scan.stop_at = static_cast<int>(std::min<std::int64_t>(INT_MAX, reach + ntoken));
    scan.kept.reserve(static_cast<std::size_t>(std::min(docsize, scan.stop_at)));
  }
  rc = api->xTokenize(fts, doc, ndoc, &scan, on_token);
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }

  // The window: the engine's choice among the candidates.
  const int nphrase = api->xPhraseCount(fts);
  int best = 0, start = 0;
  if (!scan.out_of_reach) {
    for (const auto& c : inst) {
      if (scan.limit >= 0 && c.off >= scan.limit) break;
      if (c.off > docsize) continue;
      int adj = 0;
      int score = window_score(inst, nphrase, c.off, ntoken, docsize, &adj);
      if (score > best) {
        best = score;
        start = adj;
      }
      if (scan.sentences.empty() || docsize <= ntoken) continue;
      auto ub = std::upper_bound(scan.sentences.begin(), scan.sentences.end(), c.off);
      int sentence = ub == scan.sentences.begin() ? scan.sentences.front() : *(ub - 1);
      if (sentence >= c.off) continue;
      score = window_score(inst, nphrase, sentence, ntoken, docsize, nullptr) + (sentence == 0 ? 120 : 100);
      if (score > best) {
        best = score;
        start = sentence;
      }
    }
  }

  // Tokens of the window, as far as the scan kept them.
  const int end = start + ntoken - 1;
  auto token = [&](int p) -> const Token* {
    if (p < static_cast<int>(scan.head.size())) return &scan.head[static_cast<std::size_t>(p)];
    int k = p - scan.keep_from;
    if (k < 0 || k >= static_cast<int>(scan.kept.size())) return nullptr;
    return &scan.kept[static_cast<std::size_t>(k)];
  };
  int last = start - 1;
  while (last < end && token(last + 1)) ++last;

  const std::string open = arg_text(1), close = arg_text(2), ellipsis = arg_text(3);
  std::string out;
  int cursor = 0;
  if (start > 0) {
    out += ellipsis;
    if (const Token* t = token(start)) cursor = t->start;
  }
  // Overlapping instances mark as one; those that begin before the window stay unmarked.
  auto mark = [&](int s, int e) {
    if (s < start || s > last) return;
    int me = std::min(e, last);
    out.append(doc + cursor, static_cast<std::size_t>(token(s)->start - cursor));
    out += open;
    out.append(doc + token(s)->start, static_cast<std::size_t>(token(me)->end - token(s)->start));
    out += close;
    cursor = token(me)->end;
  };
  int cs = -1, ce = -1;
  for (const auto& i : inst) {
    if (i.off > last) break;
    int e = i.off + i.size - 1;
    if (cs >= 0 && i.off <= ce) {
      ce = std::max(ce, e);
      continue;
    }
    if (cs >= 0) mark(cs, ce);
    cs = i.off;
    ce = e;
  }
  if (cs >= 0) mark(cs, ce);
  if (end >= docsize - 1) {
    out.append(doc + cursor, static_cast<std::size_t>(ndoc - cursor));
  } else {
    if (last >= start && token(last)->end > cursor)
      out.append(doc + cursor, static_cast<std::size_t>(token(last)->end - cursor));
    out += ellipsis;
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

Status register_search_functions(sql::Db& db, const SnippetLimits& limits) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.raw(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return err(sqlite3_errmsg(db.raw()));
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api || api->iVersion < 2) return err("the full-text engine is unavailable");
  auto* copy = new SnippetLimits(limits);
  int rc = api->xCreateFunction(api, "bounded_snippet", copy, bounded_snippet_fn,
                                [](void* p) { delete static_cast<SnippetLimits*>(p); });
  if (rc != SQLITE_OK) {
    delete copy;
    return err(sqlite3_errstr(rc));
  }
  return ok_status();
}

}  // namespace desktop::index
