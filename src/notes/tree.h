// The folder tree of the open vault as the front end shows it: one level at a
// time or the whole vault. Reads the disk only; never fails on what it finds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace desktop::notes::tree {

namespace fs = std::filesystem;

struct TreeNode {
  std::string name;
  std::string path;  // also the id
  bool is_dir = false;
  std::vector<TreeNode> children;
  bool children_loaded = true;
  std::uint64_t modified = 0;  // milliseconds since 1970
};

Json tree_node_json(const TreeNode& n);
Json tree_nodes_json(const std::vector<TreeNode>& nodes);

// One level; folders come with no children and `children_loaded` false.
std::vector<TreeNode> list_vault_children(const fs::path& folder, std::string_view rel);
// The whole listing below `folder`, links never entered.
std::vector<TreeNode> build_tree(const fs::path& folder, std::string_view rel);
// The root node: named after the vault folder ("vault" when it has no name).
TreeNode list_vault_tree(const fs::path& root);

// Full Unicode lower case, then UTF-8 bytes.
bool compare_names_ci(std::string_view a, std::string_view b);

}  // namespace desktop::notes::tree
