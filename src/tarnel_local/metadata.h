// The agent workspace's private documents: one JSON value a file, addressed
// by kind and id, under `tarnel` in the application's roaming folder. Every
// folder on the way is reached without following links.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/pipe_io.h"

namespace desktop::tarnel_local {

inline constexpr std::size_t kMaxMetadataBytes = 8 * 1024 * 1024;

// Opens (creating it 0700 when missing) the folder `name` inside `parent_fd`
// without following a link; a link is refused.
Result<platform::UniqueFd> open_private_folder(int parent_fd, std::string_view name);

// The metadata root, created when missing.
Result<platform::UniqueFd> open_metadata_root();
Result<std::filesystem::path> local_metadata_root();

// Absent when the document does not exist (and only then).
Result<std::optional<Json>> read_local_metadata(std::string_view kind, std::string_view id);
// The document's bytes, unparsed, for readers with a stricter shape.
Result<std::optional<std::string>> read_local_metadata_text(std::string_view kind, std::string_view id);
// Keys are stored in ascending byte order, compactly.
Status write_local_metadata(std::string_view kind, std::string_view id, const Json& value);

// Objects rebuilt with their keys in ascending byte order, at every level.
Json sorted_keys(const Json& v);

}  // namespace desktop::tarnel_local
