/*
 * Decodes query records, builds one SELECT from the filters that are present, and collects the
 * matching notes with their tags. Every filter appends its SQL text and its parameters together,
 * and binding goes purely by position, so both must stay in the same order. Request values reach
 * the database as bound parameters, not as SQL text. Path rules and the byte limit are applied in
 * code while the rows are stepped through.
 */
#include "dashboard/note_query.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/record.h"
#include "base/unicode.h"
#include "vault/vault.h"

namespace desktop::dashboard {
namespace {

using Param = PropertyParam;

Param int_param(std::int64_t v) {
  Param p;
  p.kind = Param::Kind::Integer;
  p.integer = v;
  return p;
}
Param text_param(std::string v) {
  Param p;
  p.kind = Param::Kind::Text;
  p.text = std::move(v);
  return p;
}

void bind(sql::Stmt& st, int i, const Param& p) {
  switch (p.kind) {
    case Param::Kind::Null: st.bind_null(i); break;
    case Param::Kind::Integer: st.bind(i, p.integer); break;
    case Param::Kind::Real: st.bind(i, p.real); break;
    case Param::Kind::Text: st.bind(i, std::string_view(p.text)); break;
  }
}

// The position in this list is cast straight to NoteSort, so both must keep the same order:
// "modified-desc" is index 2, which is ModifiedDesc.
Result<NoteSort> sort_value(const Json& v) {
  QUILL_TRY(std::size_t i, record::variant_value(v, {"path", "title", "modified-desc", "modified-asc"}));
  return static_cast<NoteSort>(i);
}

// The folder prefix ("" for the whole vault), or nullopt when it is refused.
std::optional<std::string> folder_prefix(std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // Trailing slashes are already gone, so "/" ends up here as the whole vault, while "/a" is
  // refused below for its leading slash.
  if (folder.empty()) return std::string();
  if (folder.size() > 4096 || folder.find('\\') != std::string::npos || folder.find(':') != std::string::npos ||
      folder.front() == '/')
    return std::nullopt;
  // Checks one segment per round. An empty segment, as in "a//b", is let through here, whereas
  // "a/../b" is refused.
  for (std::size_t start = 0;;) {
    auto slash = folder.find('/', start);
    std::string_view seg = std::string_view(folder).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!seg.empty() && (seg == "." || seg == ".." || vault::is_ignored_name(seg))) return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The closing slash keeps the match on a folder boundary: "Work/" covers "Work/x.md" but not
  // "Workshop/x.md".
  return folder + "/";
}

}  // namespace

// Any JSON is accepted as the value at this point; property_value_param later refuses arrays,
// objects and long strings.
Result<PropertyFilter> read_property_filter(const Json& v) {
  PropertyFilter f;
  record::Reader r("PropertyFilter");
  r.required<std::string>("key", f.key, record::string_value).required<Json>("value", f.value, record::any_value);
  QUILL_CHECK(r.read(v));
  return f;
}

// Only the shape is decoded here. Ranges and contents are checked in query_notes_sql, so queries
// built without this reader get the same checks.
Result<NoteQuery> read_note_query(const Json& v) {
  NoteQuery q;
  record::Reader r("NoteQuery");
  r.optional<std::string>("folder", q.folder, record::string_value)
      .optional<std::string>("tag", q.tag, record::string_value)
      .optional<PropertyFilter>("property", q.property, read_property_filter)
      .optional<std::int64_t>("modifiedSince", q.modified_since, record::i64_value)
      .optional<NoteSort>("sort", q.sort, sort_value)
      .optional<std::uint64_t>("limit", q.limit, record::usize_value)
      .optional<std::vector<std::string>>("extensions", q.extensions, record::string_list_value)
      .optional<std::vector<std::string>>("docIds", q.doc_ids, record::string_list_value);
  QUILL_CHECK(r.read(v));
  return q;
}

// The type names must match the type column of SQLite's json_each exactly. That column tells true
// from 1, although both have the atom 1. The null case sets only the name, since a fresh Param
// already has the Null kind.
Result<PropertyParam> property_value_param(const Json& value) {
  Param p;
  switch (value.type()) {
    case Json::value_t::null:
      p.type = "null";
      return p;
    case Json::value_t::boolean:
      p.type = value.get<bool>() ? "true" : "false";
      p.kind = Param::Kind::Integer;
      p.integer = value.get<bool>() ? 1 : 0;
      return p;
    case Json::value_t::number_integer:
      p.type = "integer";
      p.kind = Param::Kind::Integer;
      p.integer = value.get<std::int64_t>();
      return p;
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // SQLite integers are signed 64-bit, so 9223372036854775808 and above are bound as doubles,
      // with the rounding that brings.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        p.type = "integer";
        p.kind = Param::Kind::Integer;
        p.integer = static_cast<std::int64_t>(u);
      } else {
        p.type = "real";
        p.kind = Param::Kind::Real;
        p.real = static_cast<double>(u);
      }
      return p;
    }
    case Json::value_t::number_float:
      p.type = "real";
      p.kind = Param::Kind::Real;
      p.real = value.get<double>();
      return p;
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // The size is in bytes. Longer strings leave the switch and share the error given to arrays
      // and objects.
      if (s.size() > 4096) break;
      p.type = "text";
      p.kind = Param::Kind::Text;
      p.text = s;
      return p;
    }
    default:
      break;
  }
  return err("property value must be a bounded JSON scalar");
}

