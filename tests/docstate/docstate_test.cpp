/*
 * Runs the document-state commands against a real index and a temporary vault, from the checks
 * made before a command starts to the rows and files it leaves. Requests go in as framed bytes or
 * JSON through the fixture; loaded states come back as frames, which decode takes apart. The tests
 * follow a document's life: appended updates, a snapshot that replaces some of them, state
 * vectors, clearing and pruning. The rest cover batches that bring notes in, and the hash kept for
 * a document to tell when its file has changed. Batch tests look at the outcome of each entry,
 * since one bad entry need not stop the others.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/hash.h"
#include "docstate/binary_files.h"
#include "fixture.h"

namespace desktop::docstate_test {
namespace {

// The complete set of registered commands. The first test compares its size with the table, so a
// newly registered command has to be added here too.
const char* kAll[] = {"append_yjs_update", "apply_bootstrap_batch", "binary_exists", "clear_yjs_doc",
                      "download_attachment", "file_stat", "get_disk_base", "list_attachments", "list_binaries",
                      "list_disk_drift", "list_yjs_state_vectors", "load_yjs_state", "materialize_notes_batch",
                      "prune_yjs_docs", "read_binary_file", "save_yjs_snapshot", "save_yjs_state_vectors",
                      "set_disk_base", "upload_attachment", "write_binary_file", "write_tree_binary"};

// Reads four bytes, lowest first; the caller must make sure that they exist. The top byte is
// widened to unsigned before the shift, because a value of 128 or more shifted by 24 as a signed
// int would reach the sign bit.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Reads a DocStateFrame: snapshot (or none), updates, last id (or none).
struct Decoded {
  std::optional<std::string> snapshot;
  std::vector<std::string> updates;
  std::optional<std::int64_t> last_id;
};
// Walks the frame with one cursor, each length telling where the next part starts. The empty state
// moves it by 1 + 4 + 4 + 1 + 8 = 18 bytes.
Decoded decode(const Bytes& b) {
  Decoded d;
  std::size_t at = 0;
  bool has = b.at(at++) == 1;
  std::uint32_t n = u32_at(b, at);
  at += 4;
  if (has) d.snapshot = std::string(b.begin() + at, b.begin() + at + n);
  // The length is stepped over even without a snapshot; the encoder writes zero there, so the
  // cursor stays put.
  at += n;
  std::uint32_t count = u32_at(b, at);
  at += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = u32_at(b, at);
    at += 4;
    d.updates.emplace_back(b.begin() + at, b.begin() + at + len);
    at += len;
  }
  bool has_last = b.at(at++) == 1;
  std::int64_t id = 0;
  // The id is put together from its lowest byte up, and its eight bytes are present even when the
  // flag says that there is none.
  for (int i = 0; i < 8; ++i) id |= static_cast<std::int64_t>(b.at(at + i)) << (8 * i);
  at += 8;
  // The cursor must end exactly at the end of the frame, so surplus bytes after the id fail the
  // test that called this.
  EXPECT_EQ(at, b.size());
  if (has_last) d.last_id = id;
  return d;
}

TEST_F(VaultCommands, EveryCommandPassesTheGuardFirst) {
  for (const char* name : kAll) {
    ASSERT_TRUE(table.find(name)) << name;
    // All commands are registered as Async, the same mode that the fixture passes when it runs
    // one.
    EXPECT_EQ(table.find(name)->exec, Exec::Async) << name;
  }
  // As every name in the list was found above, an equal count means that the table holds no other
  // command.
  EXPECT_EQ(table.names().size(), std::size(kAll));
  // No vault has been opened up to this point, so a well-formed request must stop at the guard.
  EXPECT_EQ(error_of(call_bytes("append_yjs_update", frame(R"({"docId":"d"})", "u"))), "no vault is open");
  EXPECT_EQ(error_of(call("load_yjs_state", {{"docId", "d"}})), "no vault is open");
  EXPECT_EQ(error_of(call("list_binaries")), "no vault is open");
  // Frame faults come before the guard.
  EXPECT_EQ(error_of(call_bytes("append_yjs_update", Bytes{1, 0})), "binary ipc: truncated frame");
  EXPECT_EQ(error_of(call_bytes("write_tree_binary", Bytes(4, 0))), "EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(error_of(call("apply_bootstrap_batch", Json::object())).starts_with("binary ipc: bad json payload: "));
  // The meta promises three snapshot bytes and the payload has two. That is seen without a vault,
  // so cutting the payload comes before the guard as well.
  EXPECT_EQ(error_of(call_bytes("save_yjs_snapshot", frame(R"({"docId":"d","snapshotLen":3})", "ab"))),
            "binary ipc: snapshot length past end of frame");
  // The largest 64-bit length against one byte of payload. A bound check that adds such a length
  // to an offset could wrap round and let it through.
  EXPECT_EQ(error_of(call_bytes("save_yjs_state_vectors", frame(R"({"entries":[["a",18446744073709551615]]})", "x"))),
            "binary ipc: state vector past end of frame");
  open_vault(2);
  // "nope" is no valid attachment path either. Getting the epoch message shows that the pinned
  // epoch is compared before the path is looked at.
  EXPECT_EQ(error_of(call_bytes("write_binary_file", frame(R"({"relPath":"nope","expectedEpoch":1})"))),
            "vault-mismatch: caller pinned vault epoch 1, but epoch 2 is open");
}

TEST_F(VaultCommands, UpdatesAndSnapshotsRoundTripThroughTheFrame) {
  open_vault();
  Answer empty = call("load_yjs_state", {{"docId", "d"}});
  ASSERT_EQ(empty.kind, Answer::Kind::Bytes);
  EXPECT_EQ(empty.bytes, Bytes(18, 0));

  auto a1 = json_of(call_bytes("append_yjs_update", frame(R"({"docId":"d"})", "one")));
  // The JSON form of the same frame acts like the raw body.
  Bytes raw = frame(R"(["d",null])", "");
  // The meta is in its array form, and the payload is empty: an empty update is still stored and
  // gets its own id.
  Json as_array = Json::array();
  for (auto b : raw) as_array.push_back(b);
  auto a2 = json_of(call("append_yjs_update", as_array));
  auto a3 = json_of(call_bytes("append_yjs_update", frame(R"({"docId":"d"})", "three")));
  // Ids must rise strictly in the order of the calls, because upTo in the snapshot below cuts the
  // history by id.
  ASSERT_LT(a1.get<std::int64_t>(), a2.get<std::int64_t>());
  ASSERT_LT(a2.get<std::int64_t>(), a3.get<std::int64_t>());

  Decoded d = decode(call("load_yjs_state", {{"docId", "d"}}).bytes);
  EXPECT_FALSE(d.snapshot);
  EXPECT_EQ(d.updates, (std::vector<std::string>{"one", "", "three"}));
  // The last id belongs to the newest update, so a caller can hand it back as upTo when saving a
  // snapshot.
  EXPECT_EQ(d.last_id, a3.get<std::int64_t>());

  // snapshotLen 4 cuts "SNAPsv" into the snapshot "SNAP" and the state vector "sv". upTo is the id
  // of the second update.
  std::string meta = R"({"docId":"d","snapshotLen":4,"upTo":)" + std::to_string(a2.get<std::int64_t>()) + "}";
  EXPECT_TRUE(json_of(call_bytes("save_yjs_snapshot", frame(meta, "SNAPsv"))).is_null());
  d = decode(call("load_yjs_state", {{"docId", "d"}}).bytes);
  EXPECT_EQ(d.snapshot, "SNAP");
  // Updates up to and including upTo are gone, as the snapshot stands in for them. The third came
  // later and must survive, or an edit made while the snapshot was being built would be lost.
  EXPECT_EQ(d.updates, (std::vector<std::string>{"three"}));
  EXPECT_EQ(one("SELECT seq FROM yjs_snapshot WHERE doc_id='d'"), "1");

  // State vectors: the snapshot stays; a new document gets a vector-only row.
  EXPECT_TRUE(json_of(call_bytes("save_yjs_state_vectors", frame(R"({"entries":[["d",3],["e",2]]})", "abcxyZZ")))
                  .is_null());
  // The lengths 3 and 2 cut "abcxyZZ" into "abc" for d and "xy" for e. The two bytes left over are
  // ignored.
  Answer sv = call("list_yjs_state_vectors");
  ASSERT_EQ(sv.kind, Answer::Kind::Bytes);
  EXPECT_EQ(u32_at(sv.bytes, 0), 2u);
  // Four bytes of count, then for each entry eight bytes for its two lengths, one for the id and
  // the vector itself: 4 + 12 + 11 = 27.
  EXPECT_EQ(sv.bytes.size(), 4u + (8 + 1 + 3) + (8 + 1 + 2));
  EXPECT_EQ(decode(call("load_yjs_state", {{"docId", "d"}}).bytes).snapshot, "SNAP");
  // A row that holds only a vector must load as having no snapshot, not as having an empty one.
  EXPECT_FALSE(decode(call("load_yjs_state", {{"docId", "e"}}).bytes).snapshot);

  EXPECT_TRUE(json_of(call("clear_yjs_doc", {{"docId", "d"}})).is_null());
  // Clearing removes the snapshot and the remaining update alike, so the answer equals that of a
  // document never seen.
  EXPECT_EQ(call("load_yjs_state", {{"docId", "d"}}).bytes, Bytes(18, 0));
}

TEST_F(VaultCommands, PruneKeepsTheLiveSet) {
  open_vault();
  // An empty live set would mean deleting every document, so it is refused as an error and not
  // carried out.
  EXPECT_EQ(error_of(call("prune_yjs_docs", {{"live", Json::array()}})),
            "refusing to prune CRDT rows against an empty live set");
  (void)call_bytes("append_yjs_update", frame(R"({"docId":"keep"})", "k"));
  (void)call_bytes("append_yjs_update", frame(R"({"docId":"gone"})", std::string(5000, 'g')));
  (void)call_bytes("save_yjs_snapshot", frame(R"({"docId":"gone","snapshotLen":1})", "s"));
  // Naming a document twice does no harm. The other one has an update and a snapshot, yet counts
  // as one removed document with one removed update.
  Json r = json_of(call("prune_yjs_docs", {{"live", {"keep", "keep"}}}));
  EXPECT_EQ(r["docsRemoved"], 1);
  EXPECT_EQ(r["updatesRemoved"], 1);
  // How much space comes back depends on how the database lays out its pages, so only the sign is
  // checked.
  EXPECT_GE(r["bytesReclaimed"].get<std::int64_t>(), 0);
  r = json_of(call("prune_yjs_docs", {{"live", {"keep"}}}));
  EXPECT_EQ(r, (Json{{"docsRemoved", 0}, {"updatesRemoved", 0}, {"bytesReclaimed", 0}}));
}

// Builds the batch meta with fixed lengths of 1 for snapshot and state vector. The payload must
// therefore hold, for each entry, its content followed by two single bytes.
std::string boot_meta(const std::vector<std::tuple<std::string, std::string, std::size_t>>& entries) {
  Json e = Json::array();
  for (auto& [id, path, len] : entries)
    e.push_back({{"docId", id}, {"relPath", path}, {"contentLen", len}, {"snapshotLen", 1}, {"stateVectorLen", 1}});
  return Json{{"entries", e}}.dump();
}

TEST_F(VaultCommands, BootstrapOutcomesByEntry) {
  open_vault();
  vault.write("same.md", "hello");
  vault.write("other.md", "different");
  vault.write("empty.md", "");
  (void)call_bytes("append_yjs_update", frame(R"({"docId":"busy"})", "u"));
  std::vector<std::tuple<std::string, std::string, std::size_t>> entries = {
      {"n1", "new/a.md", 5},   {"n2", "same.md", 5},       {"n3", "other.md", 5}, {"n4", "empty.md", 5},
      {"n5", "attachments/x.md", 5}, {"busy", "busy.md", 5}, {"n7", "bad.png", 5},
  };
  std::string payload;
  // Seven bytes for each entry: five of content, then "s" and "v". The entries are cut in order,
  // so rejected ones must have their bytes too.
  for (std::size_t i = 0; i < entries.size(); ++i) payload += "hellosv";
  Json out = json_of(call_bytes("apply_bootstrap_batch", frame(boot_meta(entries), payload)));
  std::vector<std::string> statuses;
  for (auto& o : out) statuses.push_back(o["status"].get<std::string>() + ":" + (o["reason"].is_null() ? "" : o["reason"].get<std::string>()));
  // The outcomes keep the order of the entries, and a refusal does not stop the ones behind it. An
  // existing empty file may be filled, equal content needs no write, and different content is a
  // conflict that leaves the file alone.
  EXPECT_EQ(statuses, (std::vector<std::string>{"written:", "unchanged:", "conflict:the file on disk has different content",
                                                "written:", "rejected:attachments/ is not a note path",
                                                "rejected:the doc already has local CRDT state",
                                                "rejected:not a note extension"}));
  EXPECT_EQ(vault.read("new/a.md"), "hello");
  EXPECT_EQ(vault.read("other.md"), "different");
  // The file was left unchanged, but the note is indexed under the id from the batch all the same.
  EXPECT_EQ(one("SELECT id FROM notes WHERE path='same.md'"), "n2");
  EXPECT_EQ(one("SELECT sha256 FROM yjs_disk_base WHERE doc_id='n1'"), sha256_hex("hello"));
  // The document already had an update in the index, so its entry is rejected before a file is
  // made.
  EXPECT_FALSE(fs::exists(vault.path() / "busy.md"));
}

TEST_F(VaultCommands, BootstrapMarksTheFailingEntryOfARepeatedId) {
  open_vault();
  // Two entries with one id: the second cannot take the id already given to
  // the first, and only the second is marked.
  std::vector<std::tuple<std::string, std::string, std::size_t>> entries = {{"dup", "a.md", 1}, {"dup", "b.md", 1}};
  Json out = json_of(call_bytes("apply_bootstrap_batch", frame(boot_meta(entries), "AsvBsv")));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["status"], "written");
  EXPECT_EQ(out[1]["status"], "rejected");
  // The first entry keeps its result: a clash inside the batch fails the later entry and does not
  // undo the earlier one.
  EXPECT_EQ(out[1]["reason"], "that doc id is already indexed at another path");
}

TEST_F(VaultCommands, BootstrapCutsEveryEntryBeforeWritingAny) {
  open_vault();
  std::vector<std::tuple<std::string, std::string, std::size_t>> entries = {{"a", "a.md", 1}, {"b", "b.md", 1}, {"c", "c.md", 1}};
  // The byte 0xFF never occurs in UTF-8. It stands in the third entry, so the first two would be
  // on disk by now if entries were written as they are cut.
  std::string bad = "AsvBsv\xffsv";
  EXPECT_EQ(error_of(call_bytes("apply_bootstrap_batch", frame(boot_meta(entries), bad))),
            "binary ipc: note content is not valid utf-8");
  // Here the third content is complete, but its snapshot and state vector are missing.
  EXPECT_EQ(error_of(call_bytes("apply_bootstrap_batch", frame(boot_meta(entries), "AsvBsvC"))),
            "binary ipc: bootstrap entry past end of frame");
  // Checked after both refused calls: neither may have written even the good first entry.
  EXPECT_FALSE(fs::exists(vault.path() / "a.md"));
  EXPECT_EQ(json_of(call_bytes("apply_bootstrap_batch", frame(R"({"entries":[]})"))), Json::array());
}

TEST_F(VaultCommands, MaterialiseCreatesIndexesAndRebinds) {
  open_vault();
  vault.write("has.md", "# content");
  fs::create_directories(vault.path() / "real");
  fs::create_symlink(vault.path() / "real", vault.path() / "linked");
  // One item for each situation: a new note, an existing one without an id, the first again, a
  // path with a backslash, a path through a linked folder, and an id already used for another
  // path.
  Json items = {{{"relPath", "new.md"}, {"docId", "d1"}},
                {{"relPath", "has.md"}, {"docId", nullptr}},
                {{"relPath", "new.md"}, {"docId", "d1"}},
                {{"relPath", "x\\y.md"}},
                {{"relPath", "linked/n.md"}, {"docId", "d3"}},
                {{"relPath", "again.md"}, {"docId", "d1"}}};
  Json out = json_of(call("materialize_notes_batch", {{"items", items}}));
  ASSERT_EQ(out.size(), 6u);
  // Packs an outcome into text: the created digit, the rebound digit, then the error if there is
  // one. "10" is a file created but not bound to the id.
  auto row = [&](int i) {
    return std::to_string(out[i]["created"].get<bool>()) + std::to_string(out[i]["rebound"].get<bool>()) +
           (out[i]["error"].is_null() ? "" : out[i]["error"].get<std::string>());
  };
  EXPECT_EQ(row(0), "11");
  EXPECT_EQ(row(1), "00");
  // The repeat finds the file already there and so creates nothing, but still reports the id as
  // bound.
  EXPECT_EQ(row(2), "01");
  // The backslash path is passed over: nothing created, nothing bound and no error.
  EXPECT_EQ(row(3), "00");
  EXPECT_EQ(row(4), "00This path is a symbolic link. ORLA Quill syncs regular files only. (linked/n.md)");
  // The file is created, but d1 already belongs to new.md and stays there.
  EXPECT_EQ(row(5), "10");
  EXPECT_EQ(vault.read("has.md"), "# content");
  EXPECT_FALSE(fs::exists(vault.path() / "real" / "n.md"));
  // A missing relPath fails the whole call while the arguments are read, unlike the faults above,
  // which mark their own item.
  EXPECT_EQ(error_of(call("materialize_notes_batch", {{"items", {{{"docId", "x"}}}}})),
            "invalid args `items` for command `materialize_notes_batch`: missing field `relPath`");
}

TEST_F(VaultCommands, DriftComparesBaseWithIndexedHash) {
  open_vault();
  EXPECT_TRUE(json_of(call("get_disk_base", {{"docId", "d"}})).is_null());
  std::vector<std::tuple<std::string, std::string, std::size_t>> entries = {{"d", "n.md", 1}, {"e", "m.md", 1}};
  (void)json_of(call_bytes("apply_bootstrap_batch", frame(boot_meta(entries), "AsvBsv")));
  // The list names d twice and has an id that the index does not know, to show how repeats and
  // strangers are treated.
  Json list = {{{"docId", "d"}, {"path", "n.md"}}, {{"docId", "e"}, {"path", "m.md"}},
               {{"docId", "d"}, {"path", "n.md"}}, {{"docId", "zz"}, {"path", "n.md"}}};
  // The batch stored the hash of what it wrote as the base, so base and indexed hash agree and
  // nothing has drifted.
  EXPECT_EQ(json_of(call("list_disk_drift", {{"entries", list}})), Json::array());
  // Upper-case hex never equals the indexed (lower-case) hash.
  std::string upper = sha256_hex("A");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(json_of(call("set_disk_base", {{"docId", "d"}, {"sha256", upper}})).is_null());
  // The base comes back exactly as given; its case is not changed on the way in or out.
  EXPECT_EQ(json_of(call("get_disk_base", {{"docId", "d"}})), upper);
  Json drift = json_of(call("list_disk_drift", {{"entries", list}}));
  // d appears twice because it was listed twice. e still agrees with its base, and zz has no base
  // to compare with.
  ASSERT_EQ(drift.size(), 2u);
  // The hash reported is the indexed one, that is, what the file holds now, and not the base.
  EXPECT_EQ(drift[0], (Json{{"docId", "d"}, {"path", "n.md"}, {"sha256", sha256_hex("A")}}));
  EXPECT_EQ(json_of(call("list_disk_drift", {{"entries", Json::array()}})), Json::array());
}

TEST(AnswerOrder, RecordsKeepTheirDeclaredMemberOrder) {
  namespace bf = docstate::binary_files;
  // The answers are compared as dumped text, so a change in member order fails even when the
  // values are equal. Absent optional values must show up as null and not be left out.
  struct Row {
    const char* record;
    Json produced;
    const char* dump;
  };
  const Row rows[] = {
      {"BootstrapOutcome", docstate::bootstrap_outcomes_json({{"d", "written", std::nullopt}, {"e", "conflict", "r"}}),
       R"([{"docId":"d","status":"written","reason":null},{"docId":"e","status":"conflict","reason":"r"}])"},
      {"MaterializeOutcome", docstate::materialize_outcomes_json({{"a.md", true, false, std::nullopt}, {"b.md", false, false, "x"}}),
       R"([{"relPath":"a.md","created":true,"rebound":false,"error":null},)"
       R"({"relPath":"b.md","created":false,"rebound":false,"error":"x"}])"},
      {"FileStat", bf::file_stat_json({3, 5, std::nullopt}), R"({"size":3,"modified":5,"created":null})"},
      {"BinaryEntry", bf::serialize_binary_entries({{"attachments/a.png", 2, "ab"}}),
       R"([{"relPath":"attachments/a.png","size":2,"sha256":"ab"}])"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.produced.dump(), r.dump) << r.record;
}

}  // namespace
}  // namespace desktop::docstate_test
