// URL rules, the profile and request records, the body bytes and the
// credential record: pure functions, checked as tables.
#include <gtest/gtest.h>

#include "tarnel_provider/endpoint.h"
#include "tarnel_provider/tarnel_provider.h"
#include "tarnel_provider/transport.h"

namespace desktop::tarnel_provider {
namespace {

using K = ProviderKind;

// Runs tables of inputs through the URL, key, profile and completion-request functions and
// compares each outcome as one string, the value on success or the error text on refusal. The
// functions form a chain: a profile is read, then validated, its normalised base goes into the
// endpoint URL and the credential binding, and the same profile decides what goes into the request
// body. The tables share no state, so the tests can run in any order. Many rows sit exactly on a
// limit or just past it, and some hold two faults at once to fix which check answers first.
struct UrlCase {
  K kind;
  std::string in;
  std::string out;  // normalised, or the message
};

// The place of a stray character decides the message: an @, ? or # before any path slash counts as
// credentials, a query or a fragment, but after the slash that starts the path it makes the path
// invalid.
TEST(ProviderUrl, NormalisationRules) {
  const std::string cred = "Provider URLs cannot contain credentials, a query, or a fragment";
  const std::string path = "Invalid provider URL path";
  const std::string bad = "Invalid provider URL";
  const std::string local = "Local providers require HTTP on 127.0.0.1 or [::1]";
  const std::string custom = "Custom providers require a user-configured HTTPS URL";
  const std::string fixed = "This provider uses a fixed, verified HTTPS endpoint";
  const std::string base = fixed_base(K::OpenRouter);
  // The prefix is 18 characters (8 for the scheme and its slashes, 9 for the host, 1 for the path
  // slash), so 2030 letters bring the URL to exactly 2048. The same URL with one more letter,
  // 2049, is refused as a plain invalid URL.
  std::string long_ok = "https://h.example/" + std::string(2048 - 18, 'a');
  // Normalising lowercases scheme and host, drops the default port (443 for HTTPS, 80 for HTTP)
  // and strips trailing slashes, but keeps a double slash inside the path. The decimal host
  // 2130706433 is 127 * 2^24 + 1, so it is read as the IPv4 loopback host and accepted; the
  // IPv4-mapped IPv6 form and the name localhost are refused for local kinds. The last row gives
  // one fixed kind the base of another, which shows that the fixed base is compared per kind.
  const UrlCase cases[] = {
      {K::Custom, "", bad},
      {K::Custom, long_ok, long_ok},
      {K::Custom, long_ok + "a", bad},
      {K::Custom, " https://h.example", bad},
      {K::Custom, "https://h.example\n", bad},
      {K::Custom, "h.example/v1", bad},
      {K::Custom, "https://u@h.example/v1", cred},
      {K::Custom, "https://h.example/v1@x", path},
      {K::Custom, "https://h.example?x=1", cred},
      {K::Custom, "https://h.example/?x=1", path},
      {K::Custom, "https://h.example#f", cred},
      {K::Custom, "https://h.example/#f", path},
      {K::Custom, "https://h.example/a%20b", path},
      {K::Custom, "https://h.example/a/./b", path},
      {K::Custom, "https://h.example/a/..", path},
      {K::Custom, "https://h.example/v1///", "https://h.example/v1"},
      {K::Custom, "https://h.example/a//b", "https://h.example/a//b"},
      {K::Custom, "HTTPS://H.Example:443/v1", "https://h.example/v1"},
      {K::Custom, "https://h.example", "https://h.example"},
      {K::Custom, "https://h.example:8443/x", "https://h.example:8443/x"},
      {K::Custom, "http://127.0.0.1:8080", custom},
      {K::Ollama, "http://127.0.0.1", "http://127.0.0.1"},
      {K::Ollama, "http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434/v1"},
      {K::LmStudio, "http://[::1]:1234/v1", "http://[::1]:1234/v1"},
      {K::LmStudio, "http://[::1]", "http://[::1]"},
      {K::Ollama, "http://2130706433:80", "http://127.0.0.1"},
      {K::Ollama, "https://127.0.0.1", local},
      {K::Ollama, "http://127.0.0.2", local},
      {K::Ollama, "http://[::ffff:127.0.0.1]", local},
      {K::Ollama, "http://localhost:11434", local},
      {K::OpenRouter, base, base},
      {K::OpenRouter, base + "//", base},
      {K::OpenRouter, "https://OPENROUTER.AI:443/api/v1", base},
      {K::OpenRouter, base + "/x", fixed},
      {K::OpenRouter, "http://openrouter.ai/api/v1", fixed},
      {K::EuRouter, base, fixed},
  };
  for (const auto& c : cases) {
    auto r = normalize_provider_base_url(c.kind, c.in);
    // Value and error are both strings, so one comparison also catches a refusal where a URL was
    // expected, and the reverse.
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
    if (r) {  // a normalised base comes back unchanged
      // Bindings are computed from the base, so a base that changed on a second pass would no
      // longer match the credential stored for it.
      auto again = normalize_provider_base_url(c.kind, *r);
      EXPECT_EQ(again ? *again : again.error(), *r);
    }
  }
}

// The endpoint name is checked before the base: a base of nonsense with the endpoint completions
// still reports the endpoint. The base then passes through the URL rule of its kind, which is why
// plain HTTP on a custom profile is refused here as well, and a single slash joins the two parts.
TEST(ProviderUrl, EndpointJoin) {
  struct Case {
    K kind;
    std::string base, endpoint, out;
  } cases[] = {
      {K::Custom, "https://h.example", "models", "https://h.example/models"},
      {K::Custom, "https://h.example/v1", "chat/completions", "https://h.example/v1/chat/completions"},
      {K::Ollama, "http://127.0.0.1:11434/v1", "models", "http://127.0.0.1:11434/v1/models"},
      {K::Custom, "nonsense", "completions", "Unsupported provider endpoint"},
      {K::Custom, "http://h.example", "models", "Custom providers require a user-configured HTTPS URL"},
  };
  for (const auto& c : cases) {
    // The id is left empty: building a URL depends on kind and base and needs no valid profile ID.
    ProviderProfile p{"", "n", c.kind, c.base, false};
    auto r = provider_endpoint_url(p, c.endpoint);
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.base;
  }
}

// A key must be 1 to 4096 bytes long and hold no space, tab, line break or DEL. The no-break space
// (bytes C2 A0) is refused at the start of a key but accepted in the middle, so the check at the
// start knows more kinds of white space than the check inside.
TEST(ProviderKey, RuleAndBinding) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"sk-abc", true},
      {std::string(4096, 'k'), true},
      {std::string(4097, 'k'), false},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"\xC2\xA0key", false},
      {"ke\xC2\xA0y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(key_rule_ok(c.key), c.ok) << c.key;

  // sha256("custom\0https://h.example")
  const std::string b = credential_binding(K::Custom, "https://h.example");
  // SHA-256 gives 32 bytes, which take 64 characters in hex.
  EXPECT_EQ(b.size(), 64u);
  EXPECT_EQ(b, credential_binding(K::Custom, "https://h.example"));
  // One letter fewer in the URL, or another kind with the same URL, must give a different binding;
  // otherwise a key entered for one endpoint would be accepted for another.
  EXPECT_NE(b, credential_binding(K::Custom, "https://h.exampl"));
  EXPECT_NE(b, credential_binding(K::Ollama, "https://h.example"));
}

