/*
 * Syncs a whole project by comparing the scanned files, the server's manifest and the saved base
 * path by path. `Run::go` prepares the three sides and walks the merged paths in order; `visit`
 * decides each one and hands the work to an upload, download, delete or trash step. A refused step
 * lists the path as a conflict and the run goes on, while an error ends it. Base entries change
 * only after their step succeeded and are saved in batches. The scan runs on a pool thread so that
 * a cancel need not wait for it.
 */
#include "tarnel_local/sync_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/pool.h"
#include "base/uuid.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/path_policy.h"
#include "tarnel_local/sync_plan.h"
#include "tarnel_local/sync_storage.h"
#include "tarnel_local/sync_transfer.h"
#include "tarnel_local/sync_transport.h"

namespace desktop::tarnel_local {
namespace {

// Serves one call of `go`. The members borrow from each other: `plan_` points into `kept_`,
// `wire_` into `client_`, and `cancel_` into the guard that is local to `go`. The request and the
// channel belong to the caller.
class Run {
 public:
  Run(const SyncRequest& req, const CallChannel& ch) : req_(req), ch_(ch) {}

  Result<SyncSummary> go(std::shared_ptr<http::Client> client) {
    if (!is_uuid_text(req_.project_id)) return err("Ungültige Projekt-ID");
    pid_ = ascii_lower(req_.project_id);
    QUILL_TRY(SyncRunGuard guard, register_sync_run(pid_));
    cancel_ = &guard.cancel();
    // The shared handle goes to the scan worker, which may still need the cell after the guard is
    // gone.
    cell_ = guard.cancel_cell();
    QUILL_TRY(wire_.server, check_server_url(req_.server_url));
    QUILL_TRY(wire_.authorization, check_session_token(req_.token));
    QUILL_TRY(binding_, load_binding(pid_));
    QUILL_TRY(auto checked_root, resolve_sync_root(binding_.root));
    (void)checked_root;
    folder_ = binding_.root;

    QUILL_TRY(ProjectScan scan, scan_raced(folder_, cell_));
    summary_.excluded = scan.excluded;
    std::vector<ProjectFileEntry> kept;
    kept.reserve(scan.files.size());
    for (auto& f : scan.files) {
      // A path without a canonical form is counted as excluded here; left in, it would make
      // `plan_sync_paths` fail the whole run.
      if (normalize_sync_path(f.path))
        kept.push_back(std::move(f));
      else
        ++summary_.excluded;
    }
    // Reads only `scan.withheld`, which the moves out of `scan.files` did not touch.
    withheld_ = withheld_raw(scan);
    kept_ = std::move(kept);
    QUILL_TRY(plan_, plan_sync_paths(kept_));  // points into kept_
    QUILL_CHECK(emit_sync_progress(ch_, {"progress", std::nullopt, "manifest", 0, kept_.size()}));

    if (!client) {
      QUILL_TRY(client, sync_http_client());
    }
    client_ = std::move(client);
    wire_.client = client_.get();
    wire_.project_id = pid_;
    wire_.cancel = cancel_;
    QUILL_TRY(remote_, fetch_manifest(wire_));
    QUILL_CHECK(check_binding_unchanged(binding_));
    QUILL_TRY(state_, load_sync_state(pid_, binding_.generation));
    // Written back before any path is handled, so a state that cannot be saved stops the run
    // before files are transferred.
    QUILL_CHECK(save_sync_state(pid_, state_));

    QUILL_TRY(std::vector<std::string> paths, reconciled_sync_paths(plan_, remote_, state_));
    const std::uint64_t total = paths.size();

    std::uint64_t index = 0;
    // `paths` holds its own copies of the keys, so a visit may add or erase base entries without
    // upsetting the loop.
    for (const auto& path : paths) {
      sync_transfer_point("path");
      QUILL_CHECK(check_binding_unchanged(binding_));
      QUILL_CHECK(visit(path, index, total));
      ++index;
      // A visit makes at most one base change. If the run ends before a save, the next one
      // recovers: a file transferred but not recorded has equal digests and is adopted, and one
      // removed on both sides is forgotten.
      if (unsaved_ >= kSyncSaveBatch) {
        QUILL_CHECK(save_sync_state(pid_, state_));
        unsaved_ = 0;
      }
    }
    // Writes the last, incomplete batch; nothing is written when no entry changed since the
    // previous save.
    if (unsaved_ > 0) QUILL_CHECK(save_sync_state(pid_, state_));
    finish_conflicts(summary_.conflicts);
    QUILL_CHECK(emit_sync_progress(ch_, {"done", std::nullopt, std::nullopt, total, total}));
    return summary_;
  }

