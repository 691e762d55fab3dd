/*
 * Builds the command and environment for a child program, turns its two output pipes into lines in
 * a bounded queue, and stops it. A caller spawns the request, hands the child to CliJob and its
 * pipes to OutputReaders, then polls the queue and the exit status. One thread per pipe waits
 * while the queue is full, so the caller has to keep taking lines or the child may stall on a full
 * pipe. Cancelling and closing the queue free a waiting reader before it is joined.
 */
#include "agent_runner/cli_process.h"

#include <poll.h>

#include "base/unicode.h"
#include "platform/pipe_io.h"

namespace desktop::agent_runner {

// The first PATH entry is replaced in place, later ones are dropped, and one is appended when
// there was none: {A=1, PATH=/x, PATH=/y} with /z becomes {A=1, PATH=/z}.
std::vector<std::string> cli_environment(const std::vector<std::string>& env, const std::string& path_value) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool placed = false;
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) {
      if (!placed) out.push_back("PATH=" + path_value);
      placed = true;
      continue;
    }
    out.push_back(entry);
  }
  if (!placed) out.push_back("PATH=" + path_value);
  return out;
}

platform::SpawnRequest build_cli_command(const CliLaunch& launch, const std::string& path_value,
                                         const std::vector<std::string>& extra, const std::vector<std::string>& env,
                                         const fs::path& cwd) {
  platform::SpawnRequest req;
  req.program = launch.program;
  for (const auto& a : launch.args) req.args.push_back(a.string());
  req.args.insert(req.args.end(), extra.begin(), extra.end());
  req.cwd = cwd;
  req.env = cli_environment(env, path_value);
  req.stdin_mode = platform::SpawnRequest::Stdin::Null;
  // Agents start helpers of their own; the session holds them.
  req.children = platform::SpawnRequest::Children::Allowed;
  return req;
}

std::optional<std::string> isolation_failure_text(platform::SpawnStage stage) {
  using platform::SpawnStage;
  // There is no default label, so a compiler can warn about a stage left out; the text after the
  // switch serves a value outside the cases.
  switch (stage) {
    case SpawnStage::Filter:
    case SpawnStage::Pipes: return std::string(text::kJobCreate);
    case SpawnStage::Setup:
    case SpawnStage::Confine: return std::string(text::kJobIsolate);
    case SpawnStage::Track: return std::string(text::kNoHandle);
    case SpawnStage::Release: return std::string(text::kResume);
    case SpawnStage::Fork:
    case SpawnStage::Exec: return std::nullopt;
  }
  return std::string(text::kInspect);
}

bool LineQueue::send(std::string line) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || lines_.size() < capacity_; });
  // close() wakes waiting senders too; their lines are dropped.
  if (closed_) return false;
  lines_.push_back(std::move(line));
  return true;
}

std::vector<std::string> LineQueue::take(std::size_t max) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    while (!lines_.empty() && out.size() < max) {
      out.push_back(std::move(lines_.front()));
      lines_.pop_front();
    }
  }
  // Several places may have come free at once, so all waiting senders are woken.
  cv_.notify_all();
  return out;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Unread lines are discarded, so a caller takes what it still wants before closing.
    lines_.clear();
  }
  cv_.notify_all();
}

void read_agent_output(int fd, LineQueue& queue, const platform::Canceller& cancel) {
  using platform::LineReader;
  // One byte of room for the line feed; anything kept beyond the record cap
  // marks the record too large.
  platform::LineCaps caps;
  caps.chunk = kReadChunk;
  caps.line = kMaxRecord + 1;
  caps.overlong = platform::LineCaps::Overlong::Truncate;
  LineReader reader(fd, caps, &cancel);
  for (;;) {
    LineReader::Next n = reader.next();
    switch (n.kind) {
      case LineReader::Kind::Line: {
        n.line.pop_back();  // the line feed
        std::string rec = n.truncated ? std::string(text::kRecordTooLarge) : unicode::lossy_utf8(n.line);
        if (!queue.send(std::move(rec))) return;
        break;
      }
      case LineReader::Kind::Partial:
        // The stream ended without a line feed: the tail still counts as a record if it is not
        // empty and within the cap.
        if (!n.truncated && !n.line.empty() && n.line.size() <= kMaxRecord)
          (void)queue.send(unicode::lossy_utf8(n.line));
        return;
      default: return;
    }
  }
}

OutputReaders::OutputReaders(platform::UniqueFd out, platform::UniqueFd err, LineQueue& queue)
    : out_(std::move(out)), err_(std::move(err)), queue_(queue) {
  for (int fd : {out_.get(), err_.get()}) {
    if (fd < 0) continue;
    // Counted before the thread starts, so finished() cannot report true while a reader has yet to
    // begin.
    running_.fetch_add(1);
    threads_.emplace_back([this, fd, &queue] {
      read_agent_output(fd, queue, cancel_);
      running_.fetch_sub(1);
    });
  }
}

OutputReaders::~OutputReaders() {
  cancel();
  // A reader may wait for room in the queue: closing it lets go.
  queue_.close();
  // The descriptors are members and close after this body, so they outlive the threads reading
  // them.
  for (auto& t : threads_) t.join();
}

bool OutputReaders::finished() const { return running_.load() == 0; }

void OutputReaders::cancel() { cancel_.cancel(); }

Result<bool> CliJob::drain(std::chrono::milliseconds grace, std::chrono::milliseconds poll_every) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < grace) {
    auto e = exited();
    if (!e) return std::move(e).take_error();
    if (*e) return false;
    std::this_thread::sleep_for(poll_every);
  }
  // The child may have ended during the last sleep; it then counts as not killed.
  auto e = exited();
  if (!e) return std::move(e).take_error();
  if (*e) return false;
  // A kill that fails ends the stop without waiting; the exit stays unknown.
  if (!child_.terminate()) return false;
  // Readable once the child has exited; it stays unreaped for the job's close.
  pollfd p{child_.pidfd(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return true;
}

void CliJob::close() {
  if (closed_) return;
  // Set first, so the destructor does nothing after an explicit close.
  closed_ = true;
  (void)child_.terminate();
  (void)child_.wait();
}

}  // namespace desktop::agent_runner
