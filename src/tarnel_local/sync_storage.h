// The sync's file operations inside a bound project folder and the private
// metadata area: target preparation, staging, the recoverable trash, local
// verification and install, and the scan that keeps credentials from leaving.
// Below the root every step goes one segment at a time through folder
// descriptors, so a folder swapped for a link between two steps cannot
// redirect a write; no operation ever replaces an existing file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/pipe_io.h"
#include "platform/recycle_bin.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/files.h"

namespace desktop::tarnel_local {

namespace fs = std::filesystem;

// A streaming matcher for credentials, one per file transfer.
class SecretScanner {
 public:
  static constexpr std::size_t kWindow = 64;
  bool scan(std::string_view chunk);
  // The unterminated last line.
  bool finish() const;

 private:
  std::string tail_;
  std::string line_;
  bool line_overflow_ = false;
};

bool scan_outgoing_secrets(SecretScanner& scanner, std::string_view chunk);
bool finish_secret_scan(const SecretScanner& scanner);

// A place reached without links: its folder's descriptor and its own name.
struct PlacedPath {
  fs::path path;
  platform::UniqueFd dir;
  std::string name;
  // For a new file here: private places keep 0600; a file that becomes a
  // project file gets the ordinary mode under the user's umask.
  unsigned mode = 0600;
};

struct LocalFileMeasure {
  std::uint64_t size = 0;
  std::string sha256;
};

Status check_binding_unchanged(const Binding& start);

// The target inside the root with its missing parent folders created.
Result<PlacedPath> prepare_project_target(const fs::path& root, std::string_view rel);
// ".tarnel-sync-{uuid}.tmp" in the target's folder.
Result<PlacedPath> sibling_staging_path(const fs::path& root, std::string_view rel);
// "{uuid}.tmp" in the metadata area's "sync-staging".
Result<PlacedPath> private_staging_path();

// The folder `name` in `parent_fd`, created 0700 when missing; anything
// there that is not a real folder is refused.
Result<platform::UniqueFd> ensure_private_dir(int parent_fd, std::string_view name);
// A new file (mode as the place says) opened for reading and writing; fails
// when anything exists.
Result<platform::UniqueFd> create_staging_file(const PlacedPath& at);

Result<PlacedPath> recoverable_copy_path(std::string_view project_id, std::string_view rel);
Result<LocalFileMeasure> measure_local_file(const fs::path& path);

struct PrivateTrashOutcome {
  enum class Kind { Moved, Changed };
  Kind kind = Kind::Changed;
  fs::path copy;  // Moved: the verified recoverable copy
  // Moved on a filesystem without a Trash: the file was unlinked after the
  // copy was verified, so the copy is its only remaining version and callers
  // must not discard it.
  bool copy_kept = false;
  // Moved by exchanging the file with a replacement that lay beside it: the
  // replacement already stands at the path.
  bool swapped_in = false;
};

// A file beside the target, exchanged into its place instead of leaving the
// path empty while the old version goes to the Trash.
struct SwapIn {
  std::string name;
};

// The worker, run on the calling thread.
Result<PrivateTrashOutcome> move_local_to_recoverable_trash(const Binding& start, std::string_view project_id,
                                                           const fs::path& root, std::string_view rel,
                                                           std::string_view expected_sha,
                                                           std::optional<SwapIn> swap_in = std::nullopt);
// The worker on the blocking pool, waited for.
Result<PrivateTrashOutcome> move_to_private_trash(const Binding& start, std::string_view project_id,
                                                  const fs::path& root, std::string_view rel,
                                                  std::string_view expected_sha,
                                                  std::optional<SwapIn> swap_in = std::nullopt);

// True when the copy is back at its place; false when something occupies
// the target (left untouched; the copy stays).
Result<bool> restore_recoverable_copy(const fs::path& root, std::string_view rel, const fs::path& copy,
                                      std::string_view expected_sha);
void discard_recoverable_copy(std::string_view project_id, const fs::path& copy);

// Absent, or the file's size and digest.
Result<std::optional<ProjectFileDigest>> verify_local_file(const fs::path& root, std::string_view rel);

struct StagedFile {
  fs::path path;
  std::uint64_t size = 0;
  std::string sha256;
};
struct StageOutcome {
  enum class Kind { Staged, SecretFound, LocalChanged };
  Kind kind = Kind::LocalChanged;
  StagedFile staged;  // Staged: the caller owns and deletes it
};

// Copies the file into private staging while hashing and scanning it;
// `cancelled` is looked at before every wait.
Result<StageOutcome> stage_project_file(const fs::path& root, std::string_view rel, std::string_view planned_sha,
                                        const std::atomic<bool>& cancelled);

// Puts the downloaded `temp` at `rel`, only over the expected local version
// (none: the target must be absent). False: not installed.
Result<bool> install_synced_file(const Binding& start, std::string_view project_id, const fs::path& root,
                                 std::string_view rel, const fs::path& temp,
                                 std::optional<std::string_view> expected_sha);

}  // namespace desktop::tarnel_local
