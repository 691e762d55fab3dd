// The pure rules of the vault checks and statistics.
#include <gtest/gtest.h>

#include "checks/checks.h"
#include "checks/stats.h"

namespace desktop::checks {
namespace {

// Pads to two digits, so that for 0 to 99 the byte order of the paths equals their number order: 7
// gives `n07.md`, 12 gives `n12.md`.
std::string fmt_path(int i) { return (i < 10 ? "n0" : "n") + std::to_string(i) + ".md"; }

// Folds two cases into one: no item at all and an item without a detail both give nullopt. A table
// row expecting nullopt therefore can't tell them apart.
std::optional<std::string> detail(const std::optional<CheckItem>& i) {
  return i ? i->detail : std::nullopt;
}

TEST(WindowsName, Table) {
  struct Case {
    std::string path;
    std::optional<std::string> detail;
  };
  // A reserved name is matched without regard to case on the part before the dot and reported in
  // capitals, so `Com1.txt` gives `COM1`. That part keeps its spaces, which is why `nul .md`
  // passes. A forbidden character wins over a control character even when it comes later, as in
  // `a\tb|c.md`. Empty segments, as in `a//b`, are accepted.
  const std::vector<Case> cases = {
      {"Notes/con.md", "`CON` is a reserved name on Windows"},
      {"Com1.txt", "`COM1` is a reserved name on Windows"},
      {"lpt\u00B2 .md", std::nullopt},
      {"lpt\u00B2.md", "`LPT\u00B2` is a reserved name on Windows"},
      {"com\u00B3.x", "`COM\u00B3` is a reserved name on Windows"},
      {"com0.md", std::nullopt},
      {"console.md", std::nullopt},
      {"nul .md", std::nullopt},
      {"aux", "`AUX` is a reserved name on Windows"},
      {"aux/inner/x.md", "`AUX` is a reserved name on Windows"},
      {"why?.md", "contains `?`"},
      {"a\tb|c.md", "contains `|`"},
      {"a\tb.md", "contains a control character (U+0009)"},
      {"a\u0085b.md", "contains a control character (U+0085)"},
      {"trail /x.md", "ends with a space"},
      {"dir/name.", "ends with `.`"},
      // the first failing segment decides
      {"a:b/con.md", "contains `:`"},
      {"ok/fine.md", std::nullopt},
      {"a//b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_windows_name(c.path);
    EXPECT_EQ(detail(r), c.detail) << c.path;
    // The item carries the whole path, not just the segment that failed, so `aux/inner/x.md` must
    // come back in full.
    if (r) {
      EXPECT_EQ(r->path, c.path);
    }
  }
}

TEST(PathLength, CountsCharactersNotBytes) {
  // 200 is the longest length that passes; 201 is the first to be reported.
  EXPECT_FALSE(check_path_length(std::string(200, 'a')));
  EXPECT_EQ(detail(check_path_length(std::string(201, 'a'))), "201 characters");
  std::string wide;
  // Each pass adds one character of two bytes. A byte count would exceed 200 and fail, while the
  // 150 characters are within the limit.
  for (int i = 0; i < 150; ++i) wide += "\u00E9";  // 300 bytes
  EXPECT_FALSE(check_path_length(wide));
}

TEST(FrontMatter, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> detail;
  };
  // These two lengths sit on either side of the quoting limit: 41 characters are cut to 40 plus an
  // ellipsis, 40 are quoted whole.
  const std::string rejected41(41, 'x');
  const std::string rejected40(40, 'y');
  // Indented lines, list items, comments and blank lines pass without being `key: value`. A dash
  // counts as a list item when it stands alone or is followed by a space, so `-` passes and `-x`
  // does not. No space is needed after the colon, but a key must come before it. The carriage
  // return is left out of the quoted line, and of several bad lines the first is reported.
  const std::vector<Case> cases = {
      {"no front matter", std::nullopt},
      {"--- \ntitle: x\n---\n", std::nullopt},  // first line is not exactly ---
      {"---\ntitle: x\nbody never closes", "no closing `---` line"},
      {"---\ntitle: Plan\n  nested: 1\n- item\n# comment\n\n---\nbody", std::nullopt},
      {"---\r\ntitle: x\r\nplain words\r\n---\r\n", "`plain words` is not `key: value`"},
      {"---\n:starts with colon\n---\n", "`:starts with colon` is not `key: value`"},
      {"---\nkey:value\nurl: http://x\n-\n---\n", std::nullopt},
      {"---\n" + rejected41 + "\n---\n", "`" + std::string(40, 'x') + "\u2026` is not `key: value`"},
      {"---\n" + rejected40 + "\n---\n", "`" + rejected40 + "` is not `key: value`"},
      {"---\nfirst bad\nsecond bad\n---\n", "`first bad` is not `key: value`"},
      {"---\n-x\n---\n", "`-x` is not `key: value`"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(check_front_matter("n.md", c.text)), c.detail) << c.text;
}

TEST(FrontMatter, SizeLimitIsExclusive) {
  // The block runs up to the closing line, its last line break included: one
  // of exactly 65,536 bytes is read line by line; one more is "unclosed".
  auto block_of = [](std::size_t n, char filler) {
    // Builds one valid `key: value` line of exactly n bytes, so only its size can make the check
    // fail. n must be at least 3, the length of the prefix, or the unsigned subtraction below
    // wraps.
    std::string b = "k: ";
    b += std::string(n - b.size(), filler);
    return b;
  };
  // 65,535 bytes plus the line break before the closing line make exactly 65,536.
  std::string at_limit = "---\n" + block_of(65'535, 'v') + "\n---\n";
  EXPECT_FALSE(check_front_matter("n.md", at_limit));
  // One filler byte more brings the block to 65,537, and the closing line no longer counts as
  // found.
  std::string over = "---\n" + block_of(65'536, 'v') + "\n---\n";
  EXPECT_EQ(detail(check_front_matter("n.md", over)), "no closing `---` line within 64 KB");
  // `bad line` and its line break take 9 bytes and the final line break 1, so 9 + 65,526 + 1 =
  // 65,536. The block is just within the limit, and the bad line must be reported instead of the
  // size.
  std::string bad_at_limit = "---\nbad line\n" + block_of(65'536 - 9 - 1, 'v') + "\n---\n";
  EXPECT_EQ(detail(check_front_matter("n.md", bad_at_limit)), "`bad line` is not `key: value`");
}

TEST(TextReason, Table) {
  EXPECT_EQ(unusable_text_reason("plain"), std::nullopt);
  // The explicit length keeps the NUL in the string; built from the bare literal, it would end
  // after `a`.
  EXPECT_EQ(unusable_text_reason(std::string("a\0b", 3)), "contains NUL bytes");
  // 0xE9 opens a three-byte UTF-8 sequence, but the string ends there.
  EXPECT_EQ(unusable_text_reason("caf\xE9"), "not valid UTF-8");
}

TEST(ResultBuilders, SortCutAndTotals) {
  std::vector<CheckItem> items;
  // Added in descending order, so the expected order can only come from sorting.
  for (int i = 29; i >= 0; --i) items.push_back({fmt_path(i)});
  auto r = check_result("empty-notes", items);
  // The count is taken before the cut: it stays 30 while the list keeps the first 25 sorted paths,
  // `n00.md` to `n24.md`.
  EXPECT_EQ(r.count, 30);
  EXPECT_FALSE(r.bytes);
  ASSERT_EQ(r.items.size(), 25u);
  EXPECT_EQ(r.items.front().path, "n00.md");
  EXPECT_EQ(r.items.back().path, "n24.md");

  // With equal paths the detail decides, and a missing detail sorts before any text: none, `b`,
  // `z`.
  auto d = check_result("x", {{"a", std::nullopt, "z"}, {"a", std::nullopt, std::nullopt}, {"a", std::nullopt, "b"}});
  EXPECT_EQ(d.items[0].detail, std::nullopt);
  EXPECT_EQ(d.items[1].detail, "b");

  auto b = check_result_with_bytes(
      "oversized-notes", {{"b", {}, {}, 5}, {"a", {}, {}, 5}, {"c", {}, {}, std::nullopt}, {"d", {}, {}, 9}});
  // 5 + 5 + 9 = 19; the item without a size adds nothing.
  EXPECT_EQ(b.bytes, 19);
  std::vector<std::string> order;
  for (auto& i : b.items) order.push_back(i.path);
  // Larger sizes come first, equal sizes go by path, and the item without a size goes last.
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "b", "c"}));
  // An empty list still has a total of 0, unlike the plain result above, which has no total.
  EXPECT_EQ(check_result_with_bytes("trash", {}).bytes, 0);
}

TEST(EmbedTargets, Collection) {
  // Labels, `#` parts, titles and outer spaces are stripped before targets are compared, so the
  // repeated `Pic.PNG` and the two spellings of `my file.png` each give one entry, in order of
  // first appearance. Targets with a scheme, bare anchors and empty targets are skipped.
  // `100%zz.png` stays as written because `%zz` is not a hex escape.
  const std::string text =
      "![[Pic.PNG]] ![[ Missing Note | label ]] ![[Doc#Part]] ![[Pic.PNG]]\n"
      "![alt](<my file.png>) ![t](my%20file.png \"Title\") ![x](https://e.com/a.png)\n"
      "![d](data:image/png;base64,xx) ![m](mailto:a@b) ![h](#anchor) ![bad](100%zz.png)\n"
      "![[]] ![e]( )";
  EXPECT_EQ(collect_embed_targets(text),
            (std::vector<std::string>{"Pic.PNG", "Missing Note", "Doc", "my file.png", "100%zz.png"}));
  EXPECT_EQ(percent_decode("a%2Fb%2f"), "a/b/");
  EXPECT_EQ(percent_decode("%FF"), "%FF");  // not UTF-8 once decoded
}

TEST(EmbedTargets, NormalizePath) {
  EXPECT_EQ(normalize_vault_path("a/./b//c/../d"), "a/b/d");
  EXPECT_EQ(normalize_vault_path("../../x.png"), "x.png");
  // The first `..` removes `a`; the second finds nothing left to remove and is dropped, so the
  // result can't climb above the root.
  EXPECT_EQ(normalize_vault_path("a/../../x"), "x");
  EXPECT_EQ(normalize_vault_path(""), "");
}

TEST(EmbedTargets, Resolution) {
  VaultWalk walk;
  walk.notes = {{"a/b.md"}, {"Projects/Meeting.md"}};
  walk.attachments = {{"attachments/pic.png"}};
  walk.other_files = {{"deep/dir/Chart.SVG"}, {"x.png"}, {"a/sub/rel.png"}};
  // The third row's path is not among the notes above, so `t` and `plan title` can only be found
  // through the rows. The second row has an empty title and must be found by its file name.
  walk.rows = {{"1", "a/b.md", "Bee", 0}, {"2", "Projects/Meeting.md", "", 0}, {"3", "t.md.md", "Plan Title", 0}};
  auto sets = build_embed_name_sets(walk);
  struct Case {
    std::string note;
    std::string target;
    bool found;
  };
  // Matching ignores case. A target with folders still matches on its last segment alone:
  // `sub/pic.png` finds `attachments/pic.png`, although no such folder is listed.
  const std::vector<Case> cases = {
      {"z.md", "Pic.PNG", true},             // attachments/ + name
      {"a/b.md", "sub/rel.png", true},       // relative to the note's folder
      {"a/b.md", "a/sub/rel.png", true},     // from the vault root
      {"a/b.md", "../x.png", true},          // '..' resolves to the root
      {"a/b.md", "../../../x.png", true},    // above the root is dropped
      {"q.md", "other/chart.svg", true},     // by file name anywhere
      {"q.md", "Meeting", true},             // note name without .md
      {"q.md", "meeting.pdf", false},        // a dotted name is not a note name
      {"q.md", "plan title", true},          // a title
      {"q.md", "t", true},                   // every trailing .md stripped
      {"q.md", "bee", true},
      {"q.md", "Nowhere", false},
      {"q.md", "sub/pic.png", true},
  };
  for (const auto& c : cases) EXPECT_EQ(embed_target_found(sets, c.note, c.target), c.found) << c.note << " " << c.target;
}

TEST(History, Thresholds) {
  struct Case {
    std::int64_t bytes, updates;
    std::uint64_t size;
    bool heavy;
  };
  // Two separate rules make a history heavy. More than 256 updates suffice whatever the sizes;
  // otherwise it needs at least 262,144 bytes that also reach 20 times the file size. 20 × 13,107
  // = 262,140 fits into 262,144, while 20 × 13,108 = 262,160 does not.
  const std::vector<Case> cases = {
      {10, 257, 1'000'000, true},
      {262'143, 256, 0, false},
      {262'144, 1, 0, true},
      {262'144, 1, 13'107, true},
      {262'144, 1, 13'108, false},
      {1 << 30, 1, UINT64_MAX / 2, false},  // 20 × size must not wrap
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_heavy_history(c.bytes, c.updates, c.size), c.heavy) << c.bytes << " " << c.updates << " " << c.size;
  // An empty file has no ratio to give, so the text says so in place of a division by zero.
  EXPECT_EQ(heavy_history_detail(500'000, 3, 0), "3 updates, the file is empty");
  // The ratio is shown as a whole number: 1000 / 4000 becomes 0.
  EXPECT_EQ(heavy_history_detail(1000, 300, 4000), "300 updates, 0\u00D7 the file");
  EXPECT_EQ(heavy_history_detail(262'144, 1, 13'107), "1 updates, 20\u00D7 the file");
}

TEST(History, DocPathResolution) {
  std::unordered_map<std::string, std::string> ids = {{"a", "index.md"}};
  LiveDocs live = {{"a", "live.md"}, {"b", "open.md"}};
  // `a` is in both maps, and the index wins over the open document. The live map is used only for
  // ids the index lacks, such as `b`.
  EXPECT_EQ(resolve_doc_path("a", ids, live), "index.md");
  EXPECT_EQ(resolve_doc_path("b", ids, live), "open.md");
  EXPECT_EQ(resolve_doc_path("c", ids, live), std::nullopt);
}

TEST(LiveDocsArg, Shape) {
  EXPECT_TRUE(parse_live_docs(Json::object()));
  EXPECT_EQ(parse_live_docs(Json{{"d", "p.md"}})->at("d"), "p.md");
  EXPECT_FALSE(parse_live_docs(Json::array()));
  // One value that is not a string rejects the whole argument, while an empty object is a valid,
  // empty map.
  EXPECT_FALSE(parse_live_docs(Json{{"d", 5}}));
}

}  // namespace
}  // namespace desktop::checks

namespace desktop::checks::stats {
namespace {

// A fixed present, so that the boundaries below don't depend on the clock.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Where a single timestamp landed. d7 and d30 are counts, here 0 or 1.
struct Bucket {
  int d7, d30;
  int week;  // index into weeks, -1 for none
  int day;   // index into days, -1 for none
};

// Counts one timestamp into a fresh Activity, so at most one week and one day are non-zero and the
// loops can turn them into an index. With more timestamps only the last non-zero index would show.
Bucket bucket_of(std::int64_t mtime, std::optional<std::int64_t> today, std::int64_t now = kNow) {
  Activity a;
  add_activity(a, mtime, now, today);
  Bucket b{static_cast<int>(a.modified_last_7d), static_cast<int>(a.modified_last_30d), -1, -1};
  for (std::size_t i = 0; i < a.weeks.size(); ++i)
    if (a.weeks[i]) b.week = static_cast<int>(i);
  for (std::size_t i = 0; i < a.days.size(); ++i)
    if (a.days[i]) b.day = static_cast<int>(i);
  return b;
}

TEST(Activity, WeekAndDayBoundaries) {
  const std::int64_t midnight = kNow - 5 * 3'600'000;  // local day began five hours ago
  struct Case {
    const char* name;
    std::int64_t mtime;
    std::optional<std::int64_t> today;
    Bucket want;
  };
  // Index 11 is the newest week and 370 the newest day. Weeks roll back from now: exactly 30 days
  // is 4 full weeks, so 11 - 4 = 7. Days count from local midnight if it is given, otherwise in
  // rolling 24-hour steps: 370 - 30 = 340. A future mtime lands in the newest buckets. A day start
  // in the future is treated as now, so 1 ms ago gives 369; taken literally it would give 368.
  const std::vector<Case> cases = {
      {"future", kNow + 10'000, midnight, {1, 1, 11, 370}},
      {"future rolling", kNow + 10'000, std::nullopt, {1, 1, 11, 370}},
      {"now", kNow, std::nullopt, {1, 1, 11, 370}},
      {"exactly 7 days", kNow - kWeekMs, std::nullopt, {0, 1, 10, 363}},
      {"just under 7 days", kNow - kWeekMs + 1, std::nullopt, {1, 1, 11, 364}},
      {"exactly 30 days", kNow - kMonthMs, std::nullopt, {0, 0, 7, 340}},
      {"oldest week", kNow - 12 * kWeekMs + 1, std::nullopt, {0, 0, 0, 287}},
      {"beyond the weeks", kNow - 12 * kWeekMs, std::nullopt, {0, 0, -1, 286}},
      {"after midnight", midnight + 1, midnight, {1, 1, 11, 370}},
      {"at midnight", midnight, midnight, {1, 1, 11, 370}},
      {"1 ms before midnight", midnight - 1, midnight, {1, 1, 11, 369}},
      {"an hour before midnight", midnight - 3'600'000, midnight, {1, 1, 11, 369}},
      {"an hour before midnight, rolling", midnight - 3'600'000, std::nullopt, {1, 1, 11, 370}},
      {"one full day before midnight", midnight - kDayMs, midnight, {1, 1, 11, 369}},
      {"a day and 1 ms before midnight", midnight - kDayMs - 1, midnight, {1, 1, 11, 368}},
      {"370 days before midnight", midnight - 370 * kDayMs, midnight, {0, 0, -1, 0}},
      {"beyond 370 days", midnight - 370 * kDayMs - 1, midnight, {0, 0, -1, -1}},
      {"rolling last day", kNow - 32'054'399'999, std::nullopt, {0, 0, -1, 0}},
      {"rolling beyond", kNow - 32'054'400'000, std::nullopt, {0, 0, -1, -1}},
      {"today start in the future", kNow - 1, kNow + kDayMs, {1, 1, 11, 369}},
      {"before 1970", 0, midnight, {0, 0, -1, -1}},
  };
  for (const auto& c : cases) {
    auto b = bucket_of(c.mtime, c.today);
    EXPECT_EQ(b.d7, c.want.d7) << c.name;
    EXPECT_EQ(b.d30, c.want.d30) << c.name;
    EXPECT_EQ(b.week, c.want.week) << c.name;
    EXPECT_EQ(b.day, c.want.day) << c.name;
  }
}

TEST(KeepLargest, StableBySizeThenPath) {
  std::vector<WalkEntry> e;
  // Twelve files of equal size, added from `n21.md` down to `n10.md`, so that only the path can
  // order them.
  for (int i = 11; i >= 0; --i) e.push_back({"n" + std::to_string(10 + i) + ".md", 7, i});
  e.push_back({"big.md", 100, 0});
  auto top = keep_largest(e);
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top[0].path, "big.md");
  EXPECT_EQ(top[1].path, "n10.md");
  // The big file takes one of the ten places, leaving nine for `n10.md` to `n18.md`.
  EXPECT_EQ(top[9].path, "n18.md");
}

}  // namespace
}  // namespace desktop::checks::stats
