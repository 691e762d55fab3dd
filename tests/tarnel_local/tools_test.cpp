/*
 * Runs the project commands end to end: binding a folder, reading and writing text files, and the
 * tool session in which a write needs an approval. The fixture binds one project and starts one
 * run, which the tests then use through the command table. A tool write goes from reading the file
 * to preparing the change to approving it, and the later steps check that file, binding and run
 * are still what they were. Approvals and runs live in a shared registry; the expiry test builds
 * its own so that it can move the clock.
 */
#include <sys/stat.h>

#include "base/hash.h"
#include "fixture.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/tools.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;

class Tools : public WorkspaceTest {
 protected:
  void SetUp() override {
    // The order matters: the base set-up comes first, then the folder, then its binding, and last
    // the run, which is started for the bound project.
    WorkspaceTest::SetUp();
    root = project("p");
    binding = bind(kProjectA, root);
    run = ok("tarnel_start_tools", {{"projectId", kProjectA}}).get<std::string>();
  }
  // Uses call() and drops the answer, because a test may already have stopped the run itself.
  void TearDown() override {
    (void)call("tarnel_stop_tools", {{"runId", run}});
    WorkspaceTest::TearDown();
  }
  Json read_tool(const std::string& name, Json args) {
    return ok("tarnel_read_tool", {{"runId", run}, {"name", name}, {"arguments", std::move(args)}});
  }
  // Returns the raw answer so that a test can look at either the request or the error. An empty
  // run_id means the fixture's run.
  Answer prepare(const std::string& path, const std::string& content, const std::string& run_id = "") {
    return call("tarnel_prepare_tool", {{"runId", run_id.empty() ? run : run_id},
                                        {"name", "write_file"},
                                        {"arguments", {{"path", path}, {"content", content}}}});
  }
  fs::path root;
  // Kept for its generation, which changes on each new bind even if the folder stays the same.
  Binding binding;
  std::string run;
};

TEST_F(Tools, CapabilitiesAndModes) {
  EXPECT_EQ(json_dump(call("tarnel_capabilities", Json::object()).json), R"({"fileTools":true,"terminal":false})");
  for (const char* name : {"tarnel_get_binding", "tarnel_read_file", "tarnel_write_file", "tarnel_cache_read",
                           "tarnel_cache_write", "tarnel_start_tools", "tarnel_prepare_tool", "tarnel_watch_project",
                           "tarnel_unwatch_project", "tarnel_bind_project", "tarnel_approve_tool"})
    EXPECT_EQ(table.find(name)->exec, Exec::Blocking) << name;
}

TEST_F(Tools, BindingsThroughThePickerOnly) {
  EXPECT_EQ(binding.root, root.string());
  Json wire = ok("tarnel_get_binding", {{"projectId", kProjectA}});
  // Comparing dumped text checks the key order too, which comparing values might let slip.
  EXPECT_EQ(json_dump(wire), json_dump(binding_to_wire(binding)));
  EXPECT_EQ(wire.begin().key(), "projectId");
  // A project without a binding answers null here, whereas load_binding reports an error for the
  // same project at the end of this test.
  EXPECT_TRUE(ok("tarnel_get_binding", {{"projectId", kProjectB}}).is_null());
  // Cancelling keeps what is stored.
  EXPECT_TRUE(ok("tarnel_bind_project", {{"projectId", kProjectA}}).is_null());
  EXPECT_EQ(load_binding(kProjectA)->generation, binding.generation);
  // The stored form lists its keys in byte order.
  auto stored = read_file(t / "roaming" / platform::kAppIdentifier / "tarnel/bindings" /
                          (std::string(kProjectA) + ".json"));
  // "generation" sorts before "projectId" and "root", so it opens the file, while the wire form
  // above opens with "projectId".
  EXPECT_EQ(stored.find("{\"generation\":"), 0u);
  // The page cannot write bindings or sync bases.
  for (const char* kind : {"bindings", "sync"})
    EXPECT_EQ(error("tarnel_cache_write", {{"kind", kind}, {"id", kProjectA}, {"value", {{"root", "/"}}}}),
              "Ungültiger Metadatenbereich");
  EXPECT_EQ(load_binding(kProjectA)->root, binding.root);
  // Null is a valid value to store and reads back as null.
  EXPECT_TRUE(ok("tarnel_cache_write", {{"kind", "chats"}, {"id", kProjectB}, {"value", nullptr}}).is_null());
  EXPECT_TRUE(ok("tarnel_cache_read", {{"kind", "chats"}, {"id", kProjectB}}).is_null());
  // The "state" area does not take arbitrary ids; "chat" is refused.
  EXPECT_EQ(error("tarnel_cache_write", {{"kind", "state"}, {"id", "chat"}, {"value", 1}}), "Ungültige Zustands-ID");
  // An upper-case id finds the same file but not the same binding.
  std::string upper = kProjectA;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(load_binding(upper).error(), "Projektbindung stimmt nicht überein");
  EXPECT_EQ(load_binding(kProjectB).error(), "Zuerst einen lokalen Projektordner auswählen");
}

