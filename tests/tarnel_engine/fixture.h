// Runs of a real process: an app folder holding the fake runtime (or the
// shipped one), an event log behind the sink and a log of how runs ended.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tarnel_engine/run.h"

namespace desktop::tarnel_engine::test {

namespace fs = std::filesystem;

inline const std::string kProfile = "9b2f4a1e-3c5d-4e6f-8a7b-0c1d2e3f4a5b";
constexpr auto kPatience = std::chrono::seconds(60);  // a hang fails the test, it does not pass it

inline std::string run_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "6%07d-10b1-426f-9247-bb680e5fe0c8", i);
  return buf;
}

inline EngineOptions options(const std::string& id) {
  EngineOptions o;
  o.run_id = id;
  o.profile_id = kProfile;
  o.model = "test-model";
  o.content = "Hallo";
  o.messages = Json::array();
  return o;
}

// What the sink was given. Large payloads are kept by size only.
class EventLog {
 public:
  struct Event {
    std::string kind;
    Json payload;
    Json full;  // the whole event, small ones only
  };

  // Shared with the sink, which may outlive the test's own hold.
  static EngineEventSink sink(const std::shared_ptr<EventLog>& log) {
    struct Sink final : EventSink {
      std::shared_ptr<EventLog> log;
      explicit Sink(std::shared_ptr<EventLog> l) : log(std::move(l)) {}
      Status deliver(const Json& e) override { return log->deliver(e); }
      bool reachable() const override { return !log->gone_.load(); }
    };
    return std::make_shared<Sink>(log);
  }

  // The page goes away: the sink answers so from now on.
  void vanish() { gone_ = true; }

  Status deliver(const Json& e) {
    {
      std::lock_guard lock(mu_);
      if (gone_.load() || (fail_from_ >= 0 && static_cast<int>(events_.size()) >= fail_from_)) return err("page gone");
      Event ev{e.value("kind", ""), Json(), Json()};
      const std::size_t size = text_bytes(e);
      if (size < 65536) {
        ev.payload = e.value("payload", Json());
        ev.full = e;
      } else {
        ev.payload = size;
      }
      events_.push_back(std::move(ev));
      cv_.notify_all();
      return ok_status();
    }
  }

  // Bytes of the strings inside `v`: enough to tell a big event.
  static std::size_t text_bytes(const Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().size();
    std::size_t n = 0;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + text_bytes(it.value());
    } else if (v.is_array()) {
      for (const auto& x : v) n += text_bytes(x);
    }
    return n;
  }

  // The sink fails from its n-th call on (0-based).
  void fail_from(int n) { fail_from_ = n; }

  // Waits until `pred` holds over the events.
  bool wait(const std::function<bool(const std::vector<Event>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(events_); });
  }
  bool wait_count(std::size_t n) {
    return wait([n](const std::vector<Event>& e) { return e.size() >= n; });
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.kind == "failed" ? "failed:" + e.payload.get<std::string>() : e.kind);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  int fail_from_ = -1;
  std::atomic<bool> gone_{false};
};

class EndLog {
 public:
  void add(const RunEnd& e) {
    std::lock_guard lock(mu_);
    ends_.push_back(e);
    cv_.notify_all();
  }
  // How the `n`-th run of this id ended (waits for it).
  RunEnd wait(const std::string& id, int n = 1) {
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, kPatience, [&] {
      int seen = 0;
      for (const auto& e : ends_) seen += e.run_id == id;
      return seen >= n;
    });
    EXPECT_TRUE(got) << "run " << id << " did not end";
    int seen = 0;
    for (const auto& e : ends_) {
      if (e.run_id == id && ++seen == n) return e;
    }
    return RunEnd{};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunEnd> ends_;
};

// A temporary app folder with the fake runtime copied under the program's
// name; the scenario stands where the engine script would.
class FakeApp {
 public:
  FakeApp() : app_(dir_ / "app") {
    fs::create_directories(app_ / "tarnel");
    fs::copy_file(FAKE_RUNTIME, app_ / kProgramName);
    ::chmod((app_ / kProgramName).c_str(), 0755);
    scenario("exit 0\n");
  }
  void scenario(const std::string& text) const { desktop::test::write_file(app_ / kScriptPath, text); }
  const fs::path& folder() const { return app_; }
  fs::path path(const std::string& rel) const { return dir_ / rel; }

 private:
  desktop::test::TempDir dir_;
  fs::path app_;
};

struct Harness {
  std::shared_ptr<EventLog> event_log = std::make_shared<EventLog>();
  std::shared_ptr<EndLog> end_log = std::make_shared<EndLog>();
  EventLog& events = *event_log;
  EndLog& ends = *end_log;
  std::unique_ptr<Engine> engine;
  RuntimeFiles files;
  std::vector<std::string> started;

  // Which thread a stop runs on, to tell when it has read the clock (its
  // cancel frame is queued by then).
  struct StopWatch {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id thread;
    bool seen = false;
  };
  std::shared_ptr<StopWatch> watch = std::make_shared<StopWatch>();

  explicit Harness(const fs::path& app_folder, EngineLimits limits = short_limits(), EngineClock clock = {}) {
    EngineSettings s;
    s.limits = limits;
    s.clock = [clock = std::move(clock), w = watch] {
      {
        std::lock_guard lock(w->mu);
        if (std::this_thread::get_id() == w->thread && !w->seen) {
          w->seen = true;
          w->cv.notify_all();
        }
      }
      return clock ? clock() : std::chrono::steady_clock::now();
    };
    s.app_folder = app_folder;
    s.on_run_ended = [log = end_log](const RunEnd& e) { log->add(e); };
    engine = std::make_unique<Engine>(s);
    auto f = engine->resolve_runtime_files();
    EXPECT_TRUE(f) << (f ? "" : f.error());
    if (f) files = *f;
  }

  static EngineLimits short_limits() {
    EngineLimits l;
    l.stop_grace = std::chrono::milliseconds(300);
    l.end_grace = std::chrono::milliseconds(300);
    return l;
  }

  // For stops the runtime answers by exiting on its own: a busy machine may
  // take longer than the short grace to let it read and echo what it was sent.
  static EngineLimits patient_limits() {
    EngineLimits l = short_limits();
    l.stop_grace = std::chrono::milliseconds(20'000);
    return l;
  }

  // Runs a test left behind are stopped, so no runtime outlives it.
  ~Harness() {
    for (const auto& id : started) {
      if (engine->has_run(id)) (void)engine->stop(id);
    }
  }

  // A stop on a thread of its own, returned once it has queued its cancel
  // frame (or found no room) and begun to wait.
  std::future<Result<bool>> stop_async(const std::string& id) {
    std::promise<void> running;
    auto ran = running.get_future();
    auto f = std::async(std::launch::async, [this, id, running = std::move(running)]() mutable {
      {
        std::lock_guard lock(watch->mu);
        watch->thread = std::this_thread::get_id();
        watch->seen = false;
      }
      running.set_value();
      return engine->stop(id);
    });
    ran.wait();
    std::unique_lock lock(watch->mu);
    EXPECT_TRUE(watch->cv.wait_for(lock, kPatience, [&] { return watch->seen; }));
    return f;
  }

  Status start(const std::string& id) { return start(options(id)); }
  Status start(const EngineOptions& o) {
    started.push_back(o.run_id);
    return engine->start(o.run_id, o, files, EventLog::sink(event_log));
  }
};

}  // namespace desktop::tarnel_engine::test
