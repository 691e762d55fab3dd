// Output records through a real pipe, the environment of children, and the
// stop with its grace period.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agent_runner/cli_process.h"
#include "fixture.h"

namespace desktop::agent_runner::test {
namespace {

std::vector<std::string> records_of(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writes from a second thread because a pipe holds a limited amount: a long record could block
  // the writer until someone reads. Closing the write end afterwards gives the reader its end of
  // input.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // A pipe may accept only part of the bytes, so the rest is offered again from `off`.
      ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  LineQueue queue(1'000);
  platform::Canceller cancel;
  read_agent_output(fds[0], queue, cancel);
  writer.join();
  ::close(fds[0]);
  return queue.take(1'000);
}

TEST(AgentOutput, RecordsByTable) {
  // One byte apart, to pin both sides of the limit. The line feed is not counted: 65,536 bytes
  // plus a line feed still arrive whole.
  const std::string max(65'536, 'a'), over(65'537, 'b');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> records;
  };
  // The literals with escapes are split because a hex escape would otherwise swallow the following
  // `b`. The stray bytes FF and C3 each become one replacement character, EF BF BD.
  const std::vector<Case> cases = {
      {"two lines, a carriage return kept", "one\r\ntwo\n", {"one\r", "two"}},
      {"no final line feed", "one\nlast", {"one", "last"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"65,536 bytes arrive whole", max + "\nnext\n", {max, "next"}},
      {"65,537 bytes become the notice", over + "\nnext\n", {text::kRecordTooLarge, "next"}},
      {"a whole record without line feed", max, {max}},
      {"too large without line feed is dropped", "x\n" + over, {"x"}},
      {"invalid UTF-8 replaced", "a\xff" "b\xc3\n", {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(records_of(c.bytes), c.records) << c.name;
}

TEST(AgentOutput, EnvironmentKeepsAllButPath) {
  // The entry is replaced in its place; when there is none, `PATH` is appended, even with an empty
  // value.
  EXPECT_EQ(cli_environment({"HOME=/h", "PATH=/old", "KEY=v"}, "/a:/b"),
            (std::vector<std::string>{"HOME=/h", "PATH=/a:/b", "KEY=v"}));
  EXPECT_EQ(cli_environment({"HOME=/h"}, ""), (std::vector<std::string>{"HOME=/h", "PATH="}));
}

TEST(AgentOutput, IsolationTexts) {
  using platform::SpawnStage;
  EXPECT_EQ(isolation_failure_text(SpawnStage::Pipes), std::string(text::kJobCreate));
  EXPECT_EQ(isolation_failure_text(SpawnStage::Setup), std::string(text::kJobIsolate));
  EXPECT_EQ(isolation_failure_text(SpawnStage::Track), std::string(text::kNoHandle));
  EXPECT_EQ(isolation_failure_text(SpawnStage::Release), std::string(text::kResume));
  // A failed exec is the one stage here without an isolation text.
  EXPECT_EQ(isolation_failure_text(SpawnStage::Exec), std::nullopt);
}

TEST(CliJob, ExitWithinTheGraceIsNotKilled) {
  platform::SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "exit 7"};
  req.cwd = "/";
  auto spawned = platform::spawn_process(req);
  // Stops the test before `std::get`, which would throw if the spawn had answered a failure.
  ASSERT_TRUE(std::holds_alternative<platform::Child>(spawned));
  CliJob job(std::move(std::get<platform::Child>(spawned)));
  auto killed = job.drain(std::chrono::milliseconds(60'000), std::chrono::milliseconds(5));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(*killed);
  auto status = job.exited();
  // Two layers: the query must succeed and must also hold an exit status before the code is read.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 7);
}

}  // namespace
}  // namespace desktop::agent_runner::test
