// The records the note, trash, tree and import commands answer with carry
// their members in the order the front end's types declare them.
#include "fixture.h"

namespace desktop {
namespace {

using test::NotesFixture;
using Keys = std::vector<std::string>;

// Relies on Json iterating in insertion order; a Json that sorted its members would give the same
// list for differently ordered records.
Keys keys_of(const Json& j) {
  Keys out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

using AnswerOrder = NotesFixture;

TEST_F(AnswerOrder, RecordsKeepTheirDeclaredMemberOrder) {
  open();
  test::write_file(root / "d/n.md", "n");
  test::write_file(root / "f.md", "f");
  // Lies beside the vault folder, so the import has a source from outside.
  test::write_file(t / "src/in.md", "i");
  ok("write_trash_copy", {{"path", "f.md"}, {"stamp", "s"}, {"content", "x"}});

  const Keys node{"id", "name", "path", "isDir", "children", "childrenLoaded", "modified"};
  // The folder d comes first and f.md second, which the indexes 0 and 1 below rely on.
  Json level = ok("list_children", {{"path", ""}});
  Json tree = ok("list_tree");
  // Initialisers in braces run from top to bottom, so the order of the rows matters: the trash
  // copy is listed before the trash is emptied, and f.md is deleted only after the listings above
  // were taken.
  struct Case {
    const char* what;
    Json record;
    Keys keys;
  } cases[] = {
      {"folder of a level", level[0], node},
      {"file of a level", level[1], node},
      {"tree root", tree, node},
      {"folder in the tree", tree["children"][0], node},
      {"file in a tree folder", tree["children"][0]["children"][0], node},
      {"trash copy", ok("list_trash_copies")[0], {"stamp", "relPath", "bytes", "modified"}},
      {"import result", ok("import_paths", {{"dest", ""}, {"sources", {(t / "src/in.md").native()}}}),
       {"imported", "files", "skipped"}},
      {"batch removal item", ok("delete_files_batch", {{"items", Json::array({Json{{"path", "f.md"}}})}})[0],
       {"path", "error"}},
      {"emptied trash", ok("empty_trash"), {"filesRemoved", "bytesFreed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(c.record), c.keys) << c.what;
}

}  // namespace
}  // namespace desktop
