// The extraction worker of the open vault: one thread that takes file paths
// in batches, hashes and extracts each file's text, stores it in the index
// and announces the stored paths as `files-indexed`.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "index/index.h"

namespace desktop {

namespace platform {
class Shell;
}

namespace vault_open::extract_worker {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using NowFn = std::function<SteadyClock::time_point()>;
using JobReceiver = Channel<std::vector<index::ExtractJob>>::Receiver;

inline constexpr std::chrono::milliseconds kJobWait{200};
inline constexpr std::chrono::milliseconds kAnnounceEvery{400};
inline constexpr std::size_t kAnnounceAbove = 19;
// Jobs in one run before the queue runs dry that make the index settle after.
inline constexpr std::size_t kSettleAfter = 32;

struct ExtractOutcome {
  enum class Kind { Skipped, Failed, Stored };
  Kind kind = Kind::Skipped;
  std::string text;  // the message when Failed, the relative path when Stored

  static ExtractOutcome skipped() { return {Kind::Skipped, {}}; }
  static ExtractOutcome failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static ExtractOutcome stored(std::string rel) { return {Kind::Stored, std::move(rel)}; }
};

// Jobs in arrival order, each path at most once while it waits.
class JobQueue {
 public:
  void queue_jobs(std::vector<index::ExtractJob> batch);
  std::optional<index::ExtractJob> pop();
  bool empty() const { return queue_.empty(); }

 private:
  std::deque<index::ExtractJob> queue_;
  std::set<index::ExtractJob> queued_;
};

// Stored paths not yet announced, and when the last announcement was tried.
class Announcer {
 public:
  Announcer(std::function<void(std::vector<std::string>)> send, SteadyClock::time_point start)
      : send_(std::move(send)), last_(start) {}
  void add(std::string rel) { pending_.push_back(std::move(rel)); }
  // More than 19 waiting, or 400 ms since the last attempt.
  bool due(SteadyClock::time_point now) const;
  // Restarts the period; sends what is waiting, if anything.
  void emit(SteadyClock::time_point now);
  std::size_t pending() const { return pending_.size(); }

 private:
  std::function<void(std::vector<std::string>)> send_;
  std::vector<std::string> pending_;
  SteadyClock::time_point last_;
};

// What the loop does with one job, how it announces, and how it prunes.
struct WorkerHooks {
  std::function<ExtractOutcome(const fs::path&)> extract;
  std::function<void(std::vector<std::string>)> announce;
  std::function<void()> prune;
  std::function<void(const fs::path&, const std::string&)> log_failure;
  NowFn now;
};

void extract_worker_loop(JobReceiver rx, const std::atomic<bool>& stop, const WorkerHooks& hooks,
                         std::chrono::milliseconds wait = kJobWait);

// One job: hash, reuse or extract, store. The bytes hashed are the bytes
// extracted: the file is opened once (never through a link) and read at most
// up to its class's limit plus one byte.
ExtractOutcome extract_one_file(const fs::path& vault_root, index::IndexHandle& index, const fs::path& job);

// Deletes cached texts no `files` row names; logs how many.
void prune_cached_texts(index::IndexHandle& index);

// Merges the file-text index the run wrote in pieces and hands back the
// memory the run took.
void settle_after_run(index::IndexHandle& index);

// Sends `files-indexed` {"paths": [...]}.
void emit_files_indexed(platform::Shell* shell, std::vector<std::string> paths);

// The worker handle the vault watcher keeps. Dropping it stops and joins the
// thread and only then releases the job sender.
class ExtractWorker {
 public:
  ExtractWorker(std::shared_ptr<std::atomic<bool>> stop, index::ExtractSender tx, std::thread thread);
  ~ExtractWorker();
  ExtractWorker(const ExtractWorker&) = delete;
  ExtractWorker& operator=(const ExtractWorker&) = delete;

  const index::ExtractSender& sender() const { return *tx_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<index::ExtractSender> tx_;
  std::thread thread_;
};

std::unique_ptr<ExtractWorker> spawn_extract_worker(const fs::path& vault_root,
                                                    std::shared_ptr<index::IndexHandle> index,
                                                    platform::Shell* shell);

}  // namespace vault_open::extract_worker
}  // namespace desktop
