// Pipe ends and the waits on them: every wait can be cut short by a
// canceller, so a thread that winds a child down never hangs on its pipes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::platform {

// An owned file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A one-way switch that wakes every wait given it. Once raised it stays so.
class Canceller {
 public:
  Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  void cancel();
  bool cancelled() const { return raised_.load(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> raised_{false};
};

struct IoResult {
  enum class Kind { Done, Eof, Cancelled, Error };
  Kind kind = Kind::Done;
  std::size_t bytes = 0;  // bytes read (Done)
  int error = 0;          // errno (Error)
};

// Reads at most `cap` bytes once data is there. Eof on end of stream.
IoResult read_some(int fd, char* buf, std::size_t cap, const Canceller* cancel);

// Writes all of `data`, waiting for room between partial writes (the fd is
// switched to non-blocking). A write that accepts nothing is an error.
IoResult write_all(int fd, std::string_view data, const Canceller* cancel);

// Limits of a line reader: bytes per read, per line (its line feed included)
// and over all complete lines.
struct LineCaps {
  std::size_t chunk = 8192;
  std::size_t line = 8 * 1024 * 1024;
  std::size_t total = SIZE_MAX;
  // Fail ends reading at an overlong line; Truncate keeps its first `line`
  // bytes, drops the rest up to the line feed and carries on.
  enum class Overlong { Fail, Truncate } overlong = Overlong::Fail;
};

// Splits a stream into lines ending in a line feed, checking the caps while
// it reads: a line is refused before the chunk that would overflow it is
// added, and a complete line that takes the total over its cap is not handed
// out.
class LineReader {
 public:
  enum class Kind {
    Line,       // `line` holds one line with its line feed (or its kept head when truncated)
    Eof,        // end of stream between lines
    Partial,    // end of stream inside a line; `line` holds what was kept of it
    TooLong,    // a line over `caps.line` (Fail policy)
    OverTotal,  // this line took the total over `caps.total`
    Cancelled,
    Error,      // `error` holds errno
  };
  struct Next {
    Kind kind = Kind::Eof;
    std::string line;
    bool truncated = false;
    int error = 0;
  };

  LineReader(int fd, LineCaps caps, const Canceller* cancel);
  Next next();
  // Bytes of complete lines so far, line feeds included.
  std::uint64_t total() const { return total_; }

 private:
  int fd_;
  LineCaps caps_;
  const Canceller* cancel_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;  // unread bytes of the last read
  std::string line_;
  std::size_t line_bytes_ = 0;  // bytes of the current line seen, dropped ones included
  bool truncated_ = false;
  std::uint64_t total_ = 0;
};

}  // namespace desktop::platform