TEST_F(Tools, MalformedStoredBindingIsAnError) {
  Json doc = {{"generation", "g"}, {"projectId", kProjectB}, {"root", 5}};
  // Written directly, since the cache command refuses the "bindings" area.
  ASSERT_TRUE(write_local_metadata("bindings", kProjectB, doc).ok());
  EXPECT_NE(error("tarnel_get_binding", {{"projectId", kProjectB}}).find("invalid type"), std::string::npos);
  // Repairs the root so that the extra field is the one remaining defect.
  doc["root"] = root.string();
  doc["extra"] = 1;
  ASSERT_TRUE(write_local_metadata("bindings", kProjectB, doc).ok());
  EXPECT_NE(error("tarnel_get_binding", {{"projectId", kProjectB}}).find("unknown field `extra`"), std::string::npos);
}

TEST_F(Tools, FileCommandsReadThenWrite) {
  write_file(root / "a.txt", "one");
  Json tree = ok("tarnel_local_tree", {{"projectId", kProjectA}});
  EXPECT_EQ(json_dump(tree), R"({"files":[{"path":"a.txt","size":3,"sha256":")" + sha256_hex("one") +
                                 R"("}],"excluded":0})");
  Json read = ok("tarnel_read_file", {{"projectId", kProjectA}, {"path", "a.txt"}});
  EXPECT_EQ(read.begin().key(), "path");
  Json write = {{"projectId", kProjectA}, {"path", "a.txt"}, {"content", "two"}, {"expectedGeneration", binding.generation}};
  // The file exists and the request names no expected hash, so the write is refused instead of
  // overwriting blindly.
  EXPECT_EQ(error("tarnel_write_file", write), "Vor einer Änderung muss die Datei gelesen werden");
  write["expectedSha256"] = read["sha256"];
  // The answer is the hash of the new content, which a caller can use as the expected hash of its
  // next write.
  EXPECT_EQ(ok("tarnel_write_file", write), Json(sha256_hex("two")));
  // The expected hash is now outdated as well, as it still belongs to "one". The generation error
  // is what comes back, so the binding is checked before the content.
  write["expectedGeneration"] = "stale";
  EXPECT_EQ(error("tarnel_write_file", write), "Project binding changed since this action was prepared");
  EXPECT_EQ(read_file(root / "a.txt"), "two");
}

