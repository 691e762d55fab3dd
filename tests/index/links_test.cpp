#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

namespace desktop::index::test {
namespace {

class Links : public VaultFixture {
 public:
  // Indexes one note per call, so the table order is the order of calls.
  void add(std::string_view rel, std::string_view text) {
    auto r = index_single_note(db, root(), write(rel, text));
    ASSERT_TRUE(r.ok()) << rel << ": " << r.error();
  }
  // Target path of the link with this raw text, "<null>" when unresolved.
  std::string target(const std::string& raw) {
    return one("SELECT COALESCE(n.path, '<null>') FROM links l LEFT JOIN notes n ON n.id = l.dst_note_id "
               "WHERE l.dst_path_raw = '" + raw + "'");
  }
};

TEST_F(Links, TieBreaks) {
  add("x/Plan.md", "# Plan Title");
  add("y/plan.md", "# Second plan");
  add("a/Todo.md", "# T1");
  add("b/todo.md", "# T2");
  add("Notes.MD", "# Shout");
  add("Meeting.md", "# Budget");
  add("Budget.md", "# Other");
  add("src.md",
      "[[Folder/Plan.md#Heading|Alias]] [[todo]] [[Notes.MD]] [[Shout]] [[Budget]] [[nothing]] [[ PLAN ]] "
      "[[Plan Title]]");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Folder/Plan.md", "x/Plan.md"},  // folder part ignored, first of the same name key
      {"todo", "a/Todo.md"},            // Todo.md and todo.md share a key: the first indexed wins
      {"Notes.MD", "<null>"},           // an upper-case .MD stays in the note's key
      {"Shout", "Notes.MD"},            // ... so that note is found by its title only
      {"Budget", "Budget.md"},          // a file name beats a title
      {"nothing", "<null>"},
      {"PLAN", "x/Plan.md"},
      {"Plan Title", "x/Plan.md"},  // by title
  };
  for (const auto& [raw, path] : cases) EXPECT_EQ(target(raw), path) << raw;
  auto counts = link_counts(db);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->resolved, 6);
  EXPECT_EQ(counts->unresolved, 2);
}

TEST_F(Links, PartialPassKeepsTitleMatchUntilFullPass) {
  add("Meeting.md", "# Budget");
  add("src.md", "[[Budget]]");
  EXPECT_EQ(target("Budget"), "Meeting.md");
  add("Budget.md", "# Other");
  EXPECT_EQ(target("Budget"), "Meeting.md");
  ASSERT_TRUE(resolve_all_links(db));
  EXPECT_EQ(target("Budget"), "Budget.md");
}

// Each step changes one note; every link's target then matches a full pass.
TEST_F(Links, EachChangeMovesTheLinksItCanMove) {
  add("src.md", "[[later]] [[Later Title]] [[plan]] [[Über]] [[gone]]");
  add("x/Plan.md", "# One");
  add("other.md", "[[plan]] [[nothing here]]");
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<std::string, std::string>> targets;
  };
  const std::vector<Step> steps = {
      {"an edit that keeps name and title", [&] { add("x/Plan.md", "# One\nmore"); },
       {{"later", "<null>"}, {"plan", "x/Plan.md"}, {"nothing here", "<null>"}}},
      {"a new note found by name", [&] { add("Later.md", "# Something"); }, {{"later", "Later.md"}}},
      {"a title changed to what a link names", [&] { add("other.md", "# Later Title\n[[plan]] [[nothing here]]"); },
       {{"Later Title", "other.md"}, {"nothing here", "<null>"}}},
      {"a name beyond ASCII", [&] { add("deep/ÜBER.md", "x"); }, {{"Über", "deep/ÜBER.md"}}},
      {"a second note of the same name", [&] { add("y/plan.md", "# Two"); }, {{"plan", "x/Plan.md"}}},
      {"the first of them removed",
       [&] {
         fs::remove(root() / "x/Plan.md");
         auto r = remove_index_paths(db, root(), {root() / "x/Plan.md"});
         ASSERT_TRUE(r.ok() && r->empty());
       },
       {{"plan", "y/plan.md"}}},
  };
  for (const auto& step : steps) {
    step.change();
    for (const auto& [raw, path] : step.targets) EXPECT_EQ(target(raw), path) << step.what << ": " << raw;
    // the same as a pass over every link
    const auto before = column("SELECT dst_path_raw || ' -> ' || COALESCE(dst_note_id, '-') FROM links ORDER BY id");
    ASSERT_TRUE(resolve_all_links(db));
    EXPECT_EQ(column("SELECT dst_path_raw || ' -> ' || COALESCE(dst_note_id, '-') FROM links ORDER BY id"), before)
        << step.what;
  }
}

TEST_F(Links, BatchLogLineFromFiftyPaths) {
  for (std::size_t n : {49u, 50u}) {
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < n; ++i) paths.push_back(write("b" + std::to_string(n) + "/n" + std::to_string(i) + ".md", "x"));
    desktop::test::LogCapture logs;
    index_ok(paths);
    bool logged = false;
    for (const auto& r : logs->records())
      logged |= r.message.rfind("[index] index_notes: " + std::to_string(n) + " files (0 unchanged) in ", 0) == 0 &&
                r.message.find(" ms/file)") != std::string::npos;
    EXPECT_EQ(logged, n == 50) << n;
  }
}

TEST_F(Links, ChangeNoteId) {
  add("a.md", "# A\n#tag [[b]]");
  add("b.md", "# B\n[[a]]");
  std::string a = id_of("a.md");
  ASSERT_TRUE(append_update(db, a, std::vector<std::uint8_t>{1, 2}).ok());
  ASSERT_TRUE(db.exec("INSERT INTO note_file_identity VALUES ('wanted', 'gone.md', 'linux:0:0:1:0')"));
  struct Case {
    std::string path;
    std::string wanted;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"A.md", "x", false},          // letter case differs from the stored path
      {"missing.md", "x", false},
      {"a.md", id_of("b.md"), false},  // taken by another note
      {"a.md", a, true},              // already carries it
      {"a.md", "wanted", true},
  };
  for (const auto& c : cases) {
    auto r = change_note_id(db, c.path, c.wanted);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.answer) << c.path << " -> " << c.wanted;
  }
  EXPECT_EQ(id_of("a.md"), "wanted");
  EXPECT_EQ(one("SELECT COUNT(*) FROM note_tags WHERE note_id = 'wanted'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM links WHERE src_note_id = 'wanted'"), "1");
  EXPECT_EQ(one("SELECT dst_note_id FROM links WHERE dst_path_raw = 'a'"), "wanted");
  // The stale identity row under the wanted id was replaced by the note's own.
  EXPECT_EQ(one("SELECT COUNT(*) FROM note_file_identity WHERE doc_id = 'wanted' AND path = 'gone.md'"), "0");
  // Document state stays under the old id.
  EXPECT_EQ(load_doc_state(db, a)->updates.size(), 1u);
  EXPECT_TRUE(load_doc_state(db, "wanted")->updates.empty());

  std::vector<std::string> touched;
  auto same = change_note_id_in_transaction(db, "wanted", "wanted", touched);
  ASSERT_TRUE(same.ok() && *same);
  EXPECT_TRUE(touched.empty());
  auto nobody = change_note_id_in_transaction(db, "no-such-note", "free", touched);
  ASSERT_TRUE(nobody.ok() && *nobody);
  EXPECT_EQ(touched, std::vector<std::string>{"free"});
}

}  // namespace
}  // namespace desktop::index::test
