#include <gtest/gtest.h>

#include "core/dispatch.h"
#include "core/state.h"
#include "platform/known_folders.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vault/settings.h"
#include "vault/vault.h"
#include "seams/platform.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

using test::FakeShell;

// A share of an index handle that is never used, only handed out.
std::shared_ptr<index::IndexHandle> fake_index() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<index::IndexHandle>(owner, reinterpret_cast<index::IndexHandle*>(owner.get()));
}

class VaultCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    home = test::use_known_folders_under(t.path());
    app.shell = &shell;
    vault::register_commands(table);
  }
  void TearDown() override {
    test::restore_known_folders();
  }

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
    EXPECT_TRUE(a.is_error()) << name;
    return a.error;
  }
  fs::path settings_file() const { return t / "roaming/com.tovuna.roverazer/config.json"; }
  void write_settings(const vault::AppConfig& c) {
    test::write_file(settings_file(), vault::settings::format_settings(c));
  }
  vault::AppConfig stored() { return *vault::settings::parse_settings(test::read_file(settings_file())); }
  void open_vault(const fs::path& root, std::uint64_t epoch, bool with_index = true) {
    auto s = vault::session(app).lock();
    s->root = root;
    s->index = with_index ? fake_index() : nullptr;
    s->epoch = epoch;
  }

  test::TempDir t;
  fs::path home;
  App app;
  FakeShell shell;
  CommandTable table;
};

TEST_F(VaultCommands, GuardRefusalsInOrder) {
  using vault::with_open_vault;
  EXPECT_EQ(with_open_vault(app, std::nullopt).error(), "no vault is open");
  EXPECT_EQ(with_open_vault(app, 0u).error(), "no vault is open");
  EXPECT_EQ(with_open_vault(app, 5u).error(), "vault-mismatch: caller pinned vault epoch 5, but epoch 0 is open");
  open_vault(t / "v", 2, false);
  EXPECT_EQ(with_open_vault(app, 1u).error(), "vault-mismatch: caller pinned vault epoch 1, but epoch 2 is open");
  EXPECT_EQ(with_open_vault(app, 2u).error(), "index not initialized");
  open_vault(t / "v", 2, true);
  auto g = with_open_vault(app, 2u);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->root, t / "v");
  EXPECT_NE(g->index, nullptr);
  EXPECT_TRUE(with_open_vault(app, std::nullopt).ok());
}

TEST_F(VaultCommands, ContextFileCommands) {
  fs::create_directories(t / "v");
  EXPECT_EQ(fails("get_vault_config"), "no vault is open");
  open_vault(t / "v", 3);
  EXPECT_EQ(ok("get_vault_types", {{"expectedEpoch", 3}}), Json());
  EXPECT_EQ(ok("set_vault_types", {{"content", ""}, {"expectedEpoch", 3}}), Json());
  EXPECT_EQ(ok("get_vault_types"), Json(""));
  EXPECT_EQ(ok("set_vault_config", {{"content", R"({"organizationId":"o"})"}}), Json());
  EXPECT_EQ(ok("get_vault_config", {{"expectedEpoch", nullptr}}), Json(R"({"organizationId":"o"})"));
  EXPECT_EQ(ok("peek_vault_stamp", {{"path", (t / "v").native()}}),
            (Json{{"organizationId", "o"}, {"serverVaultId", nullptr}}));
  EXPECT_EQ(ok("peek_vault_stamp", {{"path", (t / "nope").native()}}), Json());

  // A pinned epoch of another opening touches no file.
  for (const char* name : {"get_vault_config", "set_vault_config", "get_vault_types", "set_vault_types"}) {
    EXPECT_EQ(fails(name, {{"content", "changed"}, {"expectedEpoch", 2}}),
              "vault-mismatch: caller pinned vault epoch 2, but epoch 3 is open")
        << name;
  }
  EXPECT_EQ(test::read_file(t / "v/.context/config.json"), R"({"organizationId":"o"})");
  EXPECT_EQ(fails("set_vault_config", {{"expectedEpoch", 3}}),
            "invalid args `content` for command `set_vault_config`: command set_vault_config missing required key "
            "content");

  // A removed `.context` is made again.
  fs::remove_all(t / "v/.context");
  EXPECT_EQ(ok("set_vault_types", {{"content", "[]"}}), Json());
  EXPECT_EQ(test::read_file(t / "v/.context/types.json"), "[]");
}

