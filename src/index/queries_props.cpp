// Front-matter property keys and values, computed from the stored JSON texts.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "index/queries.h"
#include "index/query_rows.h"

namespace desktop::index {

// Each call reads the stored front-matter texts afresh, parses them, and then counts keys or
// gathers one key's values in memory. A text that does not parse is left out, while a failed step
// or a non-text column fails the whole call. The counting and gathering functions touch no
// database and pass over any parsed value that is not an object.
Result<std::vector<Json>> frontmatter_values(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT frontmatter FROM notes WHERE frontmatter IS NOT NULL"));
  StrictJsonOptions opts;
  opts.max_depth = 127;  // 128 levels or more do not read
  opts.reject_duplicate_keys = false;
  std::vector<Json> out;
  for (;;) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    QUILL_TRY(auto text, rows::text(st, 0));
    auto parsed = parse_json_strict(text, opts);
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

// Null, objects, arrays and blank strings give none. Boolean true and the string " true " both
// give "true", so they count as one value when gathered.
std::optional<std::string> property_value_text(const Json& item) {
  if (item.is_string()) {
    const auto& s = item.get_ref<const std::string&>();
    auto t = unicode::is_valid_utf8(s) ? std::string(unicode::trim(s)) : std::string(unicode::trim(unicode::lossy_utf8(s)));
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (item.is_boolean()) return std::string(item.get<bool>() ? "true" : "false");
  if (item.is_number()) return item.dump();
  return std::nullopt;
}

std::vector<PropertyKeyCount> count_property_keys(const std::vector<Json>& values) {
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    for (auto it = v.begin(); it != v.end(); ++it) ++counts[it.key()];
  }
  std::vector<PropertyKeyCount> out;
  out.reserve(counts.size());
  for (auto& [k, n] : counts) out.push_back({k, n});
  // The hash map yields keys in no fixed order, so equal counts fall back to the key to keep the
  // result repeatable.
  std::sort(out.begin(), out.end(), [](const PropertyKeyCount& a, const PropertyKeyCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;
  });
  return out;
}

// The limit cuts in reading order, before the sort: with limit 2, values met as c, a, b return a,
// c and not a, b.
std::vector<std::string> collect_property_values(const std::vector<Json>& values, std::string_view key,
                                                 std::size_t limit) {
  std::vector<std::string> out;
  // Needed because `take` compares with the limit only after adding, so zero would still let one
  // value in.
  if (limit == 0) return out;
  std::unordered_set<std::string> seen;
  auto take = [&](const Json& item) {
    auto text = property_value_text(item);
    // False means keep going, for a repeat as much as for a value without text.
    if (!text || !seen.insert(*text).second) return false;
    out.push_back(std::move(*text));
    return out.size() >= limit;
  };
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find(std::string(key));
    if (it == v.end()) continue;
    bool full = false;
    if (it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_array()) continue;
        if ((full = take(item))) break;
      }
    } else {
      full = take(*it);
    }
    if (full) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<PropertyKeyCount>> list_property_key_counts(sql::Db& db) {
  QUILL_TRY(auto values, frontmatter_values(db));
  return count_property_keys(values);
}

Result<std::vector<std::string>> distinct_property_values(sql::Db& db, std::string_view key, std::size_t limit) {
  QUILL_TRY(auto values, frontmatter_values(db));
  return collect_property_values(values, key, limit);
}

Json property_key_counts_json(const std::vector<PropertyKeyCount>& keys) {
  Json out = Json::array();
  for (const auto& k : keys) out.push_back(Json{{"key", k.key}, {"count", k.count}});
  return out;
}

}  // namespace desktop::index
