// Ours against the floors, side by side in one process and one session:
//
//   perf_bench [--sizes 10000,50000,100000] [--runs 3] [--searches 40] [--busy N] [folder...]
//
// For each generated vault (and a copy of each folder given) it measures:
//   - first open: `rebuild` of a fresh index, notes/s, against a raw FTS5 bulk
//     load of the same files (walk, read, one INSERT per note of the text the
//     index keeps for it into an FTS5 table of the same tokenizer, one
//     transaction, same SQLite); once as the
//     machine is, once more with N processes spinning beside it (`--busy`,
//     one fewer than the processors by default, 0 leaves it out);
//   - reopen of the unchanged vault: a fresh process from its start until
//     `index-ready`;
//   - the headless host's PSS once a first open has settled, against a reopen;
//   - search: `search_notes` over the headless host's bridge (HTTP on the
//     loopback, as the page calls it) and in-process on the index, against the
//     same MATCH, ranked and cut to 100 with snippets, on the raw table; and
//     `rg -l -i` over the folder for the common words;
//     `--searches` samples per common query and ten times that for the cheap
//     ones (rare, medium, the empty search), whose p99 would otherwise be
//     their single worst sample, taken in runs of one kind;
// and prints the ratios. PERF_BENCH_REBUILD_ONLY stops after the first open;
// PERF_BENCH_SEARCH_ONLY leaves out the reopen and the memory. The program `orla-quill` is looked for beside this
// one's folder (the build folder); without it the bridge columns are left out.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.h"
#include "base/heap.h"
#include "base/json.h"
#include "core/dispatch.h"
#include <future>
#include "base/sqlite.h"
#include "core/state.h"
#include "index/index.h"
#include "index/queries.h"
#include "parse/parse.h"
#include "platform/known_folders.h"
#include "platform/shell.h"
#include "vault/vault.h"
#include "vault_gen.h"
#include "vault_open/vault_open.h"
#include "seams/platform.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace desktop;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the calling thread, in ms: less moved by other load on the
// machine than the wall time.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Time the calling thread spent runnable but waiting for a processor, in ms
// (the second field of its schedstat); the rest of its off-CPU time it was blocked.
double thread_runwait_ms() {
  std::ifstream in("/proc/thread-self/schedstat");
  unsigned long long run = 0, wait = 0;
  in >> run >> wait;
  return static_cast<double>(wait) / 1e6;
}

struct Stats {
  double p50 = 0, p99 = 0;
};
Stats summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99)};
}
double median(std::vector<double> v) { return summarise(std::move(v)).p50; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "perf_bench: %s\n", what.c_str());
  std::exit(1);
}

bool is_note(const fs::path& p) {
  return vault::has_extension_in(p.filename().string(), vault::NOTE_EXTENSIONS);
}

// The text the index keeps for a note, cut as cheaply as it can be: the body
// after a Markdown note's front matter, an HTML note's readable text, any
// other note whole. The raw load indexes this text, so both index the same.
std::string_view indexed_text(const fs::path& note, const std::string& text, std::string& scratch) {
  std::string ext = note.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".md" || ext == ".mdx" || ext == ".markdown") return parse::split_front_matter(text).body;
  if (ext == ".htm" || ext == ".html") return scratch = parse::strip_html(text);
  return text;
}

// The note files of a vault as the raw load sees them: no dot-names, no links.
std::vector<fs::path> note_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (vault::is_ignored_name(name)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && is_note(it->path())) out.push_back(it->path());
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the raw floor ----------------------------------------------------------------

struct RawLoad {
  double ms = 0;
  double cpu_ms = 0;
  double wait_ms = 0;
  std::size_t notes = 0;
};

RawLoad raw_bulk_load(const fs::path& root, const fs::path& db_file) {
  for (auto suffix : {"", "-wal", "-shm"}) fs::remove(db_file.string() + suffix);
  ::sync();
  auto t0 = Clock::now();
  double c0 = thread_cpu_ms();
  double w0 = thread_runwait_ms();
  std::size_t notes = 0;
  {
  auto db = sql::Db::open(db_file, index::kIndexOpenFlags);
  if (!db) die(db.error());
  for (auto s : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                 "CREATE VIRTUAL TABLE raw USING fts5(title, body, tokenize = 'unicode61 remove_diacritics 2')"})
    if (!db->exec(s)) die("raw schema");
  auto files = note_files(root);
  if (!db->exec("BEGIN")) die("begin");
  auto ins = db->prepare("INSERT INTO raw (title, body) VALUES (?1, ?2)");
  if (!ins) die(ins.error());
  std::string scratch;
  for (const auto& f : files) {
    std::string text = slurp(f);
    ins->reset();
    ins->bind(1, f.stem().string()).bind(2, indexed_text(f, text, scratch));
    if (!ins->run()) die("raw insert");
  }
  if (!db->exec("COMMIT")) die("commit");
  notes = files.size();
  }  // closed: the log is moved into the database, as the rebuild does at its end
  return {ms_since(t0), thread_cpu_ms() - c0, thread_runwait_ms() - w0, notes};
}

