// The run table and tarnel_complete's waiting: caps, cancels at each stage,
// a finished result that a late cancel must not throw away, a page that goes.
#include <future>
#include <thread>

#include "fixture.h"

namespace desktop::tarnel_provider {
namespace {

using test::Script;
using Op = test::FakeCredentialStore::Op;

TEST(CompletionRuns, DuplicateBeforeFullThenNinth) {
  std::vector<std::unique_ptr<CompletionRun>> runs;
  for (int i = 0; i < 8; ++i) {
    auto r = register_completion_run("run-" + std::to_string(i));
    ASSERT_TRUE(r.ok()) << r.error();
    runs.push_back(std::move(*r));
  }
  EXPECT_EQ(register_completion_run("run-3").error(), "Completion run ID is already active");
  EXPECT_EQ(register_completion_run("run-9").error(), "Too many active completions");
  EXPECT_EQ(register_completion_run("a.b").error(), "Invalid completion run ID");
  EXPECT_EQ(cancel_completion("a.b").error(), "Invalid completion run ID");
  EXPECT_TRUE(*cancel_completion("run-2"));
  // Cancelling twice still answers true: the entry stays in the table until the run object goes.
  EXPECT_TRUE(*cancel_completion("run-2"));
  EXPECT_TRUE(runs[2]->cancelled());
  EXPECT_FALSE(*cancel_completion("never"));
  // Destroys the object of run-7, which frees the slot that run-9 was refused above.
  runs.pop_back();
  EXPECT_TRUE(register_completion_run("run-9").ok());  // released again at once
  runs.clear();
  EXPECT_EQ(active_completion_count(), 0u);
}

class Runs : public ProviderExchange {
 protected:
  // Runs tarnel_complete's body on its own thread.
  std::future<std::string> start(const std::string& run_id, const std::string& profile_id,
                                 std::shared_ptr<EventSink> sink) {
    // The arguments are captured by copy because the thread outlives this call. The returned
    // future waits in its destructor, so a test has to bring its run to an end before it leaves.
    return std::async(std::launch::async, [=, this] { return complete(run_id, profile_id, sink); });
  }
  static void wait_active(std::size_t n) {
    while (active_completion_count() != n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

// One text event, then a drip without end at 20 ms steps: the answer does not finish by itself, so
// the run has to be ended from the client's side.
Script endless_drip() {
  Script s;
  s.pieces = {test::sse(test::delta_chunk("x"))};
  s.endless_drip = true;
  s.piece_delay = std::chrono::milliseconds(20);
  return s;
}

TEST_F(Runs, CancelDuringTheLoadWaitsForItThenAnswersCancelled) {
  test::ProviderStandIn standin;
  standin.script("/v1/chat/completions", endless_drip());
  const std::string id = save_local(standin.base());
  std::promise<void> reading, release;
  auto released = release.get_future().share();
  // A std::function needs a copyable hook, hence the flag behind a shared pointer. The flag lets
  // just the first read stop here; a second set_value on the same promise would throw.
  store->fault = [&, once = std::make_shared<std::atomic<bool>>(false)](Op op, std::string_view) -> std::optional<std::string> {
    if (op == Op::Read && !once->exchange(true)) {
      reading.set_value();
      released.wait();
    }
    return std::nullopt;
  };
  auto sink = std::make_shared<EventSink>();
  auto reply = start("load", id, sink);
  // Now the run is known to be inside the credential read, so the cancel below falls into the
  // load.
  reading.get_future().wait();
  EXPECT_TRUE(*cancel_completion("load"));
  release.set_value();
  EXPECT_EQ(reply.get(), "Completion cancelled");
  EXPECT_EQ(sink->sequence(), "");
  EXPECT_FALSE(*cancel_completion("load"));  // the entry left before the reply
  // The hook refers to locals of this test, so it must be gone before they are.
  store->fault = nullptr;
}

TEST_F(Runs, CancelDuringADripStopsWithoutDone) {
  test::ProviderStandIn standin;
  standin.script("/v1/chat/completions", endless_drip());
  const std::string id = save_local(standin.base());
  auto sink = std::make_shared<EventSink>();
  auto reply = start("drip", id, sink);
  // Two events show that the stream is under way, not just opened.
  sink->wait_for_events(2);
  EXPECT_TRUE(*cancel_completion("drip"));
  EXPECT_EQ(reply.get(), "Completion cancelled");
  const auto events = sink->sequence();
  EXPECT_EQ(events.find("done"), std::string::npos);
  EXPECT_EQ(sink->sequence(), events);  // nothing follows the reply
  EXPECT_EQ(active_completion_count(), 0u);
}

TEST_F(Runs, CancelAfterTheFinishKeepsTheResult) {
  test::ProviderStandIn standin;
  Script s;
  s.pieces = {test::sse(test::delta_chunk("ok")), test::sse("[DONE]")};
  standin.script("/v1/chat/completions", s);
  const std::string id = save_local(standin.base());
  auto sink = std::make_shared<EventSink>();
  // The cancel comes while the page is handed "done": the exchange is over.
  sink->on_send = [&](const Json& e) {
    if (e.at("kind") == "done") {
      // The entry is still in the table while "done" is being sent, so the cancel answers true
      // although it no longer changes the reply.
      EXPECT_TRUE(*cancel_completion("late"));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past a wait step
    }
  };
  EXPECT_EQ(complete("late", id, sink), R"({"message":{"role":"assistant","content":"ok"}})");
  EXPECT_EQ(sink->sequence(), "delta:ok|done");
}

TEST_F(Runs, APageThatGoesEndsTheRunAndFreesItsSlot) {
  test::ProviderStandIn standin;
  standin.script("/v1/chat/completions", endless_drip());
  const std::string id = save_local(standin.base());
  auto sink = std::make_shared<EventSink>();
  auto reply = start("gone", id, sink);
  sink->wait_for_events(1);
  sink->gone = true;
  const std::string r = reply.get();
  // The sink reports its absence both from send() and from open(); which one is noticed first
  // depends on timing, so either ending is right.
  EXPECT_TRUE(r == "Completion cancelled" || r == "Completion event receiver closed") << r;
  EXPECT_EQ(active_completion_count(), 0u);
}

TEST_F(Runs, EightAtOnceThenANinthThenFreeAgain) {
  test::ProviderStandIn standin;
  standin.script("/v1/chat/completions", endless_drip());
  const std::string id = save_local(standin.base());
  std::vector<std::shared_ptr<EventSink>> sinks;
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 8; ++i) {
    sinks.push_back(std::make_shared<EventSink>());
    replies.push_back(start("r" + std::to_string(i), id, sinks.back()));
  }
  // One event from each run proves that all eight hold their slots before the next two calls are
  // tried.
  for (auto& s : sinks) s->wait_for_events(1);
  EXPECT_EQ(complete("r3", id, std::make_shared<EventSink>()), "Completion run ID is already active");
  EXPECT_EQ(complete("r8", id, std::make_shared<EventSink>()), "Too many active completions");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(*cancel_completion("r" + std::to_string(i)));
  for (auto& r : replies) EXPECT_EQ(r.get(), "Completion cancelled");
  EXPECT_EQ(active_completion_count(), 0u);
  // A refused request still needed its run and its profile first.
  Json bad = request("r8", id);
  bad["messages"] = Json::array();
  EXPECT_EQ(reply(run_completion(bad, CallChannel(std::make_shared<EventSink>(), "c"))),
            "Completion requires 1 to 1001 messages");
  // The messages are empty here too, yet the missing profile is what gets reported, so the profile
  // is loaded before the request is checked.
  Json missing = request("r8", "0a1b2c3d-4e5f-4a6b-8c7d-000000000000");
  missing["messages"] = Json::array();
  EXPECT_EQ(reply(run_completion(missing, CallChannel(std::make_shared<EventSink>(), "c"))),
            "Provider profile was not found");
}

}  // namespace
}  // namespace desktop::tarnel_provider
