/*
 * Turns directories on disk into sorted TreeNode lists and those into JSON. Both public listings
 * go through list_folder, which reads one directory, filters its entries and, at full depth, calls
 * itself for each subfolder. Paths grow from `rel`, so an empty `rel` means the vault root.
 */
#include "notes/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"
#include "vault/vault.h"

namespace desktop::notes::tree {

namespace {

// The result is unsigned, so times before 1970 become 0. For example 1 s and 500,000,000 ns give
// 1000 + 500 = 1500.
std::uint64_t millis_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

enum class Depth { One, All };

// A folder that can't be opened gives the same empty list as one with no entries.
std::vector<TreeNode> list_folder(const fs::path& folder, std::string_view rel, Depth depth) {
  std::vector<TreeNode> dirs, files;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    // The entry itself is examined, not what it points to, so a link to a folder is seen as a link
    // and dropped below. That also keeps the recursion from looping.
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string name = unicode::lossy_utf8(raw);
    if (vault::is_ignored_name(name)) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    // Only a top-level attachments folder is hidden; one deeper down is listed like any other.
    if (rel.empty() && is_dir && ascii_iequals(name, vault::kAttachmentsDir)) continue;
    std::string path = rel.empty() ? name : std::string(rel) + "/" + name;
    if (S_ISLNK(st.st_mode)) continue;
    TreeNode n;
    n.name = name;
    n.path = path;
    n.modified = millis_of(st);
    if (is_dir) {
      n.is_dir = true;
      if (depth == Depth::All) {
        // Descends by the raw bytes on disk, because the lossy name may not match a real entry.
        n.children = list_folder(folder / std::string(raw), path, Depth::All);
        n.children_loaded = true;
      } else {
        // Lets a reader tell a folder not yet read from one that is empty.
        n.children_loaded = false;
      }
      dirs.push_back(std::move(n));
      continue;
    }
    // Applies to files only, so a folder without a single listed file still shows.
    if (!vault::is_tree_path(path)) continue;
    files.push_back(std::move(n));
  }
  ::closedir(d);
  // Names differing only in case compare equal, and the stable sort keeps them in directory order.
  auto by_name = [](const TreeNode& a, const TreeNode& b) { return compare_names_ci(a.name, b.name); };
  std::stable_sort(dirs.begin(), dirs.end(), by_name);
  std::stable_sort(files.begin(), files.end(), by_name);
  for (auto& f : files) dirs.push_back(std::move(f));
  return dirs;
}

}  // namespace

bool compare_names_ci(std::string_view a, std::string_view b) { return unicode::to_lower(a) < unicode::to_lower(b); }

// `children` is null for a file but an array, possibly empty, for a folder.
Json tree_node_json(const TreeNode& n) {
  return Json{{"id", n.path},
              {"name", n.name},
              {"path", n.path},
              {"isDir", n.is_dir},
              {"children", n.is_dir ? tree_nodes_json(n.children) : Json()},
              {"childrenLoaded", n.children_loaded},
              {"modified", n.modified}};
}

Json tree_nodes_json(const std::vector<TreeNode>& nodes) {
  Json out = Json::array();
  for (const auto& n : nodes) out.push_back(tree_node_json(n));
  return out;
}

std::vector<TreeNode> list_vault_children(const fs::path& folder, std::string_view rel) {
  return list_folder(folder, rel, Depth::One);
}

std::vector<TreeNode> build_tree(const fs::path& folder, std::string_view rel) {
  return list_folder(folder, rel, Depth::All);
}

// The root's own `path` stays empty, matching the empty `rel` its children are built from.
TreeNode list_vault_tree(const fs::path& root) {
  TreeNode n;
  std::string last;
  for (const auto& c : vault::normalize_path(root))
    if (!c.empty()) last = c.native();
  n.name = (last.empty() || last == "/" || !unicode::is_valid_utf8(last)) ? "vault" : last;
  n.is_dir = true;
  n.children = build_tree(root, "");
  n.children_loaded = true;
  struct stat st {};
  n.modified = ::stat(root.c_str(), &st) == 0 ? millis_of(st) : 0;
  return n;
}

}  // namespace desktop::notes::tree