// ---- our first open -----------------------------------------------------------------

RawLoad our_rebuild(const fs::path& root) {
  fs::remove_all(root / ".context");
  ::sync();
  auto t0 = Clock::now();
  double c0 = thread_cpu_ms();
  double w0 = thread_runwait_ms();
  auto db = index::open_index(root);
  if (!db) die(db.error());
  auto r = index::rebuild(*db, root);
  if (!r) die(r.error());
  return {ms_since(t0), thread_cpu_ms() - c0, thread_runwait_ms() - w0, 0};
}

// ---- reopen in a fresh process ------------------------------------------------------------

class ReadyShell : public platform::Shell {
 public:
  void emit(std::string_view event, const Json& payload) override {
    if (event != "index-ready") return;
    std::lock_guard l(mu);
    ready = true;
    if (payload.contains("ms")) ready_ms = payload["ms"].get<std::uint64_t>();
    cv.notify_all();
  }
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::uint64_t ready_ms = 0;
  platform::ScriptedDialogs dialogs_;
};

int reopen_child(const fs::path& vault_root, const fs::path& home) {
  auto t0 = Clock::now();
  platform::KnownFolders kf;
  kf.home = home;
  kf.roaming = home / ".config";
  kf.local = home / ".local/share";
  platform::set_known_folders_for_tests(kf);
  ReadyShell shell;
  App app;
  app.shell = &shell;
  auto info = vault_open::open_vault_logged(app, vault_root);
  if (!info) die(info.error());
  std::unique_lock l(shell.mu);
  shell.cv.wait(l, [&] { return shell.ready; });
  std::printf("ready: %.0f ms in main, open_vault %llu ms (index %llu, watcher %llu), reconcile %llu ms\n", ms_since(t0),
              static_cast<unsigned long long>(info->timing->total_ms),
              static_cast<unsigned long long>(info->timing->index_open_ms),
              static_cast<unsigned long long>(info->timing->watcher_ms),
              static_cast<unsigned long long>(shell.ready_ms));
  std::fflush(stdout);
  std::_Exit(0);  // the measurement is taken; skip the teardown
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  return {pid, ::fdopen(fds[0], "r")};
}

void reap(Child& c, bool kill_it) {
  if (kill_it) ::kill(c.pid, SIGTERM);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  if (c.out) std::fclose(c.out);
  c.out = nullptr;
}

double reopen_ms(const fs::path& self, const fs::path& root, const fs::path& home) {
  auto t0 = Clock::now();
  auto c = spawn({self.string(), "--reopen-child", root.string(), home.string()}, {});
  char line[256];
  bool ok = std::fgets(line, sizeof line, c.out) && std::strncmp(line, "ready", 5) == 0;
  double ms = ms_since(t0);
  reap(c, false);
  if (!ok) die("reopen child failed");
  if (std::getenv("PERF_BENCH_VERBOSE")) std::printf("  %s", line);
  return ms;
}

// ---- memory ------------------------------------------------------------------------

// Proportional set size of a process, in MiB; negative when unreadable.
double pss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::strtod(line.c_str() + 4, nullptr) / 1024.0;
  return -1;
}

// The mappings of a process holding the most PSS, largest first, as
// "name size" in KiB (anonymous ones under the name [anon]).
std::string largest_mappings(pid_t pid, std::size_t n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_name;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream fields(line);
      std::string range, perms, off, dev, inode;
      fields >> range >> perms >> off >> dev >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anon]";
    } else if (line.rfind("Pss:", 0) == 0) {
      by_name[name] += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (auto& [k, v] : by_name) sorted.emplace_back(v, k);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (std::size_t i = 0; i < std::min(n, sorted.size()); ++i)
    out += (i ? ", " : "") + fs::path(sorted[i].second).filename().string() + " " + std::to_string(sorted[i].first);
  return out;
}

