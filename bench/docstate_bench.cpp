// Document-state benchmarks: loading a document of 10k updates, bootstrap
// batches of 1,000 and 5,000 entries (total and index-lock hold), and the
// binary listing over 10k files with a cold and a warm hash cache.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/dispatch.h"
#include "core/state.h"
#include "docstate/binary_ipc.h"
#include "docstate/docstate.h"
#include "index/index.h"
#include "vault/session.h"
#include "vault_gen.h"

namespace fs = std::filesystem;
using namespace desktop;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One vault with its index, app and command table. The session and `handle` share the same index,
// so a bench can fill it directly through the handle and then read it through a command.
struct Bench {
  explicit Bench(const fs::path& root) : root(root) {
    fs::create_directories(root);
    docstate::register_commands(table);
    auto db = index::open_index(root);
    if (!db) {
      std::fprintf(stderr, "open_index: %s\n", db.error().c_str());
      std::exit(1);
    }
    handle = index::make_index_handle(std::move(*db));
    auto s = vault::session(app).lock();
    s->root = root;
    s->index = handle;
    s->epoch = 1;
  }
  // Runs a command's handler directly on this thread. The name must be registered, as the result
  // of find() is used unchecked. An error is printed and the answer still returned.
  Answer call(const std::string& name, Payload p) {
    Invocation inv;
    inv.command = name;
    inv.payload = std::move(p);
    Call c(app, inv);
    Answer a = table.find(name)->handler(c);
    if (a.is_error()) std::fprintf(stderr, "%s: %s\n", name.c_str(), a.error.c_str());
    return a;
  }
  fs::path root;
  App app;
  CommandTable table;
  std::shared_ptr<index::IndexHandle> handle;
};

void bench_load(const fs::path& base) {
  Bench b(base / "load");
  bench::Rng rng(7);
  std::string update(1024, '\0');
  {
    // The block gives the lock back before the load command runs. One transaction around all
    // inserts spares a commit per update. The data comes to 10,000 * 1,024 bytes, about 9.8 MiB.
    auto db = b.handle->lock();
    (void)db->exec("BEGIN");
    for (int i = 0; i < 10'000; ++i) {
      for (auto& ch : update) ch = static_cast<char>(rng.next());
      (void)index::append_update(*db, "doc", {reinterpret_cast<const std::uint8_t*>(update.data()), update.size()});
    }
    (void)db->exec("COMMIT");
  }
  double best = 1e9, total = 0;
  std::size_t size = 0;
  const int runs = 10;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    Answer a = b.call("load_yjs_state", Json{{"docId", "doc"}});
    double ms = ms_since(t);
    size = a.bytes.size();
    best = std::min(best, ms);
    total += ms;
  }
  std::printf("load_yjs_state 10k updates (%.1f MiB frame): best %.1f ms, mean %.1f ms\n", size / 1048576.0, best,
              total / runs);
}

void bench_bootstrap(const fs::path& base, std::size_t n) {
  Bench b(base / ("boot" + std::to_string(n)));
  bench::VaultGenOptions opts;
  opts.notes = n;
  docstate::binary_ipc::BootstrapBatchMeta meta;
  std::string payload;
  std::string snapshot(2048, 's'), vector(64, 'v');
  for (std::size_t i = 0; i < n; ++i) {
    std::string text = bench::note_text(i, opts);
    // The sizes listed here tell the cut where each part ends, so they must follow the order in
    // which the payload is joined: text, snapshot, vector.
    meta.entries.push_back({"doc-" + std::to_string(i), bench::note_rel_path(i, opts), text.size(), snapshot.size(),
                            vector.size()});
    payload += text + snapshot + vector;
  }
  auto t = Clock::now();
  // Cutting needs no index and is timed before the lock is taken; the printed total is the sum of
  // both times and leaves out building the payload.
  auto cut = docstate::cut_bootstrap_entries(meta, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  double cut_ms = ms_since(t);
  // Starts before lock() and is read after the block ends, so it also covers taking and releasing
  // the lock, which no other thread here competes for.
  auto locked = Clock::now();
  {
    auto db = b.handle->lock();
    auto out = docstate::apply_bootstrap_entries(*db, b.root, std::move(*cut));
    if (!out) std::fprintf(stderr, "bootstrap: %s\n", out.error().c_str());
  }
  double lock_ms = ms_since(locked);
  std::printf("apply_bootstrap_batch %zu entries (%.1f MiB payload): total %.0f ms, index lock held %.0f ms (cut %.0f ms)\n",
              n, payload.size() / 1048576.0, cut_ms + lock_ms, lock_ms, cut_ms);
}

void bench_listing(const fs::path& base) {
  Bench b(base / "list");
  bench::Rng rng(3);
  std::string bytes(8192, '\0');
  for (int i = 0; i < 10'000; ++i) {
    // i % 100 has the same parity as i, so this makes 50 folders under each parent with 100 files
    // apiece. File 205 goes to attachments/d5/f205.png.
    fs::path dir = b.root / (i % 2 ? "attachments" : "images") / ("d" + std::to_string(i % 100));
    fs::create_directories(dir);
    // New random bytes per file, so that the files do not share one content.
    for (auto& ch : bytes) ch = static_cast<char>(rng.next());
    std::ofstream(dir / ("f" + std::to_string(i) + ".png"), std::ios::binary).write(bytes.data(), bytes.size());
  }
  auto t = Clock::now();
  // The first listing in a fresh vault is the cold one. The files stay untouched afterwards, so
  // the five later calls can use what it cached.
  Answer cold = b.call("list_binaries", Json::object());
  double cold_ms = ms_since(t);
  double warm_best = 1e9;
  for (int i = 0; i < 5; ++i) {
    t = Clock::now();
    (void)b.call("list_binaries", Json::object());
    warm_best = std::min(warm_best, ms_since(t));
  }
  std::printf("list_binaries 10k files of 8 KiB (%zu listed): cold %.0f ms, warm best %.0f ms\n", cold.json.size(),
              cold_ms, warm_best);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quill-docstate-bench";
  // Whatever base names is deleted with all its contents, here and at the end, so an argument must
  // name a folder that may go. Each bench works in a subfolder of its own.
  fs::remove_all(base);
  bench_load(base);
  bench_bootstrap(base, 1000);
  bench_bootstrap(base, 5000);
  bench_listing(base);
  fs::remove_all(base);
  return 0;
}
