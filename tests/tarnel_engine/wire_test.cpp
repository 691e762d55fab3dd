/*
 * Checks the line format between engine and runtime in both directions, and the form in which
 * frames go on to the page. Lines from the runtime are parsed against the run id and nonce they
 * must carry, and come back as a frame or as one specific error text. Lines to the runtime are
 * written as compact JSON with sorted keys, the nonce and a line feed. A parsed frame is then
 * turned into an envelope without the nonce. Both directions are tested at the exact size cap.
 */
#include "tarnel_engine/wire.h"

#include <gtest/gtest.h>

namespace desktop::tarnel_engine {
namespace {

const std::string kNonce = "0b7d3c6e-5a44-4f3e-9d0c-2f7f7e1b9a10";
// Braces and capitals are deliberate: the run id is compared as text, so the same UUID in plain
// lower case counts as another run.
const std::string kRun = "{67E55044-10B1-426F-9247-BB680E5FE0C8}";

// payload and extra are pasted in raw, so a case can pass broken JSON or a repeated key. extra has
// to bring its own leading comma.
std::string frame(const std::string& kind, const std::string& payload, const std::string& extra = "") {
  return R"({"nonce":")" + kNonce + R"(","runId":")" + kRun + R"(","kind":")" + kind + R"(","payload":)" + payload +
         extra + "}\n";
}

// Gives depth levels. Inside a messages frame two more are added, the payload array and the frame
// object, so 125 makes 127 and passes, while 126 makes 128 and fails.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RuntimeFrame, ChecksInOrder) {
  const std::string ok;
  const std::string failed_4096 = "\"" + std::string(4096, 'a') + "\"";
  std::string two_byte_2048 = "\"";
  // 2048 characters of two bytes give 4096 bytes between the quotes, the same size as the longest
  // plain text that passes.
  for (int i = 0; i < 2048; ++i) two_byte_2048 += "\xC3\xA4";
  two_byte_2048 += "\"";
  // The URN form is accepted as a request id too, like the form in braces.
  const std::string id = R"(,"requestId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")";
  struct Case {
    std::string line;
    std::string want;  // "" = accepted
  } cases[] = {
      {"\n", text::kBadProtocol},
      {"   \r\n", text::kBadProtocol},
      {frame("state", "{}"), ok},
      {" \t" + frame("state", "{}").substr(0, frame("state", "{}").size() - 1) + " \r\n", ok},
      {frame("state", "[]"), text::kUnknownOutput},
      {frame("state", "{}", R"(,"requestId":null,"operation":null)"), ok},
      {frame("state", "{}", R"(,"requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8")"), text::kStrayFields},
      {frame("messages", "{}", R"(,"operation":"tool")"), text::kUnknownOutput},  // payload is judged first
      {frame("messages", "[]", R"(,"operation":"tool")"), text::kStrayFields},
      {frame("failed", failed_4096), ok},
      {frame("failed", "\"" + std::string(4097, 'a') + "\""), text::kUnknownOutput},
      {frame("failed", two_byte_2048), ok},
      {frame("failed", R"("\u00e4")"), ok},
      {frame("finished", "null"), text::kUnknownOutput},
      {frame("Finished", "[]"), text::kUnknownOutput},
      {frame("request", "null", R"(,"operation":"Tool")" + id), text::kUnknownRequest},
      {frame("request", "null", R"(,"operation":"tool")"), text::kUnknownRequest},
      {frame("request", "null", R"(,"operation":"tool","requestId":"not-a-uuid")"), text::kUnknownRequest},
      {frame("request", "null", R"(,"operation":"tool")" + id), ok},
      {frame("request", "7", R"(,"operation":"complete","requestId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}")"), ok},
      {frame("state", "{}", R"(,"extra":1)"), text::kBadProtocol},
      {frame("state", "{}", R"(,"kind":"state")"), text::kBadProtocol},
      {frame("state", R"({"a":1,"a":2})"), text::kBadProtocol},
      {R"({"runId":")" + kRun + R"(","kind":"state","payload":{}})" "\n", text::kBadProtocol},
      {R"({"nonce":")" + kNonce + R"(","runId":")" + kRun + R"(","kind":"state"})" "\n", text::kBadProtocol},
      {R"({"nonce":7,"runId":")" + kRun + R"(","kind":"state","payload":{}})" "\n", text::kBadProtocol},
      {frame("state", "{}", R"(,"requestId":5)"), text::kBadProtocol},
      {frame("state", "{}") + "{}", text::kBadProtocol},
      {"[" + frame("state", "{}") + "]", text::kBadProtocol},
      {"\xEF\xBB\xBF" + frame("state", "{}"), text::kBadProtocol},
      {frame("state", "{\"s\":\"\xFF\"}"), text::kBadProtocol},
      {frame("messages", "[" + nested_arrays(125) + "]"), ok},  // 127 levels with the frame object
      {frame("messages", "[" + nested_arrays(126) + "]"), text::kBadProtocol},
      {R"({"nonce":"0b7d3c6e-5a44-4f3e-9d0c-2f7f7e1b9a11","runId":")" + kRun + R"(","kind":"state","payload":{}})" "\n",
       text::kNotThisRun},
      {R"({"nonce":")" + kNonce + R"(","runId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","kind":"state","payload":{}})" "\n",
       text::kNotThisRun},
      {R"({"nonce":")" + kNonce + R"(","runId":")" + kRun + R"(","kind":"nope","payload":{}})" "\n", text::kUnknownOutput},
  };
  for (const auto& c : cases) {
    auto f = parse_runtime_frame(c.line, kRun, kNonce);
    // Cut to 200 bytes because some cases are thousands of bytes long.
    EXPECT_EQ(f ? std::string() : f.error(), c.want) << c.line.substr(0, 200);
  }
}

