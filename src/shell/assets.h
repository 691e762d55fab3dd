// The embedded front end: every file of the built web folder, Brotli-compressed
// into the program at build time, looked up by URL path and decompressed on
// demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace desktop::shell {

struct AssetEntry {
  std::string_view path;  // begins with "/"
  const std::uint8_t* data = nullptr;  // one complete Brotli stream
  std::size_t size = 0;
};

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable() = default;
  EmbeddedAssetTable(std::vector<AssetEntry> entries, std::vector<std::string> global_script_hashes,
                     std::map<std::string, std::vector<std::string>, std::less<>> inline_script_hashes);

  // The table linked into this program (empty when the front end was not
  // built before the back end).
  static const EmbeddedAssetTable& builtin();

  // Exact path lookup; nullptr when the path is not in the table.
  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes of an entry.
  Result<std::vector<std::uint8_t>> read(std::string_view path) const;

  std::size_t size() const { return entries_.size(); }
  const std::vector<AssetEntry>& entries() const { return entries_; }
  // 'sha256-{base64}' of each script asset.
  const std::vector<std::string>& global_script_hashes() const { return global_; }
  // 'sha256-{base64}' of each inline script of an HTML page (nullptr when the
  // path is not an HTML asset).
  const std::vector<std::string>* inline_script_hashes(std::string_view html_path) const;

 private:
  std::vector<AssetEntry> entries_;  // sorted by path
  std::vector<std::string> global_;
  std::map<std::string, std::vector<std::string>, std::less<>> inline_;
};

// The content type served for a path, from its extension.
std::string_view content_type_for(std::string_view path);

// Decompresses one Brotli stream.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

// The table path a request path maps to: query and fragment dropped, "/"
// becomes "/index.html"; nullopt for anything that is not a plain absolute
// path (escapes are decoded; "..", "." and empty segments are refused).
std::optional<std::string> asset_path_for_url(std::string_view url_path);

// One served asset. For an HTML page `csp` holds the content security policy
// the host must send with it (empty otherwise).
struct ServedAsset {
  std::string path;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::string csp;
};

}  // namespace desktop::shell
