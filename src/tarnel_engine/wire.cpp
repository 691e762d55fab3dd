/*
 * Turns lines from the runtime into checked frames, and frames back into lines for the runtime or
 * envelopes for the page. An incoming line passes a size cap, a strict parse, a check of its keys
 * and types, a match against the run's nonce and id, and last the rules of its kind; the first
 * check that fails decides the error. Outgoing lines get the nonce added, while envelopes leave it
 * out. Work is done on the key-sorted type, and `to_ordered` converts only at the end.
 */
#include "tarnel_engine/wire.h"

#include <vector>

#include "base/uuid.h"

namespace desktop::tarnel_engine {
namespace {

// A strict DOM builder straight into the key-sorted type: a repeated key at
// any level, nesting over the cap and every syntax error refuse the line.
// (Sorted maps keep inserting cheap for objects of any width.)
class StrictSortedSax final : public nlohmann::json_sax<SortedJson> {
 public:
  bool null() override { return put(SortedJson()) != nullptr; }
  bool boolean(bool v) override { return put(SortedJson(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(SortedJson(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(SortedJson(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(SortedJson(v)) != nullptr; }
  bool string(string_t& v) override { return put(SortedJson(std::move(v))) != nullptr; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(SortedJson::object()); }
  bool start_array(std::size_t) override { return open(SortedJson::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Refused here because `put` uses `emplace`, which would silently keep the first of two equal
    // keys: `{"kind":"a","kind":"b"}` would pass as "a".
    if (stack_.back()->contains(k)) return false;
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  SortedJson root;

 private:
  // Places a value in the innermost open container, or as the root when none is open. The returned
  // pointer stays good while it is on the stack: a parent gets no further elements until its child
  // has closed, so its array cannot reallocate under it.
  SortedJson* put(SortedJson v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    SortedJson& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<SortedJson::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = top.get_ref<SortedJson::object_t&>();
    // Uses up `key_` before a nested object can report keys of its own and overwrite it.
    return &obj.emplace(std::move(key_), std::move(v)).first->second;
  }
  bool open(SortedJson container) {
    // Counts open containers, the new one included; scalars add no depth, so `[[1]]` has depth
    // two.
    if (stack_.size() + 1 > kMaxDepth) return false;
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<SortedJson*> stack_;
  std::string key_;
};

std::optional<SortedJson> parse_strict(std::string_view text) {
  // The reader would skip a byte-order mark; a frame is JSON text only.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  StrictSortedSax sax;
  try {
    // The last argument makes the parser refuse anything but whitespace after the first value, so
    // a line holds exactly one frame.
    if (!SortedJson::sax_parse(text.data(), text.data() + text.size(), &sax, nlohmann::detail::input_format_t::json, true))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(sax.root);
}

bool is_operation(std::string_view op) {
  return op == "tool" || op == "save" || op == "assertAccess" || op == "complete";
}

// A field that may be a string or null; null and absence are the same.
bool optional_text(const SortedJson& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<RuntimeFrame> parse_runtime_frame(std::string_view line, std::string_view run_id, std::string_view nonce) {
  // Checked before parsing, so an oversized line costs no tree.
  if (line.size() > kMaxLine) return err(text::kLineTooLong);

  auto parsed = parse_strict(line);
  if (!parsed || !parsed->is_object()) return err(text::kBadProtocol);
  SortedJson& obj = *parsed;
  // With repeated keys already refused and unknown ones refused here, a frame has at most these
  // six members.
  for (const auto& [k, _] : obj.items()) {
    if (k != "nonce" && k != "runId" && k != "kind" && k != "requestId" && k != "operation" && k != "payload")
      return err(text::kBadProtocol);
  }
  auto nonce_it = obj.find("nonce"), run_it = obj.find("runId"), kind_it = obj.find("kind"),
       payload_it = obj.find("payload");
  if (nonce_it == obj.end() || run_it == obj.end() || kind_it == obj.end() || payload_it == obj.end())
    return err(text::kBadProtocol);
  // The types are settled before the `get` calls below, which throw on a mismatch.
  if (!nonce_it->is_string() || !run_it->is_string() || !kind_it->is_string()) return err(text::kBadProtocol);
  RuntimeFrame f;
  if (!optional_text(obj, "requestId", f.request_id) || !optional_text(obj, "operation", f.operation))
    return err(text::kBadProtocol);
  f.nonce = nonce_it->get<std::string>();
  f.run_id = run_it->get<std::string>();
  f.kind = kind_it->get<std::string>();

  // Both must match: the right run id with another nonce is refused, and so is the reverse.
  if (f.nonce != nonce || f.run_id != run_id) return err(text::kNotThisRun);

  const SortedJson& payload = *payload_it;
  if (f.kind == "request") {
    // A request's payload may be of any type at this point; only the id and the operation are
    // checked.
    if (!f.request_id || !is_uuid_text(*f.request_id) || !f.operation || !is_operation(*f.operation))
      return err(text::kUnknownRequest);
  } else {
    bool fits = (f.kind == "state" && payload.is_object()) ||
                ((f.kind == "messages" || f.kind == "finished") && payload.is_array()) ||
                (f.kind == "failed" && payload.is_string() &&
                 payload.get_ref<const std::string&>().size() <= kMaxFailedText);
    if (!fits) return err(text::kUnknownOutput);
    // A null `requestId` or `operation` counts as absent and passes, since `optional_text` leaves
    // the field empty for it.
    if (f.request_id || f.operation) return err(text::kStrayFields);
  }
  // Moved last, because `payload` above refers to this same value.
  f.payload = std::move(*payload_it);
  return f;
}

// Expects an object as the frame; a `nonce` already in it is overwritten.
Result<std::string> write_engine_frame(std::string_view nonce, SortedJson frame) {
  frame["nonce"] = std::string(nonce);
  std::string line;
  try {
    // Throws when a string is not valid UTF-8, which becomes an ordinary error here.
    line = frame.dump();
  } catch (const std::exception& e) {
    return err(e.what());
  }
  // `>=` leaves room for the newline: kMaxLine - 1 bytes of JSON make a line of exactly kMaxLine.
  if (line.size() >= kMaxLine) return err(text::kFrameTooLong);
  line.push_back('\n');
  return line;
}

// Recurses once per nesting level; for a parsed frame the builder's depth cap bounds that.
Json to_ordered(const SortedJson& v) {
  switch (v.type()) {
    case SortedJson::value_t::object: {
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      members.reserve(v.size());
      // Keys arrive sorted and unique: append without the per-key search.
      for (const auto& [k, child] : v.items()) members.emplace_back(k, to_ordered(child));
      return out;
    }
    case SortedJson::value_t::array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(v.size());
      for (const auto& child : v) items.push_back(to_ordered(child));
      return out;
    }
    case SortedJson::value_t::string: return Json(v.get_ref<const std::string&>());
    case SortedJson::value_t::boolean: return Json(v.get<bool>());
    // Signed and unsigned stay apart so that 18446744073709551615 keeps its value instead of
    // wrapping to -1.
    case SortedJson::value_t::number_integer: return Json(v.get<std::int64_t>());
    case SortedJson::value_t::number_unsigned: return Json(v.get<std::uint64_t>());
    case SortedJson::value_t::number_float: return Json(v.get<double>());
    default: return Json();
  }
}

// The keys come out in sorted order, for a request `kind`, `operation`, `payload`, `requestId`,
// `runId`. Optional fields that are unset get no key at all, rather than a null.
Json serialize_engine_request_envelope(RuntimeFrame frame) {
  SortedJson env = SortedJson::object();
  env["runId"] = std::move(frame.run_id);
  env["kind"] = std::move(frame.kind);
  env["payload"] = std::move(frame.payload);
  if (frame.request_id) env["requestId"] = std::move(*frame.request_id);
  if (frame.operation) env["operation"] = std::move(*frame.operation);
  return to_ordered(env);
}

}  // namespace desktop::tarnel_engine
