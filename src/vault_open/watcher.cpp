/*
 * Turns native change notices into index updates and at most one `files-changed` event per batch.
 * The native handler only maps paths and sends them down a channel; the debounce loop receives
 * them, gathers them into a batch and hands that on for processing. What happened to a path is
 * decided by looking at the disk when the batch is processed, so repeated or out-of-order notices
 * of one path collapse into its present state. Index work goes in chunks that take and release the
 * index lock, and the stop flag is read before each of these.
 */
#include "vault_open/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/json.h"
#include "core/error.h"
#include "platform/shell.h"
#include "vault/vault.h"

namespace desktop::vault_open::watcher {

namespace {

// Rows of the removed paths that were indexed files (not folders).
Result<std::set<std::string>> file_row_exists(sql::Db& db, const std::vector<std::string>& rels) {
  std::set<std::string> found;
  if (rels.empty()) return found;
  QUILL_TRY(sql::Stmt st, db.prepare("SELECT path FROM files WHERE path = ?1"));
  for (const auto& rel : rels) {
    // The one prepared statement serves every path, so the previous run is reset before the next
    // value is bound. A path without a row is simply absent from the answer.
    st.reset();
    st.bind(1, rel);
    QUILL_TRY(bool row, st.step());
    if (row) found.insert(rel);
  }
  return found;
}

bool is_followed_file(const fs::path& p) {
  // `stat` follows links, so a link to a regular file counts as well; a missing target or any
  // other failure answers false.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_followed_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

template <class T>
std::vector<std::vector<T>> chunks_of(const std::vector<T>& items) {
  std::vector<std::vector<T>> out;
  // Bounds the work done under one lock: 300 items give chunks of 128, 128 and 44, the last cut
  // short by the `min`. No items give no chunks, so the caller's loop takes no lock.
  for (std::size_t i = 0; i < items.size(); i += kChunk)
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + kChunk)));
  return out;
}

Json change_json(const WatchEntry& e, bool unchanged) {
  return Json{{"path", e.rel}, {"kind", e.kind}, {"unchanged", unchanged}, {"gone", e.gone}, {"isFile", e.is_file}};
}

}  // namespace

// ---- debounce -----------------------------------------------------------------

WatchBatch WatchDebouncer::take() {
  WatchBatch out = std::move(pending_);
  // A moved-from batch has no guaranteed content, so it is replaced by a fresh one; clearing
  // `first_` as well lets the next message start a new age.
  pending_ = WatchBatch{};
  first_.reset();
  return out;
}

std::optional<WatchBatch> WatchDebouncer::add(WatchMessage msg, SteadyClock::time_point now) {
  // The age counts from the message that opened the batch, not from the latest one, so a steady
  // stream cannot postpone the batch without end.
  if (pending_.empty()) first_ = now;
  for (auto& p : msg.paths) pending_.paths.insert(std::move(p));
  pending_.rescan = pending_.rescan || msg.rescan;
  // With messages every 100 ms the 150 ms receive wait never runs out; the one arriving 1,000 ms
  // after the first then releases the batch, its own paths included.
  if (first_ && now - *first_ >= kMaxBatchAge && !pending_.empty()) return take();
  return std::nullopt;
}

std::optional<WatchBatch> WatchDebouncer::timeout() {
  if (pending_.empty()) return std::nullopt;
  return take();
}

void watch_debounce_loop(WatchReceiver rx, const std::atomic<bool>& stop,
                         const std::function<void(WatchBatch)>& process, const NowFn& now,
                         std::chrono::milliseconds wait) {
  WatchDebouncer debouncer;
  // The flag is read between receives, so a stop is noticed after at most one wait plus the batch
  // in hand. Paths still pending when the loop ends are not processed.
  while (!stop.load()) {
    WatchMessage msg;
    RecvStatus st = rx.recv_timeout(wait, msg);
    if (st == RecvStatus::Disconnected) return;
    std::optional<WatchBatch> batch =
        st == RecvStatus::Timeout ? debouncer.timeout() : debouncer.add(std::move(msg), now());
    if (batch) process(std::move(*batch));
  }
}

// ---- native side --------------------------------------------------------------

fs::path remap_watch_path(const fs::path& vault_root, const fs::path& canonical_root, const fs::path& path) {
  // Compares whole components, so `/data/v2` does not lie under `/data/v`. The empty component
  // that a trailing separator leaves in the base is skipped.
  auto under = [](const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
      if (bi->empty()) continue;
      if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
  };
  if (vault_root == canonical_root || under(path, vault_root)) return path;
  if (!under(path, canonical_root)) return path;
  // With the vault opened as `/home/link` and resolving to `/data/v`, a notice for
  // `/data/v/a/b.md` becomes `/home/link/a/b.md`. Without this, later steps that work relative to
  // the vault root would not recognise the path.
  return vault_root / path.lexically_relative(canonical_root);
}

