// Notes and folders of the open vault by path: creating and writing notes,
// the note paths of document batches, deleting, renaming and making folders,
// and reading files outside the vault. Every operation blocks its caller and
// touches no index; the commands update the index afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace desktop {
class CommandTable;
}

namespace desktop::notes {

namespace fs = std::filesystem;

inline constexpr std::string_view kVaultMissing =
    "the vault folder is missing: it moved, was renamed or its drive was unmounted";

// ---- small file-system pieces shared by the notes, trash and import modules ----

// The system's text of an errno: "{message} (os error {n})".
std::string errno_text(int e);
// Renames without ever replacing what is at `to` (EEXIST when taken).
Status rename_no_replace(const fs::path& from, const fs::path& to);
// Metadata with links followed can be read.
bool exists_followed(const fs::path& p);
// A folder after following links; false when unreadable.
bool is_dir_followed(const fs::path& p);
// `path` equals `prefix` or lies below it, component by component.
bool path_within(const fs::path& path, const fs::path& prefix);
// Whether a resolved path is the vault root itself or lies in its `.context`.
bool is_root_or_context(const fs::path& root, const fs::path& resolved);

// ---- notes ---------------------------------------------------------------------

// Makes an empty note `{parent}/{name}.md`; answers its vault-relative path.
Result<std::string> create_note_file(const fs::path& root, std::string_view parent, std::string_view name);

// The path rules of the document batches (no disk access).
Status validate_note_path(std::string_view path);

// Writes only when nothing is at the path; false when a file or folder is.
Result<bool> write_note_if_missing_at(const fs::path& root, std::string_view rel, std::string_view content);

enum class BootstrapWriteOutcome { Written, Unchanged, Conflict };
std::string_view bootstrap_outcome_name(BootstrapWriteOutcome o);  // "written" …
// Writes unless the file already holds other bytes; a link is never read.
Result<BootstrapWriteOutcome> write_bootstrap_note(const fs::path& root, std::string_view rel,
                                                   std::string_view content);

// ---- folders and paths ---------------------------------------------------------

Status delete_vault_file(const fs::path& root, std::string_view rel);
Status delete_vault_path(const fs::path& root, std::string_view rel);
Result<bool> delete_folder_if_empty_at(const fs::path& root, std::string_view rel);
Result<std::string> rename_vault_path(const fs::path& root, std::string_view from, std::string_view to);
Result<bool> ensure_note_folder(const fs::path& root, std::string_view rel);
Result<std::string> create_note_folder(const fs::path& root, std::string_view parent, std::string_view name);

// ---- outside files ---------------------------------------------------------------

// Whole files above this are refused while reading.
inline constexpr std::uint64_t kExternalFileCap = 100ull * 1024 * 1024;
// A regular file's bytes (links followed); FIFOs and devices never block.
Result<std::string> read_external_file(const fs::path& path, std::uint64_t cap = kExternalFileCap);

// Adds the module's commands to the one dispatcher table.
void register_commands(CommandTable& t);

}  // namespace desktop::notes