// The record carries the binding of the endpoint the key was entered for. The reader compares it
// with the binding of the profile it is given and returns no key when the two differ.
TEST(ProviderCredentialRecord, WrittenFormAndReader) {
  ProviderProfile p{"", "n", K::Custom, "https://h.example", false};
  const std::string b = credential_binding(p.kind, p.base_url);
  const std::string text = encode_credential_record(b, "sk-\"x\"");
  // Compared byte for byte: the members stand in the order version, binding, key, without spaces,
  // and the quotes inside the key are escaped.
  EXPECT_EQ(text, R"({"version":1,"binding":")" + b + R"(","key":"sk-\"x\""})");
  // The fallback "-" is not the expected key, so a refused record fails this line instead of being
  // dereferenced.
  EXPECT_EQ(parse_credential_record(text, p).value_or("-"), "sk-\"x\"");

  // Each copy changes one half of what the binding covers, first the URL and then the kind, so a
  // match on just one half cannot pass.
  ProviderProfile other_url = p;
  other_url.base_url = "https://h.example/v2";
  ProviderProfile other_kind = p;
  other_kind.kind = K::OpenRouter;
  EXPECT_FALSE(parse_credential_record(text, other_url));
  EXPECT_FALSE(parse_credential_record(text, other_kind));
  // In order: an unknown version, an extra member, no binding, a version written as the float 1.0,
  // a key that breaks the key rule, and text after the closing brace. The binding is right in the
  // rows that have one, so it cannot be the cause of the refusal.
  const std::string refused[] = {
      R"({"version":2,"binding":")" + b + R"(","key":"k"})",
      R"({"version":1,"binding":")" + b + R"(","key":"k","x":1})",
      R"({"version":1,"key":"k"})",
      R"({"version":1.0,"binding":")" + b + R"(","key":"k"})",
      R"({"version":1,"binding":")" + b + R"(","key":"a b"})",
      R"({"version":1,"binding":")" + b + R"(","key":"k"} x)",
  };
  for (const auto& r : refused) EXPECT_FALSE(parse_credential_record(r, p)) << r;
}

