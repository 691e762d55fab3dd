#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/os_error.h"

namespace desktop::platform {
namespace {

constexpr auto kPidFd = static_cast<idtype_t>(3);  // P_PIDFD

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The no-children filter as BPF, built once with libseccomp and installed by
// each confined child with a plain syscall.
struct Filter {
  std::vector<sock_filter> code;
  int error = 0;
};

Filter build_filter() {
  Filter f;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    f.error = ENOMEM;
    return f;
  }
  int rc = 0;
  // The child sets no_new_privs itself, before it installs the filter.
  if (!rc) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0);
  if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fork), 0);
  if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(vfork), 0);
  // clone without CLONE_THREAD (argument 0 masked). Spelled out, not as
  // SCMP_A0: that macro is a C compound literal.
  const scmp_arg_cmp not_a_thread{
      .arg = 0, .op = SCMP_CMP_MASKED_EQ, .datum_a = static_cast<scmp_datum_t>(CLONE_THREAD), .datum_b = 0};
  if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, not_a_thread);
  // clone3 keeps its flags behind a pointer the filter cannot read: refuse it
  // as unknown, and the C library falls back to clone for threads.
  if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  int mem = -1;
  if (!rc) {
    mem = ::memfd_create("quill-no-children", MFD_CLOEXEC);
    if (mem < 0) rc = -errno;
  }
  if (!rc) rc = seccomp_export_bpf(ctx, mem);
  seccomp_release(ctx);
  if (!rc) {
    off_t size = ::lseek(mem, 0, SEEK_END);
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
      rc = -EINVAL;
    } else {
      f.code.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
      if (::pread(mem, f.code.data(), static_cast<std::size_t>(size), 0) != size) rc = -EIO;
    }
  }
  if (mem >= 0) ::close(mem);
  if (rc) {
    f.code.clear();
    f.error = rc < 0 ? -rc : EINVAL;
  }
  return f;
}

const Filter& no_children_filter() {
  static const Filter f = build_filter();
  return f;
}

// Everything the child needs, prepared before the fork: after it, the child
// runs only async-signal-safe calls.
struct Plan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int in, out, err;  // sources of the child's standard streams
  int park;          // read end of the parking pipe
  int report;        // write end of the error pipe (close-on-exec)
  bool refuse_children;
  const sock_fprog* filter;
  pid_t parent;
};

struct Report {
  int stage;
  int error;
};

[[noreturn]] void child_fail(int fd, SpawnStage stage) {
  Report r{static_cast<int>(stage), errno};
  ssize_t n = ::write(fd, &r, sizeof r);
  (void)n;
  ::_exit(127);
}

// SIGKILLs every direct child, as listed in /proc/thread-self/children.
void kill_direct_children() {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  static char buf[16384];  // a private copy in the forked keeper, never shared
  pid_t pid = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
}

// Ends everything below the keeper. As a subreaper it inherits every orphan
// of the tree, so killing its direct children and reaping them until none is
// left reaches the whole tree, a level at a time.
void end_tree(pid_t program, int& program_status, bool& program_done) {
  for (;;) {
    kill_direct_children();
    int st = 0;
    pid_t r = ::waitpid(-1, &st, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing left
    }
    if (r == program && !program_done) {
      program_status = st;
      program_done = true;
    }
  }
}

// The first process of a tree that may start processes stays as its keeper:
// the program runs as its child, and the keeper ends the rest of the tree
// when the program exits or when this process dies (its parent-death signal,
// SIGTERM, wakes it), then exits as the program did. A descendant that made a
// session or group of its own cannot leave. Only system calls: this runs in
// the fork of a threaded process.
[[noreturn]] void keep_tree(pid_t program, pid_t parent, const sigset_t& wake) {
  int status = 0;
  bool done = false;
  for (;;) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == program) {
        status = st;
        done = true;
      }
    }
    if (done || ::getppid() != parent) break;
    // A tick as well, in case a wake-up was lost: the parent's death is read
    // from getppid, not from the signal.
    timespec tick{0, 250'000'000};
    (void)::sigtimedwait(&wake, nullptr, &tick);
  }
  end_tree(program, status, done);
  if (!done || WIFEXITED(status)) ::_exit(done ? WEXITSTATUS(status) : 137);
  // Ended by a signal: end the same way, without a core file of our own.
  const int sig = WTERMSIG(status);
  rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

