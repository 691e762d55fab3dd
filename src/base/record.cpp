/*
 * Decodes JSON values into declared record fields and builds the error texts for whatever does not
 * fit. A `Reader` holds fields in declaration order, each with a function that writes straight
 * into the caller's variable. An object is matched to them by key and an array by position, and
 * the first failure ends the read. Variables filled before that failure keep their new values, so
 * a caller should not use the record after an error.
 */
#include "base/record.h"

#include <fmt/format.h>

#include <algorithm>

namespace desktop::record {

std::string one_of(const std::vector<std::string_view>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& fields) {
  // An empty list has its own wording, because `one_of` would leave nothing after "expected".
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(fields));
}

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", value);
  return fmt::format("unknown variant `{}`, expected {}", value, one_of(variants));
}

Result<std::string> string_value(const Json& v) { return json_as_string(v); }
Result<bool> bool_value(const Json& v) { return json_as_bool(v); }
Result<std::uint64_t> u64_value(const Json& v) { return json_as_u64(v); }
Result<std::uint32_t> u32_value(const Json& v) { return json_as_u32(v); }
Result<std::int64_t> i64_value(const Json& v) { return json_as_i64(v); }
Result<double> f64_value(const Json& v) { return json_as_f64(v); }
Result<std::vector<std::string>> string_list_value(const Json& v) { return json_as_string_list(v); }
// Accepts every kind of value, null included, and hands back a copy.
Result<Json> any_value(const Json& v) { return v; }

Result<std::uint64_t> usize_value(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Unsigned numbers have already returned, so this takes values stored as signed: 7 passes, while
  // -1 gives "invalid value: integer `-1`, expected usize".
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return err(fmt::format("invalid value: integer `{}`, expected usize", i));
  }
  return err(json_invalid_type(v, "usize"));
}

// For variants `a` and `b`, both "b" and {"b": null} give index 1. The key is looked up before its
// value is checked, so an unknown name is reported even when the value is wrong too.
Result<std::size_t> variant_value(const Json& v, const std::vector<std::string_view>& variants) {
  auto find = [&](const std::string& name) -> Result<std::size_t> {
    auto it = std::find(variants.begin(), variants.end(), name);
    if (it == variants.end()) return err(unknown_variant(name, variants));
    return static_cast<std::size_t>(it - variants.begin());
  };
  if (v.is_string()) return find(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) return err("invalid value: map, expected map with a single key");
    auto it = v.begin();
    QUILL_TRY(std::size_t index, find(it.key()));
    if (!it.value().is_null()) return err(json_invalid_type(it.value(), "unit variant"));
    return index;
  }
  return err(json_invalid_type(v, "string or map"));
}

Status Reader::read(const Json& v) const {
  if (v.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    // Members are stored in insertion order; sorting makes the reported error independent of it.
    // With `z` and `b` both undeclared, `b` is named however the input was ordered.
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    std::vector<bool> seen(fields_.size(), false);
    for (const std::string* key : keys) {
      auto f = std::find_if(fields_.begin(), fields_.end(), [&](const Field& x) { return x.key == *key; });
      if (f == fields_.end()) {
        if (allow_unknown_) continue;
        std::vector<std::string_view> names;
        for (const auto& x : fields_) names.push_back(x.key);
        return err(unknown_field(*key, names));
      }
      QUILL_CHECK(f->read(v.at(*key)));
      seen[static_cast<std::size_t>(f - fields_.begin())] = true;
    }
    // Reached only when every key present was read, so an unknown key or a bad value is reported
    // ahead of a missing field. Among several missing fields, the first declared is named.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i] || fields_[i].presence != Presence::Required) continue;
      return err(fmt::format("missing field `{}`", fields_[i].key));
    }
    return ok_status();
  }
  if (v.is_array()) {
    // The position doubles as the length in the error: one element against two required fields
    // reads the first, then fails at 1 with "invalid length 1, expected struct ... with 2
    // elements".
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i < v.size()) {
        QUILL_CHECK(fields_[i].read(v[i]));
        continue;
      }
      if (fields_[i].presence == Presence::Default) continue;
      return err(fmt::format("invalid length {}, expected struct {} with {} elements", i, name_, fields_.size()));
    }
    // Surplus elements are checked last, so a bad value in a declared position is reported first.
    if (v.size() > fields_.size())
      return err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return ok_status();
  }
  return err(json_invalid_type(v, fmt::format("struct {}", name_)));
}

}  // namespace desktop::record
