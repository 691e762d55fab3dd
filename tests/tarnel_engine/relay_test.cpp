// The request book, replies and stop on a run record without a process.
#include <gtest/gtest.h>

#include <thread>

#include "tarnel_engine/run.h"

namespace desktop::tarnel_engine {
namespace {

const std::string kRelayRun = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kRelayNonce = "0b7d3c6e-5a44-4f3e-9d0c-2f7f7e1b9a10";

// Zero-padding to twelve digits keeps the UUID form: id(7) ends in 000000000007.
std::string id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

RuntimeFrame request(const std::string& request_id, const std::string& op) {
  RuntimeFrame f;
  f.kind = "request";
  f.request_id = request_id;
  f.operation = op;
  return f;
}

// A run registered in the core under its id, so replies and stops can find it. No process stands
// behind it: the tests play the runtime by popping its input lines and setting `stop_requested`,
// `finished` and `ended` by hand.
struct Fixture {
  std::shared_ptr<EngineCore> core = std::make_shared<EngineCore>();
  std::shared_ptr<EngineRun> run = std::make_shared<EngineRun>();
  platform::Canceller never;
  Fixture() {
    run->run_id = kRelayRun;
    run->nonce = kRelayNonce;
    core->settings.limits.tick = std::chrono::milliseconds(1);
    core->runs[kRelayRun] = run;
  }
  Status accept(const std::string& request_id, const std::string& op) {
    return accept_engine_request(*run, request(request_id, op));
  }
  // The reply counts as ok exactly when no error text is given.
  Status reply(const std::string& request_id, std::optional<Json> value = std::nullopt,
               std::optional<std::string> error = std::nullopt, const std::string& run_id = kRelayRun) {
    return reply_to_engine_request(*core, run_id, request_id, error == std::nullopt, std::move(value), std::move(error));
  }
  // Waits for a line if the queue is empty, because `never` is not cancelled.
  std::string pop() { return *run->input->pop(never); }
};

// Success becomes an empty string, so a failed comparison prints the refusal's text.
std::string message(const Status& s) { return s ? std::string() : s.error(); }

TEST(RequestBook, IdsAreUsedOnceAndCapped) {
  Fixture f;
  EXPECT_EQ(message(f.accept(id(0), "tool")), "");
  // A repeated id is refused even for a different operation.
  EXPECT_EQ(message(f.accept(id(0), "save")), text::kBadRequestId);
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(f.accept(id(i), "tool"));
  EXPECT_EQ(message(f.accept(id(32), "tool")), text::kBadRequestId);  // the 33rd unanswered one
  // id(0) to id(31) were recorded; the refused id(32) left no trace.
  EXPECT_EQ(f.run->requests.seen_ids.size(), 32u);

  // Answered ones make room, but no id is used twice and 256 is the end.
  Fixture g;
  // Replying and popping in each round keeps both the pending requests and the input queue from
  // filling up, so the count of used ids is the only limit this loop can reach.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(g.accept(id(i), "tool")) << i;
    ASSERT_TRUE(g.reply(id(i))) << i;
    g.pop();
  }
  EXPECT_EQ(message(g.accept(id(256), "tool")), text::kBadRequestId);
}

TEST(RequestBook, AfterAStopOnlyOneSave) {
  Fixture f;
  f.run->stop_requested = true;
  EXPECT_EQ(message(f.accept(id(0), "tool")), text::kRequestAfterStop);
  EXPECT_EQ(message(f.accept(id(1), "save")), "");
  // id(2) is fresh, so the refusal can only come from the save already made.
  EXPECT_EQ(message(f.accept(id(2), "save")), text::kRequestAfterStop);

  // The one save is spent even when a later check refuses it.
  Fixture g;
  ASSERT_TRUE(g.accept(id(0), "tool"));
  g.run->stop_requested = true;
  // id(0) already belongs to the tool request, so the save fails on its id. It was counted first,
  // though, which is why the fresh id(1) is refused next.
  EXPECT_EQ(message(g.accept(id(0), "save")), text::kBadRequestId);
  EXPECT_EQ(message(g.accept(id(1), "save")), text::kRequestAfterStop);
}

TEST(Replies, ChecksAndTheFrameTheRuntimeGets) {
  Fixture f;
  const std::string braces = "{67E55044-10B1-426F-9247-BB680E5FE0C9}";
  ASSERT_TRUE(f.accept(braces, "tool"));
  ASSERT_TRUE(f.accept(id(1), "save"));

  // These three lines pin the order of checks: the form of the request id, then the run, then the
  // pending request.
  EXPECT_EQ(message(f.reply("nope", std::nullopt, std::nullopt, "no-such-run")), text::kBadReply);
  EXPECT_EQ(message(f.reply(braces, std::nullopt, std::nullopt, "no-such-run")), text::kRunGone);
  EXPECT_EQ(message(f.reply("67e55044-10b1-426f-9247-bb680e5fe0c9")), text::kRequestGone);  // same value, other form
  EXPECT_EQ(message(f.reply("{67e55044-10b1-426f-9247-bb680e5fe0c9}")), text::kRequestGone);
  // 4096 bytes is the longest error accepted. The refusal at 4097 leaves the request pending, so
  // the next line can still answer it.
  EXPECT_EQ(message(f.reply(braces, std::nullopt, std::string(4097, 'e'))), text::kBadReply);
  EXPECT_EQ(message(f.reply(braces, std::nullopt, std::string(4096, 'e'))), "");
  // The id goes back in the very form the runtime sent, braces and capitals included, and an error
  // reply still carries a null value.
  EXPECT_EQ(f.pop(), R"({"error":")" + std::string(4096, 'e') + R"(","kind":"reply","nonce":")" + kRelayNonce +
                         R"(","ok":false,"requestId":")" + braces + R"(","runId":")" + kRelayRun + R"(","value":null})" "\n");
  EXPECT_EQ(message(f.reply(braces)), text::kRequestGone);  // answered once

  // The value alone is 8 MiB and the frame around it adds more. Being refused does not use up the
  // request, as the next reply shows.
  EXPECT_EQ(message(f.reply(id(1), Json(std::string(8 * 1024 * 1024, 'v')))), text::kFrameTooLong);
  EXPECT_EQ(message(f.reply(id(1), Json::parse(R"({"b":1,"a":{"d":2,"c":3}})"))), "");
  // Keys come out sorted at every level, so b, a, d, c turns into a, c, d, b.
  EXPECT_EQ(f.pop(), R"({"kind":"reply","nonce":")" + kRelayNonce + R"(","ok":true,"requestId":")" + id(1) + R"(","runId":")" +
                         kRelayRun + R"(","value":{"a":{"c":3,"d":2},"b":1}})" "\n");
}