TEST_F(Tools, ReadThenPrepareThenApproveOnce) {
  write_file(root / "a.txt", "old");
  // The file exists but this run has not read it yet, so preparing fails before an approval is
  // created.
  EXPECT_EQ(error("tarnel_prepare_tool", {{"runId", run}, {"name", "write_file"},
                                          {"arguments", {{"path", "a.txt"}, {"content", "new"}}}}),
            "Vor einer Änderung muss der Assistent die Datei lesen");
  Json r = read_tool("read_file", {{"path", "a.txt"}});
  EXPECT_EQ(json_dump(r), R"({"content":"old","path":"a.txt","sha256":")" + sha256_hex("old") +
                              R"(","size":3,"truncated":false})");
  Answer req = prepare("a.txt", "new");
  ASSERT_FALSE(req.is_error()) << req.error;
  // Collects the keys in the order they are sent, which is part of what the page receives.
  std::vector<std::string> keys;
  for (auto it = req.json.begin(); it != req.json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "arguments", "description", "cwd"}));
  EXPECT_EQ(req.json["description"], "a.txt (3 Bytes) ersetzen");
  // The arguments arrive as one string of indented JSON, ready for display, and not as a nested
  // object.
  EXPECT_EQ(req.json["arguments"], "{\n  \"content\": \"new\",\n  \"path\": \"a.txt\"\n}");
  EXPECT_EQ(req.json["cwd"], root.string());
  // Prepared before the first change is approved, so both approvals rest on the hash of "old".
  // Approving the first makes the second a conflict.
  Answer second = prepare("a.txt", "newer");
  const std::string id = req.json["id"];
  Json done = ok("tarnel_approve_tool", {{"approvalId", id}});
  EXPECT_EQ(json_dump(done), R"({"sha256":")" + sha256_hex("new") + R"(","written":true})");
  EXPECT_EQ(error("tarnel_approve_tool", {{"approvalId", id}}), "Freigabe ist abgelaufen oder wurde bereits verwendet");
  // Prepared from the same read: the file has moved on since.
  EXPECT_EQ(error("tarnel_approve_tool", {{"approvalId", second.json["id"]}}),
            "Dateikonflikt: Datei erneut lesen, Änderung wurde nicht überschrieben");
  EXPECT_EQ(read_file(root / "a.txt"), "new");

  // A file that does not exist needs no earlier read, and the text says "anlegen" in place of
  // "ersetzen". The 5 bytes are the length of "hello".
  Answer create = prepare("src/b.txt", "hello");
  EXPECT_EQ(create.json["description"], "src/b.txt (5 Bytes) anlegen");
  // The file appears between preparing and approving. The approval was for a new file, so it must
  // not replace this one.
  write_file(root / "src/b.txt", "raced");
  EXPECT_EQ(error("tarnel_approve_tool", {{"approvalId", create.json["id"]}}),
            "Vor einer Änderung muss die Datei gelesen werden");

  // Called for its effect: the run now counts src/b.txt as read, so the next prepare is a
  // replacement that expects the file to be there.
  read_tool("read_file", {{"path", "src/b.txt"}});
  Answer gone = prepare("src/b.txt", "x");
  fs::remove(root / "src/b.txt");
  EXPECT_EQ(error("tarnel_approve_tool", {{"approvalId", gone.json["id"]}}), "Die zuvor gelesene Datei fehlt");
}

