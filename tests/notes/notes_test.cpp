/*
 * Checks the note, path, batch, dialog and identity commands, and some of the functions beneath
 * them, on real files in temporary folders. The fixture tests open a vault, run commands by name
 * and compare the answer with the files on disk and, where it matters, with the index. Two helpers
 * dump the index and rebuild it from disk, so that a write can be held to what a full rebuild
 * stores. Refusals are mostly kept in tables with their exact messages, followed where useful by a
 * check that nothing changed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "base/hash.h"
#include "fixture.h"
#include "notes/notes.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using test::NotesFixture;

using NoteCommands = NotesFixture;

TEST_F(NoteCommands, WriteStaleAndDiskBase) {
  open();
  EXPECT_EQ(ok("write_note", {{"path", "a/n.md"}, {"content", "# One"}}), Json("written"));
  EXPECT_EQ(test::read_file(root / "a/n.md"), "# One");
  EXPECT_EQ(indexed(), std::vector<std::string>{"a/n.md"});
  // A pinned identity that matches writes and records the disk base.
  Json args{{"path", "a/n.md"}, {"content", "# Two"}, {"docId", "d1"}, {"expectedSha", sha256_hex("# One")}};
  // The pin is the hash of the text the first write left on disk, so it matches and the write goes
  // ahead.
  EXPECT_EQ(ok("write_note", args), Json("written"));
  {
    // The block gives the index lock back before the next command runs.
    auto h = handle();
    auto db = h->lock();
    EXPECT_EQ(*index::read_disk_base(*db, "d1"), std::optional<std::string>(sha256_hex("# Two")));
  }
  // A stale one (also upper-case hex of the right content) changes nothing.
  std::string upper = sha256_hex("# Two");
  // Only the letters a to f change. The hash still names the same bytes, but the pin is compared
  // as text and so counts as stale.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& sha : {sha256_hex("# One"), upper}) {
    EXPECT_EQ(ok("write_note", {{"path", "a/n.md"}, {"content", "# Three"}, {"expectedSha", sha}}), Json("stale"));
    EXPECT_EQ(test::read_file(root / "a/n.md"), "# Two");
  }
}

// One row of everything indexing stores for the notes, joined.
std::string index_rows(index::IndexHandle& h) {
  // One lock covers all the queries, so the dump shows a single state of the index. Row ids are
  // left out of the text, since a rebuild may number notes differently.
  auto db = h.lock();
  std::string out;
  // In SQL, joining text with NULL gives NULL, so COALESCE puts a dash for missing frontmatter or
  // a link without a target. The LEFT JOIN keeps such links in the dump.
  for (auto sql : {"SELECT path || ' ' || title || ' ' || sha256 || ' ' || COALESCE(frontmatter, '-') FROM notes "
                   "ORDER BY path",
                   "SELECT t.name FROM note_tags nt JOIN tags t ON t.id = nt.tag_id ORDER BY t.name",
                   "SELECT l.dst_path_raw || '@' || l.position || '>' || COALESCE(d.path, '-') FROM links l "
                   "LEFT JOIN notes d ON d.id = l.dst_note_id ORDER BY l.position",
                   "SELECT body FROM notes_fts ORDER BY rowid"}) {
    auto st = db->prepare(sql);
    while (*st->step()) out += st->text(0) + "\n";
  }
  return out;
}

// The rows a rebuild from disk gives, replacing the index's own.
std::string rebuilt_rows(index::IndexHandle& h, const fs::path& root) {
  {
    // Locked in a block of its own, because index_rows below takes the same lock again.
    auto db = h.lock();
    // Cleared first, so that rows left by the write cannot pass for rebuilt ones.
    EXPECT_TRUE(db->exec("DELETE FROM notes; DELETE FROM notes_fts; DELETE FROM note_tags; DELETE FROM links"));
    EXPECT_TRUE(index::rebuild(*db, root));
  }
  return index_rows(h);
}

TEST_F(NoteCommands, WriteLeavesTheIndexAsARebuildWould) {
  open();
  auto rows = [&] { return index_rows(*handle()); };
  // Written first so that [[Other]] has a note to resolve to, while [[Gone]] has none.
  ok("write_note", {{"path", "Other.md"}, {"content", "x"}});
  // The second text has no frontmatter and other tags than the first, so tags or links left over
  // from the earlier write would show up against the rebuild.
  for (const std::string text : {"---\ntags: [a]\n---\n# One\n#b [[Other]] `[[no]]`", "# Two\n[[Other]] #c [[Gone]]"}) {
    EXPECT_EQ(ok("write_note", {{"path", "n.md"}, {"content", text}, {"docId", "d1"}}), Json("written"));
    // Taken before rebuilt_rows, which replaces the rows the write made.
    std::string after_write = rows();
    EXPECT_NE(after_write.find(sha256_hex(text)), std::string::npos) << after_write;
    EXPECT_EQ(rebuilt_rows(*handle(), root), after_write) << text;
  }
}

TEST_F(NoteCommands, LargeSavesIndexedLateEndAsTheLastTextAndCommandsWaitForThem) {
  open();
  // The filler alone reaches kLateIndexMin, so each text built on it is large enough for late
  // indexing.
  std::string filler;
  while (filler.size() < index::kLateIndexMin) filler += "plain words of a long note\n";
  auto text = [&](const std::string& tag) { return "# Big\n#" + tag + " [[Other]]\n" + filler; };
  ok("write_note", {{"path", "Other.md"}, {"content", "x"}});
  auto h = handle();
  const fs::path note = root / "n.md";
  {
    // Held here, the index lock keeps every late run waiting: the saves pile up.
    auto held = h->lock();
    // These must be answered while the test holds the index lock; a save that waited for the lock
    // would hang here.
    for (const std::string tag : {"one", "two", "three"})
      EXPECT_EQ(ok("write_note", {{"path", "n.md"}, {"content", text(tag)}, {"docId", "d1"}}), Json("written"));
    // The last save is still waiting to be indexed under this path.
    EXPECT_TRUE(index::late_index_holds(*h, note));
  }
  // A command answered after the saves sees the last of them.
  EXPECT_EQ(ok("rename_path", {{"from", "n.md"}, {"to", "m.md"}}), Json("m.md"));
  // Nothing is awaited explicitly before this dump: the rename itself has to have waited for the
  // late runs.
  std::string after = index_rows(*h);
  // index_rows joins path, title and hash with spaces, so this one search checks the new path, the
  // title from the heading and the text of the third save.
  EXPECT_NE(after.find("m.md Big " + sha256_hex(text("three"))), std::string::npos) << after.substr(0, 300);
  {
    auto db = h->lock();
    // The disk base also follows the last of the saves, not the first one to be indexed.
    EXPECT_EQ(*index::read_disk_base(*db, "d1"), std::optional<std::string>(sha256_hex(text("three"))));
  }
  // Compared inside EXPECT_TRUE so that a failure does not print the long note bodies.
  EXPECT_TRUE(rebuilt_rows(*h, root) == after);

  // A change from outside after the app's save is no longer the save's: the
  // file itself is indexed.
  {
    // Holding the lock again keeps the fourth save pending while the file changes underneath it.
    auto held = h->lock();
    EXPECT_EQ(ok("write_note", {{"path", "m.md"}, {"content", text("four")}}), Json("written"));
    EXPECT_TRUE(index::late_index_holds(*h, root / "m.md"));
    // Differs from the pending save in its tag and is longer by the added line.
    test::write_file(root / "m.md", text("outside") + "edited elsewhere\n");
    // The path is the same and the save has not been indexed, but the file no longer matches it.
    EXPECT_FALSE(index::late_index_holds(*h, root / "m.md"));
  }
  // Called after the block has released the lock; the late run needs that lock, so waiting while
  // holding it would never end.
  h->await_late();
  after = index_rows(*h);
  EXPECT_NE(after.find("outside"), std::string::npos);
  EXPECT_TRUE(rebuilt_rows(*h, root) == after);
}

TEST_F(NoteCommands, WriteErrorsTable) {
  open();
  fs::create_directories(root / "dir");
  fs::create_directories(t / "outside");
  // The link leads to a folder that exists, so a write that followed it would succeed and leave
  // x.md there, which is checked after the table.
  fs::create_symlink(t / "outside", root / "ln");
  struct Case {
    std::string path, message;
  } cases[] = {
      {"dir", "refusing to write a note over a directory"},
      {"ln/x.md", "This path is a symbolic link. ORLA Quill syncs regular files only. (ln/x.md)"},
      {"/abs.md", "absolute paths are not allowed"},
      {"a/../../x.md", "path traversal ('..') is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails("write_note", {{"path", c.path}, {"content", "x"}}), c.message) << c.path;
  EXPECT_FALSE(fs::exists(t / "outside/x.md"));
  // open() used its default epoch 1, so a pin of 7 is refused although the path is valid.
  EXPECT_EQ(fails("write_note", {{"path", "x.md"}, {"content", "x"}, {"expectedEpoch", 7}}),
            "vault-mismatch: caller pinned vault epoch 7, but epoch 1 is open");
}

TEST_F(NoteCommands, ReadExistsAndWriteIfMissing) {
  open();
  EXPECT_EQ(ok("write_note_if_missing", {{"path", "m.md"}, {"content", "first"}}), Json(true));
  // False means the note was already there, and its first text stays.
  EXPECT_EQ(ok("write_note_if_missing", {{"path", "m.md"}, {"content", "second"}}), Json(false));
  EXPECT_EQ(ok("read_note", {{"path", "m.md"}}), Json("first"));
  EXPECT_EQ(indexed(), std::vector<std::string>{"m.md"});
  // A folder is not a note, so note_exists has to answer false for it.
  fs::create_directories(root / "f");
  fs::create_directories(t / "out");
  // The file really exists behind the link, so the false answer below comes from the link and not
  // from a missing file.
  test::write_file(t / "out/o.md", "outside");
  fs::create_symlink(t / "out", root / "linked");
  EXPECT_EQ(ok("note_exists", {{"path", "m.md"}}), Json(true));
  EXPECT_EQ(ok("note_exists", {{"path", "f"}}), Json(false));
  EXPECT_EQ(ok("note_exists", {{"path", "nope.md"}}), Json(false));
  EXPECT_EQ(ok("note_exists", {{"path", "linked/o.md"}}), Json(false));
  // A path that leaves the vault is an error, unlike a missing note, which is just false.
  EXPECT_EQ(fails("note_exists", {{"path", "../x"}}), "path traversal ('..') is not allowed");
  // a link out of the vault is not read through, as it is not written through
  EXPECT_NE(fails("read_note", {{"path", "linked/o.md"}}).find("symbolic link"), std::string::npos);
  // Neither 0xff nor 0xfe can occur in UTF-8, so the read has to fail instead of returning altered
  // text.
  test::write_file(root / "bad.md", std::string("\xff\xfe", 2));
  EXPECT_NE(fails("read_note", {{"path", "bad.md"}}).find("stream did not contain valid UTF-8"), std::string::npos);
}

TEST_F(NoteCommands, CreateNoteNames) {
  open();
  // Slashes around the parent and blanks around the name are dropped, so "/projects/" with "
  // Ideas " gives projects/Ideas.md. An existing .MD is kept as typed, while .markdown still gets
  // .md added.
  struct Case {
    std::string parent, name, answer;
  } cases[] = {
      {"/projects/", "  Ideas ", "projects/Ideas.md"},
      {"", "Plan.MD", "Plan.MD"},
      {"", "notes.markdown", "notes.markdown.md"},
      {"", "Ärger", "Ärger.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("create_note", {{"parent", c.parent}, {"name", c.name}}), Json(c.answer)) << c.name;
    EXPECT_TRUE(fs::is_regular_file(root / c.answer));
  }
  // A folder can occupy a note's name too: "Taken" becomes Taken.md and is refused.
  fs::create_directories(root / "Taken.md");
  // A dangling link at the name is never written through.
  fs::create_symlink(t / "nowhere.md", root / "dangling.md");
  // The Plan.MD row depends on the table above having created that note.
  struct Refusal {
    std::string parent, name, message;
  } refusals[] = {
      {"", " \t", "name cannot be empty"},
      {"", "a/b", "name cannot contain path separators"},
      {"", "a\\b", "name cannot contain path separators"},
      {"", "Plan.MD", "a note with that name already exists"},
      {"", "Taken", "a note with that name already exists"},
      {"", "dangling", "This path is a symbolic link. ORLA Quill syncs regular files only. (dangling.md)"},
      {"..", "x", "path traversal ('..') is not allowed"},
  };
  for (const auto& r : refusals) EXPECT_EQ(fails("create_note", {{"parent", r.parent}, {"name", r.name}}), r.message);
  // Creating the note through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(t / "nowhere.md"));
  // The four notes of the first table; the refusals added none.
  EXPECT_EQ(indexed().size(), 4u);
}

TEST(NotePaths, ValidateTable) {
  std::string long_dirs;
  // Five segments of 200 bytes with their slashes make 1005. Sixteen letters and ".md" bring that
  // to 1024, the longest path allowed, and a seventeenth letter goes over. No segment comes near
  // its own limit of 255.
  for (int i = 0; i < 5; ++i) long_dirs += std::string(200, 'd') + "/";
  // Some rows differ by one detail: a segment of 255 bytes passes and 256 fails; attachments.md is
  // a note, but the folder is refused even with a capital A; the dot in release.2 belongs to the
  // folder and gives readme no extension. The bytes c2 85 are one control character, U+0085, in
  // UTF-8.
  struct Case {
    std::string path, message;  // empty: valid
  } cases[] = {
      {"notes/a.md", ""},
      {"a.MD", ""},
      {"x.tar.markdown", ""},
      {"dir/My Note.canvas", ""},
      {"attachments.md", ""},
      {long_dirs + std::string(16, 'b') + ".md", ""},  // 1024 bytes
      {long_dirs + std::string(17, 'b') + ".md", "path is empty or too long"},
      {"", "path is empty or too long"},
      {"/a.md", "absolute or backslash paths are not allowed"},
      {"a\\b.md", "absolute or backslash paths are not allowed"},
      {"a\tb.md", "path contains control characters"},
      {"a\xc2\x85z.md", "path contains control characters"},
      {"Attachments/x.md", "attachments/ is not a note path"},
      {"a//b.md", "path has an empty or traversal segment"},
      {"./a.md", "path has an empty or traversal segment"},
      {"a/../b.md", "path has an empty or traversal segment"},
      {"a/", "path has an empty or traversal segment"},
      {std::string(256, 'b') + "/a.md", "path segment is too long"},
      {std::string(255, 'b') + "/a.md", ""},
      {"node_modules/x.md", "'node_modules' is an ignored or denied directory"},
      {".hidden/x.md", "'.hidden' is an ignored or denied directory"},
      {"notes/.md", "'.md' is an ignored or denied directory"},
      {"notes/a.", "'a.' is an ignored or denied directory"},
      {"a.pdf", "not a note extension"},
      {"README", "not a note extension"},
      {"release.2/readme", "not a note extension"},
  };
  for (const auto& c : cases) {
    auto r = notes::validate_note_path(c.path);
    // error() is asked for only when the check fails, because gtest evaluates the streamed text on
    // failure alone. For the other rows, a path that wrongly passes is compared as empty text and
    // so fails.
    if (c.message.empty())
      EXPECT_TRUE(r.ok()) << c.path << ": " << r.error();
    else
      EXPECT_EQ(r.ok() ? std::string() : r.error(), c.message) << c.path;
  }
}

TEST(NotePaths, BootstrapWrites) {
  test::TempDir t;
  fs::path root = t.path();
  using O = notes::BootstrapWriteOutcome;
  test::write_file(root / "empty.md", "");
  test::write_file(root / "same.md", "abc");
  test::write_file(root / "other.md", "xyz");
  fs::create_directories(root / "dir.md");
  // An empty file counts as not yet written and is filled in.
  EXPECT_EQ(*notes::write_bootstrap_note(root, "empty.md", "abc"), O::Written);
  EXPECT_EQ(test::read_file(root / "empty.md"), "abc");
  EXPECT_EQ(*notes::write_bootstrap_note(root, "same.md", "abc"), O::Unchanged);
  // Different text already in place is reported and left as it was.
  EXPECT_EQ(*notes::write_bootstrap_note(root, "other.md", "abc"), O::Conflict);
  EXPECT_EQ(test::read_file(root / "other.md"), "xyz");
  // The missing parent folder is created on the way.
  EXPECT_EQ(*notes::write_bootstrap_note(root, "new/n.md", "abc"), O::Written);
  EXPECT_EQ(notes::write_bootstrap_note(root, "dir.md", "abc").error(), "refusing to write a note over a directory");
  // A link (with a size of its own here) is refused, never read or compared.
  test::write_file(t / "../secret-target-notes.md", "abc");
  // The root is the temporary folder itself here, so a target outside it has to lie one level up;
  // the call removes the ".." from the path.
  fs::path target = fs::weakly_canonical(t / "../secret-target-notes.md");
  // The target holds the same "abc" that is offered, so a comparison made through the link would
  // answer Unchanged instead of the refusal.
  fs::create_symlink(target, root / "link.md");
  EXPECT_EQ(notes::write_bootstrap_note(root, "link.md", "abc").error(),
            "This path is a symbolic link. ORLA Quill syncs regular files only. (link.md)");
  EXPECT_EQ(test::read_file(target), "abc");
  // Lies beside the temporary folder, not in it, and so is removed by hand.
  fs::remove(target);
}

using PathCommands = NotesFixture;

TEST_F(PathCommands, DeleteFileAndPath) {
  open();
  ok("write_note", {{"path", "notes/a.md"}, {"content", "a"}});
  ok("write_note", {{"path", "notes/sub/b.md"}, {"content", "b"}});
  ok("write_note", {{"path", "c.md"}, {"content", "c"}});
  EXPECT_EQ(fails("delete_file", {{"path", "notes"}}), "refusing to delete a directory as a file: notes");
  // None of these were created, so they are refused by name alone; an ordinary missing path, as
  // with the second deletion of c.md below, succeeds.
  for (std::string p : {".git/config", "node_modules/x.js", ".env"})
    EXPECT_EQ(fails("delete_file", {{"path", p}}), "refusing to delete an ignored path: " + p);
  EXPECT_EQ(ok("delete_file", {{"path", "c.md"}}), Json());
  EXPECT_FALSE(fs::exists(root / "c.md"));
  EXPECT_EQ(ok("delete_file", {{"path", "c.md"}}), Json());
  // Unlike delete_file, this takes a folder with all it holds, and sub/b.md leaves the index too.
  EXPECT_EQ(ok("delete_path", {{"path", "notes"}}), Json());
  EXPECT_FALSE(fs::exists(root / "notes"));
  EXPECT_TRUE(indexed().empty());
  EXPECT_EQ(ok("delete_path", {{"path", "missing"}}), Json());
  // A link given as the path goes, its target stays.
  fs::create_directories(t / "keep");
  test::write_file(t / "keep/k.md", "k");
  fs::create_symlink(t / "keep", root / "lnk");
  for (std::string cmd : {"delete_file", "delete_path"})
    EXPECT_EQ(fails(cmd, {{"path", "lnk/k.md"}}),
              "This path is a symbolic link. ORLA Quill syncs regular files only. (lnk/k.md)");
  // A link as the last part of the path is removed itself; only a path that leads on through one
  // is refused.
  EXPECT_EQ(ok("delete_path", {{"path", "lnk"}}), Json());
  EXPECT_TRUE(fs::exists(t / "keep/k.md"));
}

TEST_F(PathCommands, RootAndContextAreRefused) {
  open();
  test::write_file(root / "keep.md", "k");
  // "." and "./." name the vault folder just as the empty path does. A rename is checked at both
  // ends, so nothing can be moved into .context either.
  struct Case {
    std::string command;
    Json args;
    std::string message;
  } cases[] = {
      {"delete_path", {{"path", ""}}, "refusing to delete the vault folder itself"},
      {"delete_path", {{"path", "."}}, "refusing to delete the vault folder itself"},
      {"delete_path", {{"path", "./."}}, "refusing to delete the vault folder itself"},
      {"delete_path", {{"path", ".context"}}, "refusing to delete inside the vault's .context folder"},
      {"delete_path", {{"path", ".context/index.sqlite"}}, "refusing to delete inside the vault's .context folder"},
      {"delete_folder_if_empty", {{"path", ""}}, "refusing to touch the vault folder itself"},
      {"delete_folder_if_empty", {{"path", ".context"}}, "refusing to touch an ignored dir"},
      {"rename_path", {{"from", ""}, {"to", "x"}}, "refusing to rename the vault folder itself"},
      {"rename_path", {{"from", ".context"}, {"to", "x"}}, "refusing to rename inside the vault's .context folder"},
      {"rename_path", {{"from", "keep.md"}, {"to", ".context/trash/k.md"}},
       "refusing to rename inside the vault's .context folder"},
      {"delete_file", {{"path", ""}}, "refusing to delete a directory as a file: "},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.command, c.args), c.message) << c.command << " " << c.args.dump();
  // Deleting .context would have taken the open index with it.
  EXPECT_TRUE(fs::exists(root / ".context/index.sqlite"));
  EXPECT_TRUE(fs::exists(root / "keep.md"));
}

TEST_F(PathCommands, DeleteFolderIfEmptyClutter) {
  open();
  // Folder a holds nothing but system clutter, which is removed along with it.
  test::write_file(root / "a/Thumbs.db", "");
  test::write_file(root / "a/.DS_Store", "");
  // The name is matched with its letter case, so this file counts as content and keeps folder b.
  test::write_file(root / "b/thumbs.db", "");
  test::write_file(root / "c/n.md", "");
  test::write_file(root / "c/desktop.ini", "");
  test::write_file(root / "f.md", "");
  EXPECT_EQ(ok("delete_folder_if_empty", {{"path", "a"}}), Json(true));
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_EQ(ok("delete_folder_if_empty", {{"path", "b"}}), Json(false));
  EXPECT_TRUE(fs::exists(root / "b/thumbs.db"));
  EXPECT_EQ(ok("delete_folder_if_empty", {{"path", "c"}}), Json(false));
  // False does not mean untouched: the clutter in c is gone although the note keeps the folder.
  EXPECT_FALSE(fs::exists(root / "c/desktop.ini"));
  EXPECT_TRUE(fs::exists(root / "c/n.md"));
  // A file or a missing path is answered with false, not with an error.
  EXPECT_EQ(ok("delete_folder_if_empty", {{"path", "f.md"}}), Json(false));
  EXPECT_EQ(ok("delete_folder_if_empty", {{"path", "zzz"}}), Json(false));
}

TEST_F(PathCommands, RenameNeverReplaces) {
  open();
  ok("write_note", {{"path", "a.md"}, {"content", "a"}});
  ok("write_note", {{"path", "b.md"}, {"content", "b"}});
  EXPECT_EQ(fails("rename_path", {{"from", "a.md"}, {"to", "b.md"}}), "destination already exists");
  EXPECT_EQ(fails("rename_path", {{"from", "zz.md"}, {"to", "y.md"}}), "source path does not exist");
  // A dangling link at the destination is replaced by nothing either.
  fs::create_symlink(t / "gone", root / "dl.md");
  // An existence test that follows links would report this name as free, so the link itself has to
  // be noticed.
  EXPECT_EQ(fails("rename_path", {{"from", "a.md"}, {"to", "dl.md"}}), "destination already exists");
  EXPECT_EQ(test::read_file(root / "a.md"), "a");
  // The missing folders of the destination are created.
  EXPECT_EQ(ok("rename_path", {{"from", "a.md"}, {"to", "archive/2024/a.md"}}), Json("archive/2024/a.md"));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"archive/2024/a.md", "b.md"}));
  EXPECT_EQ(ok("rename_path", {{"from", "archive"}, {"to", "old"}}), Json("old"));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"b.md", "old/2024/a.md"}));
}

TEST_F(PathCommands, EnsureAndCreateFolder) {
  open();
  // True means the folder was made by this call, false that it was already there.
  EXPECT_EQ(ok("ensure_folder", {{"path", "a/b/c"}}), Json(true));
  EXPECT_EQ(ok("ensure_folder", {{"path", "a/b/c"}}), Json(false));
  test::write_file(root / "file", "");
  // A regular file stands where a folder is needed, so the operating system's own error is passed
  // on.
  EXPECT_NE(fails("ensure_folder", {{"path", "file/x"}}).find("(os error"), std::string::npos);
  EXPECT_EQ(fails("ensure_folder", {{"path", "node_modules/x"}}), "refusing to create a folder in an ignored dir");
  EXPECT_EQ(ok("create_folder", {{"parent", "/Projects/"}, {"name", "New"}}), Json("Projects/New"));
  EXPECT_EQ(ok("create_folder", {{"parent", ""}, {"name", "Top"}}), Json("Top"));
  // With an empty name the path is the parent itself, which already exists.
  EXPECT_EQ(fails("create_folder", {{"parent", "Projects"}, {"name", ""}}), "a folder with that name already exists");
  EXPECT_EQ(fails("create_folder", {{"parent", ""}, {"name", ""}}), "a folder with that name already exists");
  EXPECT_EQ(fails("create_folder", {{"parent", ""}, {"name", "file"}}), "a folder with that name already exists");
  // With the vault folder gone, both commands must report that and not quietly create the vault
  // again.
  fs::remove_all(root);
  EXPECT_EQ(fails("ensure_folder", {{"path", "x"}}), notes::kVaultMissing);
  EXPECT_EQ(fails("create_folder", {{"parent", ""}, {"name", "x"}}), notes::kVaultMissing);
}

TEST_F(PathCommands, BatchRemoval) {
  open();
  ok("write_note", {{"path", "a.md"}, {"content", "a"}, {"docId", "da"}});
  ok("write_note", {{"path", "b.md"}, {"content", "b"}});
  fs::create_directories(root / "dir");
  // Each item succeeds or fails alone: the second a.md finds its file already gone, which is no
  // error, and b.md is still removed after two refusals. A null docId and an unknown member are
  // accepted.
  Json items = Json::array({Json{{"path", "a.md"}, {"docId", "da"}}, Json{{"path", "a.md"}}, Json{{"path", "dir"}},
                            Json{{"path", "../x"}}, Json{{"path", "gone.md"}, {"docId", nullptr}},
                            Json{{"path", "b.md"}, {"extra", 1}}});
  Json out = ok("delete_files_batch", {{"items", items}});
  // The results keep the order of the items, repeated paths included.
  Json want = Json::array({Json{{"path", "a.md"}, {"error", nullptr}}, Json{{"path", "a.md"}, {"error", nullptr}},
                           Json{{"path", "dir"}, {"error", "refusing to delete a directory as a file: dir"}},
                           Json{{"path", "../x"}, {"error", "path traversal ('..') is not allowed"}},
                           Json{{"path", "gone.md"}, {"error", nullptr}}, Json{{"path", "b.md"}, {"error", nullptr}}});
  EXPECT_EQ(out, want);
  EXPECT_TRUE(indexed().empty());
  {
    auto h = handle();
    auto db = h->lock();
    // The outer result is a successful read and the inner optional is empty: the removal dropped
    // the disk base recorded for "da".
    EXPECT_EQ(*index::read_disk_base(*db, "da"), std::nullopt);
  }
  EXPECT_EQ(ok("delete_files_batch", {{"items", Json::array()}}), Json::array());
  Json many = Json::array();
  // Exactly 64 items are still accepted, and all but n0.md are missing files.
  for (int i = 0; i < 64; ++i) many.push_back(Json{{"path", "n" + std::to_string(i) + ".md"}});
  test::write_file(root / "n0.md", "");
  EXPECT_EQ(ok("delete_files_batch", {{"items", many}}).size(), 64u);
  EXPECT_FALSE(fs::exists(root / "n0.md"));
  test::write_file(root / "n0.md", "");
  // The 65th item. The size is checked before any removal, so the n0.md written again just above
  // survives.
  many.push_back(Json{{"path", "n64.md"}});
  EXPECT_EQ(fails("delete_files_batch", {{"items", many}}), "inbound removal batch exceeds 64 files");
  EXPECT_TRUE(fs::exists(root / "n0.md"));
}

TEST(OutsideFiles, ReadExternalFile) {
  test::TempDir t;
  test::write_file(t / "empty", "");
  // The length is given because the literal starts with a NUL and would otherwise make an empty
  // string.
  std::string bin("\0\x01\xff", 3);
  test::write_file(t / "bin", bin);
  EXPECT_EQ(*notes::read_external_file(t / "empty"), "");
  EXPECT_EQ(*notes::read_external_file(t / "bin"), bin);
  EXPECT_EQ(notes::read_external_file(t / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(notes::read_external_file(t.path()).error(), "Is a directory (os error 21)");
  // Opening a FIFO to read normally blocks until a writer comes, so it has to be refused by its
  // type.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(notes::read_external_file(t / "fifo").error(), "not a regular file");
  test::write_file(t / "big", std::string(11, 'x'));
  // The limit is inclusive: 11 bytes fail against 10 and pass against 11. The message gives the
  // limit in whole MiB, so 10 bytes show as 0.
  EXPECT_EQ(notes::read_external_file(t / "big", 10).error(), "the file is larger than 0 MiB");
  EXPECT_EQ(notes::read_external_file(t / "big", 11)->size(), 11u);
}

using DialogCommands = NotesFixture;

TEST_F(DialogCommands, AnswersAndCancels) {
  using platform::DialogUrl;
  // No answer has been set, so the dialog counts as cancelled, which is a null answer and not an
  // error.
  EXPECT_EQ(ok("save_file", {{"defaultName", "Export.md"}}), Json());
  EXPECT_EQ(shell.dialogs_.asked().back().options.file_name, std::optional<std::string>("Export.md"));
  shell.dialogs_.answer_save(platform::DialogLocation(fs::path("/x/Export.md")));
  EXPECT_EQ(ok("save_file", {{"defaultName", "Export.md"}}), Json("/x/Export.md"));
  shell.dialogs_.answer_save(platform::DialogLocation(DialogUrl{"https://h/x"}));
  EXPECT_EQ(fails("save_file", {{"defaultName", ""}}), "invalid path: URL is not a valid path");
  EXPECT_EQ(ok("pick_files"), Json());
  // In a choice of several files, a location that is no local path is left out and the rest keep
  // their order; the file URL is decoded, so %20 becomes a space.
  shell.dialogs_.answer_files(std::vector<platform::DialogLocation>{
      fs::path("/b"), DialogUrl{"ftp://x"}, DialogUrl{"file:///a%20b"}});
  EXPECT_EQ(ok("pick_files"), Json::array({"/b", "/a b"}));
  EXPECT_EQ(ok("pick_folder"), Json());
  // Here the same kind of location is an error, as the only choice cannot be left out.
  shell.dialogs_.answer_folder(platform::DialogLocation(DialogUrl{"x"}));
  EXPECT_EQ(fails("pick_folder"), "invalid folder: URL is not a valid path");
  test::write_file(t / "ext", "bytes");
  // Uses call() because the content comes back as raw bytes, and ok() returns only the JSON.
  Answer a = call("read_external_file", {{"path", (t / "ext").native()}});
  ASSERT_EQ(a.kind, Answer::Kind::Bytes);
  EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.end()), "bytes");
  EXPECT_EQ(fails("read_external_file", {{"path", (t / "nope").native()}}),
            "read external file failed: No such file or directory (os error 2)");
}

TEST_F(NoteCommands, RebindNoteId) {
  open();
  ok("write_note", {{"path", "a.md"}, {"content", "a"}});
  ok("write_note", {{"path", "b.md"}, {"content", "b"}});
  std::string b_id;
  {
    auto h = handle();
    auto db = h->lock();
    // The first star unwraps the result and the second the optional id, which is present because
    // b.md was just indexed.
    b_id = **index::note_id_at_path(*db, "b.md");
  }
  EXPECT_EQ(ok("rebind_note_id", {{"path", "a.md"}, {"docId", "doc-1"}}), Json(true));
  // Binding the same id again still answers true, so a repeated call does no harm.
  EXPECT_EQ(ok("rebind_note_id", {{"path", "a.md"}, {"docId", "doc-1"}}), Json(true));
  // The path must match the indexed one exactly: another letter case or a leading slash finds no
  // note.
  EXPECT_EQ(ok("rebind_note_id", {{"path", "A.md"}, {"docId", "doc-2"}}), Json(false));
  EXPECT_EQ(ok("rebind_note_id", {{"path", "/a.md"}, {"docId", "doc-2"}}), Json(false));
  // This id already belongs to b.md, and two notes cannot share one.
  EXPECT_EQ(ok("rebind_note_id", {{"path", "a.md"}, {"docId", b_id}}), Json(false));
  // Zero is a real pin, not a way of leaving the epoch out.
  EXPECT_EQ(fails("rebind_note_id", {{"path", "a.md"}, {"docId", "x"}, {"expectedEpoch", 0}}),
            "vault-mismatch: caller pinned vault epoch 0, but epoch 1 is open");
}

}  // namespace
}  // namespace desktop