[[noreturn]] void child_main(const Plan& p) {
  int report = p.report;
  if (::setsid() < 0) child_fail(report, SpawnStage::Setup);
  // A keeper (below) must outlive us long enough to end its tree: it is
  // woken instead of killed.
  if (::prctl(PR_SET_PDEATHSIG, p.refuse_children ? SIGKILL : SIGTERM, 0, 0, 0) < 0)
    child_fail(report, SpawnStage::Setup);
  // The parent may have died before the death signal was armed.
  if (::getppid() != p.parent) ::_exit(127);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) (void)::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift every source above the standard numbers first, so none is
  // overwritten before it is placed.
  const int src[5] = {p.in, p.out, p.err, p.park, p.report};
  int high[5];
  for (int i = 0; i < 5; ++i) {
    high[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 10);
    if (high[i] < 0) child_fail(report, SpawnStage::Setup);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(high[i], i) < 0) child_fail(report, SpawnStage::Setup);
  }
  if (::dup3(high[3], 3, O_CLOEXEC) < 0 || ::dup3(high[4], 4, O_CLOEXEC) < 0) child_fail(report, SpawnStage::Setup);
  report = 4;
  if (::syscall(SYS_close_range, 5u, ~0u, 0u) < 0) {
    for (int fd = 5; fd < 65536; ++fd) (void)::close(fd);
  }
  if (::chdir(p.cwd) < 0) child_fail(report, SpawnStage::Setup);

  if (p.refuse_children) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) child_fail(report, SpawnStage::Confine);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, p.filter) < 0) child_fail(report, SpawnStage::Confine);
  } else if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0) {
    child_fail(report, SpawnStage::Setup);
  }

  // Parked until the parent holds our pidfd; a closed pipe means give up.
  char go = 0;
  ssize_t n;
  do {
    n = ::read(3, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  ::close(3);
  if (p.refuse_children) {
    ::execve(p.program, p.argv, p.envp);
    child_fail(report, SpawnStage::Exec);
  }

  // Blocked before the fork, so neither the program's end nor our parent's
  // death can slip by before the keeper waits for them.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGTERM);
  (void)::sigprocmask(SIG_BLOCK, &wake, nullptr);
  const pid_t keeper = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) child_fail(report, SpawnStage::Setup);
  if (program == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) child_fail(report, SpawnStage::Setup);
    if (::getppid() != keeper) ::_exit(127);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.program, p.argv, p.envp);
    child_fail(report, SpawnStage::Exec);
  }
  // The streams and the report belong to the program: their ends close when
  // it is done with them.
  for (int fd = 0; fd <= 4; ++fd) (void)::close(fd);
  keep_tree(program, p.parent, wake);
}

struct Pipe {
  UniqueFd read, write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

std::vector<char*> c_strings(const std::vector<std::string>& list, std::vector<std::string>& keep) {
  keep = list;
  std::vector<char*> out;
  out.reserve(keep.size() + 1);
  for (auto& s : keep) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

SpawnResult spawn_now(const SpawnRequest& req) {
  if (!req.program.is_absolute() || !req.cwd.is_absolute()) return SpawnError{SpawnStage::Setup, EINVAL};
  std::vector<std::string> argv_text, env_text;
  std::vector<std::string> argv_list;
  argv_list.push_back(req.arg0.empty() ? req.program.string() : req.arg0);
  argv_list.insert(argv_list.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv = c_strings(argv_list, argv_text);
  std::vector<char*> envp = c_strings(req.env, env_text);
  const std::string program = req.program.string();
  const std::string cwd = req.cwd.string();

  const bool refuse = req.children == SpawnRequest::Children::Refused;
  sock_fprog prog{};
  if (refuse) {
    const Filter& f = no_children_filter();
    if (f.code.empty()) return SpawnError{SpawnStage::Filter, f.error};
    prog.len = static_cast<unsigned short>(f.code.size());
    prog.filter = const_cast<sock_filter*>(f.code.data());
  }

  Pipe in, out, err, park, report;
  UniqueFd null_in;
  if (req.stdin_mode == SpawnRequest::Stdin::Pipe) {
    if (!make_pipe(in)) return SpawnError{SpawnStage::Pipes, errno};
  } else {
    null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in.valid()) return SpawnError{SpawnStage::Pipes, errno};
  }
  if (!make_pipe(out) || !make_pipe(err) || !make_pipe(park) || !make_pipe(report))
    return SpawnError{SpawnStage::Pipes, errno};

  Plan plan{program.c_str(), argv.data(), envp.data(), cwd.c_str(),
            req.stdin_mode == SpawnRequest::Stdin::Pipe ? in.read.get() : null_in.get(),
            out.write.get(), err.write.get(), park.read.get(), report.write.get(), refuse, &prog, ::getpid()};
  pid_t pid = ::fork();
  if (pid < 0) return SpawnError{SpawnStage::Fork, errno};
  if (pid == 0) child_main(plan);

  in.read.reset();
  null_in.reset();
  out.write.reset();
  err.write.reset();
  park.read.reset();
  report.write.reset();

  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd.valid()) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return SpawnError{SpawnStage::Track, e};
  }
  ssize_t w;
  do {
    w = ::write(park.write.get(), "x", 1);
  } while (w < 0 && errno == EINTR);
  const int park_error = w == 1 ? 0 : errno;
  park.write.reset();