void forward_watch_event(const platform::WatchNotice& notice, const WatchSender& tx, const fs::path& vault_root,
                         const fs::path& canonical_root) {
  if (notice.is_error) return;
  const auto& ev = notice.event;
  if (ev.rescan) {
    tx.send(WatchMessage{{}, true});
    return;
  }
  if (ev.kind == platform::WatchKind::Access) return;
  WatchMessage msg;
  msg.paths.reserve(ev.paths.size());
  for (const auto& p : ev.paths) msg.paths.push_back(remap_watch_path(vault_root, canonical_root, p));
  tx.send(std::move(msg));
}

Result<std::unique_ptr<platform::RecursiveWatcher>> start_native_watcher(const fs::path& vault_root,
                                                                         WatchSender tx) {
  std::error_code ec;
  fs::path canonical = fs::canonical(vault_root, ec);
  // If the root cannot be resolved, both roots are equal and remapping hands every path back as it
  // came.
  if (ec) canonical = vault_root;
  platform::WatchOptions opts;
  opts.skip_folder = [](std::string_view name) { return vault::is_ignored_name(name); };
  // The handler outlives this call, so it owns the sender and holds copies of both roots.
  return platform::RecursiveWatcher::start(
      vault_root, std::move(opts), [tx = std::move(tx), vault_root, canonical](platform::WatchNotice n) {
        forward_watch_event(n, tx, vault_root, canonical);
      });
}

// ---- classification -----------------------------------------------------------

bool compare_watch_entries(const WatchEntry& a, const WatchEntry& b) {
  if (a.rel != b.rel) return a.rel < b.rel;  // std::string compares bytes
  return a.kind < b.kind;
}

std::vector<WatchEntry> classify_watch_paths(const fs::path& vault_root, const std::set<fs::path>& paths) {
  std::vector<WatchEntry> out;
  for (const auto& abs : paths) {
    auto rel = vault::vault_relative_path(vault_root, abs);
    if (!rel || rel->empty() || vault::has_ignored_segment(*rel)) continue;
    WatchEntry e;
    e.abs = abs;
    e.rel = *rel;
    // The last component, or the whole text when there is no slash: `a/b.md` gives `b.md`. Its
    // extension alone decides whether the entry is treated as a note.
    const std::string last = e.rel.substr(e.rel.rfind('/') == std::string::npos ? 0 : e.rel.rfind('/') + 1);
    const bool note = vault::has_extension_in(last, vault::NOTE_EXTENSIONS);
    const auto kind = vault::classify_vault_path(vault_root, e.rel);
    if (note) {
      // Whatever is not a plain file now counts as a removed note, so a folder named `x.md` is
      // reported as removed too.
      const bool file = kind == vault::PathKind::File;
      e.kind = file ? "modified" : "removed";
      e.gone = !file;
    } else {
      e.kind = "tree";
      e.gone = kind == vault::PathKind::Missing || kind == vault::PathKind::Link;
      e.is_file = kind == vault::PathKind::File && is_followed_file(abs);
    }
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), compare_watch_entries);
  return out;
}

