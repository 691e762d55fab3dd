// Hostile paths through the real dispatcher on a temporary vault: links on
// every segment, NUL, the vault's own `.context`, devices and FIFOs, and the
// read cap at its limit and one over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "app/lib.h"
#include "core/state.h"
#include "docstate/binary_files.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Records events, so a test can wait for `index-ready`.
class RecordingShell final : public platform::Shell {
 public:
  // Events are kept and never cleared, so a wait that starts after the event was sent still finds
  // it. The lock lets a thread other than the waiting one deliver the event; the payload is
  // dropped because no test reads it.
  void emit(std::string_view event, const Json&) override {
    std::lock_guard l(mu);
    events.emplace_back(event);
    cv.notify_all();
  }
  // Runs the function at once on the calling thread, since the tests have no main loop to hand it
  // to.
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }
  void wait_for(std::string_view event) {
    // The predicate looks through the whole history, not just the latest event. There is no
    // timeout, so an event that never comes blocks the test instead of failing it.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  platform::ScriptedDialogs dialogs_;
};

// Every entry below `dir` with its kind and size: what a write outside the
// vault would change.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes a link itself and not its target, so a link that appeared in the tree would
    // show up as a new entry with its own size.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Keys are relative to dir. For the fixture's outside folder the result is {"secret.txt": "6",
    // "sub": "dir"}, and two snapshots compare equal only if names, kinds and sizes all match.
    out[fs::relative(it->path(), dir).string()] =
        S_ISDIR(st.st_mode) ? "dir" : std::to_string(static_cast<long long>(st.st_size));
  }
  return out;
}

// Builds the binary form of a payload: a 4-byte length, the JSON header of that length, then the
// raw bytes. The header {"relPath":"attachments/x.png"} has 31 characters, so with the payload "x"
// the frame is 4 + 31 + 1 = 36 bytes.
Bytes binary_frame(const Json& meta, std::string_view payload) {
  std::string m = meta.dump();
  // Sized once and copied into: GCC 12 takes an insert after the 4-byte
  // length for a write past the end (-Warray-bounds).
  Bytes out(4 + m.size() + payload.size());
  // The length goes lowest byte first: 31 becomes 1F 00 00 00, and 300 would become 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(m.size() >> (8 * i));
  // The inner copy returns the position just past the header, which is where the outer one puts
  // the payload.
  std::copy(payload.begin(), payload.end(), std::copy(m.begin(), m.end(), out.begin() + 4));
  return out;
}

// Opens a small vault with links leading out of it to a sibling folder, and sends commands through
// dispatch_command as a front end would. Tests compare the exact refusal text and then look at the
// disk, because a refusal alone does not prove that nothing was touched.
class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the vault is opened, so that known folders looked up from then on lie under the
    // temporary directory. TearDown puts them back.
    test::use_known_folders_under(t.path());
    root = t / "vault";
    outside = t / "outside";
    t.write("vault/a.md", "# A\n");
    t.write("vault/inner/b.md", "# B\n");
    t.write("outside/secret.txt", "secret");
    fs::create_directories(outside / "sub");
    // The three links differ in place and kind: a folder link at the top level, one a level down,
    // and a link to a file. Paths in the tests can thus meet a link as the first, a middle or the
    // last segment.
    fs::create_symlink(outside, root / "outlink");
    fs::create_symlink(outside, root / "inner" / "deeplink");
    fs::create_symlink(outside / "secret.txt", root / "linked.md");
    // Must be set before open_vault, because the wait at the end of SetUp depends on an event that
    // arrives through this shell.
    app.shell = &shell;
    table = build_command_table();
    Answer opened = call("open_vault", Json{{"path", root.string()}});
    ASSERT_FALSE(opened.is_error()) << opened.error;
    // The answer to open_vault does not mean that indexing is over. Waiting here lets a test take
    // hashes and snapshots without the first indexing still under way.
    shell.wait_for("index-ready");
  }
  void TearDown() override {
    {
      // Members are destroyed in reverse order, so shell goes before app. Letting go of the
      // watcher and the index here does it while the shell and the temporary directory still
      // exist. The block ends the session lock before the folders are restored.
      auto s = vault::session(app).lock();
      s->watcher.reset();
      s->index.reset();
    }
    test::restore_known_folders();
  }

  // One call through the dispatcher, waited for.
  Answer call(const std::string& name, Payload payload) {
    // The resolve callback refers to these locals, so this method may not return before the
    // callback has run; the wait below sees to that.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
    Invocation inv;
    inv.command = name;
    inv.payload = std::move(payload);
    inv.resolve = [&](Answer a) {
      // Notifying under the lock keeps the waiter from returning, and so destroying cv, before
      // notify_all is done.
      std::lock_guard l(mu);
      answer = std::move(a);
      cv.notify_all();
    };
    EXPECT_TRUE(dispatch_command(app, table, std::move(inv))) << name;
    std::unique_lock l(mu);
    // The predicate also covers a command that answers inside dispatch_command, before this wait
    // begins.
    cv.wait(l, [&] { return answer.has_value(); });
    return std::move(*answer);
  }

  test::TempDir t;
  fs::path root, outside;
  App app;
  RecordingShell shell;
  CommandTable table;
};

