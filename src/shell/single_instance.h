// One running instance per user: the first process listens on a Unix socket;
// a later launch hands its command line over and ends. Display-free so both
// hosts use it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/known_folders.h"

namespace desktop::shell {

// What a second launch hands over: its arguments (program path first) and
// its working folder.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The deep link a command line carries: exactly one argument after the
// program path, and that argument a URL of one of `schemes`.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

// The folder of the socket and lock: $XDG_RUNTIME_DIR, or when that is unset
// a private folder of our own under the cache folder.
std::optional<std::filesystem::path> single_instance_dir(const platform::KnownFolders& k);

// Encoding of a hand-over on the socket (JSON), and its strict reading.
std::string encode_handover(const Handover& h);
Result<Handover> decode_handover(std::string_view text);

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Takes the instance lock in `dir`. Primary: this process now owns the
  // socket. Secondary: another instance runs; `hand_over` delivers to it.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // Secondary only: sends the command line to the running instance and waits
  // until it has taken it; a running instance that does not listen yet is
  // retried for `wait`.
  Status hand_over(const Handover& h, std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Primary only: accepts hand-overs on a thread of its own; `on_handover`
  // runs on that thread, only for peers of this user.
  void serve(std::function<void(Handover)> on_handover);

  // Stops serving, removes the socket and lets the lock go, so a process
  // started afterwards becomes the primary.
  void release();

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void accept_loop(std::function<void(Handover)> on_handover);

  Role role_ = Role::Primary;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace desktop::shell