TEST(Replies, FullOrClosedQueueKeepsTheRequestPending) {
  Fixture f;
  ASSERT_TRUE(f.accept(id(0), "tool"));
  // 32 lines fill the input queue, so the reply has no room until one line is popped.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(f.run->input->try_push("line\n"));
  EXPECT_EQ(message(f.reply(id(0))), text::kQueueRefused);
  f.pop();
  EXPECT_EQ(message(f.reply(id(0))), "");

  Fixture g;
  ASSERT_TRUE(g.accept(id(0), "tool"));
  g.run->input->close();
  EXPECT_EQ(message(g.reply(id(0))), text::kQueueRefused);
  // The request is dropped from the book only once its reply is queued.
  EXPECT_EQ(g.run->requests.pending.count(id(0)), 1u);
}

TEST(Replies, AfterStopOnlySavesAndNothingAfterTheEnd) {
  Fixture f;
  ASSERT_TRUE(f.accept(id(0), "tool"));
  ASSERT_TRUE(f.accept(id(1), "save"));
  ASSERT_TRUE(f.accept(id(2), "complete"));
  f.run->stop_requested = true;
  EXPECT_EQ(message(f.reply(id(0))), text::kReplyAfterStop);
  EXPECT_EQ(message(f.reply(id(1))), "");
  f.run->finished = true;
  // The stop flag is still set here, so the end of the run takes precedence over it in the answer.
  EXPECT_EQ(message(f.reply(id(2))), text::kRunFinished);
}

