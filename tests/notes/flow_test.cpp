/*
 * Takes one note from creation through writing, renaming, trashing and restoring to deletion, with
 * each command sent through the dispatcher and awaited before the next. The steps build on one
 * another, so their order matters. Answers are checked together with the index, which has to
 * follow the file at each move.
 */
#include "base/channel.h"
#include "fixture.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

class NoteFlow : public test::NotesFixture {
 protected:
  // Through the dispatcher, on its pools, waiting for the one answer.
  Answer dispatch(const std::string& name, Json args) {
    auto [tx, rx] = one_shot<Answer>();
    // Held by a shared pointer so that the callback capturing it stays copyable.
    auto sender = std::make_shared<OneShotSender<Answer>>(std::move(tx));
    Invocation inv;
    inv.command = name;
    inv.payload = std::move(args);
    inv.resolve = [sender](Answer a) { sender->send(std::move(a)); };
    EXPECT_TRUE(dispatch_command(app, table, std::move(inv))) << name;
    bool timed_out = false;
    // The time limit turns a command that never answers into a failed test instead of a hang.
    auto a = rx.recv_for(std::chrono::seconds(20), &timed_out);
    EXPECT_FALSE(timed_out) << name;
    return a ? std::move(*a) : Answer(Error("no answer"));
  }
  Json ok_d(const std::string& name, Json args) {
    Answer a = dispatch(name, std::move(args));
    EXPECT_FALSE(a.is_error()) << name << ": " << a.error;
    return a.json;
  }
};

TEST_F(NoteFlow, CreateWriteRenameTrashRestoreDelete) {
  open(3);
  Json e{{"expectedEpoch", 3}};
  // Takes its arguments by value and merges the epoch into that copy, so the calls below are
  // pinned to the vault opened as 3.
  auto with = [&](Json args) {
    args.update(e);
    return args;
  };
  EXPECT_EQ(ok_d("create_note", with({{"parent", "inbox"}, {"name", "Plan"}})), Json("inbox/Plan.md"));
  EXPECT_EQ(ok_d("write_note", with({{"path", "inbox/Plan.md"}, {"content", "# Plan\n[[Other]]"}})), Json("written"));
  EXPECT_EQ(ok_d("rename_path", with({{"from", "inbox/Plan.md"}, {"to", "projects/Plan.md"}})),
            Json("projects/Plan.md"));
  EXPECT_EQ(indexed(), std::vector<std::string>{"projects/Plan.md"});
  Json tree = ok_d("list_tree", e);
  // The rename leaves the emptied inbox behind, so the root has two folders and projects is the
  // second.
  ASSERT_EQ(tree["children"].size(), 2u);
  EXPECT_EQ(tree["children"][1]["children"][0]["path"], "projects/Plan.md");

  EXPECT_EQ(ok_d("trash_note", with({{"path", "projects/Plan.md"}, {"stamp", "2026-01-01_10-00"}})),
            Json(".context/trash/2026-01-01_10-00/projects/Plan.md"));
  // The copy in the trash is not indexed as a note.
  EXPECT_TRUE(indexed().empty());
  Json copies = ok_d("list_trash_copies", e);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]["relPath"], "projects/Plan.md");
  // "# Plan" is 6 bytes, the newline 1 and "[[Other]]" 9, which makes 16.
  EXPECT_EQ(copies[0]["bytes"], 16);

  // Restore: read the copy, write it back, drop the copy.
  Json text = ok_d("read_trash_copy", with({{"stamp", copies[0]["stamp"]}, {"relPath", copies[0]["relPath"]}}));
  EXPECT_EQ(ok_d("write_note", with({{"path", "projects/Plan.md"}, {"content", text}})), Json("written"));
  EXPECT_EQ(ok_d("delete_trash_copy", with({{"stamp", copies[0]["stamp"]}, {"relPath", copies[0]["relPath"]}})),
            Json());
  EXPECT_EQ(ok_d("list_trash_copies", e), Json::array());
  EXPECT_EQ(ok_d("read_note", with({{"path", "projects/Plan.md"}})), Json("# Plan\n[[Other]]"));
  EXPECT_EQ(indexed(), std::vector<std::string>{"projects/Plan.md"});

  EXPECT_EQ(ok_d("delete_path", with({{"path", "projects"}})), Json());
  EXPECT_EQ(ok_d("note_exists", with({{"path", "projects/Plan.md"}})), Json(false));
  // Deleting the folder also takes the notes below it out of the index.
  EXPECT_TRUE(indexed().empty());
  // Any epoch but the open one is refused, here 2 against 3, before the missing file matters.
  EXPECT_EQ(dispatch("read_note", {{"path", "x.md"}, {"expectedEpoch", 2}}).error,
            "vault-mismatch: caller pinned vault epoch 2, but epoch 3 is open");
  EXPECT_EQ(dispatch("read_note", Json::object()).is_error(), true);
}

}  // namespace
}  // namespace desktop
