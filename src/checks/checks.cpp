/*
 * Examines a vault's folder tree, note texts and index data, and reports the findings as one
 * result per check id. A run first copies the index data out in one transaction, then walks the
 * tree, and only then reads note files one by one. The rules for names, front matter, embeds and
 * history are separate functions that the run calls with plain values. Two builders sort and cap
 * most findings, and the trash check does this for itself. Results are gathered by id and put out
 * in the order of the id list, then turned into JSON.
 */
#include "checks/checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "notes/trash.h"
#include "parse/parse.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace desktop::checks {

// The order here is the order of the results in the report. compute_vault_checks looks up each id
// it stores in this list and uses the match unchecked, so an id must be added here before a result
// is stored under it. The linked-paths result has its own field and so is not listed.
const std::vector<std::string_view> kCheckIds = {
    "empty-notes",    "unreadable-notes", "bad-frontmatter",  "case-collisions",    "illegal-names",
    "long-paths",     "stale-index",      "broken-links",     "missing-embeds",     "duplicate-titles",
    "unindexed-markdown", "oversized-notes", "heavy-history", "orphan-history", "trash"};

namespace {

// Characters Windows does not allow in a file name. The slash is left out because
// check_windows_name has already split the path at it.
constexpr std::string_view kForbidden = "\"*:<>?\\|";

// Kept in upper case because segment_problem upper-cases the ASCII letters of a stem before
// comparing. The last six end in superscript 1, 2 and 3, which Windows also takes as port digits.
constexpr std::array<std::string_view, 28> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",
    "LPT8", "LPT9", "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3"};

// Covers the C0 range, DEL and the C1 range, so it needs a decoded code point: in UTF-8 a C1
// control takes two bytes.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string backticked(std::string_view s) { return fmt::format("`{}`", s); }

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first `n` code points of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // next_code_point moves i past one whole code point, so the cut cannot fall inside a multi-byte
  // character. A text shorter than n comes back whole.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) unicode::next_code_point(s, i);
  return s.substr(0, i);
}

bool ends_with_markdown_ext(std::string_view path) {
  std::string lower = unicode::to_lower(path);
  return lower.ends_with(".md") || lower.ends_with(".markdown");
}

const RE2& wiki_embed_re() {
  // Compiled on the first call and shared after that. The group excludes "]" and newline, so a
  // match cannot run over a line end.
  static const RE2 re(R"(!\[\[([^\]\n]+)\]\])", RE2::Quiet);
  return re;
}

const RE2& image_embed_re() {
  // The alt text may be empty but the destination may not. The group still holds an optional title
  // or angle brackets, which collect_embed_targets takes off.
  static const RE2 re(R"(!\[[^\]\n]*\]\(([^)\n]+)\))", RE2::Quiet);
  return re;
}

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

std::string_view cut_before(std::string_view s, char c) {
  auto at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

// The first run of non-white-space code points.
std::string_view first_word(std::string_view s) {
  // Skips leading white space. next_code_point has already moved i when the test runs, so the
  // saved position puts i back on the first character of the word. If all is white space, i ends
  // at the size and the result is empty.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!unicode::is_white_space(unicode::next_code_point(s, i))) {
      i = at;
      break;
    }
  }
  std::size_t start = i;
  while (i < s.size()) {
    std::size_t at = i;
    if (unicode::is_white_space(unicode::next_code_point(s, i))) return s.substr(start, at - start);
  }
  return s.substr(start);
}

// The set decides whether a text is new and the vector keeps the order of first appearance. The
// set takes its own copy, so t can still be moved afterwards.
void push_distinct(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string t) {
  if (seen.insert(t).second) out.push_back(std::move(t));
}

// Takes off repeated suffixes, so "a.md.md" becomes "a". The match is case-sensitive;
// build_embed_name_sets passes names already in lower case.
std::string strip_md_suffixes(std::string name) {
  while (name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}

}  // namespace

// ---- result builders ------------------------------------------------------------

