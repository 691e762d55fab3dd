/*
 * Decides which folders may hold a vault or the vaults root by turning paths into lists of
 * lower-cased components and comparing those lists. Both checks refuse the top of the disk first
 * and compare with the home folder only when it is known. Nothing here creates a folder or keeps
 * state, though building the error text also writes it to the log.
 */
#include "vault/folder_safety.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/error.h"
#include "platform/known_folders.h"

namespace desktop::vault::folder_safety {
namespace {

// "/" becomes the single component "/" and has no parent; "/Users" becomes "/", "users" and has
// one. An empty path counts as having none.
bool has_parent(const Comparable& c) { return !(c.empty() || (c.size() == 1 && c[0] == "/")); }

// Whole components are compared, so "/users/ann2" does not begin with "/users/ann", as it would in
// a plain text comparison. Equal paths do count.
bool begins_with(const Comparable& path, const Comparable& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

}  // namespace

std::optional<fs::path> home_folder() { return platform::known_folders().home; }

Comparable comparable_path(const fs::path& p) {
  std::error_code ec;
  fs::path base = fs::canonical(p, ec);
  // A folder that does not exist yet cannot be made canonical, so its path is used as written,
  // with links unresolved and a relative path still relative.
  if (ec) base = p;
  Comparable out;
  for (const auto& c : base) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // The root is never removed: "/a/../b" becomes "/", "b", and "/.." stays "/".
      if (!out.empty() && out.back() != "/") out.pop_back();
      continue;
    }
    out.push_back(unicode::to_lower(unicode::lossy_utf8(s)));
  }
  return out;
}

bool is_same_folder(const fs::path& a, const fs::path& b) { return comparable_path(a) == comparable_path(b); }

// The Documents folder itself counts as being inside.
bool is_in_documents(const fs::path& folder, const fs::path& home) {
  return begins_with(comparable_path(folder), comparable_path(home / "Documents"));
}

Status check_vault_folder(const fs::path& folder, const std::optional<fs::path>& home) {
  Comparable f = comparable_path(folder);
  if (!has_parent(f))
    return err("ORLA Quill cannot use the top of your disk as a vault. Choose a folder inside your home folder.");
  // Without a known home folder, only the top of the disk is refused.
  if (!home) return ok_status();
  Comparable h = comparable_path(*home);
  if (f == h)
    return err(
        "ORLA Quill cannot use your home folder as a vault. Choose a folder inside it, or let ORLA Quill create one "
        "in Documents/ORLA Quill Vaults.");
  // The arguments are reversed on purpose: "/users" is refused because the home "/users/ann"
  // begins with it.
  if (begins_with(h, f))
    return err(
        "ORLA Quill cannot use a folder that contains your home folder as a vault. Choose a folder inside your home "
        "folder.");
  // Only these folders themselves are refused; "Documents/Notes" passes.
  for (const char* name : {"Desktop", "Documents", "Downloads"}) {
    if (f == comparable_path(*home / name))
      return err(fmt::format(
          "ORLA Quill cannot use your {} folder itself as a vault. Choose or create a folder inside it.", name));
  }
  return ok_status();
}

Status check_vaults_root(const fs::path& root, const std::optional<fs::path>& home) {
  Comparable r = comparable_path(root);
  if (!has_parent(r))
    return err("ORLA Quill cannot keep vaults at the top of your disk. Choose a folder inside your home folder.");
  if (!home) return ok_status();
  Comparable h = comparable_path(*home);
  // Unlike a vault, the root may be the home folder. This must come before the next test, which is
  // also true for equal paths and would refuse it.
  if (r == h) return ok_status();
  if (begins_with(h, r))
    return err(
        "ORLA Quill cannot keep vaults in a folder that contains your home folder. Choose a folder inside your home "
        "folder.");
  return ok_status();
}

fs::path vaults_folder_for(const fs::path& chosen, const std::optional<fs::path>& current_root) {
  std::optional<std::string> last;
  // Empty parts are skipped so that a trailing slash does not hide the folder's name.
  for (const auto& c : chosen)
    if (!c.empty() && c.native() != ".") last = c.native();
  bool named = false;
  if (last && *last != "/" && *last != "..") {
    std::string text = unicode::lossy_utf8(*last);
    named = ascii_iequals(text, kVaultsFolderName) || ascii_iequals(text, "pelmar vaults");
  }
  // Choosing "/Users/ann/Work" gives "/Users/ann/Work/ORLA Quill Vaults"; choosing that result
  // again returns it unchanged, so the folders do not nest.
  if (named || (current_root && is_same_folder(chosen, *current_root))) return chosen;
  return chosen / kVaultsFolderName;
}

std::string vaults_folder_error(const std::error_code& ec, const fs::path& folder,
                                const std::optional<fs::path>& home) {
  bool denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
                ((ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
                 (ec.value() == EPERM || ec.value() == EACCES));
  std::string msg;
  // The "documents_denied:" prefix needs a permission error, a known home and a folder under
  // Documents. Other failures get the general text with the system's reason.
  if (denied && home && is_in_documents(folder, *home)) {
    msg = fmt::format(
        "documents_denied: macOS blocked ORLA Quill from using your Documents folder, so it couldn't create {}.",
        display_path(folder));
  } else {
    msg = fmt::format("Couldn't create the vaults folder {}: {}", display_path(folder), os_error_text(ec));
  }
  log::error("desktop_lib::folder_safety", "[vaults_root] {}", msg);
  return msg;
}

Result<fs::path> default_vaults_root() {
  auto home = home_folder();
  if (!home) return err("Couldn't locate your home folder: HOME is not set");
  return *home / "Documents" / kVaultsFolderName;
}

}  // namespace desktop::vault::folder_safety
