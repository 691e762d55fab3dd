/*
 * Starts real processes through spawn_process and checks what they receive, how their end is
 * reported and that their descendants end with them. helper() and shell() build a request, start()
 * turns it into a Child, and the tests read text or pids from the child's stdout. Where a tree has
 * to end, its pids are read first, which proves that the processes were started, and ends() then
 * waits on them. One test starts its host with posix_spawn directly, to see what happens when the
 * host itself is killed.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It is passed on to the host that is started
// directly.
extern char** environ;

namespace desktop::platform {
namespace {

using Stdin = SpawnRequest::Stdin;
using Children = SpawnRequest::Children;

// A failed start leaves no Child to return, so the stage and error are recorded and the whole test
// program aborts.
Child start(SpawnRequest req) {
  auto r = spawn_process(req);
  if (auto* e = std::get_if<SpawnError>(&r)) {
    ADD_FAILURE() << "spawn failed at stage " << static_cast<int>(e->stage) << ": " << e->text();
    std::abort();
  }
  return std::move(std::get<Child>(r));
}

// env stays empty, and since nothing is inherited the helper then runs without variables.
SpawnRequest helper(std::vector<std::string> args, Children children = Children::Allowed) {
  SpawnRequest req;
  req.program = SPAWN_HELPER;
  req.args = std::move(args);
  req.cwd = "/";
  req.stdin_mode = Stdin::Null;
  req.children = children;
  return req;
}

// PATH has to be given because the child does not inherit ours and the scripts call sleep and
// setsid by name.
SpawnRequest shell(const std::string& script) {
  SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", script};
  req.cwd = "/";
  req.env = {"PATH=/usr/bin:/bin"};
  req.stdin_mode = Stdin::Null;
  return req;
}

// Owns the descriptor and returns what it has at the first result other than Done, be it end of
// file or an error. End of file comes when the last holder of the write end closes it, so a
// surviving descendant with that stdout would keep this waiting.
std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    IoResult r = read_some(fd.get(), buf, sizeof buf, nullptr);
    if (r.kind != IoResult::Kind::Done) return out;
    out.append(buf, r.bytes);
  }
}

std::vector<pid_t> read_pids(LineReader& lines, int n) {
  std::vector<pid_t> out;
  for (int i = 0; i < n; ++i) {
    auto next = lines.next();
    EXPECT_EQ(next.kind, LineReader::Kind::Line);
    out.push_back(static_cast<pid_t>(std::stol(next.line)));
  }
  return out;
}

// Stops at the first thing that is not a number and gives an empty list for empty text, so a file
// still being written can be polled with it.
std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
  return out;
}

// The pids on the next line, separated by spaces.
std::vector<pid_t> read_pids_of_line(LineReader& lines) {
  auto next = lines.next();
  EXPECT_EQ(next.kind, LineReader::Kind::Line);
  return pids_in(next.line);
}

// Waits (on the process itself, never a sleep) until `pid` has ended.
bool ends(pid_t pid) {
  // A pidfd turns readable when its process ends, also for processes that are not our children,
  // where waitpid does not work. ESRCH means the process is already gone.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // The 30 seconds bound the wait: on a timeout poll returns 0 and the result is false.
  int n = ::poll(&p, 1, 30'000);
  ::close(fd);
  return n == 1;
}

TEST(Spawn, ArgvArrivesByteExact) {
  const std::vector<std::string> args = {"", "two words", "\"double\"", "'single'", "tab\tand\nnewline",
                                         "\xC3\xBC\xC3\xB1\xC3\xAF", "$HOME", "*", "-", "a\\b"};
  std::vector<std::string> with_mode = {"argv"};
  with_mode.insert(with_mode.end(), args.begin(), args.end());
  Child c = start(helper(with_mode));
  std::string out = read_all(c.take_stdout());
  std::vector<std::string> got;
  // The helper writes a 4-byte length before the bytes of each argument, so empty ones and
  // embedded line feeds stay distinct. The first, empty argument takes 4 bytes, and "two words"
  // then takes 4 + 9, which puts the third record at 17.
  for (std::size_t i = 0; i + 4 <= out.size();) {
    std::uint32_t n;
    // Copied with memcpy because a record can start at an unaligned offset.
    std::memcpy(&n, out.data() + i, 4);
    got.push_back(out.substr(i + 4, n));
    i += 4 + n;
  }
  EXPECT_EQ(got, args);
  auto st = c.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// The variable set in this process must not show up: the report is the folder, then exactly the
// three given variables in their order.
TEST(Spawn, GivenFolderAndOnlyTheGivenEnvironment) {
  test::TempDir dir;
  ::setenv("QUILL_SPAWN_LEAK", "1", 1);
  SpawnRequest req = helper({"report"});
  req.cwd = dir.path();
  req.env = {"A=1", "B=two words", "EMPTY="};
  Child c = start(req);
  EXPECT_EQ(read_all(c.take_stdout()), dir.path().string() + "\nA=1\nB=two words\nEMPTY=\n");
  ::unsetenv("QUILL_SPAWN_LEAK");
}

// A program that cannot be executed fails in Exec, while a relative program path or a missing
// folder is turned down in Setup. "plain" has a script header but mode 0644, hence EACCES.
TEST(Spawn, FailedStartIsAnErrorNotAChild) {
  test::TempDir dir;
  auto plain = dir.write("plain", "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string program;
    std::string cwd;
    SpawnStage stage;
    int error;
  } cases[] = {
      {"/nonexistent/program", "/", SpawnStage::Exec, ENOENT},
      {plain.string(), "/", SpawnStage::Exec, EACCES},
      {"bin/true", "/", SpawnStage::Setup, EINVAL},
      {"/bin/true", (dir / "missing").string(), SpawnStage::Setup, ENOENT},
  };
  for (const auto& c : cases) {
    SpawnRequest req;
    req.program = c.program;
    req.cwd = c.cwd;
    auto r = spawn_process(req);
    auto* e = std::get_if<SpawnError>(&r);
    ASSERT_NE(e, nullptr) << c.program;
    EXPECT_EQ(e->stage, c.stage) << c.program;
    EXPECT_EQ(e->error, c.error) << c.program;
  }
}

// The helper prints the error number of each attempt, 0 for success. Under Refused both fork and
// posix_spawn must give EPERM while a thread still runs.
TEST(Spawn, NoChildrenRuleRefusesProcessesButNotThreads) {
  struct Case {
    Children children;
    std::string want;
  } cases[] = {
      {Children::Refused, "fork=" + std::to_string(EPERM) + " spawn=" + std::to_string(EPERM) + " thread=yes\n"},
      {Children::Allowed, "fork=0 spawn=0 thread=yes\n"},
  };
  for (const auto& c : cases) {
    Child child = start(helper({"fork"}, c.children));
    EXPECT_EQ(read_all(child.take_stdout()), c.want);
  }
}

TEST(Spawn, ExitIsQueriedWithoutWaiting) {
  SpawnRequest req = shell("read line; exit 7");
  req.stdin_mode = Stdin::Pipe;
  Child c = start(req);
  // The shell is blocked in read until a line arrives, so this query cannot race with its exit: it
  // succeeds and holds no status.
  auto early = c.try_exit();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  {
    UniqueFd in = c.take_stdin();
    ASSERT_EQ(write_all(in.get(), "go\n", nullptr).kind, IoResult::Kind::Done);
  }
  auto st = c.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  // The status stays available after wait() has reaped the child.
  EXPECT_EQ(c.try_exit()->value().code, 7);
  EXPECT_TRUE(c.terminate());  // reaped: nothing left to end

  Child sleeper = start(shell("exec sleep 1000"));
  ASSERT_TRUE(sleeper.terminate());
  auto killed = sleeper.wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST(Spawn, PeekedExitKeepsTheGroupAddressable) {
  // The child exits and leaves a helper in its process group: the tree ends
  // with it. Peeking does not reap the child, and terminate() still answers.
  Child c = start(shell("sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"));
  UniqueFd out = c.take_stdout();
  LineReader lines(out.get(), LineCaps{}, nullptr);
  auto pids = read_pids(lines, 1);
  // Readability reports the exit without reaping, so the peek that follows is certain to find a
  // status.
  pollfd p{c.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
  auto peek = c.peek_exit();
  ASSERT_TRUE(peek && *peek);
  EXPECT_EQ((*peek)->code, 0);
  EXPECT_FALSE(c.exit_status());  // still unreaped
  ASSERT_TRUE(c.terminate());
  EXPECT_TRUE(ends(pids[0]));
  // Code 0 shows that the child's own exit is reported, not the later terminate().
  EXPECT_EQ(c.wait()->code, 0);
}

// setsid gives the first sleep a session and process group of its own, so a signal to the child's
// group alone would miss it.
TEST(Spawn, TerminateLeavesNoDescendantEvenASetsidOne) {
  // The first sleep leaves its subshell behind in a session of its own.
  Child c = start(shell("( setsid sleep 1000 & echo $! ); sleep 1000 & echo $!; wait"));
  UniqueFd out = c.take_stdout();
  LineReader lines(out.get(), LineCaps{}, nullptr);
  auto pids = read_pids(lines, 2);
  ASSERT_TRUE(c.terminate());
  ASSERT_TRUE(c.wait());
  for (pid_t p : pids) EXPECT_TRUE(ends(p)) << p;
}

TEST(Spawn, DroppedHandleEndsTheTree) {
  pid_t child_pid = 0;
  // Declared outside the block because the Child is destroyed at its end, and with no terminate()
  // or wait() call that alone must end both processes.
  std::vector<pid_t> pids;
  {
    Child c = start(shell("sleep 1000 & echo $!; wait"));
    child_pid = c.pid();
    UniqueFd out = c.take_stdout();
    LineReader lines(out.get(), LineCaps{}, nullptr);
    pids = read_pids(lines, 1);
  }
  EXPECT_TRUE(ends(child_pid));
  EXPECT_TRUE(ends(pids[0]));
}

// Polls `done` for up to ten seconds.
bool eventually(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds returns at once.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The tree is host, keeper, agent and the agent's children, and the signal goes to the host alone.
// SIGKILL cannot be caught, so the cleanup cannot depend on code running in the host.
TEST(Spawn, AnAgentsTreeEndsWithItsHostHoweverTheHostEnds) {
  for (int sig : {SIGKILL, SIGTERM}) {
    test::TempDir t;
    t.write("scenario.json", R"({"run": {"children": true, "hang": true}})");
    t.write("record/.keep", "");
    // The host starts straight from here, not through the spawn layer, so no
    // keeper of ours stands above it.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends are close-on-exec; the copy made on descriptor 1 is not, and it becomes the
    // host's stdout.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {SPAWN_HELPER, "host", FAKE_AGENT,
                                     "FAKE_AGENT_SCENARIO=" + (t / "scenario.json").string(),
                                     "FAKE_AGENT_RECORD=" + (t / "record").string()};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // null pointer after them marks the end of the array.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t host = 0;
    ASSERT_EQ(::posix_spawn(&host, SPAWN_HELPER, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    UniqueFd from_host(out[0]);
    LineReader lines(from_host.get(), LineCaps{}, nullptr);
    auto started = read_pids_of_line(lines);
    ASSERT_EQ(started.size(), 2u);
    // Waits until three child pids are on record, since a kill before that could leave some out of
    // the check.
    ASSERT_TRUE(eventually([&] { return pids_in(test::read_file(t / "record/children")).size() == 3; }));
    auto tree = pids_in(test::read_file(t / "record/children"));
    tree.push_back(started[1]);  // the keeper
    const Json inv = Json::parse(test::read_file(t / "record/invocations"));
    tree.push_back(inv["pid"].get<pid_t>());  // the agent
    // Signal 0 only tests for existence. Without this, a process that had ended earlier would pass
    // the final check.
    for (pid_t p : tree) ASSERT_EQ(::kill(p, 0), 0) << p;

    ASSERT_EQ(::kill(host, sig), 0);
    int st = 0;
    // The host is our own child, so it is reaped here, and its status must show that it died of
    // this signal.
    ASSERT_EQ(::waitpid(host, &st, 0), host);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig);
    for (pid_t p : tree) EXPECT_TRUE(ends(p)) << "signal " << sig << ", pid " << p;
  }
}

// The helper starts a sleep with Children::Refused and parks. terminate() would end the whole tree
// and prove nothing, so a single pid is signalled.
TEST(Spawn, ConfinedChildDiesWithItsKilledParent) {
  Child h = start(helper({"spawn-and-park"}));
  UniqueFd out = h.take_stdout();
  LineReader lines(out.get(), LineCaps{}, nullptr);
  auto pids = read_pids(lines, 1);
  // Only the helper is killed: its child must follow it by itself.
  ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
  ASSERT_TRUE(h.wait());
  EXPECT_TRUE(ends(pids[0]));
}

}  // namespace
}  // namespace desktop::platform