TEST_F(VaultCommands, RecentVaults) {
  fs::create_directories(t / "A");
  fs::create_directories(t / "B");
  // First start: "[]" and no file.
  EXPECT_EQ(json_dump(ok("get_recent_vaults")), "[]");
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(VaultCommands, RecentVaultsFromTheLastVault) {
  fs::create_directories(t / "A");
  vault::AppConfig c;
  c.last_vault = (t / "A").native();
  write_settings(c);
  std::string before = test::read_file(settings_file());
  EXPECT_EQ(ok("get_recent_vaults"), (Json::array({{{"path", (t / "A").native()}, {"name", "A"}, {"openedAt", 0}}})));
  EXPECT_EQ(test::read_file(settings_file()), before);
}

TEST_F(VaultCommands, RecentVaultsPruneRemoveAndClear) {
  fs::create_directories(t / "A");
  fs::create_directories(t / "B");
  vault::AppConfig c;
  c.last_vault = (t / "A").native();
  c.recent_vaults = {{(t / "gone").native(), "gone", 3}, {(t / "A").native(), "A", 2}, {(t / "B").native(), "B", 1}};
  write_settings(c);
  Json list = ok("get_recent_vaults");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["path"], (t / "A").native());
  EXPECT_EQ(list[0]["openedAt"], 2);
  EXPECT_EQ(stored().recent_vaults.size(), 2u);

  // Exact text only: another letter case or a trailing separator removes nothing, and still saves.
  fs::remove(settings_file());
  EXPECT_EQ(ok("remove_recent_vault", {{"path", (t / "b").native()}}), Json());
  EXPECT_EQ(ok("remove_recent_vault", {{"path", (t / "B").native() + "/"}}), Json());
  EXPECT_EQ(stored().recent_vaults.size(), 2u);

  EXPECT_EQ(ok("remove_recent_vault", {{"path", (t / "A").native()}}), Json());
  EXPECT_EQ(stored().last_vault, std::nullopt);
  EXPECT_EQ(stored().recent_vaults, (std::vector<vault::RecentVault>{{(t / "B").native(), "B", 1}}));

  auto change = vault::settings::update_settings(app, [&](vault::AppConfig& cfg) {
    cfg.last_vault = (t / "B").native();
    return true;
  });
  ASSERT_TRUE(change.saved.ok());
  EXPECT_EQ(ok("clear_last_vault"), Json());
  EXPECT_EQ(stored().last_vault, std::nullopt);
  EXPECT_EQ(stored().recent_vaults.size(), 1u);
}

TEST_F(VaultCommands, ServerUrl) {
  EXPECT_EQ(ok("get_server_url"), Json());
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(ok("set_server_url", {{"url", "  https://s.example  "}}), Json());
  EXPECT_EQ(ok("get_server_url"), Json("  https://s.example  "));
  EXPECT_EQ(ok("set_server_url", {{"url", " \t\xC2\xA0"}}), Json());
  EXPECT_EQ(ok("get_server_url"), Json());
  EXPECT_NE(test::read_file(settings_file()).find("\"server_url\": null"), std::string::npos);
  EXPECT_EQ(ok("set_server_url", {{"url", "x"}}), Json());
  EXPECT_EQ(ok("set_server_url"), Json());
  EXPECT_EQ(ok("get_server_url"), Json());
  EXPECT_EQ(fails("set_server_url", {{"url", 5}}),
            "invalid args `url` for command `set_server_url`: invalid type: integer `5`, expected a string");
}

TEST_F(VaultCommands, ServerUrlWithCredentialsIsRefusedAndNothingStored) {
  EXPECT_EQ(ok("set_server_url", {{"url", "https://s.example"}}), Json());
  const std::string before = test::read_file(settings_file());
  for (std::string_view url : {"https://user:secret@s.example", " http://user:secret@127.0.0.1:8787/ ",
                               "https://user@s.example", "https://:secret@s.example", "https:user:secret@s.example",
                               "user:secret@s.example:8787"}) {
    EXPECT_EQ(fails("set_server_url", {{"url", url}}), "server URL cannot contain a user name or password") << url;
    EXPECT_EQ(test::read_file(settings_file()), before) << url;
  }
  // An '@' past the host is no credential.
  EXPECT_EQ(ok("set_server_url", {{"url", "https://s.example/@team"}}), Json());
  EXPECT_EQ(ok("get_server_url"), Json("https://s.example/@team"));
}

