// Commands of the document state and the vault's binary files: the update
// log, snapshots and state vectors, document batches, disk bases, single
// binary files, their hashed listings, and attachment transfers.
#include <chrono>

#include "base/channel.h"
#include "base/log.h"
#include "base/pool.h"
#include "core/dispatch.h"
#include "docstate/attachments.h"
#include "docstate/binary_files.h"
#include "docstate/binary_ipc.h"
#include "docstate/docstate.h"
#include "index/access.h"
#include "index/index.h"
#include "vault/vault.h"

namespace desktop {

namespace {

namespace bipc = docstate::binary_ipc;
using index::IndexHandle;
using index::epoch_arg;
using index::on_index;

// The byte-carrying commands: the payload is a view into the call's body.
template <class Meta>
Result<bipc::Frame<Meta>> split_frame(Call& c) {
  // The payload stays valid only while its backing does: a raw body is viewed in place inside c,
  // while a JSON array body is decoded into the frame's own `owned` buffer. Moving a Frame keeps
  // that buffer's address, but a copy's payload would still point into the source frame.
  return bipc::parse_binary_ipc_frame<Meta>(c.inv.payload);
}

// Identity mapper, for work that already produces the Json to be answered; on_index and
// answer_from both take a mapping step as their last argument here.
Json same_json(const Json& j) { return j; }

// Runs a transfer on the blocking pool and waits for it.
Result<Json> on_blocking(std::function<Result<Json>()> work) {
  // The result crosses threads through a one-shot channel: the pool thread runs the work and
  // sends, while the calling thread blocks in recv() until then. The caller is therefore held for
  // the whole transfer.
  auto [tx, rx] = one_shot<Result<Json>>();
  // Shared ownership keeps the closure copyable even though the sender itself is moved into place,
  // and keeps the sender alive until the job has sent or been dropped.
  auto sender = std::make_shared<OneShotSender<Result<Json>>>(std::move(tx));
  blocking_pool().spawn([sender, work = std::move(work)] { sender->send(work()); });
  auto got = rx.recv();
  // An empty receive means no result arrived, which is a different case from a transfer that ran
  // and returned its own error; that one comes back through *got.
  if (!got) return err("the transfer ended without an answer");
  return std::move(*got);
}

// An absent argument comes back as a null Json, while an empty map comes back as an empty object,
// so the receiver has to accept both. Header names and values are not inspected beyond their JSON
// type.
Result<Json> headers_arg(Call& c) {
  QUILL_TRY(auto v, c.opt<Json>("headers"));
  if (!v) return Json();
  if (!v->is_object()) return err(c.shape_error("headers", json_invalid_type(*v, "a map")));
  // One value that isn't a string refuses the whole argument, for example {"A": "x", "B": 1} fails
  // on B. Numbers are not converted to text.
  for (const auto& [k, val] : v->items())
    if (!val.is_string()) return err(c.shape_error("headers", json_invalid_type(val, "a string")));
  return *v;
}

// Accepts two spellings of the same range, [0, 1023] or {"start": 0, "end": 1023}, and gives an
// empty optional when the argument is absent. The two numbers are only read as unsigned 64-bit
// values here; how they relate to the file size is left to the transfer.
Result<std::optional<docstate::attachments::ByteRange>> range_arg(Call& c) {
  QUILL_TRY(auto v, c.opt<Json>("range"));
  if (!v) return std::optional<docstate::attachments::ByteRange>();
  // These point into *v rather than copying, so v has to stay alive and unmodified until both
  // numbers have been read below. Each branch that doesn't return sets both.
  const Json* start = nullptr;
  const Json* end = nullptr;
  if (v->is_array()) {
    // The array form must have exactly two elements; [1, 2, 3] is refused with "invalid length 3".
    // The check also guards the two index accesses that follow.
    if (v->size() != 2)
      return err(c.shape_error("range", "invalid length " + std::to_string(v->size()) +
                                            ", expected struct ByteRange with 2 elements"));
    start = &(*v)[0];
    end = &(*v)[1];
  } else if (v->is_object()) {
    // Unlike the array form, the object form tolerates extra keys, since only these two are looked
    // up. When both are missing, the error names `start`.
    auto s = v->find("start");
    if (s == v->end()) return err(c.shape_error("range", "missing field `start`"));
    auto e = v->find("end");
    if (e == v->end()) return err(c.shape_error("range", "missing field `end`"));
    start = &*s;
    end = &*e;
  } else {
    return err(c.shape_error("range", json_invalid_type(*v, "struct ByteRange")));
  }
  auto a = json_as_u64(*start);
  if (!a) return err(c.shape_error("range", a.error()));
  auto b = json_as_u64(*end);
  if (!b) return err(c.shape_error("range", b.error()));
  return std::optional<docstate::attachments::ByteRange>(docstate::attachments::ByteRange{*a, *b});
}

enum class ListingKind { Binaries, Attachments };

// Shared body of the two listing commands. The stored hashes are loaded first and handed to the
// directory listing, and the listing's result is then written back for the next call, so the order
// load, list, store matters.
Answer run_listing(Call& c, ListingKind kind) {
  QUILL_TRY(auto epoch, epoch_arg(c));
  auto open = vault::with_open_vault(c.app, epoch);
  if (!open) return std::move(open).take_error();
  // An unreadable cache only costs the hashing again.
  index::HashCache loaded = open->index->with_db([](sql::Db& db) { return index::load_attachment_hashes(db); })
                                .value_or(index::HashCache{});
  // The scope handed to the store step has to match the list function chosen below, because it
  // tells the store which of the two listings the result came from. A new ListingKind needs a
  // branch in both expressions.
  auto scope = kind == ListingKind::Binaries ? docstate::binary_files::ListingScope::Binaries
                                             : docstate::binary_files::ListingScope::Attachments;
  auto listing = kind == ListingKind::Binaries ? docstate::binary_files::list_vault_binaries(open->root, loaded)
                                               : docstate::binary_files::list_attachment_files(open->root, loaded);
  if (!listing) return std::move(listing).take_error();
  // Reached only when the listing succeeded, so a failed listing leaves the stored hashes as they
  // were. The answer is built from the listing itself and doesn't depend on this step.
  docstate::binary_files::store_attachment_hash_cache(*open->index, *listing, scope);
  return Answer(docstate::binary_files::serialize_binary_entries(listing->entries));
}

}  // namespace

// Handlers take one of two routes. Those passing on_index give it the work to run on the database
// and a mapper that turns the result into Json; the others open the vault themselves, because they
// answer raw bytes, need only the root, or run several steps. QUILL_TRY and QUILL_CHECK leave the
// handler or lambda at the first error, so the order of the lines decides which error the caller
// sees.
void docstate::register_commands(CommandTable& t) {
  // ---- update log and snapshots ----
  t.add("append_yjs_update", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto frame, split_frame<bipc::AppendUpdateMeta>(c));
    // The work captures the frame by reference and reads its payload view, so it has to finish
    // before this handler returns. The same holds for the other on_index calls below that capture
    // locals by reference. The mapper answers with the id as a plain number.
    return on_index(
        c, frame.meta.expected_epoch,
        [&](sql::Db& db, const auto&) { return index::append_update(db, frame.meta.doc_id, frame.payload); },
        [](std::int64_t id) { return Json(id); });
  });

  t.add("save_yjs_snapshot", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto frame, split_frame<bipc::SaveSnapshotMeta>(c));
    // Must come before the two cuts, since first() and subspan() have undefined behaviour past the
    // end. Comparing in 64 bits before the casts also means the casts can't lose bits.
    if (frame.meta.snapshot_len > frame.payload.size()) return Answer(err("binary ipc: snapshot length past end of frame"));
    // The payload is the snapshot followed directly by the state vector. With 10 bytes and
    // snapshot_len 7, snap gets bytes 0 to 6 and vec the last 3; with snapshot_len 10, vec is
    // empty.
    auto snap = frame.payload.first(static_cast<std::size_t>(frame.meta.snapshot_len));
    auto vec = frame.payload.subspan(static_cast<std::size_t>(frame.meta.snapshot_len));
    return on_index(
        c, frame.meta.expected_epoch,
        [&](sql::Db& db, const auto&) -> Result<Json> {
          QUILL_CHECK(index::save_snapshot(db, frame.meta.doc_id, snap, vec, frame.meta.up_to));
          return Json();
        },
        same_json);
  });

  t.add("load_yjs_state", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto doc_id, c.arg<std::string>("docId"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    auto open = vault::with_open_vault(c.app, epoch);
    if (!open) return std::move(open).take_error();
    // Started after the vault is open, so the logged time covers the database read and the framing
    // but not the opening.
    auto started = std::chrono::steady_clock::now();
    auto state = open->index->with_db([&](sql::Db& db) { return index::load_doc_state(db, doc_id); });
    if (!state) return std::move(state).take_error();
    // The snapshot and updates are moved out of the loaded state, which must not be read for them
    // afterwards. The encoder takes ds by const reference, so its update count is still right for
    // the log line.
    bipc::DocState ds{std::move(state->snapshot), std::move(state->updates), state->last_update_id};
    auto frame = bipc::encode_yjs_state_frame(ds);
    if (!frame) return std::move(frame).take_error();
    // Only frames of 0x100000 bytes (1,048,576, or 1 MiB) and up are logged, which keeps ordinary
    // loads quiet.
    if (frame->size() >= 0x100000) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      log::info(log::kCommands, "[yjs] load {}: {} B in {} updates, framed in {} ms", doc_id, frame->size(),
                ds.updates.size(), ms.count());
    }
    return Answer::raw(std::move(*frame));
  });

  t.add("clear_yjs_doc", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto doc_id, c.arg<std::string>("docId"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch,
        [&](sql::Db& db, const auto&) -> Result<Json> {
          QUILL_CHECK(index::clear_doc_state(db, doc_id));
          return Json();
        },
        same_json);
  });

  t.add("prune_yjs_docs", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto live, c.arg<std::vector<std::string>>("live"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch,
        [&](sql::Db& db, const auto&) -> Result<Json> {
          QUILL_TRY(auto counts, index::prune_doc_state(db, live));
          std::int64_t reclaimed = 0;
          // VACUUM rewrites the whole database file, so it is skipped when the prune removed
          // nothing; bytesReclaimed is then 0.
          if (counts.docs_removed > 0 || counts.updates_removed > 0) {
            std::int64_t before = index::database_page_stats(db);
            // VACUUM fails inside an open transaction, so any transaction used by the prune has to
            // be finished by this point.
            QUILL_CHECK(db.exec("VACUUM;"));
            std::int64_t after = index::database_page_stats(db);
            // Clamped so that a database that didn't shrink reports 0 and not a negative figure:
            // 100 before and 60 after gives 40, while 60 before and 64 after gives 0.
            reclaimed = before > after ? before - after : 0;
          }
          return Json{{"docsRemoved", counts.docs_removed},
                      {"updatesRemoved", counts.updates_removed},
                      {"bytesReclaimed", reclaimed}};
        },
        same_json);
  });

  // ---- state vectors ----
  t.add("save_yjs_state_vectors", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto frame, split_frame<bipc::SaveVectorsMeta>(c));
    // The payload is cut into one vector per document before on_index is called, so a frame that
    // can't be cut is refused before the database is touched.
    QUILL_TRY(auto pairs, docstate::cut_state_vectors(frame.meta, frame.payload));
    std::vector<index::StateVectorEntry> entries;
    entries.reserve(pairs.size());
    // The non-const reference is what lets the id and bytes be moved instead of copied; pairs
    // holds only spent elements after this loop.
    for (auto& [id, v] : pairs) entries.push_back(index::StateVectorEntry{std::move(id), std::move(v)});
    return on_index(
        c, frame.meta.expected_epoch,
        [&](sql::Db& db, const auto&) -> Result<Json> {
          QUILL_CHECK(index::save_state_vectors(db, entries));
          return Json();
        },
        same_json);
  });

  t.add("list_yjs_state_vectors", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto epoch, epoch_arg(c));
    auto open = vault::with_open_vault(c.app, epoch);
    if (!open) return std::move(open).take_error();
    auto rows = open->index->with_db([&](sql::Db& db) { return index::list_state_vectors(db); });
    if (!rows) return std::move(rows).take_error();
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
    entries.reserve(rows->size());
    for (auto& r : *rows) entries.emplace_back(std::move(r.doc_id), std::move(r.state_vector));
    auto frame = bipc::encode_state_vectors_frame(entries);
    if (!frame) return std::move(frame).take_error();
    return Answer::raw(std::move(*frame));
  });

  // ---- document batches ----
  t.add("apply_bootstrap_batch", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto frame, split_frame<bipc::BootstrapBatchMeta>(c));
    // Here the vault is opened before the payload is cut, so a vault or epoch error is reported
    // ahead of a badly sized entry, the reverse of the state vector command above.
    auto open = vault::with_open_vault(c.app, frame.meta.expected_epoch);
    if (!open) return std::move(open).take_error();
    QUILL_TRY(auto cut, docstate::cut_bootstrap_entries(frame.meta, frame.payload));
    // The work gives cut away with std::move, so it may run only once; a second run could find the
    // entries already emptied.
    auto outcomes = open->index->with_db([&](sql::Db& db) { return docstate::apply_bootstrap_entries(db, open->root, std::move(cut)); });
    if (!outcomes) return std::move(outcomes).take_error();
    return Answer(docstate::bootstrap_outcomes_json(*outcomes));
  });

  t.add("materialize_notes_batch", Exec::Async, [](Call& c) -> Answer {
    // Taken as raw Json and converted in a separate step, so that a conversion error can be
    // wrapped as a shape error naming the `items` argument.
    QUILL_TRY(auto raw_items, c.arg<Json>("items"));
    auto items = docstate::materialize_items_from_json(raw_items);
    if (!items) return Answer(err(c.shape_error("items", items.error())));
    QUILL_TRY(auto epoch, epoch_arg(c));
    // This work uses the vault root that on_index passes as the second argument, which the
    // database-only commands ignore.
    return on_index(
        c, epoch, [&](sql::Db& db, const std::filesystem::path& root) { return docstate::materialize_items(root, db, *items); },
        docstate::materialize_outcomes_json);
  });

  // ---- disk base and drift ----
  t.add("set_disk_base", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto doc_id, c.arg<std::string>("docId"));
    QUILL_TRY(auto sha, c.arg<std::string>("sha256"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch,
        [&](sql::Db& db, const auto&) -> Result<Json> {
          QUILL_CHECK(index::upsert_disk_base(db, doc_id, sha));
          return Json();
        },
        same_json);
  });

  t.add("get_disk_base", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto doc_id, c.arg<std::string>("docId"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch, [&](sql::Db& db, const auto&) { return index::read_disk_base(db, doc_id); },
        [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); });
  });

  t.add("list_disk_drift", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto raw, c.arg<Json>("entries"));
    std::vector<index::DriftEntry> entries;
    // The entries are decoded by hand, and the first bad one refuses the whole call, so the drift
    // query never runs on part of a list.
    if (!raw.is_array()) return Answer(err(c.shape_error("entries", json_invalid_type(raw, "a sequence"))));
    for (const auto& e : raw) {
      if (!e.is_object()) return Answer(err(c.shape_error("entries", json_invalid_type(e, "struct DriftEntry"))));
      index::DriftEntry d;
      // The keys are checked in this order, so an entry lacking both is reported as missing
      // `docId`. Other keys in the entry are ignored.
      for (const char* key : {"docId", "path"}) {
        auto it = e.find(key);
        if (it == e.end()) return Answer(err(c.shape_error("entries", std::string("missing field `") + key + "`")));
        auto s = json_as_string(*it);
        if (!s) return Answer(err(c.shape_error("entries", s.error())));
        (std::string_view(key) == "docId" ? d.doc_id : d.path) = std::move(*s);
      }
      entries.push_back(std::move(d));
    }
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch, [&](sql::Db& db, const auto&) { return index::load_disk_drift(db, entries); },
        [](const std::vector<index::DriftedDoc>& v) {
          // Starting from an explicit array makes an empty result answer [] instead of null.
          Json out = Json::array();
          for (const auto& d : v) out.push_back(Json{{"docId", d.doc_id}, {"path", d.path}, {"sha256", d.sha256}});
          return out;
        });
  });

  // ---- binary files ----
  t.add("binary_exists", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto rel, c.arg<std::string>("relPath"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    return answer_from(docstate::binary_files::binary_file_exists_at(open.root, rel), [](bool b) { return Json(b); });
  });

  t.add("file_stat", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto rel, c.arg<std::string>("relPath"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    return answer_from(docstate::binary_files::file_stat_at(open.root, rel), docstate::binary_files::file_stat_json);
  });

  t.add("read_binary_file", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto rel, c.arg<std::string>("relPath"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    auto bytes = docstate::binary_files::read_binary_file_at(open.root, rel);
    if (!bytes) return std::move(bytes).take_error();
    return Answer::raw(std::move(*bytes));
  });

  // Registers two commands from one body. They differ only in the path rule, and tree is captured
  // by value because the loop variable is gone by the time a handler runs.
  for (bool tree : {false, true}) {
    t.add(tree ? "write_tree_binary" : "write_binary_file", Exec::Async, [tree](Call& c) -> Answer {
      QUILL_TRY(auto frame, split_frame<bipc::WriteBinaryMeta>(c));
      QUILL_TRY(auto open, vault::with_open_vault(c.app, frame.meta.expected_epoch));
      // The path rule is applied before anything is written: the tree command takes its error from
      // check_tree_binary_path, while the other accepts attachment paths only and answers one
      // fixed message.
      if (tree) {
        QUILL_CHECK(docstate::binary_files::check_tree_binary_path(frame.meta.rel_path));
      } else if (!vault::is_attachment_path(frame.meta.rel_path)) {
        return Answer(err(std::string(docstate::binary_files::kInvalidAttachmentPath)));
      }
      return answer_from(docstate::binary_files::write_vault_binary(open.root, frame.meta.rel_path, frame.payload));
    });
  }

  t.add("list_binaries", Exec::Async, [](Call& c) -> Answer { return run_listing(c, ListingKind::Binaries); });
  t.add("list_attachments", Exec::Async, [](Call& c) -> Answer { return run_listing(c, ListingKind::Attachments); });

  // ---- attachment transfers ----
  t.add("download_attachment", Exec::Async, [](Call& c) -> Answer {
    docstate::attachments::DownloadArgs a;
    QUILL_TRY(a.url, c.arg<std::string>("url"));
    QUILL_TRY(a.rel_path, c.arg<std::string>("relPath"));
    QUILL_TRY(a.headers, headers_arg(c));
    QUILL_TRY(a.expected_sha256, c.opt<std::string>("expectedSha256"));
    QUILL_TRY(auto tree, c.opt<bool>("tree"));
    // Leaving out `tree` means the same as sending false.
    a.tree = tree.value_or(false);
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // Lets go of this handler's hold on the index before the transfer, which can take as long as
    // the network does. Only the root path is needed from here on, so index must not be used below
    // this line.
    open.index.reset();
    // The root and arguments are captured by value because the work runs on a pool thread and
    // should own what it reads.
    return answer_from(on_blocking([root = open.root, a = std::move(a)]() -> Result<Json> {
                         return docstate::attachments::download_to_vault(root, a, docstate::attachments::attachment_http_client);
                       }),
                       same_json);
  });

  t.add("upload_attachment", Exec::Async, [](Call& c) -> Answer {
    docstate::attachments::UploadArgs a;
    QUILL_TRY(a.rel_path, c.arg<std::string>("relPath"));
    QUILL_TRY(a.url, c.arg<std::string>("url"));
    // Stays optional when absent, as do the range and the null headers; the upload step receives
    // them unset and no default is filled in here.
    QUILL_TRY(a.method, c.opt<std::string>("method"));
    QUILL_TRY(a.headers, headers_arg(c));
    QUILL_TRY(a.range, range_arg(c));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // As for downloads, the index is released before the blocking wait, and the upload works from
    // the root path alone.
    open.index.reset();
    return answer_from(on_blocking([root = open.root, a = std::move(a)]() -> Result<Json> {
                         return docstate::attachments::upload_from_vault(root, a, docstate::attachments::attachment_http_client);
                       }),
                       same_json);
  });
}

}  // namespace desktop
