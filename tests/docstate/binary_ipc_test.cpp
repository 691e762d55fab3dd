/*
 * Checks the byte formats in which binary commands take their input and give their answers. On the
 * way in, a frame is split into a JSON meta and a payload, and the meta is read into a typed
 * record with exact error texts and positions. On the way out, document states and state vectors
 * are laid out with little-endian 32-bit lengths, and an item too long for such a length is
 * refused. The tests call the parser and the encoders directly, with no vault or command table.
 */
#include "docstate/binary_ipc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace desktop::docstate::binary_ipc {
namespace {

// Builds a frame by hand: the meta length in four bytes, lowest first, then the meta, then the
// payload. A meta of 32 characters starts with 32, 0, 0, 0.
Bytes frame_of(std::string_view meta, std::string_view payload = "") {
  Bytes b;
  auto m = static_cast<std::uint32_t>(meta.size());
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(m >> (8 * k)));
  b.insert(b.end(), meta.begin(), meta.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(BinaryFrame, SplitFailures) {
  // The cases follow the order of the checks. Three bytes cannot hold the length; a length of 9
  // with two bytes behind it runs past the end; a length of 0 is a valid frame, so the complaint
  // comes from the JSON reader, which finds no value. A JSON body must be an array of numbers from
  // 0 to 255.
  struct Case {
    Payload body;
    std::string error;
  } cases[] = {
      {Bytes{}, "binary ipc: truncated frame"},
      {Bytes{1, 0, 0}, "binary ipc: truncated frame"},
      {Bytes{0, 0, 0, 0}, "EOF while parsing a value at line 1 column 0"},
      {Bytes{9, 0, 0, 0, '{', '}'}, "binary ipc: meta length past end of frame"},
      {Json{{"docId", "x"}}, "binary ipc: bad json payload: invalid type: map, expected a sequence"},
      {Json::array({0, 0, 0, 256}), "binary ipc: bad json payload: invalid value: integer `256`, expected u8"},
      {Json::array({0, "a"}), "binary ipc: bad json payload: invalid type: string \"a\", expected u8"},
  };
  for (const auto& c : cases) {
    auto r = parse_binary_ipc_frame<AppendUpdateMeta>(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(BinaryFrame, RawAndJsonFormsAgree) {
  Bytes raw = frame_of(R"({"docId":"d1","expectedEpoch":4})", "\x01\x02\x03");
  Json arr = Json::array();
  for (auto b : raw) arr.push_back(b);
  // Both forms must give the same record and payload, whether the frame arrives as bytes or as an
  // array of numbers.
  for (const Payload& body : {Payload(raw), Payload(arr)}) {
    auto r = parse_binary_ipc_frame<AppendUpdateMeta>(body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->meta.doc_id, "d1");
    EXPECT_EQ(r->meta.expected_epoch, 4u);
    EXPECT_EQ(Bytes(r->payload.begin(), r->payload.end()), (Bytes{1, 2, 3}));
  }
  // A frame may end right after its meta; the payload is then empty and not an error.
  auto empty = parse_binary_ipc_frame<WriteBinaryMeta>(frame_of(R"({"relPath":"a.png"})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->payload.empty());
}

TEST(MetaReader, MessagesTable) {
  struct Case {
    std::string meta;
    std::string result;  // "ok:<docId>" or the error
  } cases[] = {
      {R"({"docId":"a"})", "ok:a"},
      {R"({"docId":"a","extra":{"x":[1,2,{"y":null}]}})", "ok:a"},
      {R"(["a",null])", "ok:a"},
      {"  {\"docId\":\"a\"} \r\n\t", "ok:a"},
      {R"(["a"])", "invalid length 1, expected struct AppendUpdateMeta with 2 elements at line 1 column 5"},
      {R"({"docId":"a","docId":"b"})", "duplicate field `docId` at line 1 column 20"},
      {R"({"expectedEpoch":1})", "missing field `docId` at line 1 column 19"},
      {R"({"docId":"a"} x)", "trailing characters at line 1 column 15"},
      {R"(5)", "invalid type: integer `5`, expected struct AppendUpdateMeta at line 1 column 1"},
      {R"("s")", "invalid type: string \"s\", expected struct AppendUpdateMeta at line 1 column 3"},
      {R"({"docId":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"docId":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"docId":"a","expectedEpoch":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"({"docId":"a","expectedEpoch":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 32"},
      {R"({"docId":"a","expectedEpoch":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 32"},
      {"{\n\"docId\": \"a\",\n\"docId\": \"b\"}", "duplicate field `docId` at line 3 column 7"},
  };
  for (const auto& c : cases) {
    auto r = read_meta<AppendUpdateMeta>(c.meta);
    if (c.result.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(r.ok()) << c.meta << " -> " << r.error();
      EXPECT_EQ(r->doc_id, c.result.substr(3));
    } else {
      ASSERT_FALSE(r.ok()) << c.meta;
      EXPECT_EQ(r.error(), c.result) << c.meta;
    }
  }
}

TEST(MetaReader, OtherRecords) {
  // The lowest 64-bit signed value must pass; the check on 2^63 below is one past the highest.
  auto snap = read_meta<SaveSnapshotMeta>(R"({"docId":"d","snapshotLen":3,"upTo":-9223372036854775808})");
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_EQ(snap->up_to, INT64_MIN);
  EXPECT_EQ(read_meta<SaveSnapshotMeta>(R"(["d",1,null])").error(),
            "invalid length 3, expected struct SaveSnapshotMeta with 4 elements at line 1 column 12");
  // The snapshotLen here is the largest unsigned 64-bit value and is accepted, so reading gets as
  // far as upTo and the error names that number.
  EXPECT_EQ(read_meta<SaveSnapshotMeta>(R"({"docId":"d","snapshotLen":18446744073709551615,"upTo":9223372036854775808})")
                .error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 74");

  auto vec = read_meta<SaveVectorsMeta>(R"({"entries":[["a",2],["",0]]})");
  ASSERT_TRUE(vec.ok()) << vec.error();
  ASSERT_EQ(vec->entries.size(), 2u);
  EXPECT_EQ(vec->entries[0], (std::pair<std::string, std::uint64_t>{"a", 2}));
  // An entry is a pair written as an array. The column is that of the inner closing bracket, where
  // the second element is found missing.
  EXPECT_EQ(read_meta<SaveVectorsMeta>(R"({"entries":[["a"]]})").error(),
            "invalid length 1, expected a tuple of size 2 at line 1 column 17");

  auto boot = read_meta<BootstrapBatchMeta>(
      R"({"entries":[{"docId":"d","relPath":"n.md","contentLen":1,"snapshotLen":2,"stateVectorLen":3}],"expectedEpoch":2})");
  ASSERT_TRUE(boot.ok()) << boot.error();
  EXPECT_EQ(boot->entries[0].state_vector_len, 3u);
  // The position is the closing brace of the inner object, at column 25, not the end of the whole
  // text.
  EXPECT_EQ(read_meta<BootstrapBatchMeta>(R"({"entries":[{"docId":"d"}]})").error(),
            "missing field `relPath` at line 1 column 25");
  EXPECT_EQ(read_meta<WriteBinaryMeta>("[]").error(),
            "invalid length 0, expected struct WriteBinaryMeta with 2 elements at line 1 column 2");
}

TEST(AnswerFrames, Layouts) {
  auto empty = encode_yjs_state_frame({});
  ASSERT_TRUE(empty.ok());
  // 18 bytes are the fixed part: snapshot flag 1, snapshot length 4, update count 4, last-id flag
  // 1, last id 8. An absent snapshot or id still takes its place, filled with zeros.
  EXPECT_EQ(*empty, Bytes(18, 0));

  DocState s;
  s.snapshot = Bytes{9, 9};
  s.updates = {Bytes{1}, Bytes{}};
  s.last_id = 0x0102030405060708;
  auto f = encode_yjs_state_frame(s);
  ASSERT_TRUE(f.ok());
  // In order: flag 1, length 2, the bytes 9 9; count 2; length 1 and the byte 1; length 0 for the
  // empty update; flag 1; then the id with its lowest byte first, 8 down to 1.
  Bytes want = {1, 2, 0, 0, 0, 9, 9, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(*f, want);
  EXPECT_EQ(f->size(), 18u + 2 + (4 + 1) + (4 + 0));

  EXPECT_EQ(*encode_state_vectors_frame({}), Bytes(4, 0));
  auto v = encode_state_vectors_frame({{"ab", Bytes{7}}, {"", Bytes{}}});
  // A count of 2, then for each entry an id length, the id, a vector length and the vector. The
  // empty second entry is eight zero bytes, so an empty id and an empty vector are kept.
  EXPECT_EQ(*v, (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(AnswerFrames, ItemsOf4GiBOrMoreAreRefused) {
  // Address space only: pages that are never touched cost no memory, and the
  // lengths are refused before a byte is copied.
  constexpr std::size_t k4GiB = std::size_t{1} << 32;
  void* area = ::mmap(nullptr, k4GiB + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  const auto* base = static_cast<const std::uint8_t*>(area);
  // 2^32 is the first length that no longer fits. Cut to 32 bits it would read as 0, and one more
  // as 1, so both sizes are tried.
  const ByteView huge(base, k4GiB), huger(base, k4GiB + 1), small(base, 3);
  const std::string too_large = "binary ipc: item too large for a 32-bit length";
  // The long item takes each place that has a length field in turn: the snapshot, a later update,
  // a vector and a document id.
  for (ByteView item : {huge, huger}) {
    EXPECT_EQ(encode_yjs_state_views(item, {}, std::nullopt).error(), too_large);
    const ByteView updates[] = {small, item};
    EXPECT_EQ(encode_yjs_state_views(std::nullopt, updates, 1).error(), too_large);
    const std::pair<std::string_view, ByteView> entries[] = {{"doc", item}};
    EXPECT_EQ(encode_state_vector_views(entries).error(), too_large);
    const std::pair<std::string_view, ByteView> named[] = {
        {std::string_view(reinterpret_cast<const char*>(base), item.size()), small}};
    EXPECT_EQ(encode_state_vector_views(named).error(), too_large);
  }
  const ByteView one[] = {small};
  auto fits = encode_yjs_state_views(std::nullopt, one, 5);
  ASSERT_TRUE(fits.ok()) << fits.error();
  // The counterpart with a small item: 18 fixed bytes, a length of 4 and the 3 bytes themselves.
  EXPECT_EQ(fits->size(), 18u + 4 + 3);
  ::munmap(area, k4GiB + 1);
}

}  // namespace
}  // namespace desktop::docstate::binary_ipc
