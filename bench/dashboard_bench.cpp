// Dashboards under load.
//
//   dashboard_bench query [notes...]     query_notes on generated indexes (default 10000 50000 100000)
//   dashboard_bench views                the view service with a stub responder
//   dashboard_bench headless PROGRAM     the headless host's view port over HTTP
//   dashboard_bench                      all three (PROGRAM beside this binary's build folder)
//
// Query indexes hold mostly rows the engine skips (ignored folders, files
// that are no notes), so each call reads far more rows than it returns.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "dashboard/note_query.h"
#include "dashboard/view_scheme.h"
#include "index/index.h"
#include "vault/session.h"
#include "vault_gen.h"

namespace fs = std::filesystem;
using namespace desktop;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double p50 = 0, p99 = 0, max = 0;
};

// Sorts its own copy and picks the nearest rank. With 60 samples p50 is index 30 and p99 index 58
// (0.99 * 59 + 0.5 = 58.91, cut to 58); with 30 samples p99 is index 29, the same as max. An empty
// list gives zeros.
Stats summarise(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.99), ms.back()};
}

double since_ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so a difference of two
// readings shows only growth past the earlier peak.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// ---- query_notes ------------------------------------------------------------

void fill_index(sql::Db& db, std::size_t notes) {
  bench::Rng rng(notes);
  static const char* kStatus[] = {"open", "done", "waiting", "dropped"};
  (void)db.exec("BEGIN");
  // The note_tags rows below use tag ids from 1 + below(40), so they count on these forty tags
  // getting the ids 1 to 40 in a fresh index.
  for (int t = 0; t < 40; ++t) (void)db.exec("INSERT INTO tags(name) VALUES('tag" + std::to_string(t) + "')");
  auto note = *db.prepare("INSERT INTO notes(id,path,title,mtime,frontmatter) VALUES(?,?,?,?,?)");
  // The three picks per row are random and may repeat. OR IGNORE passes over a pair that a
  // uniqueness constraint rejects, so a row can end up with fewer than three tags.
  auto tag = *db.prepare("INSERT OR IGNORE INTO note_tags(note_id,tag_id) VALUES(?,?)");
  for (std::size_t i = 0; i < notes; ++i) {
    const std::string id = "doc" + std::to_string(i);
    // Nine rows in ten are skipped by the path rules.
    std::string path;
    // The last digit of i picks the kind: 0 is a note, 1 to 3 node_modules, 4 and 5 images, 6 and
    // 7 trash, 8 and 9 build output. Row 100 becomes notes/f3/n100.md, since 100 % 97 = 3. With
    // 10,000 rows, 11 notes fall into notes/f3, the folder one of the query cases asks for.
    switch (i % 10) {
      case 0: path = "notes/f" + std::to_string(i % 97) + "/n" + std::to_string(i) + ".md"; break;
      case 1: case 2: case 3: path = "node_modules/pkg" + std::to_string(i % 31) + "/r" + std::to_string(i) + ".md"; break;
      case 4: case 5: path = "notes/f" + std::to_string(i % 97) + "/img" + std::to_string(i) + ".png"; break;
      case 6: case 7: path = ".trash/n" + std::to_string(i) + ".md"; break;
      default: path = "build/out" + std::to_string(i) + ".md"; break;
    }
    // All rows carry the tags x and y in their frontmatter, so the "property in array" case, which
    // asks for x, rejects none by value. The status is one of four, so "done" keeps about a
    // quarter.
    const std::string fm = "{\"status\":\"" + std::string(kStatus[rng.below(4)]) + "\",\"priority\":" +
                           std::to_string(rng.below(5)) + ",\"tags\":[\"x\",\"y\"]}";
    note.reset();
    note.bind(1, id).bind(2, path).bind(3, "Title " + std::to_string(rng.below(100000)));
    // Times spread over 1,600,000,000 to 1,699,999,999; the modifiedSince case cuts at
    // 1,650,000,000, about the middle.
    note.bind(4, static_cast<std::int64_t>(1'600'000'000 + rng.below(100'000'000)));
    note.bind(5, fm);
    (void)note.run();
    for (int k = 0; k < 3; ++k) {
      tag.reset();
      tag.bind(1, id).bind(2, static_cast<std::int64_t>(1 + rng.below(40)));
      (void)tag.run();
    }
  }
  (void)db.exec("COMMIT");
}

void run_query_bench(std::size_t notes) {
  fs::path root = fs::temp_directory_path() / ("quill-dash-bench-" + std::to_string(notes));
  fs::remove_all(root);
  fs::create_directories(root);
  auto opened = index::open_index(root);
  if (!opened) {
    std::fprintf(stderr, "open_index: %s\n", opened.error().c_str());
    std::exit(1);
  }
  // The index is filled through the plain connection first and then moved into the handle, so db
  // must not be used after that.
  sql::Db db = std::move(*opened);
  auto t0 = Clock::now();
  fill_index(db, notes);
  std::printf("index of %zu rows (%zu of them notes), filled in %.0f ms\n", notes, notes / 10, since_ms(t0));
  auto handle = index::make_index_handle(std::move(db));

  std::vector<std::string> ids;
  // Stepping by 7919 scatters the ids over the index: with 10,000 rows, i = 1 gives doc7919 and i
  // = 2 gives doc5838. 7919 shares no factor with 10,000, so the 200 ids are distinct, and the 20
  // with i divisible by 10 name notes.
  for (std::size_t i = 0; i < 200; ++i) ids.push_back("doc" + std::to_string((i * 7919) % notes));
  struct Case {
    const char* name;
    std::function<void(dashboard::NoteQuery&)> set;
  } cases[] = {
      {"no filter, path", [](auto&) {}},
      {"folder", [](auto& q) { q.folder = "notes/f3"; }},
      {"tag", [](auto& q) { q.tag = "#tag7"; }},
      {"property", [](auto& q) { q.property = dashboard::PropertyFilter{"status", Json("done")}; }},
      {"property in array", [](auto& q) { q.property = dashboard::PropertyFilter{"tags", Json("x")}; }},
      {"modifiedSince", [](auto& q) { q.modified_since = 1'650'000'000; }},
      {"extensions", [](auto& q) { q.extensions = std::vector<std::string>{"md", "txt"}; }},
      {"docIds (200)", [&](auto& q) { q.doc_ids = ids; }},
      {"sort title", [](auto& q) { q.sort = dashboard::NoteSort::Title; }},
      {"sort modified-desc", [](auto& q) { q.sort = dashboard::NoteSort::ModifiedDesc; }},
      {"sort modified-asc", [](auto& q) { q.sort = dashboard::NoteSort::ModifiedAsc; }},
      {"tag + folder + modified-desc",
       [](auto& q) {
         q.tag = "tag7";
         q.folder = "notes";
         q.sort = dashboard::NoteSort::ModifiedDesc;
       }},
  };
  // The largest index gets half the runs to keep the bench short; with 30 samples the printed p99
  // is simply the slowest call.
  const int runs = notes >= 100'000 ? 30 : 60;
  for (const auto& c : cases) {
    dashboard::NoteQuery q;
    q.limit = 200;
    // The case changes a fresh query after the limit is set, so filters do not carry over from one
    // case to the next.
    c.set(q);
    std::vector<double> held, total;
    std::size_t rows = 0;
    for (int i = 0; i < runs; ++i) {
      // Two clocks: this one covers the whole call with waiting for the handle, the query and the
      // JSON, while t_lock starts inside the callback and covers the query alone.
      auto t_call = Clock::now();
      double lock_ms = 0;
      auto r = handle->with_db([&](sql::Db& d) {
        auto t_lock = Clock::now();
        auto out = dashboard::query_notes_sql(d, q);
        lock_ms = since_ms(t_lock);
        return out;
      });
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", c.name, r.error().c_str());
        std::exit(1);
      }
      // Must be read before the next line moves the rows out of r.
      rows = r->size();
      // The JSON text is not used; building it here puts the cost of serialising into the call
      // time but not into the lock time.
      auto json = json_dump(dashboard::serialize_note_rows(std::move(*r)));
      held.push_back(lock_ms);
      total.push_back(since_ms(t_call));
    }
    auto h = summarise(held), t = summarise(total);
    std::printf("  %-30s rows %3zu  lock held p50 %7.2f p99 %7.2f ms   call p50 %7.2f p99 %7.2f ms\n", c.name, rows,
                h.p50, h.p99, t.p50, t.p99);
  }
  fs::remove_all(root);
}

// ---- the view service -----------------------------------------------------------

struct ViewVault {
  fs::path root;
  std::size_t images = 0;
};

// Makes `images` files of 2 KiB and `large` files of exactly MAX_VIEW_RESOURCE_BYTES, the biggest
// size by that constant. Leftovers of an earlier run are removed first; the caller removes the
// folder when done.
ViewVault make_view_vault(const std::string& name, std::size_t images, std::size_t large) {
  ViewVault v{fs::temp_directory_path() / name, images};
  fs::remove_all(v.root);
  fs::create_directories(v.root / "img");
  const std::string small(2048, 'p');
  for (std::size_t i = 0; i < images; ++i) std::ofstream(v.root / "img" / ("i" + std::to_string(i) + ".png")) << small;
  const std::string big(dashboard::MAX_VIEW_RESOURCE_BYTES, 'b');
  for (std::size_t i = 0; i < large; ++i) std::ofstream(v.root / ("big" + std::to_string(i) + ".mp4")) << big;
  return v;
}

// Keeps `in_flight` requests going until `total` have been answered.
template <class Submit>
std::vector<double> drive(std::size_t total, std::size_t in_flight, Submit submit, std::size_t* refused) {
  // The callbacks refer to these locals from whatever thread answers, so the function may return
  // only when all `total` answers are in. The loop condition on `done` ensures that.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0, done = 0, active = 0;
  std::vector<double> ms;
  ms.reserve(total);
  std::unique_lock l(mu);
  while (done < total) {
    while (active < in_flight && started < total) {
      // Both counters move before the lock is let go, so an answer that comes back at once finds
      // its own slot already counted.
      ++active;
      const std::size_t i = started++;
      auto t0 = Clock::now();
      // The lock must be free during submit: a callback that runs on this thread before submit
      // returns would otherwise lock mu a second time and hang.
      l.unlock();
      // t0 is captured by value because it ends with this loop pass, while the answer may come
      // later.
      submit(i, [&, t0](int status) {
        std::lock_guard g(mu);
        // A refusal counts as an answer and frees its slot, so the next index is sent straight
        // away; the refused index is not tried again. The returned list can therefore be shorter
        // than `total`.
        if (status == 429 && refused) ++*refused;
        // Latencies of served requests only.
        if (status != 429) ms.push_back(since_ms(t0));
        --active;
        ++done;
        // Notifying under the lock keeps the waiting thread from seeing the last answer, returning
        // and destroying cv while this call still uses it.
        cv.notify_all();
      });
      l.lock();
    }
    // Wakes for either of two reasons: a slot is free with work left to send, or everything is
    // answered. Without the second, the tail of the run would wait forever once nothing is left to
    // start.
    cv.wait(l, [&] { return (active < in_flight && started < total) || done >= total; });
  }
  return ms;
}

void run_view_bench() {
  App app;
  auto v = make_view_vault("quill-dash-views", 2000, 16);
  {
    // The session gets its root and epoch before the service is asked for anything. Epoch 1 is the
    // number in the /vault/1/ paths below.
    auto s = vault::session(app).lock();
    s->root = v.root;
    s->epoch = 1;
  }
  dashboard::ViewService svc(app, {"pelmar-view:"}, {});
  // Turns a path into a GET request and hands on only the status, dropping the body, which is the
  // form drive() expects.
  auto get = [&](const std::string& path, std::function<void(int)> done) {
    dashboard::ViewRequest r{"GET", path, std::nullopt};
    svc.serve(std::move(r), [done](dashboard::ViewResponse resp) { done(resp.status); });
  };
  std::printf("view service (stub responder)\n");
  // The first round only warms things up; its figures are computed but not printed.
  for (int round = 0; round < 2; ++round) {
    std::size_t refused = 0;
    auto t0 = Clock::now();
    // QUILL_BENCH_VIEWS replaces the default of 20,000 requests, which goes over the 2,000 images
    // ten times.
    const std::size_t total = std::getenv("QUILL_BENCH_VIEWS") ? std::strtoull(std::getenv("QUILL_BENCH_VIEWS"), nullptr, 10) : 20000;
    auto ms = drive(total, 16, [&](std::size_t i, auto done) {
      get("/__pelmar/vault/1/img/i" + std::to_string(i % v.images) + ".png", done);
    }, &refused);
    double secs = since_ms(t0) / 1000;
    auto s = summarise(ms);
    if (round == 1)
      std::printf("  small images, 16 in flight: %8.0f served/s  p50 %6.3f ms  p99 %6.3f ms  (%zu of %zu re-sent at once got 429)\n",
                  ms.size() / secs, s.p50, s.p99, refused, total);
  }
  {
    const long rss0 = peak_rss_kib();
    std::size_t refused = 0;
    // Total and in-flight limit are both 16, so all reads are submitted without waiting for an
    // answer, each for a file of its own.
    auto ms = drive(16, 16, [&](std::size_t i, auto done) { get("/__pelmar/vault/1/big" + std::to_string(i) + ".mp4", done); },
                    &refused);
    auto s = summarise(ms);
    std::printf("  16 concurrent 10 MiB reads:  p50 %6.1f ms  p99 %6.1f ms  peak RSS +%ld MiB  (429: %zu)\n", s.p50,
                s.p99, (peak_rss_kib() - rss0) / 1024, refused);
  }
  {
    // These are atomic because callbacks raise them outside the lock. Any status other than 200
    // lands in `refused`.
    std::atomic<int> ok{0}, refused{0};
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    for (int i = 0; i < 200; ++i)
      get("/__pelmar/vault/1/big" + std::to_string(i % 16) + ".mp4", [&](int status) {
        (status == 200 ? ok : refused)++;
        std::lock_guard l(mu);
        ++answered;
        cv.notify_all();
      });
    {
      // Waits for all 200 answers, since the callbacks hold references to the locals of this
      // block; the single request after it then meets a service that has answered the whole burst.
      std::unique_lock l(mu);
      cv.wait(l, [&] { return answered == 200; });
    }
    auto t0 = Clock::now();
    int status = 0;
    std::mutex m2;
    std::condition_variable c2;
    bool got = false;
    get("/__pelmar/vault/1/img/i1.png", [&](int s) {
      std::lock_guard l(m2);
      status = s;
      got = true;
      c2.notify_all();
    });
    std::unique_lock l(m2);
    c2.wait(l, [&] { return got; });
    std::printf("  burst of 200 (10 MiB files):  %d served, %d refused with 429; next request %d after %.2f ms; in flight %u\n",
                ok.load(), refused.load(), status, since_ms(t0), svc.in_flight());
  }
  fs::remove_all(v.root);
}

// ---- the headless host's view port --------------------------------------------

size_t collect(char* p, size_t s, size_t n, void* out) {
  // libcurl takes a return value other than the number of bytes offered as an error and aborts the
  // transfer, so the full size is returned.
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Makes one request on a handle of its own, so connection set-up is part of the measured times.
// Sends POST if `post` is given, else GET. Returns the HTTP status, or 0 if the transfer failed.
long http(const std::string& url, const std::vector<std::string>& headers, const std::string* post, std::string* body) {
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  for (const auto& x : headers) h = curl_slist_append(h, x.c_str());
  std::string sink;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  // collect() always needs a string to append to, so a caller that passes no body gets the local
  // sink.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body ? body : &sink);
  // The star turns off proxies for all hosts, so proxy settings in the environment cannot divert
  // the local requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // libcurl does not copy POSTFIELDS; the string must live until curl_easy_perform returns.
  if (post) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return status;
}

void run_headless_bench(const std::string& program) {
  auto v = make_view_vault("quill-dash-headless", 2000, 16);
  fs::path home = fs::temp_directory_path() / "quill-dash-headless-home";
  fs::remove_all(home);
  // Home and XDG folders all lie under this fresh folder, so the host starts without the user's
  // own settings and data.
  fs::create_directories(home / "run");
  int out[2];
  if (pipe(out) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("HEADLESS", "1", 1);
    execl(program.c_str(), program.c_str(), nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
  }
  // The parent must close its copy of the write end: otherwise read() would not report the end of
  // the output if the host dies, and the loop below would hang.
  close(out[1]);
  std::string text;
  std::smatch m;
  const std::regex launch("ORLA Quill headless: (http://127\\.0\\.0\\.1:\\d+)/\\?token=([0-9a-f]+)");
  char buf[4096];
  // A read can end in the middle of the line, so the text is gathered and searched again after
  // each piece.
  while (!std::regex_search(text, m, launch)) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "headless host did not start\n");
      return;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::string origin = m[1], token = m[2];
  // Keep draining the host's output so it never blocks on a full pipe.
  std::thread([fd = out[0]] {
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
  }).detach();
  const std::vector<std::string> auth = {"Authorization: Bearer " + token, "Origin: " + origin,
                                         "Content-Type: application/json"};
  std::string page;
  http(origin + "/", auth, nullptr, &page);
  std::smatch vm;
  // The view port has an origin of its own, which the host writes into its page; the file requests
  // below go there and not to the origin that answers commands.
  if (!std::regex_search(page, vm, std::regex("data-view-origin=\"([^\"]+)\""))) {
    std::fprintf(stderr, "no view origin on the page\n");
    kill(pid, SIGTERM);
    return;
  }
  const std::string view = vm[1];
  const std::string open = "{\"path\":\"" + v.root.string() + "\"}";
  std::string opened;
  http(origin + "/ipc/open_vault", auth, &open, &opened);
  std::smatch em;
  // The epoch from the reply goes into the vault paths, as the number 1 does for the in-process
  // service.
  std::regex_search(opened, em, std::regex("\"epoch\":(\\d+)"));
  const std::string epoch = em[1];
  std::printf("headless host view port (%s, epoch %s)\n", view.substr(0, 30).c_str(), epoch.c_str());

  // Runs `clients` threads with `per_client` requests each, one after the other. Request numbers
  // do not overlap: with 300 per client, client 2 starts at 600. Unlike drive(), it keeps the
  // latencies of refused requests too.
  auto run_clients = [&](std::size_t clients, std::size_t per_client, std::function<std::string(std::size_t)> path,
                         std::atomic<int>* refused) {
    // Sized before the threads start, and each thread appends only to its own list, so no lock is
    // needed. The lists are merged after all joins.
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> ts;
    for (std::size_t c = 0; c < clients; ++c)
      ts.emplace_back([&, c] {
        for (std::size_t i = 0; i < per_client; ++i) {
          auto t0 = Clock::now();
          long s = http(view + path(c * per_client + i), {}, nullptr, nullptr);
          lat[c].push_back(since_ms(t0));
          if (s == 429 && refused) ++*refused;
        }
      });
    for (auto& t : ts) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    return all;
  };
  {
    std::atomic<int> refused{0};
    auto t0 = Clock::now();
    auto ms = run_clients(16, 300, [&](std::size_t i) {
      return "/__pelmar/vault/" + epoch + "/img/i" + std::to_string(i % v.images) + ".png";
    }, &refused);
    auto s = summarise(ms);
    // The rate counts all 4,800 requests, refused ones included.
    std::printf("  small images, 16 clients:   %8.0f /s  p50 %6.3f ms  p99 %6.3f ms  (429: %d)\n",
                ms.size() / (since_ms(t0) / 1000), s.p50, s.p99, refused.load());
  }
  {
    std::atomic<int> refused{0};
    auto ms = run_clients(16, 1, [&](std::size_t i) { return "/__pelmar/vault/" + epoch + "/big" + std::to_string(i) + ".mp4"; },
                          &refused);
    auto s = summarise(ms);
    long rss = 0;
    // The bench's own rusage would not show the host, so its peak comes from /proc. VmHWM is in
    // kB; the offset 6 skips the label and atol the blanks after it. This has to happen while the
    // host still runs.
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(st, line);)
      if (line.rfind("VmHWM:", 0) == 0) rss = std::atol(line.c_str() + 6);
    std::printf("  16 concurrent 10 MiB reads:  p50 %6.1f ms  p99 %6.1f ms  host peak RSS %ld MiB  (429: %d)\n", s.p50,
                s.p99, rss / 1024, refused.load());
  }
  {
    std::atomic<int> refused{0};
    // Only the refusals count here. run_clients returns after all 200 clients are joined, so the
    // request that follows is sent when the burst is over.
    auto ms = run_clients(200, 1, [&](std::size_t i) { return "/__pelmar/vault/" + epoch + "/big" + std::to_string(i % 16) + ".mp4"; },
                          &refused);
    auto t0 = Clock::now();
    long after = http(view + "/__pelmar/vault/" + epoch + "/img/i1.png", {}, nullptr, nullptr);
    std::printf("  burst of 200 clients:        %d refused with 429; next request %ld after %.2f ms\n", refused.load(),
                after, since_ms(t0));
  }
  kill(pid, SIGTERM);
  // Reaps the child and makes sure the host is gone before its vault and home folders are removed.
  waitpid(pid, nullptr, 0);
  fs::remove_all(v.root);
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it is made, even when the output goes to a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Done before any thread exists, as libcurl's global set-up is not thread-safe in all its
  // builds.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string what = argc > 1 ? argv[1] : "all";
  if (what == "query" || what == "all") {
    std::vector<std::size_t> sizes;
    // Sizes are read from the command line in query mode only; otherwise, or with none given, the
    // three defaults apply.
    for (int i = 2; what == "query" && i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10'000, 50'000, 100'000};
    for (auto n : sizes) run_query_bench(n);
  }
  if (what == "views" || what == "all") run_view_bench();
  if (what == "headless" || what == "all") {
    // Without a path, the program is looked for one folder above the bench's own:
    // build/bench/dashboard_bench leads to build/orla-quill.
    std::string program = what == "headless" && argc > 2
                              ? argv[2]
                              : (fs::path(argv[0]).parent_path().parent_path() / "orla-quill").string();
    if (fs::exists(program)) {
      run_headless_bench(program);
    } else {
      std::printf("headless host: %s not built\n", program.c_str());
    }
  }
  return 0;
}