TEST_F(VaultCommands, VaultsRootChoices) {
  const fs::path def = home / "Documents/ORLA Quill Vaults";
  EXPECT_EQ(ok("get_vaults_root"), Json(def.native()));
  EXPECT_TRUE(fs::is_directory(def));
  EXPECT_EQ(stored().vaults_root, def.native());

  struct Case {
    fs::path chosen;
    fs::path want;
  } cases[] = {
      {t / "x/Pelmar VAULTS", t / "x/Pelmar VAULTS"},
      {t / "y", t / "y/ORLA Quill Vaults"},
      {t / "y/ORLA Quill Vaults", t / "y/ORLA Quill Vaults"},
      {t / "z", t / "z/ORLA Quill Vaults"},
      {t / "z/ORLA Quill Vaults", t / "z/ORLA Quill Vaults"},  // the current root again: no nesting
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("set_vaults_root", {{"path", c.chosen.native()}}), Json(c.want.native())) << c.chosen;
    EXPECT_TRUE(fs::is_directory(c.want));
    EXPECT_EQ(stored().vaults_root, c.want.native());
  }
  EXPECT_FALSE(fs::exists(t / "z/ORLA Quill Vaults/ORLA Quill Vaults"));

  // The parent of home is refused before anything is made.
  EXPECT_EQ(fails("set_vaults_root", {{"path", t.path().native()}}),
            "ORLA Quill cannot keep vaults in a folder that contains your home folder. Choose a folder inside your "
            "home folder.");
  EXPECT_FALSE(fs::exists(t / "ORLA Quill Vaults"));
  EXPECT_EQ(fails("set_vaults_root", {{"path", ""}}),
            "ORLA Quill cannot keep vaults at the top of your disk. Choose a folder inside your home folder.");

  EXPECT_EQ(ok("reset_vaults_root"), Json(def.native()));
  EXPECT_EQ(stored().vaults_root, def.native());
}

TEST_F(VaultCommands, GetVaultsRootRepairsTheSetting) {
  const fs::path def = home / "Documents/ORLA Quill Vaults";
  struct Case {
    fs::path configured;
    fs::path want;
  } cases[] = {
      {home, home / "ORLA Quill Vaults"},
      {home / "Desktop", home / "Desktop/ORLA Quill Vaults"},
      {t.path(), def},  // contains home: dropped
      {t / "mine/V", t / "mine/V"},
  };
  for (const auto& c : cases) {
    vault::AppConfig cfg;
    cfg.vaults_root = c.configured.native();
    ASSERT_TRUE(vault::settings::save_settings(app, cfg).ok());
    EXPECT_EQ(ok("get_vaults_root"), Json(c.want.native())) << c.configured;
    EXPECT_EQ(stored().vaults_root, c.want.native()) << c.configured;
    EXPECT_TRUE(fs::is_directory(c.want));
  }
  // A valid root deleted behind our back is made again, the setting untouched.
  fs::remove_all(t / "mine/V");
  EXPECT_EQ(ok("get_vaults_root"), Json((t / "mine/V").native()));
  EXPECT_TRUE(fs::is_directory(t / "mine/V"));

  platform::KnownFolders none;
  none.roaming = t / "roaming";
  platform::set_known_folders_for_tests(none);
  EXPECT_EQ(fails("reset_vaults_root"), "Couldn't locate your home folder: HOME is not set");
}

TEST_F(VaultCommands, RootSwitchMovesTheCurrentLink) {
  fs::create_directories(t / "vault");
  // The first root ever, with a vault open: no link is made.
  open_vault(t / "vault", 1);
  ASSERT_EQ(ok("set_vaults_root", {{"path", (t / "A/ORLA Quill Vaults").native()}}).get<std::string>(),
            (t / "A/ORLA Quill Vaults").native());
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "A/ORLA Quill Vaults/current")));

  vault::link_current_vault(t / "A/ORLA Quill Vaults", t / "vault");
  ok("set_vaults_root", {{"path", (t / "B/ORLA Quill Vaults").native()}});
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "A/ORLA Quill Vaults/current")));
  EXPECT_EQ(fs::read_symlink(t / "B/ORLA Quill Vaults/current"), t / "vault");

  // A real folder named `current` in the old root stays.
  fs::create_directories(t / "B/ORLA Quill Vaults/current-real");
  fs::remove(t / "B/ORLA Quill Vaults/current");
  fs::rename(t / "B/ORLA Quill Vaults/current-real", t / "B/ORLA Quill Vaults/current");
  testing::internal::CaptureStderr();
  ok("set_vaults_root", {{"path", (t / "C/ORLA Quill Vaults").native()}});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "B/ORLA Quill Vaults/current")));
  EXPECT_EQ(fs::read_symlink(t / "C/ORLA Quill Vaults/current"), t / "vault");
  EXPECT_TRUE(fs::is_directory(t / "vault"));
}

