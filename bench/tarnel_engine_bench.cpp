// Runtime engine: start to first event with the shipped runtime (and a whole
// turn), relay throughput of 1 KiB and 8 MiB frames, reply round trip, CPU of
// four idle runs, and spawns per second.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "tarnel_engine/tarnel_engine.h"

namespace fs = std::filesystem;
using namespace desktop;
using namespace desktop::tarnel_engine;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Pads the number so that the id keeps its 8-4-4-4-12 shape: 12 gives 60000012 as the first group.
// The 36 characters and the terminator fit the buffer as long as i has at most seven digits.
std::string run_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "6%07d-10b1-426f-9247-bb680e5fe0c8", i);
  return buf;
}

EngineOptions options(const std::string& id) {
  EngineOptions o;
  o.run_id = id;
  o.profile_id = "9b2f4a1e-3c5d-4e6f-8a7b-0c1d2e3f4a5b";
  o.model = "bench";
  o.content = "Hallo";
  return o;
}

// A sink that answers every request at once and notes the first event.
struct AutoSink final : EventSink {
  // Not owned. It and id must be set before the run starts if requests are to be answered, and the
  // engine must outlive its use here.
  Engine* engine = nullptr;
  std::string id;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point first{};
  std::size_t events = 0;
  bool ended = false;
  Status deliver(const Json& e) override {
    {
      std::lock_guard lock(mu);
      // Only the first event sets the time; later ones just raise the count. Both are guarded by
      // mu.
      if (events++ == 0) first = Clock::now();
      cv.notify_all();
    }
    // The lock is already released here, so an event delivered while reply() runs cannot block on
    // it.
    if (e.value("kind", "") != "request") return ok_status();
    const std::string op = e["operation"];
    Json value;
    // Other operations are answered with a JSON null.
    if (op == "complete") value = Json{{"message", {{"role", "assistant"}, {"content", "ok"}}}};
    (void)engine->reply(id, e["requestId"], true, value, std::nullopt);
    return ok_status();
  }
  bool reachable() const override { return true; }
};

// Collects the ids of ended runs and lets a thread wait for one. Ids are never taken out, so a
// reused id would make wait() return at once.
struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ended;
  void wait(const std::string& id) {
    std::unique_lock lock(mu);
    // The list is checked before sleeping, so a run that ended before this call is not missed.
    cv.wait(lock, [&] { return std::find(ended.begin(), ended.end(), id) != ended.end(); });
  }
};

std::unique_ptr<Engine> make_engine(const fs::path& folder, Ends& ends) {
  EngineSettings s;
  s.app_folder = folder;
  // Holds ends by reference, so it must outlive the engine. The callers declare it first, which
  // destroys it last.
  s.on_run_ended = [&ends](const RunEnd& e) {
    std::lock_guard lock(ends.mu);
    ends.ended.push_back(e.run_id);
    ends.cv.notify_all();
  };
  return std::make_unique<Engine>(s);
}

struct Timed {
  Clock::duration to_first, to_end;
  std::size_t events;
};

Timed one_run(Engine& engine, Ends& ends, const std::string& id) {
  auto sink = std::make_shared<AutoSink>();
  sink->engine = &engine;
  sink->id = id;
  // Resolved before the clock starts, so finding the runtime files is not part of the start time.
  auto files = engine.resolve_runtime_files();
  if (!files) {
    std::fprintf(stderr, "runtime files: %s\n", files.error().c_str());
    std::exit(1);
  }
  auto t0 = Clock::now();
  if (auto s = engine.start(id, options(id), *files, sink); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().c_str());
    std::exit(1);
  }
  ends.wait(id);
  auto t1 = Clock::now();
  // Locked because deliver() writes these fields from the engine's side.
  std::lock_guard lock(sink->mu);
  return {sink->first - t0, t1 - t0, sink->events};
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank and clamps to the last sample. With 20 samples p95 gives 18.05 +
  // 0.5, so index 18, the second largest. The vector must not be empty.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Builds an application folder around the fake runtime. The program is copied only once per
// folder, while the script is rewritten on each call.
fs::path fake_app(const fs::path& root, const std::string& scenario) {
  fs::create_directories(root / "tarnel");
  if (!fs::exists(root / kProgramName)) {
    fs::copy_file(FAKE_RUNTIME, root / kProgramName);
    ::chmod((root / kProgramName).c_str(), 0755);
  }
  std::ofstream(root / kScriptPath) << scenario;
  return root;
}

}  // namespace

