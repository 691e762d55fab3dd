// Run start, replies and stop; the run table.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "platform/shell.h"
#include "tarnel_engine/run.h"

namespace desktop::tarnel_engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxModelBytes = 256;
constexpr std::size_t kMaxContentChars = 100'000;
constexpr std::size_t kMaxMessages = 1'000;
constexpr std::size_t kMaxOptionsBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxErrorBytes = 4'096;

// The order matters: decode_engine_options picks the field and its type by index, 0 to 3 being
// strings, 4 the message list, and 5 and 6 booleans. A new key also needs the 7s there and the
// error text changed.
const char* const kOptionKeys[] = {"runId", "profileId", "model", "content", "messages", "hasProject", "terminal"};

}  // namespace

// ---- options

Result<EngineOptions> decode_engine_options(const Json& v) {
  if (!v.is_object()) return err(json_invalid_type(v, "struct EngineOptions"));
  EngineOptions o;
  bool seen[7] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& val = it.value();
    int i = 0;
    while (i < 7 && k != kOptionKeys[i]) ++i;
    if (i == 7)
      return err(fmt::format("unknown field `{}`, expected one of `runId`, `profileId`, `model`, `content`, "
                             "`messages`, `hasProject`, `terminal`",
                             k));
    seen[i] = true;
    std::string* text[] = {&o.run_id, &o.profile_id, &o.model, &o.content};
    if (i < 4) {
      QUILL_TRY(*text[i], json_as_string(val));
    } else if (i == 4) {
      if (!val.is_array()) return err(json_invalid_type(val, "a sequence"));
      o.messages = val;
    } else {
      QUILL_TRY(bool b, json_as_bool(val));
      (i == 5 ? o.has_project : o.terminal) = b;
    }
  }
  for (int i = 0; i < 7; ++i) {
    // Every key is required, and the first absent one in table order is named.
    if (!seen[i]) return err(fmt::format("missing field `{}`", kOptionKeys[i]));
  }
  return o;
}

// Both the size check and the start frame use this object, so the limit is measured on the same
// content that the runtime is sent.
Json engine_options_json(const EngineOptions& o) {
  Json j = Json::object();
  j["runId"] = o.run_id;
  j["profileId"] = o.profile_id;
  j["model"] = o.model;
  j["content"] = o.content;
  j["messages"] = o.messages;
  j["hasProject"] = o.has_project;
  j["terminal"] = o.terminal;
  return j;
}

// Run before anything is started. The id inside the options must equal the one the command was
// called with, so one run cannot carry two ids.
Status validate_engine_options(const EngineOptions& o, std::string_view run_id) {
  const auto bad = [] { return err(text::kBadInput); };
  if (o.run_id != run_id) return bad();
  if (!is_uuid_text(run_id) || !is_uuid_text(o.profile_id)) return bad();
  if (unicode::trim(o.model).empty() || o.model.size() > kMaxModelBytes ||
      o.model.find('\0') != std::string::npos)
    return bad();
  // Content is counted in characters and the model name in bytes: 100,000 two-byte letters pass
  // here although they take 200,000 bytes.
  if (unicode::trim(o.content).empty() || unicode::char_count(o.content) > kMaxContentChars) return bad();
  if (o.messages.size() > kMaxMessages) return bad();
  std::string encoded;
  try {
    encoded = engine_options_json(o).dump();
  } catch (const std::exception& e) {
    return err(e.what());
  }
  // Measured on the encoded text, since up to 1,000 messages have no size limit of their own.
  if (encoded.size() > kMaxOptionsBytes) return bad();
  return ok_status();
}

// ---- runtime files

bool is_network_file_system(long fs_magic) {
  // Only the low 32 bits are compared: a value such as 0xFF534D42 may arrive sign-extended in a
  // 64-bit long and would otherwise miss its case.
  switch (static_cast<unsigned long>(fs_magic) & 0xFFFFFFFFul) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x00C36400:  // Ceph
      return true;
    default:
      return false;
  }
}

