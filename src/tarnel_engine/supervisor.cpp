// The supervisor of one run and its three stream tasks. Each runs on a thread
// of its own for the run's life (no pool worker waits on a runtime); every
// wait on a pipe can be cut short, so winding down never hangs.
#include <poll.h>

#include <future>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/os_error.h"
#include "tarnel_engine/run.h"

namespace desktop::tarnel_engine {
namespace {

constexpr const char* kLogTarget = "desktop_lib::tarnel_engine";

using platform::Canceller;
using platform::IoResult;
using platform::LineCaps;
using platform::LineReader;
using platform::UniqueFd;

// Sends the start frame, then drains the queue until `pop` yields nothing or a write fails. A
// cancelled write is part of winding down and leaves `failed` alone; any other incomplete write
// sets it, which makes the supervise loop terminate the process.
void write_runtime_input(const std::string& start_line, UniqueFd in, InputQueue& queue, EngineRun& run,
                         const Canceller& cancel) {
  auto write = [&](const std::string& line) {
    IoResult r = platform::write_all(in.get(), line, &cancel);
    if (r.kind == IoResult::Kind::Cancelled) return false;
    if (r.kind != IoResult::Kind::Done) {
      run.failed = true;
      return false;
    }
    return true;
  };
  if (write(start_line)) {
    while (auto line = queue.pop(cancel)) {
      if (!write(*line)) break;
    }
  }
  // Replies that come later are refused: nobody writes them any more.
  queue.close();
}

Status read_runtime_output(const std::string& run_id, UniqueFd out, EngineRun& run, const EngineEventSink& sink,
                           const Canceller& cancel) {
  auto fail = [&](std::string message) -> Status {
    run.failed = true;
    return err(std::move(message));
  };
  LineReader reader(out.get(), LineCaps{8192, kMaxLine, kMaxOutput}, &cancel);
  for (;;) {
    LineReader::Next next = reader.next();
    switch (next.kind) {
      case LineReader::Kind::Line: break;
      case LineReader::Kind::TooLong: return fail(text::kLineTooLong);
      case LineReader::Kind::Partial: return fail(text::kIncomplete);
      case LineReader::Kind::Eof: return fail(text::kNoEnd);
      case LineReader::Kind::OverTotal: return fail(text::kOutputCap);
      case LineReader::Kind::Error: return fail(os_error_text(next.error));
      // Not marked as failed here: `supervise` raises this cancel only after the grace period and
      // then judges by `finished`.
      case LineReader::Kind::Cancelled: return err("cancelled");
    }
    auto frame = parse_runtime_frame(next.line, run_id, run.nonce);
    if (!frame) return fail(frame.error());
    if (frame->kind == "request") {
      // Booked before delivery, because the page may answer as soon as it has the envelope and the
      // reply needs its id to be pending.
      if (auto accepted = accept_engine_request(run, *frame); !accepted) return fail(accepted.error());
    }
    // Read now, since the next line moves the frame away.
    const bool terminal = frame->terminal();
    if (!sink->deliver(serialize_engine_request_envelope(std::move(*frame)))) return fail(text::kPageGone);
    if (terminal) {
      // Set only after the page took the terminal frame, so a failed delivery leaves the run
      // unfinished. Whatever the runtime writes after that frame is not read.
      run.finished = true;
      return ok_status();
    }
  }
}

void read_runtime_diagnostics(UniqueFd errs, EngineRun& run, const Canceller& cancel) {
  // Counted, never kept, logged or shown.
  char buf[8192];
  std::uint64_t total = 0;
  for (;;) {
    IoResult r = platform::read_some(errs.get(), buf, sizeof buf, &cancel);
    if (r.kind != IoResult::Kind::Done) return;
    total += r.bytes;
    // The cap is 131072 bytes: a total of exactly that passes, one byte more fails the run.
    if (total > kMaxDiagnostics) {
      run.failed = true;
      return;
    }
  }
}

// Polls the process until it exits, then winds down the writer, the reader and the diagnostics in
// that order. All three are joined before the end is reported, because they hold references into
// `s` and to the local cancellers.
void supervise(SupervisedRun s) {
  EngineRun& run = *s.run;
  EngineCore& core = *s.core;
  const EngineLimits& limits = core.settings.limits;

  // One canceller per stream, as each is cut off at a different moment.
  Canceller writer_cancel, reader_cancel, diag_cancel;
  std::shared_ptr<InputQueue> queue = run.input;
  std::thread writer(write_runtime_input, std::cref(s.start_line), std::move(s.in), std::ref(*queue), std::ref(run),
                     std::cref(writer_cancel));
  std::promise<Status> reader_done;
  std::future<Status> reader_result = reader_done.get_future();
  std::thread reader([&, out = std::move(s.out)]() mutable {
    // This prepared error stands if the reader throws, so the promise still gets a value and the
    // wait below does not run its full time for nothing.
    Status r = err("output reader failed");
    try {
      r = read_runtime_output(run.run_id, std::move(out), run, s.sink, reader_cancel);
    } catch (const std::exception&) {
      run.failed = true;
    }
    reader_done.set_value(std::move(r));
  });
  std::thread diagnostics(read_runtime_diagnostics, std::move(s.err), std::ref(run), std::cref(diag_cancel));

  const auto started = core.now();
  std::optional<std::chrono::steady_clock::time_point> stop_seen, finish_seen;
  for (;;) {
    const auto now = core.now();
    // The grace runs from the first tick that sees the flag, not from the request itself, so it
    // can start about one tick late.
    if (run.stop_requested.load() && !stop_seen) stop_seen = now;
    if (run.finished.load() && !finish_seen) finish_seen = now;
    // A runtime waiting on a page that is gone would wait for nothing.
    if (!s.sink->reachable()) run.failed = true;
    // With the default limits: 10 s after a stop, 2 s after the terminal frame, or once 21600 s
    // (six hours) have passed. A failure terminates at once.
    const bool terminate = run.failed.load() || (stop_seen && now - *stop_seen >= limits.stop_grace) ||
                           (finish_seen && now - *finish_seen >= limits.end_grace) ||
                           now - started > limits.longest_run;
    // A failed termination is tried again on the next tick.
    if (terminate) (void)s.child.terminate();

    auto exited = s.child.try_exit();
    // The outer result is the query itself, the inner optional the exit. If the query fails, the
    // process state is unknown, so it is ended and reaped here.
    if (!exited) {
      (void)s.child.terminate();
      (void)s.child.wait();
      break;
    }
    if (exited->has_value()) break;
    // The tick, cut short when the process exits.
    pollfd p{s.child.pidfd(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(limits.tick.count()));
  }

  // Cancel comes before the interrupt so that a `pop` woken from its wait finds the flag raised;
  // the cancel also cuts a blocked write short.
  writer_cancel.cancel();
  queue->interrupt();
  writer.join();

  // The pipe can still hold lines after the process is gone, the terminal frame among them, so the
  // reader gets time to drain it before it is cancelled.
  const bool in_time = reader_result.wait_for(limits.end_grace) == std::future_status::ready;
  if (!in_time) reader_cancel.cancel();
  reader.join();
  std::string reader_error = in_time ? "" : "its output did not end in time";
  if (in_time) {
    Status r = reader_result.get();
    if (!r) reader_error = r.error();
  }
  const bool reader_ok = reader_error.empty();
  // A reader that was late but still relayed the terminal frame does not turn a finished run into
  // a failed one.
  if (!reader_ok && !run.finished.load()) run.failed = true;

  diag_cancel.cancel();
  diagnostics.join();

  if (!run.finished.load()) {
    if (run.stop_requested.load())
      log::warn(kLogTarget, "[tarnel] run {} was stopped before the runtime finished", run.run_id);
    else
      log::error(kLogTarget, "[tarnel] run {} ended unexpectedly: {}", run.run_id,
                 log::shorten(reader_ok ? "the runtime ended without its last frame" : reader_error));
    // Stands in for the terminal frame that was never relayed, with the same keys as a relayed
    // envelope, so the page still learns of the end.
    Json last = Json::object();
    last["kind"] = "failed";
    last["payload"] = run.stop_requested.load() ? text::kEndStopped : text::kEndUnexpected;
    last["runId"] = run.run_id;
    (void)s.sink->deliver(last);
  }
  run.ended = true;
  {
    std::lock_guard lock(core.runs_mu);
    // Erases only this run's own entry; another run stored under the same id stays.
    auto it = core.runs.find(run.run_id);
    if (it != core.runs.end() && it->second == s.run) core.runs.erase(it);
  }
  // Called outside the lock's scope, so the callback can look at the run table without
  // deadlocking.
  if (core.settings.on_run_ended)
    core.settings.on_run_ended(RunEnd{run.run_id, run.finished.load(), run.failed.load(), run.stop_requested.load()});
}

}  // namespace

void start_supervisor(SupervisedRun s) {
  // Nothing joins this thread; the shared pointers in `s` keep the core and the run alive until it
  // is done.
  std::thread([s = std::move(s)]() mutable { supervise(std::move(s)); }).detach();
}

}  // namespace desktop::tarnel_engine
