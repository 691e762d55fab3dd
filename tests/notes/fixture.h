// A temporary vault with a real index, opened in a fresh App, and the note
// commands called directly by name.
#pragma once

#include <gtest/gtest.h>

#include "core/dispatch.h"
#include "core/state.h"
#include "index/index.h"
#include "notes/notes.h"
#include "platform/known_folders.h"
#include "platform/shell.h"
#include "support/fake_shell.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vault/session.h"
#include "vault/settings.h"

namespace desktop::test {

namespace fs = std::filesystem;

// Each test has its own folder, App and command table. No vault is open after SetUp, so a test
// calls open() before it runs commands through call(), ok() or fails().
class NotesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home = use_known_folders_under(t.path());
    root = t / "v";
    fs::create_directories(root);
    app.shell = &shell;
    notes::register_commands(table);
  }
  // Index and watcher are dropped under the session lock while the temporary folder still exists.
  // The known folders are put back because that setting outlives the fixture.
  void TearDown() override {
    {
      auto s = vault::session(app).lock();
      s->index.reset();
      s->watcher.reset();
    }
    restore_known_folders();
  }

  void open(std::uint64_t epoch = 1, bool with_index = true) {
    // Stays null when no index is wanted, and handle() then returns null too.
    std::shared_ptr<index::IndexHandle> h;
    if (with_index) {
      auto db = index::open_index(root);
      ASSERT_TRUE(db.ok()) << db.error();
      h = index::make_index_handle(std::move(*db));
    }
    // Root, index and epoch change under one lock, so a command cannot see a new root with an old
    // epoch.
    auto s = vault::session(app).lock();
    s->root = root;
    s->index = h;
    s->epoch = epoch;
  }
  std::shared_ptr<index::IndexHandle> handle() { return vault::session(app).lock()->index; }

  Answer call(const std::string& name, Json args = Json::object()) {
    return test::run_command(app, table, name, std::move(args));
  }
  // EXPECT rather than ASSERT, since gtest's fatal checks cannot be used in a function that
  // returns a value; the caller goes on with whatever JSON came back.
  Json ok(const std::string& name, Json args = Json::object()) {
    Answer a = call(name, std::move(args));
    EXPECT_FALSE(a.is_error()) << name << ": " << a.error;
    return a.json;
  }
  std::string fails(const std::string& name, Json args = Json::object()) {
    Answer a = call(name, std::move(args));
    EXPECT_TRUE(a.is_error()) << name << " answered " << a.json.dump();
    return a.error;
  }
  // The note paths the index holds.
  std::vector<std::string> indexed() {
    std::vector<std::string> out;
    auto h = handle();
    auto db = h->lock();
    auto st = db->prepare("SELECT path FROM notes ORDER BY path");
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }

  // Declared first and so destroyed last, after the App that works on files in it.
  TempDir t;
  fs::path home, root;
  App app;
  FakeShell shell;
  CommandTable table;
};

}  // namespace desktop::test
