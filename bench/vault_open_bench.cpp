// Opening a generated vault, change latency and bulk copies into an open vault.
//
//   vault_open_bench [notes=10000]
//
// Prints: time to `vault-opened` and to `index-ready` for a fresh vault and
// for a second opening of the same vault; the latency from a note write to its
// `files-changed`; and for copying the notes into an open vault the time until
// the last one is reported and the longest wait of a probe for the index lock
// (the longest hold by the watcher's chunks).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/state.h"
#include "platform/known_folders.h"
#include "platform/shell.h"
#include "vault/settings.h"
#include "vault/vault.h"
#include "vault_gen.h"
#include "vault_open/vault_open.h"
#include "seams/platform.h"

namespace fs = std::filesystem;
using namespace desktop;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the window: it stamps the events the benchmark times and wakes whoever waits. `mu`
// guards the times, the counter and `probe`, since events can arrive while main is waiting.
class BenchShell : public platform::Shell {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard l(mu);
    auto now = Clock::now();
    if (event == "vault-opened") opened = now;
    if (event == "index-ready") ready = now;
    if (event == "files-changed") {
      last_change = now;
      for (auto& c : payload["changes"]) {
        ++changes;
        if (c["path"] == probe) probe_seen = now;
      }
    }
    cv.notify_all();
  }
  // There is no main loop here, so the function runs at once on the calling thread and has
  // finished when this returns.
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }

  template <class P>
  void wait(P pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    // The predicate runs with `mu` held, so callers read the fields in it without locking.
    // Reaching the limit is not reported.
    std::unique_lock l(mu);
    cv.wait_for(l, limit, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point opened{}, ready{}, last_change{}, probe_seen{};
  std::size_t changes = 0;
  std::string probe;
  platform::ScriptedDialogs dialogs_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void open_once(App& app, BenchShell& shell, const fs::path& root, const char* label) {
  {
    std::lock_guard l(shell.mu);
    // Cleared before the clock starts; otherwise the second opening would find the first one's
    // index-ready time and stop waiting at once.
    shell.opened = shell.ready = {};
  }
  auto t0 = Clock::now();
  auto info = vault_open::open_vault_logged(app, root);
  if (!info) {
    std::fprintf(stderr, "open failed: %s\n", info.error().c_str());
    std::exit(1);
  }
  shell.wait([&] { return shell.ready != Clock::time_point{}; });
  std::printf("%s: vault-opened %.1f ms, index-ready %.1f ms (index %llu ms, watcher %llu ms, publish %llu ms)\n", label,
              ms(shell.opened - t0), ms(shell.ready - t0), (unsigned long long)info->timing->index_open_ms,
              (unsigned long long)info->timing->watcher_ms, (unsigned long long)info->timing->publish_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
  // The process id keeps runs at the same time out of each other's folders.
  fs::path base = fs::temp_directory_path() / ("quill-open-bench-" + std::to_string(::getpid()));
  fs::create_directories(base / "home");
  platform::KnownFolders kf;
  kf.home = base / "home";
  kf.roaming = base / "home/.config";
  kf.local = base / "home/.local/share";
  // Set before the App is built, so what it looks up through the known folders lands under `base`.
  platform::set_known_folders_for_tests(kf);

  // Declared before the App, which holds a plain pointer to it, so it is destroyed after the App.
  BenchShell shell;
  App app;
  app.shell = &shell;

  fs::path root = base / "vault";
  auto g0 = Clock::now();
  bench::VaultGenOptions gen;
  gen.notes = static_cast<std::size_t>(notes);
  gen.seed = 42;
  bench::generate_vault(root, gen);
  std::printf("generated %d notes in %.0f ms\n", notes, ms(Clock::now() - g0));

  open_once(app, shell, root, "first open ");
  open_once(app, shell, root, "second open");

  // Latency of single writes.
  double worst = 0, total = 0;
  const int rounds = 20;
  for (int i = 0; i < rounds; ++i) {
    std::string rel = "latency-" + std::to_string(i) + ".md";
    {
      std::lock_guard l(shell.mu);
      // The name has to be set before the file is written, or its event could pass without a
      // match.
      shell.probe = rel;
      shell.probe_seen = {};
    }
    auto t = Clock::now();
    std::ofstream(root / rel) << "# probe " << i << "\n";
    shell.wait([&] { return shell.probe_seen != Clock::time_point{}; }, std::chrono::seconds(10));
    double d = ms(shell.probe_seen - t);
    total += d;
    worst = std::max(worst, d);
  }
  std::printf("write -> files-changed: mean %.1f ms, worst %.1f ms (%d writes)\n", total / rounds, worst, rounds);

  // Copy the notes into the open vault while a probe measures lock waits.
  fs::path src = base / "copy-src";
  gen.seed = 7;
  // Paths do not depend on the seed, so these notes have the same names as the vault's but other
  // text. They are made outside the vault, so the watcher sees only the copy.
  bench::generate_vault(src, gen);
  auto open = vault::with_open_vault(app, std::nullopt);
  std::atomic<bool> done{false};
  std::atomic<double> longest{0};
  // Takes the index lock about once a millisecond and times the wait. A hold that falls between
  // two tries is missed, so the result is a lower bound. Only this thread writes `longest`, so a
  // plain compare and store is enough.
  std::thread probe([&] {
    while (!done) {
      auto t = Clock::now();
      { auto g = open->index->lock(); }
      double w = ms(Clock::now() - t);
      if (w > longest) longest = w;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string last_rel;
  {
    std::lock_guard l(shell.mu);
    shell.changes = 0;
    shell.last_change = {};
  }
  auto c0 = Clock::now();
  fs::copy(src, root / "copied", fs::copy_options::recursive);
  auto copied = Clock::now();
  // Settled: no files-changed for two seconds.
  for (;;) {
    // Sleeps before taking the lock, so emit is not held up. The two quiet seconds are not in the
    // printed time, which ends at last_change.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard l(shell.mu);
    if (shell.last_change != Clock::time_point{} && Clock::now() - shell.last_change > std::chrono::seconds(2)) break;
  }
  done = true;
  probe.join();
  std::printf("copy of %d notes: copy %.0f ms, last files-changed %.0f ms after the copy began, %zu changes, "
              "longest index-lock wait %.1f ms\n",
              notes, ms(copied - c0), ms(shell.last_change - c0), shell.changes, longest.load());

  {
    auto s = vault::session(app).lock();
    // The watcher goes first, then both holders of the index, so that neither is still using files
    // under `base` when it is deleted.
    s->watcher.reset();
    s->index.reset();
  }
  open->index.reset();
  fs::remove_all(base);
  return 0;
}
