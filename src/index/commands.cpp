// Commands that read the open vault's index: search, file rows and text,
// tags, properties, note UI state, titles, wikilinks, graph and backlinks.
#include "core/dispatch.h"
#include "index/access.h"
#include "index/index.h"
#include "index/queries.h"
#include "vault/vault.h"

namespace desktop {

namespace {

using index::IndexHandle;
using index::epoch_arg;
using index::on_index;

// Each row carries the same six keys: a row without an extension or kind still has "ext": null and
// "kind": null, so a reader can rely on the keys being there.
Json file_rows_json(const std::vector<index::FileRow>& rows) {
  // Starting from an explicit array makes an index without rows answer [] instead of null.
  Json out = Json::array();
  for (const auto& r : rows) {
    out.push_back(Json{{"id", r.id},
                       {"path", r.path},
                       {"ext", r.ext ? Json(*r.ext) : Json()},
                       {"kind", r.kind ? Json(*r.kind) : Json()},
                       {"size", r.size},
                       {"textStatus", r.text_status}});
  }
  return out;
}

// A path the query finds no row for answers null, which is a successful answer and not an error.
Json file_text_json(const std::optional<index::FileText>& t) {
  if (!t) return Json();
  return Json{{"path", t->path}, {"sha256", t->sha256}, {"status", t->status}, {"chars", t->chars}, {"text", t->text}};
}

Json strings_json(const std::vector<std::string>& v) { return Json(v); }

}  // namespace

// Each handler reads its arguments before calling on_index, so a bad argument is refused before
// the vault guard or the index lock is involved. The inner lambdas may capture those arguments by
// reference because on_index runs them before the handler returns. Handlers that pass std::nullopt
// ignore any "expectedEpoch" sent to them and give the guard no epoch to compare.
void index::register_commands(CommandTable& t) {
  t.add("search_notes", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto query, c.arg<std::string>("query"));
    // The converter returns an Answer built from ready JSON text, so on_index hands it back as it
    // is instead of wrapping a Json value.
    return on_index(
        c, std::nullopt, [&](sql::Db& db) { return index::search(db, query); },
        [](const std::vector<index::SearchHit>& hits) { return Answer::json_text(index::search_hits_json_text(hits)); });
  });

  t.add("list_file_rows", Exec::Async, [](Call& c) -> Answer {
    return on_index(
        c, std::nullopt, [](sql::Db& db) { return index::list_file_rows(db); }, file_rows_json);
  });

  t.add("get_file_text", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    return on_index(
        c, std::nullopt, [&](sql::Db& db) { return index::get_file_text(db, path); }, file_text_json);
  });

  // The tag limit is applied inside the query, so the converter only sees the rows that were kept.
  t.add("list_tags", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch, [](sql::Db& db) { return index::list_tag_counts(db, index::kTagLimit); }, index::tag_counts_json);
  });

  t.add("list_property_keys", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch, [](sql::Db& db) { return index::list_property_key_counts(db); }, index::property_key_counts_json);
  });

  t.add("list_property_values", Exec::Async, [](Call& c) -> Answer {
    // The key is read first, so when both arguments are bad the refusal is about the key.
    QUILL_TRY(auto key, c.arg<std::string>("key"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch, [&](sql::Db& db) { return index::distinct_property_values(db, key, index::kPropertyValueLimit); },
        strings_json);
  });

  t.add("set_note_ui_state", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto doc_id, c.arg<std::string>("docId"));
    QUILL_TRY(auto state, c.arg<std::string>("uiState"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    // The store yields no value, but on_index needs one to pass to the converter. The operation
    // therefore returns a placeholder true on success, and the converter drops it and answers
    // null. The explicit Result<bool> lets the same lambda return the store's error.
    return on_index(
        c, epoch,
        [&](sql::Db& db) -> Result<bool> {
          QUILL_CHECK(index::store_note_ui_state(db, doc_id, state));
          return true;
        },
        [](bool) { return Json(); });
  });

  t.add("get_note_ui_state", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto doc_id, c.arg<std::string>("docId"));
    QUILL_TRY(auto epoch, epoch_arg(c));
    // No stored state answers null, while a stored empty string stays "", so the two remain
    // distinct.
    return on_index(
        c, epoch, [&](sql::Db& db) { return index::load_note_ui_state(db, doc_id); },
        [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); });
  });

  t.add("list_note_titles", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch, [](sql::Db& db) { return index::note_titles(db); }, index::note_titles_json);
  });

  // Runs the same query as list_note_titles; only the converter, and so the shape of the answer,
  // differs.
  t.add("list_note_titles_compact", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto epoch, epoch_arg(c));
    return on_index(
        c, epoch, [](sql::Db& db) { return index::note_titles(db); }, index::note_titles_compact_json);
  });

  t.add("resolve_wikilink", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto name, c.arg<std::string>("name"));
    return on_index(
        c, std::nullopt, [&](sql::Db& db) { return index::find_wikilink_target(db, name); },
        index::wikilink_target_json);
  });

  t.add("get_note_meta", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    return on_index(
        c, std::nullopt, [&](sql::Db& db) { return index::query_note_meta(db, path); }, index::note_meta_json);
  });

  // The converter takes a non-const reference so it can move the edges into the serializer without
  // copying them. This works because on_index passes its own local result and doesn't use it again
  // afterwards.
  t.add("graph_edges", Exec::Async, [](Call& c) -> Answer {
    return on_index(
        c, std::nullopt, [](sql::Db& db) { return index::query_graph_edges(db); },
        [](std::vector<index::GraphEdge>& edges) { return index::serialize_graph_edges(std::move(edges)); });
  });

  // The ids are captured by reference and used only while the index lock is held; serialization
  // happens after its release, as for the whole graph.
  t.add("graph_edges_for", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto ids, c.arg<std::vector<std::string>>("noteIds"));
    return on_index(
        c, std::nullopt, [&](sql::Db& db) { return index::note_graph_edges(db, ids); },
        [](std::vector<index::GraphEdge>& edges) { return index::serialize_graph_edges(std::move(edges)); });
  });

  t.add("get_backlinks", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto note_id, c.arg<std::string>("noteId"));
    return on_index(
        c, std::nullopt, [&](sql::Db& db) { return index::query_backlinks(db, note_id); }, index::backlinks_json);
  });
}

}  // namespace desktop