CheckResult check_result(std::string_view id, std::vector<CheckItem> items) {
  // Orders by path, then detail, so that the report does not depend on the order in which the
  // findings were made.
  if (items.size() >= 2) {
    std::stable_sort(items.begin(), items.end(), [](const CheckItem& a, const CheckItem& b) {
      if (a.path != b.path) return a.path < b.path;
      return a.detail < b.detail;  // nullopt sorts first
    });
  }
  // Braced initialisers run left to right, so the size is read before the items are moved away.
  // The count stays the full number of findings even when the next line cuts the list to kItemCap.
  CheckResult r{std::string(id), static_cast<std::int64_t>(items.size()), std::nullopt, std::move(items)};
  if (r.items.size() > kItemCap) r.items.resize(kItemCap);
  return r;
}

// Like check_result, but the largest items come first, so the cap drops the smallest. An item
// without bytes counts as 0, and equal sizes are ordered by path.
CheckResult check_result_with_bytes(std::string_view id, std::vector<CheckItem> items) {
  if (items.size() >= 2) {
    std::stable_sort(items.begin(), items.end(), [](const CheckItem& a, const CheckItem& b) {
      auto ab = a.bytes.value_or(0);
      auto bb = b.bytes.value_or(0);
      if (ab != bb) return ab > bb;
      return a.path < b.path;
    });
  }
  // Summed before the cut, so the total also covers items that the cap removes from the list.
  std::int64_t sum = 0;
  for (const auto& i : items) sum += i.bytes.value_or(0);
  CheckResult r{std::string(id), static_cast<std::int64_t>(items.size()), sum, std::move(items)};
  if (r.items.size() > kItemCap) r.items.resize(kItemCap);
  return r;
}

// ---- name, path and front-matter rules -----------------------------------------

namespace {

// Returns the first problem found, or nullopt for a usable name. An empty segment passes, so a
// doubled or trailing slash is not reported.
std::optional<std::string> segment_problem(std::string_view seg) {
  if (seg.empty()) return std::nullopt;
  for (char ch : seg)
    if (kForbidden.find(ch) != std::string_view::npos) return fmt::format("contains `{}`", ch);
  for (std::size_t i = 0; i < seg.size();) {
    char32_t c = unicode::next_code_point(seg, i);
    if (is_control(c)) return fmt::format("contains a control character (U+{:04X})", static_cast<std::uint32_t>(c));
  }
  // Windows drops a trailing space or dot from a name, so such a file could not keep its name
  // there.
  if (seg.back() == ' ') return std::string("ends with a space");
  if (seg.back() == '.') return std::string("ends with `.`");
  // A reserved name stays reserved with an extension, so only the part before the first dot
  // counts: "nul.tar.md" gives "NUL" and is reported. The change to upper case touches ASCII
  // letters only and leaves the superscript digits intact.
  std::string stem(cut_before(seg, '.'));
  for (char& ch : stem)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  for (auto name : kReservedNames)
    if (stem == name) return fmt::format("`{}` is a reserved name on Windows", stem);
  return std::nullopt;
}

}  // namespace

