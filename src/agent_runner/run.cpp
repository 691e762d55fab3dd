// One agent run: start, prompt, output records to events, budget, stop and
// the one `finished` event.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent_runner/agent_runner.h"
#include "agent_runner/cli_process.h"
#include "base/log.h"
#include "base/os_error.h"
#include "vault/session.h"

namespace desktop::agent_runner {

namespace {

using Clock = std::chrono::steady_clock;

// Drives one agent process from its start to the `finished` event. The prompt is written to the
// child in short rounds; after that, output lines are taken from a queue, parsed as JSON records,
// turned into `text` or `status` events and passed to the sink within a budget. A cancel request,
// a changed vault epoch, the time limit or a sink that refuses an event leads to a stop with a
// grace period. The flags `cancelled` and `failed` and the exit code collect what happened on the
// way and together decide the outcome reported at the end.
constexpr const char* kLogTarget = "desktop_lib::agent_runner";
constexpr std::uint64_t kEventCost = 256;
constexpr std::uint64_t kByteCost = 6;
// Caps one batch so that a talkative agent cannot keep the main loop from its stop checks.
constexpr std::size_t kLinesPerRound = 64;

std::optional<Json> parse_record(std::string_view line) {
  StrictJsonOptions opts;
  // A record that repeats a key is still accepted; a line that does not parse gives nullopt and is
  // skipped.
  opts.reject_duplicate_keys = false;
  auto v = parse_json_strict(line, opts);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Json text_event(const char* type, std::string text) { return Json{{"type", type}, {"text", std::move(text)}}; }

const char* progress_label(std::string_view tool) {
  if (tool == "Write" || tool == "Edit") return "Updating dashboard…";
  if (tool == "Read") return "Reading dashboard context…";
  if (tool == "Glob" || tool == "Grep") return "Finding relevant notes…";
  return nullptr;
}

// Gives null for a non-object as well as for an absent key, so lookups need no type check first.
// The pointer refers into `v` and is valid only while that value lives unchanged.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_text(const Json* v) { return v && v->is_string(); }

std::optional<Json> interpret_record(const Json& v) {
  // Failure is tested first, so a `result` record that reports an error yields the fixed failure
  // text and not its own `result` text.
  if (parse_cli_result(v)) return text_event("status", text::kFailureRecord);
  const Json* type = member(v, "type");
  if (!is_text(type)) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "result") {
    const Json* r = member(v, "result");
    if (is_text(r)) return text_event("text", r->get<std::string>());
    return std::nullopt;
  }
  if (t == "assistant") {
    const Json* message = member(v, "message");
    const Json* content = message ? member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return std::nullopt;
    std::string joined;
    // A flag is used because `joined` may still be empty after the first part: "" and "b" must
    // give "\nb".
    bool first = true;
    for (const auto& el : *content) {
      const Json* et = member(el, "type");
      const Json* tx = member(el, "text");
      if (!is_text(et) || et->get_ref<const std::string&>() != "text" || !is_text(tx)) continue;
      if (!first) joined += '\n';
      joined += tx->get_ref<const std::string&>();
      first = false;
    }
    // Text wins over tool use: a message with both reports only its text. Without any text, the
    // first tool that has a progress label is reported, and tools without one are passed over.
    if (!joined.empty()) return text_event("text", std::move(joined));
    for (const auto& el : *content) {
      const Json* et = member(el, "type");
      const Json* name = member(el, "name");
      if (!is_text(et) || et->get_ref<const std::string&>() != "tool_use" || !is_text(name)) continue;
      if (const char* label = progress_label(name->get_ref<const std::string&>())) return text_event("status", label);
    }
    return std::nullopt;
  }
  if (t == "item.completed") {
    const Json* item = member(v, "item");
    const Json* it = item ? member(*item, "type") : nullptr;
    if (!is_text(it)) return std::nullopt;
    if (it->get_ref<const std::string&>() == "agent_message") {
      const Json* tx = member(*item, "text");
      if (is_text(tx)) return text_event("text", tx->get<std::string>());
      return std::nullopt;
    }
    if (it->get_ref<const std::string&>() == "file_change") return text_event("status", text::kFilesUpdated);
  }
  return std::nullopt;
}

bool epoch_changed(App& app, std::uint64_t expected) {
  auto session = vault::session(app).lock();
  return session->epoch != expected;
}

// The cancel receiver as the rounds see it: true once asked to stop; a
// receiver whose sender went away is put aside and the run goes on.
class CancelWatch {
 public:
  explicit CancelWatch(OneShotReceiver<bool> r) : r_(std::move(r)) {}
  bool requested() {
    // The answer is latched because the one-shot value can be received only once; later calls must
    // still see it.
    if (requested_) return true;
    if (!live_) return false;
    bool timed_out = false;
    // A zero wait makes this a poll. A timeout means nothing has been sent yet; any other outcome
    // ends the watch, and a missing value counts as no request.
    auto v = r_.recv_for(std::chrono::milliseconds(0), &timed_out);
    if (timed_out) return false;
    live_ = false;
    requested_ = v.value_or(false);
    return requested_;
  }

