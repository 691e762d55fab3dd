// The per-vault index database (`.context/index.sqlite`): opening and schema,
// the shared index handle, note indexing with file identity, rebuild from
// disk, batch indexing and link resolution, upkeep after file changes, note
// id changes, and the document-state, UI-state, file-text and hash-cache
// tables. Every operation runs on the caller's thread with the caller holding
// the index lock, and answers the database layer's own error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/locked.h"
#include "base/result.h"
#include "parse/parse.h"
#include "base/sqlite.h"

namespace desktop::index {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- database and handle ----------------------------------------------------

// read-write | create | URI | no-mutex: the handle's lock serialises use.
inline constexpr int kIndexOpenFlags = 0x8046;

// Creates `.context` and the database when missing, applies the connection
// settings and the schema batch.
Result<sql::Db> open_index(const fs::path& vault_root);

// The schema batch (every statement IF NOT EXISTS; 21 objects).
std::string_view schema_batch();

// One open index connection behind its exclusive lock (the index lock),
// shared by the vault session and every user; the connection closes with the
// last share.
// The one refusal of an index lock left broken by a holder that failed.
inline constexpr const char* kIndexUnavailable = "the index is unavailable after an earlier failure";

class IndexHandle {
 public:
  using Guard = Locked<sql::Db>::Guard;
  explicit IndexHandle(sql::Db db);
  ~IndexHandle();
  IndexHandle(const IndexHandle&) = delete;
  IndexHandle& operator=(const IndexHandle&) = delete;
  // Hold the guard around every statement or index call. The vault's own
  // threads (index thread, watcher, extraction) use it directly.
  Guard lock() { return db_.lock(); }
  // Threads blocked on the index lock now.
  std::uint64_t waiting() const { return db_.waiting(); }

  // Runs `op` (returning a Result or Status) on the connection under the
  // lock, or refuses when an earlier holder left the lock broken. Commands
  // reach the index only through this, so they first wait for the saves
  // indexed late that were answered before (`index_note_later`).
  template <class Op>
  auto with_db(Op&& op) -> decltype(op(std::declval<sql::Db&>())) {
    await_late();
    auto db = db_.lock();
    if (db.poisoned()) return err(kIndexUnavailable);
    return op(*db);
  }

  // Blocks until every late index queued before the call has run.
  void await_late();

  struct Late;
  Late& late() { return *late_; }

 private:
  Locked<sql::Db> db_;
  std::unique_ptr<Late> late_;
};

std::shared_ptr<IndexHandle> make_index_handle(sql::Db db);

// Milliseconds since 1970 by the system clock; 0 before 1970.
std::int64_t now_millis();

// ---- note indexing and file identity ------------------------------------------

// A note above this many bytes is indexed by title only and never read.
inline constexpr std::uint64_t kNoteBodyCap = 10'485'760;

struct NoteIndexOutcome {
  enum class Kind { Indexed, Unchanged, Skipped };
  Kind kind = Kind::Indexed;
  std::string doc_id;  // set for Indexed

