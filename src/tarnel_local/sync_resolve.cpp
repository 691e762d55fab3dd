/*
 * Settles one conflicting path after reading the local, remote and base versions again.
 * `Resolution::go` registers the run, gathers the three versions and lets
 * `choose_conflict_resolution` check that the path is still open to the user's choice. The chosen
 * branch then uploads, installs or trashes, passing along the digest seen in the scan so that a
 * newer local edit is noticed. When both versions are kept, the local copy is made before the
 * original is touched. The base entry is saved only after the branch succeeded; a refusal lists
 * the path as a conflict again and leaves the saved state alone.
 */
#include "tarnel_local/sync_resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/ascii.h"
#include "base/hash.h"
#include "base/record.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "tarnel_local/path_policy.h"
#include "tarnel_local/sync_plan.h"
#include "tarnel_local/sync_run.h"
#include "tarnel_local/sync_transfer.h"

namespace desktop::tarnel_local {
namespace {

using platform::UniqueFd;

// Stays false unless the test hook sets it; then `link_into` fails with EPERM and the copying
// fallback runs even where hard links work.
std::atomic<bool> g_links_refused{false};

constexpr std::string_view kChanged = "This conflict changed. Sync the project again before resolving it";
constexpr std::string_view kCouldNotPreserve = "Could not preserve the local conflict version";
constexpr std::string_view kCouldNotVerify = "Could not verify the preserved local version";
constexpr std::string_view kReadLocal = "Could not read the local conflict version";

// An error other than ENOENT counts as existing, so a name that cannot be examined is not picked.
// Links are not followed, because a dangling symlink occupies its name too.
bool exists_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// A hard link rather than a rename: linkat fails with EEXIST when the name is taken, where a
// rename would replace the file there.
int link_into(int from_dir, const char* from_name, const PlacedPath& to) {
  if (g_links_refused.load()) {
    errno = EPERM;
    return -1;
  }
  return ::linkat(from_dir, from_name, to.dir.get(), to.name.c_str(), 0);
}

// Answers the extension without its dot: "a.tar.gz" gives "gz", while ".env", "name." and "x.c++"
// give an empty string. Restricting it to 64 ASCII letters and digits keeps odd characters out of
// the sibling's name.
std::string extension_of(std::string_view name) {
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const auto ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 64) return {};
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  return std::string(ext);
}

// Drops the staged name on every way out of `preserve_local_conflict_version`, success included.
// After a hard link the sibling is a second name for the same content, so removing this one loses
// nothing.
struct Unlink {
  std::filesystem::path path;
  ~Unlink() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Copies the staged file to a temporary beside the sibling, verifies it and
// links it into place.
Status copy_into_sibling(const Binding& binding, const std::filesystem::path& folder, const StagedFile& staged,
                         const ConflictSibling& sibling, SyncCancelCell& cancel) {
  // Hard links cannot cross file systems, so the copy is written near its final place before it is
  // linked there.
  QUILL_TRY(PlacedPath temp, sibling_staging_path(folder, sibling.rel));
  UniqueFd in(::open(staged.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return err(std::string(kReadLocal));
  auto out = create_staging_file(temp);
  if (!out) return err("Could not create a sync staging file");
  // Declared only after the creation succeeded, so a failed creation has nothing to clean up.
  TempRemoval cleanup{temp};
  Sha256 digest;
  std::uint64_t total = 0;
  std::vector<char> buf(65'536);
  for (;;) {
    if (cancel.cancelled()) return err(std::string(kSyncCancelled));
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::string(kReadLocal));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Tested before the chunk is written, so the copy stays within the limit even if the source
    // grows while it is read.
    if (total > kMaxProjectFile) return err("The local conflict version is too large");
    digest.update(buf.data(), static_cast<std::size_t>(n));
    // A write may take only part of the buffer: with 65'536 bytes read and 40'000 written, the
    // next round starts at offset 40'000 with 25'536 left. A result of zero counts as failure, or
    // the loop would spin.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out->get(), buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return err(std::string(kCouldNotPreserve));
      off += w;
    }
  }
  if (cancel.cancelled()) return err(std::string(kSyncCancelled));
  // Flushed before the link, so the sibling's name does not appear ahead of its content.
  if (::fsync(out->get()) != 0) return err("Could not finish preserving the local version");
  // Size and digest must match what staging recorded; on a mismatch the copy never gets its
  // sibling name.
  if (total != staged.size || digest.hex() != staged.sha256) return err(std::string(kCouldNotVerify));
  QUILL_CHECK(check_binding_unchanged(binding));
  // Calls linkat directly, since `link_into` would refuse again while the test switch is on. A
  // name taken in the meantime makes this fail instead of being overwritten.
  if (::linkat(temp.dir.get(), temp.name.c_str(), sibling.target.dir.get(), sibling.target.name.c_str(), 0) != 0)
    return err(std::string(kCouldNotPreserve));
  return ok_status();
}

// Serves one call of `go`. It holds the request by reference, so the caller's object must outlive
// it, and the summary is filled in along the way.
class Resolution {
 public:
  explicit Resolution(const ResolveRequest& req) : req_(req) {}

  Result<SyncSummary> go(std::shared_ptr<http::Client> client) {
    if (!is_uuid_text(req_.project_id)) return err("Ungültige Projekt-ID");
    // Lower-cased once, so that the run registration, the binding and the state all use one
    // spelling of the id.
    pid_ = ascii_lower(req_.project_id);
    QUILL_TRY(std::string path, normalize_sync_path(req_.path));
    // The guard lives until `go` returns; `cancel` and the pointer in `wire` refer to what it
    // holds.
    QUILL_TRY(SyncRunGuard guard, register_sync_run(pid_));
    SyncCancelCell& cancel = guard.cancel();
    SyncWire wire;
    QUILL_TRY(wire.server, check_server_url(req_.server_url));
    QUILL_TRY(wire.authorization, check_session_token(req_.token));
    QUILL_TRY(binding_, load_binding(pid_));
    // A request opened against another generation of the binding stops here, before the scan and
    // any network traffic.
    QUILL_CHECK(check_binding_generation(req_.expected_generation, binding_));
    QUILL_TRY(auto checked_root, resolve_sync_root(binding_.root));
    (void)checked_root;
    folder_ = binding_.root;

    QUILL_TRY(ProjectScan scan, scan_raced(folder_, guard.cancel_cell()));
    // The scan can take a while. The binding is checked again so that its result is not used for a
    // project that was bound anew meanwhile; the same holds after the manifest fetch.
    QUILL_CHECK(check_binding_unchanged(binding_));
    // The entry points into `scan.files`, so `scan` has to stay alive and unmodified for the rest
    // of the function.
    QUILL_TRY(const ProjectFileEntry* local, find_local_entry(scan.files, path));
    summary_.excluded = scan.excluded;

    if (!client) {
      QUILL_TRY(client, sync_http_client());
    }
    wire.client = client.get();
    wire.project_id = pid_;
    wire.cancel = &cancel;
    QUILL_TRY(ManifestMap manifest, fetch_manifest(wire));
    QUILL_CHECK(check_binding_unchanged(binding_));
    auto rit = manifest.find(path);
    const RemoteFile* remote = rit == manifest.end() ? nullptr : &rit->second;
    // Compares the fresh manifest with the revision the user was shown, before anything is changed
    // on either side.
    QUILL_CHECK(check_expected_remote_revision(remote, req_.expected_remote_revision));
    QUILL_TRY(SyncState state, load_sync_state(pid_, binding_.generation));
    auto bit = state.files.find(path);
    const BaseEntry* base = bit == state.files.end() ? nullptr : &bit->second;
    // `local`, `remote` and `base` may each be null here. The kinds that come back guarantee the
    // dereferences in the switch below.
    QUILL_TRY(ConflictResolution res, choose_conflict_resolution(req_.choice, local, remote, base, req_.read_only));

    // Prefers the spelling on disk, then the server's, then the one in the request.
    display_ = local ? local->path : remote ? remote->path : req_.path;
    std::optional<std::optional<BaseEntry>> change;  // set, or (inner empty) remove
    switch (res.kind) {
      case ConflictResolution::Kind::KeepLocal: {
        // Uploads under the server's own spelling when it has the file. Without a remote the
        // expected revision is 0, so the upload may only create.
        QUILL_TRY(UploadResult up, upload_project_file(wire, binding_, local->path, remote ? remote->path : path,
                                                       local->sha256, res.expected_revision));
        if (up.outcome == UploadOutcome::Uploaded) {
          summary_.uploaded = 1;
          // The base takes the digest and revision from the upload's answer, because the revision
          // fetched with the manifest has been replaced.
          change = std::optional<BaseEntry>(BaseEntry{up.file.sha256, up.file.revision});
        } else {
          list(up.outcome == UploadOutcome::SecretFound);
        }
        break;
      }
      case ConflictResolution::Kind::KeepRemote:
        // Without a remote, keeping the server's side means accepting its deletion. A local file
        // must then exist, since `choose_conflict_resolution` refuses when both are missing.
        if (remote) {
          QUILL_TRY(bool done, fetch_and_install(wire, local, *remote, res.local_sha256, nullptr, cancel));
          if (done) change = std::optional<BaseEntry>(BaseEntry{remote->sha256, remote->revision});
        } else {
          QUILL_TRY(bool done, trash_local(*local, *res.local_sha256));
          // The outer optional is set and the inner one empty: neither side has the file now, so
          // the base entry is erased.
          if (done) change = std::optional<BaseEntry>();
        }
        break;
      case ConflictResolution::Kind::KeepBoth: {
        // The local entry goes in twice: once as the file to replace and once as the version to
        // preserve first.
        QUILL_TRY(bool done, fetch_and_install(wire, local, *remote, res.local_sha256, local, cancel));
        if (done) change = std::optional<BaseEntry>(BaseEntry{remote->sha256, remote->revision});
        break;
      }
      case ConflictResolution::Kind::KeepBothRemoteDeleted: {
        // The copy comes before the trashing; if it fails, the macro returns and the original has
        // not been moved.
        QUILL_TRY(std::string sibling,
                  preserve_local_conflict_version(binding_, folder_, *local, *res.local_sha256, cancel));
        (void)sibling;
        QUILL_TRY(bool done, trash_local(*local, *res.local_sha256));
        if (done) change = std::optional<BaseEntry>();
        break;
      }
    }
    if (change) {
      // Checked once more right before saving, so that the entry is not written for a binding that
      // was replaced during the transfer.
      QUILL_CHECK(check_binding_unchanged(binding_));
      if (*change)
        state.files[path] = **change;
      else
        state.files.erase(path);
      QUILL_CHECK(save_sync_state(pid_, state));
    }
    return summary_;
  }

 private:
  // Assigns rather than appends, so the summary names this one path. A refused secret also counts
  // as excluded.
  void list(bool secret) {
    if (secret) ++summary_.excluded;
    summary_.conflicts = {display_};
  }

  // Downloads the remote version beside the target and installs it over the
  // expected local content; `preserve` keeps that local version first.
  Result<bool> fetch_and_install(const SyncWire& wire, const ProjectFileEntry* local, const RemoteFile& remote,
                                 const std::optional<std::string>& expected, const ProjectFileEntry* preserve,
                                 SyncCancelCell& cancel) {
    // Keeps the local spelling, so the installed file replaces the present one instead of landing
    // beside it under the server's spelling.
    const std::string target = local ? local->path : remote.path;
    QUILL_TRY(PlacedPath temp, sibling_staging_path(folder_, target));
    TempRemoval cleanup{temp};
    // Downloads before preserving: when the download is refused, no sibling has been created yet.
    QUILL_TRY(DownloadOutcome got, download_project_file(wire, remote, temp));
    if (got != DownloadOutcome::Staged) {
      list(got == DownloadOutcome::SecretFound);
      return false;
    }
    if (preserve) {
      QUILL_TRY(std::string sibling, preserve_local_conflict_version(binding_, folder_, *preserve, *expected, cancel));
      (void)sibling;
    }
    // Left empty when there was no local file, which tells the install that none may have appeared
    // since. The view borrows from `expected`, which outlives the call.
    std::optional<std::string_view> exp;
    if (expected) exp = *expected;
    QUILL_TRY(bool installed, install_synced_file(binding_, pid_, folder_, target, temp.path, exp));
    if (!installed) {
      list(false);
      return false;
    }
    summary_.downloaded = 1;
    return true;
  }

  // A refused move is not an error: the path is listed, and false makes `go` keep the base entry,
  // so a later sync still has it to compare against.
  Result<bool> trash_local(const ProjectFileEntry& local, const std::string& expected) {
    QUILL_TRY(PrivateTrashOutcome moved, move_to_private_trash(binding_, pid_, folder_, local.path, expected));
    if (moved.kind != PrivateTrashOutcome::Kind::Moved) {
      list(false);
      return false;
    }
    if (!moved.copy_kept) discard_recoverable_copy(pid_, moved.copy);
    summary_.removed = 1;
    return true;
  }

  const ResolveRequest& req_;
  std::string pid_;
  Binding binding_;
  std::filesystem::path folder_;
  std::string display_;
  SyncSummary summary_;
};

}  // namespace

// Tells a wrong JSON type from an unknown name. Matching is exact, so "Local" is rejected as an
// unknown variant.
Result<ConflictChoice> decode_choice(const Json& v) {
  static const std::vector<std::string_view> kChoices{"local", "remote", "both"};
  if (!v.is_string()) return err(json_invalid_type(v, "a string naming one of `local`, `remote`, `both`"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "local") return ConflictChoice::Local;
  if (s == "remote") return ConflictChoice::Remote;
  if (s == "both") return ConflictChoice::Both;
  return err(record::unknown_variant(s, kChoices));
}

#if defined(QUILL_TEST_HOOKS_BUILT)
void set_sibling_links_refused_for_tests(bool refused) { g_links_refused.store(refused); }
#endif

// Counts the files that fold to the same path and refuses when there are several, even if one
// matches exactly. Files without a canonical form are skipped.
Result<const ProjectFileEntry*> find_local_entry(const std::vector<ProjectFileEntry>& files,
                                                 std::string_view canonical) {
  // Spellings that fold alike cannot live side by side on a peer that
  // ignores case: like the plan, take them as one path.
  const std::string folded = unicode::to_lower(canonical);
  const ProjectFileEntry* exact = nullptr;
  std::size_t alike = 0;
  for (const auto& f : files) {
    auto n = normalize_sync_path(f.path);
    if (!n || unicode::to_lower(*n) != folded) continue;
    ++alike;
    if (*n == canonical) exact = &f;
  }
  if (alike > 1) return err("Multiple local files map to this path. Rename the colliding files first");
  // Null when no file has exactly this path; a lone file that differs in case is not returned
  // either.
  return exact;
}

// With the remote at revision 7 only an expected 7 passes; 6 or none fails. Without a remote only
// an absent expectation passes, so a file created or deleted on the server since then is noticed.
Status check_expected_remote_revision(const RemoteFile* remote, std::optional<std::uint64_t> expected) {
  if (remote ? (expected && *expected == remote->revision) : !expected) return ok_status();
  return err("The remote version changed since this conflict was opened. Refresh the conflict before resolving it");
}

Result<ConflictResolution> choose_conflict_resolution(ConflictChoice choice, const ProjectFileEntry* local,
                                                      const RemoteFile* remote, const BaseEntry* base,
                                                      bool read_only) {
  std::optional<std::string_view> l;
  if (local) l = local->sha256;
  std::optional<SyncSide> r, b;
  if (remote) r = SyncSide{remote->sha256, remote->revision};
  if (base) b = SyncSide{base->sha256, base->revision};
  // The read-only flag is left out here, so an upload or delete keeps its kind and falls under the
  // rule for withheld paths below.
  const SyncAction action = decide_sync_action(l, r, b);
  // A path withheld from the server (read-only run, refused secret) is
  // listed as an upload or delete; taking the server's side settles it.
  const bool withheld = action.kind == SyncActionKind::Upload || action.kind == SyncActionKind::DeleteRemote;
  // Local A with remote and base B decides as an upload: choosing the remote goes on, choosing
  // local or both answers that the conflict changed. A path that is now equal on both sides is
  // refused for every choice.
  if (action.kind != SyncActionKind::Conflict && !(withheld && choice == ConflictChoice::Remote))
    return err(std::string(kChanged));
  if (read_only && choice != ConflictChoice::Remote)
    return err("A viewer cannot upload or preserve a local version to the shared project");
  ConflictResolution out;
  if (local) out.local_sha256 = local->sha256;
  switch (choice) {
    case ConflictChoice::Local:
      if (!local) return err("No local version is available to keep");
      out.kind = ConflictResolution::Kind::KeepLocal;
      // Revision 0 stands for a path the server does not have.
      out.expected_revision = remote ? remote->revision : 0;
      return out;
    case ConflictChoice::Remote:
      // A missing remote alone is acceptable, because the choice then means taking over the
      // deletion.
      if (!local && !remote) return err("No remote version is available to keep");
      out.kind = ConflictResolution::Kind::KeepRemote;
      return out;
    case ConflictChoice::Both:
      if (!local) return err("Both versions cannot be kept because the local version is missing");
      out.kind = remote ? ConflictResolution::Kind::KeepBoth : ConflictResolution::Kind::KeepBothRemoteDeleted;
      return out;
  }
  // Reached only if `choice` holds a value outside the enumerators.
  return err(std::string(kChanged));
}

// For "docs/plan.md" the parent is "docs" and the extension "md", so the sibling is
// "docs/local-conflict-" plus a UUID and ".md". A path without a slash has no parent and stays in
// the root.
Result<ConflictSibling> allocate_conflict_sibling(const std::filesystem::path& root, std::string_view rel) {
  const auto slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const std::string ext = extension_of(name);
  // A clash of random UUIDs is very unlikely. The bound matters when `exists_at` keeps answering
  // true because of an error, which would otherwise loop forever.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string candidate = "local-conflict-" + uuid_v4();
    if (!ext.empty()) candidate += "." + ext;
    if (!parent.empty()) candidate = std::string(parent) + "/" + candidate;
    QUILL_CHECK(check_sync_path(candidate));
    QUILL_TRY(PlacedPath target, prepare_project_target(root, candidate));
    // Only a first look: another process may still take the name, which the link then reports as
    // EEXIST.
    if (!exists_at(target.dir.get(), target.name)) return ConflictSibling{std::move(candidate), std::move(target)};
  }
  return err("Could not allocate a unique sibling for the local version");
}

Result<std::string> preserve_local_conflict_version(const Binding& binding, const std::filesystem::path& folder,
                                                    const ProjectFileEntry& local, std::string_view expected_sha,
                                                    SyncCancelCell& cancel) {
  // Staging gets the expected digest, so an edit made after the scan comes back as `LocalChanged`
  // instead of being preserved as the version the user saw.
  QUILL_TRY(StageOutcome staged, stage_project_file(folder, local.path, expected_sha, cancel.flag()));
  if (staged.kind == StageOutcome::Kind::SecretFound)
    return err("The local version contains credentials and cannot be shared");
  if (staged.kind == StageOutcome::Kind::LocalChanged)
    return err("The local version changed while the conflict was being resolved");
  Unlink cleanup{staged.staged.path};
  QUILL_CHECK(check_binding_unchanged(binding));
  QUILL_TRY(ConflictSibling sibling, allocate_conflict_sibling(folder, local.path));
  if (link_into(AT_FDCWD, staged.staged.path.c_str(), sibling.target) != 0) {
    // errno is read before any other call can change it. EEXIST ends the attempt; another failure,
    // such as EXDEV for a staged file on a different file system, falls back to copying.
    if (errno == EEXIST) return err("A local conflict sibling was created at the same time. Resolve the conflict again");
    QUILL_CHECK(copy_into_sibling(binding, folder, staged.staged, sibling, cancel));
  }
  // Looks the sibling up by name and compares its size, whichever of the two ways created it.
  struct stat st {};
  if (::fstatat(sibling.target.dir.get(), sibling.target.name.c_str(), &st, 0) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != staged.staged.size)
    return err(std::string(kCouldNotVerify));
  QUILL_CHECK(check_binding_unchanged(binding));
  return sibling.rel;
}

Result<SyncSummary> resolve_project_conflict(const ResolveRequest& req, std::shared_ptr<http::Client> client) {
  Resolution r(req);
  return r.go(std::move(client));
}

void register_sync_resolve_commands(CommandTable& t) {
  t.add("tarnel_resolve_project_conflict", Exec::Blocking, [](Call& c) -> Answer {
    ResolveRequest req;
    QUILL_TRY(req.project_id, c.arg<std::string>("projectId"));
    QUILL_TRY(req.expected_generation, c.arg<std::string>("expectedGeneration"));
    QUILL_TRY(req.path, c.arg<std::string>("path"));
    // An absent value is meaningful: it says the user saw no remote version.
    QUILL_TRY(req.expected_remote_revision, c.opt<std::uint64_t>("expectedRemoteRevision"));
    // Taken as raw JSON so that a decoding failure can be reported against the argument's name.
    QUILL_TRY(Json choice, c.arg<Json>("choice"));
    auto decoded = decode_choice(choice);
    if (!decoded) return err(c.shape_error("choice", decoded.error()));
    req.choice = *decoded;
    QUILL_TRY(req.server_url, c.arg<std::string>("serverUrl"));
    QUILL_TRY(req.token, c.arg<std::string>("token"));
    QUILL_TRY(req.read_only, c.arg<bool>("readOnly"));
    return answer_from(resolve_project_conflict(req), sync_summary_json);
  });
}

}  // namespace desktop::tarnel_local
