// A temporary vault with its index open on a bare connection.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "index/index.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace desktop::index::test {

namespace fs = std::filesystem;

// Gives a test a temporary directory with an index opened on it by SetUp, helpers that write files
// into it, and helpers that run the indexing calls and read rows back as text. When the call
// inside column, id_of, rebuild_ok or index_ok fails, the test is marked as failed but keeps
// running on an empty or placeholder result.
class VaultFixture : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_index(vault.path());
    ASSERT_TRUE(opened.ok()) << opened.error();
    db = std::move(*opened);
  }

  fs::path root() const { return vault.path(); }
  fs::path write(std::string_view rel, std::string_view text) { return vault.write(rel, text); }

  // Sets a file's modification time to whole seconds.
  static void set_mtime(const fs::path& p, std::int64_t secs) {
    struct timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  }

  // One text column of a query, NULL as "<null>".
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << st.error();
    if (!st.ok()) return out;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row.ok()) << row.error();
      // An error and the end of the rows both stop the loop; rows read before an error are still
      // returned.
      if (!row.ok() || !*row) break;
      out.push_back(st->is_null(0) ? "<null>" : st->text(0));
    }
    return out;
  }

  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "<none>" : c.front();
  }

  std::int64_t count(const std::string& table) { return std::stoll(one("SELECT COUNT(*) FROM " + table)); }

  std::string id_of(const std::string& rel) {
    auto r = note_id_at_path(db, rel);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && *r ? **r : "<none>";
  }

  RebuildReport rebuild_ok() {
    auto r = rebuild(db, root());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : RebuildReport{};
  }

  IndexNotesReport index_ok(const std::vector<fs::path>& paths) {
    auto r = index_notes(db, root(), paths);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : IndexNotesReport{};
  }

  // Declared before db, so the connection is destroyed before the directory it was opened on.
  desktop::test::TempDir vault;
  sql::Db db;
};

}  // namespace desktop::index::test