  static NoteIndexOutcome indexed(std::string id) { return {Kind::Indexed, std::move(id)}; }
  static NoteIndexOutcome unchanged() { return {Kind::Unchanged, {}}; }
  static NoteIndexOutcome skipped() { return {Kind::Skipped, {}}; }
};

// What tells one version of a file from the next: a replacing rename gives a
// new inode, a write in place new change times. None for anything but a
// regular file (not followed through a link).
struct FileStamp {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const fs::path& path);

// A save of a note this large is answered once the file is written; its
// rows follow on a pool thread (indexing megabytes takes longer than the
// write itself).
inline constexpr std::size_t kLateIndexMin = 1'048'576;

// Indexes `text`, just written to `note` (whose stamp right after the write
// was `written`), and records it as `doc_id`'s disk base, off the caller's
// thread. A later save of the same note replaces one whose turn has not come.
// If the file no longer has that stamp, the file itself is indexed.
void index_note_later(const std::shared_ptr<IndexHandle>& handle, const fs::path& vault_root, const fs::path& note,
                      std::string text, std::optional<FileStamp> written, std::optional<std::string> doc_id);

// Whether a late index waiting or running for `note` holds the file as it is
// now, so that a watcher pass can leave the note to it.
bool late_index_holds(IndexHandle& handle, const fs::path& note);

// A note's text as indexing uses it, hashed and parsed ahead of the index
// lock by a caller that already holds the text (the editor's save).
struct PreparedNote {
  std::string sha256;
  parse::ParsedNote parsed;
};
PreparedNote prepare_note_text(const fs::path& note, std::string_view text);

// Brings one note's rows up to date inside the caller's transaction.
// `known_id`: the id `notes` holds for the note's path, if any; without one
// the file identity may pair the note with a moved note's id. With
// `prepared` the file is not read: the caller vouches that it holds that text.
Result<NoteIndexOutcome> index_note_file(sql::Db& db, const fs::path& vault_root, const fs::path& note,
                                         const std::optional<std::string>& known_id,
                                         const PreparedNote* prepared = nullptr);

// Stores (or, without an identity, deletes) the document's identity row.
Status record_file_identity(sql::Db& db, std::string_view doc_id, std::string_view rel_path, const fs::path& note);

// "linux:{device}:{inode}:{birth secs}:{birth nanos}" of a regular file (not
// followed through a link); none for anything else or on any failure.
std::optional<std::string> file_identity(const fs::path& path);

// Last-write time in whole seconds since 1970 (links followed); 0 when
// unreadable or before 1970.
std::int64_t file_mtime_secs(const fs::path& path);

// Turns an indexing failure of a note that cannot be read at all into
// `Skipped` (logged); other failures pass through.
Result<NoteIndexOutcome> skip_unreadable_note(Result<NoteIndexOutcome> result, const fs::path& note);

// The extension after the last '.' of the last '/'-segment, ASCII lower-cased;
// none when the dot is the segment's first or last character or absent.
std::optional<std::string> lowercase_extension(std::string_view path);

// Reads a note file whole as strict UTF-8 text: regular files only, opened
// non-blocking, so a FIFO or device never blocks.
Result<std::string> read_note_text(const fs::path& path);

// ---- batches and link resolution ----------------------------------------------

struct PathFailure {
  fs::path path;
  std::string error;
};

struct IndexNotesReport {
  std::vector<PathFailure> failures;  // input order
  std::vector<fs::path> unchanged;    // input order
};

Result<IndexNotesReport> index_notes(sql::Db& db, const fs::path& vault_root, const std::vector<fs::path>& notes);
Status index_single_note(sql::Db& db, const fs::path& vault_root, const fs::path& note,
                         const PreparedNote* prepared = nullptr);

Result<std::optional<std::string>> note_id_at_path(sql::Db& db, std::string_view rel_path);
Result<std::int64_t> lookup_tag_id(sql::Db& db, std::string_view name);

// Partial pass over the links a change of `touched` can affect (unresolved
// ones, from and to touched notes); an empty list is a full pass.
Status resolve_links(sql::Db& db, const std::vector<std::string>& touched);
Status resolve_all_links(sql::Db& db);

// ---- rebuild ------------------------------------------------------------------

// The absolute path of one file whose text is to be (re)extracted.
using ExtractJob = fs::path;
using ExtractSender = Channel<std::vector<ExtractJob>>::Sender;

struct RebuildReport {
  std::vector<ExtractJob> jobs;
  std::size_t skipped = 0;
  std::size_t notes_on_disk = 0;
};

// The error of a rebuild that `stop` ended before its end (nothing of it kept).
inline constexpr std::string_view kRebuildStopped = "the rebuild was stopped";

// `stop`, when given, is looked at before each note: once set, the rebuild
// rolls back and answers kRebuildStopped.
Result<RebuildReport> rebuild(sql::Db& db, const fs::path& vault_root, const std::atomic<bool>* stop = nullptr);

// Sends a non-empty list as one message; a gone worker loses it silently.
void enqueue_extraction(const ExtractSender* sender, std::vector<ExtractJob> jobs);

struct FileSnapshotRow {
  std::string id;
  std::int64_t size = -1;
  std::int64_t mtime = -1;
  std::string text_status;
};

Status upsert_folder_row(sql::Db& db, const fs::path& vault_root, const fs::path& folder);
// true when the row was (re)written.
Result<bool> upsert_file_row(sql::Db& db, std::string_view rel_path, const fs::path& abs_path,
                             const std::optional<FileSnapshotRow>& previous);

Status delete_note_rows(sql::Db& db, std::string_view note_id, std::int64_t rowid);
Status delete_file_rows(sql::Db& db, std::string_view file_id);

// ---- upkeep after file changes ------------------------------------------------

// Per-path failures in input order; each path runs under its own savepoint.
Result<std::vector<PathFailure>> remove_index_paths(sql::Db& db, const fs::path& vault_root,
                                                    const std::vector<fs::path>& paths);
Status remove_index_path(sql::Db& db, const fs::path& vault_root, const fs::path& path);
Status rename_index_path(sql::Db& db, const fs::path& vault_root, const fs::path& from, const fs::path& to);
Result<std::vector<ExtractJob>> sync_file_rows(sql::Db& db, const fs::path& vault_root,
                                               const std::vector<fs::path>& paths);
Status remove_file_rows(sql::Db& db, const fs::path& vault_root, const std::vector<fs::path>& paths);

struct LinkCounts {
  std::int64_t resolved = 0;
  std::int64_t unresolved = 0;
};
Result<LinkCounts> link_counts(sql::Db& db);

// ---- note identity changes ----------------------------------------------------

// Own transaction; false for an unknown path or a taken id.
Result<bool> change_note_id(sql::Db& db, std::string_view rel_path, std::string_view new_id);
// Inside the caller's transaction; appends `new_id` to `touched` on a re-key.
Result<bool> change_note_id_in_transaction(sql::Db& db, std::string_view old_id, std::string_view new_id,
                                           std::vector<std::string>& touched);

// ---- document state -----------------------------------------------------------

Result<std::int64_t> append_update(sql::Db& db, std::string_view doc_id, std::span<const std::uint8_t> update);
Status save_snapshot(sql::Db& db, std::string_view doc_id, std::span<const std::uint8_t> snapshot,
                     std::span<const std::uint8_t> state_vector, std::optional<std::int64_t> up_to);

struct StateVectorEntry {
  std::string doc_id;
  Bytes state_vector;
};
Status save_state_vectors(sql::Db& db, const std::vector<StateVectorEntry>& entries);
Result<std::vector<StateVectorEntry>> list_state_vectors(sql::Db& db);

Status upsert_disk_base(sql::Db& db, std::string_view doc_id, std::string_view sha256);
Result<std::optional<std::string>> read_disk_base(sql::Db& db, std::string_view doc_id);

struct DocHistory {
  std::string doc_id;
  std::int64_t updates = 0;
  std::int64_t bytes = 0;
};
Result<std::vector<DocHistory>> crdt_history_by_doc(sql::Db& db);

Status clear_doc_state(sql::Db& db, std::string_view doc_id);
Result<bool> doc_has_state(sql::Db& db, std::string_view doc_id);

struct DocState {
  std::optional<Bytes> snapshot;
  std::vector<Bytes> updates;  // ascending update id
  std::optional<std::int64_t> last_update_id;
};
Result<DocState> load_doc_state(sql::Db& db, std::string_view doc_id);

struct PruneCounts {
  std::uint64_t docs_removed = 0;
  std::uint64_t updates_removed = 0;
  std::int64_t orphan_bytes = 0;
};
// Keeps the state of `live` and deletes every other document's.
Result<PruneCounts> prune_doc_state(sql::Db& db, const std::vector<std::string>& live);

struct OrphanBytes {
  std::int64_t snapshots = 0;
  std::int64_t updates = 0;
};
// Sums over the rows not named in the temporary table `_live_docs`; never fails.
OrphanBytes orphan_crdt_bytes(sql::Db& db);
// page_count * page_size; never fails (0 when unreadable).
std::int64_t database_page_stats(sql::Db& db);

struct DriftEntry {
  std::string doc_id;
  std::string path;
};
struct DriftedDoc {
  std::string doc_id;
  std::string path;
  std::string sha256;
};
Result<std::vector<DriftedDoc>> load_disk_drift(sql::Db& db, const std::vector<DriftEntry>& entries);

// ---- note UI state and index sizes --------------------------------------------

Result<std::optional<std::string>> load_note_ui_state(sql::Db& db, std::string_view doc_id);
Status store_note_ui_state(sql::Db& db, std::string_view doc_id, std::string_view state);

struct FileIndexSizes {
  std::int64_t files = 0;
  std::int64_t text_bytes = 0;
};
Result<FileIndexSizes> file_index_sizes(sql::Db& db);

// ---- file rows and extracted text ---------------------------------------------

// false when no `files` row has the path (nothing written).
Result<bool> store_extracted_text(sql::Db& db, std::string_view rel_path, std::string_view sha256,
                                  std::string_view body, std::string_view status, bool cache_text);
Result<std::optional<std::string>> cached_file_text(sql::Db& db, std::string_view sha256);
// After a long run of stored texts: each left a segment of its own in the
// file-text index, which every search looks into; they are merged into one,
// and the connection's page cache lets go of what the run read and wrote.
Status settle_file_text_index(sql::Db& db);

struct FileRow {
  std::string id;
  std::string path;
  std::optional<std::string> ext;
  std::optional<std::string> kind;
  std::int64_t size = 0;
  std::string text_status;
};
struct FileText {
  std::string path;
  std::string sha256;
  std::string status;
  std::int64_t chars = 0;
  std::string text;
};
Result<std::vector<FileRow>> list_file_rows(sql::Db& db);
Result<std::optional<FileText>> get_file_text(sql::Db& db, std::string_view rel_path);

// ---- attachment hash cache ----------------------------------------------------

struct HashEntry {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;
  bool operator==(const HashEntry&) const = default;
};
using HashCache = std::map<std::string, HashEntry>;

Result<HashCache> load_attachment_hashes(sql::Db& db);
Status save_attachment_hashes(sql::Db& db, const HashCache& entries);

}  // namespace desktop::index
