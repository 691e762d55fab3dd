// Agent runner: detection with no agent on a PATH of 30 folders and with
// both fake agents, the spawn layer's cost per probe, events per second of a
// chatty fake through a run, and the latency from cancel to `finished`.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "agent_runner/agent_runner.h"
#include "core/state.h"
#include "platform/spawn.h"
#include "vault/session.h"

namespace fs = std::filesystem;
using namespace desktop;
using namespace desktop::agent_runner;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* kClaudeHelp =
    "--restricted --safe-mode --tools --allowedTools --permission-mode --permission-prompts --strict-mcp-config "
    "--mcp-config --setting-sources --settings --no-session-persistence --output-format --print --verbose "
    "--no-chrome\n";

// Holds a folder tree named after the process id, so two benches running at once do not share one.
// config() only passes the path of scenario.json, so scenario() must be called before a run that
// reads it.
struct Fixture {
  fs::path dir;
  Fixture() {
    dir = fs::temp_directory_path() / ("agent-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "vault");
    std::ofstream(dir / "vault/Home.md") << "# Home\n";
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The same FAKE_AGENT program is copied under each name, so the installed agents differ only by
  // file name and scenario entry.
  void install(const std::string& name) {
    fs::copy_file(FAKE_AGENT, dir / "bin" / name, fs::copy_options::overwrite_existing);
  }
  // Replaces the earlier scenario as a whole. The temporary stream closes at the end of the
  // statement, so the file is complete before an agent starts.
  void scenario(const Json& j) { std::ofstream(dir / "scenario.json") << j.dump(); }
  RunnerConfig config(const std::string& path) {
    RunnerConfig c;
    c.env = {"PATH=" + path, "HOME=" + (dir / "home").string(), "FAKE_AGENT_SCENARIO=" + (dir / "scenario.json").string()};
    c.program_data = dir / "etc";
    return c;
  }
};

// Times n calls of f one by one and returns the sorted element n/2. For n = 20 that is index 10,
// the upper of the two middle values. n must be at least 1.
template <class F>
double median_ms(int n, F f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto s = Clock::now();
    f();
    t.push_back(ms(Clock::now() - s));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  Fixture fx;
  std::string thirty;
  // The folders p0 to p29 exist but stay empty; the colon goes before each one but the first, so
  // the list has no empty entry.
  for (int i = 0; i < 30; ++i) {
    fs::create_directories(fx.dir / ("p" + std::to_string(i)));
    thirty += (i ? ":" : "") + (fx.dir / ("p" + std::to_string(i))).string();
  }
  std::printf("detection, no agent, PATH of 30 folders: %.3f ms\n",
              median_ms(20, [&] { (void)detect_installed_agents(fx.config(thirty)); }));

  fx.install("claude");
  fx.install("codex");
  Json claude = {{"--version", {{"stdout", "2.1.0\n"}}}, {"auth status", {{"stdout", R"({"loggedIn":true})"}}},
                 {"--help", {{"stdout", kClaudeHelp}}}};
  Json codex = {{"--version", {{"stdout", "0.161.0\n"}}}, {"login status", {{"stdout", "Logged in\n"}}},
                {"exec --help", {{"stdout", "--sandbox --json --skip-git-repo-check --ephemeral --ignore-user-config --ignore-rules --strict-config\n"}}},
                {"--help", {{"stdout", "--no-daemon\n"}}}};
  fx.scenario({{"claude", claude}, {"codex", codex}});
  // bin stands last, behind the thirty empty folders.
  const std::string path = thirty + ":" + (fx.dir / "bin").string();
  std::printf("detection, both fakes (7 probes): %.1f ms\n",
              median_ms(5, [&] { (void)detect_installed_agents(fx.config(path)); }));

  CliLaunch launch{fx.dir / "bin/claude", {}};
  std::printf("one probe (spawn, read, exit): %.2f ms\n",
              median_ms(20, [&] { (void)run_cli_probe(launch, path, {"--version"}, fx.config(path)); }));

  std::printf("spawn layer alone (start, exit, reap /bin/true): %.2f ms\n", median_ms(50, [&] {
                platform::SpawnRequest req;
                req.program = "/bin/true";
                req.cwd = "/";
                req.stdin_mode = platform::SpawnRequest::Stdin::Null;
                auto r = platform::spawn_process(req);
                if (auto* c = std::get_if<platform::Child>(&r)) (void)c->wait();
              }));

  App app;
  vault::session(app).lock()->epoch = 1;
  // Filled in by hand instead of taken from detection, so the runs below do not include the cost
  // of detecting.
  InstalledAgent agent;
  agent.launch = launch;
  agent.path_value = path;
  agent.runnable = true;
  RunParams params{agent, fx.dir / "vault", "Home.md", "go", "bench", 1};
  {
    const long lines = 50'000;
    Json run = claude;
    run["run"] = {{"chatty", lines}};
    fx.scenario({{"claude", run}});
    RunnerConfig c = fx.config(path);
    // Lifts the limit on output, so that the 50,000 lines are not cut short by the budget.
    c.limits.output_budget = UINT64_MAX;
    std::size_t events = 0;
    auto start = Clock::now();
    (void)run_cli_agent(app, params, one_shot<bool>().second, [&](const Json&) { ++events; return true; }, c);
    const double secs = ms(Clock::now() - start) / 1000;
    std::printf("chatty fake: %zu events in %.2f s = %.0f events/s\n", events, secs, events / secs);
  }
  {
    Json run = claude;
    run["run"] = {{"hang", true}};
    fx.scenario({{"claude", run}});
    std::vector<double> lat;
    // Mutex, flag and one-shot channel are made anew in each round, since a channel carries one
    // cancel only.
    for (int i = 0; i < 10; ++i) {
      RunnerConfig c = fx.config(path);
      std::mutex mu;
      std::condition_variable cv;
      bool started = false;
      Clock::time_point finished{};
      auto [tx, rx] = one_shot<bool>();
      // launch::async forces a thread of its own: a deferred task would start only at f.get(), and
      // the wait for `started` before it would never end. The lambda is mutable because it moves
      // rx on into the run.
      auto f = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
        return run_cli_agent(app, params, std::move(rx), [&](const Json& e) {
          std::lock_guard lock(mu);
          if (e["type"] == "started") started = true;
          if (e["type"] == "finished") finished = Clock::now();
          cv.notify_all();
          return true;
        }, c);
      });
      {
        // Waiting for `started` makes the cancel reach a running agent, so start-up time stays out
        // of the latency.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return started; });
      }
      // Taken before send, so the latency includes delivery of the cancel. `finished` is read
      // without the lock further down, which is sound because f.get() returns only after the
      // callback's thread has written it.
      const auto sent = Clock::now();
      tx.send(true);
      (void)f.get();
      lat.push_back(ms(finished - sent));
    }
    std::sort(lat.begin(), lat.end());
    std::printf("cancel to finished, agent ignoring the stop (2 s grace): median %.1f ms\n", lat[lat.size() / 2]);
  }
  {
    // An agent that ends on its own when asked: the fake exits right after
    // its output, so this is the round latency without the grace.
    Json run = claude;
    run["run"] = {{"lines", {"x"}}};
    fx.scenario({{"claude", run}});
    // Times the whole call, from building the config and spawning the fake to the return of
    // run_cli_agent.
    std::printf("run of a fake that exits at once, start to finished: %.1f ms\n", median_ms(10, [&] {
                  (void)run_cli_agent(app, params, one_shot<bool>().second, [](const Json&) { return true; }, fx.config(path));
                }));
  }
  return 0;
}