 private:
  // The withheld files by canonical path (their own spelling kept).
  std::map<std::string, std::string> withheld_raw(const ProjectScan& scan) {
    // When two withheld files share a canonical path, emplace keeps the first spelling. Paths that
    // cannot be normalised are left out.
    std::map<std::string, std::string> out;
    for (const auto& p : scan.withheld)
      if (auto n = normalize_sync_path(p)) out.emplace(*n, p);
    return out;
  }

  // Null means either no local file or a colliding path, so `visit` has to look at the collisions
  // before it reads null as missing.
  const ProjectFileEntry* local_of(const std::string& path) const {
    auto it = plan_.local_files.find(path);
    return it == plan_.local_files.end() ? nullptr : it->second;
  }

  void record(const std::string& path, const std::string& sha, std::uint64_t revision) {
    state_.files[path] = BaseEntry{sha, revision};
    ++unsaved_;
  }
  // Counts only a real removal, so forgetting an unknown path does not cause a save.
  void forget(const std::string& path) {
    if (state_.files.erase(path) > 0) ++unsaved_;
  }

  Status visit(const std::string& path, std::uint64_t index, std::uint64_t total) {
    const ProjectFileEntry* local = local_of(path);
    auto rit = remote_.find(path);
    const RemoteFile* remote = rit == remote_.end() ? nullptr : &rit->second;
    auto bit = state_.files.find(path);
    const BaseEntry* base = bit == state_.files.end() ? nullptr : &bit->second;
    auto cit = plan_.colliding_sources.find(path);
    auto wit = withheld_.find(path);

    // Picks the spelling shown to the user: the first colliding file, then the file on disk, a
    // withheld file, the server's path, and the canonical path if none of these exists.
    std::string display = path;
    if (cit != plan_.colliding_sources.end() && !cit->second.empty())
      display = cit->second.front();
    else if (local)
      display = local->path;
    else if (wit != withheld_.end())
      display = wit->second;
    else if (remote)
      display = remote->path;

    QUILL_CHECK(emit_sync_progress(ch_, {"progress", display, "reconcile", index, total}));
    // Must come before the decision. The local entry of a colliding path is null, and with an
    // unchanged remote that would be taken for a deletion and remove the server's copy.
    if (cit != plan_.colliding_sources.end()) {
      for (const auto& raw : cit->second) summary_.conflicts.push_back(raw);
      return ok_status();
    }
    // A file the scan left out for its kind or size is there all the same:
    // never taken for a deletion, never overwritten.
    if (!local && wit != withheld_.end()) {
      summary_.conflicts.push_back(display);
      return ok_status();
    }

    const SyncAction action = decide(local, remote, base);
    // The decision was made without the read-only flag, so uploads and remote deletions are
    // withheld here.
    if (req_.read_only && (action.kind == SyncActionKind::Upload || action.kind == SyncActionKind::DeleteRemote)) {
      summary_.conflicts.push_back(display);
      return ok_status();
    }
    switch (action.kind) {
      case SyncActionKind::Adopt:
        // Equal digests can still come with a new revision: base revision 4 and manifest revision
        // 5 record 5. An identical entry is skipped to spare a save.
        if (!base || base->sha256 != remote->sha256 || base->revision != remote->revision)
          record(path, remote->sha256, remote->revision);
        return ok_status();
      case SyncActionKind::Forget:
        forget(path);
        return ok_status();
      case SyncActionKind::Conflict:
        summary_.conflicts.push_back(display);
        return ok_status();
      case SyncActionKind::Upload:
        // The decision guarantees the dereferences here and below: uploads and trashing need a
        // local file, downloads and remote deletions a remote one, and trashing always carries an
        // expected digest.
        return upload(path, *local, remote, display);
      case SyncActionKind::Download:
        return download(path, local, *remote, action.expected_sha256, display);
      case SyncActionKind::DeleteRemote:
        return delete_remote(path, *remote, display);
      case SyncActionKind::MoveLocalToTrash:
        return trash(path, *local, *action.expected_sha256, display);
    }
    return ok_status();
  }

