/*
 * Takes note queries from JSON text down to rows, against a real index filled with known rows.
 * read_note_query decodes the JSON and query_notes_sql checks the values and searches; paths()
 * chains the two. The decoding texts are tested without a database. The last fixture moves the
 * filled database into a vault session and runs the same queries as commands, which also need the
 * right epoch, an open root and an index handle.
 */
#include "dashboard/note_query.h"

#include "core/dispatch.h"
#include "core/state.h"
#include "dashboard/dashboard.h"
#include "index/index.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vault/session.h"

namespace desktop::dashboard::test {
namespace {

namespace fs = std::filesystem;

// The pointers are borrowed, so text built at run time, like fm in the size test, must outlive the
// insert() that reads it.
struct Row {
  const char* id;
  const char* path;
  const char* title;   // nullptr: NULL
  std::int64_t mtime;  // -1: NULL
  const char* frontmatter;
  std::vector<std::string> tags;
};

const Row kRows[] = {
    {"n1", "notes/a.md", "Alpha", 100, R"({"status":"done","n":3,"list":[1,3],"nil":null})", {"todo"}},
    {"n2", "notes/sub/b.MD", "beta", 200, R"({"n":3.0,"flag":true,"s":"3"})", {"project", "todo"}},
    {"n3", "notes.md", nullptr, -1, nullptr, {}},
    {"n4", "other/c.txt", "Gamma", 50, R"({"flag":1})", {}},
    {"n5", "node_modules/x.md", "hidden", 10, nullptr, {"todo"}},
    {"n6", "img.png", "png", 10, nullptr, {}},
    {"n7", "a//b/c.md", "double", 5, "not json", {}},
    {"n8", "Notes/Z.html", "zed", 300, "{}", {}},
};

class NoteQueryTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The schema is the index's own; a Markdown note goes in through it too.
    vault.write("indexed.md", "---\ntags: [project]\n---\n# Indexed\n");
    auto opened = index::open_index(vault.path());
    ASSERT_TRUE(opened.ok()) << opened.error();
    db = std::move(*opened);
    ASSERT_TRUE(index::rebuild(db, vault.path()).ok());
    auto st = db.prepare("SELECT id FROM notes WHERE path='indexed.md'");
    // The id is read before the row is deleted and later serves as an id with no note behind it.
    // Result columns count from 0, the bind positions below from 1.
    ASSERT_TRUE(*st->step());
    indexed_id = st->text(0);
    ASSERT_TRUE(db.exec("DELETE FROM notes WHERE path='indexed.md'").ok());  // kept out of the table below
    for (const auto& r : kRows) insert(r);
  }

  // A failed ASSERT returns from this function only; the caller carries on.
  void insert(const Row& r) {
    auto st = db.prepare("INSERT INTO notes(id,path,title,mtime,frontmatter) VALUES(?,?,?,?,?)");
    ASSERT_TRUE(st.ok());
    st->bind(1, r.id).bind(2, r.path);
    r.title ? st->bind(3, r.title) : st->bind_null(3);
    r.mtime >= 0 ? st->bind(4, r.mtime) : st->bind_null(4);
    r.frontmatter ? st->bind(5, r.frontmatter) : st->bind_null(5);
    ASSERT_TRUE(st->run().ok());
    for (const auto& t : r.tags) {
      // Several rows share a tag, so its name is added once and its id is then looked up by name.
      ASSERT_TRUE(db.exec("INSERT OR IGNORE INTO tags(name) VALUES('" + t + "')").ok());
      ASSERT_TRUE(db.exec("INSERT INTO note_tags(note_id,tag_id) SELECT '" + std::string(r.id) +
                          "',id FROM tags WHERE name='" + t + "'")
                      .ok());
    }
  }

  // The paths of the result, or "error: …".
  std::vector<std::string> paths(const std::string& query_json) {
    // The prefix tells the stages apart: "decode: " means the query never reached the database,
    // "error: " that query_notes_sql refused it.
    auto q = read_note_query(Json::parse(query_json));
    if (!q) return {"decode: " + q.error()};
    auto rows = query_notes_sql(db, *q);
    if (!rows) return {"error: " + rows.error()};
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.path);
    return out;
  }

  // Declared before db, so db is destroyed first.
  desktop::test::TempDir vault;
  sql::Db db;
  std::string indexed_id;
};

using P = std::vector<std::string>;
// Paths are ordered without regard to case, which puts Notes/Z.html after notes/sub/b.MD. A dot
// sorts before a slash, so notes.md precedes the folder's contents.
const P kAll = {"a//b/c.md", "notes.md", "notes/a.md", "notes/sub/b.MD", "Notes/Z.html", "other/c.txt"};

