/*
 * Checks how a path given by a view becomes a file and how that file is read.
 * resolve_view_resource judges the text of the path first and the file system second;
 * read_view_resource then opens the result and must catch whatever changed in between. The hooks
 * let a test make such changes at fixed points of the read.
 */
#include "dashboard/resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixture.h"

namespace desktop::dashboard::test {
namespace {

using ResourcesTest = VaultSessionTest;

// The extension is what follows the last dot of the whole path, or the whole path when it has no
// dot. So "png" counts as an asset, "notes/png" doesn't, and "notes.d/readme" yields "d/readme".
TEST(ViewPaths, ExtensionsComeFromTheWholePath) {
  struct Case {
    const char* path;
    bool asset;
    bool html;
  } cases[] = {
      {"a/b.png", true, false}, {"Photo.JPG", true, false}, {"clip.MP4", true, false}, {"page.HTML", true, true},
      {"v.htm", true, true},    {"png", true, false},       {"notes/png", false, false}, {"notes.d/readme", false, false},
      {"a.", false, false},     {"report.pdf", false, false}, {"a.md", false, false},   {"x.flac", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_view_asset(c.path), c.asset) << c.path;
    EXPECT_EQ(is_html_view(c.path), c.html) << c.path;
  }
}

TEST_F(ResourcesTest, ResolutionRules) {
  write("a/b.png", "x");
  write("a.md", "x");
  write("png", "x");
  write("report.pdf", "x");
  write("node_modules/x.png", "x");
  // A folder with an image's name, to show that the name alone isn't enough.
  fs::create_directories(root / "x.png");
  fs::create_directories(dir / "outside");
  desktop::test::write_file(dir / "outside/o.png", "x");
  fs::create_symlink(dir / "outside/o.png", root / "link.png");
  // The file behind this link is regular, yet a path through a linked folder is refused just like
  // a link to the file itself.
  fs::create_directory_symlink(dir / "outside", root / "linked");
  struct Case {
    const char* path;
    // "invalid view resource" is decided from the text alone: report.pdf exists and data.xlsx
    // doesn't, yet both get it. The other message needs a path that passed those rules. a.md
    // resolves although is_view_asset refuses it.
    const char* error;  // nullptr: resolves
  } cases[] = {
      {"a/b.png", nullptr},
      {"a.md", nullptr},
      {"png", nullptr},
      {"/a.png", "invalid view resource"},
      {"a\\b.png", "invalid view resource"},
      {"C:/a.png", "invalid view resource"},
      {"a//b.png", "invalid view resource"},
      {"a/", "invalid view resource"},
      {"", "invalid view resource"},
      {".git/x.png", "invalid view resource"},
      {"a/.hidden.png", "invalid view resource"},
      {"a/./b.png", "invalid view resource"},
      {"a/../b.png", "invalid view resource"},
      {"node_modules/x.png", "invalid view resource"},
      {"report.pdf", "invalid view resource"},
      {"data.xlsx", "invalid view resource"},
      {"x.png", "view resource is not a regular file"},
      {"missing.png", "view resource is not a regular file"},
      {"link.png", "view resource is not a regular file"},
      {"linked/o.png", "view resource is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = resolve_view_resource(root, c.path);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      // The result is the canonical path, so it can differ from root / path when the temporary
      // folder is itself reached through a link.
      EXPECT_EQ(*r, fs::canonical(root / c.path)) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}

TEST_F(ResourcesTest, ReadsUpToTheLimit) {
  const std::string exact(MAX_VIEW_RESOURCE_BYTES, 'x');
  write("exact.png", exact);
  write("over.png", exact + "y");
  auto a = read_view_resource(*resolve_view_resource(root, "exact.png"));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->size(), MAX_VIEW_RESOURCE_BYTES);
  auto b = read_view_resource(*resolve_view_resource(root, "over.png"));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "view resource too large");
}

TEST_F(ResourcesTest, ChangesBetweenResolutionAndReadAreCaught) {
  fs::create_directories(dir / "outside");
  desktop::test::write_file(dir / "outside/o.png", "elsewhere");
  // Ten bytes under the limit, so the 11 added by the hook make it one byte too long after the
  // size check has passed. The read itself must therefore count too.
  write("grow.png", std::string(MAX_VIEW_RESOURCE_BYTES - 10, 'x'));
  write("swap.png", "x");
  write("dir.png", "x");
  write("gone.png", "x");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before_open;
    std::function<void(const fs::path&)> after_size_check;
    const char* error;
  } cases[] = {
      {"grow.png", nullptr,
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << std::string(11, 'y'); }, "view resource too large"},
      {"swap.png",
       [&](const fs::path& p) {
         // The file has to go first, since a link can't be created over an existing name.
         fs::remove(p);
         fs::create_symlink(dir / "outside/o.png", p);
       },
       nullptr, "view resource changed during read"},
      {"dir.png",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       nullptr, "view resource too large"},
      {"gone.png", [](const fs::path& p) { fs::remove(p); }, nullptr, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto file = resolve_view_resource(root, c.name);
    ASSERT_TRUE(file.ok()) << c.name;
    ReadHooks hooks;
    // Only hooks given in the table are wrapped. Wrapping an empty std::function would make a hook
    // that looks set and throws when called.
    if (c.before_open) hooks.before_open = [&] { c.before_open(*file); };
    if (c.after_size_check) hooks.after_size_check = [&] { c.after_size_check(*file); };
    auto r = read_view_resource(*file, hooks);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// A FIFO named like an image answers at once instead of holding the reader.
TEST_F(ResourcesTest, FifoIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
  // Resolution lets the pipe through, so the refusal has to come from the read.
  auto file = resolve_view_resource(root, "pipe.png");
  ASSERT_TRUE(file.ok()) << file.error();
  // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
  // here.
  auto r = read_view_resource(*file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "view resource is not a regular file");
}

}  // namespace
}  // namespace desktop::dashboard::test
