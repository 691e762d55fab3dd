// Commands on notes, folders and paths of the open vault, its trash, the
// folder tree, import and export, outside files and dialogs, and deleting
// or resetting vault folders.
#include "base/hash.h"
#include "base/log.h"
#include "core/dispatch.h"
#include "core/error.h"
#include "core/state.h"
#include "index/access.h"
#include "index/index.h"
#include "notes/import_export.h"
#include "notes/notes.h"
#include "notes/trash.h"
#include "notes/tree.h"
#include "notes/vault_delete.h"
#include "platform/shell.h"
#include "vault/note_files.h"
#include "vault/vault.h"
#include "vault_open/vault_open.h"

#include <sys/stat.h>

#include <cstdio>

namespace desktop {

namespace {

namespace fs = std::filesystem;
using index::IndexHandle;

// The refusal text in `delete_files_batch` spells this number out, so the two have to change
// together.
constexpr std::size_t kBatchLimit = 64;

using index::epoch_arg;

// Runs `op` on the locked index connection; the lock is released before the
// caller answers.
template <class Op>
auto with_index(const std::shared_ptr<IndexHandle>& handle, Op&& op) -> decltype(op(std::declval<sql::Db&>())) {
  // What `op` returns comes back as it is, so one helper serves a plain Status as well as a Result
  // with a value, such as the report in `import_paths`.
  return handle->with_db(std::forward<Op>(op));
}

// The value is built before the outcome is known and is dropped when the status failed. With no
// value given, success answers JSON null.
Answer status_answer(Status s, Json value = Json()) {
  if (!s) return std::move(s).take_error();
  return Answer(std::move(value));
}

// The index removal of one path after its file work.
Answer remove_from_index(const vault::OpenVault& open, const fs::path& full) {
  // By now the file work is done, so an error here means that the index removal failed, not that
  // the file is still there.
  return status_answer(
      with_index(open.index, [&](sql::Db& db) { return index::remove_index_path(db, open.root, full); }));
}

// The `path` argument resolved inside the open vault the caller's epoch names.
struct PathInVault {
  vault::OpenVault open;
  std::string path;
  // Resolved before the file work, so the index removal has its path ready once the file is gone.
  fs::path full;
};
// Both arguments are read before the vault is looked up, so a malformed call fails on its
// arguments first. The vault is kept in the result because callers need its root for the file work
// and its index afterwards.
Result<PathInVault> path_in_open_vault(Call& c) {
  QUILL_TRY(auto path, c.arg<std::string>("path"));
  QUILL_TRY(auto epoch, epoch_arg(c));
  QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
  QUILL_TRY(auto full, vault::resolve_vault_path(open.root, path));
  return PathInVault{std::move(open), std::move(path), std::move(full)};
}

// ---- notes -----------------------------------------------------------------------

void register_notes(CommandTable& t) {
  t.add("read_note", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // Only the root is needed from here on. Dropping this call's share of the index handle keeps a
    // slow read from holding the index alive; the commands below that do no index work do the
    // same.
    open.index.reset();
    QUILL_TRY(auto text, vault::note_files::read_note_file(open.root, path));
    return Json(std::move(text));
  });
  t.add("note_exists", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    open.index.reset();
    QUILL_TRY(auto full, vault::resolve_vault_path(open.root, path));
    // A path refused here answers with an error, so the caller can tell it from a note that is
    // merely absent.
    QUILL_CHECK(vault::refuse_context_path(open.root, full, "read"));
    // Only a file counts: a folder of that name answers false.
    return Json(vault::classify_vault_path(open.root, path) == vault::PathKind::File);
  });
  // Writes the file first and brings the index up to date second. The answer is "stale" when the
  // write was turned down, and "written" either after the index took the note or, for long text,
  // once that work has been handed over.
  t.add("write_note", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto content, c.arg<std::string>("content"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto doc_id, c.opt<std::string>("docId"));
    QUILL_TRY(auto expected, c.opt<std::string>("expectedSha"));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // This is a view into `expected`, which therefore has to outlive the write. Without an
    // `expectedSha` it stays empty, and the write is given no hash to compare with.
    std::optional<std::string_view> sha;
    if (expected) sha = *expected;
    QUILL_TRY(auto outcome, vault::note_files::write_note_file(open.root, path, content, sha));
    // A stale write is an ordinary answer, not an error, and returns before anything in the index
    // is touched.
    if (outcome == vault::note_files::NoteWriteOutcome::Stale) return Json("stale");
    QUILL_TRY(auto full, vault::resolve_vault_path(open.root, path));
    // The text just written is hashed and parsed before the index lock, and
    // the index takes it from here instead of reading the note back, as
    // long as the file is still the one written.
    const auto written = index::file_stamp(full);
    // Long text is indexed after the answer, so "written" speaks for the file alone here.
    // `content` and `doc_id` are moved away in this branch, which is why it must return and not go
    // on to the code below.
    if (content.size() >= index::kLateIndexMin) {
      index::index_note_later(open.index, open.root, full, std::move(content), written, std::move(doc_id));
      return Json("written");
    }
    // Stays empty when no stamp could be taken or the text is over the cap. The index then gets a
    // null pointer below and has to work from the file.
    std::optional<index::PreparedNote> prepared;
    if (written && content.size() <= index::kNoteBodyCap) prepared = index::prepare_note_text(full, content);
    // The recorded hash and the note's rows are written under one hold of the index lock. An error
    // from either step becomes the answer, although the file has been written by then.
    return status_answer(with_index(open.index, [&](sql::Db& db) -> Status {
                           if (doc_id)
                             QUILL_CHECK(index::upsert_disk_base(db, *doc_id, prepared ? prepared->sha256 : sha256_hex(content)));
                           // The stamp is taken again under the lock, since another program may
                           // have replaced the file while this call waited; the prepared text is
                           // then passed over. Testing `prepared` first matters: it exists only if
                           // the first stamp did, so two missing stamps cannot pass for an
                           // unchanged file.
                           const bool same = prepared && index::file_stamp(full) == written;
                           return index::index_single_note(db, open.root, full, same ? &*prepared : nullptr);
                         }),
                         Json("written"));
  });
  t.add("write_note_if_missing", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto content, c.arg<std::string>("content"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    QUILL_TRY(bool written, notes::write_note_if_missing_at(open.root, path, content));
    // Nothing was written, so the index is left as it is and the caller gets false, not an error.
    if (!written) return Json(false);
    QUILL_TRY(auto full, vault::resolve_vault_path(open.root, path));
    return status_answer(
        with_index(open.index, [&](sql::Db& db) { return index::index_single_note(db, open.root, full); }),
        Json(true));
  });
  t.add("create_note", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto parent, c.arg<std::string>("parent"));
    QUILL_TRY(auto name, c.arg<std::string>("name"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // The path to index and to answer is the one `create_note_file` reports. Callers should go on
    // with that path and not build one from `parent` and `name`.
    QUILL_TRY(auto rel, notes::create_note_file(open.root, parent, name));
    QUILL_TRY(auto full, vault::resolve_vault_path(open.root, rel));
    return status_answer(
        with_index(open.index, [&](sql::Db& db) { return index::index_single_note(db, open.root, full); }), Json(rel));
  });
  t.add("rebind_note_id", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto doc_id, c.arg<std::string>("docId"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // This changes index rows alone. `path` is handed over as the caller wrote it, without being
    // resolved against the root, so it has to be in the form the index uses.
    QUILL_TRY(bool r, with_index(open.index, [&](sql::Db& db) { return index::change_note_id(db, path, doc_id); }));
    return Json(r);
  });
}

