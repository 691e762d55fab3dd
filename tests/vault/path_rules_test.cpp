/*
 * Pins how paths and names in a vault are judged, mostly by tables of input and expected answer.
 * Text rules come first: joining a relative path to the root, going back from a full path, and
 * sorting names and paths into classes. The later tests build real folders to see how links, pipes
 * and missing entries are classified and when a folder passes for a vault. Several predicates look
 * alike, so the tables run the same input through them side by side to show where they part.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "vault/vault.h"

namespace desktop::vault {
namespace {

namespace fs = std::filesystem;

TEST(PathRules, ResolveTable) {
  const fs::path root = "/v/root";
  // Backslashes count as separators and drive letters as absolute, whatever the platform. The
  // order of refusal shows where two apply: "/../x" is reported as absolute, not as traversal, and
  // a slash followed by NUL is reported for its NUL. Only a segment of exactly two dots is
  // traversal, so "..." and "..b" are ordinary names.
  struct Case {
    std::string_view rel;
    const char* want;  // path, or the refusal
    bool ok;
  } cases[] = {
      {"notes/a.md", "/v/root/notes/a.md", true},
      {"/etc", "absolute paths are not allowed", false},
      {"\\x", "absolute paths are not allowed", false},
      {"C:x", "absolute paths are not allowed", false},
      {"c:/x", "absolute paths are not allowed", false},
      {"\\\\server\\share\\x", "absolute paths are not allowed", false},
      {"/../x", "absolute paths are not allowed", false},
      {"a/../b", "path traversal ('..') is not allowed", false},
      {"..", "path traversal ('..') is not allowed", false},
      {"a\\..\\b", "path traversal ('..') is not allowed", false},
      {"", "/v/root", true},
      {"./", "/v/root", true},
      {".", "/v/root", true},
      {"a//b/./c", "/v/root/a/b/c", true},
      {"a\\b.md", "/v/root/a/b.md", true},
      {"...", "/v/root/...", true},
      {"..b", "/v/root/..b", true},
      // The system would cut the path short at a NUL.
      {std::string_view("nul\0tail.md", 12), "file name contained an unexpected NUL byte", false},
      {std::string_view("/\0", 2), "file name contained an unexpected NUL byte", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_vault_path(root, c.rel);
    // This has to stop the test on a mismatch, because the branches below read either the path or
    // the error, and only one of them is there.
    ASSERT_EQ(r.ok(), c.ok) << c.rel;
    if (c.ok) {
      EXPECT_EQ(r->native(), c.want) << c.rel;
    } else {
      EXPECT_EQ(r.error(), c.want) << c.rel;
    }
  }
  // A root holding '..' is normalised first; the answer lies below it.
  auto r = resolve_vault_path("/v/x/../root/", "a.md");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->native(), "/v/root/a.md");
}

TEST(PathRules, RelativeAndNormalize) {
  EXPECT_EQ(*vault_relative_path("/v/root", "/v/root"), "");
  EXPECT_EQ(*vault_relative_path("/v/root/", "/v/root/a/./b.md"), "a/b.md");
  EXPECT_EQ(*vault_relative_path("/v/root", "/v/root/x/../y"), "y");
  // Components are compared whole and with letter case, so neither Root nor rootx counts as root.
  EXPECT_EQ(vault_relative_path("/v/root", "/v/Root/a").error(), "path is outside the vault");
  EXPECT_EQ(vault_relative_path("/v/root", "/v/rootx/a").error(), "path is outside the vault");
  EXPECT_EQ(vault_relative_path("/v/root", "/other/a").error(), "path is outside the vault");
  // A component that is not valid Unicode is left out.
  EXPECT_EQ(*vault_relative_path("/v", "/v/a/\xff\xfe/b"), "a/b");

  EXPECT_EQ(normalize_path("/a/./b/../c/").native(), "/a/c");
  // A ".." with nothing left to remove is dropped, also in a relative path, where "../a" becomes
  // "a". Code that must refuse climbing has to look for ".." before normalising.
  EXPECT_EQ(normalize_path("/../a").native(), "/a");
  EXPECT_EQ(normalize_path("../a").native(), "a");
  EXPECT_EQ(normalize_path("").native(), "");
}

TEST(PathRules, NamePredicates) {
  // In this table each name that is not portable is also ignored, but not the other way round:
  // Node_Modules and ~$Budget.xlsx are portable and still ignored. Device names count in any
  // letter case, with an extension, with a space before it and with superscript digits, while com0
  // and console are free. ~$Notes.md is kept, because a note may really be called that.
  struct Case {
    std::string_view name;
    bool portable, ignored;
  } names[] = {
      {"CON", false, true},         {"con.txt", false, true},   {"Con .md", false, true},
      {"lpt9.log", false, true},    {"COM\xC2\xB9", false, true}, {"lpt\xC2\xB3.x", false, true},
      {"console", true, false},     {"com0", true, false},      {"con-notes.md", true, false},
      {"a.", false, true},          {"a ", false, true},        {".a", false, true},
      {"a:b", false, true},         {"a|b", false, true},       {"a\tb", false, true},
      {"a\x7f", true, false},       {"", false, true},          {".git", false, true},
      {"Node_Modules", true, true}, {"DIST", true, true},       {"distance", true, false},
      {"~$Budget.xlsx", true, true}, {"~$Notes.md", true, false}, {"~$data.xyz", true, false},
      {"~x.TMP", true, true},       {"~.tmp", true, false},     {".~lock.a.docx#", false, true},
      {"Grüße.md", true, false},
  };
  for (const auto& c : names) {
    EXPECT_EQ(is_portable_name(c.name), c.portable) << c.name;
    EXPECT_EQ(is_ignored_name(c.name), c.ignored) << c.name;
  }

  // The binary variant is the wider one: it also takes "~$" names with no extension or an unknown
  // one. A note extension still exempts a name from both.
  EXPECT_TRUE(is_lock_or_temp_name(".~lock.x.docx"));
  EXPECT_FALSE(is_lock_or_temp_name("~$memo"));
  EXPECT_TRUE(is_binary_lock_or_temp_name("~$memo"));
  EXPECT_TRUE(is_binary_lock_or_temp_name("~$data.xyz"));
  EXPECT_FALSE(is_binary_lock_or_temp_name("~$Notes.md"));
  EXPECT_FALSE(is_binary_lock_or_temp_name("~"));

  // Only the part after the last dot counts, in any letter case, so a.tar.gz is looked up as gz. A
  // name that merely starts with a dot, or ends with one, has no extension.
  struct Ext {
    std::string_view name;
    bool note, known;
  } exts[] = {{"README", false, false}, {".md", false, false}, {"x.", false, false},      {"X.MD", true, true},
              {"Report.PDF", false, true}, {"a.tar.gz", false, false}, {"a.zip", false, true}, {"b.webloc", true, true}};
  for (const auto& e : exts) {
    EXPECT_EQ(has_extension_in(e.name, NOTE_EXTENSIONS), e.note) << e.name;
    EXPECT_EQ(has_extension_in(e.name, KNOWN_VAULT_EXTENSIONS), e.known) << e.name;
  }
  // The size and the last entry are fixed here, so adding or reordering note extensions has to be
  // reflected in this test.
  EXPECT_EQ(NOTE_EXTENSIONS.size(), 9u);
  EXPECT_EQ(NOTE_EXTENSIONS.back(), "webloc");
}

TEST(PathRules, PathClasses) {
  // A path that is not valid belongs to none of the file classes, but it need not have an ignored
  // segment: the empty segments in "a//b" are passed over. The same PDF is a tree binary under
  // docs and an attachment under attachments, and that folder name must match in letter case.
  // "a\b" counts as one bad name here, although resolve_vault_path would split it.
  struct Case {
    std::string_view rel;
    bool valid, tree_file, tree, attachment, tree_binary, ignored_segment;
  } cases[] = {
      {"a/b.md", true, true, true, false, false, false},
      {"docs/~$data.xyz", true, false, false, false, false, false},
      {"node_modules/a.md", true, false, false, false, false, true},
      {"attachments/img.png", true, true, false, true, false, false},
      {"attachments", true, true, false, false, false, false},
      {"Attachments/img.png", true, true, false, false, false, false},
      {"ATTACHMENTS/img.png", true, true, false, false, false, false},
      {"attachments/.x/img.png", false, false, false, false, false, true},
      {"attachments/~$a.docx", true, false, false, false, false, true},
      {"docs/report.pdf", true, true, true, false, true, false},
      {"docs/readme.md", true, true, true, false, false, false},
      {"attachments/report.pdf", true, true, false, true, false, false},
      {"a//b", false, false, false, false, false, false},
      {"a/", false, false, false, false, false, false},
      {"./a", false, false, false, false, false, true},
      {"/a", false, false, false, false, false, false},
      {"a\\b", false, false, false, false, false, true},
      {".context/index.sqlite", false, false, false, false, false, true},
      {"", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_relative_path(c.rel), c.valid) << c.rel;
    EXPECT_EQ(is_tree_file_path(c.rel), c.tree_file) << c.rel;
    // A tree path is narrower than a tree file path: the attachments folder and what lies in it
    // pass the first check above but not this one.
    EXPECT_EQ(is_tree_path(c.rel), c.tree) << c.rel;
    EXPECT_EQ(is_attachment_path(c.rel), c.attachment) << c.rel;
    EXPECT_EQ(is_tree_binary_path(c.rel), c.tree_binary) << c.rel;
    EXPECT_EQ(has_ignored_segment(c.rel), c.ignored_segment) << c.rel;
  }
}

TEST(PathRules, ClassifyNeverFollowsLinks) {
  test::TempDir t;
  t.write("v/a.md", "x");
  t.write("v/dir/b.md", "x");
  t.write("outside/c.md", "x");
  fs::create_directory_symlink(t / "outside", t / "v/link");
  fs::create_symlink(t / "v/a.md", t / "v/alink.md");
  const fs::path root = t / "v";
  // The first link met on the way decides, so link/c.md is Link although the file exists behind
  // it. Going below a regular file, as in a.md/x, is Missing and not an error.
  struct Case {
    std::string_view rel;
    PathKind want;
  } cases[] = {
      {"", PathKind::Dir},           {".", PathKind::Dir},          {"a.md", PathKind::File},
      {"dir", PathKind::Dir},        {"dir/b.md", PathKind::File},  {"dir//./b.md", PathKind::File},
      {"nope.md", PathKind::Missing}, {"a.md/x", PathKind::Missing}, {"link", PathKind::Link},
      {"link/c.md", PathKind::Link}, {"alink.md", PathKind::Link},  {"dir\\b.md", PathKind::File},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_vault_path(root, c.rel), c.want) << c.rel;
  // The root is examined as well, even with an empty relative path.
  EXPECT_EQ(classify_vault_path(t / "v/link", ""), PathKind::Link);
  EXPECT_EQ(classify_vault_path(t / "gone", ""), PathKind::Missing);
}

TEST(PathRules, LooksLikeVault) {
  // Either sign is enough: a regular note file directly in the folder, or an entry .context that
  // leads to a folder. Notes deeper down do not count. A link is no proof when it stands for a
  // note, but it is accepted for .context.
  test::TempDir t;
  t.write("md/Notes.MD", "x");
  t.write("txt/notes.txt", "x");
  t.write("sub/inner/a.md", "x");
  fs::create_directories(t / "ctx/.context");
  fs::create_directories(t / "empty");
  fs::create_directories(t / "linked");
  fs::create_symlink(t / "md/Notes.MD", t / "linked/x.md");
  fs::create_directories(t / "ctxlink");
  fs::create_directory_symlink(t / "ctx/.context", t / "ctxlink/.context");
  EXPECT_TRUE(looks_like_vault(t / "md"));
  EXPECT_FALSE(looks_like_vault(t / "txt"));
  EXPECT_FALSE(looks_like_vault(t / "sub"));
  EXPECT_FALSE(looks_like_vault(t / "linked"));
  EXPECT_TRUE(looks_like_vault(t / "ctx"));
  EXPECT_TRUE(looks_like_vault(t / "ctxlink"));
  EXPECT_FALSE(looks_like_vault(t / "empty"));
  EXPECT_FALSE(looks_like_vault(t / "missing"));
  // A FIFO named like a note is no note and must not block the scan.
  fs::create_directories(t / "fifo");
  ASSERT_EQ(::mkfifo((t / "fifo/n.md").c_str(), 0600), 0);
  EXPECT_FALSE(looks_like_vault(t / "fifo"));
}

TEST(PathRules, DisplayName) {
  EXPECT_EQ(vault_display_name("/home/u/Vault"), "Vault");
  EXPECT_EQ(vault_display_name("/home/u/Vault/"), "Vault");
  EXPECT_EQ(vault_display_name("/"), "");
  // A last component that is not valid Unicode gives the whole path instead, with the bad byte
  // shown as the replacement character U+FFFD.
  EXPECT_EQ(vault_display_name("/a/\xff"), "/a/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace desktop::vault
