/*
 * Talks to model providers over HTTP: it lists their models and runs chat completions. Both paths
 * get a checked URL from the endpoint rules and a shared client, one for local and one for remote
 * kinds, and put size limits on what they read. A completion is validated and encoded before
 * anything is sent. Its answer then passes as bytes through the event reader, as JSON documents
 * into an accumulator, and as events to the caller's send function. An answer that is not an event
 * stream is collected whole and takes the same accumulator path. The final result is built only
 * after the answer is complete.
 */
#include "tarnel_provider/transport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "base/ascii.h"
#include "base/record.h"
#include "base/test_hooks.h"
#include "base/unicode.h"
#include "tarnel_provider/endpoint.h"

namespace desktop::tarnel_provider {

namespace {

constexpr std::string_view kCouldNotConnect = "Could not connect to the model provider";
constexpr std::string_view kCouldNotRead = "Could not read provider response";
constexpr std::string_view kTooLarge = "Provider response exceeds the size limit";
constexpr std::string_view kNeedKey = "Add an API key to this provider profile before connecting";
constexpr std::string_view kReceiverClosed = "Completion event receiver closed";


// No code point below U+0020 or in U+007F..U+009F.
bool free_of_controls(std::string_view s) {
  // Works on code points because U+0080 to U+009F take two bytes in UTF-8, and their second byte
  // also occurs inside ordinary characters.
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = unicode::next_code_point(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

bool ascii_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<std::uint64_t> exact_length(const http::ResponseHead& head) {
  auto v = head.header("content-length");
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the sum
  // below cannot overflow. A missing or odd header gives no length, and the callers then rely on
  // counting the bytes they receive.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

Result<Json> parse_document(std::string_view text) {
  StrictJsonOptions opts;
  // A repeated key in a provider's document or in tool arguments is not treated as an error.
  opts.reject_duplicate_keys = false;
  return parse_json_strict(text, opts);
}

// The JSON library may hold a non-negative number as signed or unsigned, so both forms are
// accepted. Fractions and negative numbers are not.
bool is_uint(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The built flags are kept apart from the pointers so that a failed build, which leaves a null
// pointer, is remembered as well. mu guards every other member.
struct ClientSlots {
  std::mutex mu;
  bool local_built = false, remote_built = false;
  std::shared_ptr<http::Client> local, remote;
  std::optional<http::ClientOptions> test_options;
};
ClientSlots& slots() {
  static ClientSlots s;
  return s;
}

}  // namespace

// --- clients --------------------------------------------------------------

namespace {

// Takes the test options as an argument and locks nothing, so it can be called with the slots
// mutex already held.
http::ClientOptions client_options(bool local, const std::optional<http::ClientOptions>& test_options) {
  http::ClientOptions o;
  if (test_options) {
    o = *test_options;
  } else {
    o.connect_timeout_ms = kConnectTimeoutMs;
    o.total_timeout_ms = kTotalTimeoutMs;
    // Trust for the test stand-ins, only with the test hooks on.
    if (test_hooks_enabled()) {
      const char* ca = std::getenv("QUILL_TEST_CA_FILE");
      if (ca && *ca) o.ca_file = ca;
      // Journeys with a silent provider wait seconds, not minutes.
      const char* total = std::getenv("QUILL_TEST_PROVIDER_TOTAL_MS");
      // Text that is not a number reads as 0 and is raised to 1 ms, so the timeout stays positive.
      if (total && *total) o.total_timeout_ms = std::max<std::int64_t>(1, std::atoll(total));
    }
  }
  // Set last, so it also replaces the proxy mode of the test options: local providers are reached
  // directly, remote ones through the environment's proxy settings.
  o.proxy = local ? http::ProxyMode::None : http::ProxyMode::Environment;
  return o;
}

// For callers that hold the slots mutex. The public overload locks that mutex itself and would
// lock it a second time.
std::shared_ptr<http::Client> build_provider_client(bool local, const std::optional<http::ClientOptions>& test_options) {
  auto made = http::Client::create(client_options(local, test_options));
  if (!made) return nullptr;
  return *made;
}

}  // namespace

http::ClientOptions provider_client_options(bool local) {
  std::lock_guard lock(slots().mu);
  return client_options(local, slots().test_options);
}

// Builds a new client on each call and does not store it. The lock is held only while the options
// are read, not during the build.
std::shared_ptr<http::Client> build_provider_client(bool local) {
  auto made = http::Client::create(provider_client_options(local));
  if (!made) return nullptr;
  return *made;
}

// Returns a shared pointer, so a client stays alive for its caller even if the slot is reset
// meanwhile.
Result<std::shared_ptr<http::Client>> provider_http_client(ProviderKind kind) {
  const bool local = is_local_kind(kind);
  auto& s = slots();
  std::shared_ptr<http::Client> client;
  {
    std::lock_guard lock(s.mu);
    bool& built = local ? s.local_built : s.remote_built;
    auto& slot = local ? s.local : s.remote;
    // Built once, under the lock: callers meanwhile wait and see its outcome.
    if (!built) {
      // Set before the build, so a failure is not tried again: later calls get the same null slot
      // and the error below.
      built = true;
      slot = build_provider_client(local, s.test_options);
    }
    client = slot;
  }
  if (!client) return err("Provider HTTP client is unavailable");
  return client;
}

#if defined(QUILL_TEST_HOOKS_BUILT)
void set_provider_client_options_for_tests(std::optional<http::ClientOptions> options) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.test_options = std::move(options);
  // Clearing the flags makes the next request build its client with the new options. Requests
  // under way keep the client they already hold.
  s.local_built = s.remote_built = false;
  s.local.reset();
  s.remote.reset();
}
#endif

bool BoundedBody::add(std::span<const std::uint8_t> chunk) {
  // The second test catches a sum that wraps around. A chunk that does not fit is dropped whole:
  // with a limit of 10 and 8 bytes held, 2 more are taken, while 3 more set overflow and leave the
  // 8 as they are.
  if (bytes.size() + chunk.size() > limit || bytes.size() + chunk.size() < bytes.size()) {
    overflow = true;
    return false;
  }
  bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  return true;
}

// --- models ---------------------------------------------------------------

Result<std::vector<ModelInfo>> parse_model_list(std::string_view body) {
  auto doc = parse_document(body);
  if (!doc) return fail("Model provider returned invalid JSON");
  const Json& root = *doc;
  constexpr std::string_view kInvalidList = "Model provider returned an invalid model list";
  if (!root.is_object()) return fail(kInvalidList);
  const Json* list = nullptr;
  // When both members exist "data" is used, even if it turns out not to be an array.
  if (auto it = root.find("data"); it != root.end()) {
    list = &*it;
  } else if (auto m = root.find("models"); m != root.end()) {
    list = &*m;
  }
  if (!list || !list->is_array()) return fail(kInvalidList);
  // Counts the entries before duplicates are dropped.
  if (list->size() > kMaxModels) return fail("Model provider returned too many models");

  // The type test must come first, since get_ref throws on a value that is not a string. The limit
  // of 512 is in bytes.
  auto usable = [](const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s.size() <= 512 && free_of_controls(s);
  };
  std::vector<ModelInfo> out;
  out.reserve(list->size());
  std::unordered_set<std::string> seen;
  seen.reserve(list->size());
  for (const auto& e : *list) {
    constexpr std::string_view kInvalidId = "Model provider returned an invalid model ID";
    if (!e.is_object()) return fail(kInvalidId);
    const Json* idv = nullptr;
    // The first key present decides, even if its value is unusable: an entry with a null "id" and
    // a good "name" fails the whole list.
    for (const char* k : {"id", "model", "name"}) {
      if (auto it = e.find(k); it != e.end()) {
        idv = &*it;
        break;
      }
    }
    if (!idv || !usable(*idv)) return fail(kInvalidId);
    const auto& id = idv->get_ref<const std::string&>();
    // The first entry with a given ID is kept and later ones are skipped without an error.
    if (!seen.insert(id).second) continue;
    auto name = e.find("name");
    // An unusable or missing name is no error, unlike a bad ID: {"id":"m1","name":""} is listed
    // with "m1" as its name.
    out.push_back(ModelInfo{id, name != e.end() && usable(*name) ? name->get<std::string>() : id});
  }
  return out;
}

Json serialize_model_list(const std::vector<ModelInfo>& models) {
  Json arr = Json::array();
  for (const auto& m : models) arr.push_back(Json{{"id", m.id}, {"name", m.name}});
  return arr;
}

Result<std::vector<ModelInfo>> fetch_provider_models(const std::optional<std::string>& key,
                                                     const ProviderProfile& profile) {
  // The URL, the client and the key are all settled before the request goes out. A fixed kind
  // cannot go on without a key; other kinds send no Authorization header when there is none.
  QUILL_TRY(std::string url, provider_endpoint_url(profile, "models"));
  QUILL_TRY(std::shared_ptr<http::Client> client, provider_http_client(profile.kind));
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  if (key) {
    if (!key_rule_ok(*key)) return fail(kBadKey);
    req.headers.emplace_back("Authorization", "Bearer " + *key);
  } else if (is_fixed_kind(profile.kind)) {
    return fail(kNeedKey);
  }

  bool head_seen = false, announced_oversize = false;
  int status = 0;
  // The handlers below write to these locals by reference, so they must outlive the perform call.
  BoundedBody body{kModelListBodyLimit, {}};
  http::Handlers h;
  h.on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    status = head.status;
    if (status < 200 || status > 299) return http::BodyAction::Stop;
    // Stops early when the declared length is already too large. BoundedBody still counts the
    // bytes, for answers whose length is absent or wrong.
    if (auto n = exact_length(head); n && *n > kModelListBodyLimit) {
      announced_oversize = true;
      return http::BodyAction::Stop;
    }
    return http::BodyAction::Read;
  };
  h.on_data = [&](std::span<const std::uint8_t> chunk) { return body.add(chunk); };
  auto done = client->perform(req, h);
  // The specific causes are tested before the result of perform, so that an answer the handlers
  // stopped themselves keeps its own message instead of the general read error.
  if (!head_seen) return fail(kCouldNotConnect);
  if (status < 200 || status > 299) return err("Model provider returned HTTP " + std::to_string(status));
  if (announced_oversize) return fail("Model list exceeds the response size limit");
  if (body.overflow) return fail(kTooLarge);
  if (!done) return fail(kCouldNotRead);
  return parse_model_list(body.bytes);
}

// --- completion request ---------------------------------------------------

bool BoundedRequestWriter::write(std::string_view bytes) {
  // Overflow is permanent: once a piece is refused, smaller later pieces are refused too, so the
  // output is a prefix of the body and never has a gap.
  if (overflow_ || out_.size() + bytes.size() > limit_) {
    overflow_ = true;
    return false;
  }
  out_.append(bytes);
  return true;
}

namespace {

// The string is escaped in full first, so quotes and escape sequences count towards the limit.
bool write_json_string_bounded(BoundedRequestWriter& w, std::string_view s) {
  std::string tmp;
  tmp.reserve(s.size() + 2);
  append_json_string(tmp, s);
  return w.write(tmp);
}

// Compact, with every object's members in ascending byte order of their keys.
bool write_value(BoundedRequestWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Sorts pointers to the keys, not copies. The object must stay unchanged until the loop
      // ends. As an example, {"b":1,"a":[true,null]} is written as {"a":[true,null],"b":1}, so
      // equal values give equal bytes.
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      if (!w.write("{")) return false;
      bool first = true;
      for (const auto* k : keys) {
        if (!first && !w.write(",")) return false;
        first = false;
        if (!write_json_string_bounded(w, *k) || !w.write(":") || !write_value(w, v.at(*k))) return false;
      }
      return w.write("}");
    }
    case Json::value_t::array: {
      if (!w.write("[")) return false;
      bool first = true;
      for (const auto& e : v) {
        if (!first && !w.write(",")) return false;
        first = false;
        if (!write_value(w, e)) return false;
      }
      return w.write("]");
    }
    case Json::value_t::string:
      return write_json_string_bounded(w, v.get_ref<const std::string&>());
    case Json::value_t::null:
      return w.write("null");
    case Json::value_t::boolean:
      return w.write(v.get<bool>() ? "true" : "false");
    default:
      // Numbers end up here and take the JSON library's own text form.
      return w.write(v.dump());
  }
}

// Starts with a comma, so it can only follow an earlier member of the open object.
bool write_provider_preferences(BoundedRequestWriter& w) {
  return w.write(R"(,"provider":{"allow_fallbacks":false,"data_collection":"deny","zdr":true})");
}

// The model always comes first, so every later member can bring its own leading comma. With no
// tools and a limit of 50, the body is
// {"model":"m","messages":[...],"stream":true,"max_tokens":50}. Returns false as soon as one write
// is refused.
bool write_completion_body(BoundedRequestWriter& w, const CompletionRequest& req, bool openrouter) {
  if (!w.write(R"({"model":)") || !write_json_string_bounded(w, req.model)) return false;
  if (!w.write(R"(,"messages":)") || !write_value(w, req.messages)) return false;
  if (req.tools && (!w.write(R"(,"tools":)") || !write_value(w, *req.tools))) return false;
  if (!w.write(R"(,"stream":true)")) return false;
  if (req.max_tokens && !w.write(R"(,"max_tokens":)" + std::to_string(*req.max_tokens))) return false;
  if (openrouter && !write_provider_preferences(w)) return false;
  return w.write("}");
}

bool model_ok(std::string_view m) {
  return !m.empty() && m.size() <= 512 && unicode::trim(m).size() == m.size() && free_of_controls(m);
}

// Checks only that the value is an array. What the elements hold is tested later, in
// prepare_completion_request.
record::ValueReader<Json> array_reader() {
  return [](const Json& v) -> Result<Json> {
    if (!v.is_array()) return err(json_invalid_type(v, "a sequence"));
    return v;
  };
}

}  // namespace

// Checks types only; ranges, roles and sizes are left to prepare_completion_request. For "tools"
// and "maxTokens" an explicit null gives an empty optional.
Result<CompletionRequest> deserialize_completion_request(const Json& v) {
  CompletionRequest r;
  std::optional<Json> tools;
  std::optional<std::uint32_t> max_tokens;
  record::Reader reader("CompletionRequest");
  reader.required<std::string>("runId", r.run_id, record::string_value)
      .required<std::string>("profileId", r.profile_id, record::string_value)
      .required<std::string>("model", r.model, record::string_value)
      .required<Json>("messages", r.messages, array_reader())
      .defaulted<std::optional<Json>>("tools", tools,
                                      [](const Json& x) -> Result<std::optional<Json>> {
                                        if (x.is_null()) return std::optional<Json>();
                                        if (!x.is_array()) return err(json_invalid_type(x, "a sequence"));
                                        return std::optional<Json>(x);
                                      })
      .defaulted<std::optional<std::uint32_t>>("maxTokens", max_tokens,
                                               [](const Json& x) -> Result<std::optional<std::uint32_t>> {
                                                 if (x.is_null()) return std::optional<std::uint32_t>();
                                                 QUILL_TRY(std::uint32_t n, record::u32_value(x));
                                                 return std::optional<std::uint32_t>(n);
                                               });
  // The input is first handed over here, so tools and max_tokens must not be moved into the result
  // any earlier.
  QUILL_CHECK(reader.read(v));
  r.tools = std::move(tools);
  r.max_tokens = max_tokens;
  return r;
}

// Checks the type and the function name only. Other members, such as a description or parameters,
// go to the provider as they are.
Status validate_completion_tool(const Json& tool) {
  constexpr std::string_view kNotFunction = "Completion tool must be a function definition";
  // Both members must be known to exist before at() is used, which throws on a missing key.
  if (!tool.is_object() || !tool.contains("function") || !tool.contains("type")) return fail(kNotFunction);
  const Json& type = tool.at("type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "function") return fail(kNotFunction);
  const Json& fn = tool.at("function");
  if (!fn.is_object() || !fn.contains("name") || !fn.at("name").is_string())
    return fail("Completion tool is missing its function name");
  const auto& name = fn.at("name").get_ref<const std::string&>();
  if (name.empty() || name.size() > 128 || !std::all_of(name.begin(), name.end(), ascii_name_char))
    return fail("Completion tool has an invalid function name");
  return ok_status();
}

// Refuses a bad request before any network work, and returns the exact bytes to post. The profile
// must be the one the request names, since its kind decides which members are written.
Result<std::string> prepare_completion_request(const CompletionRequest& req, const ProviderProfile& profile) {
  if (!run_id_ok(req.run_id)) return fail("Invalid completion run ID");
  if (req.profile_id != profile.id) return fail("Provider profile does not match the request");
  if (!model_ok(req.model)) return fail("Invalid model ID");
  if (req.messages.empty() || req.messages.size() > 1001) return fail("Completion requires 1 to 1001 messages");
  if (req.max_tokens && (*req.max_tokens < 1 || *req.max_tokens > 200000)) return fail("Invalid maximum token count");
  static const std::unordered_set<std::string_view> kRoles = {"system", "developer", "user", "assistant", "tool"};
  for (const auto& m : req.messages) {
    if (!m.is_object()) return fail("Completion message must be an object");
    auto role = m.find("role");
    if (role == m.end() || !role->is_string()) return fail("Completion message is missing its role");
    const auto& r = role->get_ref<const std::string&>();
    if (!kRoles.count(r)) return fail("Completion message has an unsupported role");
    if (auto c = m.find("content"); c != m.end()) {
      if (!c->is_null() && !c->is_string() && !c->is_array()) return fail("Completion message has invalid content");
    } else if (r != "assistant") {
      // Only an assistant message may leave out its content, as one that carries nothing but tool
      // calls does. A content member that is present may be null, text or an array for every role.
      return fail("Completion message is missing its content");
    }
    if (auto tc = m.find("tool_calls"); tc != m.end()) {
      if (!tc->is_array()) return fail("Completion message has invalid tool calls");
      // Only the number of calls is limited here; the entries themselves are passed on unchecked.
      if (tc->size() > 64) return fail("Completion message has too many tool calls");
    }
  }
  if (req.tools) {
    if (req.tools->size() > 64) return fail("Too many completion tools");
    for (const auto& t : *req.tools) QUILL_CHECK(validate_completion_tool(t));
  }
  BoundedRequestWriter w;
  if (!write_completion_body(w, req, profile.kind == ProviderKind::OpenRouter))
    return fail(w.overflow() ? "Completion request exceeds the size limit" : "Could not encode completion request");
  return w.take();
}

// --- streamed answer ------------------------------------------------------

Json completion_event(std::string_view run_id, std::string_view kind, std::optional<std::string_view> text) {
  Json e = Json::object();
  e["runId"] = std::string(run_id);
  e["kind"] = std::string(kind);
  // Without a text the member is left out, as in the "done" event. An empty string would still be
  // written.
  if (text) e["text"] = std::string(*text);
  return e;
}

Json serialize_completion_result(const CompletionResult& r) {
  Json message = Json::object();
  message["role"] = "assistant";
  // Null content means the provider sent none, which differs from an empty string. Tool calls and
  // usage are left out entirely when there are none.
  message["content"] = r.content ? Json(*r.content) : Json();
  if (!r.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : r.tool_calls) {
      Json fn = Json::object();
      fn["name"] = c.name;
      fn["arguments"] = c.arguments;
      Json call = Json::object();
      call["id"] = c.id;
      call["type"] = "function";
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    message["tool_calls"] = std::move(calls);
  }
  Json out = Json::object();
  out["message"] = std::move(message);
  if (r.usage) {
    Json u = Json::object();
    u["prompt_tokens"] = r.usage->prompt_tokens;
    u["completion_tokens"] = r.usage->completion_tokens;
    u["total_tokens"] = r.usage->total_tokens;
    out["usage"] = std::move(u);
  }
  return out;
}

Result<TokenUsage> parse_token_usage(const Json& v) {
  constexpr std::string_view kBad = "Provider returned invalid token usage";
  if (!v.is_object()) return fail(kBad);
  TokenUsage u;
  // The two arrays are paired by index, so their order must stay the same. All three counts are
  // required: an object with only prompt_tokens and completion_tokens fails. The total is not
  // compared with the sum.
  std::uint64_t* slots[] = {&u.prompt_tokens, &u.completion_tokens, &u.total_tokens};
  const char* names[] = {"prompt_tokens", "completion_tokens", "total_tokens"};
  for (int i = 0; i < 3; ++i) {
    auto it = v.find(names[i]);
    if (it == v.end() || !is_uint(*it)) return fail(kBad);
    *slots[i] = it->get<std::uint64_t>();
  }
  return u;
}

namespace {

// The limit is tested before the piece is added, so content never grows past it. An empty piece
// still marks the content as seen, which makes the result "" and not null, but it sends no event.
Status append_completion_content(CompletionAccumulator& acc, const std::string& piece, const EmitFn& emit) {
  if (acc.content.size() + piece.size() > kContentLimit) return fail("Provider response exceeds the content size limit");
  acc.content_seen = true;
  acc.content += piece;
  if (!piece.empty()) return emit("delta", piece);
  return ok_status();
}

// Adds one fragment of a tool call to the call it belongs to. Its own "index" wins; without one,
// its position in the chunk's array is used.
Status merge_tool_call_delta(CompletionAccumulator& acc, const Json& entry, std::size_t position) {
  std::uint64_t index = position;
  if (entry.is_object()) {
    if (auto it = entry.find("index"); it != entry.end()) {
      if (!is_uint(*it) || it->get<std::uint64_t>() > 0xFFFFFFFFull)
        return fail("Provider returned an invalid tool call index");
      index = it->get<std::uint64_t>();
    }
  }
  // Allows indexes 0 to 63, so 64 calls at most, and keeps the cast below lossless.
  if (index > 63) return fail("Provider returned too many tool calls");
  // Creates the call on first sight, even for an entry that is not an object. If no later fragment
  // fills it in, finish_completion_choice reports it as incomplete.
  auto& call = acc.tool_calls[static_cast<std::uint32_t>(index)];
  if (!entry.is_object()) return ok_status();
  if (auto it = entry.find("id"); it != entry.end()) {
    if (!it->is_string()) return fail("Provider returned an invalid tool call ID");
    const auto& id = it->get_ref<const std::string&>();
    if (id.size() > 256 || !free_of_controls(id)) return fail("Provider returned an invalid tool call ID");
    // The first non-empty ID is kept. Later fragments may leave the ID out or repeat it, but not
    // change it.
    if (!call.id.empty()) {
      if (call.id != id) return fail("Provider returned inconsistent tool call IDs");
    } else {
      call.id = id;
    }
  }
  if (auto it = entry.find("type"); it != entry.end()) {
    if (!it->is_string()) return fail("Provider returned an invalid tool call type");
    if (it->get_ref<const std::string&>() != "function") return fail("Provider returned an unsupported tool call type");
  }
  if (auto it = entry.find("function"); it != entry.end()) {
    if (!it->is_object()) return fail("Provider returned an invalid function call");
    if (auto n = it->find("name"); n != it->end()) {
      constexpr std::string_view kBadName = "Provider returned an invalid function name";
      if (!n->is_string()) return fail(kBadName);
      const auto& piece = n->get_ref<const std::string&>();
      // Names arrive in pieces that are joined, "get_" and "time" giving "get_time", so the limit
      // covers the sum and each piece is checked by itself.
      if (call.name.size() + piece.size() > 128 || !std::all_of(piece.begin(), piece.end(), ascii_name_char))
        return fail(kBadName);
      call.name += piece;
    }
    if (auto a = it->find("arguments"); a != it->end()) {
      if (!a->is_string()) return fail("Provider returned invalid tool arguments");
      const auto& piece = a->get_ref<const std::string&>();
      // Arguments are joined as raw text, since one piece is seldom valid JSON. They are parsed
      // only once the call is complete.
      if (call.arguments.size() + piece.size() > 262'144) return fail("Provider tool arguments exceed the size limit");
      call.arguments += piece;
    }
  }
  return ok_status();
}

}  // namespace

// Serves both a streamed chunk, whose choice holds a "delta", and a whole answer, whose choice
// holds a "message". Events go out while the document is read, so a failure further on can follow
// deltas that were already sent.
Status apply_completion_chunk(CompletionAccumulator& acc, const Json& doc, const EmitFn& emit) {
  if (!doc.is_object() || doc.empty()) return ok_status();
  if (auto e = doc.find("error"); e != doc.end() && !e->is_null()) return fail("Provider returned an error response");
  // Read before the choices, because usage can come in a chunk whose choices are empty. A later
  // usage replaces an earlier one.
  if (auto u = doc.find("usage"); u != doc.end() && !u->is_null()) {
    QUILL_TRY(acc.usage, parse_token_usage(*u));
  }
  auto choices = doc.find("choices");
  if (choices == doc.end()) return ok_status();
  constexpr std::string_view kInvalid = "Provider returned an invalid completion";
  if (!choices->is_array()) return fail(kInvalid);
  if (choices->empty()) return ok_status();
  if (choices->size() > 1) return fail("Provider returned multiple completion choices");
  acc.choice_seen = true;
  const Json& choice = (*choices)[0];
  const Json* part = nullptr;
  if (choice.is_object()) {
    if (auto d = choice.find("delta"); d != choice.end()) {
      part = &*d;
    } else if (auto m = choice.find("message"); m != choice.end()) {
      part = &*m;
    }
  }
  if (!part || !part->is_object()) return fail(kInvalid);
  if (auto c = part->find("content"); c != part->end() && !c->is_null()) {
    if (!c->is_string()) return fail("Provider returned unsupported message content");
    QUILL_CHECK(append_completion_content(acc, c->get_ref<const std::string&>(), emit));
  }
  // Reasoning is passed on and counted but not stored, so it is not part of the result. The count
  // runs across all chunks and both keys, and a value that is not a string is ignored.
  for (const char* key : {"reasoning", "reasoning_content"}) {
    auto r = part->find(key);
    if (r == part->end() || !r->is_string()) continue;
    const auto& piece = r->get_ref<const std::string&>();
    acc.reasoning_bytes += piece.size();
    if (acc.reasoning_bytes > kReasoningLimit) return fail("Provider reasoning exceeds the size limit");
    if (!piece.empty()) QUILL_CHECK(emit("reasoning", piece));
  }
  if (auto t = part->find("tool_calls"); t != part->end()) {
    if (!t->is_array()) return fail("Provider returned invalid tool calls");
    for (std::size_t j = 0; j < t->size(); ++j) QUILL_CHECK(merge_tool_call_delta(acc, (*t)[j], j));
  }
  return ok_status();
}

Result<CompletionResult> finish_completion_choice(const CompletionAccumulator& acc) {
  // Fails if every document had missing or empty choices, even when usage was reported.
  if (!acc.choice_seen) return fail("Provider returned no completion choice");
  CompletionResult r;
  for (const auto& [index, call] : acc.tool_calls) {
    // Empty arguments count as incomplete, so a call without parameters has to send "{}".
    if (call.id.empty() || call.name.empty() || call.arguments.empty())
      return fail("Provider returned an incomplete tool call");
    // Parsed only to prove that it is valid JSON; the result keeps the text as the provider sent
    // it.
    if (!parse_document(call.arguments)) return fail("Provider returned malformed tool arguments");
    r.tool_calls.push_back(CompletionToolCall{call.id, call.name, call.arguments});
  }
  if (acc.content_seen) r.content = acc.content;
  r.usage = acc.usage;
  return r;
}

// --- event stream ---------------------------------------------------------

Status SseReader::feed(std::span<const std::uint8_t> chunk) {
  // Cuts the bytes into lines ending in LF, CR or CRLF. An unfinished line stays in line_ until
  // the next call, so chunks may break anywhere, even inside a character. Anything after the end
  // marker is ignored.
  if (done_) return ok_status();
  // A sum that would wrap is set to the largest value, so the limit test still catches it.
  total_ = total_ + chunk.size() < total_ ? SIZE_MAX : total_ + chunk.size();
  if (total_ > kResponseBodyLimit) return fail(kTooLarge);
  const char* p = reinterpret_cast<const char*>(chunk.data());
  const char* end = p + chunk.size();
  while (p < end) {
    // The CR has already ended its line, so an LF right after it belongs to the same line end,
    // even when it opens the next chunk. Taken as a line end of its own, it would look like a
    // blank line and send the event too early.
    if (pending_cr_) {
      pending_cr_ = false;
      if (*p == '\n') {
        ++p;
        continue;
      }
    }
    // The run of ordinary bytes up to the next line end.
    const char* stop = p;
    while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
    if (stop > p) {
      std::size_t n = static_cast<std::size_t>(stop - p);
      // The limit covers the part kept from earlier chunks plus the new run, so a line that never
      // ends cannot grow without bound.
      if (line_.size() + n > kSseLineLimit) return fail("Provider response event exceeds the size limit");
      line_.append(p, n);
      p = stop;
    }
    if (p == end) break;
    pending_cr_ = *p == '\r';
    ++p;
    QUILL_CHECK(handle_line());
    if (done_) return ok_status();
  }
  return ok_status();
}

Status SseReader::handle_line() {
  std::string line = std::move(line_);
  // A moved-from string has no guaranteed content, so it is cleared before the next line is
  // collected.
  line_.clear();
  // A blank line ends the event, and a line that starts with a colon is a comment.
  if (line.empty()) return dispatch();
  if (line[0] == ':') return ok_status();
  std::string_view field = line, value;
  // A line without a colon is a field name with an empty value. Only one space after the colon is
  // dropped: "data:x" and "data: x" both give "x", while two spaces leave one.
  if (auto colon = line.find(':'); colon != std::string::npos) {
    field = std::string_view(line).substr(0, colon);
    value = std::string_view(line).substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field != "data") return ok_status();
  // Leaves room for the line feed added below, so the collected data stays within the limit.
  if (data_.size() + value.size() > kSseLineLimit - 1) return fail("Provider response event exceeds the size limit");
  data_.append(value);
  data_.push_back('\n');
  return ok_status();
}

Status SseReader::dispatch() {
  // Further blank lines, or an event without data lines, produce nothing.
  if (data_.empty()) return ok_status();
  std::string data = std::move(data_);
  data_.clear();
  // Data lines "a" and "b" are held as "a\nb\n" and delivered as "a\nb".
  data.pop_back();  // the line feed after the last data line
  // Checked on the joined event and not on each chunk, because a chunk can end in the middle of a
  // character.
  if (!unicode::is_valid_utf8(data)) return fail("Provider returned invalid UTF-8");
  if (data == "[DONE]") {
    done_ = true;
    return ok_status();
  }
  if (done_) return ok_status();
  return on_data_(data);
}

// Call once the body has ended. It handles a last line that had no line end and an event that had
// no blank line after it, so a body that stops right after "data: [DONE]" still counts as
// finished.
Status SseReader::finish() {
  if (done_) return ok_status();
  // A pending CR means the last line was already handled, so only the event itself is left to
  // send.
  if (pending_cr_) {
    pending_cr_ = false;
  } else if (!line_.empty()) {
    QUILL_CHECK(handle_line());
  }
  return dispatch();
}

namespace {

bool is_event_stream(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  for (char c : *content_type) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  std::string_view v = *content_type;
  // Parameters are cut off and case is ignored: "Text/Event-Stream; charset=utf-8" matches.
  // Without a semicolon, find gives npos and the whole value stays.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return ascii_iequals(v, "text/event-stream");
}

// What a request's Authorization may carry.
bool header_key_ok(std::string_view key) { return key_rule_ok(key); }

}  // namespace

// Runs one completion from start to end. send gets each event and returns false when its receiver
// is gone, which ends the run. abort may be null, and the run then cannot be cancelled.
Result<CompletionResult> stream_chat_completion(const CompletionRequest& req, const ProviderProfile& profile,
                                                const std::optional<std::string>& key,
                                                const std::function<bool(const Json&)>& send,
                                                http::AbortSignal* abort) {
  // The request, URL, client and key are all checked before connecting, so a bad request costs no
  // network traffic.
  QUILL_TRY(std::string body, prepare_completion_request(req, profile));
  QUILL_TRY(std::string url, provider_endpoint_url(profile, "chat/completions"));
  QUILL_TRY(std::shared_ptr<http::Client> client, provider_http_client(profile.kind));
  http::Request hreq;
  hreq.method = "POST";
  hreq.url = url;
  hreq.headers.emplace_back("Accept", "text/event-stream, application/json");
  hreq.headers.emplace_back("Content-Type", "application/json");
  if (key) {
    if (!header_key_ok(*key)) return fail(kBadKey);
    hreq.headers.emplace_back("Authorization", "Bearer " + *key);
  } else if (is_fixed_kind(profile.kind)) {
    return fail(kNeedKey);
  }
  std::size_t sent = 0;
  hreq.body_length = body.size();
  // Hands out the body in pieces and remembers the position in sent: with 10 bytes and room for 4,
  // the calls return 4, 4, 2 and then 0. body must stay unchanged until perform returns.
  hreq.read_body = [&](std::uint8_t* buf, std::size_t cap) -> std::int64_t {
    std::size_t n = std::min(cap, body.size() - sent);
    std::memcpy(buf, body.data() + sent, n);
    sent += n;
    return static_cast<std::int64_t>(n);
  };

  auto aborted = [&] { return abort && abort->aborted(); };
  CompletionAccumulator acc;
  EmitFn emit = [&](std::string_view kind, std::string_view text) -> Status {
    // Checked before every event, so no delta follows once the abort is seen, even in the middle
    // of a chunk.
    if (aborted()) return fail(kCancelled);
    if (!send(completion_event(req.run_id, kind, text))) return fail(kReceiverClosed);
    return ok_status();
  };
  SseReader reader([&](std::string_view data) -> Status {
    auto doc = parse_document(data);
    if (!doc) return fail("Provider returned malformed streaming data");
    return apply_completion_chunk(acc, *doc, emit);
  });

  bool head_seen = false, announced_oversize = false, stream = false;
  int status = 0;
  // The data handler can only answer go on or stop, so the reason for a stop is kept here for
  // after the call.
  std::optional<Status> stream_error;
  BoundedBody whole{kResponseBodyLimit, {}};
  http::Handlers h;
  h.on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    status = head.status;
    if (status < 200 || status > 299) return http::BodyAction::Stop;
    if (auto n = exact_length(head); n && *n > kResponseBodyLimit) {
      announced_oversize = true;
      return http::BodyAction::Stop;
    }
    // The answer's content type, not the request, decides how the body is read: a provider may
    // answer with one plain JSON document although a stream was asked for.
    stream = is_event_stream(head.header("content-type"));
    return http::BodyAction::Read;
  };
  h.on_data = [&](std::span<const std::uint8_t> chunk) {
    if (aborted()) return false;
    if (!stream) return whole.add(chunk);
    auto s = reader.feed(chunk);
    if (!s) {
      stream_error = std::move(s);
      return false;
    }
    // Once "[DONE]" is in, the answer is complete: a server that keeps the
    // connection open must not turn it into a time-out.
    return !reader.done();
  };
  auto done = client->perform(hreq, h, nullptr, abort);
  // Cancelling comes first because an abort can also show up as a failed connection or read. The
  // order below goes from the most specific cause to the most general.
  if (aborted()) return fail(kCancelled);
  if (stream_error) return std::move(*stream_error).take_error();
  if (!head_seen) return fail(kCouldNotConnect);
  if (status < 200 || status > 299) return err("Model provider returned HTTP " + std::to_string(status));
  if (announced_oversize || whole.overflow) return fail(kTooLarge);
  // Stopping at "[DONE]" may make perform report a failure, which does not matter once the stream
  // is complete.
  if (!done && !(stream && reader.done())) return fail(kCouldNotRead);

  if (stream) {
    // May still deliver a last event, so it has to run before the test for the end marker. A
    // stream without "[DONE]" is refused even if content has arrived.
    QUILL_CHECK(reader.finish());
    if (!reader.done()) return fail("Provider stream ended before completion finished");
  } else {
    auto doc = parse_document(whole.bytes);
    if (!doc) return fail("Provider returned invalid JSON");
    // The whole document is treated as a single chunk, so its content goes out as one delta.
    QUILL_CHECK(apply_completion_chunk(acc, *doc, emit));
  }
  // Built before "done" is sent, so an incomplete or malformed tool call ends in an error and the
  // receiver never sees "done" for it.
  QUILL_TRY(CompletionResult result, finish_completion_choice(acc));
  // An abort that came in after the body was read still cancels the run, as long as "done" has not
  // been sent.
  if (aborted()) return fail(kCancelled);
  if (!send(completion_event(req.run_id, "done", std::nullopt))) return fail(kReceiverClosed);
  return result;
}

}  // namespace desktop::tarnel_provider
