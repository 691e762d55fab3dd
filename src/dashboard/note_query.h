// The note query engine behind dashboard queries: one parameterised SELECT
// over the index's notes, rows filtered by the vault's path rules, each kept
// note with its tags, bounded in rows and bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"

namespace desktop::dashboard {

inline constexpr std::uint64_t kDefaultNoteQueryLimit = 50;
inline constexpr std::uint64_t kMaxNoteQueryLimit = 200;
inline constexpr std::size_t kMaxNoteQueryBytes = 2'097'152;

enum class NoteSort { Path, Title, ModifiedDesc, ModifiedAsc };

struct PropertyFilter {
  std::string key;
  Json value;
};

struct NoteQuery {
  std::optional<std::string> folder;
  std::optional<std::string> tag;
  std::optional<PropertyFilter> property;
  std::optional<std::int64_t> modified_since;
  std::optional<NoteSort> sort;
  std::optional<std::uint64_t> limit;
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::vector<std::string>> doc_ids;
};

struct NoteRow {
  std::string id;
  std::string path;
  std::string title;
  std::int64_t mtime = 0;
  std::optional<std::string> frontmatter;
  std::vector<std::string> tags;
};

// Decoders of the records from the command's JSON (object or positional).
Result<NoteQuery> read_note_query(const Json& v);
Result<PropertyFilter> read_property_filter(const Json& v);

// A bound value: the JSON type name `json_each` reports, and the value.
struct PropertyParam {
  std::string type;
  enum class Kind { Null, Integer, Real, Text } kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};
Result<PropertyParam> property_value_param(const Json& value);

// Runs a query on a connection the caller holds locked.
Result<std::vector<NoteRow>> query_notes_sql(sql::Db& db, const NoteQuery& query);

// [{"id","path","title","mtime","frontmatter","tags"}, …]
Json serialize_note_rows(std::vector<NoteRow> rows);

}  // namespace desktop::dashboard
