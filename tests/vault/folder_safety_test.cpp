/*
 * Checks which folders are accepted as a vault or as the folder that holds vaults, and the exact
 * texts given when one is refused. One table of paths runs through both folder checks against a
 * home folder built in a temporary directory, so existing folders, a missing one and a link are
 * judged side by side. The other two tests use plain literal paths: one for how a chosen folder
 * becomes the vaults folder, one for how a system error becomes a message that is also logged.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vault/folder_safety.h"

namespace desktop::vault::folder_safety {
namespace {

namespace fs = std::filesystem;

const char* kTop = "ORLA Quill cannot use the top of your disk as a vault. Choose a folder inside your home folder.";
const char* kHome =
    "ORLA Quill cannot use your home folder as a vault. Choose a folder inside it, or let ORLA Quill create one in "
    "Documents/ORLA Quill Vaults.";
const char* kContains =
    "ORLA Quill cannot use a folder that contains your home folder as a vault. Choose a folder inside your home "
    "folder.";
const char* kRootTop = "ORLA Quill cannot keep vaults at the top of your disk. Choose a folder inside your home folder.";
const char* kRootContains =
    "ORLA Quill cannot keep vaults in a folder that contains your home folder. Choose a folder inside your home "
    "folder.";

// The name goes into the text in its standard spelling, so the DOCUMENTS and docs-link rows also
// expect "Documents", not what the caller wrote.
std::string itself(const char* name) {
  return std::string("ORLA Quill cannot use your ") + name +
         " folder itself as a vault. Choose or create a folder inside it.";
}

TEST(FolderSafety, VaultFolderAndRootTable) {
  test::TempDir t;
  const fs::path home = t / "users/u";
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "Desktop");
  fs::create_directories(t / "elsewhere");
  fs::create_directory_symlink(home / "Documents", t / "docs-link");
  // Each folder goes through both checks, because their answers differ: home and its Documents,
  // Desktop and Downloads folders are refused as a vault but accepted as the place for vaults. The
  // empty path counts as the top of the disk, and users/./u/.. is reduced to users before it is
  // compared with home.
  struct Case {
    fs::path folder;
    std::string vault;  // "" when accepted
    std::string root;
  } cases[] = {
      {"/", kTop, kRootTop},
      {"", kTop, kRootTop},
      {home, kHome, ""},
      {home / "", kHome, ""},
      {t / "users", kContains, kRootContains},
      {t / "users/./u/..", kContains, kRootContains},
      {home / "Desktop", itself("Desktop"), ""},
      {home / "Documents", itself("Documents"), ""},
      {home / "Downloads", itself("Downloads"), ""},  // not there yet: written form
      {home / "DOCUMENTS", itself("Documents"), ""},  // letter case does not count
      {t / "docs-link", itself("Documents"), ""},     // nor a link on the way
      {home / "Documents/Notes", "", ""},
      {home / "Projects/Notes", "", ""},
      {t / "elsewhere", "", ""},
  };
  for (const auto& c : cases) {
    auto v = check_vault_folder(c.folder, home);
    EXPECT_EQ(v.ok() ? std::string() : v.error(), c.vault) << c.folder;
    auto r = check_vaults_root(c.folder, home);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.root) << c.folder;
  }
  // Without a home folder only the top of the disk is refused.
  EXPECT_EQ(check_vault_folder("/", std::nullopt).error(), kTop);
  EXPECT_TRUE(check_vault_folder(home, std::nullopt).ok());
  EXPECT_TRUE(check_vaults_root(t / "users", std::nullopt).ok());
  EXPECT_TRUE(is_in_documents(home / "Documents", home));
  EXPECT_TRUE(is_in_documents(home / "documents/x", home));
  // Whole path components are compared, not a text prefix, so Documentsx is another folder
  // although its name begins with Documents.
  EXPECT_FALSE(is_in_documents(home / "Documentsx", home));
}

TEST(FolderSafety, VaultsFolderFor) {
  // A chosen folder is returned unchanged when its name already marks it as a vaults folder or
  // when it equals the current one, both without regard to letter case. Otherwise a subfolder is
  // added: /d/Notes becomes /d/Notes/ORLA Quill Vaults with current /d/other, but stays /d/Notes
  // with current /d/notes.
  struct Case {
    fs::path chosen;
    std::optional<fs::path> current;
    fs::path want;
  } cases[] = {
      {"/d/ORLA Quill Vaults", std::nullopt, "/d/ORLA Quill Vaults"},
      {"/d/orla quill VAULTS/", std::nullopt, "/d/orla quill VAULTS/"},
      {"/d/Pelmar Vaults", std::nullopt, "/d/Pelmar Vaults"},
      {"/d/Notes", std::nullopt, "/d/Notes/ORLA Quill Vaults"},
      {"/d/Notes", fs::path("/d/notes"), "/d/Notes"},
      {"/d/Notes", fs::path("/d/other"), "/d/Notes/ORLA Quill Vaults"},
      {"/", std::nullopt, "/ORLA Quill Vaults"},
  };
  for (const auto& c : cases) EXPECT_EQ(vaults_folder_for(c.chosen, c.current), c.want) << c.chosen;
}

TEST(FolderSafety, VaultsFolderError) {
  const fs::path home = "/h/u";
  test::LogCapture logs;
  // The documents_denied text needs both a permission error (EACCES or EPERM) and a folder in
  // Documents. The last two rows each break one condition and get the general text.
  struct Case {
    int err;
    fs::path folder;
    std::string want;
  } cases[] = {
      {EACCES, "/h/u/Documents/ORLA Quill Vaults",
       "documents_denied: macOS blocked ORLA Quill from using your Documents folder, so it couldn't create "
       "/h/u/Documents/ORLA Quill Vaults."},
      {EPERM, "/h/u/Documents", "documents_denied: macOS blocked ORLA Quill from using your Documents folder, so it "
                                "couldn't create /h/u/Documents."},
      {EACCES, "/h/u/Other", "Couldn't create the vaults folder /h/u/Other: Permission denied (os error 13)"},
      {ENOSPC, "/h/u/Documents/V",
       "Couldn't create the vaults folder /h/u/Documents/V: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    std::error_code ec(c.err, std::generic_category());
    EXPECT_EQ(vaults_folder_error(ec, c.folder, home), c.want);
    // The log line carries the same text as the returned error, behind a [vaults_root] tag.
    EXPECT_TRUE(logs->has(spdlog::level::err, "desktop_lib::folder_safety", "[vaults_root] " + c.want));
  }
  // With no home folder, Documents cannot be recognised, so even a denied path gets the general
  // text.
  std::error_code denied(EACCES, std::generic_category());
  EXPECT_TRUE(vaults_folder_error(denied, "/h/u/Documents", std::nullopt).starts_with("Couldn't create"));
}

}  // namespace
}  // namespace desktop::vault::folder_safety