TEST_F(Tools, CutReadDoesNotCount) {
  // 600,000 bytes is more than the 524,288 a read returns; the answer is cut but still reports the
  // full size.
  write_file(root / "big.txt", std::string(600'000, 'a'));
  Json r = read_tool("read_file", {{"path", "big.txt"}});
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["size"], 600'000);
  // Same message as for a file not read at all: a change may not rest on content that was seen
  // only in part.
  EXPECT_EQ(prepare("big.txt", "x").error, "Vor einer Änderung muss der Assistent die Datei lesen");
}

TEST_F(Tools, DecodersAndRefusals) {
  struct Case {
    const char* command;
    const char* name;
    Json args;
    // Matched as a substring, since decoder messages can carry more text around it.
    std::string message;
  } cases[] = {
      {"tarnel_prepare_tool", "run_command", {{"command", "ls"}},
       "Geschützte Terminalbefehle sind auf diesem System noch nicht verfügbar"},
      {"tarnel_prepare_tool", "run_command", Json::array({"ls", nullptr}),
       "Geschützte Terminalbefehle sind auf diesem System noch nicht verfügbar"},
      {"tarnel_prepare_tool", "run_command", Json::object(), "missing field `command`"},
      {"tarnel_prepare_tool", "read_file", {{"path", "a"}}, "Dieses Werkzeug benötigt keine Schreibfreigabe"},
      {"tarnel_prepare_tool", "write_file", {{"path", "a"}, {"content", "b"}, {"x", 1}}, "unknown field `x`"},
      {"tarnel_prepare_tool", "write_file", {{"path", "a"}, {"content", std::string(kMaxModelText + 1, 'a')}},
       "Datei ist zu groß oder enthält Anmeldedaten"},
      {"tarnel_read_tool", "list_files", nullptr, "list_files erwartet ein leeres Objekt"},
      {"tarnel_read_tool", "list_files", Json::array(), "list_files erwartet ein leeres Objekt"},
      {"tarnel_read_tool", "write_file", Json::object(), "Unbekanntes oder schreibendes Werkzeug"},
      {"tarnel_read_tool", "read_file", {{"path", 5}}, "invalid type"},
      {"tarnel_read_tool", "search_files", {{"query", ""}}, "Suchtext muss 1-512 Zeichen enthalten"},
  };
  // The rows also show the order of checks. run_command decodes its arguments first, so an empty
  // object gives "missing field" and a well-formed call gives the terminal refusal. An array is
  // taken as positional fields there, but list_files insists on an empty object and refuses both
  // null and an array.
  for (const auto& c : cases) {
    std::string e = error(c.command, {{"runId", run}, {"name", c.name}, {"arguments", c.args}});
    EXPECT_NE(e.find(c.message), std::string::npos) << c.name << ": " << e;
  }
  std::string q512, q513;
  // Each "ä" takes two bytes in UTF-8, so this query has 512 characters in 1024 bytes. It passes,
  // which shows that the limit counts characters.
  for (int i = 0; i < 512; ++i) q512 += "ä";
  q513 = q512 + "a";
  EXPECT_FALSE(call("tarnel_read_tool", {{"runId", run}, {"name", "search_files"}, {"arguments", {{"query", q512}}}})
                   .is_error());
  EXPECT_EQ(error("tarnel_read_tool", {{"runId", run}, {"name", "search_files"}, {"arguments", {{"query", q513}}}}),
            "Suchtext muss 1-512 Zeichen enthalten");
  // Exactly at the size limit; the table above holds the case with one byte more.
  EXPECT_EQ(prepare("ok.txt", std::string(kMaxModelText, 'a')).json["description"],
            "ok.txt (524288 Bytes) anlegen");
}

// The cap of 16 open approvals is shared by all runs, not granted to each one.
TEST_F(Tools, ApprovalCapAcrossRuns) {
  std::string other = ok("tarnel_start_tools", {{"projectId", kProjectA}}).get<std::string>();
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    // Even numbers go to the fixture's run and odd ones to the other, eight each. So ids[0]
    // belongs to the first run and ids[1] to the second.
    Answer a = prepare("n" + std::to_string(i) + ".txt", "x", i % 2 ? other : run);
    ASSERT_FALSE(a.is_error()) << a.error;
    ids.push_back(a.json["id"]);
  }
  EXPECT_EQ(prepare("n.txt", "x").error, "Zu viele offene Werkzeugfreigaben");
  // Denying frees a place, and the prepare that just failed goes through.
  EXPECT_TRUE(ok("tarnel_deny_tool", {{"approvalId", ids[0]}}).is_null());
  EXPECT_FALSE(prepare("n.txt", "x").is_error());
  // Stopping a run drops its approvals.
  ok("tarnel_stop_tools", {{"runId", other}});
  EXPECT_EQ(error("tarnel_approve_tool", {{"approvalId", ids[1]}}), "Freigabe ist abgelaufen oder wurde bereits verwendet");
  EXPECT_EQ(error("tarnel_read_tool", {{"runId", other}, {"name", "list_files"}, {"arguments", Json::object()}}),
            "Werkzeuglauf ist beendet");
}

TEST_F(Tools, RebindingRefusesTheRun) {
  Answer a = prepare("x.txt", "x");
  bind(kProjectA, root);  // same folder, new generation
  // The failed attempt still uses up the approval, so the second try below finds nothing, and the
  // file is not created.
  EXPECT_EQ(error("tarnel_approve_tool", {{"approvalId", a.json["id"]}}),
            "Projektordner wurde während des Laufs gewechselt");
  EXPECT_EQ(error("tarnel_approve_tool", {{"approvalId", a.json["id"]}}),
            "Freigabe ist abgelaufen oder wurde bereits verwendet");
  EXPECT_FALSE(fs::exists(root / "x.txt"));
}

TEST_F(Tools, ExpiryAndTheRunCapWithAnInjectedClock) {
  auto now = SteadyClock::now();
  // The registry reads the time through this lambda, so adding to `now` ages its runs without
  // waiting. Being separate, it does not count the fixture's run towards the cap of eight.
  ToolRunRegistry reg([&] { return now; });
  std::vector<std::string> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(*reg.start(kProjectA));
  EXPECT_EQ(reg.start(kProjectA).error(), "Zu viele aktive Werkzeugläufe");
  auto approval = reg.prepare(runs[0], "write_file", {{"path", "e.txt"}, {"content", "x"}});
  ASSERT_TRUE(approval.ok()) << approval.error();
  // One second short of two hours, the run is still alive.
  now += std::chrono::seconds(7199);
  EXPECT_TRUE(reg.check(runs[0]).ok());
  // Now 7201 seconds after the start. The successful check two seconds earlier did not extend the
  // run, so its life counts from the start and not from the last use.
  now += std::chrono::seconds(2);
  EXPECT_EQ(reg.check(runs[0]).error(), "Werkzeuglauf ist beendet");
  // The approval is taken out before the run is checked: the first call reports the ended run, the
  // second an approval already used.
  EXPECT_EQ(reg.approve((*approval)["id"].get<std::string>()).error(), "Werkzeuglauf ist beendet");
  EXPECT_EQ(reg.approve((*approval)["id"].get<std::string>()).error(),
            "Freigabe ist abgelaufen oder wurde bereits verwendet");
  EXPECT_TRUE(reg.start(kProjectA).ok());  // the expired runs were purged
  EXPECT_EQ(reg.record_read(runs[0], ProjectTextFile{"a", "", "", 0, false}).error(), "Werkzeuglauf ist beendet");
}

TEST_F(Tools, SearchLimitsAndStop) {
  std::string lines;
  // 150 matching lines exceed the cap of 100 results. The CRLF endings check that the returned
  // text ends before the "\r".
  for (int i = 0; i < 150; ++i) lines += "match " + std::to_string(i) + "\r\n";
  write_file(root / "a.txt", lines);
  Json r = read_tool("search_files", {{"query", "match"}});
  EXPECT_EQ(r["matches"].size(), 100u);
  EXPECT_EQ(r["partial"], true);
  EXPECT_EQ(json_dump(r["matches"][0]), R"({"line":1,"path":"a.txt","text":"match 0"})");
  // Removed so that its contents cannot affect the next searches.
  fs::remove(root / "a.txt");

  write_file(root / "b.txt", std::string(1000, 'q') + "\n");
  // Opening a FIFO for reading normally blocks until a writer appears, so a search that did not
  // skip it could hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0644), 0);
  write_file(root / "c.bin", std::string("q\0q", 3));
  r = read_tool("search_files", {{"query", "q"}});
  ASSERT_EQ(r["matches"].size(), 1u);  // the FIFO and the binary file are skipped
  // The 1000-character line is cut to 400 for the result. That does not make the search partial,
  // and neither do the skipped files.
  EXPECT_EQ(r["matches"][0]["text"].get<std::string>().size(), 400u);
  EXPECT_EQ(r["partial"], false);

  // The word starts right after the first 524,288 bytes, beyond the part that is searched. Nothing
  // is found, and `partial` tells the caller that the empty result is not conclusive.
  write_file(root / "d.txt", std::string(kMaxModelText, 'a') + "needle");
  r = read_tool("search_files", {{"query", "needle"}});
  EXPECT_TRUE(r["matches"].empty());
  EXPECT_EQ(r["partial"], true);
  for (const char* f : {"b.txt", "c.bin", "pipe.txt", "d.txt"}) fs::remove(root / f);

  // 17 files of 512 KiB: the one crossing 8 MiB is not searched.
  for (int i = 0; i < 17; ++i)
    write_file(root / ("t" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt"),
               std::string(kMaxModelText - 7, 'z') + "\nneedle");
  r = read_tool("search_files", {{"query", "needle"}});
  EXPECT_EQ(r["matches"].size(), 16u);
  EXPECT_EQ(r["partial"], true);

  // Stops the run from inside the search, when it reaches t03.txt, to hit the middle of the work
  // without depending on timing.
  tool_runs().before_search_file = [&](const std::string& path) {
    if (path == "t03.txt") (void)tool_runs().stop(run);
  };
  std::string e = error("tarnel_read_tool", {{"runId", run}, {"name", "search_files"}, {"arguments", {{"query", "needle"}}}});
  // The registry outlives this test and the lambda captures the fixture, so the hook has to be
  // cleared.
  tool_runs().before_search_file = nullptr;
  // A stopped run gives an error, not the matches found up to then.
  EXPECT_EQ(e, "Werkzeuglauf ist beendet");
}

}  // namespace
}  // namespace desktop::test
