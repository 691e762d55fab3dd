// Whole runs with a real child: the fake runtime plays each scenario, the
// shipped runtime plays a chat turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include "fixture.h"

namespace desktop::tarnel_engine::test {
namespace {

// kinds() shows a failed event as "failed:" plus its text, so these constants tell the engine's
// two closing texts apart inside a plain list of kinds.
const std::string kUnexpected = std::string("failed:") + text::kEndUnexpected;
const std::string kStopped = std::string("failed:") + text::kEndStopped;
// Has no line feed of its own: a scenario that uses it as one of its steps has to add one.
const std::string kFinished = R"(frame {"kind":"finished","payload":[]})";

std::vector<std::string> times(int n, const std::string& kind) { return std::vector<std::string>(n, kind); }
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opens the FIFO the fake runtime waits on, which lets it go on.
void open_gate(const fs::path& fifo) {
  // Opening a FIFO for writing blocks until a reader has it open, so this also waits for the
  // runtime to reach its gate. The ASSERT leaves only this helper; the calling test goes on after
  // a failure.
  int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// The table pins limits from both sides. 16 lines of 8388608 bytes make 134217728, exactly 128
// MiB, and all 16 come through; the finished line after them crosses the total, so the run fails
// although that frame is valid. Likewise 131072 bytes of diagnostics pass and 131073 do not, and a
// single line of 8388609 bytes is one too long.
TEST(EngineRun, EachEndAsItShouldAndTheIdIsFreeAgain) {
  struct Case {
    std::string name, scenario;
    std::vector<std::string> kinds;
    // True when the engine had to close the run itself. The runtime's own failed frame counts as a
    // proper end, so that case expects false here although its last event is a failure.
    bool failed;
  } cases[] = {
      {"partial line", "start\nstate {}\nraw \"{\\\"kind\\\"\"\nexit 0\n", {"state", kUnexpected}, true},
      {"end of output without an end frame", "start\nstate {}\nframe {\"kind\":\"messages\",\"payload\":[]}\nexit 0\n",
       {"state", "messages", kUnexpected}, true},
      {"nothing read after finished", "start\n" + kFinished + "\nraw \"not json\\n\"\nexit 0\n", {"finished"}, false},
      {"the runtime's own failure", "start\nframe {\"kind\":\"failed\",\"payload\":\"Fehler\"}\nexit 0\n",
       {"failed:Fehler"}, false},
      {"crash at start", "crash\n", {kUnexpected}, true},
      {"exactly 128 MiB, then the line that crosses it", "start\nbulk 16 8388608\n" + kFinished + "\nhang\n",
       cat(times(16, "state"), {kUnexpected}), true},
      {"a line over 8 MiB", "start\nbulk 1 8388609\nhang\n", {kUnexpected}, true},
      {"128 KiB of diagnostics", "start\nstderr 131072\ndrain-stderr\n" + kFinished + "\nexit 0\n", {"finished"}, false},
      {"one byte more", "start\nstderr 131073\nhang\n", {kUnexpected}, true},
      {"a line that is no frame", "start\nraw \"{}\\n\"\nhang\n", {kUnexpected}, true},
      {"a repeated request id",
       "start\nrequest tool 00000000-0000-4000-8000-000000000001\nrequest save 00000000-0000-4000-8000-000000000001\n"
       "hang\n",
       {"request", kUnexpected}, true},
      {"a 33rd pending request", "start\nrequests 33 tool\nhang\n", cat(times(32, "request"), {kUnexpected}), true},
      {"lingering after finished", "start\n" + kFinished + "\nhang\n", {"finished"}, false},
  };
  FakeApp app;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = run_id(++n);
    Harness one(app.folder());
    app.scenario(c.scenario);
    ASSERT_TRUE(one.start(id));
    // The table is checked right after this wait, with no pause, so the engine has to drop the run
    // before it reports the end. In the other order the has_run check below would race.
    RunEnd end = one.ends.wait(id);
    EXPECT_EQ(one.events.kinds(), c.kinds);
    EXPECT_EQ(end.failed, c.failed);
    EXPECT_FALSE(end.stopped);
    // Gone from the table, and the id can start again at once.
    EXPECT_FALSE(one.engine->has_run(id));
    app.scenario("start\n" + kFinished + "\n");
    ASSERT_TRUE(one.start(id));
    EXPECT_TRUE(one.ends.wait(id, 2).finished);
  }
}

TEST(EngineRun, TheRuntimeSeesItsCommandLineFolderAndNoEnvironmentAndCannotFork) {
  FakeApp app;
  app.scenario("start\nreport\n" + kFinished + "\n");
  for (const char* system_root : {static_cast<const char*>(nullptr), "C:\\Windows"}) {
    // Set before the Harness exists, so that a runtime started early by the engine gets it too. Of
    // the test's whole environment only this variable may reach the child; without it the reported
    // list has to be empty.
    if (system_root) ::setenv("SystemRoot", system_root, 1);
    Harness h(app.folder());
    const std::string id = run_id(system_root ? 2 : 1);
    ASSERT_TRUE(h.start(id));
    ASSERT_TRUE(h.ends.wait(id).finished);
    ::unsetenv("SystemRoot");
    const Json report = h.events.events().at(0).payload;
    const std::string script = h.files.script;
    // The read permission names the script alone, so Node's permission model gives the runtime no
    // other file to read.
    EXPECT_EQ(report["argv"], Json::array({"--permission", "--no-addons", "--disable-proto=throw",
                                           "--max-old-space-size=256", "--allow-fs-read=" + script, script}));
    EXPECT_EQ(report["cwd"], fs::path(script).parent_path().string());
    EXPECT_EQ(report["env"], system_root ? Json::array({std::string("SystemRoot=") + system_root}) : Json::array());
    // The report carries the errno of the runtime's own attempt to fork.
    EXPECT_EQ(report["fork"], EPERM);
  }
}

// A run takes the runtime started ahead of it from the same script, and a
// changed script is never served by one started from the old.
TEST(EngineRun, TheSpareServesOnlyTheScriptItWasStartedFrom) {
  FakeApp app;
  Harness h(app.folder());
  // Plays one run and returns the payload of the event just before "finished", or null if the run
  // ended otherwise. It uses EXPECT because the ASSERT macros need a function that returns void.
  auto play = [&](int i) {
    const std::string id = run_id(i);
    EXPECT_TRUE(h.start(id));
    EXPECT_TRUE(h.ends.wait(id).finished);
    return h.events.events().back().kind == "finished" ? h.events.events().end()[-2].payload : Json();
  };
  app.scenario("start\nreport\n" + kFinished + "\n");
  const Json first = play(1);
  // Taken between the two runs. The second run's pid must already be in this list, which proves
  // that its process existed before start was called for it.
  const auto waiting = platform::descendants_of(::getpid());
  const Json second = play(2);
  // A failed play gives null, so this stops the test before the pid is read out of it.
  ASSERT_TRUE(second.contains("pid"));
  EXPECT_NE(second["pid"], first["pid"]);
  EXPECT_NE(std::find(waiting.begin(), waiting.end(), second["pid"].get<pid_t>()), waiting.end());
  EXPECT_EQ(second["argv"], first["argv"]);
  // Rewritten at once, within the same clock tick as likely as not.
  app.scenario("start\nstate {\"v\":3}\n" + kFinished + "\n");
  // A spare left over from the old script would send its report here instead of v 3. As both
  // versions can carry the same file time, the time alone is not enough to notice the change.
  EXPECT_EQ(play(3), Json({{"v", 3}}));
}

TEST(EngineRun, StopOfARuntimeThatIgnoresCancel) {
  FakeApp app;
  const std::string tool = "{00000000-0000-4000-8000-00000000000A}";
  const std::string save = "00000000-0000-4000-8000-00000000000b";
  // echo sends input lines back as state events, so the events from index 2 on show what the
  // engine wrote. Nothing in this scenario reacts to the cancel, which leaves the engine to end
  // the process.
  app.scenario("start\nrequest tool " + tool + "\nrequest save " + save + "\necho\n");
  Harness h(app.folder());
  const std::string id = run_id(1);
  ASSERT_TRUE(h.start(id));
  ASSERT_TRUE(h.events.wait_count(2));
  EXPECT_EQ(h.events.events()[0].full["requestId"], tool);  // echoed in the form it was written

  auto first = h.stop_async(id);
  // Both stops share one cancel: the list of kinds below has room for two state events, the cancel
  // and the reply, and no third.
  auto second = h.stop_async(id);
  ASSERT_TRUE(h.events.wait_count(3));
  const std::string cancel = h.events.events()[2].payload["line"];
  EXPECT_EQ(cancel.substr(0, 17), R"({"kind":"cancel",)");
  // The nonce in the middle is unknown to the test, so only the two ends of the line are compared.
  // The 12 is the 10 characters of ,"runId":" plus the closing quote and brace.
  EXPECT_EQ(cancel.substr(cancel.size() - id.size() - 12), R"(,"runId":")" + id + "\"}");