// The PSS once it stops falling: sampled every 250 ms until two samples two
// seconds apart differ by less than 2 %, or after 20 s.
double settled_pss_mib(pid_t pid) {
  std::vector<double> samples;
  for (int i = 0; i < 80; ++i) {
    samples.push_back(pss_mib(pid));
    if (samples.size() > 8) {
      const double now = samples.back(), before = samples[samples.size() - 9];
      if (std::abs(now - before) < 0.02 * before) break;
    }
    ::usleep(250 * 1000);
  }
  return samples.back();
}

// ---- the bridge -----------------------------------------------------------------

class Host {
 public:
  Host(const fs::path& program, const fs::path& home) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    child_ = spawn({program.string()}, {"HEADLESS=1", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                        "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                        "XDG_RUNTIME_DIR=" + (home / "run").string()});
    static const std::regex url_re(R"(ORLA Quill headless: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    char line[1024];
    while (std::fgets(line, sizeof line, child_.out)) {
      std::cmatch m;
      if (std::regex_search(line, m, url_re)) {
        base_ = "http://127.0.0.1:" + m[1].str() + "/ipc/";
        auth_ = "Authorization: Bearer " + m[2].str();
        origin_ = "Origin: http://127.0.0.1:" + m[1].str();
        break;
      }
    }
    if (base_.empty()) die("the headless host printed no launch URL");
    curl_ = curl_easy_init();
  }
  ~Host() {
    curl_easy_cleanup(curl_);
    reap(child_, true);
  }
  pid_t pid() const { return child_.pid; }

  // One command over the bridge; the answer's body (throws away the status).
  std::string call(const std::string& command, const Json& args, long* status = nullptr) {
    std::string body = args.dump(), out;
    std::string url = base_ + command;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, auth_.c_str());
    headers = curl_slist_append(headers, origin_.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) die(std::string("bridge: ") + curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (status) *status = code;
    return out;
  }

 private:
  Child child_;
  std::string base_, auth_, origin_;
  CURL* curl_ = nullptr;
};

// ---- the command table in this process -----------------------------------------------

// The back end as the hosts run it, minus the transport: the vault opened
// through `open_vault`, commands through the dispatcher and its pools, the
// answer serialised.
class InProcess {
 public:
  InProcess() : table_(build_command_table()) { app_.shell = &shell_; }
  ~InProcess() {
    auto s = vault::session(app_).lock();
    s->watcher.reset();
    s->index.reset();
  }
  std::string call(const std::string& command, Json args, bool* ok = nullptr) {
    std::promise<Answer> done;
    Invocation inv;
    inv.command = command;
    inv.payload = std::move(args);
    inv.webview = WebViewRef{"main", "", true};
    inv.resolve = [&done, this](Answer a) {
      resolved_at_ = Clock::now();
      done.set_value(std::move(a));
    };
    if (!dispatch_command(app_, table_, std::move(inv))) die("unknown command " + command);
    Answer a = done.get_future().get();
    if (ok) *ok = !a.is_error();
    if (a.is_error()) return a.error;
    return a.kind == Answer::Kind::JsonText ? a.text : a.json.dump();
  }
  // When the last call's handler answered, on its pool thread.
  Clock::time_point resolved_at() const { return resolved_at_; }
  std::shared_ptr<index::IndexHandle> index() { return vault::session(app_).lock()->index; }

 private:
  Clock::time_point resolved_at_;
  ReadyShell shell_;
  App app_;
  CommandTable table_;
};

// ---- search -------------------------------------------------------------------------

std::string match_of(std::string_view query) {
  std::string m;
  for (const auto& t : index::fts_query_terms(query)) m += (m.empty() ? "" : " AND ") + t;
  return m;
}

struct Query {
  std::string text;
  std::string kind;  // common, medium, rare
  std::int64_t docs = 0;
};

// Terms of the notes' text by document frequency: the most common ones, one
// near 1 % of the notes and one in a few notes, a common pair, and a word
// with diacritics when the vault has it.
std::vector<Query> pick_queries(sql::Db& ours, std::size_t notes) {
  std::vector<std::pair<std::string, std::int64_t>> terms;
  if (!ours.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.vocab USING fts5vocab(main, notes_fts, 'row')")) die("vocab");
  auto st = ours.prepare("SELECT term, doc FROM temp.vocab WHERE length(term) >= 3 ORDER BY doc DESC");
  if (!st) die(st.error());
  while (*st->step()) terms.emplace_back(st->text(0), st->i64(1));
  auto letters = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  auto ascii_word = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  };
  std::vector<Query> out;
  for (const auto& [t, d] : terms) {
    if (!letters(t)) continue;
    out.push_back({t, "common", d});
    if (out.size() == 3) break;
  }
  if (out.size() >= 2) out.push_back({out[0].text + " " + out[1].text, "common", 0});
  auto near = [&](std::int64_t want, const char* kind) {
    const std::pair<std::string, std::int64_t>* best = nullptr;
    for (const auto& t : terms)
      if (ascii_word(t.first) && (!best || std::llabs(t.second - want) < std::llabs(best->second - want))) best = &t;
    if (best) out.push_back({best->first, kind, best->second});
  };
  near(static_cast<std::int64_t>(notes / 100), "medium");
  near(2, "rare");
  // A word with diacritics, as typed.
  for (const auto& [t, d] : terms)
    if (t == "grosse") out.push_back({"größe", d * 2 > static_cast<std::int64_t>(notes) ? "common" : "medium", d});
  return out;
}

double raw_search_once(sql::Stmt& st, const std::string& match, std::size_t* rows) {
  auto t0 = Clock::now();
  st.reset();
  st.bind(1, match);
  std::size_t n = 0;
  std::string sink;
  while (*st.step()) {
    sink = st.text(1);
    sink += st.text(2);
    ++n;
  }
  if (rows) *rows = n;
  return ms_since(t0);
}

// Where a search's time goes, each step measured alone, interleaved: the
// floor's SQL on our own table, `search` on a connection of its own, the
// answer's JSON, `search` under the open vault's index lock, and the
// dispatcher's two hops (to the pool and the handler's run; back to the caller).
void search_breakdown(sql::Db& ours, sql::Stmt& same_sql, InProcess& local, const Query& q, int searches) {
  const std::string match = match_of(q.text);
  std::vector<double> sql, direct, json, locked, to_answer, back;
  auto handle = local.index();
  for (int i = 0; i < searches; ++i) {
    sql.push_back(raw_search_once(same_sql, match, nullptr));
    auto t0 = Clock::now();
    auto hits = index::search(ours, q.text);
    direct.push_back(ms_since(t0));
    if (!hits) die(hits.error());
    t0 = Clock::now();
    (void)index::search_hits_json_text(*hits);
    json.push_back(ms_since(t0));
    t0 = Clock::now();
    (void)handle->with_db([&](sql::Db& db) { return index::search(db, q.text); });
    locked.push_back(ms_since(t0));
    t0 = Clock::now();
    local.call("search_notes", Json{{"query", q.text}});
    const auto t1 = Clock::now();
    to_answer.push_back(std::chrono::duration<double, std::milli>(local.resolved_at() - t0).count());
    back.push_back(std::chrono::duration<double, std::milli>(t1 - local.resolved_at()).count());
  }
  std::printf("    p50 ms: same SQL on our table %.3f, search() %.3f, JSON %.3f, under the index lock %.3f, "
              "to the handler's answer %.3f, answer back %.3f\n",
              summarise(sql).p50, summarise(direct).p50, summarise(json).p50, summarise(locked).p50,
              summarise(to_answer).p50, summarise(back).p50);
}

// ---- one vault -------------------------------------------------------------------

// Processes that keep the other cores busy while they live.
class Spinners {
 public:
  Spinners(const fs::path& self, int n) {
    for (int i = 0; i < n; ++i) children_.push_back(spawn({self.string(), "--spin"}, {}));
  }
  ~Spinners() {
    for (auto& c : children_) reap(c, true);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::vector<Child> children_;
};

struct FirstOpen {
  double raw_rate = 0, our_rate = 0;
  double ratio() const { return our_rate / raw_rate; }
};

// `runs` raw loads and rebuilds, interleaved; their medians.
FirstOpen first_open(const fs::path& root, const fs::path& work, std::size_t notes, int runs, const char* label) {
  std::vector<double> raw_ms, our_ms, raw_cpu, our_cpu;
  fs::path raw_db = work / "raw.sqlite";
  for (int r = 0; r < runs; ++r) {
    auto raw = raw_bulk_load(root, raw_db);
    raw_ms.push_back(raw.ms);
    raw_cpu.push_back(raw.cpu_ms);
    auto ours = our_rebuild(root);
    our_ms.push_back(ours.ms);
    our_cpu.push_back(ours.cpu_ms);
    std::printf("  %s run %d: raw FTS5 load %.0f ms (cpu %.0f, waiting for a processor %.0f), rebuild %.0f ms (writer cpu %.0f, waiting %.0f)\n",
                label, r + 1, raw.ms, raw.cpu_ms, raw.wait_ms, ours.ms, ours.cpu_ms, ours.wait_ms);
  }
  const double n = static_cast<double>(notes);
  FirstOpen f{n / (median(raw_ms) / 1000.0), n / (median(our_ms) / 1000.0)};
  std::printf("  %s thread cpu: raw %.0f ms, rebuild writer %.0f ms, ratio %.2f\n", label, median(raw_cpu),
              median(our_cpu), median(raw_cpu) / median(our_cpu));
  std::printf("  %s first open: ours %.0f notes/s, raw %.0f notes/s, ratio %.2f\n", label, f.our_rate, f.raw_rate,
              f.ratio());
  return f;
}

struct Row {
  std::string vault;
  double raw_rate = 0, our_rate = 0;
  FirstOpen busy;
  int busy_procs = 0;
  double worst_raw_p50 = 0, worst_raw_p99 = 0;  // the raw MATCH of the query with the worst share
  double floor_p50 = 0, floor_p99 = 0;
  double reopen = 0;
  double worst_search_ratio = 0, best_search_ratio = 1e9;        // in process
  double rg_ratio = 0;  // rg p50 ÷ ours p50, worst common word
  double worst_fn_ratio = 0;                                     // search() ÷ raw, p50 and p99
  double worst_share_p50 = 0, worst_share_p99 = 0;               // (http − empty round trip) ÷ raw
  double pss_first = 0, pss_reopen = 0;                          // headless host, MiB
  bool have_bridge = false, have_rg = false;
};

Row run_vault(const std::string& label, const fs::path& root, const fs::path& work, const fs::path& self,
              const std::optional<fs::path>& program, int runs, int searches, int busy) {
  Row row;
  row.vault = label;
  auto files = note_files(root);
  for (const auto& f : files) (void)slurp(f);  // the same warm page cache for both
  std::printf("\n== %s: %zu notes\n", label.c_str(), files.size());

  fs::path raw_db = work / "raw.sqlite";
  auto quiet = first_open(root, work, files.size(), runs, "as is:");
  row.raw_rate = quiet.raw_rate;
  row.our_rate = quiet.our_rate;
  auto wal = root / ".context/index.sqlite-wal";
  std::error_code ec;
  auto wal_bytes = fs::exists(wal, ec) ? fs::file_size(wal, ec) : 0;
  std::printf("  WAL after rebuild %.1f MiB, index %.1f MiB\n", static_cast<double>(wal_bytes) / 1048576.0,
              static_cast<double>(fs::file_size(root / ".context/index.sqlite")) / 1048576.0);
  if (busy > 0) {
    char label[64];
    std::snprintf(label, sizeof label, "busy (%d spinning):", busy);
    Spinners load(self, busy);
    row.busy = first_open(root, work, files.size(), runs, label);
    row.busy_procs = busy;
  }

  if (std::getenv("PERF_BENCH_REBUILD_ONLY")) return row;
  const bool search_only = std::getenv("PERF_BENCH_SEARCH_ONLY") != nullptr;
  std::vector<double> reopen;
  for (int r = 0; !search_only && r < std::max(runs, 3); ++r)
    reopen.push_back(reopen_ms(self, root, work / "child-home"));
  row.reopen = median(reopen);
  if (!search_only) std::printf("  reopen (process start -> index-ready): median %.0f ms\n", row.reopen);

  auto open_in_host = [&](Host& h) {
    long status = 0;
    auto answer = h.call("open_vault", Json{{"path", root.string()}}, &status);
    if (status != 200) die("open_vault over the bridge: " + answer);
    h.call("search_notes", Json{{"query", ""}});  // waits for the reconcile
  };
  if (program && !search_only) {
    // The host's memory once a first open (the index made afresh) has
    // settled, against a reopen of the same vault by a fresh host.
    fs::remove_all(root / ".context");
    {
      Host first(*program, work / "host-home");
      open_in_host(first);
      row.pss_first = settled_pss_mib(first.pid());
      std::printf("  largest after a first open (KiB): %s\n", largest_mappings(first.pid(), 6).c_str());
    }
    Host again(*program, work / "host-home");
    open_in_host(again);
    row.pss_reopen = settled_pss_mib(again.pid());
    std::printf("  largest after a reopen (KiB): %s\n", largest_mappings(again.pid(), 6).c_str());
    std::printf("  headless PSS: after a first open %.1f MiB, after a reopen %.1f MiB, ratio %.2f\n", row.pss_first,
                row.pss_reopen, row.pss_first / row.pss_reopen);
  }

  auto raw = sql::Db::open(raw_db, index::kIndexOpenFlags);
  if (!raw) die(raw.error());
  auto raw_st = raw->prepare(
      "SELECT rowid, title, snippet(raw, 1, char(1), char(2), '…', 12), rank FROM raw WHERE raw MATCH ?1 "
      "ORDER BY rank LIMIT 100");
  if (!raw_st) die(raw_st.error());
  std::vector<Query> queries;
  {
    auto ours = index::open_index(root);
    if (!ours) die(ours.error());
    queries = pick_queries(*ours, files.size());
  }
  InProcess local;
  {
    bool ok = false;
    auto answer = local.call("open_vault", Json{{"path", root.string()}}, &ok);
    if (!ok) die("open_vault: " + answer);
    local.call("search_notes", Json{{"query", ""}});  // waits for the reconcile
  }

  std::unique_ptr<Host> host;
  if (program) {
    host = std::make_unique<Host>(*program, work / "host-home");
    open_in_host(*host);
    row.have_bridge = true;
  }
  bool rg = std::system("command -v rg > /dev/null 2>&1") == 0;
  row.have_rg = rg;

  const int cheap_searches = 10 * searches;
  std::vector<double> floor;
  Stats floor_s;
  if (host)
    for (int i = 0; i < cheap_searches; ++i) {
      auto t0 = Clock::now();
      host->call("search_notes", Json{{"query", ""}});
      floor.push_back(ms_since(t0));
    }
  floor_s = summarise(floor);
  if (host) std::printf("  bridge round trip (empty search): p50 %.3f ms, p99 %.3f ms\n", floor_s.p50, floor_s.p99);
  {
    // What a command costs before any SQL: the dispatcher's hop to its pool
    // and back, with an answer of nothing.
    std::vector<double> t;
    for (int i = 0; i < cheap_searches; ++i) {
      auto t0 = Clock::now();
      local.call("search_notes", Json{{"query", ""}});
      t.push_back(ms_since(t0));
    }
    std::printf("  in-process round trip (empty search): p50 %.3f ms, p99 %.3f ms\n", summarise(t).p50, summarise(t).p99);
  }

  std::printf("  %-22s %-6s %7s %5s %5s | %9s %9s | %9s %9s | %9s %9s | %9s %9s | %6s | %8s %6s\n", "query", "kind", "docs",
              "hits", "n", "raw p50", "raw p99", "fn p50", "fn p99", "cmd p50", "cmd p99", "http p50", "http p99", "ratio",
              "rg p50", "rg x");
  auto ours = index::open_index(root);
  if (!ours) die(ours.error());
  auto same_sql = ours->prepare(
      "SELECT rowid, title, snippet(notes_fts, 1, char(1), char(2), '…', 12), rank FROM notes_fts "
      "WHERE notes_fts MATCH ?1 ORDER BY rank LIMIT 100");
  if (!same_sql) die(same_sql.error());
  for (const auto& q : queries) {
    std::string match = match_of(q.text);
    std::vector<double> raw_t, in_t, br_t, fn_t, fl_t;
    std::size_t rows = 0;
    std::size_t hits = 0;
    const int samples = q.kind == "common" ? searches : cheap_searches;
    // In runs of one kind, a few rounds of each: a sample taken just after
    // the host's would share the processor with the host's own after-work.
    const int rounds = std::min(samples, 4);
    for (int round = 0; round < rounds; ++round) {
      const int n = samples / rounds + (round < samples % rounds ? 1 : 0);
      for (int i = 0; i < n; ++i) raw_t.push_back(raw_search_once(*raw_st, match, &rows));
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        bool ok = false;
        auto answer = local.call("search_notes", Json{{"query", q.text}}, &ok);
        in_t.push_back(ms_since(t0));
        if (!ok) die(answer);
        if (i == 0) hits = Json::parse(answer).size();
      }
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        auto found = index::search(*ours, q.text);
        fn_t.push_back(ms_since(t0));
        if (!found) die(found.error());
      }
      // The empty round trip taken turn about with the query's, so both
      // meet the same load on the machine.
      for (int i = 0; host && i < n; ++i) {
        auto t0 = Clock::now();
        host->call("search_notes", Json{{"query", ""}});
        fl_t.push_back(ms_since(t0));
        t0 = Clock::now();
        host->call("search_notes", Json{{"query", q.text}});
        br_t.push_back(ms_since(t0));
      }
    }
    auto rs = summarise(raw_t), is = summarise(in_t), bs = summarise(br_t), fs_ = summarise(fn_t), fl = summarise(fl_t);
    double ratio = is.p99 / rs.p99;
    row.worst_fn_ratio = std::max({row.worst_fn_ratio, fs_.p50 / rs.p50, fs_.p99 / rs.p99});
    if (host) {
      // Our own share over the bridge: what a search adds to the empty round trip.
      const double share = (bs.p50 - fl.p50) / rs.p50;
      if (share > row.worst_share_p50) {
        row.worst_share_p50 = share;
        row.worst_raw_p50 = rs.p50;
        row.floor_p50 = fl.p50;
      }
      const double share99 = (bs.p99 - fl.p99) / rs.p99;
      if (share99 > row.worst_share_p99) {
        row.worst_share_p99 = share99;
        row.worst_raw_p99 = rs.p99;
        row.floor_p99 = fl.p99;
      }
    }

    row.worst_search_ratio = std::max(row.worst_search_ratio, ratio);
    row.best_search_ratio = std::min(row.best_search_ratio, ratio);
    double rg_p50 = 0, rg_x = 0;
    if (rg && q.kind == "common" && q.text.find(' ') == std::string::npos) {
      std::vector<double> t;
      std::string cmd = "rg -l -i --no-messages -e '" + q.text + "' '" + root.string() + "' > /dev/null";
      for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        if (std::system(cmd.c_str()) < 0) die("rg");
        t.push_back(ms_since(t0));
      }
      rg_p50 = median(t);
      rg_x = rg_p50 / (host ? bs.p50 : is.p50);
      row.rg_ratio = row.rg_ratio == 0 ? rg_x : std::min(row.rg_ratio, rg_x);
    }
    std::printf("  %-22s %-6s %7lld %5zu %5d | %9.3f %9.3f | %9.3f %9.3f | %9.3f %9.3f | %9.3f %9.3f | %6.2f | %8.1f %6.1f\n",
                q.text.c_str(), q.kind.c_str(), static_cast<long long>(q.docs), hits, samples, rs.p50, rs.p99, fs_.p50,
                fs_.p99, is.p50, is.p99, bs.p50, bs.p99, ratio, rg_p50, rg_x);
    std::printf("    empty round trip beside it p50 %.3f, p99 %.3f ms; share over the bridge: p50 %.2f, p99 %.2f; "
                "search()/raw p50 %.2f, p99 %.2f\n",
                fl.p50, fl.p99, host ? (bs.p50 - fl.p50) / rs.p50 : 0.0, host ? (bs.p99 - fl.p99) / rs.p99 : 0.0,
                fs_.p50 / rs.p50, fs_.p99 / rs.p99);
    search_breakdown(*ours, *same_sql, local, q, searches);
    (void)rows;
  }
  return row;
}