int main() {
  const fs::path tmp = fs::temp_directory_path() / ("quill-engine-bench-" + std::to_string(::getpid()));
  int next = 0;

  {  // the shipped runtime
    Ends ends;
    auto engine = make_engine(RUNTIME_DIR, ends);
    std::vector<double> first, whole;
    for (int i = 0; i < 20; ++i) {
      Timed t = one_run(*engine, ends, run_id(++next));
      first.push_back(ms(t.to_first));
      whole.push_back(ms(t.to_end));
    }
    std::printf("shipped runtime, start to first event: p50 %.1f ms, p95 %.1f ms; whole turn p50 %.1f ms, p95 %.1f ms\n",
                pct(first, 0.5), pct(first, 0.95), pct(whole, 0.5), pct(whole, 0.95));
  }

  // Ends a scripted turn. A script without this frame does not finish by itself, which the idle
  // block relies on.
  const std::string fin = "frame {\"kind\":\"finished\",\"payload\":[]}\n";
  {  // relay throughput
    Ends ends;
    // The rate divides all events by the time from start to end, so process start is included;
    // 100,000 frames keep its share small.
    auto engine = make_engine(fake_app(tmp / "small", "start\nbulk 100000 1024\n" + fin), ends);
    Timed t = one_run(*engine, ends, run_id(++next));
    std::printf("relay, 1 KiB frames: %.0f events/s (%zu events in %.0f ms)\n", t.events / (ms(t.to_end) / 1000),
                t.events, ms(t.to_end));
    auto big = make_engine(fake_app(tmp / "big", "start\nbulk 15 8388608\n" + fin), ends);
    t = one_run(*big, ends, run_id(++next));
    // Counts payload only: 15 frames of 8,388,608 bytes are about 125.8 MB, so a run of one second
    // would print 125.8 MB/s.
    std::printf("relay, 8 MiB frames: %.1f MB/s (%zu events in %.0f ms)\n", 15 * 8.388608 / (ms(t.to_end) / 1000),
                t.events, ms(t.to_end));
  }

  {  // reply round trip: each request waits for the last one's reply
    Ends ends;
    auto engine = make_engine(fake_app(tmp / "pingpong", "start\npingpong 250\n" + fin), ends);
    double total = 0;
    for (int i = 0; i < 4; ++i) total += ms(one_run(*engine, ends, run_id(++next)).to_end);
    // Four runs of 250 trips make 1,000, so the total in ms over 1,000 is ms per trip. Start and
    // end of the runs are spread over the trips.
    std::printf("reply round trip (reply to next event): %.3f ms\n", total / 1000);
  }

  {  // four idle runs
    Ends ends;
    // The script hangs after the start and sends no finishing frame, so the runs stay open until
    // they are stopped below.
    auto engine = make_engine(fake_app(tmp / "idle", "start\nhang\n"), ends);
    auto files = engine->resolve_runtime_files();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      ids.push_back(run_id(++next));
      auto sink = std::make_shared<AutoSink>();
      sink->engine = engine.get();
      (void)engine->start(ids.back(), options(ids.back()), *files, sink);
    }
    // User plus system time of this process alone; the time of its child processes is not in
    // RUSAGE_SELF.
    auto cpu = [] {
      rusage r{};
      getrusage(RUSAGE_SELF, &r);
      return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3;
    };
    const double c0 = cpu();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double used = cpu() - c0, wall = ms(Clock::now() - w0);
    // 50 ms of CPU over 5,000 ms of wall time would print as 1.00%.
    std::printf("4 idle runs: %.2f%% of one core (%.1f ms CPU in %.0f ms)\n", 100 * used / wall, used, wall);
    for (const auto& id : ids) (void)engine->stop(id);
  }

  {  // spawns per second
    for (auto children : {platform::SpawnRequest::Children::Allowed, platform::SpawnRequest::Children::Refused}) {
      platform::SpawnRequest req;
      req.program = "/bin/true";
      req.cwd = "/";
      req.children = children;
      const int n = 300;
      auto t0 = Clock::now();
      for (int i = 0; i < n; ++i) {
        auto r = platform::spawn_process(req);
        // Each child is waited for before the next spawn, so this is the rate of one spawn after
        // another, not of parallel ones.
        if (auto* c = std::get_if<platform::Child>(&r)) (void)c->wait();
      }
      std::printf("spawn + wait of /bin/true%s: %.0f per second\n",
                  children == platform::SpawnRequest::Children::Refused ? " (no children)" : "",
                  n / (ms(Clock::now() - t0) / 1000));
    }
  }
  std::error_code ec;
  // The engines are gone by now, each destroyed at the end of its block. The error code keeps a
  // failed clean-up from throwing.
  fs::remove_all(tmp, ec);
}