// The reader checks shape and types, not meaning: the base URL u is accepted here and is left for
// validation to refuse. A missing id becomes empty and a missing keyPresent becomes false, yet an
// explicit null for keyPresent is an error. A kind may also be written as an object with the
// variant as its one member and null as the value.
TEST(ProviderProfileRecord, ReaderTextsAndArrayForms) {
  // In the array form values are taken by position. The empty array reports length 1, not 0,
  // because the missing id is filled with its default and reading stops at name; four elements are
  // enough because keyPresent has a default too, and a sixth is refused.
  struct Case {
    std::string json;
    std::string out;  // serialised profile or the message
  } cases[] = {
      {R"({"name":"A","kind":"custom","baseUrl":"u"})",
       R"({"id":"","name":"A","kind":"custom","baseUrl":"u","keyPresent":false})"},
      {R"({"name":"A","kind":{"custom":null},"baseUrl":"u","keyPresent":true,"id":"x"})",
       R"({"id":"x","name":"A","kind":"custom","baseUrl":"u","keyPresent":true})"},
      {R"({"name":"A","kind":"custom","baseUrl":"u","apiKey":"k"})",
       "unknown field `apiKey`, expected one of `id`, `name`, `kind`, `baseUrl`, `keyPresent`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"A","kind":"Custom","baseUrl":"u"})",
       "unknown variant `Custom`, expected one of `openrouter`, `eurouter`, `ollama`, `lmstudio`, `custom`"},
      {R"({"name":null,"kind":"custom","baseUrl":"u"})", "invalid type: null, expected a string"},
      {R"({"name":"A","kind":"custom","baseUrl":"u","keyPresent":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"A","kind":"custom","baseUrl":5,"zz":1})", "invalid type: integer `5`, expected a string"},
      {R"(["i","A","ollama","u"])", R"({"id":"i","name":"A","kind":"ollama","baseUrl":"u","keyPresent":false})"},
      {R"([])", "invalid length 1, expected struct ProviderProfile with 5 elements"},
      {R"(["i","A","ollama","u",false,1])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct ProviderProfile"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_provider_profile(Json::parse(c.json));
    // Serialising the result again checks all five fields at once, including the defaults that
    // were filled in.
    EXPECT_EQ(r ? json_dump(serialize_provider_profile(*r)) : r.error(), c.out) << c.json;
  }
}

// An ID must be in the hyphenated form; upper case is accepted and lowered, while braces, the URN
// prefix and the form without hyphens are refused. The name is trimmed before it is measured, so
// three spaces count as an empty name.
TEST(ProviderProfileValidation, IdsAndNames) {
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // The name limit counts characters, not bytes: the row built by the lambda has 100 characters of
  // 3 bytes each, 300 bytes in all, and passes, while 101 single-byte letters do not. Its empty
  // out asks for success without comparing the text.
  struct Case {
    std::string id, name, out;
  } cases[] = {
      {id, "  Mine  ", id + "|Mine"},
      {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "A", id + "|A"},
      {"{" + id + "}", "A", "Invalid provider profile ID"},
      {"urn:uuid:" + id, "A", "Invalid provider profile ID"},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "A", "Invalid provider profile ID"},
      {"", "A", "Invalid provider profile ID"},
      {id, std::string(100 * 3 / 3, 'x'), id + "|" + std::string(100, 'x')},
      {id, [] { std::string s; for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC"; return s; }(), ""},
      {id, std::string(101, 'x'), "Provider profile name must be 1 to 100 characters"},
      {id, "   ", "Provider profile name must be 1 to 100 characters"},
      {id, "a\x01", "Provider profile name must be 1 to 100 characters"},
  };
  for (const auto& c : cases) {
    // The profile goes in with a trailing slash and key_present set, so the checks below can see
    // both being changed.
    auto r = validate_provider_profile(ProviderProfile{c.id, c.name, K::Custom, "https://h.example/", true});
    if (c.out.empty()) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    EXPECT_EQ(r ? r->id + "|" + r->name : r.error(), c.out) << c.name;
    if (r) {
      EXPECT_EQ(r->base_url, "https://h.example");
      // Validation resets the flag, so a caller cannot claim a stored key just by setting it.
      EXPECT_FALSE(r->key_present);
    }
  }
  // A probe profile may come without an ID, so the empty one passes here although
  // validate_provider_profile refuses it above.
  auto probe = validate_probe_profile(ProviderProfile{"", "A", K::Custom, "https://h.example", false});
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->id, "");
}

// Fixes the file layout byte for byte: two spaces of indent, no newline at the end, an empty list
// kept on one line. Names keep é and / as they are, while tabs and quotes are escaped.
TEST(ProviderSettingsFile, GoldenLayout) {
  EXPECT_EQ(*encode_provider_settings(ProfilesFile{}), "{\n  \"version\": 1,\n  \"profiles\": []\n}");
  ProfilesFile f;
  // Without a binding the credentialBinding member is left out altogether rather than written as
  // null.
  f.profiles.push_back({"a", "Tab\there \"q\" é/", K::Ollama, "http://127.0.0.1", std::nullopt});
  f.profiles.push_back({"b", "B", K::Custom, "https://h.example", std::string("ff")});
  EXPECT_EQ(*encode_provider_settings(f),
            "{\n"
            "  \"version\": 1,\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"Tab\\there \\\"q\\\" é/\",\n"
            "      \"kind\": \"ollama\",\n"
            "      \"baseUrl\": \"http://127.0.0.1\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"name\": \"B\",\n"
            "      \"kind\": \"custom\",\n"
            "      \"baseUrl\": \"https://h.example\",\n"
            "      \"credentialBinding\": \"ff\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// extra is pasted in right after the messages value, so it must start with its own comma, as in
// ,"maxTokens":0. The result is parsed at once, so the pieces have to form valid JSON.
Json req(std::string messages, std::string extra = "") {
  return Json::parse(R"({"runId":"r1","profileId":"p","model":"m","messages":)" + messages + extra + "}");
}

// The first table varies messages, tools and token count, the second the IDs and the model.
// Several rows show that absent and null differ: a user message without content is refused, one
// with null content passes. An assistant message may leave content out when it has tool_calls,
// even an empty list, though a null tool_calls is refused.
TEST(CompletionRequestChecks, MessagesAndTexts) {
  ProviderProfile p{"p", "n", K::Custom, "https://h.example", false};
  const std::string user = R"({"role":"user","content":"hi"})";
  // Builds a JSON array of n copies: a comma precedes each copy but the first, so n = 2 with "1"
  // gives [1,1].
  auto many = [](const std::string& one, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + one;
    return s + "]";
  };
  std::string tool = R"({"type":"function","function":{"name":"f"}})";
  // 1001 messages and 200000 tokens pass; 1002 messages, 0 tokens and 200001 tokens do not. 65
  // tools or 65 tool calls are too many, and a function name of 129 letters or with a dot in it is
  // invalid.
  struct Case {
    Json request;
    std::string out;  // "" = accepted
  } cases[] = {
      {req("[" + user + "]"), ""},
      {req("[]"), "Completion requires 1 to 1001 messages"},
      {req(many(user, 1001)), ""},
      {req(many(user, 1002)), "Completion requires 1 to 1001 messages"},
      {req("[{}]"), "Completion message is missing its role"},
      {req(R"([{"role":"User","content":"x"}])"), "Completion message has an unsupported role"},
      {req(R"([{"role":"user"}])"), "Completion message is missing its content"},
      {req(R"([{"role":"user","content":null}])"), ""},
      {req(R"([{"role":"user","content":5}])"), "Completion message has invalid content"},
      {req(R"([{"role":"assistant","tool_calls":[]}])"), ""},
      {req(R"([{"role":"assistant","tool_calls":null}])"), "Completion message has invalid tool calls"},
      {req(R"([{"role":"assistant","tool_calls":)" + many("1", 65) + "}]"), "Completion message has too many tool calls"},
      {req("[3]"), "Completion message must be an object"},
      {req("[" + user + "]", R"(,"maxTokens":0)"), "Invalid maximum token count"},
      {req("[" + user + "]", R"(,"maxTokens":200001)"), "Invalid maximum token count"},
      {req("[" + user + "]", R"(,"maxTokens":200000)"), ""},
      {req("[" + user + "]", R"(,"tools":)" + many(tool, 65)), "Too many completion tools"},
      {req("[" + user + "]", R"(,"tools":[{"type":"Function","function":{"name":"f"}}])"),
       "Completion tool must be a function definition"},
      {req("[" + user + "]", R"(,"tools":[{"function":{"name":"f"}}])"), "Completion tool must be a function definition"},
      {req("[" + user + "]", R"(,"tools":[{"type":"function","function":{}}])"), "Completion tool is missing its function name"},
      {req("[" + user + "]", R"(,"tools":[{"type":"function","function":{"name":"a.b"}}])"),
       "Completion tool has an invalid function name"},
      {req("[" + user + "]", R"(,"tools":[{"type":"function","function":{"name":")" + std::string(129, 'a') + "\"}}]"),
       "Completion tool has an invalid function name"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_completion_request(c.request);
    // The decoder must let each of these rows through, so the messages in the table are known to
    // come from prepare_completion_request.
    ASSERT_TRUE(r.ok()) << r.error();
    auto body = prepare_completion_request(*r, p);
    // The printed request is cut to 200 bytes because some rows hold over a thousand messages.
    EXPECT_EQ(body ? "" : body.error(), c.out) << json_dump(c.request).substr(0, 200);
  }

  // A run ID takes up to 64 bytes and allows neither a dot nor a letter outside ASCII. A model ID
  // takes up to 512, may not start with a space or end with a no-break space, and may not contain
  // a tab.
  struct TextCase {
    std::string run_id, profile_id, model, out;
  } texts[] = {
      {std::string(64, 'a'), "p", "m", ""},
      {std::string(65, 'a'), "p", "m", "Invalid completion run ID"},
      {"", "p", "m", "Invalid completion run ID"},
      {"a.b", "p", "m", "Invalid completion run ID"},
      {"\xC3\xA4", "p", "m", "Invalid completion run ID"},
      {"r", "q", "m", "Provider profile does not match the request"},
      {"r", "p", " m", "Invalid model ID"},
      {"r", "p", "m\xC2\xA0", "Invalid model ID"},
      {"r", "p", "m\tx", "Invalid model ID"},
      {"r", "p", std::string(512, 'm'), ""},
      {"r", "p", std::string(513, 'm'), "Invalid model ID"},
  };
  for (const auto& t : texts) {
    // Built directly, without the decoder, which shows that the checks on IDs and model do not
    // depend on how the request was read.
    CompletionRequest r{t.run_id, t.profile_id, t.model, Json::parse("[" + user + "]"), std::nullopt, std::nullopt};
    auto body = prepare_completion_request(r, p);
    EXPECT_EQ(body ? "" : body.error(), t.out) << t.run_id << t.model;
  }
}

// By position, tools and maxTokens may be missing, so four elements suffice, three are too few and
// seven too many. An empty messages array passes the decoder; its count is checked later, when the
// body is prepared.
TEST(CompletionRequestChecks, DecoderTexts) {
  struct Case {
    std::string json, out;
  } cases[] = {
      {R"({"runId":"r","profileId":"p","model":"m","messages":[],"x":1})",
       "unknown field `x`, expected one of `runId`, `profileId`, `model`, `messages`, `tools`, `maxTokens`"},
      {R"({"profileId":"p","model":"m","messages":[]})", "missing field `runId`"},
      {R"(["r","p","m"])", "invalid length 3, expected struct CompletionRequest with 6 elements"},
      {R"(["r","p","m",[],null,null,1])", "invalid length 7, expected fewer elements in array"},
      {R"(["r","p","m",[]])", ""},
      {R"({"runId":"r","profileId":"p","model":"m","messages":[],"maxTokens":-1})", "x"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_completion_request(Json::parse(c.json));
    // For a negative maxTokens just the refusal is required, not its wording.
    if (c.out == "x") {
      EXPECT_FALSE(r.ok());
    } else {
      EXPECT_EQ(r ? "" : r.error(), c.out) << c.json;
    }
  }
}

// The top-level members have a fixed order (model, messages, tools, stream, max_tokens), while the
// members inside a message come out sorted by name: role before content in the input becomes
// content before role, and b before a inside z becomes a before b.
TEST(CompletionBody, BytesMemberOrderAndLimit) {
  ProviderProfile custom{"p", "n", K::Custom, "https://h.example", false};
  ProviderProfile openrouter = custom;
  openrouter.kind = K::OpenRouter;
  // 18446744073709551615 is 2^64 - 1 and would lose digits if it went through a double, so it
  // shows that numbers are carried over exactly. The extra member z is passed on with the message,
  // not refused.
  auto r = deserialize_completion_request(
      req(R"([{"role":"user","content":"a\u0001\n\"é","z":{"b":1,"a":[1.5,-2,18446744073709551615]}}])",
          R"(,"tools":[],"maxTokens":7)"));
  ASSERT_TRUE(r.ok());
  const std::string expect_custom =
      R"({"model":"m","messages":[{"content":"a\u0001\n\"é","role":"user","z":{"a":[1.5,-2,18446744073709551615],"b":1}}],"tools":[],"stream":true,"max_tokens":7})";
  EXPECT_EQ(*prepare_completion_request(*r, custom), expect_custom);
  // Dropping the last character removes the closing brace, then the provider member is added, and
  // the second of its two final braces closes the body again.
  EXPECT_EQ(*prepare_completion_request(*r, openrouter),
            expect_custom.substr(0, expect_custom.size() - 1) +
                R"(,"provider":{"allow_fallbacks":false,"data_collection":"deny","zdr":true}})");

  // A null tools counts as absent and leaves no member, unlike the empty array above, which is
  // sent as []. Without maxTokens there is no max_tokens either.
  auto plain = deserialize_completion_request(req(R"([{"role":"user","content":"x"}])", R"(,"tools":null)"));
  EXPECT_EQ(*prepare_completion_request(*plain, custom),
            R"({"model":"m","messages":[{"content":"x","role":"user"}],"stream":true})");

  // Exactly 2 MiB passes; one byte more does not.
  const std::string frame_empty = *prepare_completion_request(
      *deserialize_completion_request(req(R"([{"role":"user","content":""}])")), custom);
  // An x needs no escaping and takes one byte in the body, so the limit minus the size of the body
  // with empty content is exactly the length of content that fills it.
  std::string fill(kRequestBodyLimit - frame_empty.size(), 'x');
  auto exact = deserialize_completion_request(req(R"([{"role":"user","content":")" + fill + "\"}]"));
  auto body = prepare_completion_request(*exact, custom);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->size(), kRequestBodyLimit);
  auto over = deserialize_completion_request(req(R"([{"role":"user","content":")" + fill + "x\"}]"));
  EXPECT_EQ(prepare_completion_request(*over, custom).error(), "Completion request exceeds the size limit");
}

}  // namespace
}  // namespace desktop::tarnel_provider
