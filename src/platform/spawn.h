// Child processes. One long-lived spawner thread does every fork, so a
// child's parent-death signal fires only when this process ends. A child is
// confined before it runs anything of its own: it gets its own session, dies
// with us, keeps no descriptor but its three standard ones, and with
// `Children::Refused` cannot start processes. It waits on a parking pipe
// until we hold its pidfd, then execs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/pipe_io.h"

namespace desktop::platform {

struct SpawnRequest {
  std::filesystem::path program;   // absolute; never searched on PATH
  std::vector<std::string> args;   // after argv[0], passed byte for byte (no shell)
  std::string arg0;                // argv[0]; the program path when empty
  std::filesystem::path cwd;       // absolute
  std::vector<std::string> env;    // "NAME=value": the whole environment, nothing inherited
  enum class Stdin { Pipe, Null } stdin_mode = Stdin::Pipe;
  // Refused: fork, vfork and clone without CLONE_THREAD fail with EPERM,
  // clone3 with ENOSYS (so thread creation falls back to clone). Allowed: the
  // child is a keeper that runs the program as its own child; every orphan of
  // the tree falls to it, and it ends the whole tree, new sessions and groups
  // included, when the program exits or this process dies however it ends,
  // then exits as the program did.
  enum class Children { Allowed, Refused } children = Children::Allowed;
};

// Where a start failed: building the no-children filter, making pipes,
// forking, taking the pidfd, confining the child, preparing it, releasing it
// from the parking pipe (it was gone by then), or exec.
enum class SpawnStage { Filter, Pipes, Fork, Track, Confine, Setup, Release, Exec };

struct SpawnError {
  SpawnStage stage;
  int error;  // errno
  std::string text() const;
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended it
  int signal = 0;  // the ending signal, or 0
};

class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child not yet reaped is terminated (with its tree) and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // The parent's ends of the standard streams (stdin invalid for Stdin::Null).
  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // Whether the child has exited, without waiting; reaps it when it has.
  Result<std::optional<ExitStatus>> try_exit();
  // Waits until the child has exited and reaps it.
  Result<ExitStatus> wait();
  // Whether the child has exited, leaving it unreaped: its pid, and so its
  // process group, stay ours to signal until wait() or try_exit() reaps it.
  Result<std::optional<ExitStatus>> peek_exit();
  std::optional<ExitStatus> exit_status() const { return status_; }

  // SIGKILLs the tree while the child is not reaped: its descendants (from
  // /proc/<pid>/task/*/children), its process group, then the child itself.
  // Nothing to do once reaped.
  Status terminate();

 private:
  Result<std::optional<ExitStatus>> reap(bool block, bool keep = false);
  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
  std::optional<ExitStatus> status_;
};

using SpawnResult = std::variant<Child, SpawnError>;

// Starts `req` from the spawner thread and returns once the child has exec'd
// (or failed to). Ignores SIGPIPE process-wide from the first call on.
SpawnResult spawn_process(const SpawnRequest& req);

// The descendants of `pid` now (children first, then theirs).
std::vector<pid_t> descendants_of(pid_t pid);

}  // namespace desktop::platform
