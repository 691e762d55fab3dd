/*
 * Turns the dashboard's command arguments into calls on leases, note reading and the note query
 * engine, then wraps the results as JSON answers. Each handler decodes its arguments in turn and
 * returns at the first error, before touching the vault. The three query commands fill a NoteQuery
 * and share run_note_query, which takes the index handle from the session and runs the query under
 * the index's own access call.
 */
#include <memory>

#include "base/record.h"
#include "dashboard/dashboard.h"
#include "dashboard/leases.h"
#include "dashboard/note_query.h"
#include "dashboard/read_note.h"
#include "index/index.h"
#include "vault/session.h"

namespace desktop::dashboard {
namespace {

// A record argument: missing and malformed both name the command and key.
template <class T>
Result<T> record_arg(Call& c, std::string_view key, Result<T> (*read)(const Json&)) {
  // The value is fetched as raw JSON first, so a failure in the reader can still be reworded by
  // shape_error below.
  QUILL_TRY(Json v, c.arg<Json>(key));
  auto r = read(v);
  if (!r) return err(c.shape_error(key, r.error()));
  return r;
}

// An absent limit stays empty and becomes 50 in query_notes_sql. Zero and oversized values pass
// through here, because the clamping happens there too.
Result<std::optional<std::uint64_t>> limit_arg(Call& c) {
  QUILL_TRY(std::optional<Json> v, c.opt<Json>("limit"));
  if (!v) return std::optional<std::uint64_t>();
  auto r = record::usize_value(*v);
  if (!r) return err(c.shape_error("limit", r.error()));
  return std::optional<std::uint64_t>(*r);
}

// The session lock lasts only for this lookup. The returned shared pointer keeps the index handle
// alive for a query that outlasts it.
Result<std::shared_ptr<index::IndexHandle>> index_for_epoch(App& app, std::uint64_t epoch) {
  auto s = vault::session(app).lock();
  if (s->epoch != epoch || !s->root) return err("vault changed or closed");
  if (!s->index) return err("index not initialized");
  return s->index;
}

// The epoch is compared once, before the query, so the rows come from the index that belonged to
// that epoch even if another vault is opened while it runs.
Answer run_note_query(App& app, const NoteQuery& query, std::uint64_t epoch) {
  auto handle = index_for_epoch(app, epoch);
  if (!handle) return std::move(handle).take_error();
  auto rows = (*handle)->with_db([&](sql::Db& db) { return query_notes_sql(db, query); });
  if (!rows) return std::move(rows).take_error();
  return Answer(serialize_note_rows(std::move(*rows)));
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("dashboard_mount_view", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto epoch, c.arg<std::uint64_t>("epoch"));
    QUILL_TRY(auto lease, mount_view(c.app, path, epoch));
    return Answer(Json(lease));
  });
  t.add("dashboard_unmount_view", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto lease, c.arg<std::string>("lease"));
    QUILL_TRY(auto epoch, c.arg<std::uint64_t>("epoch"));
    // unmount_view reports nothing, so an unknown or outdated lease is also answered with null
    // rather than an error.
    unmount_view(c.app, lease, epoch);
    return Answer(Json());
  });
  t.add("dashboard_read_note", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto epoch, c.arg<std::uint64_t>("epoch"));
    QUILL_TRY(auto text, dashboard_read_note(c.app, path, epoch));
    return Answer(Json(std::move(text)));
  });
  // The queries hold the index lock for their whole run: the blocking pool.
  t.add("query_notes", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto query, record_arg<NoteQuery>(c, "query", read_note_query));
    QUILL_TRY(auto epoch, c.arg<std::uint64_t>("epoch"));
    return run_note_query(c.app, query, epoch);
  });
  t.add("list_notes_by_tag", Exec::Blocking, [](Call& c) -> Answer {
    // Fields left unset add no condition, so this query filters by tag alone and sorts by path.
    NoteQuery query;
    QUILL_TRY(query.tag, c.arg<std::string>("tag"));
    QUILL_TRY(query.limit, limit_arg(c));
    QUILL_TRY(auto epoch, c.arg<std::uint64_t>("epoch"));
    return run_note_query(c.app, query, epoch);
  });
  t.add("list_notes_by_property", Exec::Blocking, [](Call& c) -> Answer {
    NoteQuery query;
    QUILL_TRY(query.property, record_arg<PropertyFilter>(c, "property", read_property_filter));
    QUILL_TRY(query.limit, limit_arg(c));
    QUILL_TRY(auto epoch, c.arg<std::uint64_t>("epoch"));
    return run_note_query(c.app, query, epoch);
  });
}

}  // namespace desktop::dashboard