  Report r{};
  ssize_t n;
  do {
    n = ::read(report.read.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  Child child(pid, std::move(pidfd), std::move(in.write), std::move(out.read), std::move(err.read));
  if (n == static_cast<ssize_t>(sizeof r)) {
    (void)child.wait();
    return SpawnError{static_cast<SpawnStage>(r.stage), r.error};
  }
  // Gone before it could be released (its end of the parking pipe closed).
  if (park_error) {
    (void)child.wait();
    return SpawnError{SpawnStage::Release, park_error};
  }
  return SpawnResult(std::in_place_index<0>, std::move(child));
}

// The one thread that forks. It never ends, so the children's parent-death
// signal is tied to the process, not to a thread that may go away.
class Spawner {
 public:
  Spawner() {
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([this] { loop(); }).detach();
  }

  SpawnResult run(const SpawnRequest& req) {
    Job job{&req};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    cv_.notify_all();
    job.cv.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const SpawnRequest* req;
    std::optional<SpawnResult> result;
    std::condition_variable cv;
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      SpawnResult r = spawn_now(*job->req);
      lock.lock();
      job->result.emplace(std::move(r));
      job->cv.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

Spawner& spawner() {
  static Spawner* s = new Spawner();  // lives as long as the process
  return *s;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task_dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(task_dir + "/" + e->d_name + "/children");
    pid_t c;
    while (f >> c) out.push_back(c);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string SpawnError::text() const { return os_error_text(error); }

Child::Child(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(o.status_) {
  o.pid_ = -1;
}

Child::~Child() {
  if (!pidfd_.valid() || status_) return;
  (void)terminate();
  (void)reap(true);
}

Result<std::optional<ExitStatus>> Child::reap(bool block, bool keep) {
  if (status_) return status_;
  siginfo_t info{};
  const int flags = WEXITED | (block ? 0 : WNOHANG) | (keep ? WNOWAIT : 0);
  for (;;) {
    if (::waitid(kPidFd, static_cast<id_t>(pidfd_.get()), &info, flags) == 0) break;
    if (errno == EINTR) continue;
    return err(last_os_error());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  if (keep) return std::optional<ExitStatus>(s);
  status_ = s;
  return status_;
}

Result<std::optional<ExitStatus>> Child::try_exit() { return reap(false); }

Result<std::optional<ExitStatus>> Child::peek_exit() { return reap(false, true); }

Result<ExitStatus> Child::wait() {
  QUILL_TRY(auto s, reap(true));
  if (!s) return err("the child has not exited");
  return *s;
}

Status Child::terminate() {
  if (status_ || !pidfd_.valid()) return ok_status();
  // Descendants first, while the child still holds them in its tree; a few
  // passes catch what was forked while we looked.
  std::set<pid_t> killed;
  for (int pass = 0; pass < 8; ++pass) {
    bool fresh = false;
    for (pid_t d : descendants_of(pid_)) {
      if (killed.insert(d).second) {
        ::kill(d, SIGKILL);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  // The child leads its own session and group; the pid cannot be reused
  // before we reap it.
  ::kill(-pid_, SIGKILL);
  if (pidfd_send_signal(pidfd_.get(), SIGKILL) < 0 && errno != ESRCH) return err(last_os_error());
  return ok_status();
}

std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> out = children_of(pid);
  for (std::size_t i = 0; i < out.size() && out.size() < 100'000; ++i) {
    auto more = children_of(out[i]);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

SpawnResult spawn_process(const SpawnRequest& req) { return spawner().run(req); }

}  // namespace desktop::platform
