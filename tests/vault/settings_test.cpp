/*
 * Tests how application settings are parsed, written, cached and placed on disk. The fixture
 * points the known folders into a temporary directory and clears the process-wide settings path,
 * so a test begins with nothing on disk and a new App state. Tests put a file or an obstacle in
 * place, load or save through the state, and then check the returned value, the "[config]" log
 * lines and the bytes on disk. Order matters within a test: the first load fills the cache, and
 * the first use of the path fixes the folder until it is reset. The closing test covers only how
 * temporaries are named.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/state.h"
#include "platform/known_folders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vault/note_files.h"
#include "vault/settings.h"
#include "seams/platform.h"
#include "seams/vault.h"

namespace desktop::vault::settings {
namespace {

namespace fs = std::filesystem;

// Golden files are compared byte for byte, so key order, spacing and escapes are part of the
// expected result.
std::string golden(const char* name) { return test::read_file(fs::path(VAULT_GOLDEN_DIR) / name); }

// Holds values that need care when written: quotes, backslashes, non-ASCII letters and control
// characters. Several tests compare its output with full.json, so a change here needs the same
// change in that file.
AppConfig full_record() {
  AppConfig c;
  c.last_vault = "/home/u/Vaults/Work \"A\"";
  c.recent_vaults.push_back({"/home/u/Vaults/Work \"A\"", "Work \"A\"", 1734200000000ull});
  // 18446744073709551615 is the largest unsigned 64-bit value. A double cannot hold it exactly, so
  // a detour through floating point would show in the golden text or when the record is read back.
  c.recent_vaults.push_back({"C:\\Users\\u\\Notes", "Grüße/\t\x01\x1f\x7f", 18446744073709551615ull});
  c.server_url = "https://example.test/ws?a=1&b=2";
  c.vaults_root = "/home/u/Vaults";
  return c;
}

// Fresh known folders and a fresh settings path for each test.
class Settings : public ::testing::Test {
 protected:
  // Only names the two folders and creates neither, so the code under test has to make them
  // itself.
  void SetUp() override { use(t / "roaming", t / "local"); }
  // The known folders and the settings path belong to the process, not to the fixture. Without
  // this, later tests would still be pointed at this test's directory.
  void TearDown() override {
    platform::set_known_folders_for_tests(platform::known_folders_from_env());
    reset_settings_path_for_tests();
  }
  // The reset is needed because a chosen settings path sticks: without it the new folders would
  // have no effect once a path had been worked out.
  void use(const fs::path& roaming, const fs::path& local) {
    platform::KnownFolders k;
    k.home = t / "home";
    k.roaming = roaming;
    k.local = local;
    platform::set_known_folders_for_tests(k);
    reset_settings_path_for_tests();
  }
  // Spelled out by hand instead of asked from settings_path(), so that a wrong location fails the
  // tests.
  fs::path roaming_file() const { return t / "roaming/com.tovuna.roverazer/config.json"; }
  // Filters by prefix so that records from other parts of the program cannot upset the counts and
  // positions the tests rely on.
  std::vector<std::string> config_lines(test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs->records())
      if (r.message.starts_with("[config] ")) out.push_back(r.message);
    return out;
  }

  test::TempDir t;
  // Carries the settings cache. GoogleTest builds a new fixture object for each test, so no cached
  // value passes from one to the next.
  App state;
};

// Known keys are strict and unknown ones are skipped. A known key with a wrong type or given twice
// fails the parse, while "x" may repeat. workspace_root and vaults_root fill the same field, so
// both together are refused in either order. Keys are case-sensitive, which makes "Vaults_Root"
// merely unknown. For openedAt, 18446744073709551615 passes and one more overflows.
TEST_F(Settings, ReaderTable) {
  struct Case {
    std::string text;
    bool ok;
    // A row that leaves this out still checks something: when the text is accepted, the field must
    // be empty, as for null or for the misspelled "Vaults_Root".
    std::optional<std::string> vaults_root = std::nullopt;
  } cases[] = {
      {"{}", true},
      {" \t\r\n{ } \n", true},
      {R"({"workspace_root":"/w"})", true, "/w"},
      {R"({"vaults_root":"/v","zzz":{"a":{"b":[1,{"c":null}]}}})", true, "/v"},
      {R"({"vaults_root":null})", true},
      {R"({"x":1,"x":2})", true},
      {R"({"x":{"d":1,"d":2}})", true},
      {R"({"recent_vaults":[{"path":"p","name":"n","openedAt":18446744073709551615,"extra":{}}]})", true},
      {R"({"vaults_root":"/a","workspace_root":"/b"})", false},
      {R"({"workspace_root":"/b","vaults_root":"/a"})", false},
      {R"({"last_vault":"a","last_vault":"b"})", false},
      {R"({"recent_vaults":[{"path":"p","name":"n"}]})", false},
      {R"({"recent_vaults":[{"path":"p","path":"q","name":"n","openedAt":1}]})", false},
      {R"({"recent_vaults":null})", false},
      {R"({"recent_vaults":{}})", false},
      {R"({"recent_vaults":[{"path":"p","name":"n","openedAt":-1}]})", false},
      {R"({"recent_vaults":[{"path":"p","name":"n","openedAt":1.5}]})", false},
      {R"({"recent_vaults":[{"path":"p","name":"n","openedAt":"1"}]})", false},
      {R"({"recent_vaults":[{"path":"p","name":"n","openedAt":18446744073709551616}]})", false},
      {R"({"recent_vaults":[5]})", false},
      {R"({"server_url":5})", false},
      {R"({"last_vault":true})", false},
      {R"({"Vaults_Root":"/x"})", true},
      {R"({"last_vault":null,})", false},
      {R"({} x)", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {"null", false},
      {"[]", false},
      {"5", false},
      {"\"x\"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.text);
    // Has to be an ASSERT: after a mismatch the next line could read the value of a parse that
    // failed.
    ASSERT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : " -> " + r.error());
    if (c.ok) { EXPECT_EQ(r->vaults_root, c.vaults_root) << c.text; }
  }
  auto r = parse_settings(R"({"last_vault":"a\u00e9\n\"","recent_vaults":[{"name":"n","openedAt":7,"path":"p"}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->last_vault, "a\xC3\xA9\n\"");
  EXPECT_EQ(r->recent_vaults, (std::vector<RecentVault>{{"p", "n", 7}}));
}

TEST_F(Settings, WriterGoldenFiles) {
  EXPECT_EQ(format_settings(AppConfig{}), golden("default.json"));
  EXPECT_EQ(format_settings(full_record()), golden("full.json"));
  // The golden files fix what is written; this round trip shows that the reader undoes the same
  // escapes without losing anything.
  auto back = parse_settings(format_settings(full_record()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full_record());
}

// A missing file is the normal first start, not an error, hence no log line. Loading does create
// the folder, but it leaves neither a settings file nor a ".write-test" file in it.
TEST_F(Settings, FirstStartGivesDefaultsSilently) {
  test::LogCapture logs;
  EXPECT_EQ(load_settings(state), AppConfig{});
  EXPECT_TRUE(config_lines(logs).empty());
  EXPECT_TRUE(fs::is_directory(roaming_file().parent_path()));
  EXPECT_FALSE(fs::exists(roaming_file()));
  EXPECT_FALSE(fs::exists(roaming_file().parent_path() / ".write-test"));
}

TEST_F(Settings, SaveWritesTheExactBytesAndFillsTheCache) {
  ASSERT_TRUE(save_settings(state, full_record()).ok());
  EXPECT_EQ(test::read_file(roaming_file()), golden("full.json"));
  EXPECT_EQ(load_settings(state), full_record());
  // No temporary is left beside it.
  std::vector<std::string> names;
  // Directory order is unspecified, but it cannot matter here because exactly one entry is
  // expected.
  for (const auto& e : fs::directory_iterator(roaming_file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

// The second load must answer from the state: the file already says "b" and the result is still
// "a". A change made to the file from outside is therefore not seen by a state that has already
// loaded.
TEST_F(Settings, FileIsReadOncePerProcess) {
  test::write_file(roaming_file(), R"({"server_url":"a"})");
  EXPECT_EQ(load_settings(state).server_url, "a");
  test::write_file(roaming_file(), R"({"server_url":"b"})");
  EXPECT_EQ(load_settings(state).server_url, "a");
}

TEST_F(Settings, AliasIsWrittenUnderItsOwnName) {
  test::write_file(roaming_file(), R"({"workspace_root":"/w","other":{"x":1}})");
  // The callback changes nothing, yet returning true is enough to have the file written again in
  // its current form: the alias becomes vaults_root and the unknown key is dropped.
  auto c = update_settings(state, [](AppConfig&) { return true; });
  ASSERT_TRUE(c.saved.ok());
  auto text = test::read_file(roaming_file());
  EXPECT_NE(text.find("\"vaults_root\": \"/w\""), std::string::npos);
  EXPECT_EQ(text.find("workspace_root"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
  // The old file parsed, so no copy is kept, even though "other" is gone from the new one.
  EXPECT_FALSE(fs::exists(roaming_file().parent_path() / "config.json.bak"));
}

TEST_F(Settings, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  // Valid JSON syntax, but it sets the same field through both spellings and so fails the parse.
  const std::string bad = R"({"vaults_root":"/a","workspace_root":"/b"})";
  test::write_file(roaming_file(), bad);
  test::LogCapture logs;
  EXPECT_EQ(load_settings(state), AppConfig{});
  auto lines = config_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[config] " + roaming_file().native() + " is not readable JSON (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(") — using defaults")) << lines[0];

  AppConfig c;
  c.server_url = "s";
  ASSERT_TRUE(save_settings(state, c).ok());
  fs::path bak = roaming_file().parent_path() / "config.json.bak";
  // Loading fell back to defaults, so a plain save would have wiped out the user's text. The copy
  // has to hold the original bytes, not a rewritten form.
  EXPECT_EQ(test::read_file(bak), bad);
  EXPECT_EQ(*parse_settings(test::read_file(roaming_file())), c);
  // Only the first save keeps it; later saves leave the copy alone.
  c.server_url = "t";
  ASSERT_TRUE(save_settings(state, c).ok());
  // If the second save had made a copy too, this would now hold the "s" document and the user's
  // original would be lost.
  EXPECT_EQ(test::read_file(bak), bad);
}

TEST_F(Settings, UnreadableFolderInTheFilesPlaceIsMovedAside) {
  // Opening this as a file leads to a read error instead of a parse error, which is why the log
  // line below has different wording.
  fs::create_directories(roaming_file() / "inner");
  test::LogCapture logs;
  EXPECT_EQ(load_settings(state), AppConfig{});
  auto lines = config_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[config] couldn't read " + roaming_file().native() + " (")) << lines[0];
  ASSERT_TRUE(save_settings(state, AppConfig{}).ok());
  // Finding "inner" under the new name shows that the folder was moved with its contents, which
  // frees the name for the real file.
  EXPECT_TRUE(fs::is_directory(roaming_file().parent_path() / "config.json.bak/inner"));
  EXPECT_EQ(test::read_file(roaming_file()), golden("default.json"));
}

TEST_F(Settings, FallbackFolderWhenRoamingIsUnusable) {
  // A file where the roaming folder should be: it cannot be created.
  test::write_file(t / "roaming", "not a folder");
  test::LogCapture logs;
  ASSERT_TRUE(save_settings(state, AppConfig{}).ok());
  fs::path local = t / "local/com.tovuna.roverazer";
  EXPECT_EQ(test::read_file(local / "config.json"), golden("default.json"));
  auto lines = config_lines(logs);
  // One line gives the reason and the next the folder chosen instead, in that order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[config] the settings folder is unusable (Couldn't create the settings folder " +
                                   (t / "roaming/com.tovuna.roverazer").native() + ": "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(") — falling back to the local app-data folder")) << lines[0];
  EXPECT_EQ(lines[1], "[config] using the fallback settings folder " + local.native());
  // The choice holds for the process even when roaming becomes usable.
  fs::remove(t / "roaming");
  // Going back to roaming here would split the settings between two folders, with older values
  // left in the local one.
  ASSERT_TRUE(save_settings(state, full_record()).ok());
  EXPECT_EQ(test::read_file(local / "config.json"), golden("full.json"));
  EXPECT_FALSE(fs::exists(roaming_file()));
}

TEST_F(Settings, BothFoldersUnusable) {
  test::write_file(t / "roaming", "x");
  test::write_file(t / "local", "x");
  test::LogCapture logs;
  // The error must name both folders, roaming first, so that the user can see why neither could be
  // used.
  auto s = save_settings(state, AppConfig{});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Couldn't create the settings folder " +
                                    (t / "roaming/com.tovuna.roverazer").native()))
      << s.error();
  EXPECT_NE(s.error().find(" — and the fallback failed too: Couldn't create the settings folder " +
                           (t / "local/com.tovuna.roverazer").native()),
            std::string::npos)
      << s.error();
  // The failed save has logged already; clearing leaves only what the load below adds.
  logs->clear();
  EXPECT_EQ(load_settings(state), AppConfig{});
  auto lines = config_lines(logs);
  ASSERT_FALSE(lines.empty());
  // Looks at the last line because trying the folders again may log other lines first. Unlike a
  // save, a load has no error to return, so it gives defaults and explains itself in the log.
  EXPECT_TRUE(lines.back().starts_with("[config] no settings file (")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(") — using defaults for this session"));

  // With no folder known at all there is nothing to try, and the message points to the environment
  // variables instead of a path.
  platform::KnownFolders none;
  platform::set_known_folders_for_tests(none);
  reset_settings_path_for_tests();
  EXPECT_EQ(settings_path().error(), "Couldn't locate the local app-data folder: neither XDG_DATA_HOME nor HOME is set");
}

TEST_F(Settings, FailedSaveKeepsTheCache) {
  AppConfig first;
  first.server_url = "one";
  ASSERT_TRUE(save_settings(state, first).ok());
  // A folder in the file's place: the replacing rename fails.
  fs::remove(roaming_file());
  // No load has failed in this test, so the folder is not moved aside as in
  // UnreadableFolderInTheFilesPlaceIsMovedAside, and the save has to report the error.
  fs::create_directories(roaming_file() / "x");
  AppConfig second;
  second.server_url = "two";
  test::LogCapture logs;
  auto s = save_settings(state, second);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Couldn't write the settings file " + roaming_file().native() + ": "))
      << s.error();
  // The caller and the log get the same text; the log only adds the "[io] " prefix.
  EXPECT_TRUE(logs->has(spdlog::level::err, "desktop_lib::error", "[io] " + s.error()));
  // The cache may change only after the write has succeeded. Otherwise the program would go on
  // with "two" although it was never stored.
  EXPECT_EQ(load_settings(state).server_url, "one");
}

TEST_F(Settings, ConcurrentChangesAreNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 6; ++k) {
        // Reading, changing and saving must be one step under a lock. If two threads started from
        // the same list, the later save would drop the other's entry and the total would fall
        // below 4 * 6 = 24.
        auto c = update_settings(state, [&](AppConfig& cfg) {
          cfg.recent_vaults.push_back({std::to_string(i) + "/" + std::to_string(k), "n", 0});
          return true;
        });
        // Inside a thread a failed ASSERT returns from this lambda only; the other threads carry
        // on and the joins still happen.
        ASSERT_TRUE(c.saved.ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_settings(state).recent_vaults.size(), 24u);
  EXPECT_EQ(parse_settings(test::read_file(roaming_file()))->recent_vaults.size(), 24u);
}

TEST_F(Settings, ASaveReplacesTheFileWholeSoAReaderNeverSeesPartOfIt) {
  ASSERT_TRUE(save_settings(state, AppConfig{}).ok());
  const std::string old_text = test::read_file(roaming_file());
  // A reader that opened the file before the save keeps reading the whole
  // old document: the new one arrives as another file under the same name.
  int reader = ::open(roaming_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(reader, &before), 0);
  ASSERT_TRUE(save_settings(state, full_record()).ok());
  std::string seen;
  char buf[4096];
  // Reading starts only after the save, so a save that truncated and refilled the same file would
  // show the new text here.
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  ::close(reader);
  EXPECT_EQ(seen, old_text);
  struct stat after {};
  ASSERT_EQ(::stat(roaming_file().c_str(), &after), 0);
  // The old file was still open during the save, so its inode number could not be given to the new
  // one. Different numbers therefore prove a replacement.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(test::read_file(roaming_file()), golden("full.json"));
}

TEST_F(Settings, LoadingRemovesTemporariesThatEndedProcessesLeft) {
  pid_t child = ::fork();
  // _exit skips the exit handlers inherited from the test process. The parent then waits for the
  // child, because an unreaped child would still occupy its process id.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const fs::path folder = roaming_file().parent_path();
  const std::string stale = ".config.json." + std::to_string(child) + ".7.tmp";
  // Carries this process's own id, so its owner is alive and the file may belong to a save in
  // progress; it must survive.
  const std::string live = ".config.json." + std::to_string(::getpid()) + ".0.tmp";
  test::write_file(folder / stale, "{\"last_va");
  test::write_file(folder / live, "{");
  test::write_file(folder / "background-relaunch", "1");
  (void)load_settings(state);
  EXPECT_FALSE(fs::exists(folder / stale));
  EXPECT_TRUE(fs::exists(folder / live));
  EXPECT_TRUE(fs::exists(folder / "background-relaunch"));
}

TEST(TemporaryNames, OwnerOfOurTemporariesOnly) {
  using note_files::temp_sibling_owner;
  // The file name has dots of its own, so the process id has to be found from the right end:
  // ".a.b.md.", then the id, a second number and ".tmp".
  EXPECT_EQ(temp_sibling_owner(note_files::temp_sibling_path("/x", "a.b.md").filename().native()),
            static_cast<long>(::getpid()));
  EXPECT_EQ(temp_sibling_owner(".config.json.42.0.tmp"), 42);
  // Each name breaks one part of the pattern: no numbers, no leading dot, a letter before the id,
  // an empty second number, id 0, an upper-case suffix, no file name, and an id too large for the
  // type. A loose match could get a user's file deleted as a leftover.
  for (const char* other : {".a.md.tmp", "a.md.42.0.tmp", ".a.md.x42.0.tmp", ".a.md.42..tmp", ".a.md.0.0.tmp",
                            ".a.md.42.0.TMP", ".42.0.tmp", ".a.md.99999999999999999999.0.tmp"})
    EXPECT_EQ(temp_sibling_owner(other), std::nullopt) << other;
}

}  // namespace
}  // namespace desktop::vault::settings