TEST_F(VaultCommands, CurrentLink) {
  fs::create_directories(t / "root/one");
  fs::create_directories(t / "root/two");
  vault::link_current_vault(t / "root", t / "root/one");
  EXPECT_EQ(fs::read_symlink(t / "root/current"), t / "root/one");
  vault::link_current_vault(t / "root", t / "root/two");
  EXPECT_EQ(fs::read_symlink(t / "root/current"), t / "root/two");
  EXPECT_TRUE(fs::is_directory(t / "root/one"));

  // Deleting another vault leaves the link; the linked one removes it,
  // also when the link is relative.
  vault::unlink_current_vault(t / "root/one");
  EXPECT_TRUE(fs::is_symlink(t / "root/current"));
  vault::unlink_current_vault(t / "root/two/");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "root/current")));
  fs::create_directory_symlink("./two", t / "root/current");
  vault::unlink_current_vault(t / "root/two");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "root/current")));

  fs::create_directories(t / "root/current");
  testing::internal::CaptureStderr();
  vault::link_current_vault(t / "root", t / "root/one");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vault] `current` is not a symlink; leaving it in place\n");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "root/current")));
}

TEST_F(VaultCommands, PickVaultsRoot) {
  EXPECT_EQ(ok("pick_vaults_root"), Json());  // cancelled
  shell.dialogs_.answer_folder(platform::DialogLocation(t / "picked"));
  EXPECT_EQ(ok("pick_vaults_root"), Json((t / "picked/ORLA Quill Vaults").native()));
  shell.dialogs_.answer_folder(platform::DialogLocation(platform::DialogUrl{"https://example.test/x"}));
  EXPECT_EQ(fails("pick_vaults_root"), "invalid folder: URL is not a valid path");
  shell.dialogs_.answer_folder(platform::DialogLocation(platform::DialogUrl{"file://" + (t / "my%20root").native()}));
  EXPECT_EQ(ok("pick_vaults_root"), Json((t / "my root/ORLA Quill Vaults").native()));
  // Default options: no title, no start folder, no filters.
  for (const auto& a : shell.dialogs_.asked()) {
    EXPECT_EQ(a.kind, platform::ScriptedDialogs::Asked::Kind::PickFolder);
    EXPECT_FALSE(a.options.title || a.options.start_folder);
    EXPECT_TRUE(a.options.filters.empty());
  }
  EXPECT_EQ(table.find("pick_vaults_root")->exec, Exec::Blocking);
}

TEST_F(VaultCommands, ListRootDirsAndFolderExists) {
  EXPECT_EQ(ok("list_vaults_root_dirs"), Json::array());
  const fs::path r = t / "R/ORLA Quill Vaults";
  ok("set_vaults_root", {{"path", r.native()}});
  fs::create_directories(r / "Work");
  fs::create_directories(r / ".context");
  fs::create_directories(r / ".git");
  test::write_file(r / "note.md", "x");
  fs::create_directory_symlink(r / "Work", r / "link");
  EXPECT_EQ(ok("list_vaults_root_dirs"), Json::array({(r / "Work").native()}));
  fs::remove_all(r);
  EXPECT_EQ(ok("list_vaults_root_dirs"), Json::array());

  fs::create_directories(t / "d");
  test::write_file(t / "f", "x");
  fs::create_directory_symlink(t / "d", t / "dl");
  fs::create_symlink(t / "f", t / "fl");
  fs::create_symlink(t / "nowhere", t / "broken");
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"d", true}, {"dl", true}, {"f", false}, {"fl", false}, {"broken", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(ok("folder_exists", {{"path", (t / c.name).native()}}), Json(c.want)) << c.name;
}

}  // namespace
}  // namespace desktop