// Tests the path segment by segment, folders included, and stops at the first bad one. The item
// carries the whole path, while the detail speaks of that segment.
std::optional<CheckItem> check_windows_name(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    if (auto detail = segment_problem(path.substr(start, end - start)))
      return CheckItem{std::string(path), std::nullopt, std::move(detail), std::nullopt};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

// Counts code points, not bytes, so accented letters do not make a path look longer. A path of
// exactly kLongPathChars still passes.
std::optional<CheckItem> check_path_length(std::string_view path) {
  std::size_t n = unicode::char_count(path);
  if (n <= kLongPathChars) return std::nullopt;
  return CheckItem{std::string(path), std::nullopt, fmt::format("{} characters", n), std::nullopt};
}

std::optional<CheckItem> check_front_matter(std::string_view path, std::string_view text) {
  // Without an opening "---" line the note has no front matter, and there is nothing to check.
  if (!text.starts_with("---\n") && !text.starts_with("---\r\n")) return std::nullopt;
  auto item = [&](std::string detail) {
    return CheckItem{std::string(path), std::nullopt, std::move(detail), std::nullopt};
  };
  auto split = parse::split_front_matter(text);
  // The opening line is known to be there, so a missing block means that the closing line was not
  // found.
  if (!split.block) return item("no closing `---` line");
  std::string_view block = *split.block;
  // A block over the limit is reported as unclosed too: a "---" that far down may be a rule in the
  // body.
  if (block.size() > kMaxFrontMatter) return item(fmt::format("no closing `---` line within {} KB", kMaxFrontMatter / 1024));
  std::size_t start = 0;
  while (start <= block.size()) {
    auto nl = block.find('\n', start);
    auto end = nl == std::string_view::npos ? block.size() : nl;
    std::string_view line = block.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = unicode::trim(line);
    // A loose line test, not a YAML parser. Blank lines, comments, indented lines and list items
    // pass, and so does a line with a colon after its first character: "title: x" passes, while
    // "title" and ": x" do not. Indentation is tested on the untrimmed line because t has lost it.
    bool accepted = t.empty() || t.front() == '#' || (!line.empty() && (line.front() == '\t' || line.front() == ' ')) ||
                    t == "-" || t.starts_with("- ") ||
                    (line.find(':') != std::string_view::npos && line.find(':') != 0);
    if (!accepted) {
      // Shows at most 40 code points of the line and adds an ellipsis only when something was cut.
      // The first bad line ends the check, so a note gives at most one item.
      std::string shown(first_chars(t, 40));
      if (shown.size() < t.size()) shown += "\u2026";
      return item(fmt::format("`{}` is not `key: value`", shown));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::string> unusable_text_reason(std::string_view bytes) {
  if (!unicode::is_valid_utf8(bytes)) return std::string("not valid UTF-8");
  // NUL is valid UTF-8, so the test above lets it through and it needs its own.
  if (bytes.find('\0') != std::string_view::npos) return std::string("contains NUL bytes");
  return std::nullopt;
}

// ---- embeds ----------------------------------------------------------------------

std::string normalize_vault_path(std::string_view path) {
  // Holds views into the argument, joined only at the end. A ".." at the top has nothing to remove
  // and is dropped, so the result cannot climb above the root: "a/../../b" gives "b". Empty and
  // "." segments vanish, which also removes leading and trailing slashes.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text and be hexadecimal. Otherwise the "%" is copied as it
    // stands, so "100%" is unchanged while "a%20b" becomes "a b".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // Decoding can produce bytes that are not UTF-8, as "%FF" does. The whole text is then returned
  // undecoded, so that later code works on valid text.
  if (!unicode::is_valid_utf8(out)) return std::string(text);
  return out;
}

// Lists each target once: the wiki embeds in text order, then the image embeds not seen yet.
std::vector<std::string> collect_embed_targets(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece group;
  while (RE2::FindAndConsume(&input, wiki_embed_re(), &group)) {
    std::string_view t = unicode::trim(sv(group));
    // Drops the display part and then the heading, so "pic.png#top|200" becomes "pic.png#top" and
    // then "pic.png". A target that is only a heading ends up empty and is skipped.
    t = cut_before(t, '|');
    t = cut_before(t, '#');
    t = unicode::trim(t);
    if (!t.empty()) push_distinct(out, seen, std::string(t));
  }
  // FindAndConsume has moved the input past the wiki matches, so the second pattern must start
  // again from the full text.
  input = re2::StringPiece(text.data(), text.size());
  while (RE2::FindAndConsume(&input, image_embed_re(), &group)) {
    std::string_view t = unicode::trim(sv(group));
    // Angle brackets let a destination contain spaces, so everything up to ">" is kept. Without
    // them the destination ends at the first white space, which cuts off a title: pic.png "Sunset"
    // gives pic.png.
    if (!t.empty() && t.front() == '<') {
      t.remove_prefix(1);
      t = cut_before(t, '>');
    } else {
      t = first_word(t);
    }
    std::string d = percent_decode(unicode::trim(t));
    // Anchors, URLs, inline data and mail links do not name a vault file, so they cannot be
    // missing. The test runs on the decoded text.
    if (d.empty() || d.front() == '#' || d.find("://") != std::string::npos || d.starts_with("data:") ||
        d.starts_with("mailto:"))
      continue;
    push_distinct(out, seen, std::move(d));
  }
  return out;
}

// Builds the lookup sets once per run. All entries are in lower case, because embed_target_found
// compares without regard to case.
EmbedNameSets build_embed_name_sets(const VaultWalk& walk) {
  EmbedNameSets s;
  for (const auto* list : {&walk.notes, &walk.attachments, &walk.other_files}) {
    for (const auto& e : *list) {
      std::string lower = unicode::to_lower(e.path);
      // last_segment returns a view into lower, so the name has to be copied before the next line
      // moves lower away.
      s.file_names.insert(std::string(last_segment(lower)));
      s.full_paths.insert(std::move(lower));
    }
  }
  for (const auto& r : walk.rows) {
    // A note can be embedded by its file name without ".md" or by its title, so both go into the
    // same set.
    s.note_names.insert(strip_md_suffixes(unicode::to_lower(last_segment(r.path))));
    if (!r.title.empty()) s.note_names.insert(unicode::to_lower(r.title));
  }
  return s;
}

// Tries the note's own folder, the vault root, the attachments folder, then a file of that name
// anywhere. For the note "a/n.md", the target "../img/x.png" is joined to "a/../img/x.png" and
// looked up as "img/x.png".
bool embed_target_found(const EmbedNameSets& sets, std::string_view note_path, std::string_view target) {
  std::string t = unicode::to_lower(target);
  std::string name(last_segment(t));
  std::string note = unicode::to_lower(note_path);
  auto slash = note.rfind('/');
  std::string joined = slash == std::string::npos ? t : note.substr(0, slash) + "/" + t;
  if (sets.full_paths.contains(normalize_vault_path(joined))) return true;
  if (sets.full_paths.contains(normalize_vault_path(t))) return true;
  if (sets.full_paths.contains("attachments/" + name)) return true;
  if (sets.file_names.contains(name)) return true;
  // Only a name without a dot is tried as a note name, so a missing "pic.png" is not hidden by a
  // note with that title.
  return name.find('.') == std::string::npos && sets.note_names.contains(name);
}

// ---- history ---------------------------------------------------------------------

std::optional<std::string> resolve_doc_path(const std::string& doc_id,
                                            const std::unordered_map<std::string, std::string>& id_to_path,
                                            const LiveDocs& live) {
  // The index is asked first and wins when both maps know the id. If neither does, the caller
  // reports the history as orphaned.
  if (auto it = id_to_path.find(doc_id); it != id_to_path.end()) return it->second;
  if (auto it = live.find(doc_id); it != live.end()) return it->second;
  return std::nullopt;
}

// Either test is enough: many bytes both in themselves and against the file, or many updates
// whatever their size. Leaving the byte minimum aside, with a ratio of 20 and a 5-byte file, 100
// bytes give 99 / 20 = 4 and fail, while 101 give 5 and pass.
bool is_heavy_history(std::int64_t bytes, std::int64_t updates, std::uint64_t file_size) {
  // bytes > 20 * size, written so that a huge size cannot wrap.
  if (bytes >= kHeavyHistoryBytes &&
      file_size <= static_cast<std::uint64_t>(bytes - 1) / static_cast<std::uint64_t>(kHeavyHistoryRatio))
    return true;
  return updates >= kHeavyHistoryUpdates;
}

std::string heavy_history_detail(std::int64_t bytes, std::int64_t updates, std::uint64_t file_size) {
  // Handled first because the ratio below divides by the file size. That ratio is rounded down:
  // 2500 bytes of history for a 1000-byte file shows as 2.
  if (file_size == 0) return fmt::format("{} updates, the file is empty", updates);
  auto ratio = bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes) / file_size;
  return fmt::format("{} updates, {}\u00D7 the file", updates, ratio);
}

// ---- trash and links ---------------------------------------------------------------

CheckResult trash_check(const fs::path& root) {
  CheckResult r{"trash", 0, 0, {}};
  fs::path dir = root / std::string(notes::trash::kTrashDir);
  // A missing trash folder gives the zero result rather than an error. O_NOFOLLOW makes the open
  // fail when the folder itself is a symbolic link, so nothing behind it is counted.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return r;
  // On success the stream owns the descriptor and closedir closes it. Only the failure branch has
  // to close it directly.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return r;
  }
  struct Entry {
    CheckItem item;
    std::int64_t mtime;
  };
  std::vector<Entry> entries;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    // Links are examined themselves and not followed, so a link adds no files and no bytes. An
    // entry that cannot be examined is left out.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A file lying directly in the trash counts as itself.
    auto [n, b] = S_ISDIR(st.st_mode) ? notes::trash::measure_tree(dir / std::string(raw))
                  : S_ISREG(st.st_mode) ? std::pair<std::uint64_t, std::uint64_t>{1, st.st_size}
                                        : std::pair<std::uint64_t, std::uint64_t>{0, 0};
    // The totals count files, not entries: a trashed folder holding three files is one item but
    // adds 3.
    files += static_cast<std::int64_t>(n);
    bytes += static_cast<std::int64_t>(b);
    std::string detail = n == 1 ? std::string("1 file") : fmt::format("{} files", n);
    entries.push_back({CheckItem{unicode::lossy_utf8(raw), std::nullopt, std::move(detail), static_cast<std::int64_t>(b)},
                       millis_since_epoch(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  ::closedir(d);
  // Newest first, so the cap drops the oldest entries. Equal times are ordered by path,
  // descending.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.item.path > b.item.path;
  });
  // Both totals were summed over the full listing, so they may exceed what the capped items show.
  r.count = files;
  r.bytes = bytes;
  for (std::size_t i = 0; i < entries.size() && i < kItemCap; ++i) r.items.push_back(std::move(entries[i].item));
  return r;
}

// Lists the symbolic links in the tree with their targets. The callback answers true for
// directories only; a link is recorded and answered with false, even when it points to a
// directory.
CheckResult linked_paths_check(const fs::path& root) {
  std::vector<CheckItem> items;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0)
    walk_entries(fd, "", vault::is_ignored_name, [&](const std::string& child, const struct stat& st, int dir, const char* raw) {
      if (S_ISLNK(st.st_mode)) {
        std::string target;
        char buf[4096];
        // readlinkat writes no terminating NUL, so the view must use the returned length. If the
        // call fails, the link is still listed, with an empty target.
        ssize_t n = ::readlinkat(dir, raw, buf, sizeof buf);
        if (n >= 0) target = unicode::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
        items.push_back({child, std::nullopt, "links to " + target, std::nullopt});
        return false;
      }
      return S_ISDIR(st.st_mode);
    });
  return check_result("linked-paths", std::move(items));
}

// ---- the run ---------------------------------------------------------------------

Result<CheckIndexData> read_check_index_data(sql::Db& db) {
  CheckIndexData data;
  // One read transaction: the three reads see the same index.
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  QUILL_TRY(data.rows, list_note_rows(db));
  QUILL_TRY(data.unresolved, unresolved_links(db));
  QUILL_TRY(data.history, index::crdt_history_by_doc(db));
  return data;
}

// The order of the steps matters: the name sets must exist before notes are read, and the link map
// must be filled before broken links are judged. Everything after the reading pass works from the
// collected findings and the walk.
VaultChecks compute_vault_checks(const fs::path& root, CheckIndexData data, const LiveDocs& live,
                                 std::int64_t computed_at) {
  VaultChecks out;
  out.computed_at = computed_at;
  // The rows are moved into the walk, so later steps must use walk.rows. The unresolved links and
  // the history stay in data.
  VaultWalk walk = walk_vault_tree(root, std::move(data.rows));
  std::map<std::string_view, CheckResult> results;
  // The map key is the view from kCheckIds and not r.id, because r is moved into the map and a
  // view of its id could dangle.
  auto store = [&](CheckResult r) {
    auto id = std::find(kCheckIds.begin(), kCheckIds.end(), r.id);
    results.insert_or_assign(*id, std::move(r));
  };

  // The note files, one at a time: every text check runs on the text while it
  // is held, and only the findings and link targets stay.
  const EmbedNameSets names = build_embed_name_sets(walk);
  std::vector<CheckItem> unreadable, front_matter, missing_embeds;
  // Maps a note's path to the link targets now in its text. A missing entry means the note's text
  // was not examined, which the broken-links step treats differently from a note without links.
  std::unordered_map<std::string, std::unordered_set<std::string>> link_map;
  // Reads one file and runs the text checks on it. With indexed false, only unusable text is
  // reported. A path that does not resolve or a file that cannot be read adds no finding here.
  auto read_source = [&](const WalkEntry& e, bool indexed) {
    auto abs = vault::resolve_vault_path(root, e.path);
    if (!abs) return;
    auto bytes = vault::note_files::read_regular_file(*abs);
    if (!bytes) return;
    if (auto reason = unusable_text_reason(*bytes)) {
      unreadable.push_back({e.path, std::nullopt, std::move(reason), std::nullopt});
      return;
    }
    if (!indexed) return;
    std::string_view text = *bytes;
    if (auto f = check_front_matter(e.path, text)) front_matter.push_back(std::move(*f));
    // Creates the entry even if the note has no links, which marks the note as examined.
    auto& targets = link_map[e.path];
    for (auto& l : parse::parse_markdown_note(text, "").links) targets.insert(std::move(l.target));
    // Larger notes still get their links collected, but are not searched for embeds.
    if (e.size <= kEmbedScanLimit) {
      for (auto& t : collect_embed_targets(text))
        if (!embed_target_found(names, e.path, t)) missing_embeds.push_back({e.path, std::nullopt, backticked(t), std::nullopt});
    }
  };
  // Notes at or above the limit are not loaded at all; they appear under oversized-notes instead.
  for (const auto& e : walk.notes)
    if (e.size < kNoteReadLimit) read_source(e, true);
  for (const auto& e : walk.other_files)
    if (e.size < kNoteReadLimit && ends_with_markdown_ext(e.path)) read_source(e, false);

  // 1. empty notes
  {
    std::vector<CheckItem> items;
    for (const auto& e : walk.notes)
      if (e.size == 0) items.push_back({e.path});
    store(check_result("empty-notes", std::move(items)));
  }
  store(check_result("unreadable-notes", std::move(unreadable)));
  store(check_result("bad-frontmatter", std::move(front_matter)));

  // 4-6: every walked path
  std::vector<const std::string*> all_paths;
  // The list holds pointers to strings inside walk, so walk's lists must not change while it is in
  // use. Folders are included because their names can collide or be illegal too.
  all_paths.reserve(walk.notes.size() + walk.attachments.size() + walk.other_files.size() + walk.folders.size());
  for (const auto* list : {&walk.notes, &walk.attachments, &walk.other_files})
    for (const auto& e : *list) all_paths.push_back(&e.path);
  for (const auto& f : walk.folders) all_paths.push_back(&f);
  {
    // Paths that differ only in case share a lower-case key and would be one file on a
    // case-insensitive system. group_order remembers when each key first appeared, since the map
    // has no useful order.
    std::unordered_map<std::string, std::vector<std::string>> groups;
    std::vector<std::string> group_order;
    for (const auto* p : all_paths) {
      auto key = unicode::to_lower(*p);
      auto [it, fresh] = groups.try_emplace(key);
      if (fresh) group_order.push_back(key);
      it->second.push_back(*p);
    }
    std::vector<CheckItem> items;
    for (const auto& key : group_order) {
      auto& g = groups[key];
      if (g.size() < 2) continue;
      // Sorting makes the named example the smallest other path. With "A.md" and "a.md" each names
      // the other; with three paths each names one "and 1 more".
      std::sort(g.begin(), g.end());
      for (const auto& p : g) {
        std::vector<std::string_view> others;
        for (const auto& o : g)
          if (o != p) others.push_back(o);
        // Empty when the group holds only copies of one path, which is not a collision.
        if (others.empty()) continue;
        std::string detail = others.size() == 1 ? fmt::format("also `{}`", others[0])
                                                : fmt::format("also `{}` and {} more", others[0], others.size() - 1);
        items.push_back({p, std::nullopt, std::move(detail), std::nullopt});
      }
    }
    store(check_result("case-collisions", std::move(items)));
  }
  {
    std::vector<CheckItem> names_items, long_items;
    for (const auto* p : all_paths) {
      if (auto i = check_windows_name(*p)) names_items.push_back(std::move(*i));
      if (auto i = check_path_length(*p)) long_items.push_back(std::move(*i));
    }
    store(check_result("illegal-names", std::move(names_items)));
    store(check_result("long-paths", std::move(long_items)));
  }

  // 7. stale index
  std::unordered_map<std::string_view, const WalkEntry*> note_by_path;
  // The keys are views of the paths in walk.notes, so the map is valid only while that list is
  // unchanged.
  note_by_path.reserve(walk.notes.size());
  for (const auto& e : walk.notes) note_by_path.emplace(e.path, &e);
  {
    std::vector<CheckItem> items;
    for (const auto& r : walk.rows) {
      // The walk's time is divided by 1000 to match the unit of the index: 1500999 becomes 1500.
      // The test is for inequality, so a file with an older time than the index holds counts as
      // changed too.
      auto it = note_by_path.find(r.path);
      if (it == note_by_path.end()) {
        items.push_back({r.path, r.id, "file missing", std::nullopt});
      } else if (it->second->mtime / 1000 != r.mtime) {
        items.push_back({r.path, r.id, "file changed since indexed", std::nullopt});
      }
    }
    store(check_result("stale-index", std::move(items)));
  }

  // 8. broken links: the index's unresolved links still present in the note
  {
    std::vector<CheckItem> items;
    // The index may lag behind the file, so a link no longer in the note's text is dropped. Where
    // the note has no path or was not examined there is nothing to compare with, and the index is
    // believed.
    auto keep = [&](const UnresolvedLink& l) {
      auto p = walk.id_to_path.find(l.src_note_id);
      if (p == walk.id_to_path.end()) return true;
      auto m = link_map.find(p->second);
      if (m == link_map.end()) return true;
      return m->second.contains(l.raw_target);
    };
    const auto& rows = data.unresolved;
    // Makes one item per run of rows with the same source note, so rows of one note must be
    // adjacent to be merged. Dropped rows at the start are skipped, which makes first a link that
    // is still there. If X and Z are kept and Y is not, the detail is "`X` and 1 more".
    for (std::size_t i = 0; i < rows.size();) {
      if (!keep(rows[i])) {
        ++i;
        continue;
      }
      const UnresolvedLink& first = rows[i];
      std::size_t n = 1;
      std::size_t j = i + 1;
      for (; j < rows.size() && rows[j].src_note_id == first.src_note_id; ++j) {
        if (keep(rows[j])) ++n;
      }
      // A source note without a known path gives no item, although keep lets its links through.
      if (auto p = walk.id_to_path.find(first.src_note_id); p != walk.id_to_path.end()) {
        std::string detail = n == 1 ? backticked(first.raw_target)
                                    : fmt::format("`{}` and {} more", first.raw_target, n - 1);
        items.push_back({p->second, first.src_note_id, std::move(detail), std::nullopt});
      }
      i = j;
    }
    store(check_result("broken-links", std::move(items)));
  }
  // No later step needs the link targets, so their memory is released here.
  link_map.clear();
  store(check_result("missing-embeds", std::move(missing_embeds)));

  // 10. duplicate titles
  {
    // Titles are counted in a first pass and reported in a second, because the first note of a
    // pair cannot know that another will follow. Case is ignored but surrounding spaces are not;
    // trimming only serves to skip blank titles.
    std::unordered_map<std::string, std::size_t> per_title;
    std::vector<std::pair<const IndexNoteRow*, std::string>> candidates;
    for (const auto& r : walk.rows) {
      if (unicode::trim(r.title).empty()) continue;
      auto key = unicode::to_lower(r.title);
      ++per_title[key];
      candidates.emplace_back(&r, std::move(key));
    }
    std::vector<CheckItem> items;
    for (const auto& [r, key] : candidates)
      if (per_title[key] >= 2) items.push_back({r->path, r->id, r->title, std::nullopt});
    store(check_result("duplicate-titles", std::move(items)));
  }
  {
    // Each item shows its size, but check_result leaves the result's own byte total empty.
    std::vector<CheckItem> items;
    for (const auto& e : walk.other_files)
      if (ends_with_markdown_ext(e.path))
        items.push_back({e.path, std::nullopt, std::nullopt, static_cast<std::int64_t>(e.size)});
    store(check_result("unindexed-markdown", std::move(items)));
  }
  {
    // The size in the detail is whole units of 1048576 bytes, rounded down, while the bytes field
    // keeps the exact value.
    std::vector<CheckItem> items;
    for (const auto& e : walk.notes)
      if (e.size >= kNoteReadLimit)
        items.push_back({e.path, std::nullopt, fmt::format("{} MB", e.size / 1'048'576),
                         static_cast<std::int64_t>(e.size)});
    store(check_result_with_bytes("oversized-notes", std::move(items)));
  }

  // 13-14. history
  {
    std::vector<CheckItem> heavy, orphans;
    for (const auto& h : data.history) {
      auto path = resolve_doc_path(h.doc_id, walk.id_to_path, live);
      if (!path) {
        // There is no path to show, so the document id takes its place.
        orphans.push_back({h.doc_id, h.doc_id, fmt::format("{} updates", h.updates), h.bytes});
        continue;
      }
      // A path that is not among the walked notes counts as size 0, so the ratio test holds for
      // any history that reaches the byte minimum.
      auto it = note_by_path.find(*path);
      std::uint64_t size = it == note_by_path.end() ? 0 : it->second->size;
      if (is_heavy_history(h.bytes, h.updates, size))
        heavy.push_back({*path, h.doc_id, heavy_history_detail(h.bytes, h.updates, size), h.bytes});
    }
    store(check_result_with_bytes("heavy-history", std::move(heavy)));
    store(check_result_with_bytes("orphan-history", std::move(orphans)));
  }
  store(trash_check(root));

  // Gives exactly one result per listed id, in list order. An id with nothing stored gets an empty
  // result, so readers can rely on its presence.
  for (auto id : kCheckIds) {
    auto it = results.find(id);
    out.results.push_back(it != results.end() ? std::move(it->second) : CheckResult{std::string(id), 0, std::nullopt, {}});
  }
  out.linked_paths = linked_paths_check(root);
  return out;
}

Result<VaultChecks> run_vault_checks(const fs::path& root, index::IndexHandle& handle, const LiveDocs& live) {
  // Taken before the index is read, so the time marks the start of the run and not its end.
  std::int64_t computed_at = index::now_millis();
  Result<CheckIndexData> data = [&]() -> Result<CheckIndexData> {
    return handle.with_db([](sql::Db& db) { return read_check_index_data(db); });
  }();
  // An index failure ends the run before any file is touched.
  if (!data) return std::move(data).take_error();
  return compute_vault_checks(root, std::move(*data), live, computed_at);
}

// ---- JSON ------------------------------------------------------------------------

namespace {
template <class T>
Json opt_json(const std::optional<T>& v) {
  // An absent value becomes a default Json value, so the key is still written and every item has
  // the same set of keys.
  return v ? Json(*v) : Json();
}
}  // namespace

Json check_item_json(const CheckItem& item) {
  Json j = Json::object();
  j["path"] = item.path;
  j["docId"] = opt_json(item.doc_id);
  j["detail"] = opt_json(item.detail);
  j["bytes"] = opt_json(item.bytes);
  return j;
}

Json check_result_json(const CheckResult& r) {
  Json j = Json::object();
  j["id"] = r.id;
  // Written from the stored count and not from the list length, since the list may have been
  // capped.
  j["count"] = r.count;
  j["bytes"] = opt_json(r.bytes);
  Json items = Json::array();
  for (const auto& i : r.items) items.push_back(check_item_json(i));
  j["items"] = std::move(items);
  return j;
}

Json vault_checks_json(const VaultChecks& c) {
  Json j = Json::object();
  j["computedAt"] = c.computed_at;
  Json results = Json::array();
  for (const auto& r : c.results) results.push_back(check_result_json(r));
  j["results"] = std::move(results);
  j["linkedPaths"] = check_result_json(c.linked_paths);
  j["sharedFiles"] = Json::array();
  return j;
}

// Reads a map from document id to path, which resolve_doc_path consults when the index does not
// know an id. One value that is not a string fails the whole parse, so no partial map is returned;
// an empty object gives an empty map.
Result<LiveDocs> parse_live_docs(const Json& value) {
  if (!value.is_object()) return err(json_invalid_type(value, "a map"));
  LiveDocs out;
  for (const auto& [k, v] : value.items()) {
    QUILL_TRY(auto path, json_as_string(v));
    out.insert_or_assign(k, std::move(path));
  }
  return out;
}

}  // namespace desktop::checks
