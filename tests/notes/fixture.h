// A temporary vault with a real index, opened in a fresh App, and the note
// commands called directly by name.
#pragma once

#include <gtest/gtest.h>

#include "support/run_command.h"
#include "dispatch.h"
#include "index.h"
#include "lib.h"
#include "platform/known_folders.h"
#include "platform/shell.h"
#include "settings.h"
#include "support/temp_dir.h"

namespace desktop::test {

namespace fs = std::filesystem;

class FakeShell final : public platform::Shell {
 public:
  void emit(std::string_view, const Json&) override {}
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }
  void withdraw_vault_scope(const fs::path& folder) override { withdrawn.push_back(folder); }
  platform::ScriptedDialogs dialogs_;
  std::vector<fs::path> withdrawn;
};

class NotesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home = t / "home";
    fs::create_directories(home);
    platform::KnownFolders k;
    k.home = home;
    k.roaming = t / "roaming";
    k.local = t / "local";
    platform::set_known_folders_for_tests(k);
    settings::reset_settings_path_for_tests();
    root = t / "v";
    fs::create_directories(root);
    app.shell = &shell;
    register_note_commands(table);
  }
  void TearDown() override {
    {
      auto s = app.state.vault.lock();
      s->index.reset();
      s->watcher.reset();
    }
    platform::set_known_folders_for_tests(platform::known_folders_from_env());
    settings::reset_settings_path_for_tests();
  }

  void open(std::uint64_t epoch = 1, bool with_index = true) {
    std::shared_ptr<index::IndexHandle> h;
    if (with_index) {
      auto db = index::open_index(root);
      ASSERT_TRUE(db.ok()) << db.error();
      h = index::make_index_handle(std::move(*db));
    }
    auto s = app.state.vault.lock();
    s->root = root;
    s->index = h;
    s->epoch = epoch;
  }
  std::shared_ptr<index::IndexHandle> handle() { return app.state.vault.lock()->index; }

  Answer call(const std::string& name, Json args = Json::object()) {
    return test::run_command(app, table, name, std::move(args));
  }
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

  TempDir t;
  fs::path home, root;
  App app;
  FakeShell shell;
  CommandTable table;
};

}  // namespace desktop::test
