// Bootstrap import and materialisation: index notes under their document ids.
#include <chrono>

#include "base/log.h"
#include "index/index.h"
#include "index/internal.h"
#include "index/queries.h"
#include "vault/vault.h"

namespace desktop::index {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Indexes the note at `rel`; the answer is its current id, none when the
// note was unchanged and has no row at its path. A note new to the index
// goes in under `wanted` when no note holds that id yet, instead of under an
// id of its own that every one of its rows would then be moved off.
Result<std::optional<std::string>> index_under_path(sql::Db& db, const fs::path& root, std::string_view rel,
                                                    std::optional<std::string_view> wanted = std::nullopt) {
  // The path is resolved against the root before any lookup, so a path the vault layer refuses
  // ends here and nothing is written.
  QUILL_TRY(auto abs, vault::resolve_vault_path(root, rel));
  QUILL_TRY(auto known, note_id_at_path(db, rel));
  // The wanted id matters only while the path has no row. If the path already holds `a1` and the
  // caller wants `d7`, `known` stays `a1` and the caller has to rekey it afterwards. A wanted id
  // that is taken is dropped here, which leaves the conflict to that same rekey step.
  if (!known && wanted) {
    QUILL_TRY(bool taken, detail::note_id_taken(db, *wanted));
    if (!taken) known = std::string(*wanted);
  }
  QUILL_TRY(auto outcome, index_note_file(db, root, abs, known));
  // A freshly indexed note answers the id the indexer reports. A note that already had a row and
  // needed no indexing answers the id read from that row.
  if (outcome.kind == NoteIndexOutcome::Kind::Indexed) return std::optional<std::string>(outcome.doc_id);
  return known;
}

}  // namespace

// Works in two phases inside one transaction: first every entry is indexed and rekeyed on its own
// undo point, then snapshots and disk bases are written for the accepted entries alone. An empty
// batch returns before a transaction is opened.
Result<std::vector<BootstrapImportFailure>> import_bootstrap_batch(sql::Db& db, const fs::path& root,
                                                                   const std::vector<BootstrapImportEntry>& entries) {
  std::vector<BootstrapImportFailure> failures;
  if (entries.empty()) return failures;
  auto start = Clock::now();
  QUILL_CHECK(detail::in_item_passes(db, [&](bool savepoints) -> Result<bool> {
    // The body can run more than once, so whatever a pass collects must start empty. `failures`
    // lives outside the lambda and is cleared here, while `touched` and `accepted` are rebuilt as
    // locals.
    failures.clear();
    std::vector<std::string> touched;
    std::vector<bool> accepted(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      // A failing entry must not leave half of its rows in the batch.
      QUILL_TRY(auto undo, detail::ItemUndo::begin(db, savepoints, "bootstrap_entry"));
      // Undoes the entry and records its reason. False means the undo could not be confined to
      // this entry. The caller must then leave the pass with false instead of going on to the next
      // entry.
      auto fail = [&](std::string why) {
        if (!undo.failed()) return false;
        failures.push_back({i, e.doc_id, std::move(why)});
        return true;
      };
      auto id = index_under_path(db, root, e.rel_path, e.doc_id);
      if (!id) {
        if (!fail(id.error())) return false;
        continue;
      }
      // `!id` above is an error, while `!*id` is a successful call that found no id. Both count as
      // a failure of this entry only.
      if (!*id) {
        if (!fail("could not index the note that was written")) return false;
        continue;
      }
      auto rekeyed = change_note_id_in_transaction(db, **id, e.doc_id, touched);
      if (!rekeyed) {
        if (!fail(rekeyed.error())) return false;
        continue;
      }
      QUILL_CHECK(undo.keep());
      touched.push_back(**id);
      // A refused rekey comes after `keep()`, so the indexing of the note stays in the batch. The
      // entry is reported as failed and gets neither snapshot nor disk base.
      if (!*rekeyed) {
        failures.push_back({i, e.doc_id, "that doc id is already indexed at another path"});
      } else {
        accepted[i] = true;
      }
    }
    // Runs once after the loop, when all kept notes of the batch have their rows, so a link from
    // the first entry to the last can find its target.
    if (!touched.empty()) QUILL_CHECK(resolve_links(db, touched));
    // A new document starts at seq 1. An existing one has both blobs replaced and its own seq
    // raised, so 4 becomes 5.
    QUILL_TRY(auto st, db.prepare("INSERT INTO yjs_snapshot (doc_id, snapshot, state_vector, seq) VALUES (?1, ?2, ?3, 1) "
                                  "ON CONFLICT(doc_id) DO UPDATE SET snapshot = excluded.snapshot, "
                                  "state_vector = excluded.state_vector, seq = yjs_snapshot.seq + 1"));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!accepted[i]) continue;
      const auto& e = entries[i];
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the binds.
      st.reset();
      st.bind(1, e.doc_id)
          .bind_blob(2, e.snapshot.data(), e.snapshot.size())
          .bind_blob(3, e.state_vector.data(), e.state_vector.size());
      QUILL_CHECK(st.run());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (accepted[i]) QUILL_CHECK(upsert_disk_base(db, entries[i].doc_id, entries[i].sha256));
    }
    return true;
  }));
  log::info(log::kIndex, "[index] bootstrap batch: {} docs, {} failed, {} ms", entries.size(), failures.size(),
            elapsed_ms(start));
  return failures;
}

// Unlike the import, an item that cannot be indexed is only logged and its flag stays false. An
// error while changing the id fails the whole batch.
Result<std::vector<bool>> materialize_notes(sql::Db& db, const fs::path& root, const std::vector<MaterializeItem>& items) {
  std::vector<bool> rebound;
  if (items.empty()) return rebound;
  auto start = Clock::now();
  // logged after the batch: a pass run again would say them twice
  std::vector<std::string> unindexed;
  QUILL_CHECK(detail::in_item_passes(db, [&](bool savepoints) -> Result<bool> {
    std::vector<std::string> touched;
    unindexed.clear();
    // Sized up front so that flags line up with items even where the loop skips one. Assigning
    // again also wipes the flags of an earlier pass.
    rebound.assign(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      QUILL_TRY(auto undo, detail::ItemUndo::begin(db, savepoints, "materialize_item"));
      auto id = index_under_path(db, root, item.rel_path, item.doc_id);
      if (!id) {
        if (!undo.failed()) return false;
        unindexed.push_back(item.rel_path + ": " + id.error());
        continue;
      }
      QUILL_CHECK(undo.keep());
      if (!*id) continue;
      touched.push_back(**id);
      // An item without a document id is indexed and has its links resolved, but keeps the id it
      // has, so its flag stays false.
      if (!item.doc_id) continue;
      QUILL_TRY(bool ok, change_note_id_in_transaction(db, **id, *item.doc_id, touched));
      rebound[i] = ok;
    }
    if (!touched.empty()) QUILL_CHECK(resolve_links(db, touched));
    return true;
  }));
  for (const auto& line : unindexed) log::warn(log::kIndex, "[index] materialize: could not index {}", line);
  log::info(log::kIndex, "[index] materialize batch: {} notes, {} ms", items.size(), elapsed_ms(start));
  return rebound;
}

}  // namespace desktop::index