  // Wraps null pointers as empty optionals. The views borrow from the entries, but the action owns
  // its expected digest, so it stays valid when the base entry is later changed.
  SyncAction decide(const ProjectFileEntry* local, const RemoteFile* remote, const BaseEntry* base) const {
    std::optional<std::string_view> l;
    if (local) l = local->sha256;
    std::optional<SyncSide> r, b;
    if (remote) r = SyncSide{remote->sha256, remote->revision};
    if (base) b = SyncSide{base->sha256, base->revision};
    return decide_sync_action(l, r, b);
  }

  Status upload(const std::string& path, const ProjectFileEntry& local, const RemoteFile* remote,
                const std::string& display) {
    // The content replaced equals the base, so the manifest's revision is
    // the one to replace; a change after the manifest still meets 409.
    const std::uint64_t expected = remote ? remote->revision : 0;
    // Replaces the file under the server's own spelling; only a new file takes the canonical path.
    const std::string server_path = remote ? remote->path : path;
    QUILL_TRY(UploadResult up, upload_project_file(wire_, binding_, local.path, server_path, local.sha256, expected));
    switch (up.outcome) {
      case UploadOutcome::Uploaded:
        QUILL_CHECK(check_binding_unchanged(binding_));
        // Recorded from the upload's answer, whose revision is the one a later run has to compare
        // with.
        record(path, up.file.sha256, up.file.revision);
        ++summary_.uploaded;
        break;
      case UploadOutcome::SecretFound:
        ++summary_.excluded;
        summary_.conflicts.push_back(display);
        break;
      case UploadOutcome::Conflict:
      case UploadOutcome::LocalChanged:
        summary_.conflicts.push_back(display);
        break;
    }
    return ok_status();
  }

  Status download(const std::string& path, const ProjectFileEntry* local, const RemoteFile& remote,
                  const std::optional<std::string>& expected, const std::string& display) {
    // An existing file keeps its spelling on disk, so the download replaces it rather than adding
    // a second one.
    const std::string target = local ? local->path : remote.path;
    QUILL_TRY(PlacedPath temp, sibling_staging_path(folder_, target));
    TempRemoval cleanup{temp};
    QUILL_TRY(DownloadOutcome got, download_project_file(wire_, remote, temp));
    if (got == DownloadOutcome::SecretFound) {
      ++summary_.excluded;
      summary_.conflicts.push_back(display);
      return ok_status();
    }
    if (got == DownloadOutcome::Conflict) {
      summary_.conflicts.push_back(display);
      return ok_status();
    }
    std::optional<std::string_view> exp;
    // Stays empty when no local file was seen, and the install then refuses if one has appeared.
    if (expected) exp = *expected;
    QUILL_TRY(bool installed, install_synced_file(binding_, pid_, folder_, target, temp.path, exp));
    // The local content no longer matches what the decision was based on; the path is listed and
    // the base entry is kept.
    if (!installed) {
      summary_.conflicts.push_back(display);
      return ok_status();
    }
    QUILL_CHECK(check_binding_unchanged(binding_));
    record(path, remote.sha256, remote.revision);
    ++summary_.downloaded;
    return ok_status();
  }

  Status delete_remote(const std::string& path, const RemoteFile& remote, const std::string& display) {
    if (remote.revision >= kMaxSyncRevision) {
      summary_.conflicts.push_back(display);
      return ok_status();
    }
    // Last look at the cancel mark before the request that changes the server.
    if (cancel_->cancelled()) return err(std::string(kSyncCancelled));
    QUILL_TRY(DeleteOutcome d, delete_remote_file(wire_, remote.path, remote.revision));
    if (d == DeleteOutcome::Refused) {
      summary_.conflicts.push_back(display);
      return ok_status();
    }
    QUILL_CHECK(check_binding_unchanged(binding_));
    // Comes after the server's answer: dropping the entry after a refusal would make the next run
    // see a new remote file and download it again.
    forget(path);
    ++summary_.removed;
    return ok_status();
  }

