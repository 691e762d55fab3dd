#include "tarnel_local/sync_storage.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/hash.h"
#include "fixture.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/path_policy.h"
#include "seams/tarnel_local.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;
using Kind = PrivateTrashOutcome::Kind;

constexpr std::uint64_t kLimit = 104'857'600;

// What lies in a tree: kind, link target or content digest, per path.
std::map<std::string, std::string> snapshot(const fs::path& top, const std::vector<fs::path>& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || p == s;
    if (skipped) {
      it.disable_recursion_pending();
      continue;
    }
    const auto rel = fs::relative(p, top).native();
    if (it->is_symlink())
      out[rel] = "link " + fs::read_symlink(p).native();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = sha256_hex(read_file(p));
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

unsigned umask_now() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

void sparse(const fs::path& p, std::uint64_t size) {
  write_file(p, "");
  fs::resize_file(p, size);
}

std::string sparse_sha(std::uint64_t size) {
  Sha256 h;
  std::string zeros(65'536, '\0');
  for (std::uint64_t left = size; left > 0;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    h.update(zeros.data(), n);
    left -= n;
  }
  return h.hex();
}

std::size_t files_under(const fs::path& p) {
  if (!fs::exists(p)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file();
  return n;
}

TEST(SyncContainment, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool inside;
  } cases[] = {
      {"/p/proj", "/p/proj", true},      {"/p/proj/a/b", "/p/proj", true}, {"/p/proj/a", "/p/proj/", true},
      {"/p/proj2", "/p/proj", false},    {"/p/proj2/a", "/p/proj", false}, {"/p", "/p/proj", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_inside(c.path, c.base), c.inside) << c.path << " in " << c.base;
}

class SyncStorage : public WorkspaceTest {
 protected:
  void SetUp() override {
    // GLib reads the home and data folders once per process: one pair per
    // process, made before GLib first looks.
    if (const char* h = std::getenv("HOME")) saved_home = h;
    static const fs::path glib_dir = fs::temp_directory_path() / ("quill-sync-glib-" + std::to_string(::getpid()));
    xdg = glib_dir / "data";
    fs::create_directories(glib_dir / "home");
    fs::create_directories(xdg);
    ::setenv("HOME", (glib_dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    (void)g_get_home_dir();
    (void)g_get_user_data_dir();
    glib = glib_dir;
    WorkspaceTest::SetUp();
    root = project("p");
    outside = t / "outside";
    write_file(outside / "a.md", "outside");
    b = bind(kProjectA, root);
    area = *local_metadata_root();
    before = outside_tree();
  }
  void TearDown() override {
    EXPECT_EQ(outside_tree(), before) << "the tree outside the project and the metadata area changed";
    set_storage_step_hook_for_tests(nullptr);
    set_trash_for_tests(nullptr);
    set_hard_links_refused_for_tests(false);
    std::error_code ec;
    fs::remove_all(glib, ec);
    WorkspaceTest::TearDown();
    if (saved_home)
      ::setenv("HOME", saved_home->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  std::map<std::string, std::string> outside_tree() { return snapshot(t.path(), {root, area}); }

  fs::path put(const std::string& rel, const std::string& content) {
    write_file(root / rel, content);
    return root / rel;
  }
  fs::path project_trash() { return area / "recoverable-trash" / kProjectA; }
  // A downloaded file beside its target.
  fs::path download(const std::string& rel, const std::string& content) {
    auto slot = sibling_staging_path(root, rel);
    EXPECT_TRUE(slot.ok()) << slot.error();
    auto fd = create_staging_file(*slot);
    EXPECT_TRUE(fd.ok());
    EXPECT_EQ(::write(fd->get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return slot->path;
  }
  // Replaces the folder `rel` by a link to the outside folder.
  void swap_for_link(const std::string& rel) {
    fs::rename(root / rel, root / (rel + ".old"));
    fs::create_directory_symlink(outside, root / rel);
  }

  std::optional<std::string> saved_home;
  fs::path glib, xdg, root, outside, area;
  Binding b;
  std::map<std::string, std::string> before;
  std::atomic<bool> not_cancelled{false};
};

TEST_F(SyncStorage, PrivatePlacesAreRealFoldersWithPrivateModes) {
  auto staged = private_staging_path();
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged->path.parent_path(), area / "sync-staging");
  EXPECT_EQ(mode_of(area / "sync-staging"), 0700u);
  ASSERT_TRUE(create_staging_file(*staged).ok());
  EXPECT_EQ(mode_of(staged->path), 0600u);
  EXPECT_EQ(create_staging_file(*staged).error(), "Could not create a sync staging file");

  auto c1 = recoverable_copy_path(kProjectA, "docs/guide.md");
  auto c2 = recoverable_copy_path(kProjectA, "docs/guide.md");
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_NE(c1->path, c2->path);
  const fs::path copy_folder = c1->path.parent_path().parent_path();
  EXPECT_EQ(copy_folder.parent_path(), project_trash());
  for (const auto& p : {area / "recoverable-trash", project_trash(), copy_folder, c1->path.parent_path()})
    EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(recoverable_copy_path("nope", "a.md").error(), "Ungültige Projekt-ID");
  EXPECT_EQ(recoverable_copy_path(kProjectA, "keys/a.md").error(), "Project file path is excluded");

  // Something other than a real folder where a private folder belongs.
  fs::remove_all(area / "sync-staging");
  fs::create_directory_symlink(outside, area / "sync-staging");
  EXPECT_EQ(private_staging_path().error(), "Sync staging path is unsafe");
  fs::remove(area / "sync-staging");
  write_file(area / "sync-staging", "");
  EXPECT_EQ(private_staging_path().error(), "Sync staging path is unsafe");
}

TEST_F(SyncStorage, PrepareTargetWalksWithoutLinks) {
  auto t1 = prepare_project_target(root, "a/b/c.md");
  ASSERT_TRUE(t1.ok()) << t1.error();
  EXPECT_EQ(t1->path, root / "a/b/c.md");
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
  auto s = sibling_staging_path(root, "a/b/c.md");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->path.parent_path(), root / "a/b");
  EXPECT_EQ(s->name.rfind(".tarnel-sync-", 0), 0u);
  EXPECT_EQ(s->name.size(), 13u + 36u + 4u);

  put("file", "x");
  fs::create_directory_symlink(outside, root / "linked");
  struct Case {
    const char* rel;
    const char* message;
  } cases[] = {
      {"file/c.md", "Project folder path changed during sync"},
      {"linked/new/c.md", "Project folder path changed during sync"},
      {"linked/c.md", "Project folder path changed during sync"},
      {"../p2/c.md", "Project file path is excluded"},
      {"secrets/c.md", "Project file path is excluded"},
  };
  for (const auto& c : cases) {
    auto r = prepare_project_target(root, c.rel);
    ASSERT_FALSE(r.ok()) << c.rel;
    EXPECT_EQ(r.error(), c.message) << c.rel;
  }
  fs::remove(root / "linked");
}

TEST_F(SyncStorage, ParentSwappedForALinkBetweenSteps) {
  // Each operation holds the folder it walked; a link put in its place
  // before the final step is refused and nothing reaches the outside.
  struct Case {
    const char* step;
  } cases[] = {{"install-before-link"}, {"restore-before-link"}, {"before-trash"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(root / "sub");
    fs::remove_all(root / "sub.old");
    const auto local = put("sub/a.md", "old");
    const std::string sha = sha256_hex("old");
    set_storage_step_hook_for_tests([&](std::string_view s) {
      if (s == c.step) swap_for_link("sub");
    });
    Result<bool> placed = false;
    if (std::string_view(c.step) == "install-before-link") {
      fs::remove(local);
      const auto temp = download("sub/a.md", "new");
      placed = install_synced_file(b, kProjectA, root, "sub/a.md", temp, std::nullopt);
    } else if (std::string_view(c.step) == "restore-before-link") {
      const auto copy = project_trash() / "c/sub/a.md";
      write_file(copy, "old");
      fs::remove(local);
      placed = restore_recoverable_copy(root, "sub/a.md", copy, sha);
    } else {
      auto moved = move_to_private_trash(b, kProjectA, root, "sub/a.md", sha);
      ASSERT_FALSE(moved.ok());
      placed = Result<bool>(err(moved.error()));
      EXPECT_EQ(read_file(root / "sub.old/a.md"), "old");
    }
    set_storage_step_hook_for_tests(nullptr);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), "Project folder path changed during sync");
    fs::remove(root / "sub");
  }
}

TEST_F(SyncStorage, TrashMoveToTheFreedesktopTrashAndDiscard) {
  put("docs/guide.md", "guide");
  auto moved = move_to_private_trash(b, kProjectA, root, "docs/guide.md", sha256_hex("guide"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  ASSERT_EQ(moved->kind, Kind::Moved);
  EXPECT_FALSE(moved->copy_kept);
  EXPECT_FALSE(fs::exists(root / "docs/guide.md"));
  EXPECT_TRUE(fs::is_directory(root / "docs"));
  EXPECT_EQ(read_file(xdg / "Trash/files/guide.md"), "guide");
  EXPECT_TRUE(fs::exists(xdg / "Trash/info/guide.md.trashinfo"));
  EXPECT_EQ(read_file(moved->copy), "guide");
  EXPECT_EQ(mode_of(moved->copy), 0600u);
  EXPECT_EQ(moved->copy.parent_path().filename(), "docs");
  EXPECT_EQ(moved->copy.parent_path().parent_path().parent_path(), project_trash());

  // A second move of the same path gets its own copy folder.
  put("docs/guide.md", "guide");
  auto again = move_to_private_trash(b, kProjectA, root, "docs/guide.md", sha256_hex("guide"));
  ASSERT_TRUE(again.ok() && again->kind == Kind::Moved);
  EXPECT_NE(again->copy.parent_path().parent_path(), moved->copy.parent_path().parent_path());

  // Discarding removes the copy and its emptied folders, never the
  // project's trash folder, and nothing outside it.
  discard_recoverable_copy(kProjectA, moved->copy);
  discard_recoverable_copy(kProjectA, again->copy);
  discard_recoverable_copy(kProjectB, outside / "a.md");
  discard_recoverable_copy(kProjectA, project_trash() / ".." / kProjectB / "x");
  EXPECT_TRUE(fs::is_directory(project_trash()));
  EXPECT_TRUE(fs::is_empty(project_trash()));
}

TEST_F(SyncStorage, TrashMoveLeavesAnythingElseWhereItIs) {
  put("edited.md", "edited");
  fs::create_directory(root / "folder.md");
  fs::create_symlink(outside / "a.md", root / "link.md");
  struct Case {
    const char* rel;
    std::string sha;
    const char* message;  // nullptr: changed
  } cases[] = {
      {"edited.md", sha256_hex("planned"), nullptr},
      {"missing.md", sha256_hex("x"), nullptr},
      {"gone/missing.md", sha256_hex("x"), nullptr},
      {"folder.md", sha256_hex("x"), nullptr},
      {"link.md", sha256_hex("outside"), "Verknüpfte Projektpfade sind ausgeschlossen"},
  };
  for (const auto& c : cases) {
    auto r = move_to_private_trash(b, kProjectA, root, c.rel, c.sha);
    if (c.message) {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error(), c.message);
    } else {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
      EXPECT_EQ(r->kind, Kind::Changed) << c.rel;
    }
  }
  EXPECT_EQ(read_file(root / "edited.md"), "edited");
  EXPECT_TRUE(fs::is_directory(root / "folder.md"));
  EXPECT_TRUE(fs::is_symlink(root / "link.md"));
  EXPECT_EQ(files_under(area / "recoverable-trash"), 0u);
  EXPECT_FALSE(fs::exists(xdg / "Trash/files"));
  fs::remove(root / "link.md");
}

TEST_F(SyncStorage, FileEditedDuringTheCopyIsNotMoved) {
  put("a.md", "first");
  set_storage_step_hook_for_tests([&](std::string_view s) {
    if (s == "trash-copying") {
      int fd = ::open((root / "a.md").c_str(), O_WRONLY | O_APPEND);
      ASSERT_EQ(::write(fd, "!", 1), 1);
      ::close(fd);
    }
  });
  auto r = move_to_private_trash(b, kProjectA, root, "a.md", sha256_hex("first"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, Kind::Changed);
  EXPECT_EQ(read_file(root / "a.md"), "first!");
  EXPECT_EQ(files_under(area / "recoverable-trash"), 0u);
}

TEST_F(SyncStorage, SizeLimitOnSparseFiles) {
  sparse(root / "limit.bin", kLimit);
  sparse(root / "over.bin", kLimit + 1);
  const std::string limit_sha = sparse_sha(kLimit);

  auto staged = stage_project_file(root, "limit.bin", limit_sha, not_cancelled);
  ASSERT_TRUE(staged.ok()) << staged.error();
  ASSERT_EQ(staged->kind, StageOutcome::Kind::Staged);
  EXPECT_EQ(staged->staged.size, kLimit);
  fs::remove(staged->staged.path);

  auto over = move_to_private_trash(b, kProjectA, root, "over.bin", sparse_sha(kLimit + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Local project file is not supported");

  auto moved = move_to_private_trash(b, kProjectA, root, "limit.bin", limit_sha);
  ASSERT_TRUE(moved.ok()) << moved.error();
  ASSERT_EQ(moved->kind, Kind::Moved);
  EXPECT_EQ(fs::file_size(moved->copy), kLimit);
  discard_recoverable_copy(kProjectA, moved->copy);

  // Growing past the limit while copied: refused, no copy left.
  sparse(root / "grows.bin", kLimit);
  set_storage_step_hook_for_tests([&](std::string_view s) {
    if (s == "trash-copying" || s == "stage-copying") fs::resize_file(root / "grows.bin", kLimit + 1);
  });
  auto grew = move_to_private_trash(b, kProjectA, root, "grows.bin", limit_sha);
  ASSERT_FALSE(grew.ok());
  EXPECT_EQ(grew.error(), "Local project file exceeds 100 MiB");
  fs::resize_file(root / "grows.bin", kLimit);
  auto grew_staged = stage_project_file(root, "grows.bin", limit_sha, not_cancelled);
  ASSERT_FALSE(grew_staged.ok());
  EXPECT_EQ(grew_staged.error(), "Project file grew beyond 100 MiB");
  EXPECT_EQ(files_under(area / "recoverable-trash"), 0u);
  EXPECT_EQ(files_under(area / "sync-staging"), 0u);
  EXPECT_TRUE(fs::exists(root / "grows.bin"));
}

TEST_F(SyncStorage, NoTrashOnTheFilesystemKeepsTheCopy) {
  int calls = 0;
  set_trash_for_tests([&](const fs::path&) {
    ++calls;
    return platform::TrashAttempt{platform::TrashAttempt::Kind::NotSupported, "Trashing not supported"};
  });
  put("a.md", "old");
  auto moved = move_to_private_trash(b, kProjectA, root, "a.md", sha256_hex("old"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->kind, Kind::Moved);
  EXPECT_TRUE(moved->copy_kept);
  EXPECT_FALSE(fs::exists(root / "a.md"));
  EXPECT_EQ(read_file(moved->copy), "old");

  // An install over such a file keeps the copy as the old version.
  put("b.md", "old b");
  const auto temp = download("b.md", "new b");
  auto installed = install_synced_file(b, kProjectA, root, "b.md", temp, sha256_hex("old b"));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(*installed);
  EXPECT_EQ(read_file(root / "b.md"), "new b");
  EXPECT_EQ(files_under(project_trash()), 2u);
  EXPECT_EQ(calls, 2);

  // Any other refusal of the Trash ends the move; the file stays.
  set_trash_for_tests([](const fs::path&) {
    return platform::TrashAttempt{platform::TrashAttempt::Kind::Failed, "Permission denied"};
  });
  put("c.md", "c");
  auto refused = move_to_private_trash(b, kProjectA, root, "c.md", sha256_hex("c"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not move the local project file to recoverable trash");
  EXPECT_EQ(read_file(root / "c.md"), "c");

  // A Trash that answers moved while the file is still there: changed, and
  // the verified copy stays.
  set_trash_for_tests([](const fs::path&) { return platform::TrashAttempt{}; });
  const auto copies = files_under(project_trash());
  auto stayed = move_to_private_trash(b, kProjectA, root, "c.md", sha256_hex("c"));
  ASSERT_TRUE(stayed.ok()) << stayed.error();
  EXPECT_EQ(stayed->kind, Kind::Changed);
  EXPECT_EQ(read_file(root / "c.md"), "c");
  EXPECT_EQ(files_under(project_trash()), copies + 1);
}

TEST_F(SyncStorage, InstallOnlyOverTheExpectedVersion) {
  struct Case {
    const char* local;                  // nullptr: no local file
    std::optional<std::string> expect;  // expected local content
    bool installed;
  } cases[] = {
      {nullptr, std::nullopt, true},
      {"old", std::string("old"), true},
      {"user", std::nullopt, false},
      {"edited", std::string("old"), false},
      {nullptr, std::string("old"), false},
  };
  for (bool refused_links : {false, true}) {
    set_hard_links_refused_for_tests(refused_links);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.local ? c.local : "-") + (refused_links ? " renamed" : " linked"));
      fs::remove_all(root / "d");
      if (c.local) put("d/f.md", c.local);
      const auto temp = download("d/f.md", "new");
      std::optional<std::string> sha;
      if (c.expect) sha = sha256_hex(*c.expect);
      auto r = install_synced_file(b, kProjectA, root, "d/f.md", temp,
                                   sha ? std::optional<std::string_view>(*sha) : std::nullopt);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.installed);
      if (c.installed) {
        EXPECT_EQ(read_file(root / "d/f.md"), "new");
        EXPECT_EQ(mode_of(root / "d/f.md"), 0666u & ~umask_now());
        EXPECT_FALSE(fs::exists(temp));
      } else if (c.local) {
        EXPECT_EQ(read_file(root / "d/f.md"), c.local);
      }
      fs::remove(temp);
      EXPECT_EQ(files_under(project_trash()), 0u);
    }
  }
  EXPECT_TRUE(fs::is_directory(project_trash()));
}

TEST_F(SyncStorage, TargetTakenBeforeTheLinkKeepsBothVersions) {
  for (bool refused_links : {false, true}) {
    SCOPED_TRACE(refused_links ? "renamed" : "linked");
    set_hard_links_refused_for_tests(refused_links);
    fs::remove_all(project_trash());
    put("f.md", "old");
    // Staged in the private place, so the old version leaves before the link.
    auto slot = private_staging_path();
    ASSERT_TRUE(slot.ok()) << slot.error();
    const auto temp = slot->path;
    write_file(temp, "new");
    set_storage_step_hook_for_tests([&](std::string_view s) {
      if (s == "install-before-link") write_file(root / "f.md", "newcomer");
    });
    auto r = install_synced_file(b, kProjectA, root, "f.md", temp, sha256_hex("old"));
    set_storage_step_hook_for_tests(nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(read_file(root / "f.md"), "newcomer");
    ASSERT_EQ(files_under(project_trash()), 1u);
    for (const auto& e : fs::recursive_directory_iterator(project_trash())) {
      if (e.is_regular_file()) {
        EXPECT_EQ(read_file(e.path()), "old");
      }
    }
    fs::remove(temp);
  }
  // The restore itself: an occupied target answers false and keeps the copy.
  const auto copy = project_trash() / "c/g.md";
  write_file(copy, "old");
  put("g.md", "user");
  auto restored = restore_recoverable_copy(root, "g.md", copy, sha256_hex("old"));
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_FALSE(*restored);
  EXPECT_EQ(read_file(root / "g.md"), "user");
  EXPECT_EQ(read_file(copy), "old");
  EXPECT_EQ(restore_recoverable_copy(root, "h.md", copy, sha256_hex("other")).error(),
            "The recoverable project copy failed verification");
  fs::remove(root / "g.md");
  auto back = restore_recoverable_copy(root, "g.md", copy, sha256_hex("old"));
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ(read_file(root / "g.md"), "old");
  for (const auto& e : fs::directory_iterator(root)) EXPECT_NE(e.path().filename().native().rfind(".tarnel-sync-", 0), 0u);
}

TEST_F(SyncStorage, StageCopiesPrivatelyOrLeavesNothing) {
  put("a.md", "hello\n");
  auto staged = stage_project_file(root, "a.md", sha256_hex("hello\n"), not_cancelled);
  ASSERT_TRUE(staged.ok()) << staged.error();
  ASSERT_EQ(staged->kind, StageOutcome::Kind::Staged);
  EXPECT_EQ(staged->staged.size, 6u);
  EXPECT_EQ(read_file(staged->staged.path), "hello\n");
  EXPECT_EQ(mode_of(staged->staged.path), 0600u);
  EXPECT_EQ(staged->staged.path.parent_path(), area / "sync-staging");
  fs::remove(staged->staged.path);

  put("notes.txt", "id\n-----BEGIN OPENSSH PRIVATE KEY-----");
  put("grows.md", "grows");
  fs::create_directory(root / "folder");
  struct Case {
    const char* rel;
    std::string planned;
    std::optional<StageOutcome::Kind> outcome;
    const char* message;
  } cases[] = {
      {"a.md", sha256_hex("other"), StageOutcome::Kind::LocalChanged, nullptr},
      {"gone.md", sha256_hex("x"), StageOutcome::Kind::LocalChanged, nullptr},
      {"notes.txt", sha256_hex("id\n-----BEGIN OPENSSH PRIVATE KEY-----"), StageOutcome::Kind::SecretFound, nullptr},
      {"grows.md", sha256_hex("grows"), StageOutcome::Kind::LocalChanged, nullptr},
      {"folder", sha256_hex("x"), std::nullopt, "Project path is not a regular file"},
  };
  bool grown = false;
  set_storage_step_hook_for_tests([&](std::string_view s) {
    if (s == "stage-copying" && !grown) {
      grown = true;
      int fd = ::open((root / "grows.md").c_str(), O_WRONLY | O_APPEND);
      ASSERT_EQ(::write(fd, "+", 1), 1);
      ::close(fd);
    }
  });
  for (const auto& c : cases) {
    auto r = stage_project_file(root, c.rel, c.planned, not_cancelled);
    if (c.message) {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error(), c.message);
    } else {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
      EXPECT_EQ(r->kind, *c.outcome) << c.rel;
    }
  }
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(stage_project_file(root, "a.md", sha256_hex("hello\n"), cancelled).error(), "Sync was cancelled");
  EXPECT_EQ(files_under(area / "sync-staging"), 0u);
}

TEST_F(SyncStorage, VerifyAndMeasure) {
  put("a.md", "abc");
  fs::create_directory(root / "dir");
  auto present = verify_local_file(root, "a.md");
  ASSERT_TRUE(present.ok() && *present);
  EXPECT_EQ((*present)->sha256, sha256_hex("abc"));
  auto absent = verify_local_file(root, "nope/b.md");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  EXPECT_EQ(verify_local_file(root, "dir").error(), "Project path is not a regular file");

  auto m = measure_local_file(root / "a.md");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size, 3u);
  EXPECT_EQ(m->sha256, sha256_hex("abc"));
  EXPECT_EQ(measure_local_file(root / "dir").error(), "Local project file is not supported");
  EXPECT_EQ(measure_local_file(root / "missing").error(), "Could not verify a local project file");
}

TEST_F(SyncStorage, BindingChangedDuringTheRun) {
  EXPECT_TRUE(check_binding_unchanged(b).ok());
  // Re-bound just before the new version goes in: the install ends there,
  // the old version stays in place and recoverable.
  const auto other = project("q");
  before = outside_tree();
  put("f.md", "old");
  const auto temp = download("f.md", "new");
  set_storage_step_hook_for_tests([&](std::string_view s) {
    if (s == "before-trash") bind(kProjectA, other);
  });
  auto r = install_synced_file(b, kProjectA, root, "f.md", temp, sha256_hex("old"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The local project binding changed during sync");
  EXPECT_EQ(check_binding_unchanged(b).error(), "The local project binding changed during sync");
  EXPECT_EQ(read_file(root / "f.md"), "old");
  fs::remove(temp);
  ASSERT_EQ(files_under(project_trash()), 1u);
}

TEST_F(SyncStorage, InstallExchangesTheNewVersionIn) {
  // The path is never empty: the new version takes the old one's place in
  // one step, and a change made just before that step is put back untouched.
  put("f.md", "old");
  std::optional<std::string> on_disk_after_swap;
  set_storage_step_hook_for_tests([&](std::string_view s) {
    if (s == "install-swapped") on_disk_after_swap = read_file(root / "f.md");
  });
  auto temp = download("f.md", "new");
  auto r = install_synced_file(b, kProjectA, root, "f.md", temp, sha256_hex("old"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(on_disk_after_swap, "new");
  EXPECT_EQ(read_file(root / "f.md"), "new");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(files_under(project_trash()), 0u);

  temp = download("f.md", "newer");
  set_storage_step_hook_for_tests([&](std::string_view s) {
    if (s == "before-trash") write_file(root / "f.md", "edited");
  });
  r = install_synced_file(b, kProjectA, root, "f.md", temp, sha256_hex("new"));
  set_storage_step_hook_for_tests(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_file(root / "f.md"), "edited");
  fs::remove(temp);
}

}  // namespace
}  // namespace desktop::test