TEST(RuntimeFrame, SizeCapCountsTheLineFeed) {
  // Size of the frame around an empty string, line feed included. Filling in total - empty plain
  // letters gives a line of exactly total bytes.
  const std::size_t empty = frame("state", R"({"p":""})").size();
  auto sized = [&](std::size_t total) { return frame("state", R"({"p":")" + std::string(total - empty, 'x') + R"("})"); };
  std::string at_cap = sized(kMaxLine);
  ASSERT_EQ(at_cap.size(), kMaxLine);
  EXPECT_TRUE(parse_runtime_frame(at_cap, kRun, kNonce));
  // One byte over the cap has its own text, different from the one for a malformed line.
  auto over = parse_runtime_frame(sized(kMaxLine + 1), kRun, kNonce);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), text::kLineTooLong);
}

TEST(EngineFrame, SortedCompactWithNonceAndLineFeed) {
  // The nonce already in the object is overwritten by the one passed in, and the keys are out of
  // order so that sorting shows.
  SortedJson reply = {{"kind", "reply"}, {"runId", kRun}, {"requestId", "R"}, {"ok", true}, {"value", nullptr},
                      {"nonce", "stale"}};
  auto line = write_engine_frame(kNonce, reply);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"kind":"reply","nonce":")" + kNonce + R"(","ok":true,"requestId":"R","runId":")" + kRun +
                       R"(","value":null})" "\n");

  // Nested objects are sorted too, at every level.
  SortedJson start = {{"kind", "start"}, {"runId", kRun},
                      {"options", SortedJson(Json::parse(R"({"z":1,"messages":[{"role":"u","content":"c"}],"a":2})"))}};
  EXPECT_EQ(*write_engine_frame(kNonce, start),
            R"({"kind":"start","nonce":")" + kNonce +
                R"(","options":{"a":2,"messages":[{"content":"c","role":"u"}],"z":1},"runId":")" + kRun + "\"}\n");
  EXPECT_EQ(*write_engine_frame(kNonce, SortedJson{{"runId", kRun}, {"kind", "cancel"}}),
            R"({"kind":"cancel","nonce":")" + kNonce + R"(","runId":")" + kRun + "\"}\n");
  SortedJson with_error = {{"runId", kRun}, {"kind", "reply"}, {"error", "e"}, {"ok", false}};
  // error sorts before kind, so a frame does not always open with its kind.
  EXPECT_EQ(write_engine_frame(kNonce, with_error)->substr(0, 20), R"({"error":"e","kind":)");
}

TEST(EngineFrame, RefusesLinesAtTheCap) {
  SortedJson f = {{"kind", "reply"}, {"value", ""}};
  // The line feed is taken off here, so base is the bare encoding with an empty value.
  const std::size_t base = write_engine_frame(kNonce, f)->size() - 1;
  f["value"] = std::string(kMaxLine - 1 - base, 'x');  // encodes to one byte under the cap
  auto fits = write_engine_frame(kNonce, f);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kMaxLine);
  // Now the encoding alone is kMaxLine bytes and the line feed would make it one too many, so no
  // line is produced.
  f["value"] = std::string(kMaxLine - base, 'x');
  auto over = write_engine_frame(kNonce, f);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), text::kFrameTooLong);
}

TEST(EventEnvelope, KeysOfEachKindAndNoNonce) {
  auto state = parse_runtime_frame(frame("state", R"({"b":{"z":0,"y":1},"a":[{"d":0,"c":1}]})"), kRun, kNonce);
  ASSERT_TRUE(state);
  // Keys are sorted at every level, and a frame without a request has no requestId or operation
  // key at all, not even as null.
  EXPECT_EQ(json_dump(serialize_engine_request_envelope(*state)),
            R"({"kind":"state","payload":{"a":[{"c":1,"d":0}],"b":{"y":1,"z":0}},"runId":")" + kRun + "\"}");
  auto request =
      parse_runtime_frame(frame("request", "null", R"(,"operation":"save","requestId":"67E5504410B1426F9247BB680E5FE0C8")"),
                          kRun, kNonce);
  ASSERT_TRUE(request);
  // The id keeps the form without dashes in which it came, and a null payload stays in the
  // envelope.
  EXPECT_EQ(json_dump(serialize_engine_request_envelope(*request)),
            R"({"kind":"request","operation":"save","payload":null,"requestId":"67E5504410B1426F9247BB680E5FE0C8","runId":")" +
                kRun + "\"}");
}

}  // namespace
}  // namespace desktop::tarnel_engine
