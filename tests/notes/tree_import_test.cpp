/*
 * Checks how the vault is listed as a tree and how files are brought in from outside and copied
 * out. Most tests prepare real files, run a command through the fixture and compare both the JSON
 * answer and the resulting disk content; the smaller ones call the naming and ordering functions
 * directly. Listing, import and export share the habit of passing over hidden entries and links,
 * but they differ on clashes: an import picks a numbered name, an export overwrites.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "fixture.h"
#include "notes/import_export.h"
#include "notes/tree.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using test::NotesFixture;

// Reduces a node array to its names in the order given, so that one comparison covers both order
// and hidden entries.
std::vector<std::string> names(const Json& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n["name"].get<std::string>());
  return out;
}

using TreeCommands = NotesFixture;

TEST_F(TreeCommands, OrderAndHiddenEntries) {
  open();
  // The name attachments is a plain file here and, in capitals, a folder below; both are hidden at
  // the top level.
  for (auto f : {"b.md", "A.md", "Ärger.md", "a", "a.txt", "a b.md", "attachments"}) test::write_file(root / f, "");
  for (auto d : {"Zeta", "alpha", "node_modules", "Build", "ATTACHMENTS", ".git", "notes/attachments"})
    fs::create_directories(root / d);
  test::write_file(root / "notes/n.md", "");
  fs::create_symlink(root / "b.md", root / "link.md");
  fs::create_symlink(root / "alpha", root / "dirlink");
  // Folders come first, then files, each without regard to ASCII case. A space sorts before a dot,
  // so "a b.md" precedes "A.md", and the accented name comes last. The two links are missing
  // altogether.
  Json level = ok("list_children", {{"path", ""}});
  EXPECT_EQ(names(level), (std::vector<std::string>{"alpha", "notes", "Zeta", "a", "a b.md", "A.md", "a.txt", "b.md",
                                                    "Ärger.md"}));
  // An empty array with childrenLoaded false marks a folder not yet read, while a file, such as
  // entry 4, has null children.
  EXPECT_EQ(level[0]["children"], Json::array());
  EXPECT_EQ(level[0]["childrenLoaded"], false);
  EXPECT_EQ(level[4]["children"], Json());
  EXPECT_EQ(level[4]["id"], "a b.md");
  Json sub = ok("list_children", {{"path", "notes"}});
  // Below the top level a folder named attachments is an ordinary entry.
  EXPECT_EQ(names(sub), (std::vector<std::string>{"attachments", "n.md"}));
  EXPECT_EQ(sub[1]["path"], "notes/n.md");
  // A missing path and a file both answer an empty list; only the traversal is an error.
  EXPECT_EQ(ok("list_children", {{"path", "missing"}}), Json::array());
  EXPECT_EQ(ok("list_children", {{"path", "b.md"}}), Json::array());
  EXPECT_EQ(fails("list_children", {{"path", "../x"}}), "path traversal ('..') is not allowed");

  // The whole tree is wrapped in a node for the vault folder, with an empty path, and folders
  // below it arrive already loaded.
  Json whole = ok("list_tree");
  EXPECT_EQ(whole["name"], "v");
  EXPECT_EQ(whole["path"], "");
  EXPECT_EQ(whole["childrenLoaded"], true);
  EXPECT_EQ(whole["children"][1]["name"], "notes");
  EXPECT_EQ(names(whole["children"][1]["children"]), (std::vector<std::string>{"attachments", "n.md"}));
  EXPECT_EQ(whole["children"][1]["childrenLoaded"], true);
}

TEST(Tree, OldFilesAndRootName) {
  test::TempDir t;
  test::write_file(t / "old.md", "");
  // Five seconds before 1970. The unsigned modified field must become 0 rather than wrap to a huge
  // value.
  struct timespec times[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "old.md").c_str(), times, 0), 0);
  auto nodes = notes::tree::list_vault_children(t.path(), "");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].modified, 0u);
  // True means the first name sorts earlier: a prefix goes before the longer name, and a space
  // before a dot.
  EXPECT_TRUE(notes::tree::compare_names_ci("a", "a.md"));
  EXPECT_TRUE(notes::tree::compare_names_ci("a b.md", "a.md"));
}

TEST(ImportNames, FileNamesAndFreeNames) {
  // Only the last extension is looked at, in any case, and only the markdown ones change. A bare
  // ".md" stays as it is.
  struct Case {
    std::string in, out;
  } cases[] = {{"Note.MARKDOWN", "Note.md"}, {"a.Md", "a.md"}, {"page.html", "page.html"},
               {"README", "README"},         {".md", ".md"},    {"x.tar.markdown", "x.tar.md"}};
  for (const auto& c : cases) EXPECT_EQ(notes::import_export::import_file_name(c.in), c.out);
  test::TempDir t;
  fs::path root = t.path();
  test::write_file(root / "in/Report.md", "");
  test::write_file(root / "archive.tar.gz", "");
  fs::create_directories(root / "My.Folder");
  // Slashes around the target folder are dropped, and the number follows a space, without
  // brackets.
  EXPECT_EQ(*notes::import_export::free_import_name(root, "/in/", "Report.md", false), "in/Report 2.md");
  EXPECT_EQ(*notes::import_export::free_import_name(root, "", "archive.tar.gz", false), "archive.tar 2.gz");
  // With the last argument true the name is a folder's, so its dot starts no extension and the
  // number goes at the very end.
  EXPECT_EQ(*notes::import_export::free_import_name(root, "", "My.Folder", true), "My.Folder 2");
  EXPECT_EQ(*notes::import_export::free_import_name(root, "", "new.md", false), "new.md");
  EXPECT_FALSE(notes::import_export::free_import_name(root, "../x", "a.md", false).ok());
}

using ImportCommands = NotesFixture;

TEST_F(ImportCommands, ImportFilesAndFolders) {
  open();
  fs::path src = t / "src";
  test::write_file(src / "a.markdown", "# A");
  test::write_file(src / "b.MD", "# B");
  test::write_file(src / "notes.txt", "t");
  test::write_file(src / "Notes/a.md", "1");
  // Both spellings turn into a.md, which forces a clash inside the copied folder. Directory order
  // is unspecified, so the test accepts either file under the plain name.
  test::write_file(src / "Notes/a.markdown", "2");
  test::write_file(src / "Notes/.git/config", "");
  test::write_file(src / "Notes/sub/c.md", "3");
  fs::create_symlink(src / "notes.txt", src / "Notes/link.txt");
  test::write_file(src / ".hidden", "");
  fs::create_directories(src / "node_modules");
  // A folder of this name already in the vault makes the import use "Notes 2" instead of merging.
  fs::create_directories(root / "Notes");
  std::vector<std::string> sources = {(src / "a.markdown").native(), (src / "b.MD").native(),
                                      (src / "notes.txt").native(),  (src / "Notes").native(),
                                      (src / "a.markdown").native(), (t / "missing").native(),
                                      (src / ".hidden").native(),    (src / "node_modules").native()};
  Json r = ok("import_paths", {{"dest", ""}, {"sources", sources}});
  // Lists the top-level results in source order, a folder as one entry. The file given twice comes
  // in twice.
  EXPECT_EQ(r["imported"], Json::array({"a.md", "b.md", "notes.txt", "Notes 2", "a 2.md"}));
  // Four single files and the three inside Notes.
  EXPECT_EQ(r["files"], 7);
  // missing, .hidden, node_modules, and inside Notes: .git and the link.
  EXPECT_EQ(r["skipped"], 5);
  // a.md and a.markdown side by side: one keeps the name, the other is "a 2.md".
  EXPECT_EQ(test::read_file(root / "Notes 2/a.md") + test::read_file(root / "Notes 2/a 2.md") == "12" ||
                test::read_file(root / "Notes 2/a.md") + test::read_file(root / "Notes 2/a 2.md") == "21",
            true);
  EXPECT_EQ(test::read_file(root / "Notes 2/sub/c.md"), "3");
  // The text file is imported but not indexed. The order is by bytes: capitals first, and "a 2.md"
  // before "a.md".
  EXPECT_EQ(indexed(), (std::vector<std::string>{"Notes 2/a 2.md", "Notes 2/a.md", "Notes 2/sub/c.md", "a 2.md", "a.md",
                                                 "b.md"}));
  // No temporaries are left.
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos) << e.path();

  Json into = ok("import_paths", {{"dest", "/in/"}, {"sources", {(src / "b.MD").native()}}});
  EXPECT_EQ(into["imported"], Json::array({"in/b.md"}));
  // A refused target folder does not fail the command; the source is counted as skipped.
  Json bad = ok("import_paths", {{"dest", "a/../.."}, {"sources", {(src / "b.MD").native()}}});
  EXPECT_EQ(bad, (Json{{"imported", Json::array()}, {"files", 0}, {"skipped", 1}}));
  EXPECT_EQ(ok("import_paths", {{"dest", ""}, {"sources", Json::array()}}),
            (Json{{"imported", Json::array()}, {"files", 0}, {"skipped", 0}}));
}

TEST_F(ImportCommands, RefusesFolderIntoItselfAndFifos) {
  open();
  test::write_file(root / "inner/x.md", "x");
  // The target lies inside the source, so a copy could meet its own output.
  Json r = ok("import_paths", {{"dest", "inner"}, {"sources", {root.native()}}});
  EXPECT_EQ(r["skipped"], 1);
  EXPECT_EQ(r["imported"], Json::array());
  // The check also holds for a target folder that does not exist yet.
  Json r2 = ok("import_paths", {{"dest", "inner/deeper"}, {"sources", {(root / "inner").native()}}});
  EXPECT_EQ(r2["skipped"], 1);
  // Opening a pipe for reading can block until a writer appears, so it has to be recognised by its
  // type first.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  Json r3 = ok("import_paths", {{"dest", ""}, {"sources", {(t / "pipe").native()}}});
  EXPECT_EQ(r3["skipped"], 1);
}

TEST_F(ImportCommands, Export) {
  open();
  test::write_file(root / "projects/p.md", "p");
  test::write_file(root / "projects/.secret", "s");
  test::write_file(root / "top.md", "t");
  fs::create_symlink(root / "top.md", root / "projects/ln.md");
  fs::path d = t / "out";
  // For a file, dest is the full target path, and its missing parent folders are created.
  EXPECT_EQ(ok("export_path", {{"rel", "top.md"}, {"dest", (d / "deep/dir/t.md").native()}}), Json());
  EXPECT_EQ(test::read_file(d / "deep/dir/t.md"), "t");
  test::write_file(root / "top.md", "t2");
  ok("export_path", {{"rel", "top.md"}, {"dest", (d / "deep/dir/t.md").native()}});
  EXPECT_EQ(test::read_file(d / "deep/dir/t.md"), "t2");
  // For a folder, dest is the parent: the copy lands in it under the folder's own name.
  ok("export_path", {{"rel", "projects"}, {"dest", d.native()}});
  EXPECT_EQ(test::read_file(d / "projects/p.md"), "p");
  EXPECT_FALSE(fs::exists(d / "projects/.secret"));
  EXPECT_FALSE(fs::exists(d / "projects/ln.md"));
  // An empty rel means the whole vault, exported under the name of its root folder, v.
  ok("export_path", {{"rel", ""}, {"dest", d.native()}});
  EXPECT_TRUE(fs::exists(d / "v/projects/p.md"));
  EXPECT_FALSE(fs::exists(d / "v/.context"));
  EXPECT_EQ(fails("export_path", {{"rel", "nope"}, {"dest", d.native()}}), "source path does not exist");
  EXPECT_EQ(fails("export_path", {{"rel", "projects"}, {"dest", (root / "projects").native()}}),
            "refusing to export a folder into itself");
  EXPECT_EQ(fails("export_path", {{"rel", "top.md"}, {"dest", (root / "top.md").native()}}),
            "refusing to export a file onto itself");
  // The content is intact, so the refusal came before the target was opened for writing.
  EXPECT_EQ(test::read_file(root / "top.md"), "t2");
}

}  // namespace
}  // namespace desktop