// ---- folders and paths -------------------------------------------------------------

void register_paths(CommandTable& t) {
  t.add("delete_file", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto p, path_in_open_vault(c));
    // The file goes before its index entry: if the delete fails, the command ends here and the
    // note can still be found through the index.
    QUILL_CHECK(notes::delete_vault_file(p.open.root, p.path));
    return remove_from_index(p.open, p.full);
  });
  t.add("delete_path", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto p, path_in_open_vault(c));
    QUILL_CHECK(notes::delete_vault_path(p.open.root, p.path));
    return remove_from_index(p.open, p.full);
  });
  t.add("delete_folder_if_empty", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto p, path_in_open_vault(c));
    QUILL_TRY(bool removed, notes::delete_folder_if_empty_at(p.open.root, p.path));
    // A folder that was not removed is a normal outcome. Its index entries stay, and the caller
    // gets false.
    if (!removed) return Json(false);
    Answer a = remove_from_index(p.open, p.full);
    // `remove_from_index` answers null on success, which is replaced by true to match the false
    // above; an error is passed on unchanged.
    return a.is_error() ? a : Answer(Json(true));
  });
  t.add("rename_path", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto from, c.arg<std::string>("from"));
    QUILL_TRY(auto to, c.arg<std::string>("to"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // The old path is resolved while the item is still in its place, because the index needs it
    // after the rename.
    QUILL_TRY(auto src, vault::resolve_vault_path(open.root, from));
    // A save still to be indexed goes to the rows under the old path first.
    open.index->await_late();
    // `dest` is what the rename reports. The index and the answer both follow it and not `to`, so
    // they agree with the disk wherever the two differ.
    QUILL_TRY(auto dest, notes::rename_vault_path(open.root, from, to));
    QUILL_TRY(auto dst, vault::resolve_vault_path(open.root, dest));
    return status_answer(
        with_index(open.index, [&](sql::Db& db) { return index::rename_index_path(db, open.root, src, dst); }),
        Json(dest));
  });
  t.add("ensure_folder", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    open.index.reset();
    QUILL_TRY(bool created, notes::ensure_note_folder(open.root, path));
    return Json(created);
  });
  t.add("create_folder", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto parent, c.arg<std::string>("parent"));
    QUILL_TRY(auto name, c.arg<std::string>("name"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    open.index.reset();
    QUILL_TRY(auto rel, notes::create_note_folder(open.root, parent, name));
    return Json(rel);
  });
  // Removes a batch of files and answers a list in the order asked, with a path and an error for
  // each item; the error is null where all went well. A failed item does not stop the others. The
  // whole call fails for a malformed or too long list, a vault that is no longer open, or an index
  // call that fails as a whole.
  t.add("delete_files_batch", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(Json items, c.arg<Json>("items"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    if (!items.is_array()) return Error(c.shape_error("items", "expected a list of removals"));
    struct Item {
      std::string path;
      std::optional<std::string> doc_id;
    };
    // The whole list is read and checked before the first delete, so one malformed item means that
    // no file is touched.
    std::vector<Item> list;
    for (const auto& it : items) {
      // The order of these tests matters: `it` is const, and indexing a const JSON object with a
      // key it lacks is undefined, so `contains` has to come first.
      if (!it.is_object() || !it.contains("path") || !it["path"].is_string())
        return Error(c.shape_error("items", "every removal needs a text `path`"));
      Item item{it["path"].get<std::string>(), std::nullopt};
      // A missing `docId` and a null one mean the same: there is no document state to clear for
      // this file.
      if (it.contains("docId") && !it["docId"].is_null()) {
        if (!it["docId"].is_string()) return Error(c.shape_error("items", "`docId` must be text or null"));
        item.doc_id = it["docId"].get<std::string>();
      }
      list.push_back(std::move(item));
    }
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // 64 items pass and 65 are refused, still before any file is touched.
    if (list.size() > kBatchLimit) return Error("inbound removal batch exceeds 64 files");
    struct Removed {
      fs::path full;
      std::optional<std::string> doc_id;
    };
    std::vector<Removed> removed;
    // One slot for each item of `list`, at the same position. A slot starts as JSON null, which in
    // the answer means no error.
    std::vector<Json> errors(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Asked again before each file, so that a vault closed or switched halfway ends the batch
      // before the next delete and not after it.
      QUILL_TRY(auto again, vault::with_open_vault(c.app, epoch));
      // Only the check was wanted. `open` keeps its own share of the index for the removal after
      // the loop.
      again.index.reset();
      auto full = vault::resolve_vault_path(open.root, list[i].path);
      if (!full) {
        errors[i] = full.error();
        continue;
      }
      if (auto d = notes::delete_vault_file(open.root, list[i].path); !d) {
        errors[i] = d.error();
        continue;
      }
      // Failed items are left out, so positions here no longer match `list`. If the second of
      // three files fails, `removed[1]` is `list[2]`; errors found later have to look their slot
      // up by path.
      removed.push_back(Removed{*full, list[i].doc_id});
    }
    // Both sides are normalised first, so two spellings that come out alike count as one file.
    auto same = [](const fs::path& a, const fs::path& b) {
      return vault::normalize_path(a) == vault::normalize_path(b);
    };
    // Finds the slot for an error that is known only by its full path. If two items name the same
    // file, the first one gets the error. When nothing matches, the result is `list.size()`, one
    // past the last slot.
    auto first_item_of = [&](const fs::path& full) -> std::size_t {
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto r = vault::resolve_vault_path(open.root, list[i].path);
        if (r && same(*r, full)) return i;
      }
      return list.size();
    };
    // One hold of the lock covers the whole batch, so other users of the index wait once and do
    // not see it half done.
    Status done = with_index(open.index, [&](sql::Db& db) -> Status {
      std::vector<fs::path> paths;
      for (const auto& r : removed) paths.push_back(r.full);
      // Two kinds of failure are kept apart: an error of the call itself ends the command, while
      // `failures` names single paths whose removal went wrong.
      QUILL_TRY(auto failures, index::remove_index_paths(db, open.root, paths));
      for (const auto& r : removed) {
        std::optional<std::string> text;
        for (const auto& f : failures)
          if (same(f.path, r.full)) {
            text = f.error;
            break;
          }
        // Document state is cleared only for a file whose index removal succeeded. A failure to
        // clear it is reported as that item's error, although the file itself is gone.
        if (!text && r.doc_id) {
          if (auto s = index::clear_doc_state(db, *r.doc_id); !s) text = s.error();
        }
        if (!text) continue;
        std::size_t i = first_item_of(r.full);
        // Guards against the past-the-end result of `first_item_of`.
        if (i < errors.size()) errors[i] = *text;
      }
      return ok_status();
    });
    if (!done) return std::move(done).take_error();
    Json out = Json::array();
    // Every item asked for gets an entry, including those that succeeded, so the caller can match
    // the answer to its request by position.
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(Json{{"path", list[i].path}, {"error", errors[i]}});
    return out;
  });
}

