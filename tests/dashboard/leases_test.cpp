/*
 * Mounts HTML views in a temporary vault and checks when a lease is granted, kept or dropped, then
 * reads notes under the same epoch rule. Each call names the epoch it was made for, while the
 * session starts at epoch 7; moving the session with set_session plays a vault switch. Both
 * mount_view and dashboard_read_note accept a hook, through which the switch can also happen in
 * the middle of a call.
 */
#include "dashboard/leases.h"

#include <regex>

#include "dashboard/read_note.h"
#include "dashboard/resources.h"
#include "fixture.h"

namespace desktop::dashboard::test {
namespace {

using LeasesTest = VaultSessionTest;

// The lock is a temporary and is released when the statement ends, so the next call can take the
// table again.
std::size_t lease_count(App& app) { return view_leases(app).lock()->size(); }

TEST_F(LeasesTest, CapOfSixteenPerEpochAndPruningOfOlderOnes) {
  write("d.html", "<html></html>");
  std::vector<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    auto k = mount_view(app, "d.html", 7);
    ASSERT_TRUE(k.ok()) << k.error();
    keys.push_back(*k);
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 16u) << "each mount makes its own lease";
  auto refused = mount_view(app, "d.html", 7);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many mounted HTML views");

  // Unmounting needs both the key and the epoch of the lease; a mismatch in either leaves the
  // table as it was.
  unmount_view(app, keys[0], 8);  // another epoch: stays
  EXPECT_EQ(lease_count(app), 16u);
  unmount_view(app, "no-such-key", 7);
  EXPECT_EQ(lease_count(app), 16u);
  unmount_view(app, keys[0], 7);
  EXPECT_EQ(lease_count(app), 15u);
  EXPECT_TRUE(mount_view(app, "d.html", 7).ok());

  // A new vault opening: the first mount drops the 16 old leases.
  set_session(8, root);
  // The table is full again here (15 + 1), so this mount succeeds only because leases of epoch 7
  // are dropped before the cap is checked.
  auto fresh = mount_view(app, "d.html", 8);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(lease_count(app), 1u);
  EXPECT_FALSE(check_view_mount(app, keys[1], 7, "d.html"));
}

TEST_F(LeasesTest, RefusedMountStillPrunes) {
  write("d.html", "x");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mount_view(app, "d.html", 7).ok());
  {
    // These go straight into the table because the session is still at epoch 7, where mount_view
    // would refuse epoch 9. The braces release the table before mount_view needs it.
    auto t = view_leases(app).lock();
    for (int i = 0; i < 16; ++i) t->emplace("k" + std::to_string(i), ViewMount{"d.html", 9});
  }
  set_session(9, root);
  // Of 19 leases, 3 are pruned and 16 remain, which is the cap, so the call fails but its pruning
  // stays.
  auto r = mount_view(app, "d.html", 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "too many mounted HTML views");
  EXPECT_EQ(lease_count(app), 16u) << "the three leases of epoch 7 are gone";
}

TEST_F(LeasesTest, MountRefusals) {
  write("a/b.html", "x");
  write("n.md", "x");
  // The rows also fix the order of the checks. With a wrong epoch and no open vault the epoch is
  // reported, and noext is refused for its name although no such file exists.
  struct Case {
    const char* path;
    std::uint64_t epoch;
    bool open;
    const char* error;
  } cases[] = {
      {"a/b.HTML", 7, true, "view resource is not a regular file"},  // passes the HTML test; no such file
      {"n.md", 7, true, "not an HTML view"},
      {"noext", 7, true, "not an HTML view"},
      {"a/b.html", 6, true, "vault changed"},
      {"a/b.html", 7, false, "no vault is open"},
      {"a/b.html", 6, false, "vault changed"},
      {"../b.html", 7, true, "invalid view resource"},
  };
  for (const auto& c : cases) {
    set_session(7, c.open ? std::optional<fs::path>(root) : std::nullopt);
    auto r = mount_view(app, c.path, c.epoch);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  EXPECT_EQ(lease_count(app), 0u);
}

TEST_F(LeasesTest, VaultSwitchDuringTheCheckGrantsNothing) {
  write("d.html", "x");
  // The hook runs after the opening check has passed for epoch 7. It takes the session lock
  // itself, so mount_view must not hold that lock while calling it.
  auto r = mount_view(app, "d.html", 7, [&] { set_session(8, root); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vault changed");
  EXPECT_EQ(lease_count(app), 0u);
}

TEST_F(LeasesTest, KeyFormAndExactPath) {
  write("a/b.html", "x");
  auto k = mount_view(app, "a/b.html", 7);
  ASSERT_TRUE(k.ok());
  // The pattern is a lowercase version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(*k, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *k;
  EXPECT_TRUE(check_view_mount(app, *k, 7, "a/b.html"));
  // The path is compared as text, with no cleaning of slashes or folding of case, even where both
  // spellings would reach the same file.
  EXPECT_FALSE(check_view_mount(app, *k, 7, "a//b.html"));
  EXPECT_FALSE(check_view_mount(app, *k, 7, "A/b.html"));
  EXPECT_FALSE(check_view_mount(app, *k, 8, "a/b.html"));
}

using ReadNoteTest = VaultSessionTest;

TEST_F(ReadNoteTest, Table) {
  write("a.MD", "\xEF\xBB\xBFhello");
  write("v.html", "<p>view</p>");
  write("notes.old/readme", "x");
  write("r.pdf", "x");
  write("bad.md", "\xFF\xFE");
  write("exact.txt", std::string(MAX_VIEW_RESOURCE_BYTES, 'x'));
  write("over.txt", std::string(MAX_VIEW_RESOURCE_BYTES + 1, 'x'));
  // The extension test ignores case, and a dot in a folder name doesn't count as one. It comes
  // before the file is looked up, so noext is "not a note" while missing.md gets the file error. A
  // byte order mark is kept in the text.
  struct Case {
    const char* path;
    const char* text;  // expected text, or nullptr
    const char* error;
  } cases[] = {
      {"a.MD", "\xEF\xBB\xBFhello", nullptr},
      {"v.html", "<p>view</p>", nullptr},
      {"r.pdf", nullptr, "not a note"},
      {"noext", nullptr, "not a note"},
      {".md", nullptr, "not a note"},
      {"notes.old/readme", nullptr, "not a note"},
      {"bad.md", nullptr, "note is not UTF-8"},
      {"over.txt", nullptr, "view resource too large"},
      {"missing.md", nullptr, "view resource is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = dashboard_read_note(app, c.path, 7);
    if (c.text) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
  auto exact = dashboard_read_note(app, "exact.txt", 7);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), MAX_VIEW_RESOURCE_BYTES);
}

TEST_F(ReadNoteTest, PinnedEpochAndVaultSwitch) {
  write("a.md", "x");
  EXPECT_EQ(dashboard_read_note(app, "a.md", 6).error(), "vault changed");
  set_session(7, std::nullopt);
  EXPECT_EQ(dashboard_read_note(app, "a.md", 7).error(), "no vault is open");
  // The root is put back so that the next call passes its opening check and fails only through the
  // switch made by its hook.
  set_session(7, root);
  auto r = dashboard_read_note(app, "a.md", 7, [&] { set_session(8, dir / "other"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vault changed");
}

}  // namespace
}  // namespace desktop::dashboard::test