 private:
  OneShotReceiver<bool> r_;
  bool live_ = true;
  bool requested_ = false;
};

enum class Write { Done, Pending, Failed };

// Writes what is left of `data` for at most `budget`.
Write write_for(int fd, std::string_view& data, std::chrono::milliseconds budget) {
  // The budget holds only for a non-blocking `fd`, since a blocking one would wait inside `write`
  // itself. At least one write is attempted even when the budget is zero.
  const auto until = Clock::now() + budget;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      // Advances the caller's view, so after `Pending` the next call resumes at the first
      // unwritten byte.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return Write::Failed;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Less than a whole millisecond left is truncated to 0 and ends the round too.
    if (left.count() <= 0) return Write::Pending;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return Write::Failed;
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return Write::Failed;
  }
  return Write::Done;
}

}  // namespace

bool parse_cli_result(const Json& v) {
  if (!v.is_object()) return false;
  const Json* is_error = member(v, "is_error");
  // A true `is_error` marks a failure whatever the record's type is.
  if (is_error && is_error->is_boolean() && is_error->get<bool>()) return true;
  const Json* type = member(v, "type");
  if (!is_text(type)) return false;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "error" || t == "turn.failed") return true;
  if (t != "result") return false;
  const Json* sub = member(v, "subtype");
  // `rfind` from position 0 is a prefix test: `error_x` matches, `an_error` does not.
  return is_text(sub) && sub->get_ref<const std::string&>().rfind("error", 0) == 0;
}

std::optional<Json> interpret_agent_output(std::string_view line) {
  auto v = parse_record(line);
  if (!v) return std::nullopt;
  return interpret_record(*v);
}

bool OutputBudget::offer(const Json& event, const EventSink& sink) {
  std::uint64_t cost = kEventCost;
  if (const Json* t = member(event, "text"); is_text(t)) {
    const std::uint64_t bytes = t->get_ref<const std::string&>().size();
    // A text of 100 bytes costs 256 + 6 * 100 = 856. The division tests for overflow before
    // multiplying, and a cost too large to represent is pinned to the maximum.
    cost = bytes > (UINT64_MAX - kEventCost) / kByteCost ? UINT64_MAX : kEventCost + kByteCost * bytes;
  }
  if (left_ >= cost) {
    left_ -= cost;
    return sink(event);
  }
  // An event that does not fit is dropped without being charged, so a smaller one may still pass
  // later. The notice goes out once and is free. False comes back only when the sink itself
  // refuses, which the caller takes as a reason to stop.
  if (notice_sent_) return true;
  notice_sent_ = true;
  return sink(text_event("status", text::kOutputOmitted));
}