void copy_vault(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (vault::is_ignored_name(name)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    auto rel = fs::relative(it->path(), from, ec);
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::create_directories(to / rel, ec);
    else if (it->is_regular_file(ec) && !it->is_symlink(ec)) fs::copy_file(it->path(), to / rel, ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--reopen-child") return reopen_child(argv[2], argv[3]);
  if (argc == 2 && std::string(argv[1]) == "--spin") {
    std::atomic<unsigned long> spins{0};
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
  std::vector<std::size_t> sizes = {10000, 50000};
  std::vector<fs::path> folders;
  int runs = 3, searches = 40;
  int busy = std::max(0, static_cast<int>(std::thread::hardware_concurrency()) - 1);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string s = argv[++i];
      for (std::size_t at = 0; at < s.size();) {
        auto comma = s.find(',', at);
        std::string part = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!part.empty() && std::stoul(part) > 0) sizes.push_back(std::stoul(part));
        at = comma == std::string::npos ? s.size() : comma + 1;
      }
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--searches" && i + 1 < argc) {
      searches = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--busy" && i + 1 < argc) {
      busy = std::max(0, std::atoi(argv[++i]));
    } else {
      folders.emplace_back(a);
    }
  }
  keep_heaps_trimmed();  // as the program runs
  curl_global_init(CURL_GLOBAL_DEFAULT);
  fs::path self = fs::canonical("/proc/self/exe");
  std::optional<fs::path> program;
  if (auto p = self.parent_path().parent_path() / "orla-quill"; fs::exists(p)) program = p;
  if (!program) std::printf("no orla-quill beside %s: bridge columns left out\n", self.c_str());

  fs::path work = fs::temp_directory_path() / ("quill-perf-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::vector<Row> rows;
  for (auto n : sizes) {
    fs::path root = work / ("gen-" + std::to_string(n));
    bench::VaultGenOptions opts;
    opts.notes = n;
    auto t0 = Clock::now();
    bench::generate_vault(root, opts);
    ::sync();
    std::printf("generated %zu notes in %.0f ms\n", n, ms_since(t0));
    rows.push_back(run_vault(std::to_string(n / 1000) + "k generated", root, work, self, program, runs, searches, busy));
    fs::remove_all(root);
  }
  for (const auto& f : folders) {
    fs::path root = work / "folder";
    copy_vault(f, root);
    rows.push_back(run_vault(f.string(), root, work, self, program, runs, searches, busy));
    fs::remove_all(root);
  }
  fs::remove_all(work);

  std::printf("\n%-22s | %11s | %11s | %11s | %11s | %11s | %12s | %15s | %9s | %9s\n", "vault", "rebuild/raw",
              "busy r/raw", "PSS 1st/re", "share p50", "share p99", "search()/raw", "cmd p99/raw p99", "rg/ours",
              "reopen ms");
  std::printf("%-22s | %11s | %11s | %11s | %11s | %11s | %12s | %15s | %9s | %9s\n", "goal", ">= 1.00", ">= 1.00",
              "<= 1.20", "<= 1.30", "<= 1.30", "<= 1.30", "-", ">= 20", "< 400");
  for (const auto& r : rows) {
    char search[64], busy_r[32], pss[32], p50[32], p99[32], rg[32];
    std::snprintf(search, sizeof search, "%.2f - %.2f", r.best_search_ratio, r.worst_search_ratio);
    std::snprintf(busy_r, sizeof busy_r, r.busy_procs ? "%.2f" : "-", r.busy.ratio());
    std::snprintf(pss, sizeof pss, r.have_bridge ? "%.2f" : "-", r.pss_first / r.pss_reopen);
    std::snprintf(p50, sizeof p50, r.have_bridge ? "%.2f" : "-", r.worst_share_p50);
    std::snprintf(p99, sizeof p99, r.have_bridge ? "%.2f" : "-", r.worst_share_p99);
    std::snprintf(rg, sizeof rg, r.have_rg ? "%.1f" : "-", r.rg_ratio);
    std::printf("%-22s | %11.2f | %11s | %11s | %11s | %11s | %12.2f | %15s | %9s | %9.0f\n", r.vault.c_str(),
                r.our_rate / r.raw_rate, busy_r, pss, p50, p99, r.worst_fn_ratio, search, rg, r.reopen);
    std::printf("  baselines: raw load %.0f notes/s (ours %.0f)", r.raw_rate, r.our_rate);
    if (r.busy_procs)
      std::printf(", busy with %d spinning %.0f notes/s (ours %.0f)", r.busy_procs, r.busy.raw_rate, r.busy.our_rate);
    if (r.have_bridge)
      std::printf("; PSS after a reopen %.1f MiB (after a first open %.1f); for the worst share: empty round trip p50 %.3f ms, p99 %.3f ms, "
                  "raw MATCH p50 %.3f ms, p99 %.3f ms",
                  r.pss_reopen, r.pss_first, r.floor_p50, r.floor_p99, r.worst_raw_p50, r.worst_raw_p99);
    std::printf("\n");
  }
  std::printf("(share: a search over the bridge less the empty round trip taken turn about with it, against the\n"
              " raw MATCH; worst query;\n"
              " search()/raw: worst query at p50 and p99; busy: the first open again with processes spinning)\n");
  curl_global_cleanup();
  return 0;
}
