/*
 * Fixes how Reader fills a struct from a JSON object or array, and the exact text of each refusal.
 * read_profile declares five fields, each with a destination and a value decoder. The order of
 * declaration gives the order of names in error texts and the positions of an array's elements.
 */
#include "base/record.h"

#include <gtest/gtest.h>

namespace desktop::record {
namespace {

struct Profile {
  std::string id;
  std::string name;
  std::size_t kind = 0;
  std::optional<std::uint64_t> limit;
  bool flag = false;
};

// The chained calls only describe the fields; read does the decoding and writes through the
// references into p, so p has to outlive r's use. On failure the half-filled p is dropped and the
// error returned.
Result<Profile> read_profile(const Json& v) {
  Profile p;
  Reader r("Profile");
  r.defaulted<std::string>("id", p.id, string_value)
      .required<std::string>("name", p.name, string_value)
      .required<std::size_t>("kind", p.kind, [](const Json& j) { return variant_value(j, {"one", "two", "three"}); })
      .optional<std::uint64_t>("limit", p.limit, usize_value)
      .defaulted<bool>("flag", p.flag, bool_value);
  QUILL_CHECK(r.read(v));
  return p;
}

TEST(Record, DecoderTexts) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"name":"n","kind":"two"})", nullptr},
      {R"({"name":"n","kind":{"three":null},"limit":null})", nullptr},
      {R"({"name":"n","kind":"two","extra":1})", "unknown field `extra`, expected one of `id`, `name`, `kind`, `limit`, `flag`"},
      {R"({"kind":"two"})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      // Keys are visited in byte order: `kind` fails before `name` is looked at.
      {R"({"name":5,"kind":"Two"})", "unknown variant `Two`, expected one of `one`, `two`, `three`"},
      {R"({"name":"n","kind":{"one":null,"two":null}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"n","kind":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"name":"n","kind":"one","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"name":"n","kind":"one","limit":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"name":null,"kind":"one"})", "invalid type: null, expected a string"},
      {R"(["i","n","one",null])", nullptr},
      {R"(["i","n","one",7,true])", nullptr},
      {R"([])", "invalid length 1, expected struct Profile with 5 elements"},
      {R"(["i","n"])", "invalid length 2, expected struct Profile with 5 elements"},
      {R"(["i","n","one"])", "invalid length 3, expected struct Profile with 5 elements"},
      {R"(["i","n","one",null,true,1])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Profile"},
  };
  // For an array that is too short, the length in the error is the position of the first field
  // that may not be absent. `[]` passes over the defaulted id and stops at name, giving 1. The
  // optional limit must be there, if only as null, while the defaulted flag may be left off the
  // end.
  for (const auto& c : cases) {
    auto r = read_profile(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.json << " -> " << (r ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(Record, ValuesLandInTheirFields) {
  auto r = read_profile(Json::parse(R"(["i","n",{"three":null},7,true])"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, "i");
  EXPECT_EQ(r->kind, 2u);
  EXPECT_EQ(r->limit, 7u);
  EXPECT_TRUE(r->flag);
  auto o = read_profile(Json::parse(R"({"name":"n","kind":"one"})"));
  ASSERT_TRUE(o.ok());
  // An absent defaulted field keeps its empty value, and an absent optional one stays unset.
  EXPECT_EQ(o->id, "");
  EXPECT_FALSE(o->limit);
}

// Two names are joined with "or"; longer lists use the "one of" form seen in the table above.
TEST(Record, OneOfWording) {
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", {"a"}), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", {"key", "value"}), "unknown field `x`, expected `key` or `value`");
}

}  // namespace
}  // namespace desktop::record
