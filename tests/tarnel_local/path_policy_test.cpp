#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "tarnel_local/path_policy.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;

TEST(SegmentRules, ExcludedAndAllowedNames) {
  const char* excluded[] = {"",           ".env",        "notes.",    "notes ",        "a:b",          "CON",
                            "con.txt",    "LPT¹",        "Node_Modules", "__pycache__", "server.PEM",   "backup.kdbx",
                            "access-token.ts", "db-password.txt", "my_secrets", "private-key", "access-token.md",
                            "a\tb",       "x\u0085y",    "prod.key.json"};
  for (const char* name : excluded) EXPECT_TRUE(check_path_segment(name)) << name;
  const char* allowed[] = {"keyboard", "tokenizer", "passwordless", "console", "src", "README.md", "monkey.md",
                           "Übersicht.md"};
  for (const char* name : allowed) EXPECT_FALSE(check_path_segment(name)) << name;
  EXPECT_TRUE(check_path_segment(std::string(256, 'a')));
  EXPECT_FALSE(check_path_segment(std::string(255, 'a')));
}

TEST(RelativePaths, Table) {
  EXPECT_TRUE(check_relative_project_path("a/b").ok());
  EXPECT_TRUE(check_relative_project_path(std::string(1024, 'a').substr(0, 255)).ok());
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"", "Ungültiger relativer Projektpfad"},         {"/a", "Ungültiger relativer Projektpfad"},
      {"a\\b", "Ungültiger relativer Projektpfad"},     {std::string(1025, 'a'), "Ungültiger relativer Projektpfad"},
      {"a//b", "Dieser Projektpfad ist ausgeschlossen"}, {"a/", "Dieser Projektpfad ist ausgeschlossen"},
      {"./a", "Dieser Projektpfad ist ausgeschlossen"},  {"a/../b", "Dieser Projektpfad ist ausgeschlossen"},
      {"C:/a", "Dieser Projektpfad ist ausgeschlossen"}, {"src/node_modules/x.js", "Dieser Projektpfad ist ausgeschlossen"},
  };
  for (const auto& c : cases) {
    auto r = check_relative_project_path(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.message) << c.path;
  }
}

TEST(Credentials, AssignmentsTokensAndPlaceholders) {
  struct Case {
    std::string text;
    bool holds;
  } cases[] = {
      {"API_KEY=abcdefghijk", false},                 // 11 characters
      {"API_KEY=abcdefghijkl", true},                 // 12
      {"  export DB_PASSWORD: \"äöüäöüäöüäöü\"", true},  // counted in characters, not bytes
      {"client_secret = 'abcdefghijkl'", true},
      {"API_KEY=xxxxxxxxxxxx", false},
      {"API_KEY=000000000000", false},
      {"API_KEY=<your-api-key-here>", false},
      {"API_KEY=${OPENAI_API_KEY_VALUE}", false},
      {"API_KEY=your_api_key_here", false},
      {"API_KEY=changeme", false},
      {"note: API_KEY=abcdefghijkl", false},          // not at a line start
      {"x\nAPI_KEY=short\nSECRET=abcdefghijklmnop", true},
      {"prefixsk-abcdefghijklmnopqrstuvwx", true},     // glued to a word
      {"sk-abcdefghijklmnopqrstuvw", false},           // 23 after the prefix
      {"xoxb-123456789012345678901234", true},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123", true},
      {"github_pat_abcdefghijklmnopqrstuvwxyz_123", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_credentials(c.text), c.holds) << c.text;
}

TEST(SyncPaths, RulesAndNfc) {
  EXPECT_TRUE(check_sync_path(std::string(255, 'a') + "/" + std::string(255, 'b')).ok());
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {std::string(1025, 'a'), "Project file path is too long"},
      {std::string(256, 'a'), "Project file path is too long"},
      {"src/Node_Modules/x.js", "Project file path is excluded"},
      {"BUILD/out.txt", "Project file path is excluded"},
      {"certs/server.PEM", "Project file path is excluded"},
      {"notes/key.md", "Project file path is excluded"},
      {"lib/access_token.ts", "Project file path is excluded"},
      {".git/config", "Project file path is excluded"},
  };
  for (const auto& c : cases) {
    auto r = check_sync_path(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.message) << c.path;
  }
  EXPECT_TRUE(check_sync_path("src/builder/x.js").ok());
  EXPECT_TRUE(check_sync_path("pem").ok());
  EXPECT_TRUE(check_sync_path("monkey.md").ok());
  EXPECT_EQ(*normalize_sync_path("docs/Cafe\u0301.md"), "docs/Caf\u00e9.md");
  // U+0958 is never composed: NFC writes it as two characters, 3 bytes → 6.
  std::string seg;
  for (int i = 0; i < 85; ++i) seg += "\u0958";
  const std::string grows = seg + "/" + seg + "/" + seg + "/" + seg;
  ASSERT_TRUE(check_sync_path(grows).ok());
  EXPECT_EQ(normalize_sync_path(grows).error(), "Project path is too long after normalization");
}