  // Once a stop is under way a tool reply is refused, while the reply to a save still goes through
  // to the runtime.
  EXPECT_EQ(h.engine->reply(id, tool, true, std::nullopt, std::nullopt).error(), text::kReplyAfterStop);
  ASSERT_TRUE(h.engine->reply(id, save, true, std::nullopt, std::nullopt));
  ASSERT_TRUE(h.events.wait_count(4));
  const std::string reply = h.events.events()[3].payload["line"];
  EXPECT_EQ(reply.substr(0, 24), R"({"kind":"reply","nonce":)");
  EXPECT_NE(reply.find(R"(,"ok":true,"requestId":")" + save + R"(","runId":")" + id + R"(","value":null})"),
            std::string::npos);

  // Terminated after its grace: both stops see the end, the stop text is last.
  EXPECT_TRUE(*first.get());
  EXPECT_TRUE(*second.get());
  RunEnd end = h.ends.wait(id);
  EXPECT_TRUE(end.stopped);
  EXPECT_EQ(h.events.kinds(), cat(cat(times(2, "request"), times(2, "state")), {kStopped}));
  // After the end a reply is an error, but a stop is not: it succeeds with the value false,
  // meaning there was no run to stop.
  EXPECT_EQ(h.engine->reply(id, save, true, std::nullopt, std::nullopt).error(), text::kRunGone);
  EXPECT_FALSE(*h.engine->stop(id));
}

TEST(EngineRun, AfterStopTheRuntimeMayAskForOneSave) {
  FakeApp app;
  app.scenario("start\nread 1\nrequest save 00000000-0000-4000-8000-000000000001\n"
               "request save 00000000-0000-4000-8000-000000000002\nhang\n");
  Harness h(app.folder());
  const std::string id = run_id(1);
  ASSERT_TRUE(h.start(id));
  // Returns once the run has ended, so the whole list of events can be checked without waiting for
  // a count.
  EXPECT_TRUE(*h.engine->stop(id));
  EXPECT_TRUE(h.ends.wait(id).failed);
  // The state is the cancel read by the runtime and the request is its first save. The second save
  // never reaches the page, and the run closes with the stop text, not the unexpected one.
  EXPECT_EQ(h.events.kinds(), (std::vector<std::string>{"state", "request", kStopped}));
}

TEST(EngineRun, ACancelQueuedBeforeTheStartLineComesAfterIt) {
  FakeApp app;
  const fs::path gate = app.path("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // There is no start step, so the start line is still unread when the gate opens, and read 2
  // reports both lines in one state event.
  app.scenario("gate " + gate.string() + "\nread 2\nexit 0\n");
  Harness h(app.folder(), Harness::patient_limits());
  EngineOptions o = options(run_id(1));
  // 1 << 20 is 1 MiB, far more than a Linux pipe holds by default (64 KiB).
  o.messages = Json::array({std::string(1 << 20, 'm')});  // the start line fills the pipe and waits
  ASSERT_TRUE(h.start(o));
  auto stop = h.stop_async(o.run_id);
  open_gate(gate);
  EXPECT_TRUE(*stop.get());
  auto events = h.events.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["lines"][0].get<std::string>().substr(0, 16), R"({"kind":"start",)");
  EXPECT_EQ(events[0].payload["lines"][1].get<std::string>().substr(0, 17), R"({"kind":"cancel",)");
  EXPECT_EQ(h.events.kinds().back(), kStopped);
}

// The numbers fit together like this: 32 replies fill the queue behind the stuck start line, reply
// 33 is refused, and read 33 then takes the start line plus those 32. Events count up as 32
// requests, one more request (33), the first read (34) and the second read (35).
TEST(EngineRun, AFullInputQueueRefusesRepliesUntilTheWriterMovesOn) {
  FakeApp app;
  const fs::path gate1 = app.path("gate1"), gate2 = app.path("gate2");
  ASSERT_EQ(::mkfifo(gate1.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gate2.c_str(), 0600), 0);
  const std::string id = run_id(1);
  const std::string last = "00000000-0000-4000-8000-000000000099";
  // It reads only the start line's nonce, so the writer stays stuck on it.
  app.scenario("runid " + id + "\npeek-start\nrequests 32 save\ngate " + gate1.string() + "\nrequest save " + last +
               "\ngate " + gate2.string() + "\nread 33\nread 1\nexit 0\n");
  Harness h(app.folder(), Harness::patient_limits());
  EngineOptions o = options(id);
  o.messages = Json::array({std::string(1 << 20, 'm')});
  ASSERT_TRUE(h.start(o));
  ASSERT_TRUE(h.events.wait_count(32));
  // Answered requests no longer count as pending, which is what lets the runtime ask for a 33rd
  // without breaking the limit of 32.
  for (const auto& e : h.events.events()) ASSERT_TRUE(h.engine->reply(id, e.full["requestId"], true, std::nullopt, std::nullopt));
  open_gate(gate1);
  ASSERT_TRUE(h.events.wait_count(33));
  // A refusal for lack of room must leave the request open, or the same reply could not be taken
  // further down. The request is a save because a tool reply would be refused once the stop has
  // begun.
  EXPECT_EQ(h.engine->reply(id, last, true, std::nullopt, std::nullopt).error(), text::kQueueRefused);

  auto stop = h.stop_async(id);  // its cancel finds no room
  open_gate(gate2);
  ASSERT_TRUE(h.events.wait_count(34));
  ASSERT_TRUE(h.engine->reply(id, last, true, std::nullopt, std::nullopt));  // the same reply, now taken
  ASSERT_TRUE(h.events.wait_count(35));
  const Json lines = h.events.events()[33].payload["lines"];
  ASSERT_EQ(lines.size(), 33u);
  // Replies queued while the start line was still being written came after it.
  EXPECT_EQ(lines[0].get<std::string>().substr(0, 16), R"({"kind":"start",)");
  for (std::size_t i = 1; i < 33; ++i) EXPECT_EQ(lines[i].get<std::string>().substr(0, 16), R"({"kind":"reply",)");
  // A cancel that had merely waited for room would be ahead of this reply, so finding the reply
  // here shows that it was dropped. The stop still ends the run.
  const std::string after = h.events.events()[34].payload["lines"][0];
  EXPECT_NE(after.find(last), std::string::npos) << after;  // the reply, not a cancel
  EXPECT_TRUE(*stop.get());
  EXPECT_EQ(h.events.kinds().back(), kStopped);
}

TEST(EngineRun, AVanishedPageEndsTheRun) {
  FakeApp app;
  app.scenario("start\nstate {}\nstate {}\nhang\n");
  Harness h(app.folder());
  // Delivery fails from index 1 on: the first state is logged, the second is not, and no closing
  // text can follow. As the scenario hangs, only the engine can end this run.
  h.events.fail_from(1);
  const std::string id = run_id(1);
  ASSERT_TRUE(h.start(id));
  RunEnd end = h.ends.wait(id);
  EXPECT_TRUE(end.failed);
  EXPECT_EQ(h.events.kinds(), std::vector<std::string>{"state"});
  EXPECT_FALSE(h.engine->has_run(id));
}

TEST(EngineRun, ARuntimeWaitingOnAVanishedPageIsEnded) {
  FakeApp app;
  app.scenario("start\nrequest tool 00000000-0000-4000-8000-000000000001\nhang\n");
  Harness h(app.folder());
  const std::string id = run_id(1);
  ASSERT_TRUE(h.start(id));
  ASSERT_TRUE(h.events.wait_count(1));
  h.events.vanish();  // no output follows: only the supervisor can notice
  EXPECT_TRUE(h.ends.wait(id).failed);
  EXPECT_EQ(h.events.kinds(), std::vector<std::string>{"request"});
}

TEST(EngineRun, SixHoursEndARunHoweverBusy) {
  FakeApp app;
  app.scenario("start\nstate {}\nhang\n");
  // Every reading of the clock is an hour after the one before.
  auto hours = std::make_shared<std::atomic<int>>(0);
  // The counter is shared because the clock function may be copied; every copy has to advance the
  // same time.
  Harness h(app.folder(), Harness::short_limits(),
            [hours] { return std::chrono::steady_clock::time_point(std::chrono::hours(hours->fetch_add(1))); });
  const std::string id = run_id(1);
  ASSERT_TRUE(h.start(id));
  EXPECT_TRUE(h.ends.wait(id).failed);
  EXPECT_EQ(h.events.kinds().back(), kUnexpected);
  // The counter equals the number of readings. The first reading is hour 0 and the seventh is hour
  // 6, so a limit of six hours cannot be seen before the count is 7.
  EXPECT_GT(hours->load(), 6);
}

TEST(EngineRun, FourRunsAtMost) {
  FakeApp app;
  app.scenario("start\nhang\n");
  Harness h(app.folder());
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(h.start(run_id(i)));
  // With four runs up, an id already running and a new one get the same answer.
  EXPECT_EQ(h.start(run_id(1)).error(), text::kBusy);
  EXPECT_EQ(h.start(run_id(5)).error(), text::kBusy);
  EXPECT_EQ(h.engine->run_count(), 4u);
  // stop returns only when the run is over and its place is free, so the next start needs no wait.
  EXPECT_TRUE(*h.engine->stop(run_id(4)));
  EXPECT_TRUE(h.start(run_id(5)));
}

// ---- the shipped runtime

struct RealRuntime : Harness {
  RealRuntime() : Harness(QUILL_RUNTIME_DIR) {}

