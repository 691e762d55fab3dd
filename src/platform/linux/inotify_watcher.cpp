/*
 * Reports changes anywhere below a root folder by keeping one inotify watch per folder, since
 * inotify itself does not descend. Starting places the root's watch, then those below it, and only
 * then launches a thread that reads events and passes notices to the handler. A mutex-guarded map
 * turns each event's watch descriptor back into a folder path, and it is updated as folders
 * appear, move or vanish. Destruction wakes the thread through an eventfd and joins it before
 * closing the descriptors.
 */
#include "platform/recursive_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/os_error.h"

namespace desktop::platform {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes adding a watch fail on anything but a folder, and IN_EXCL_UNLINK silences files
// that are already unlinked but still open somewhere.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Compares whole path components, not characters: /v/ab is not under /v/a, while /v/a/b and /v/a
// itself are.
bool is_under_or_equal(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

}  // namespace

struct RecursiveWatcher::Impl {
  fs::path root;
  WatchOptions options;
  WatchHandler handler;
  int ifd = -1;
  int stop_fd = -1;
  int root_wd = -1;
  mutable std::mutex mu;  // guards `watches`
  std::map<int, fs::path> watches;
  std::thread thread;

  // Also cleans up after a start that failed halfway, hence the checks for -1 and for a joinable
  // thread. The thread must be gone before the descriptors close, as it polls both. The handler
  // must not destroy the watcher, because the thread would then be joining itself.
  ~Impl() {
    if (stop_fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (ifd >= 0) ::close(ifd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void report_error(std::string text) {
    WatchNotice n;
    n.is_error = true;
    n.error = std::move(text);
    handler(std::move(n));
  }

  // The handler is called without `mu` held, so it may ask for watch_count().
  void report(WatchKind kind, fs::path p) {
    WatchNotice n;
    n.event.kind = kind;
    n.event.paths.push_back(std::move(p));
    handler(std::move(n));
  }

  // Adds one folder's watch. Returns false when it could not be watched.
  bool add_one(const fs::path& dir, bool is_root) {
    // The root may itself be a symbolic link and is followed; links below it are not, which keeps
    // the watches inside the tree and out of link cycles.
    std::uint32_t mask = kFolderMask | (is_root ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
    int wd = ::inotify_add_watch(ifd, dir.c_str(), mask);
    if (wd < 0) return false;
    std::lock_guard lock(mu);
    // inotify returns the same descriptor for a folder it already watches, so adding one again
    // refreshes its path instead of creating a second entry.
    watches[wd] = dir;
    if (is_root) root_wd = wd;
    return true;
  }

  bool skipped(const fs::path& entry) const {
    return options.skip_folder && options.skip_folder(entry.filename().string());
  }

  // Watches `dir` and every folder below it. With `announce`, every entry
  // found is reported as created: it may have appeared before the watch did.
  void add_tree(const fs::path& dir, bool announce) {
    // The watch comes before the listing: an entry created in between may be reported twice, but
    // is not missed.
    if (!add_one(dir, false)) {
      // A folder that vanished or was replaced in the meantime is ordinary and stays silent; other
      // failures, such as reaching the watch limit, are reported.
      if (errno != ENOENT && errno != ENOTDIR) report_error(os_error_text(errno) + ": " + display_path(dir));
      return;
    }
    // The listing's own types: a path object only for what is reported or
    // entered, not for every note of a large vault.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool folder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        // Some file systems leave the type unknown, so it is looked up, without following links,
        // to match the watches.
        folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!announce && !folder) continue;
      const fs::path p = dir / name;
      if (announce) report(WatchKind::Create, p);
      // A skipped folder is still announced itself, but nothing inside it is watched or announced.
      if (folder && !skipped(p)) add_tree(p, announce);
    }
    ::closedir(d);
  }

  // A watch follows the folder, not its path. After a move out of its place, the watches at and
  // below it would go on reporting under the old path, so they are removed; the root's own watch
  // is kept.
  void drop_tree(const fs::path& dir) {
    std::lock_guard lock(mu);
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->first != root_wd && is_under_or_equal(it->second, dir)) {
        ::inotify_rm_watch(ifd, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  // After lost events: the tree may hold folders nobody watches yet.
  void rewatch_all() {
    std::error_code ec;
    fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->is_directory(tec) && !it->is_symlink(tec) && !skipped(it->path())) add_tree(it->path(), false);
    }
  }

  std::optional<fs::path> folder_of(int wd) {
    std::lock_guard lock(mu);
    auto it = watches.find(wd);
    if (it == watches.end()) return std::nullopt;
    // Hands out a copy, so the lock is released before the handler runs.
    return it->second;
  }

  void handle(const inotify_event& ev) {
    // The kernel's queue was full and events were dropped. The notice asks for a rescan of the
    // whole root, which is why the watches are then renewed without announcing entries one by one.
    if (ev.mask & IN_Q_OVERFLOW) {
      WatchNotice n;
      n.event.kind = WatchKind::Other;
      n.event.rescan = true;
      n.event.paths.push_back(root);
      handler(std::move(n));
      rewatch_all();
      return;
    }
    // The kernel has ended this watch, for instance because its folder was deleted or drop_tree()
    // removed it; in the latter case the entry is already gone.
    if (ev.mask & IN_IGNORED) {
      std::lock_guard lock(mu);
      watches.erase(ev.wd);
      return;
    }
    auto dir = folder_of(ev.wd);
    // Events queued before a watch was dropped can still arrive, and have no path any more.
    if (!dir) return;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A folder below the root reports its own removal through its parent;
      // only the root's own end needs telling.
      if (ev.wd == root_wd) report(ev.mask & IN_MOVE_SELF ? WatchKind::Rename : WatchKind::Remove, *dir);
      return;
    }
    // Without a name the event concerns the watched folder itself, such as a change of its
    // attributes.
    if (ev.len == 0) return;
    fs::path p = *dir / ev.name;
    const bool is_dir = ev.mask & IN_ISDIR;
    if (ev.mask & IN_CREATE) {
      report(WatchKind::Create, p);
      if (is_dir && !skipped(p)) add_tree(p, true);
    } else if (ev.mask & IN_MOVED_TO) {
      // A move from a/x to b/x within the tree gives two Rename notices, first a/x and then b/x.
      // For a folder, the first drops its watches and this one adds them under the new path.
      report(WatchKind::Rename, p);
      if (is_dir && !skipped(p)) add_tree(p, true);
    } else if (ev.mask & IN_MOVED_FROM) {
      report(WatchKind::Rename, p);
      if (is_dir) drop_tree(p);
    } else if (ev.mask & IN_DELETE) {
      report(WatchKind::Remove, p);
    } else if (ev.mask & IN_CLOSE_WRITE) {
      report(WatchKind::CloseWrite, p);
    } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
      report(WatchKind::Modify, p);
    }
  }

  void run() {
    // The buffer is read in place as event structures, so it needs their alignment.
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ifd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        report_error(last_os_error());
        return;
      }
      // Stopping takes precedence: events still queued at that moment are not delivered.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(ifd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        report_error(last_os_error());
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev);
        // Each event is followed by its padded name: a 16-byte header with `len` 16 puts the next
        // event 32 bytes on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecursiveWatcher::~RecursiveWatcher() = default;

std::size_t RecursiveWatcher::watch_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->watches.size();
}

Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::start(const fs::path& root, WatchOptions options,
                                                                  WatchHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // From here on an early return lets Impl's destructor close whatever was opened.
  if (impl->ifd < 0) return err(last_os_error());
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return err(last_os_error());
  if (!impl->add_one(root, true)) return err(last_os_error());
  // Folders below the root; one that cannot be watched is reported through
  // the handler and does not fail the start.
  impl->rewatch_all();
  Impl* raw = impl.get();
  // Launched last, so the first scan doesn't run alongside event handling; events arriving
  // meanwhile wait in the kernel's queue. The raw pointer stays valid because moving the
  // unique_ptr leaves the Impl in place, and its destructor joins the thread.
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

}  // namespace desktop::platform