// ---- the vault trash -------------------------------------------------------------

void register_trash(CommandTable& t) {
  t.add("trash_note", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto stamp, c.arg<std::string>("stamp"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // Has to come before the move to the trash, while the note is still at this path; the index
    // removal below needs it.
    QUILL_TRY(auto full, vault::resolve_vault_path(open.root, path));
    QUILL_TRY(auto used, notes::trash::trash_note_file(open.root, path, stamp));
    Answer a = remove_from_index(open, full);
    // On success the null answer of the index removal gives way to `used`, the value the trash
    // reported, which callers should keep in place of the `stamp` they sent.
    return a.is_error() ? a : Answer(Json(used));
  });
  t.add("copy_to_trash", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto stamp, c.arg<std::string>("stamp"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // Unlike `trash_note`, this command removes nothing from the index, so the handle can go
    // before the copying starts.
    open.index.reset();
    QUILL_TRY(auto used, notes::trash::copy_into_trash(open.root, path, stamp));
    return Json(used);
  });
  t.add("write_trash_copy", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto stamp, c.arg<std::string>("stamp"));
    QUILL_TRY(auto content, c.arg<std::string>("content"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    open.index.reset();
    // The text comes from the call and not from the disk, so the copy can hold something the
    // note's file does not.
    QUILL_TRY(auto used, notes::trash::write_trash_copy_file(open.root, path, stamp, content));
    return Json(used);
  });
  t.add("list_trash_copies", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto epoch, epoch_arg(c));
    // This lookup gives the root alone, so there is no index handle to let go of, as there is
    // after `with_open_vault`.
    QUILL_TRY(auto root, vault_open::open_vault_root(c.app, epoch));
    QUILL_TRY(auto copies, notes::trash::list_recovery_copies(root));
    return notes::trash::trash_copies_json(copies);
  });
  t.add("read_trash_copy", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto stamp, c.arg<std::string>("stamp"));
    QUILL_TRY(auto rel, c.arg<std::string>("relPath"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto root, vault_open::open_vault_root(c.app, epoch));
    QUILL_TRY(auto text, notes::trash::read_recovery_copy(root, stamp, rel));
    return Json(std::move(text));
  });
  t.add("delete_trash_copy", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto stamp, c.arg<std::string>("stamp"));
    QUILL_TRY(auto rel, c.arg<std::string>("relPath"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto root, vault_open::open_vault_root(c.app, epoch));
    // Success answers null; the caller learns of a failure only through the error.
    return status_answer(notes::trash::delete_recovery_copy(root, stamp, rel));
  });
  t.add("empty_trash", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    open.index.reset();
    QUILL_TRY(auto r, notes::trash::empty_vault_trash(open.root));
    return notes::trash::empty_trash_json(r);
  });
}

