// JSON: nlohmann's types plus one strict reader (duplicate keys, depth cap)
// and the value-shape messages that argument decoding reports.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace desktop {

// Objects keep their members in insertion order: answers, events and files
// carry their fields in the order their records declare them.
using Json = nlohmann::ordered_json;

struct StrictJsonOptions {
  std::size_t max_depth = 128;
  bool reject_duplicate_keys = true;
  // When set, only the keys it accepts are checked for duplicates. `path`
  // leads from the root to the object holding the key: member names, and
  // "[]" for an array element (the root object's path is empty).
  std::function<bool(const std::vector<std::string>& path, std::string_view key)> duplicate_key_filter;
  // Receives the name of the root object's member that holds a value the
  // reader refused (a number out of range), when it lies in one.
  std::string* fault_member = nullptr;
};

// Parses one JSON document. Fails on syntax errors, trailing data, duplicate
// keys (when asked) and nesting deeper than `max_depth`. Syntax errors end
// with the line and column (1-based) of the fault.
Result<Json> parse_json_strict(std::string_view text, StrictJsonOptions opts = {});

// Describes a value the way shape errors name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const Json& v);

// "invalid type: {unexpected}, expected {what}"
std::string json_invalid_type(const Json& v, std::string_view expected);

// Typed readers with shape messages. `expected` names follow the usual terms:
// "a string", "a boolean", "u64", "i64", "f64", "a sequence", "a map".
Result<std::string> json_as_string(const Json& v);
Result<bool> json_as_bool(const Json& v);
Result<std::uint64_t> json_as_u64(const Json& v);
Result<std::int64_t> json_as_i64(const Json& v);
Result<std::uint32_t> json_as_u32(const Json& v);
Result<double> json_as_f64(const Json& v);
Result<std::vector<std::string>> json_as_string_list(const Json& v);

// Compact serialisation (no spaces), the form answers travel in. Invalid
// UTF-8 in strings is replaced rather than thrown on.
std::string json_dump(const Json& v);

// Appends `s` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view s);

}  // namespace desktop