Result<std::vector<NoteRow>> query_notes_sql(sql::Db& db, const NoteQuery& q) {
  // A limit of 1000 becomes 200. Zero returns an empty list before any filter is looked at, so an
  // invalid folder goes unreported in that case.
  const std::uint64_t limit = std::min(q.limit.value_or(kDefaultNoteQueryLimit), kMaxNoteQueryLimit);
  if (limit == 0) return std::vector<NoteRow>{};

  // The always-true condition lets each filter start with " AND", whichever of them comes first.
  std::string sql = "SELECT n.id,n.path,COALESCE(n.title,''),COALESCE(n.mtime,0),n.frontmatter FROM notes n WHERE 1=1";
  std::vector<Param> params;

  if (q.doc_ids) {
    // An empty id list matches no note, unlike an absent one, which puts no restriction on ids.
    if (q.doc_ids->empty()) return std::vector<NoteRow>{};
    if (q.doc_ids->size() > 200) return err("invalid query docIds");
    for (const auto& id : *q.doc_ids)
      if (id.empty() || id.size() > 256) return err("invalid query docIds");
    sql += " AND n.id IN (";
    for (std::size_t i = 0; i < q.doc_ids->size(); ++i) {
      sql += i ? ",?" : "?";
      params.push_back(text_param((*q.doc_ids)[i]));
    }
    sql += ")";
  }
  if (q.folder) {
    auto prefix = folder_prefix(*q.folder);
    if (!prefix) return err("invalid query folder");
    // SQLite's substr counts characters, not bytes: "Été/" is 4 characters but 6 bytes, and taking
    // 6 would never equal the prefix. Comparing a substring rather than using LIKE also keeps "%"
    // and "_" in folder names literal.
    if (!prefix->empty()) {
      sql += " AND lower(substr(n.path,1,?))=lower(?)";
      params.push_back(int_param(static_cast<std::int64_t>(unicode::char_count(*prefix))));
      params.push_back(text_param(*prefix));
    }
  }
  if (q.tag) {
    std::string tag = *q.tag;
    if (!tag.empty() && tag.front() == '#') tag.erase(0, 1);
    if (tag.empty() || tag.size() > 256) return err("invalid query tag");
    // EXISTS rather than a join in the outer query, so that a tag match cannot repeat a note's
    // row.
    sql += " AND EXISTS (SELECT 1 FROM note_tags nt JOIN tags t ON t.id=nt.tag_id WHERE nt.note_id=n.id AND t.name=? "
           "COLLATE NOCASE)";
    params.push_back(text_param(tag));
  }
  if (q.modified_since) {
    if (*q.modified_since < 0) return err("invalid modifiedSince");
    // Notes with a NULL mtime fail this comparison, even for 0, although the SELECT would report
    // their time as 0.
    sql += " AND n.mtime>=?";
    params.push_back(int_param(*q.modified_since));
  }
  if (q.extensions) {
    if (q.extensions->empty() || q.extensions->size() > 9) return err("invalid extensions");
    sql += " AND (";
    for (std::size_t i = 0; i < q.extensions->size(); ++i) {
      // Only known note extensions get into the LIKE pattern. Unlike docIds, an empty extension
      // list is an error.
      const std::string ext = ascii_lower((*q.extensions)[i]);
      if (std::find(vault::NOTE_EXTENSIONS.begin(), vault::NOTE_EXTENSIONS.end(), ext) == vault::NOTE_EXTENSIONS.end())
        return err("invalid note extension");
      if (i) sql += " OR ";
      sql += "lower(n.path) LIKE ?";
      params.push_back(text_param("%." + ext));
    }
    sql += ")";
  }
  if (q.property) {
    if (q.property->key.empty() || q.property->key.size() > 256) return err("invalid property key");
    QUILL_TRY(Param value, property_value_param(q.property->value));
    // Integer and real are treated as one type, so a filter of 3 also finds 3.0.
    const bool numeric = value.type == "integer" || value.type == "real";
    // json_each raises an error on malformed JSON, which would end the whole query. Invalid or
    // NULL frontmatter is therefore read as an empty object. The parameters follow as key, type,
    // value, type, value, with both types left out for numbers.
    sql += " AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(n.frontmatter) THEN n.frontmatter ELSE '{}' END) p "
           "WHERE p.key=? AND ((";
    params.push_back(text_param(q.property->key));
    if (numeric) {
      sql += "p.type IN ('integer','real')";
    } else {
      sql += "p.type=?";
      params.push_back(text_param(value.type));
    }
    // IS is used because a JSON null has a NULL atom, which "=" would never match. The second
    // branch looks inside arrays, so "a" finds both "a" and ["a","b"].
    sql += " AND p.atom IS ?) OR (p.type='array' AND EXISTS (SELECT 1 FROM json_each(p.value) a WHERE ";
    params.push_back(value);
    if (numeric) {
      sql += "a.type IN ('integer','real')";
    } else {
      sql += "a.type=?";
      params.push_back(text_param(value.type));
    }
    sql += " AND a.atom IS ?))))";
    params.push_back(value);
  }
  // Path and id break ties, so equal titles or times keep a fixed order and the limit cuts at the
  // same place.
  switch (q.sort.value_or(NoteSort::Path)) {
    case NoteSort::Path: sql += " ORDER BY n.path COLLATE NOCASE,n.id"; break;
    case NoteSort::Title: sql += " ORDER BY n.title COLLATE NOCASE,n.path COLLATE NOCASE,n.id"; break;
    case NoteSort::ModifiedDesc: sql += " ORDER BY n.mtime DESC,n.path COLLATE NOCASE,n.id"; break;
    case NoteSort::ModifiedAsc: sql += " ORDER BY n.mtime ASC,n.path COLLATE NOCASE,n.id"; break;
  }

  QUILL_TRY(sql::Stmt st, db.prepare(sql));
  // SQLite numbers its parameters from 1, while the vector starts at 0.
  for (std::size_t i = 0; i < params.size(); ++i) bind(st, static_cast<int>(i + 1), params[i]);
  // One tags statement for the whole call, bound afresh for each kept row.
  QUILL_TRY(sql::Stmt tags,
            db.prepare("SELECT t.name FROM note_tags nt JOIN tags t ON t.id=nt.tag_id WHERE nt.note_id=? ORDER BY t.name"));

  std::vector<NoteRow> rows;
  std::size_t total = 0;
  // Counts text bytes over all rows and tags, without JSON punctuation. Passing 2,097,152 fails
  // the whole call instead of returning a shortened list.
  const auto add = [&](std::size_t n) -> Status {
    total += n;
    if (total > kMaxNoteQueryBytes) return err("query result too large; narrow the filter or limit");
    return ok_status();
  };
  // The limit is applied here and not in the SQL, because rows skipped by the path rules below
  // must not use it up.
  while (rows.size() < limit) {
    QUILL_TRY(bool more, st.step());
    if (!more) break;
    std::string path = st.text(1);
    if (vault::has_ignored_segment(path) || !vault::has_extension_in(path, vault::NOTE_EXTENSIONS)) continue;
    NoteRow row;
    row.id = st.text(0);
    row.path = std::move(path);
    row.title = st.text(2);
    row.mtime = st.i64(3);
    row.frontmatter = st.opt_text(4);
    QUILL_CHECK(add(row.id.size() + row.path.size() + row.title.size() + (row.frontmatter ? row.frontmatter->size() : 0)));
    // A statement that has been stepped must be reset before it can be bound again. The row is
    // moved into the list only after its tags are read, so the bound id stays in place meanwhile.
    tags.reset();
    tags.bind(1, std::string_view(row.id));
    for (;;) {
      QUILL_TRY(bool tag_row, tags.step());
      if (!tag_row) break;
      row.tags.push_back(tags.text(0));
      QUILL_CHECK(add(row.tags.back().size()));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Takes the rows by value so their strings can be moved out. Frontmatter stays a string holding
// its original text and is not parsed; an absent one becomes null.
Json serialize_note_rows(std::vector<NoteRow> rows) {
  Json out = Json::array();
  for (auto& r : rows) {
    out.push_back(Json{{"id", std::move(r.id)},
                       {"path", std::move(r.path)},
                       {"title", std::move(r.title)},
                       {"mtime", r.mtime},
                       {"frontmatter", r.frontmatter ? Json(std::move(*r.frontmatter)) : Json()},
                       {"tags", Json(std::move(r.tags))}});
  }
  return out;
}

}  // namespace desktop::dashboard