// ---- tree, import and export -------------------------------------------------------

void register_tree_and_transfer(CommandTable& t) {
  t.add("list_children", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    open.index.reset();
    QUILL_TRY(auto full, vault::resolve_vault_path(open.root, path));
    // Both forms of the path are passed: `full` is the resolved one, `path` the one the caller
    // used.
    return notes::tree::tree_nodes_json(notes::tree::list_vault_children(full, path));
  });
  t.add("list_tree", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    open.index.reset();
    return notes::tree::tree_node_json(notes::tree::list_vault_tree(open.root));
  });
  // Brings the files in first and then indexes the notes among them in one go. The two results are
  // kept apart: the answer tells how the import went, and trouble with the index goes to the error
  // output.
  t.add("import_paths", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto dest, c.arg<std::string>("dest"));
    QUILL_TRY(auto sources, c.arg<std::vector<std::string>>("sources"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    // Not wrapped in a try: the result carries its own account of what was imported, so the
    // command goes on to index whatever did arrive.
    auto result = notes::import_export::import_sources(open.root, dest, sources);
    std::vector<fs::path> notes_found;
    for (const auto& rel : result.imported) {
      auto full = vault::resolve_vault_path(open.root, rel);
      // An imported entry may be a folder, so the Markdown files are gathered from each entry into
      // one list. An entry that does not resolve is passed over for the index, but still stands in
      // the answer.
      if (full) notes::import_export::collect_markdown_files(*full, notes_found);
    }
    // The lock is taken once for all the notes found. An error of the whole call is answered as an
    // error, even though the imported files are in place.
    QUILL_TRY(auto report, with_index(open.index, [&](sql::Db& db) {
                return index::index_notes(db, open.root, notes_found);
              }));
    // A note that could not be indexed does not turn the import into a failure, since its file has
    // arrived; it is only reported here.
    for (const auto& f : report.failures)
      std::fprintf(stderr, "[import] index failed for %s: %s\n", display_path(f.path).c_str(), f.error.c_str());
    return notes::import_export::import_result_json(result);
  });
  t.add("export_path", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto rel, c.arg<std::string>("rel"));
    QUILL_TRY(auto dest, c.arg<std::string>("dest"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    open.index.reset();
    // `rel` is a path in the vault, while `dest` is passed on as an ordinary file system path and
    // is not resolved against the root.
    return status_answer(notes::import_export::export_vault_path(open.root, rel, fs::path(dest)));
  });
}

