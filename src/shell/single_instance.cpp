/*
 * Makes one process per user the primary and lets later ones pass it their command line over a
 * Unix socket. A file lock in a private folder settles the role; the primary then binds the socket
 * and, once serve is called, accepts hand-overs on its own thread, while a secondary calls
 * hand_over. Each exchange is one JSON text ended by closing the write side, answered with "ok".
 * Both sides check the peer's user before they exchange data. The release order matters: thread
 * first, then socket, and the lock last.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/ascii.h"
#include "base/json.h"
#include "base/log.h"
#include "core/error.h"

namespace desktop::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";
// 1 MiB, the most text the primary accepts from one hand-over.
constexpr std::size_t kMaxHandover = 1 << 20;

bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A private folder: created 0700, a real folder (not a link) owned by us.
Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The error is ignored because a missing parent makes the mkdir below fail, and that failure is
  // reported.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err(fmt::format("Couldn't create {}: {}", display_path(dir), os_error_text(errno)));
  }
  struct stat st{};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test instead of passing
  // as its target.
  if (::lstat(dir.c_str(), &st) != 0) return err(fmt::format("Couldn't inspect {}: {}", display_path(dir), os_error_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return err(fmt::format("{} is not a private folder of this user", display_path(dir)));
  }
  // An existing folder of ours with wider rights, say 0755, is narrowed rather than refused.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return err(fmt::format("Couldn't protect {}: {}", display_path(dir), os_error_text(errno)));
  }
  return ok_status();
}

Result<sockaddr_un> socket_address(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The >= keeps one byte for the closing null, which the copy below includes: with Linux's
  // 108-byte field the longest path is 107 bytes.
  if (s.size() >= sizeof(addr.sun_path)) return err(fmt::format("socket path too long: {}", display_path(p)));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The limit holds for each single recv or send, which then fails with an error that read_all and
// write_all report as false.
void set_timeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The kernel supplies these credentials, so the peer cannot choose them; a failed query counts as
// a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; false on error, time-out or overflow.
bool read_all(int fd, std::string& out, std::size_t cap) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so on failure `out` may exceed the cap by up to one buffer, 4096
    // bytes.
    if (out.size() > cap) return false;
  }
}

}  // namespace

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
  // Exactly the program name and one link; with further arguments nothing is taken as a link.
  if (args.size() != 2) return std::nullopt;
  std::string_view url = args[1];
  // URL parsing drops leading and trailing C0 controls and spaces.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
  }
  // The ends are already trimmed, so this refuses control characters inside the link, such as a
  // tab or a line break.
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += ascii_lower(c);
  for (const auto& s : schemes) {
    std::string want;
    for (char c : s) want += ascii_lower(c);
    if (want == scheme) return scheme + std::string(url.substr(colon));
  }
  return std::nullopt;
}

// Every process must arrive at the same folder, or each would take a lock of its own. Without a
// runtime or cache folder there is no place for one.
std::optional<fs::path> single_instance_dir(const platform::KnownFolders& k) {
  if (k.runtime) return *k.runtime / platform::kAppIdentifier;
  if (k.cache) return *k.cache / platform::kAppIdentifier / "runtime";
  return std::nullopt;
}

std::string encode_handover(const Handover& h) {
  Json j = Json::object();
  j["args"] = h.args;
  j["cwd"] = h.cwd;
  return json_dump(j);
}

Result<Handover> decode_handover(std::string_view text) {
  QUILL_TRY(Json j, parse_json_strict(text, StrictJsonOptions{8, true}));
  if (!j.is_object() || !j.contains("args") || !j.contains("cwd")) return err("malformed hand-over");
  Handover h;
  QUILL_TRY(h.args, json_as_string_list(j["args"]));
  QUILL_TRY(h.cwd, json_as_string(j["cwd"]));
  return h;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& dir) {
  QUILL_CHECK(ensure_private_dir(dir));
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->socket_path_ = dir / kSocketName;
  const fs::path lock_path = dir / kLockName;
  // The lock belongs to this open file and ends when it is closed, also when the process dies, so
  // the lock file may stay on disk. O_CLOEXEC keeps started programs from holding the lock on.
  si->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (si->lock_fd_ < 0) return err(fmt::format("Couldn't open {}: {}", display_path(lock_path), os_error_text(errno)));
  if (::flock(si->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means that another process holds the lock, which is the normal secondary case;
    // anything else is a real failure.
    if (errno != EWOULDBLOCK) return err(fmt::format("Couldn't lock {}: {}", display_path(lock_path), os_error_text(errno)));
    si->role_ = Role::Secondary;
    return si;
  }
  // We hold the lock: any socket left behind belongs to a process that is gone.
  ::unlink(si->socket_path_.c_str());
  QUILL_TRY(sockaddr_un addr, socket_address(si->socket_path_));
  si->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (si->listen_fd_ < 0) return err(fmt::format("Couldn't create a socket: {}", os_error_text(errno)));
  // bind creates the socket file with rights cut by the umask, so it is private from the start.
  // The umask applies to the whole process and is put back at once.
  mode_t old = ::umask(0077);
  int rc = ::bind(si->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before further calls can overwrite errno.
  int bind_errno = errno;
  ::umask(old);
  if (rc != 0) return err(fmt::format("Couldn't bind {}: {}", display_path(si->socket_path_), os_error_text(bind_errno)));
  ::chmod(si->socket_path_.c_str(), 0700);
  if (::listen(si->listen_fd_, 8) != 0) return err(fmt::format("Couldn't listen: {}", os_error_text(errno)));
  // The pipe lets release wake the accept thread, which otherwise waits in poll without a time
  // limit.
  if (::pipe2(si->wake_fds_, O_CLOEXEC) != 0) return err(fmt::format("Couldn't create a pipe: {}", os_error_text(errno)));
  return si;
}

SingleInstance::~SingleInstance() {
  release();
  // Still open here only for a secondary, since release closes the primary's.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Status SingleInstance::hand_over(const Handover& h, std::chrono::milliseconds wait) {
  QUILL_TRY(sockaddr_un addr, socket_address(socket_path_));
  // The running instance may hold the lock but not listen yet: retry briefly.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int fd = -1;
  int last = 0;
  // The deadline is tested after a failed attempt, so even a wait of 0 tries once; later attempts
  // follow about 50 ms apart.
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(fmt::format("Couldn't create a socket: {}", os_error_text(errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    last = errno;
    ::close(fd);
    fd = -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      return err(fmt::format("Couldn't reach the running instance: {}", os_error_text(last)));
    }
    ::usleep(50'000);
  }
  set_timeouts(fd, 5);
  std::string reply;
  // The order is the protocol: check the peer, send, then shut down the write side, because the
  // primary reads until that end before it answers. The reply must be exactly "ok", and more than
  // 16 bytes count as failure.
  bool ok = peer_is_us(fd) && write_all(fd, encode_handover(h)) && ::shutdown(fd, SHUT_WR) == 0 &&
            read_all(fd, reply, 16) && reply == "ok";
  ::close(fd);
  if (!ok) return err("the running instance did not take the command line");
  return ok_status();
}

void SingleInstance::serve(std::function<void(Handover)> on_handover) {
  // A secondary has no socket to serve, and a second call while the thread exists does nothing.
  if (role_ != Role::Primary || listen_fd_ < 0 || thread_.joinable()) return;
  thread_ = std::thread([this, cb = std::move(on_handover)]() mutable { accept_loop(std::move(cb)); });
}

// Handles one client at a time, and the callback runs on this thread, so a slow callback delays
// the next hand-over.
void SingleInstance::accept_loop(std::function<void(Handover)> on_handover) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the socket, so a stop request wins over waiting clients.
    if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peer_is_us(fd)) {
      log::warn(log::kLib, "[single-instance] refused a hand-over from another user");
      ::close(fd);
      continue;
    }
    set_timeouts(fd, 2);
    std::string text;
    std::optional<Handover> h;
    if (read_all(fd, text, kMaxHandover)) {
      auto r = decode_handover(text);
      if (r) h = std::move(*r);
    }
    // Answered once the text is decoded and before the callback, so the sender does not wait for
    // the callback's work; malformed text gets no answer and the sender reports failure.
    if (h) write_all(fd, "ok");
    ::close(fd);
    if (h && on_handover) on_handover(std::move(*h));
  }
}

// Descriptors are set to -1 once closed, so a second call, such as the destructor's, finds nothing
// left to do.
void SingleInstance::release() {
  if (wake_fds_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_fds_[1], &c, 1);
  }
  if (thread_.joinable()) {
    // True when the callback itself leads here; a thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Closed only after the join, so that the thread does not poll a descriptor number that may
  // already be reused.
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The socket file goes while the lock is still held; after that a new primary may have bound its
  // own under the same path, and the unlink would remove it.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (role_ == Role::Primary && lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace desktop::shell