// One call that must fail, with its full error text. The arguments are either JSON or a binary
// frame, as Payload can hold both.
struct Refusal {
  std::string command;
  Payload args;
  std::string error;
};

// A call that succeeds ends the loop, since its effect could disturb the cases after it; a wrong
// text is noted and the loop goes on. ASSERT_TRUE leaves just this function, so the calling test
// still makes its own checks on the disk.
void expect_refusals(const std::vector<Refusal>& cases, const std::function<Answer(const std::string&, Payload)>& call) {
  for (const auto& c : cases) {
    Answer a = call(c.command, c.args);
    const std::string shown = std::holds_alternative<Json>(c.args) ? std::get<Json>(c.args).dump() : "frame";
    ASSERT_TRUE(a.is_error()) << c.command << " " << shown << " answered " << a.json.dump();
    EXPECT_EQ(a.error, c.error) << c.command << " " << shown;
  }
}

// Sends writes, moves and removals along paths that cross a link, then shows that the folder
// behind the links is unchanged.
TEST_F(Hardening, NoWriteOrMoveGoesThroughALink) {
  // The argument is the path the message must name, which is the joined one: parent "outlink" and
  // name "n" give "outlink/n.md", so the note's extension is already added when the link is
  // refused.
  auto link = [](std::string_view rel) { return vault::link_refusal(rel); };
  const auto before = snapshot(outside);
  // Moving onto "outlink" itself has a different text, because the link already occupies that
  // name. Moving the link away is refused as a link, although delete_file may remove one.
  std::vector<Refusal> cases = {
      {"rename_path", Json{{"from", "a.md"}, {"to", "outlink/moved.md"}}, link("outlink/moved.md")},
      {"rename_path", Json{{"from", "outlink/secret.txt"}, {"to", "pulled.txt"}}, link("outlink/secret.txt")},
      {"rename_path", Json{{"from", "a.md"}, {"to", "inner/deeplink/moved.md"}}, link("inner/deeplink/moved.md")},
      {"rename_path", Json{{"from", "inner/deeplink/secret.txt"}, {"to", "p.txt"}}, link("inner/deeplink/secret.txt")},
      {"rename_path", Json{{"from", "a.md"}, {"to", "outlink"}}, "destination already exists"},
      {"rename_path", Json{{"from", "outlink"}, {"to", "inner/moved"}}, link("outlink")},
      {"create_folder", Json{{"parent", "outlink"}, {"name", "made"}}, link("outlink/made")},
      {"create_folder", Json{{"parent", "inner/deeplink"}, {"name", "made"}}, link("inner/deeplink/made")},
      {"create_folder", Json{{"parent", ""}, {"name", "outlink/made"}}, link("outlink/made")},
      {"ensure_folder", Json{{"path", "outlink/made"}}, link("outlink/made")},
      {"ensure_folder", Json{{"path", "inner/deeplink/made/deeper"}}, link("inner/deeplink/made/deeper")},
      {"ensure_folder", Json{{"path", "outlink"}}, link("outlink")},
      {"create_note", Json{{"parent", "outlink"}, {"name", "n"}}, link("outlink/n.md")},
      {"write_note", Json{{"path", "outlink/n.md"}, {"content", "x"}}, link("outlink/n.md")},
      {"write_note", Json{{"path", "linked.md"}, {"content", "x"}}, link("linked.md")},
      {"write_note_if_missing", Json{{"path", "inner/deeplink/n.md"}, {"content", "x"}}, link("inner/deeplink/n.md")},
      {"trash_note", Json{{"path", "outlink/secret.txt"}, {"stamp", "s1"}}, link("outlink/secret.txt")},
      {"delete_file", Json{{"path", "outlink/secret.txt"}}, link("outlink/secret.txt")},
      {"delete_path", Json{{"path", "inner/deeplink/sub"}}, link("inner/deeplink/sub")},
  };
  // Made here and not in SetUp, because another test of this fixture needs a real attachments
  // folder at the same place.
  fs::create_symlink(outside, root / "attachments");
  cases.push_back({"write_binary_file", binary_frame({{"relPath", "attachments/x.png"}}, "x"),
                   link("attachments/x.png")});
  expect_refusals(cases, [&](const std::string& n, Payload p) { return call(n, std::move(p)); });

  // An import into a linked folder skips every source.
  t.write("elsewhere/in.md", "# In\n");
  // An import does not fail as a whole: it answers normally and counts what it left out. The
  // source is an ordinary file, so the skip comes from the linked destination.
  Answer imported =
      call("import_paths", Json{{"dest", "outlink"}, {"sources", Json::array({(t / "elsewhere/in.md").string()})}});
  ASSERT_FALSE(imported.is_error()) << imported.error;
  EXPECT_EQ(imported.json.dump(), R"({"imported":[],"files":0,"skipped":1})");

  // One comparison covers the refused commands and the import together, as the first snapshot was
  // taken before them.
  EXPECT_EQ(snapshot(outside), before);
  // This note was the source of several refused renames, so its presence shows that a refusal
  // leaves the source in place.
  EXPECT_TRUE(fs::exists(root / "a.md"));
  // The last segment of a removal may be a link: it goes, its target stays.
  Answer removed = call("delete_file", Json{{"path", "linked.md"}});
  EXPECT_FALSE(removed.is_error()) << removed.error;
  // symlink_status looks at the link itself. A plain exists would follow it and answer for the
  // target, which is meant to stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked.md")));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

TEST_F(Hardening, NulInAPathIsRefusedByEveryCommand) {
  // The explicit length keeps what follows the NUL; built from a plain C string, the value would
  // end at "nul".
  const std::string nul("nul\0tail.md", 12);
  const std::string refused(vault::kNulInPath);
  std::vector<Refusal> cases = {
      {"write_note", Json{{"path", nul}, {"content", "x"}}, refused},
      {"write_note_if_missing", Json{{"path", nul}, {"content", "x"}}, refused},
      {"read_note", Json{{"path", nul}}, refused},
      {"note_exists", Json{{"path", nul}}, refused},
      {"create_note", Json{{"parent", std::string("p\0q", 3)}, {"name", "n"}}, refused},
      {"rename_path", Json{{"from", "a.md"}, {"to", nul}}, refused},
      {"rename_path", Json{{"from", nul}, {"to", "c.md"}}, refused},
      {"delete_file", Json{{"path", nul}}, refused},
      {"delete_path", Json{{"path", nul}}, refused},
      // Its ignored-name test comes first: a NUL makes a name no portable name.
      {"ensure_folder", Json{{"path", nul}}, "refusing to create a folder in an ignored dir"},
      {"create_folder", Json{{"parent", ""}, {"name", nul}}, refused},
      {"trash_note", Json{{"path", nul}, {"stamp", "s1"}}, refused},
      {"binary_exists", Json{{"relPath", nul}}, refused},
      {"file_stat", Json{{"relPath", nul}}, refused},
      {"read_binary_file", Json{{"relPath", nul}}, refused},
  };
  expect_refusals(cases, [&](const std::string& n, Payload p) { return call(n, std::move(p)); });
  // A path handed on to a C call would be cut at its NUL, so a missed refusal could leave a file
  // or folder named "nul" or "p".
  for (const char* cut : {"nul", "p"}) EXPECT_FALSE(fs::exists(fs::symlink_status(root / cut))) << cut;
}

TEST_F(Hardening, NoteAndFileCommandsLeaveTheAppsOwnFilesAlone) {
  const fs::path index = root / ".context" / "index.sqlite";
  // Reads the file anew at each call, so the two uses compare the index before and after the
  // refused commands.
  auto sha = [&] { return *vault::note_files::read_with_sha256(index); };
  const std::string index_before = sha();
  // Only the verb varies between commands. The existence and stat queries share "read" with the
  // commands that return content.
  auto inside = [](std::string_view verb) { return fmt::format("refusing to {} inside the vault's .context folder", verb); };
  // Another letter case, a leading "./" and a backslash as separator must all count as the same
  // folder. ensure_folder and delete_file word their refusal differently, as they turn the path
  // down for being ignored.
  std::vector<Refusal> cases = {
      {"write_note", Json{{"path", ".context/index.sqlite"}, {"content", "x"}}, inside("write")},
      {"write_note", Json{{"path", ".Context/new.md"}, {"content", "x"}}, inside("write")},
      {"write_note", Json{{"path", "./.context\\config.json"}, {"content", "{}"}}, inside("write")},
      {"write_note_if_missing", Json{{"path", ".context/new.md"}, {"content", "x"}}, inside("write")},
      {"read_note", Json{{"path", ".context/index.sqlite"}}, inside("read")},
      {"note_exists", Json{{"path", ".context/index.sqlite"}}, inside("read")},
      {"create_note", Json{{"parent", ".context"}, {"name", "n"}}, inside("create a note")},
      {"create_folder", Json{{"parent", ".context"}, {"name", "f"}}, inside("create a folder")},
      {"ensure_folder", Json{{"path", ".context/f"}}, "refusing to create a folder in an ignored dir"},
      {"rename_path", Json{{"from", "a.md"}, {"to", ".context/a.md"}}, inside("rename")},
      {"rename_path", Json{{"from", ".context/index.sqlite"}, {"to", "index.md"}}, inside("rename")},
      {"delete_file", Json{{"path", ".context/index.sqlite"}}, "refusing to delete an ignored path: .context/index.sqlite"},
      {"delete_path", Json{{"path", ".context"}}, inside("delete")},
      {"binary_exists", Json{{"relPath", ".context/index.sqlite"}}, inside("read")},
      {"file_stat", Json{{"relPath", ".context/index.sqlite"}}, inside("read")},
      {"read_binary_file", Json{{"relPath", ".context/index.sqlite"}}, inside("read")},
  };
  expect_refusals(cases, [&](const std::string& n, Payload p) { return call(n, std::move(p)); });
  EXPECT_EQ(sha(), index_before);
  EXPECT_FALSE(fs::exists(root / ".context" / "new.md"));
  // Where letter case matters, ".Context" would be a separate folder, so this checks that the
  // refused write did not create it on the way.
  EXPECT_FALSE(fs::exists(root / ".Context"));
}

TEST_F(Hardening, DevicesAndFifosAreNeverReadAsFiles) {
  // An ordinary open of a FIFO for reading waits until a writer comes. None does here, so a
  // command that opened it that way would hang.
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
  fs::create_directories(root / "attachments" / "deep");
  ASSERT_EQ(::mkfifo((root / "attachments" / "deep" / "pipe.bin").c_str(), 0600), 0);
  // Reading this device never reaches an end, and the link gives it the name of an ordinary
  // picture.
  fs::create_symlink("/dev/zero", root / "zero.png");
  t.write("vault/pic.png", "png");
  t.write("vault/attachments/a.bin", "bin");

  for (const char* rel : {"pipe.png", "zero.png", "attachments/deep/pipe.bin"}) {
    Answer a = call("read_binary_file", Json{{"relPath", rel}});
    ASSERT_TRUE(a.is_error()) << rel;
    EXPECT_EQ(a.error, "not a regular file") << rel;
  }
  Answer all = call("list_binaries", Json::object());
  ASSERT_FALSE(all.is_error()) << all.error;
  std::vector<std::string> listed;
  for (const auto& e : all.json) listed.push_back(e["relPath"].get<std::string>());
  // The comparison is exact, order included. Besides the FIFOs and the device link, it shows that
  // notes and the files behind the fixture's folder links are not listed.
  EXPECT_EQ(listed, (std::vector<std::string>{"attachments/a.bin", "pic.png"}));
  Answer attached = call("list_attachments", Json::object());
  ASSERT_FALSE(attached.is_error()) << attached.error;
  ASSERT_EQ(attached.json.size(), 1u);
  EXPECT_EQ(attached.json[0]["relPath"], "attachments/a.bin");
}

TEST_F(Hardening, ReadBinaryFileHoldsItsCap) {
  // Sparse files: no disk space, only the bytes read.
  for (auto [name, size] : {std::pair{"at.bin", docstate::binary_files::kBinaryReadCap},
                            std::pair{"over.bin", docstate::binary_files::kBinaryReadCap + 1}}) {
    // Closing the new stream leaves an empty file, which resize_file then extends to the wanted
    // size.
    std::ofstream(root / name).close();
    fs::resize_file(root / name, size);
  }
  Answer at = call("read_binary_file", Json{{"relPath", "at.bin"}});
  ASSERT_FALSE(at.is_error()) << at.error;
  // The cap is inclusive: a file of exactly that size comes back whole, in the answer's bytes and
  // not in its JSON, while one byte more is refused.
  EXPECT_EQ(at.bytes.size(), docstate::binary_files::kBinaryReadCap);
  Answer over = call("read_binary_file", Json{{"relPath", "over.bin"}});
  ASSERT_TRUE(over.is_error());
  EXPECT_EQ(over.error, "the file is larger than 100 MiB");
}

// A process id that ran once and is gone now.
long finished_pid() {
  // The child ends at once with _exit, which skips the exit handlers and buffered output inherited
  // from the test process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Waiting also reaps the child. Until then it would remain as a zombie, and its id would still
  // count as existing.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Does without the fixture, because the leftovers must be on disk before the vault is opened.
TEST(StaleTemporaries, AVaultOpeningRemovesThoseOfEndedProcesses) {
  test::TempDir t;
  test::use_known_folders_under(t.path());
  const long gone = finished_pid();
  // The number after the note's name is a process id: for process 4242 the name is
  // ".a.md.4242.3.tmp". The live name below differs in carrying this test's own id.
  const std::string stale = fmt::format(".a.md.{}.3.tmp", gone);
  const std::string live = fmt::format(".a.md.{}.0.tmp", static_cast<long>(::getpid()));
  // The cleanup must reach nested folders and also .context with its trash, which the note
  // commands refuse to enter.
  for (const char* dir : {"vault/", "vault/sub/deeper/", "vault/.context/", "vault/.context/trash/s1/"})
    t.write(std::string(dir) + stale, "half a note");
  // This process is still running, so its temporary may belong to a write in progress and has to
  // stay.
  t.write("vault/" + live, "in flight");
  t.write("vault/.a.md.tmp", "not ours");
  t.write(fmt::format("vault/node_modules/.x.js.{}.1.tmp", gone), "an ignored folder is not entered");
  t.write(fmt::format("elsewhere/.b.md.{}.1.tmp", gone), "outside");
  // A cleanup that followed this link would find a stale name in a folder outside the vault.
  fs::create_symlink(t / "elsewhere", t / "vault" / "out");

  App app;
  RecordingShell shell;
  app.shell = &shell;
  CommandTable table = build_command_table();
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  Invocation inv;
  inv.command = "open_vault";
  inv.payload = Json{{"path", (t / "vault").string()}};
  inv.resolve = [&](Answer a) {
    EXPECT_FALSE(a.is_error()) << a.error;
    std::lock_guard l(mu);
    answered = true;
    cv.notify_all();
  };
  // Stops the test if the command was not taken on, because the wait below could then last
  // forever.
  ASSERT_TRUE(dispatch_command(app, table, std::move(inv)));
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return answered; });
  }
  // The removals are checked only after this event, not straight after the answer.
  shell.wait_for("index-ready");
  for (const char* dir : {"vault/", "vault/sub/deeper/", "vault/.context/", "vault/.context/trash/s1/"})
    EXPECT_FALSE(fs::exists(t / (std::string(dir) + stale))) << dir;
  EXPECT_TRUE(fs::exists(t / ("vault/" + live)));
  EXPECT_TRUE(fs::exists(t / "vault/.a.md.tmp"));
  EXPECT_TRUE(fs::exists(t / fmt::format("vault/node_modules/.x.js.{}.1.tmp", gone)));
  EXPECT_TRUE(fs::exists(t / fmt::format("elsewhere/.b.md.{}.1.tmp", gone)));
  {
    // shell is declared after app and so destroyed first; the watcher and the index are let go
    // while it still exists.
    auto s = vault::session(app).lock();
    s->watcher.reset();
    s->index.reset();
  }
  test::restore_known_folders();
}

}  // namespace
}  // namespace desktop