// ---- dialogs and outside files -------------------------------------------------------

std::string path_text(const fs::path& p) { return display_path(p); }

void register_dialogs(CommandTable& t) {
  // The dialogs wait for the user: blocking pool.
  t.add("save_file", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto name, c.arg<std::string>("defaultName"));
    // The shell is a plain pointer that may be unset, and the dialogs are reached through it, so
    // each dialog command tests it first.
    if (!c.app.shell) return Error("the shell is not ready");
    platform::DialogOptions opts;
    opts.file_name = name;
    auto loc = c.app.shell->dialogs().save_file(opts);
    // No location is not an error: the caller gets null and has to be ready for it.
    if (!loc) return Json();
    auto p = platform::location_to_path(*loc);
    if (!p) return Error(fmt::format("invalid path: {}", p.error()));
    return Json(path_text(*p));
  });
  t.add("pick_files", Exec::Blocking, [](Call& c) -> Answer {
    if (!c.app.shell) return Error("the shell is not ready");
    auto locs = c.app.shell->dialogs().pick_files(platform::DialogOptions{}, platform::Selection::Many);
    if (!locs) return Json();
    // An array, possibly empty, means that the dialog returned a selection; null above means that
    // it returned none. Locations that cannot be turned into a path are left out, so the array may
    // be shorter than the selection, whereas the commands for a single location answer with an
    // error.
    Json out = Json::array();
    for (const auto& l : *locs)
      if (auto p = platform::location_to_path(l)) out.push_back(path_text(*p));
    return out;
  });
  t.add("pick_folder", Exec::Blocking, [](Call& c) -> Answer {
    if (!c.app.shell) return Error("the shell is not ready");
    auto loc = c.app.shell->dialogs().pick_folder(platform::DialogOptions{});
    if (!loc) return Json();
    auto p = platform::location_to_path(*loc);
    if (!p) return Error(fmt::format("invalid folder: {}", p.error()));
    return Json(path_text(*p));
  });
  // Takes no epoch and looks up no vault, so it works on a path outside the vault and while none
  // is open.
  t.add("read_external_file", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    auto bytes = notes::read_external_file(fs::path(path));
    if (!bytes) return Error(fmt::format("read external file failed: {}", bytes.error()));
    // Answered as raw bytes and not as JSON, whose strings must be valid UTF-8; images and other
    // binary files arrive unchanged.
    return Answer::raw(Bytes(bytes->begin(), bytes->end()));
  });
}

