#include "base/json.h"

#include <fmt/format.h>

#include "base/unicode.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace desktop {
namespace {

// Builds the document itself, tracking object keys per nesting level to
// catch duplicates and depth. Members go straight onto the end of their
// object, with a key index per open object, so a wide object costs linear
// time (a lookup in the ordered object type is a linear search).
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(StrictJsonOptions opts) : opts_(std::move(opts)) {}

  bool null() override { return put(Json()); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object(), false); }
  bool key(string_t& k) override {
    last_key_ = k;
    Level& level = levels_.back();
    auto [at, fresh] = level.keys.try_emplace(k, members(*level.value).size());
    if (!fresh && opts_.reject_duplicate_keys && (!opts_.duplicate_key_filter || opts_.duplicate_key_filter(path_, k))) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    // A repeated key that is let through keeps its first place and takes the last value.
    if (fresh) members(*level.value).emplace_back(std::move(k), Json());
    level.slot = at->second;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array(), true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) override {
    pos_ = pos;
    if (error_.empty() && ex.id == kNumberOverflow) {
      // Named by the member that holds it, not by the reader's internals.
      error_ = fmt::format("number `{}` is out of range", token);
      if (!levels_.empty() && !levels_.front().array) member_ = path_.empty() ? last_key_ : path_.front();
      return false;
    }
    syntax_ = true;
    if (error_.empty()) {
      // Keep the reader's own reason, without its "[json.exception…] parse error at …: " prefix.
      std::string what = ex.what();
      auto colon = what.find(": ");
      error_ = colon == std::string::npos ? what : what.substr(colon + 2);
    }
    return false;
  }

  static constexpr int kNumberOverflow = 406;

  Json root_;
  std::string error_;
  std::string member_;  // the top-level member a value fault lies in
  std::size_t pos_ = 0;
  bool syntax_ = false;

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;
  struct Level {
    Json* value;
    bool array;
    std::unordered_map<std::string, std::size_t> keys;  // objects: key → member index
    std::size_t slot = 0;                               // objects: the member the next value fills
  };

  static Members& members(Json& object) { return static_cast<Members&>(*object.get_ptr<Json::object_t*>()); }

  // Where the next value goes: the root, the end of an array, or the member of the last key.
  Json* place(Json v) {
    if (levels_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& level = levels_.back();
    if (level.array) {
      auto& items = *level.value->get_ptr<Json::array_t*>();
      items.push_back(std::move(v));
      return &items.back();
    }
    Json& member = members(*level.value)[level.slot].second;
    member = std::move(v);
    return &member;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json container, bool is_array) {
    if (++depth_ > opts_.max_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    if (!levels_.empty()) path_.push_back(levels_.back().array ? std::string("[]") : last_key_);
    Json* at = place(std::move(container));
    levels_.push_back(Level{at, is_array, {}, 0});
    return true;
  }
  bool close() {
    levels_.pop_back();
    if (!levels_.empty()) path_.pop_back();
    --depth_;
    return true;
  }

  StrictJsonOptions opts_;
  std::vector<Level> levels_;
  std::vector<std::string> path_;
  std::string last_key_;
  std::size_t depth_ = 0;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text, StrictJsonOptions opts) {
  StrictSax sax(opts);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (!ok && !sax.syntax_) {
    if (opts.fault_member) *opts.fault_member = sax.member_;
    return err(sax.error_.empty() ? std::string("invalid JSON") : sax.error_);
  }
  if (!ok) {
    // Position of the fault, 1-based, counted in bytes of its line.
    std::size_t pos = std::min(sax.pos_ > 0 ? sax.pos_ - 1 : 0, text.size());
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos; ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    std::string what = sax.error_.empty() ? std::string("invalid JSON") : sax.error_;
    return err(fmt::format("{} at line {} column {}", what, line, col));
  }
  return std::move(sax.root_);
}

std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string json_invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(v), expected);
}

Result<std::string> json_as_string(const Json& v) {
  if (!v.is_string()) return err(json_invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> json_as_bool(const Json& v) {
  if (!v.is_boolean()) return err(json_invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::uint64_t> json_as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return err(fmt::format("invalid value: integer `{}`, expected u64", i));
  }
  return err(json_invalid_type(v, "u64"));
}

Result<std::uint32_t> json_as_u32(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= 0xffffffffull
                               : (v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xffffffffll))
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    return err(fmt::format("invalid value: {}, expected u32", json_unexpected(v)));
  }
  return err(json_invalid_type(v, "u32"));
}

Result<std::int64_t> json_as_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return err(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  return err(json_invalid_type(v, "i64"));
}

Result<double> json_as_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return err(json_invalid_type(v, "f64"));
}

Result<std::vector<std::string>> json_as_string_list(const Json& v) {
  if (!v.is_array()) return err(json_invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return err(json_invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The escaping every hand-written JSON writer uses: quotes, backslashes and
// control characters escaped, everything else (UTF-8 included) kept as is.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Characters that need no escape go out in runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string json_dump(const Json& v) {
  // A long text answered alone (a note on its way to the page) is escaped in runs: the library's
  // writer decodes it character by character, some 30 ms for 5 MB. Invalid UTF-8 takes its replacement.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() >= 64 * 1024 && unicode::is_valid_utf8(s)) {
      std::string out;
      out.reserve(s.size() + 2);
      append_json_string(out, s);
      return out;
    }
  }
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace desktop
