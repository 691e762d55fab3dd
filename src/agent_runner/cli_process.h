// Child processes of the agent runner: started through the spawn layer in a
// session of their own (the job), parked until they are tracked, their two
// output streams read as capped lines into one bounded queue, and stopped
// with a grace period. Knows nothing about agents.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "agent_runner/runner_state.h"
#include "platform/spawn.h"

namespace desktop::agent_runner {

namespace fs = std::filesystem;

namespace text {
inline constexpr const char* kJobCreate = "Could not create the agent process job";
inline constexpr const char* kJobIsolate = "Could not isolate the agent process job";
inline constexpr const char* kNoHandle = "Agent process handle unavailable";
inline constexpr const char* kInspect = "Could not inspect the suspended agent process";
inline constexpr const char* kResume = "Could not resume the isolated agent process";
inline constexpr const char* kRecordTooLarge = "[Agent output record omitted: too large]";
}  // namespace text

inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kMaxRecord = 65'536;

// The child's environment: `env` ("NAME=value") with PATH set to `path_value`.
std::vector<std::string> cli_environment(const std::vector<std::string>& env, const std::string& path_value);

// A spawn request for `launch` with `extra` arguments after its own; stdin is
// the null device and the working folder `cwd` until the caller changes them.
platform::SpawnRequest build_cli_command(const CliLaunch& launch, const std::string& path_value,
                                         const std::vector<std::string>& extra, const std::vector<std::string>& env,
                                         const fs::path& cwd);

// How a failed start reads: nullopt for a start failure of the program
// itself (fork, exec), else the isolation step's text.
std::optional<std::string> isolation_failure_text(platform::SpawnStage stage);

// A bounded first-in-first-out queue of lines with any number of senders.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}
  // Waits while full; false once the queue is closed.
  bool send(std::string line);
  // Up to `max` lines, without waiting.
  std::vector<std::string> take(std::size_t max);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  bool closed_ = false;
};

// Reads one pipe into `queue` by records: at most `kMaxRecord` bytes up to a
// line feed, decoded as UTF-8 with replacements; a longer record arrives as
// the notice text. Ends at the end of the stream, a failed read, a closed
// queue or `cancel`.
void read_agent_output(int fd, LineQueue& queue, const platform::Canceller& cancel);

// The readers of a child's standard output and standard error.
class OutputReaders {
 public:
  OutputReaders(platform::UniqueFd out, platform::UniqueFd err, LineQueue& queue);
  ~OutputReaders();  // cancels, closes the queue and joins
  OutputReaders(const OutputReaders&) = delete;
  OutputReaders& operator=(const OutputReaders&) = delete;
  bool finished() const;
  void cancel();

 private:
  platform::UniqueFd out_, err_;
  LineQueue& queue_;
  platform::Canceller cancel_;
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
};

// A started child and its job: the child's session. Closing the job kills
// whatever is left in it; the child is reaped only then, so its process group
// stays addressable after it exits.
class CliJob {
 public:
  explicit CliJob(platform::Child child) : child_(std::move(child)) {}
  ~CliJob() { close(); }
  CliJob(const CliJob&) = delete;
  CliJob& operator=(const CliJob&) = delete;

  platform::Child& child() { return child_; }
  // The exit status once the child has exited, without reaping it.
  Result<std::optional<platform::ExitStatus>> exited() { return child_.peek_exit(); }
  // Gives the child `grace` to end on its own, then kills its tree and waits
  // for its exit. True when it was killed.
  Result<bool> drain(std::chrono::milliseconds grace, std::chrono::milliseconds poll);
  // Kills what is left of the session and reaps the child.
  void close();

 private:
  platform::Child child_;
  bool closed_ = false;
};

}  // namespace desktop::agent_runner
