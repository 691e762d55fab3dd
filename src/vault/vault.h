// Vault path rules, the open-vault guard, the `current` link of the vaults
// root, the vault stamp and the vault's own context files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "vault/session.h"

namespace desktop {
class CommandTable;
}

namespace desktop::vault {

namespace fs = std::filesystem;

// ---- path rules --------------------------------------------------------------

inline constexpr std::array<std::string_view, 60> KNOWN_VAULT_EXTENSIONS = {
    "md",   "markdown", "mdx",  "txt",  "html", "htm",  "canvas", "url", "webloc", "png",  "jpg",  "jpeg",
    "jfif", "gif",      "webp", "svg",  "bmp",  "ico",  "avif",   "heic", "heif",  "tiff", "tif",  "pdf",
    "docx", "xlsx",     "xlsm", "pptx", "mp4",  "m4v",  "mov",    "webm", "mp3",   "wav",  "m4a",  "ogg",
    "aac",  "flac",     "csv",  "tsv",  "json", "yaml", "yml",    "toml", "xml",   "py",   "rs",   "go",
    "sh",   "sql",      "js",   "jsx",  "ts",   "tsx",  "css",    "c",    "h",     "cpp",  "java", "zip"};

// The notes: the first nine known extensions.
inline constexpr std::span<const std::string_view> NOTE_EXTENSIONS{KNOWN_VAULT_EXTENSIONS.data(), 9};

inline constexpr std::string_view kContextDir = ".context";
inline constexpr std::string_view kAttachmentsDir = "attachments";
// The refusal of a path holding NUL, in the system's own words.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

enum class PathKind { Missing, File, Link, Dir };

// Vault-relative paths separate segments with '/'; '\' counts as a separator
// too, as it does for the Windows front end.
// Lexical: never touches the disk. Refuses a NUL (the system would cut the
// path short there), absolute paths, '..' segments and anything that would
// land outside the root.
Result<fs::path> resolve_vault_path(const fs::path& root, std::string_view rel);
// The '/'-joined path of `path` below `root` ("" for the root itself).
Result<std::string> vault_relative_path(const fs::path& root, const fs::path& path);
// '.' dropped, '..' applied, trailing separator dropped; no disk access.
fs::path normalize_path(const fs::path& path);

bool has_extension_in(std::string_view name, std::span<const std::string_view> exts);
bool is_portable_name(std::string_view name);
bool is_ignored_name(std::string_view name);
bool is_lock_or_temp_name(std::string_view name);
bool is_binary_lock_or_temp_name(std::string_view name);
bool has_ignored_segment(std::string_view rel);
bool is_valid_relative_path(std::string_view rel);
bool is_tree_file_path(std::string_view rel);
bool is_tree_path(std::string_view rel);
bool is_attachment_path(std::string_view rel);
bool is_tree_binary_path(std::string_view rel);

// Walks the segments from the root without following links: a link anywhere
// on the way is Link, a file used as a folder is Missing.
PathKind classify_vault_path(const fs::path& root, std::string_view rel);

// ---- refusals shared by the commands that take vault paths ----------------------

// "This path is a symbolic link. ORLA Quill syncs regular files only. ({rel})"
std::string link_refusal(std::string_view rel);

// Whether a resolved path lies in the vault's own `.context` folder (any
// letter case) or is the vault root itself.
bool is_root_or_context(const fs::path& root, const fs::path& resolved);
// The index, settings and trash in `.context` belong to the app: the note and
// file commands never read or write them. "refusing to {verb} inside the
// vault's .context folder" for a path in it (the root itself passes).
Status refuse_context_path(const fs::path& root, const fs::path& resolved, std::string_view verb);

// Whether the last segment itself may be a link: a removal takes a link away
// as a link, so only the folders on its way matter.
enum class LastSegment { NoLink, MayBeLink };
// A link on an existing segment would carry a write or move out of the
// vault: refused with `link_refusal`. Segments that do not exist yet pass.
Status refuse_linked_path(const fs::path& root, std::string_view rel, LastSegment last = LastSegment::NoLink);
// After folders were made: the real (all links resolved) `folder` must still
// lie in the real root, so a link swapped in meanwhile cannot redirect the
// write. The refusal is `link_refusal(rel)`; a folder that cannot be resolved
// answers the system's text. A read checks the file itself the same way.
Status refuse_folder_outside(const fs::path& root, const fs::path& folder, std::string_view rel);

// A `.context` folder (links followed), or a Markdown file at the top level.
bool looks_like_vault(const fs::path& folder);

// The name shown for a vault folder: its last component, else the path text
// without trailing separators.
std::string vault_display_name(const fs::path& folder);

// ---- the guard -----------------------------------------------------------------

struct OpenVault {
  fs::path root;
  std::shared_ptr<index::IndexHandle> index;
};

// The guard's tests on a session the caller already holds: the pinned epoch,
// then an open vault with its index.
Status check_open_session(const VaultSession& s, std::optional<std::uint64_t> expected_epoch);

// Checks the pinned epoch, then that a vault is open and has its index, and
// hands out copies; the session lock is held only for that.
Result<OpenVault> with_open_vault(App& app, std::optional<std::uint64_t> expected_epoch);

// ---- the `current` link of the vaults root ---------------------------------------

// Makes `root/current` a directory link to `vault`, replacing an old link but
// never a real entry. Problems go to standard error; none reaches the caller.
void link_current_vault(const fs::path& vaults_root, const fs::path& vault);
// Removes the `current` link beside `vault` when it points at `vault`.
void unlink_current_vault(const fs::path& vault);

// ---- vault stamp and context files --------------------------------------------

struct VaultStamp {
  std::optional<std::string> organization_id;
  std::optional<std::string> server_vault_id;
  bool operator==(const VaultStamp&) const = default;
};

// The stamp members of a `.context/config.json` document; nothing when the
// document does not carry a readable stamp.
std::optional<VaultStamp> parse_vault_stamp(std::string_view bytes);
// Nothing for a missing path, a non-folder or an unreadable stamp.
std::optional<VaultStamp> peek_vault_stamp_at(const fs::path& folder);
// {"organizationId", "serverVaultId"}, absent as null.
Json vault_stamp_json(const VaultStamp& s);

inline constexpr std::string_view kVaultConfigFile = "config.json";
inline constexpr std::string_view kVaultTypesFile = "types.json";

// Nothing when the file does not exist; other failures as the system's text.
Result<std::optional<std::string>> read_vault_context_file(const fs::path& root, std::string_view name);
// Replaces the file whole; refuses a `.context` that is a link.
Status write_vault_context_file(const fs::path& root, std::string_view name, std::string_view text);

// Adds the module's commands to the one dispatcher table.
void register_commands(CommandTable& t);

}  // namespace desktop::vault