// A limit of 0 or an empty docIds list answers with no rows before the other filters are checked,
// so a bad folder beside it goes unreported. Otherwise docIds is checked before folder, and folder
// before tag.
TEST_F(NoteQueryTest, Filters) {
  // Trailing slashes of a folder are dropped, so "/" becomes the whole vault, but "/notes" is
  // refused. The match ignores case and covers subfolders; notes.md is not inside "notes".
  const std::string long_folder(4097, 'f');
  // One byte past the longest property value accepted: the case with 4096 gives no rows and no
  // error.
  const std::string long_text(4097, 't');
  struct Case {
    // Property values compare by JSON type: 3 equals 3.0 but not "3", and true is not 1. A list
    // matches when it holds the value, as [1,3] does for 3. Null matches a key stored as null, not
    // a missing key, and keys are case-sensitive.
    std::string query;
    // A note without a title sorts as if it were empty, and one without mtime as the oldest: first
    // in modified-asc, last in modified-desc. modifiedSince leaves the latter out even at 0.
    P expected;
  } cases[] = {
      {"{}", kAll},
      {R"({"limit":0,"folder":"/bad","tag":""})", {}},
      {R"({"limit":1000})", kAll},
      {R"({"limit":2})", {"a//b/c.md", "notes.md"}},
      {R"({"docIds":[],"folder":"/bad"})", {}},
      {R"({"docIds":[""]})", {"error: invalid query docIds"}},
      {R"({"docIds":["n5","n1","n6"]})", {"notes/a.md"}},
      {R"({"docIds":[""],"folder":"/x"})", {"error: invalid query docIds"}},
      {R"({"folder":"/x","tag":""})", {"error: invalid query folder"}},
      {R"({"folder":"notes/"})", {"notes/a.md", "notes/sub/b.MD", "Notes/Z.html"}},
      {R"({"folder":"notes///"})", {"notes/a.md", "notes/sub/b.MD", "Notes/Z.html"}},
      {R"({"folder":"Notes"})", {"notes/a.md", "notes/sub/b.MD", "Notes/Z.html"}},
      {R"({"folder":"notes/sub"})", {"notes/sub/b.MD"}},
      {R"({"folder":"/"})", kAll},
      {R"({"folder":""})", kAll},
      {R"({"folder":"a//b"})", {"a//b/c.md"}},
      {R"({"folder":"/notes"})", {"error: invalid query folder"}},
      {R"({"folder":"c:x"})", {"error: invalid query folder"}},
      {R"({"folder":"a/../b"})", {"error: invalid query folder"}},
      {R"({"folder":"a/./b"})", {"error: invalid query folder"}},
      {R"({"folder":"a/.git"})", {"error: invalid query folder"}},
      {R"({"folder":"a\\b"})", {"error: invalid query folder"}},
      {R"({"folder":")" + long_folder + "\"}", {"error: invalid query folder"}},
      {R"({"tag":"#todo"})", {"notes/a.md", "notes/sub/b.MD"}},
      {R"({"tag":"TODO"})", {"notes/a.md", "notes/sub/b.MD"}},
      {R"({"tag":"##todo"})", {}},
      {R"({"tag":"#"})", {"error: invalid query tag"}},
      {R"({"tag":""})", {"error: invalid query tag"}},
      {R"({"tag":")" + std::string(257, 'x') + "\"}", {"error: invalid query tag"}},
      {R"({"modifiedSince":0})", {"a//b/c.md", "notes/a.md", "notes/sub/b.MD", "Notes/Z.html", "other/c.txt"}},
      {R"({"modifiedSince":150})", {"notes/sub/b.MD", "Notes/Z.html"}},
      {R"({"modifiedSince":-1})", {"error: invalid modifiedSince"}},
      {R"({"extensions":[]})", {"error: invalid extensions"}},
      {R"({"extensions":["md","md","md","md","md","md","md","md","md","md"]})", {"error: invalid extensions"}},
      {R"({"extensions":["MD"]})", {"a//b/c.md", "notes.md", "notes/a.md", "notes/sub/b.MD"}},
      {R"({"extensions":["txt","html"]})", {"Notes/Z.html", "other/c.txt"}},
      {R"({"extensions":[".md"]})", {"error: invalid note extension"}},
      {R"({"extensions":["pdf"]})", {"error: invalid note extension"}},
      {R"({"extensions":[""]})", {"error: invalid note extension"}},
      {R"({"property":{"key":"n","value":3}})", {"notes/a.md", "notes/sub/b.MD"}},
      {R"({"property":{"key":"n","value":3.0}})", {"notes/a.md", "notes/sub/b.MD"}},
      {R"({"property":{"key":"list","value":3}})", {"notes/a.md"}},
      {R"({"property":{"key":"n","value":"3"}})", {}},
      {R"({"property":{"key":"s","value":"3"}})", {"notes/sub/b.MD"}},
      {R"({"property":{"key":"flag","value":true}})", {"notes/sub/b.MD"}},
      {R"({"property":{"key":"flag","value":1}})", {"other/c.txt"}},
      {R"({"property":{"key":"nil","value":null}})", {"notes/a.md"}},
      {R"({"property":{"key":"missing","value":null}})", {}},
      {R"({"property":{"key":"N","value":3}})", {}},
      {R"({"property":{"key":"s","value":")" + std::string(4096, 't') + "\"}}", {}},
      {R"({"property":{"key":"s","value":")" + long_text + "\"}}",
       {"error: property value must be a bounded JSON scalar"}},
      {R"({"property":{"key":"s","value":{"a":1}}})", {"error: property value must be a bounded JSON scalar"}},
      {R"({"property":{"key":"s","value":[1]}})", {"error: property value must be a bounded JSON scalar"}},
      {R"({"property":{"key":")" + std::string(257, 'k') + R"(","value":1}})", {"error: invalid property key"}},
      {R"({"property":{"key":"","value":1}})", {"error: invalid property key"}},
      {R"({"sort":"title"})", {"notes.md", "notes/a.md", "notes/sub/b.MD", "a//b/c.md", "other/c.txt", "Notes/Z.html"}},
      {R"({"sort":"modified-desc"})",
       {"Notes/Z.html", "notes/sub/b.MD", "notes/a.md", "other/c.txt", "a//b/c.md", "notes.md"}},
      {R"({"sort":"modified-asc"})",
       {"notes.md", "a//b/c.md", "other/c.txt", "notes/a.md", "notes/sub/b.MD", "Notes/Z.html"}},
      {R"({"sort":"modified-desc","limit":1,"tag":"todo","folder":"notes"})", {"notes/sub/b.MD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(c.query), c.expected) << c.query.substr(0, 120);
}

TEST_F(NoteQueryTest, RowsAndTheirJson) {
  NoteQuery q;
  // The deleted note's id is skipped without an error, and the rows come back in path order, not
  // in the order of the ids.
  q.doc_ids = std::vector<std::string>{"n2", "n3", indexed_id};
  auto rows = query_notes_sql(db, q);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(json_dump(serialize_note_rows(std::move(*rows))),
            R"([{"id":"n3","path":"notes.md","title":"","mtime":0,"frontmatter":null,"tags":[]},)"
            R"({"id":"n2","path":"notes/sub/b.MD","title":"beta","mtime":200,"frontmatter":"{\"n\":3.0,\"flag\":true,\"s\":\"3\"}","tags":["project","todo"]}])");
  EXPECT_EQ(json_dump(serialize_note_rows({})), "[]");
}

TEST_F(NoteQueryTest, ResultSizeLimitIsExact) {
  // id (3) + path (6) + front matter = 2 MiB exactly.
  const std::string fm(kMaxNoteQueryBytes - 9, 'x');
  insert({"big", "big.md", nullptr, 1, fm.c_str(), {}});
  // The id and path are as long as before, so the one-letter title takes the sum one byte over the
  // limit. The NULL title above adds nothing.
  insert({"bi2", "bi2.md", "t", 1, fm.c_str(), {}});
  NoteQuery q;
  q.doc_ids = std::vector<std::string>{"big"};
  EXPECT_TRUE(query_notes_sql(db, q).ok());
  q.doc_ids = std::vector<std::string>{"bi2"};
  auto over = query_notes_sql(db, q);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "query result too large; narrow the filter or limit");
}

TEST(NoteQueryDecoding, Texts) {
  struct Case {
    // An array is read by position and must have all eight elements, in the order the
    // unknown-field message lists them. In an object, fields may be left out or null.
    const char* json;
    // Decoding checks shape and integer range only: 9223372036854775808 is one past the largest
    // i64. The property value {"a":1} decodes, because the scalar rule belongs to query_notes_sql.
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"folder":null,"limit":3})", nullptr},
      {R"([null,"t",["k",1],5,"title",3,["md"],["id"]])", nullptr},
      {R"([null,null,null,null,null,null,null])", "invalid length 7, expected struct NoteQuery with 8 elements"},
      {R"([null,null,null,null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"({"folders":"x"})",
       "unknown field `folders`, expected one of `folder`, `tag`, `property`, `modifiedSince`, `sort`, `limit`, "
       "`extensions`, `docIds`"},
      {R"({"sort":"Path"})",
       "unknown variant `Path`, expected one of `path`, `title`, `modified-desc`, `modified-asc`"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"modifiedSince":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"modifiedSince":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"tag":5})", "invalid type: integer `5`, expected a string"},
      {R"({"docIds":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"extensions":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"property":{"key":"k"}})", "missing field `value`"},
      {R"({"property":{"value":1}})", "missing field `key`"},
      {R"({"property":{"key":"k","value":1,"x":2}})", "unknown field `x`, expected `key` or `value`"},
      {R"({"property":["k"]})", "invalid length 1, expected struct PropertyFilter with 2 elements"},
      {R"({"property":["k",{"a":1}]})", nullptr},
      {R"("x")", "invalid type: string \"x\", expected struct NoteQuery"},
  };
  for (const auto& c : cases) {
    auto r = read_note_query(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << (r ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  auto positional = read_note_query(Json::parse(R"([null,"t",["k",1],5,"title",3,["md"],["id"]])"));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->tag, "t");
  EXPECT_EQ(positional->property->key, "k");
  EXPECT_EQ(positional->modified_since, 5);
  EXPECT_EQ(positional->sort, NoteSort::Title);
  EXPECT_EQ(positional->limit, 3u);
}

// The three commands, on an index handle in the vault session.
class NoteQueryCommandsTest : public NoteQueryTest {
 public:
  // The base must run first, since it fills the database that is handed over here.
  void SetUp() override {
    NoteQueryTest::SetUp();
    dashboard::register_commands(table);
    auto s = vault::session(app).lock();
    s->root = vault.path();
    s->epoch = 4;
    // From here on db is moved from, so insert() and paths() can't be used in these tests.
    s->index = index::make_index_handle(std::move(db));
  }
  Answer run(const std::string& name, const std::string& args) {
    return desktop::test::run_command(app, table, name, Json::parse(args), Exec::Blocking);
  }
  std::string text(const Answer& a) { return a.is_error() ? "error: " + a.error : json_dump(a.json); }

  // A member of the derived class, so it goes before the base's vault folder, and the index handle
  // with it.
  App app;
  CommandTable table;
};

TEST_F(NoteQueryCommandsTest, Table) {
  const std::string by_tag = text(run("query_notes", R"({"query":{"tag":"project"},"epoch":4})"));
  EXPECT_NE(by_tag.find("notes/sub/b.MD"), std::string::npos);
  EXPECT_EQ(text(run("list_notes_by_tag", R"({"tag":"#project","epoch":4})")), by_tag);
  // The same filter is written as an object and as a positional pair, and must give the same
  // answer.
  EXPECT_EQ(text(run("list_notes_by_property", R"({"property":{"key":"n","value":3},"limit":1,"epoch":4})")),
            text(run("query_notes", R"({"query":{"property":["n",3],"limit":1},"epoch":4})")));
  // Faults found while decoding name the argument and the command. Those found by the query
  // itself, such as the empty tag, come through bare. With limit 0 even the empty tag answers
  // "[]".
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"query_notes", R"({"query":{},"epoch":3})", "error: vault changed or closed"},
      {"list_notes_by_tag", R"({"tag":"","limit":0,"epoch":4})", "[]"},
      {"list_notes_by_tag", R"({"tag":"","epoch":4})", "error: invalid query tag"},
      {"list_notes_by_property", R"({"property":{"key":"n","value":{}},"epoch":4})",
       "error: property value must be a bounded JSON scalar"},
      {"list_notes_by_property", R"({"property":{"key":"n"},"epoch":4})",
       "error: invalid args `property` for command `list_notes_by_property`: missing field `value`"},
      {"query_notes", R"({"query":{"x":1},"epoch":4})",
       "error: invalid args `query` for command `query_notes`: unknown field `x`, expected one of `folder`, `tag`, "
       "`property`, `modifiedSince`, `sort`, `limit`, `extensions`, `docIds`"},
      {"query_notes", R"({"epoch":4})",
       "error: invalid args `query` for command `query_notes`: command query_notes missing required key query"},
      {"query_notes", R"({"query":{},"epoch":-1})",
       "error: invalid args `epoch` for command `query_notes`: invalid value: integer `-1`, expected u64"},
      {"list_notes_by_tag", R"({"tag":"x","limit":-2,"epoch":4})",
       "error: invalid args `limit` for command `list_notes_by_tag`: invalid value: integer `-2`, expected usize"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(run(c.command, c.args)), c.answer) << c.command << " " << c.args;

  // The root is still open, so only the index is reported.
  vault::session(app).lock()->index.reset();
  EXPECT_EQ(text(run("query_notes", R"({"query":{},"epoch":4})")), "error: index not initialized");
  // With both gone the root is reported, so it is checked before the index.
  vault::session(app).lock()->root.reset();
  EXPECT_EQ(text(run("query_notes", R"({"query":{},"epoch":4})")), "error: vault changed or closed");
}

}  // namespace
}  // namespace desktop::dashboard::test