std::vector<fs::path> tree_binary_paths(const std::vector<WatchEntry>& entries) {
  std::vector<fs::path> out;
  for (const auto& e : entries) {
    if (e.kind != "tree" || e.gone || !vault::is_tree_binary_path(e.rel)) continue;
    struct stat st {};
    // Two looks at the path: `stat` drops what is missing or a folder, and `lstat` then drops
    // links, which `stat` would have seen through.
    if (::stat(e.abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    struct stat lst {};
    if (::lstat(e.abs.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) continue;
    out.push_back(e.abs);
  }
  return out;
}

// ---- batch step ---------------------------------------------------------------

bool process_watch_batch(const BatchContext& ctx, WatchBatch batch) {
  if (batch.empty()) return true;
  auto stopped = [&] { return ctx.stop && ctx.stop->load(); };
  auto send = [&](const std::vector<WatchEntry>& entries, const std::set<fs::path>& unchanged) {
    Json changes = Json::array();
    for (const auto& e : entries)
      changes.push_back(change_json(e, e.kind == "modified" && unchanged.count(e.abs) > 0));
    if (ctx.shell) ctx.shell->emit("files-changed", Json{{"changes", std::move(changes)}});
  };

  // Checked before anything is classified: with the root gone every path would look removed and
  // its index rows would be deleted. The front end gets one gone entry with an empty path, and the
  // index stays untouched.
  if (!is_followed_folder(ctx.vault_root)) {
    WatchEntry gone;
    gone.kind = "tree";
    gone.gone = true;
    send({gone}, {});
    return true;
  }

  std::vector<WatchEntry> entries = classify_watch_paths(ctx.vault_root, batch.paths);
  std::vector<index::ExtractJob> jobs;
  bool first_chunk = true;
  // Takes the index lock for one chunk; none when the batch must stop.
  auto chunk_lock = [&](bool pause) -> std::optional<index::IndexHandle::Guard> {
    // When this yields nothing the caller returns false at once, which also skips the extraction
    // jobs and the announcement at the end.
    if (stopped()) return std::nullopt;
    if (pause && !first_chunk) std::this_thread::sleep_for(kChunkPause);
    // Only pausing calls use up the first-chunk exemption; the pause falls before the lock is
    // taken, giving other users of the index a turn.
    first_chunk = first_chunk && !pause;
    auto g = ctx.index->lock();
    if (g.poisoned()) return std::nullopt;
    return g;
  };

  if (batch.rescan) {
    // Events were lost: only a full reconcile knows what changed. The empty
    // path tells the front end the whole tree may have changed.
    auto g = chunk_lock(true);
    if (!g) return false;
    auto report = index::rebuild(**g, ctx.vault_root, ctx.stop);
    // Released right after the rebuild, so collecting jobs and logging do not hold up the index.
    g.reset();
    if (report) {
      for (auto& j : report->jobs) jobs.push_back(std::move(j));
    } else {
      print_line("[watcher] rescan failed: " + report.error());
    }
    WatchEntry whole;
    whole.kind = "tree";
    entries.insert(entries.begin(), whole);
  }
  // Reached when every path was ignored or outside the vault; no event is sent then.
  if (entries.empty()) return true;

  std::vector<fs::path> notes, removals, files;
  std::vector<std::string> removed_rel;
  for (const auto& e : entries) {
    if (e.rel.empty()) continue;
    if (e.kind == "modified") notes.push_back(e.abs);
    if (e.gone) removals.push_back(e.abs);
    if (e.gone && e.kind == "tree") removed_rel.push_back(e.rel);
  }
  files = tree_binary_paths(entries);

  // Phase 1: which removed tree paths were indexed files.
  std::set<std::string> were_files;
  // Has to come before phase 3, which deletes the rows this asks about. A failed lookup only
  // leaves `is_file` false for its chunk.
  for (const auto& chunk : chunks_of(removed_rel)) {
    auto g = chunk_lock(false);
    if (!g) return false;
    auto found = file_row_exists(**g, chunk);
    if (!found) {
      print_line("[watcher] classify removed files: " + found.error());
      continue;
    }
    were_files.insert(found->begin(), found->end());
  }
  for (auto& e : entries)
    if (e.gone && e.kind == "tree" && were_files.count(e.rel)) e.is_file = true;

  // Phase 2: notes. One the app saved itself and indexes late is left to that.
  std::set<fs::path> unchanged;
  std::erase_if(notes, [&](const fs::path& p) {
    if (!index::late_index_holds(*ctx.index, p)) return false;
    // Still announced, but marked unchanged, although this batch does not index it.
    unchanged.insert(p);
    return true;
  });
  for (const auto& chunk : chunks_of(notes)) {
    auto g = chunk_lock(true);
    if (!g) return false;
    auto r = index::index_notes(**g, ctx.vault_root, chunk);
    if (!r) continue;
    for (const auto& f : r->failures)
      print_line("[watcher] index failed for " + display_path(f.path) + ": " + f.error);
    unchanged.insert(r->unchanged.begin(), r->unchanged.end());
  }

  // Phase 3: removals.
  for (const auto& chunk : chunks_of(removals)) {
    auto g = chunk_lock(true);
    if (!g) return false;
    auto r = index::remove_index_paths(**g, ctx.vault_root, chunk);
    if (r)
      for (const auto& f : *r) print_line("[watcher] remove failed for " + display_path(f.path) + ": " + f.error);
    auto s = index::remove_file_rows(**g, ctx.vault_root, chunk);
    if (!s) print_line("[watcher] file rows: " + s.error());
  }

  // Phase 4: other files.
  for (const auto& chunk : chunks_of(files)) {
    auto g = chunk_lock(true);
    if (!g) return false;
    auto r = index::sync_file_rows(**g, ctx.vault_root, chunk);
    if (!r) {
      print_line("[watcher] file rows: " + r.error());
      continue;
    }
    for (auto& j : *r) jobs.push_back(std::move(j));
  }

  // The chunk guards have all gone out of scope here, and the event follows the index phases, so a
  // listener that queries the index in answer meets this batch's updates.
  index::enqueue_extraction(ctx.jobs, std::move(jobs));
  send(entries, unchanged);
  return true;
}

}  // namespace desktop::vault_open::watcher
