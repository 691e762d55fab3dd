#include "platform/pipe_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace desktop::platform {
namespace {

using Kind = LineReader::Kind;

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
};

// Everything the reader hands out for `input` (written whole, then closed).
std::vector<LineReader::Next> read_lines(const std::string& input, LineCaps caps) {
  Pipe p;
  std::thread writer([&] {
    EXPECT_EQ(write_all(p.w.get(), input, nullptr).kind, IoResult::Kind::Done);
    p.w.reset();
  });
  LineReader reader(p.r.get(), caps, nullptr);
  std::vector<LineReader::Next> out;
  for (;;) {
    out.push_back(reader.next());
    if (out.back().kind != Kind::Line) break;
  }
  p.r.reset();  // a writer still blocked on a refused line fails instead of hanging
  writer.join();
  return out;
}

std::string kinds(const std::vector<LineReader::Next>& got) {
  std::string s;
  for (const auto& n : got) {
    switch (n.kind) {
      case Kind::Line: s += n.truncated ? "T(" + n.line + ")" : "L(" + n.line + ")"; break;
      case Kind::Eof: s += "eof"; break;
      case Kind::Partial: s += n.truncated ? "partialT(" + n.line + ")" : "partial(" + n.line + ")"; break;
      case Kind::TooLong: s += "toolong"; break;
      case Kind::OverTotal: s += "overtotal"; break;
      case Kind::Cancelled: s += "cancelled"; break;
      case Kind::Error: s += "error"; break;
    }
  }
  return s;
}

TEST(LineReader, CapsTable) {
  using O = LineCaps::Overlong;
  struct Case {
    std::string input;
    LineCaps caps;
    std::string want;
  } cases[] = {
      {"a\nbc\n", {3, 8}, "L(a\n)L(bc\n)eof"},
      {"a\nbc", {3, 8}, "L(a\n)partial(bc)"},
      {"", {3, 8}, "eof"},
      // The line feed counts: 4 bytes fit a cap of 4, 5 do not.
      {"abc\n", {2, 4}, "L(abc\n)eof"},
      {"abcd\nx\n", {2, 4}, "toolong"},
      {"abcd", {8, 4}, "partial(abcd)"},  // fits; only its end is missing
      {"abcdef", {8, 4, SIZE_MAX, O::Truncate}, "partialT(abcd)"},
      {"abcde", {8, 4}, "toolong"},
      // Totals count complete lines; the crossing line is not handed out.
      {"ab\ncd\nef\n", {4, 8, 6}, "L(ab\n)L(cd\n)overtotal"},
      {"ab\ncd\n", {4, 8, 6}, "L(ab\n)L(cd\n)eof"},
      // Truncating keeps the head and goes on with the next line.
      {"abcdefgh\nxy\n", {3, 4, SIZE_MAX, O::Truncate}, "T(abcd)L(xy\n)eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(read_lines(c.input, c.caps)), c.want) << c.input;
}

TEST(LineReader, CancelEndsAWaitWithNoData) {
  Pipe p;  // the writer stays open and silent
  Canceller cancel;
  LineReader reader(p.r.get(), LineCaps{}, &cancel);
  std::thread t([&] { cancel.cancel(); });
  EXPECT_EQ(reader.next().kind, Kind::Cancelled);
  t.join();
}

TEST(PipeIo, CancelEndsAWriteIntoAFullPipe) {
  Pipe p;  // nobody reads
  Canceller cancel;
  std::thread t([&] { cancel.cancel(); });
  EXPECT_EQ(write_all(p.w.get(), std::string(4 << 20, 'x'), &cancel).kind, IoResult::Kind::Cancelled);
  t.join();
}

TEST(PipeIo, WriteToAClosedReaderFails) {
  Pipe p;
  p.r.reset();
  ::signal(SIGPIPE, SIG_IGN);
  auto r = write_all(p.w.get(), "x", nullptr);
  EXPECT_EQ(r.kind, IoResult::Kind::Error);
  EXPECT_EQ(r.error, EPIPE);
}

}  // namespace
}  // namespace desktop::platform