class ProjectFolders : public WorkspaceTest {};

TEST_F(ProjectFolders, AgainstTheHome) {
  for (const char* rel : {"Desktop/Projects/x", "Desktop/Private", "Library/Thing", "AppData/Roaming/app", ".ssh/x",
                          ".config/app", ".cache/x", ".local/share/x", ".local/state/x", "Desktop/Projects/quill/sub"})
    fs::create_directories(home / rel);
  struct Case {
    fs::path folder;
    const char* message;  // nullptr: allowed
  } cases[] = {
      {home, "Bitte einen einzelnen Projektordner auswählen"},
      {home / "Desktop/Projects", "Bitte einen einzelnen Projektordner auswählen"},
      {home / "Desktop/Private", "Bitte einen einzelnen Projektordner auswählen"},
      {home / "Desktop/Projects/x", nullptr},
      {home / "AppData/Roaming/app", "Private System- und Anwendungsordner sind ausgeschlossen"},
      {home / "Library/Thing", "Private System- und Anwendungsordner sind ausgeschlossen"},
      {home / ".ssh/x", "Private System- und Anwendungsordner sind ausgeschlossen"},
      {home / ".config/app", "Private System- und Anwendungsordner sind ausgeschlossen"},
      {home / ".cache/x", "Private System- und Anwendungsordner sind ausgeschlossen"},
      {home / ".local/share/x", "Private System- und Anwendungsordner sind ausgeschlossen"},
      {home / ".local/state/x", "Private System- und Anwendungsordner sind ausgeschlossen"},
      {home / "Desktop/Projects/quill/sub",
       "Das private Quill wird ausschließlich über die freigegebene Team-Projektion geteilt"},
      {home.parent_path(), "Das private Quill wird ausschließlich über die freigegebene Team-Projektion geteilt"},
      {t / "roaming", "Private System- und Anwendungsordner sind ausgeschlossen"},
      {"/", "Bitte einen gewöhnlichen Projektordner auswählen"},
      {home / "Desktop/Projects/x/node_modules", "Bitte einen gewöhnlichen Projektordner auswählen"},
  };
  fs::create_directories(home / "Desktop/Projects/x/node_modules");
  fs::create_directories(t / "roaming");
  for (const auto& c : cases) {
    auto r = check_project_folder(c.folder);
    if (!c.message) {
      EXPECT_TRUE(r.ok()) << c.folder << ": " << (r.ok() ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.folder;
    EXPECT_EQ(r.error(), c.message) << c.folder;
  }
}

TEST_F(ProjectFolders, LinksMissingFoldersAndFilesAreRefused) {
  fs::path real = project("real");
  fs::create_directory_symlink(real, t / "projects/link");
  EXPECT_EQ(check_project_folder(t / "projects/link").error(), "Projektordner ist kein gewöhnlicher Ordner");
  write_file(t / "projects/file", "x");
  EXPECT_EQ(check_project_folder(t / "projects/file").error(), "Projektordner ist kein gewöhnlicher Ordner");
  EXPECT_NE(check_project_folder(t / "projects/missing").error().find("(os error 2)"), std::string::npos);
  EXPECT_EQ(*check_project_folder(real), real);
}

TEST_F(ProjectFolders, ReservedTeamFolderForTheSync) {
  fs::path p = project("p");
  EXPECT_EQ(*resolve_sync_root(p), p);
  fs::create_directories(home / "Desktop/Projects/orla-quill/inner");
  EXPECT_EQ(resolve_sync_root(home / "Desktop/Projects/orla-quill/inner").error(),
            "The team Quill directory is reserved for its existing device transport");
}

TEST_F(ProjectFolders, ResolutionChecksEverySegment) {
  fs::path p = project("p");
  fs::create_directories(p / "docs");
  EXPECT_EQ(*resolve_project_path(p, "docs/new/file.md"), p / "docs/new/file.md");
  fs::path outside = project("outside");
  fs::create_directory_symlink(outside, p / "linked");
  EXPECT_EQ(resolve_project_path(p, "linked/file.md").error(), "Verknüpfte Projektpfade sind ausgeschlossen");
  EXPECT_EQ(resolve_project_path(p, "../outside/x").error(), "Dieser Projektpfad ist ausgeschlossen");
}

}  // namespace
}  // namespace desktop::test