Result<std::string> check_local_runtime_path(const fs::path& p) {
  const std::string& s = p.native();
  if (!unicode::is_valid_utf8(s)) return err(text::kBadLocalPath);
  if (!p.is_absolute()) return err(text::kNotLocal);
  struct statfs st {};
  // A path whose file system cannot be asked counts as not local.
  if (::statfs(s.c_str(), &st) != 0 || is_network_file_system(static_cast<long>(st.f_type))) return err(text::kNotLocal);
  return s;
}

Result<std::string> check_runtime_path(std::string_view p) {
  if (!unicode::is_valid_utf8(p)) return err(text::kBadPath);
  for (std::size_t i = 0; i < p.size();) {
    char32_t c = unicode::next_code_point(p, i);
    // Refuses control characters, `*` and `,`. The path goes into `--allow-fs-read=`, where a `*`
    // is a wildcard and would grant more than the one script.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'*' || c == U',') return err(text::kPathPlaceholder);
  }
  return std::string(p);
}

Engine::Engine(EngineSettings settings) : core_(std::make_shared<EngineCore>()) { core_->settings = std::move(settings); }

// Finds the program and the script in the configured folder, or next to the executable when none
// is set, and returns their canonical paths. Nothing is cached: each call looks at the disk again.
Result<RuntimeFiles> Engine::resolve_runtime_files() const {
  fs::path folder = core_->settings.app_folder;
  if (folder.empty()) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err(os_error_text(ec));
    folder = exe.parent_path();
    if (folder.empty()) return err(text::kAppFolderMissing);
  }
  // On this system the resource folder is the executable's folder.
  const fs::path candidates[2] = {folder / kProgramName, folder / kScriptPath};
  for (const auto& c : candidates) {
    struct stat st {};
    // lstat looks at the entry itself, so a link in place of the program or script is refused as
    // invalid. Links in the folders above are allowed and resolved by canonical below.
    if (::lstat(c.c_str(), &st) != 0) return err(text::kRuntimeMissing);
    if (!S_ISREG(st.st_mode)) return err(text::kRuntimeInvalid);
  }
  fs::path canonical[2];
  for (int i = 0; i < 2; ++i) {
    std::error_code ec;
    canonical[i] = fs::canonical(candidates[i], ec);
    if (ec) return err(os_error_text(ec));
  }
  QUILL_TRY(std::string program, check_local_runtime_path(canonical[0]));
  QUILL_TRY(std::string script, check_local_runtime_path(canonical[1]));
  // Only the script needs this check, as it alone is placed in the read permission.
  QUILL_TRY(script, check_runtime_path(script));
  return RuntimeFiles{std::move(program), std::move(script)};
}

// ---- start