TEST(Stop, UnknownRunAnswersFalseAtOnce) {
  Fixture f;
  auto r = stop_engine_run(*f.core, "11111111-1111-4111-8111-111111111111");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The run that is registered must stay untouched when another id is stopped.
  EXPECT_FALSE(f.run->stop_requested.load());
  EXPECT_EQ(f.run->input->size(), 0u);
}

TEST(Stop, TwoStopsSendOneCancelAndBothSeeTheEnd) {
  Fixture f;
  Result<bool> a = false, b = false;
  std::thread first([&] { a = stop_engine_run(*f.core, kRelayRun); });
  std::thread second([&] { b = stop_engine_run(*f.core, kRelayRun); });
  // Blocks until one of the two stops has queued its cancel, so the run is not marked as ended
  // before that.
  EXPECT_EQ(f.pop(), R"({"kind":"cancel","nonce":")" + kRelayNonce + R"(","runId":")" + kRelayRun + "\"}\n");
  // Setting the flag wakes nobody; both stops have to notice it by looking again.
  f.run->ended = true;
  first.join();
  second.join();
  EXPECT_TRUE(a && *a);
  EXPECT_TRUE(b && *b);
  // Checked after both joins, when a second cancel would already be in the queue.
  EXPECT_EQ(f.run->input->size(), 0u);
}

TEST(Stop, NoCancelAfterTheEndFrameOrIntoAFullQueue) {
  Fixture f;
  f.run->finished = true;
  f.run->ended = true;
  EXPECT_TRUE(*stop_engine_run(*f.core, kRelayRun));
  EXPECT_EQ(f.run->input->size(), 0u);

  Fixture g;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(g.run->input->try_push("line\n"));
  // Ends the run only once the stop has raised its flag, so the stop really meets the full queue
  // while the run is still going.
  std::thread later([&] {
    while (!g.run->stop_requested.load()) std::this_thread::yield();
    g.run->ended = true;
  });
  EXPECT_TRUE(*stop_engine_run(*g.core, kRelayRun));
  later.join();
  // Still the 32 filler lines: the cancel was skipped, and the stop succeeded without it.
  EXPECT_EQ(g.run->input->size(), 32u);
  EXPECT_EQ(g.pop(), "line\n");
}

TEST(Stop, GivesUpAfterItsWaitButALaterStopSeesTheEnd) {
  Fixture f;
  // Every reading of the clock is one second later than the one before.
  auto t = std::make_shared<std::atomic<int>>(0);
  // The wait runs out by counted readings and not by real time, which keeps the test fast.
  f.core->settings.clock = [t] { return std::chrono::steady_clock::time_point(std::chrono::seconds(t->fetch_add(1))); };
  auto r = stop_engine_run(*f.core, kRelayRun);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), text::kStopTimedOut);
  // The readings are 0, 1, 2 and so on. If the first starts the wait, 13 s have passed at the 14th
  // reading, which leaves the counter at 14.
  EXPECT_GE(t->load(), 14);  // the wait lasted its 13 s of clock time
  EXPECT_TRUE(f.run->stop_requested.load());
  // A stop that timed out leaves the run registered and its flag raised, so the next stop finds
  // the same run and adds no second cancel.
  f.run->ended = true;
  EXPECT_TRUE(*stop_engine_run(*f.core, kRelayRun));
  EXPECT_EQ(f.run->input->size(), 1u);  // the first stop's cancel only
}

}  // namespace
}  // namespace desktop::tarnel_engine
