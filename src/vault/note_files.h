// Note file primitives: content identity, temporary siblings, atomic
// replacement, and the guarded note write and read. All block the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace desktop::vault::note_files {

namespace fs = std::filesystem;

enum class NoteWriteOutcome { Written, Stale };

// "written" / "stale"
std::string_view outcome_name(NoteWriteOutcome o);

// SHA-256 of a regular file's bytes, streamed; the error is the system's text.
Result<std::string> read_with_sha256(const fs::path& path);

// `folder/.{name}.{pid}.{counter}.tmp`; the counter goes up by one a call.
fs::path temp_sibling_path(const fs::path& folder, std::string_view name);

// The process id in the name of one of our temporary siblings
// (".{name}.{pid}.{counter}.tmp"); nothing for any other name.
std::optional<long> temp_sibling_owner(std::string_view file_name);

// Where `remove_stale_temporaries` looks: one folder, or the tree below it
// (links never entered; ignored folders skipped but for the vault's own
// `.context`).
enum class SweepDepth { Folder, Tree };
// Removes the temporary siblings that a process which no longer runs left
// behind (a crash between create and rename). Ours and those of running
// processes stay. Answers how many went.
std::size_t remove_stale_temporaries(const fs::path& folder, SweepDepth depth);

// Whether the target's folder may itself be a link.
enum class FolderLinks { Follow, Refuse };

// Writes a new temporary sibling (never an existing file, never through a
// link), flushes it and renames it over the target. Errors are the system's
// text, unlogged.
Status replace_file_atomically(const fs::path& target, std::string_view bytes,
                               FolderLinks folder_links = FolderLinks::Follow);
inline Status replace_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes,
                                      FolderLinks folder_links = FolderLinks::Follow) {
  return replace_file_atomically(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), folder_links);
}

// The same inside an open folder: `name` is an entry of `dirfd`; the
// temporary is created with `create_mode` and flushed before the rename.
Status replace_file_at(int dirfd, std::string_view name, std::string_view bytes, std::uint32_t create_mode = 0666);

// Writes a note inside the vault: never through a link, never over a folder,
// `Stale` when the note's identity differs from `expected_sha`. Keeps an
// existing note's permission bits; `new_file_mode` (0..0o777) applies to a
// note that did not exist.
Result<NoteWriteOutcome> write_note_file(const fs::path& root, std::string_view rel, std::string_view content,
                                         std::optional<std::string_view> expected_sha = std::nullopt,
                                         std::optional<std::uint32_t> new_file_mode = std::nullopt);
// The same, calling `between` after the check and before the new text
// replaces the note: where another program's write is hardest to keep.
Result<NoteWriteOutcome> write_note_file_between(const fs::path& root, std::string_view rel, std::string_view content,
                                                 std::optional<std::string_view> expected_sha,
                                                 std::optional<std::uint32_t> new_file_mode,
                                                 const std::function<void()>& between);
inline Result<NoteWriteOutcome> write_note_file(const fs::path& root, std::string_view rel,
                                                std::span<const std::uint8_t> content,
                                                std::optional<std::string_view> expected_sha = std::nullopt,
                                                std::optional<std::uint32_t> new_file_mode = std::nullopt) {
  return write_note_file(root, rel, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                         expected_sha, new_file_mode);
}

// `write_note_file` for the entry `name` of an already opened parent folder
// `dirfd` (reached without links by the caller). `shown` names the target in
// messages.
Result<NoteWriteOutcome> write_note_file_at(int dirfd, std::string_view name, const fs::path& shown,
                                            std::string_view content,
                                            std::optional<std::string_view> expected_sha = std::nullopt,
                                            std::optional<std::uint32_t> new_file_mode = std::nullopt);

// The note as UTF-8 text. Links are followed while they stay in the vault;
// one leading out is refused with `link_refusal`.
Result<std::string> read_note_file(const fs::path& root, std::string_view rel);

// The whole of a regular file (links followed). A FIFO, socket or device is
// refused without blocking. `errnum` receives the failure's error number.
Result<std::string> read_regular_file(const fs::path& path, int* errnum = nullptr);

// Reads `fd` to its end in chunks; `sink` returns false to stop early.
// Answers 0, or the error number of a failed read.
int read_fd_chunks(int fd, const std::function<bool(const char* data, std::size_t n)>& sink);

// The text of content that is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace desktop::vault::note_files