  Status trash(const std::string& path, const ProjectFileEntry& local, const std::string& expected,
               const std::string& display) {
    QUILL_TRY(PrivateTrashOutcome moved, move_to_private_trash(binding_, pid_, folder_, local.path, expected));
    // A file that could not be moved as expected keeps its base entry and is listed, so the next
    // run decides on it afresh.
    if (moved.kind != PrivateTrashOutcome::Kind::Moved) {
      summary_.conflicts.push_back(display);
      return ok_status();
    }
    if (!moved.copy_kept) discard_recoverable_copy(pid_, moved.copy);
    QUILL_CHECK(check_binding_unchanged(binding_));
    forget(path);
    ++summary_.removed;
    return ok_status();
  }

  const SyncRequest& req_;
  const CallChannel& ch_;
  std::string pid_;
  SyncCancelCell* cancel_ = nullptr;
  std::shared_ptr<SyncCancelCell> cell_;
  Binding binding_;
  std::filesystem::path folder_;
  std::vector<ProjectFileEntry> kept_;
  SyncPlan plan_;
  std::map<std::string, std::string> withheld_;
  std::shared_ptr<http::Client> client_;
  SyncWire wire_;
  ManifestMap remote_;
  SyncState state_;
  // Base changes made in memory since the last save; `go` resets it at each full batch.
  std::uint64_t unsaved_ = 0;
  SyncSummary summary_;
};

}  // namespace

Result<ProjectScan> scan_raced(const std::filesystem::path& folder, const std::shared_ptr<SyncCancelCell>& cell) {
  if (cell->cancelled()) return err(std::string(kSyncCancelled));
  // Shared with the worker, which may outlive a cancelled run.
  struct Slot {
    std::mutex mu;
    std::optional<Result<ProjectScan>> result;
    bool finished = false;
  };
  auto slot = std::make_shared<Slot>();
  // Captures copies of both shared pointers and of the folder, so the worker touches nothing on
  // the caller's stack.
  blocking_pool().spawn([slot, cell, folder] {
    std::optional<Result<ProjectScan>> r;
    // An exception must not skip the lines below, or `finished` would stay false and the waiter
    // would loop until cancelled. The empty result is reported as a failed scan.
    try {
      r = scan_project_files(folder);
    } catch (...) {
    }
    {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(r);
      slot->finished = true;
    }
    // Called after `slot->mu` is released. The waiter runs `finished` under the cell's lock and
    // takes `slot->mu` inside it, so waking with `slot->mu` held would take the two locks in
    // opposite order and could deadlock.
    cell->wake();
  });
  sync_transfer_point("scan");
  auto finished = [&] {
    std::lock_guard lock(slot->mu);
    return slot->finished;
  };
  // The wait answers false both when the scan is done and when a second has passed, so `finished`
  // is asked again to tell them apart.
  while (!cell->wait_for(std::chrono::seconds(1), finished) && !finished()) {
  }
  // A cancel wins even when the scan finished at the same moment.
  if (cell->cancelled()) return err(std::string(kSyncCancelled));
  std::lock_guard lock(slot->mu);
  if (!slot->result) return err("Local project scan failed");
  return std::move(*slot->result);
}

Result<SyncSummary> run_project_sync(const SyncRequest& req, const CallChannel& on_event,
                                     std::shared_ptr<http::Client> client) {
  Run run(req, on_event);
  return run.go(std::move(client));
}

void register_sync_run_commands(CommandTable& t) {
  t.add("tarnel_sync_project", Exec::Blocking, [](Call& c) -> Answer {
    SyncRequest req;
    QUILL_TRY(req.project_id, c.arg<std::string>("projectId"));
    QUILL_TRY(req.server_url, c.arg<std::string>("serverUrl"));
    QUILL_TRY(req.token, c.arg<std::string>("token"));
    QUILL_TRY(CallChannel ch, c.channel("onEvent"));
    QUILL_TRY(req.read_only, c.arg<bool>("readOnly"));
    // `req` and `ch` live in this call and the run keeps references to them, so it has to finish
    // before the lambda returns.
    return answer_from(run_project_sync(req, ch), sync_summary_json);
  });
}

}  // namespace desktop::tarnel_local
