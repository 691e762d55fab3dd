/*
 * Pins down the strict JSON reader: which texts it refuses, what the error says, and what the
 * parsed document keeps. Options passed with a call narrow or switch off the duplicate check,
 * raise the depth cap or ask for the name of the faulty member. The remaining tests hold json_dump
 * to the library's own output and fix the wording of the typed accessors' errors.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace desktop {
namespace {

TEST(StrictJson, Table) {
  struct Case {
    const char* text;
    bool ok;
    // A substring of the error, looked at only when the text must be refused.
    const char* error_part;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate field `a`"},
      {R"({"x":{"a":1},"y":{"a":1}})", true, ""},
      {R"({"a":1} x)", false, "line 1 column"},
      {"{\n\"a\":\n}", false, "line 3 column 1"},
      {"", false, "line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

TEST(StrictJson, DuplicateKeyFilterChecksOnlyTheKeysItNames) {
  StrictJsonOptions opts;
  // The path names the enclosing members, with "[]" for an array level, so an object inside "list"
  // has the path {"list", "[]"}.
  opts.duplicate_key_filter = [](const std::vector<std::string>& path, std::string_view key) {
    return (path.empty() && key == "a") || (path == std::vector<std::string>{"list", "[]"} && key == "p");
  };
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})", opts).ok());
  EXPECT_TRUE(parse_json_strict(R"({"b":1,"b":2})", opts).ok());
  EXPECT_TRUE(parse_json_strict(R"({"x":{"a":1,"a":2}})", opts).ok());
  // The inner p sits in another object and must not disturb the count: the two p members after it
  // are still a repeat.
  EXPECT_FALSE(parse_json_strict(R"({"list":[{"q":[1,{"p":0}],"p":1,"p":2}]})", opts).ok());
  EXPECT_TRUE(parse_json_strict(R"({"list":[{"q":{"p":1,"p":2}}]})", opts).ok());
}

TEST(StrictJson, NumberOutOfRangeNamesItsMember) {
  struct Case {
    const char* text;
    const char* member;
  } cases[] = {{R"({"epoch":1e999})", "epoch"}, {R"({"a":{"b":[2e308]}})", "a"}, {"[1e999]", ""}};
  for (const auto& c : cases) {
    std::string member;
    StrictJsonOptions opts;
    // Receives the top-level member that holds the number: "a" for a value at a.b[0], and nothing
    // when the root is an array.
    opts.fault_member = &member;
    auto r = parse_json_strict(c.text, opts);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("is out of range"), std::string::npos) << r.error();
    EXPECT_EQ(member, c.member) << c.text;
  }
}

TEST(StrictJson, DocumentKeepsMemberOrderAndRepeatsLetThroughTakeTheLastValue) {
  StrictJsonOptions opts;
  opts.reject_duplicate_keys = false;
  auto r = parse_json_strict(R"({"z":1,"a":{"k":[true,null,"s",1.5,-2,{"b":1,"a":2}]},"z":3,"m":[]})", opts);
  ASSERT_TRUE(r.ok()) << r.error();
  // The repeated z takes the last value, 3, but stays at the place where it was first seen.
  EXPECT_EQ(json_dump(*r), R"({"z":3,"a":{"k":[true,null,"s",1.5,-2,{"b":1,"a":2}]},"m":[]})");

  // A wide object (an argument such as a map of document ids) reads whole, in order.
  std::string wide = "{";
  // Names fall from k49999 to k0 while values rise, so a sorted object would begin with k0 and
  // fail the check on the first key.
  for (int i = 0; i < 50000; ++i) wide += fmt::format("{}\"k{}\":{}", i ? "," : "", 49999 - i, i);
  wide += "}";
  auto w = parse_json_strict(wide);
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_EQ(w->size(), 50000u);
  EXPECT_EQ(w->begin().key(), "k49999");
  EXPECT_EQ((*w)["k0"], 49999);
}

// A long text is written by our own escaping: it must read back as the library's writer has it.
TEST(JsonDump, LongTextAsTheLibraryWritesIt) {
  std::string every;
  for (int c = 1; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  every += "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  // \xC3 needs a continuation byte and "(" is none, and \xFF never occurs in UTF-8, so both must
  // come out as replacements.
  std::string invalid = every + "\xC3(\xFF";
  for (const std::string& unit : {every, invalid}) {
    std::string text;
    while (text.size() < 70 * 1024) text += unit;
    const Json v(text);
    EXPECT_EQ(json_dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(StrictJson, DepthCap) {
  // 200 levels are over the default cap but fit under 256.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(parse_json_strict(deep).ok());
  EXPECT_TRUE(parse_json_strict(deep, {.max_depth = 256}).ok());
}

TEST(JsonShape, Messages) {
  EXPECT_EQ(json_as_string(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(json_as_bool(Json("x")).error(), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(json_as_u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json_as_string(Json()).error(), "invalid type: null, expected a string");
  EXPECT_EQ(json_as_string(Json::array()).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(*json_as_u64(Json(7)), 7u);
}

}  // namespace
}  // namespace desktop
