/*
 * Runs the index commands by name through a CommandTable and compares the JSON or the error text
 * that comes back. A test first fills the fixture's database, then open_vault hands that database
 * to the vault session, and call dispatches commands against the session. That order matters,
 * because the database is moved away and the fixture's helpers should not be used on it
 * afterwards. The guard and epoch tests loop over one shared table of valid calls, while the later
 * tests build small vaults and check exact answers.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/dispatch.h"
#include "core/state.h"
#include "index/access.h"
#include "index/queries.h"
#include "queries_fixture.h"
#include "support/run_command.h"

namespace desktop {
namespace {

class IndexCommands : public test::IndexFixture {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version for googletest, so the base has to be called here
    // or its preparation would not run.
    test::IndexFixture::SetUp();
    index::register_commands(table);
  }

  // Call this once, after the last add_note, add_link or rebuild, since db is moved into the
  // handle. The session lock in s is held until the function returns, so root, index and epoch
  // change together under one lock.
  void open_vault(std::uint64_t epoch) {
    auto s = vault::session(app).lock();
    s->root = dir.path();
    s->index = index::make_index_handle(std::move(db));
    s->epoch = epoch;
  }

  // With no args given the command receives an empty object, so a required key is simply missing.
  Answer call(const std::string& name, Json args = Json::object()) {
    return test::run_command(app, table, name, std::move(args), Exec::Async);
  }

  // A successful answer becomes a marker text, so a comparison with an expected error fails with a
  // readable message.
  static std::string error_of(const Answer& a) { return a.is_error() ? a.error : "(no error)"; }

  App app;
  CommandTable table;
};

// Each command with arguments it accepts.
const std::vector<std::pair<std::string, Json>> kCalls = {
    {"search_notes", {{"query", "x"}}},
    {"list_file_rows", Json::object()},
    {"get_file_text", {{"path", "a.pdf"}}},
    {"list_tags", Json::object()},
    {"list_property_keys", Json::object()},
    {"list_property_values", {{"key", "k"}}},
    {"set_note_ui_state", {{"docId", "d"}, {"uiState", "{}"}}},
    {"get_note_ui_state", {{"docId", "d"}}},
    {"list_note_titles", Json::object()},
    {"list_note_titles_compact", Json::object()},
    {"resolve_wikilink", {{"name", "x"}}},
    {"get_note_meta", {{"path", "x.md"}}},
    {"graph_edges", Json::object()},
    {"graph_edges_for", {{"noteIds", {"a"}}}},
    {"get_backlinks", {{"noteId", "a"}}},
};

// The commands that compare expectedEpoch with the open epoch, 7 of the 15 in kCalls. A command
// absent from this set must succeed even with a stale epoch.
const std::set<std::string> kPinned = {"list_tags",         "list_property_keys", "list_property_values",
                                       "set_note_ui_state", "get_note_ui_state",  "list_note_titles",
                                       "list_note_titles_compact"};

// The session starts without a root. Setting only the root moves the refusal on to the second
// guard, which shows their order: vault first, then index.
TEST_F(IndexCommands, GuardRefusalsComeFirst) {
  for (const auto& [name, args] : kCalls) EXPECT_EQ(error_of(call(name, args)), "no vault is open") << name;
  // An empty query and a name with nothing before the # are refused too, so no early answer for
  // such input may come before the guard.
  EXPECT_EQ(error_of(call("search_notes", {{"query", ""}})), "no vault is open");
  EXPECT_EQ(error_of(call("resolve_wikilink", {{"name", "#x"}})), "no vault is open");
  // The temporary lock ends with this statement, so it is no longer held while the calls below
  // run.
  vault::session(app).lock()->root = dir.path();
  for (const auto& [name, args] : kCalls) EXPECT_EQ(error_of(call(name, args)), "index not initialized") << name;
}

TEST_F(IndexCommands, OnlyViewCommandsArePinnedToTheEpoch) {
  open_vault(3);
  // The pair is copied, not referenced, because kCalls is const and expectedEpoch is written into
  // args. The vault is empty here, so finding nothing must not count as an error either.
  for (auto [name, args] : kCalls) {
    args["expectedEpoch"] = 2;
    Answer a = call(name, args);
    if (kPinned.count(name)) {
      EXPECT_EQ(error_of(a), "vault-mismatch: caller pinned vault epoch 2, but epoch 3 is open") << name;
    } else {
      EXPECT_FALSE(a.is_error()) << name << ": " << a.error;
    }
    // Null counts as not pinned, so even the commands in kPinned accept it.
    args["expectedEpoch"] = nullptr;
    EXPECT_FALSE(call(name, args).is_error()) << name;
    args["expectedEpoch"] = 3;
    EXPECT_FALSE(call(name, args).is_error()) << name;
  }
}

TEST_F(IndexCommands, ArgumentErrorsNameCommandAndKey) {
  open_vault(1);
  EXPECT_EQ(error_of(call("search_notes")),
            "invalid args `query` for command `search_notes`: command search_notes missing required key query");
  auto bad = call("graph_edges_for", {{"noteIds", "a"}});
  // rfind with position 0 can match only at the start, which makes this a prefix test. The text
  // after the prefix is left open.
  EXPECT_EQ(error_of(bad).rfind("invalid args `noteIds` for command `graph_edges_for`: ", 0), 0u) << bad.error;
}

TEST_F(IndexCommands, AnswersOnTheOpenVault) {
  add_note("a", "a.md", "Alpha", "hello world");
  add_note("b", "Sub/b.md", "Beta", "hello there");
  add_link("a", "b", "Beta");
  add_tag("a", "t");
  add_file("f", "docs/r.pdf", "report text");
  open_vault(1);

  // Both notes contain hello and the file holds only "report text", hence two hits.
  auto hits = call("search_notes", {{"query", "hello"}});
  ASSERT_FALSE(hits.is_error()) << hits.error;
  EXPECT_EQ(hits.json.size(), 2u);
  // A query with no word in it gives an empty list, not an error.
  EXPECT_EQ(call("search_notes", {{"query", " ** "}}).json, Json::array());

  // The name b finds Sub/b.md without its folder. A name that matches nothing gives null, not an
  // error.
  EXPECT_EQ(call("resolve_wikilink", {{"name", "b"}}).json, (Json{{"id", "b"}, {"path", "Sub/b.md"}}));
  EXPECT_EQ(call("resolve_wikilink", {{"name", "nope"}}).json, Json());
  EXPECT_EQ(call("graph_edges").json, (Json{{{"source", "a"}, {"target", "b"}}}));
  // An empty id list means no edges, not the whole graph.
  EXPECT_EQ(call("graph_edges_for", {{"noteIds", Json::array()}}).json, Json::array());
  EXPECT_EQ(call("get_backlinks", {{"noteId", "b"}}).json[0]["linkText"], "Beta");
  EXPECT_EQ(call("list_tags").json, (Json{{{"name", "t"}, {"count", 1}}}));
  EXPECT_EQ(call("get_note_meta", {{"path", "a.md"}}).json["tags"], Json{"t"});
  // The path lookup is case-sensitive, unlike resolve_wikilink, which finds Sub/Beta.md as
  // sub/beta in a later test.
  EXPECT_EQ(call("get_note_meta", {{"path", "A.md"}}).json, Json());
  EXPECT_EQ(call("list_note_titles").json.size(), 2u);
  EXPECT_EQ(call("list_file_rows").json.size(), 1u);
  // The row docs/r.pdf exists, but the path is not reduced to it, so the answer is null.
  EXPECT_EQ(call("get_file_text", {{"path", "../docs/r.pdf"}}).json, Json());
  EXPECT_EQ(call("list_property_keys").json, Json::array());
  EXPECT_EQ(call("list_property_values", {{"key", "status"}}).json, Json::array());
}

// Keys come out in the object's own iteration order, so comparing the result checks order as well
// as presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

// The data gives each command below at least one record: the frontmatter is there for
// list_property_keys, and the file contains hello so that the search returns a file hit too.
TEST_F(IndexCommands, RecordsKeepTheirDeclaredMemberOrder) {
  add_note("a", "a.md", "Alpha", "hello world", R"({"status":"open"})");
  add_note("b", "Sub/b.md", "Beta", "hello there");
  add_link("a", "b", "Beta");
  add_tag("a", "t");
  add_file("f", "docs/r.pdf", "hello report");
  open_vault(1);

  using Keys = std::vector<std::string>;
  struct Case {
    std::string name;
    Json args;
    Keys keys;
  };
  const Keys hit = {"id", "path", "title", "snippet", "kind", "ext"};
  const Keys edge = {"source", "target"};
  const Case cases[] = {
      {"search_notes", {{"query", "hello"}}, hit},
      {"list_file_rows", Json::object(), {"id", "path", "ext", "kind", "size", "textStatus"}},
      {"get_file_text", {{"path", "docs/r.pdf"}}, {"path", "sha256", "status", "chars", "text"}},
      {"list_tags", Json::object(), {"name", "count"}},
      {"list_property_keys", Json::object(), {"key", "count"}},
      {"list_note_titles", Json::object(), {"id", "path", "title"}},
      {"resolve_wikilink", {{"name", "b"}}, {"id", "path"}},
      {"get_note_meta", {{"path", "a.md"}}, {"id", "path", "title", "mtime", "sha256", "frontmatter", "tags"}},
      {"graph_edges", Json::object(), edge},
      {"graph_edges_for", {{"noteIds", {"a"}}}, edge},
      {"get_backlinks", {{"noteId", "b"}}, {"id", "path", "title", "linkText"}},
  };
  for (const auto& [name, args, keys] : cases) {
    Answer a = call(name, args);
    ASSERT_FALSE(a.is_error()) << name << ": " << a.error;
    // An empty array would let the record loop pass without checking anything.
    ASSERT_FALSE(a.json.empty()) << name;
    if (!a.json.is_array()) {
      EXPECT_EQ(keys_of(a.json), keys) << name;
      continue;
    }
    for (const auto& record : a.json) EXPECT_EQ(keys_of(record), keys) << name << " " << record.dump();
  }
  // The search table above covered both kinds of hit.
  std::set<std::string> kinds;
  for (const auto& h : call("search_notes", {{"query", "hello"}}).json) kinds.insert(h["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"note", "file"}));
}

// Rebuilds the full list from the compact answer the way the page does.
Json expand_compact_titles(const Json& compact) {
  // notes is a flat array with four slots per note: folder index, file name, id, and title or
  // null. If folders[0] is "A/B", the slots 0, "Deep.md", "n", null become the path A/B/Deep.md
  // with the title Deep.
  Json out = Json::array();
  const Json& folders = compact["folders"];
  const Json& notes = compact["notes"];
  // Testing i + 3 keeps the last read inside the array and skips an incomplete group at the end.
  for (std::size_t i = 0; i + 3 < notes.size(); i += 4) {
    const std::string folder = folders[notes[i].get<std::size_t>()];
    const std::string name = notes[i + 1];
    const auto dot = name.rfind('.');
    // For v1.2.md the last dot is at 4, leaving v1.2. For .hidden the dot is at 0 and for plain
    // there is none, so both names stay whole.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    // An empty folder is the root and must not add a leading slash. Only null falls back to the
    // stem; an empty title is kept as it is.
    out.push_back(Json{{"id", notes[i + 2]},
                       {"path", folder.empty() ? name : folder + "/" + name},
                       {"title", notes[i + 3].is_null() ? Json(stem) : notes[i + 3]}});
  }
  return out;
}

TEST_F(IndexCommands, CompactTitlesGiveTheSameListInItsOrder) {
  struct Row {
    const char* id;
    const char* path;
    const char* title;
  };
  const Row rows[] = {
      {"r", "Root.md", "Root"},                  // the stem: sent as null
      {"n", "A/B/Deep.md", "Deep"},              // nested folder
      {"t", "A/B/Other.md", "A different title"},
      {"d", "A/v1.2.md", "v1.2"},                // only the last extension goes
      {"h", "A/.hidden", ".hidden"},             // a leading dot is no extension
      {"x", "plain", "plain"},                   // no extension at all
      {"e", "A/Empty.md", ""},                   // an empty title is not the stem
      {"z", "A/Null.md", nullptr},               // no title at all reads as empty
      {"s", "A/Same.md", "Same.md"},             // the whole name is not the stem
      {"u", "Ä/Ünïcode.md", "Ünïcode"},
  };
  for (const auto& r : rows)
    add_note(r.id, r.path, r.title ? std::optional<std::string>(r.title) : std::nullopt, "");
  open_vault(1);
  const Json full = call("list_note_titles").json;
  // Without this count, two lists that had lost the same rows would still compare equal below.
  ASSERT_EQ(full.size(), std::size(rows));
  const Json compact = call("list_note_titles_compact").json;
  EXPECT_EQ(keys_of(compact), (std::vector<std::string>{"folders", "notes"}));
  EXPECT_EQ(expand_compact_titles(compact), full);
  // Each folder once.
  const auto folders = compact["folders"].get<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()),
            (std::set<std::string>{"", "A/B", "A", "Ä"}));
  // The set above hides duplicates, so the count is what catches a folder sent twice; A alone is
  // shared by five notes.
  EXPECT_EQ(folders.size(), 4u);
  EXPECT_LT(compact.dump().size(), full.dump().size());
}

TEST_F(IndexCommands, NoteUiStateTravelsAsOpaqueText) {
  open_vault(1);
  EXPECT_EQ(call("get_note_ui_state", {{"docId", "d"}}).json, Json());
  EXPECT_EQ(call("set_note_ui_state", {{"docId", "d"}, {"uiState", R"({"folded":[1]})"}}).json, Json());
  // The answer is a JSON string holding the text, not a parsed object, which is why text that is
  // not JSON can be stored below.
  EXPECT_EQ(call("get_note_ui_state", {{"docId", "d"}}).json, Json(R"({"folded":[1]})"));
  EXPECT_FALSE(call("set_note_ui_state", {{"docId", "d"}, {"uiState", "not json"}}).is_error());
  EXPECT_EQ(call("get_note_ui_state", {{"docId", "d"}}).json, Json("not json"));
}

TEST_F(IndexCommands, GraphAndBacklinksOfAFixtureVault) {
  dir.write("Alpha.md", "# Alpha\n\nSee [[Beta]] and [[Sub/Beta|again]], not [[Missing]].\n");
  dir.write("Sub/Beta.md", "# Beta\n\nBack to [[Alpha]].\n");
  dir.write("Self.md", "# Self\n\nMe: [[Self]]\n");
  // Has to come before open_vault, which moves db away.
  auto rebuilt = index::rebuild(db, dir.path());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  open_vault(1);

  auto titles = call("list_note_titles").json;
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0]["title"], "Alpha");
  // Self is last although Self.md sorts before Sub/Beta.md, so the order follows the title, not
  // the path.
  EXPECT_EQ(titles[2]["title"], "Self");
  std::map<std::string, std::string> ids;
  // The test does not choose the ids itself, so it looks them up by title.
  for (const auto& n : titles) ids[n["title"]] = n["id"];

  auto edges = call("graph_edges").json;
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& e : edges) got.emplace(e["source"].get<std::string>(), e["target"].get<std::string>());
  // Missing has no note and yields no edge, while a note linking to itself does.
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {ids["Alpha"], ids["Beta"]}, {ids["Beta"], ids["Alpha"]}, {ids["Self"], ids["Self"]}}));
  EXPECT_EQ(edges.size(), 3u);  // two links from Alpha to Beta make one edge

  auto back = call("get_backlinks", {{"noteId", ids["Beta"]}}).json;
  ASSERT_EQ(back.size(), 2u);  // listed once per link
  EXPECT_EQ(back[0]["path"], "Alpha.md");
  EXPECT_EQ(back[1]["path"], "Alpha.md");
  EXPECT_EQ(call("get_backlinks", {{"noteId", ids["Self"]}}).json.size(), 1u);

  // Naming Beta twice must not double the result: one edge comes in from Alpha and one goes back.
  auto around = call("graph_edges_for", {{"noteIds", {ids["Beta"], ids["Beta"]}}}).json;
  EXPECT_EQ(around.size(), 2u);
  // The part after # is ignored, even though the note has no such heading, and letter case does
  // not matter.
  EXPECT_EQ(call("resolve_wikilink", {{"name", "sub/beta#Top"}}).json["id"], ids["Beta"]);
  auto meta = call("get_note_meta", {{"path", "Sub/Beta.md"}}).json;
  EXPECT_EQ(meta["title"], "Beta");
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(meta["sha256"].get<std::string>().size(), 64u);
}

}  // namespace
}  // namespace desktop