namespace {

std::string spawn_failure_text(const platform::SpawnError& e) {
  switch (e.stage) {
    case platform::SpawnStage::Filter: return text::kJobCreate;
    case platform::SpawnStage::Confine: return text::kJobApply;
    case platform::SpawnStage::Track: return text::kNoProcess;
    default: return text::kStartFailed;
  }
}

// What a spare must have been started from to serve `req`: the command line,
// folder and environment, and the script file as it is now.
std::vector<std::string> spare_key(const platform::SpawnRequest& req, const std::string& script) {
  std::vector<std::string> key{req.program.string(), req.cwd.string()};
  key.insert(key.end(), req.args.begin(), req.args.end());
  key.insert(key.end(), req.env.begin(), req.env.end());
  // By content: two writes within one clock tick share a modification time.
  std::ifstream in(script, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable script gives an empty key, which take_spare and start_spare both take to mean
  // that no spare may be used or made.
  if (!in.good() && !in.eof()) return {};
  key.push_back(sha256_hex(bytes));
  return key;
}

// The spare when it was started from `key` and still waits; any other spare is ended.
std::optional<platform::Child> take_spare(EngineCore& core, const std::vector<std::string>& key) {
  std::unique_ptr<SpareRuntime> spare;
  {
    std::lock_guard lock(core.spare_mu);
    // Moved out under the lock and judged after it, so two starts cannot get the same child. The
    // slot is empty afterwards even when the spare turns out not to fit.
    spare = std::move(core.spare);
  }
  if (!spare || key.empty() || spare->key != key) return std::nullopt;
  auto exited = spare->child.peek_exit();
  // A child that has exited, or whose state cannot be read, is of no use; the caller then starts a
  // fresh one.
  if (!exited || *exited) return std::nullopt;
  return std::move(spare->child);
}

void start_spare(EngineCore& core, const platform::SpawnRequest& req, std::vector<std::string> key) {
  if (!core.settings.spare || key.empty()) return;
  platform::SpawnResult spawned = platform::spawn_process(req);
  auto* child = std::get_if<platform::Child>(&spawned);
  if (!child) return;  // the next run starts its own and reports why
  auto spare = std::make_unique<SpareRuntime>(SpareRuntime{std::move(key), std::move(*child)});
  std::lock_guard lock(core.spare_mu);
  // If the slot was filled in the meantime, this spare is dropped. The lock is declared after
  // `spare`, so it is let go before that child is ended.
  if (!core.spare) core.spare = std::move(spare);
}

}  // namespace

// Validates, gets a child (the waiting spare or a new one), registers the run, passes child, pipes
// and start frame to the supervisor, and last prepares a spare for the next run. Errors before
// registration leave the run table as it was.
Status Engine::start(const std::string& run_id, const EngineOptions& options, const RuntimeFiles& files,
                     EngineEventSink sink) {
  QUILL_CHECK(validate_engine_options(options, run_id));
  // Held until the run is registered: starts are serialised and nobody sees
  // a half-made run.
  std::unique_lock lock(core_->runs_mu);
  // The same answer for an id that is already running and for a full table. The entry is added
  // further down under this same lock, so two starts cannot both take the last place.
  if (core_->runs.count(run_id) || core_->runs.size() >= kMaxRunning) return err(text::kBusy);

  QUILL_TRY(std::string allowed, check_runtime_path(files.script));
  const fs::path cwd = fs::path(files.script).parent_path();
  if (cwd.empty()) return err(text::kNoRuntimeFolder);
  platform::SpawnRequest req;
  req.program = files.program;
  req.args = {"--permission", "--no-addons", "--disable-proto=throw", "--max-old-space-size=256",
              "--allow-fs-read=" + allowed, files.script};
  req.cwd = cwd;
  if (const char* root = std::getenv("SystemRoot")) req.env.push_back(std::string("SystemRoot=") + root);
  req.stdin_mode = platform::SpawnRequest::Stdin::Pipe;
  // Confined before it runs: it can start no process of its own and dies
  // with the application.
  req.children = platform::SpawnRequest::Children::Refused;

  // Computed before the child is chosen, and passed on to start_spare later. If the script changes
  // in between, the next start computes another key and does not take that spare.
  std::vector<std::string> key = core_->settings.spare ? spare_key(req, files.script) : std::vector<std::string>{};
  std::optional<platform::Child> ready = take_spare(*core_, key);
  if (!ready) {
    platform::SpawnResult spawned = platform::spawn_process(req);
    if (auto* e = std::get_if<platform::SpawnError>(&spawned)) return err(spawn_failure_text(*e));
    ready.emplace(std::move(std::get<platform::Child>(spawned)));
  }
  // From here on a failure drops the child, which ends it.
  platform::Child child = std::move(*ready);
  ready.reset();
  // Taken out before the child is moved away, because the supervisor receives the pipes as
  // separate values.
  platform::UniqueFd in = child.take_stdin(), out = child.take_stdout(), errs = child.take_stderr();
  if (!in.valid()) return err(text::kNoStdin);
  if (!out.valid()) return err(text::kNoStdout);
  if (!errs.valid()) return err(text::kNoStderr);

  auto run = std::make_shared<EngineRun>();
  run->run_id = run_id;
  // Fresh for each run and passed to write_engine_frame for its start, reply and cancel frames
  // alike.
  run->nonce = uuid_v4();
  SortedJson frame = {{"kind", "start"}, {"runId", run_id}, {"options", SortedJson(engine_options_json(options))}};
  // Built before the run is registered, so a frame that cannot be written leaves no entry behind.
  QUILL_TRY(std::string start_line, write_engine_frame(run->nonce, std::move(frame)));

  core_->runs[run_id] = run;
  // Let go before the supervisor starts; the handler below locks the same mutex again and would
  // deadlock otherwise.
  lock.unlock();
  try {
    start_supervisor(SupervisedRun{core_, run, std::move(child), std::move(start_line), std::move(in), std::move(out),
                                   std::move(errs), std::move(sink)});
  } catch (const std::exception&) {
    std::lock_guard again(core_->runs_mu);
    // Without this the id would stay busy and keep one of the limited places.
    core_->runs.erase(run_id);
    return err(text::kStartFailed);
  }
  start_spare(*core_, req, std::move(key));
  return ok_status();
}

// ---- requests and replies

bool InputQueue::try_push(std::string line) {
  {
    std::lock_guard lock(mu_);
    // Never waits for room: a full or closed queue refuses the line and the caller decides what
    // that means.
    if (closed_ || lines_.size() >= kQueueLines) return false;
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> InputQueue::pop(const platform::Canceller& cancel) {
  std::unique_lock lock(mu_);
  // Cancellation is tested first, here and after the wait, so a cancelled reader leaves even when
  // lines are still queued. Closing the queue does not wake a reader; that takes a cancel followed
  // by interrupt().
  cv_.wait(lock, [&] { return cancel.cancelled() || !lines_.empty(); });
  if (cancel.cancelled()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void InputQueue::interrupt() {
  // The lock keeps the wake-up from falling between a reader's test of the condition and its
  // sleep, where it would be lost. The canceller must be set before this call, or the reader finds
  // nothing changed and sleeps on.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

std::size_t InputQueue::size() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

void InputQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Lines not yet popped are discarded, and later pushes fail.
  lines_.clear();
}

// Enters a request from the runtime in the run's book, where reply_to_engine_request looks for it.
// The frame must carry both a request id and an operation, as they are read without a check.
Status accept_engine_request(EngineRun& run, const RuntimeFrame& frame) {
  const std::string& id = *frame.request_id;
  const std::string& op = *frame.operation;
  std::lock_guard lock(run.requests_mu);
  RequestBook& book = run.requests;
  if (run.stop_requested.load()) {
    // One final save is let through after a stop.
    if (op != "save" || book.save_after_stop) return err(text::kRequestAfterStop);
    book.save_after_stop = true;
  }
  if (book.pending.size() >= kMaxPending || book.seen_ids.size() >= kMaxSeen) return err(text::kBadRequestId);
  // Ids stay in `seen_ids` after their reply, so one id works once per run. It also means kMaxSeen
  // bounds all the requests of a run, while kMaxPending bounds those still open.
  if (!book.seen_ids.insert(id).second) return err(text::kBadRequestId);
  book.pending.emplace(id, op);
  return ok_status();
}

namespace {

std::shared_ptr<EngineRun> find_run(EngineCore& core, const std::string& run_id) {
  std::lock_guard lock(core.runs_mu);
  auto it = core.runs.find(run_id);
  // Returns a shared pointer, so the run stays alive for the caller after the table lock is
  // released, even if its entry is erased.
  return it == core.runs.end() ? nullptr : it->second;
}

}  // namespace

// Matches a page's answer to a pending request and queues it for the runtime. Success means the
// line was queued, not that the runtime has read it.
Status reply_to_engine_request(EngineCore& core, const std::string& run_id, const std::string& request_id, bool ok,
                               std::optional<Json> value, std::optional<std::string> error) {
  if (!is_uuid_text(request_id) || (error && error->size() > kMaxErrorBytes)) return err(text::kBadReply);
  auto run = find_run(core, run_id);
  if (!run) return err(text::kRunGone);
  if (run->finished.load()) return err(text::kRunFinished);

  // Held from the lookup to the erase, so two replies to one request cannot both be queued.
  std::lock_guard lock(run->requests_mu);
  auto pending = run->requests.pending.find(request_id);
  if (pending == run->requests.pending.end()) return err(text::kRequestGone);
  if (run->stop_requested.load() && pending->second != "save") return err(text::kReplyAfterStop);

  SortedJson frame = {{"kind", "reply"}, {"runId", run_id}, {"requestId", request_id}, {"ok", ok}};
  // `value` is present in each reply, as null when none was given; `error` appears only when there
  // is one.
  frame["value"] = value ? SortedJson(*value) : SortedJson();
  if (error) frame["error"] = *error;
  QUILL_TRY(std::string line, write_engine_frame(run->nonce, std::move(frame)));
  if (!run->input->try_push(std::move(line))) return err(text::kQueueRefused);
  // Erased only once the queue has taken the line, so after a refusal the request is still pending
  // and can be answered again.
  run->requests.pending.erase(pending);
  return ok_status();
}

// ---- stop

Result<bool> stop_engine_run(EngineCore& core, const std::string& run_id) {
  auto run = find_run(core, run_id);
  if (!run) return false;
  // The exchange lets one caller alone send the cancel frame; further stops of the same run just
  // wait with it.
  const bool was_stopped = run->stop_requested.exchange(true);
  if (!was_stopped && !run->finished.load()) {
    QUILL_TRY(std::string line, write_engine_frame(run->nonce, SortedJson{{"kind", "cancel"}, {"runId", run_id}}));
    // A full or closed queue drops it; the supervisor's grace still ends the run.
    (void)run->input->try_push(std::move(line));
  }
  const auto noted = core.now();
  const EngineLimits& limits = core.settings.limits;
  for (;;) {
    if (run->ended.load()) return true;
    if (core.now() - noted >= limits.stop_wait) {
      // Looked at once more, since the run may have ended between the first test and the clock
      // reading.
      if (run->ended.load()) return true;
      return err(text::kStopTimedOut);
    }
    // The end is found by polling, so it may be noticed up to about one tick late.
    std::this_thread::sleep_for(limits.tick);
  }
}

Status Engine::reply(const std::string& run_id, const std::string& request_id, bool ok, std::optional<Json> value,
                     std::optional<std::string> error) {
  return reply_to_engine_request(*core_, run_id, request_id, ok, std::move(value), std::move(error));
}

Result<bool> Engine::stop(const std::string& run_id) { return stop_engine_run(*core_, run_id); }

bool Engine::has_run(const std::string& run_id) const {
  std::lock_guard lock(core_->runs_mu);
  return core_->runs.count(run_id) > 0;
}

std::size_t Engine::run_count() const {
  std::lock_guard lock(core_->runs_mu);
  return core_->runs.size();
}

// ---- the process's engine and the event sink

namespace {
std::mutex g_engine_mu;
Engine* g_engine = nullptr;
}  // namespace

Engine& process_engine() {
  // Keeps two first callers from each creating an engine. The reference may be used after the lock
  // is gone because the object is never deleted.
  std::lock_guard lock(g_engine_mu);
  if (!g_engine) g_engine = new Engine();  // lives as long as the process
  return *g_engine;
}

#if defined(QUILL_TEST_HOOKS_BUILT)
void set_process_engine_for_tests(EngineSettings settings) {
  std::lock_guard lock(g_engine_mu);
  g_engine = new Engine(std::move(settings));  // the old one may still hold runs: kept
}
#endif

namespace {

// Ties a run's events to one page, found by its label at each delivery. The shell is not owned and
// must outlive the sink; with a null shell each delivery fails and the page counts as unreachable.
class PageSink final : public EventSink {
 public:
  PageSink(platform::Shell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  Status deliver(const Json& payload) override {
    // The host's own reason is not the page's business.
    if (!shell_ || !shell_->emit_to_page(label_, kEventName, payload)) return err(text::kPageGone);
    return ok_status();
  }
  bool reachable() const override { return shell_ && shell_->page_alive(label_); }

 private:
  platform::Shell* shell_;
  std::string label_;
};

}  // namespace

EngineEventSink make_engine_event_sink(platform::Shell* shell, std::string label) {
  return std::make_shared<PageSink>(shell, std::move(label));
}

}  // namespace desktop::tarnel_engine