// ---- deleting and resetting vaults -------------------------------------------------

void register_vault_removal(CommandTable& t) {
  // The path alone names the vault, with no epoch, so the vault need not be the open one as far as
  // this call is concerned. The helper gets the whole app state to work with.
  t.add("delete_vault", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    return status_answer(notes::vault_delete::delete_vault(c.app, path));
  });
  // Runs on the blocking pool, unlike `delete_vault`. The organisation is passed along with the
  // path, and both are required.
  t.add("delete_departed_vault", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto org, c.arg<std::string>("organizationId"));
    return status_answer(notes::vault_delete::delete_departed_vault(c.app, path, org));
  });
  t.add("reset_vault_local_copy", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    // The epoch is handed on and not checked here, so `reset_vault_local_copy` is the one to match
    // it with the open vault.
    QUILL_TRY(auto epoch, epoch_arg(c));
    return status_answer(notes::vault_delete::reset_vault_local_copy(c.app, path, epoch));
  });
}

}  // namespace

// The groups above are local to this file, so a new one can be reached only through a call added
// here.
void notes::register_commands(CommandTable& t) {
  register_notes(t);
  register_paths(t);
  register_trash(t);
  register_tree_and_transfer(t);
  register_dialogs(t);
  register_vault_removal(t);
}

}  // namespace desktop