Status run_cli_agent(App& app, const RunParams& params, OneShotReceiver<bool> cancel_rx, const EventSink& sink,
                     const RunnerConfig& config) {
  const RunnerLimits& lim = config.limits;
  platform::SpawnRequest req = build_cli_command(params.agent.launch, params.agent.path_value,
                                                 build_agent_arguments(params.agent.agent, params.vault_root),
                                                 config.env, params.vault_root);
  req.stdin_mode = platform::SpawnRequest::Stdin::Pipe;
  platform::SpawnResult spawned = platform::spawn_process(req);
  if (auto* e = std::get_if<platform::SpawnError>(&spawned)) {
    if (auto t = isolation_failure_text(e->stage)) return err(*t);
    return err(text::kStartFailed);
  }
  // From here on every way out closes the job, which ends what is left.
  CliJob job(std::move(std::get<platform::Child>(spawned)));
  platform::UniqueFd in = job.child().take_stdin();
  if (!in.valid()) return err(text::kNoStdin);
  // Failures up to this point return before `started` is sent, so the caller learns of them from
  // the returned status alone.
  QUILL_TRY(const std::string prompt, build_agent_prompt(params.dashboard_path, params.prompt));

  // Declared before the readers, which work on it by reference: locals are destroyed in reverse
  // order, so the queue outlives them.
  LineQueue queue(lim.run_channel);
  std::optional<OutputReaders> readers;
  readers.emplace(job.child().take_stdout(), job.child().take_stderr(), queue);
  const bool started = sink(Json{{"type", "started"}, {"runId", params.run_id}});
  // One clock covers both the prompt and the run, so a slow prompt uses up part of `run_timeout`.
  const auto start = Clock::now();
  CancelWatch cancel(std::move(cancel_rx));
  bool cancelled = false, input_failed = false, failed = false;

  // The prompt, a round at a time.
  {
    std::string_view left = prompt;
    for (;;) {
      // Checked before each round, so a stop is noticed after about one `lim.round` even if the
      // child never reads. If the sink refused `started`, no prompt byte is written.
      if (!started || cancel.requested() || epoch_changed(app, params.expected_epoch) ||
          Clock::now() - start >= lim.run_timeout) {
        cancelled = true;
        break;
      }
      Write w = write_for(in.get(), left, lim.round);
      if (w == Write::Done) break;
      if (w == Write::Failed) {
        input_failed = failed = true;
        break;
      }
    }
    // Closing the pipe gives the child its end of input; without it, an agent reading to the end
    // would keep waiting.
    in.reset();
  }
  OutputBudget budget(lim.output_budget);

  auto handle_lines = [&](bool count_sends) {
    for (auto& line : queue.take(kLinesPerRound)) {
      auto v = parse_record(line);
      if (!v) continue;
      if (parse_cli_result(*v)) failed = true;
      auto ev = interpret_record(*v);
      if (!ev) continue;
      // `offer` stands first so that the event is sent in both modes. Only in the main loop does a
      // refusal cancel the run; once the process has ended it no longer changes the outcome.
      if (!budget.offer(*ev, sink) && count_sends) cancelled = true;
    }
  };

  std::optional<int> exit_code;
  bool stopping = cancelled || input_failed;
  while (!stopping) {
    handle_lines(true);
    const bool moved = epoch_changed(app, params.expected_epoch);
    if (moved || cancel.requested() || cancelled || Clock::now() - start > lim.run_timeout) {
      stopping = true;
      break;
    }
    auto e = job.exited();
    if (!e) return std::move(e).take_error();
    if (*e) {
      // A process ended by a signal leaves `exit_code` empty, which later rules out success and is
      // reported as null.
      if ((*e)->signal == 0) exit_code = (*e)->code;
      break;
    }
    std::this_thread::sleep_for(lim.round);
  }
  if (stopping) {
    // The stop: a grace period, then the tree is killed.
    if (!input_failed) cancelled = true;
    QUILL_TRY(bool killed, job.drain(lim.grace, lim.round));
    auto status = job.exited();
    if (!status) return std::move(status).take_error();
    // When the grace period was not enough, the code is fixed at 1 whatever status the killed
    // process left.
    if (killed) {
      exit_code = 1;
    } else if (*status && (*status)->signal == 0) {
      exit_code = (*status)->code;
    }
  }

  // Output may still be on its way after the process has ended, so lines are taken until the
  // readers finish. The limit is needed because a surviving descendant can hold the pipe open.
  const auto drained_from = Clock::now();
  while (Clock::now() - drained_from < lim.drain) {
    handle_lines(false);
    if (readers->finished()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  readers.reset();

  // Exit code 0 alone is not enough: an error record seen at any time, even during the final
  // drain, makes the run unsuccessful.
  const bool success = !cancelled && !failed && exit_code && *exit_code == 0;
  if (!success) {
    const std::string code = exit_code ? std::to_string(*exit_code) : "none";
    if (cancelled)
      log::warn(kLogTarget, "[agent] run {} was stopped (exit code {})", params.run_id, code);
    else
      log::error(kLogTarget, "[agent] run {} failed (exit code {}{})", params.run_id, code,
                 input_failed ? ", the prompt could not be written" : "");
  }
  Json finished = {{"type", "finished"}, {"cancelled", cancelled}, {"success", success}};
  finished["exitCode"] = exit_code ? Json(*exit_code) : Json();
  (void)sink(finished);
  job.close();
  // A failed or cancelled run also returns ok, since its outcome travels in the `finished` event.
  return ok_status();
}

}  // namespace desktop::agent_runner