  // The next request of `op`, answered with `value`.
  EventLog::Event answer(std::size_t index, const std::string& op, const Json& value, const std::string& id) {
    // index counts requests of every operation from 0; op is only checked, not searched for. Index
    // 2 therefore waits until three requests are in the log and takes the third.
    EXPECT_TRUE(events.wait([&](const auto& e) {
      std::size_t seen = 0;
      for (const auto& ev : e) seen += ev.kind == "request";
      return seen > index;
    }));
    std::size_t seen = 0;
    for (const auto& ev : events.events()) {
      // seen++ is reached only for requests, since the kind test comes first and cuts the
      // condition short.
      if (ev.kind != "request" || seen++ != index) continue;
      EXPECT_EQ(ev.full["operation"], op);
      EXPECT_TRUE(engine->reply(id, ev.full["requestId"], true, value, std::nullopt));
      return ev;
    }
    // Reached only when the wait failed; the caller then goes on with an empty event.
    return {};
  }
};

TEST(ShippedRuntime, PlainTurnThroughTheEngine) {
  RealRuntime r;
  const std::string id = run_id(1);
  ASSERT_TRUE(r.start(id));
  // The order is fixed by the runtime, which asks for the next thing only after the answer to the
  // one before.
  r.answer(0, "assertAccess", nullptr, id);
  auto complete = r.answer(1, "complete", Json{{"message", {{"role", "assistant"}, {"content", "Guten Tag"}}}}, id);
  EXPECT_EQ(complete.payload["runId"], id);
  EXPECT_EQ(complete.payload["profileId"], kProfile);
  auto save = r.answer(2, "save", nullptr, id);
  ASSERT_TRUE(save.payload.is_array());
  RunEnd end = r.ends.wait(id);
  EXPECT_TRUE(end.finished);
  EXPECT_FALSE(end.failed);
  auto events = r.events.events();
  ASSERT_EQ(events.back().kind, "finished");
  EXPECT_EQ(events.back().payload.back()["content"], "Guten Tag");
  // The nonce belongs to the pipe between engine and runtime and must not show up in what the page
  // gets.
  for (const auto& e : events) EXPECT_FALSE(e.full.contains("nonce"));
}

TEST(ShippedRuntime, StopDuringACompletionSavesOnceThenFinishes) {
  RealRuntime r;
  const std::string id = run_id(1);
  ASSERT_TRUE(r.start(id));
  r.answer(0, "assertAccess", nullptr, id);
  // Waits until the completion is pending and leaves it unanswered, so that the cancel arrives in
  // the middle of it.
  ASSERT_TRUE(r.events.wait([](const auto& e) {
    int n = 0;
    for (const auto& ev : e) n += ev.kind == "request";
    return n == 2;
  }));
  auto stop = r.stop_async(id);
  r.answer(2, "save", nullptr, id);
  EXPECT_TRUE(*stop.get());
  RunEnd end = r.ends.wait(id);
  // A runtime that obeys the cancel closes with its own finished frame, so the stop text does not
  // appear.
  EXPECT_TRUE(end.finished);
  EXPECT_EQ(r.events.kinds().back(), "finished");
  int saves = 0;
  for (const auto& e : r.events.events()) saves += e.kind == "request" && e.full["operation"] == "save";
  EXPECT_EQ(saves, 1);
}

}  // namespace
}  // namespace desktop::tarnel_engine::test
