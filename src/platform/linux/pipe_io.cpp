/*
 * Waits on descriptors with poll so that a read or write can be interrupted from another thread,
 * and cuts the bytes read into capped lines. A Canceller pairs an atomic flag with an eventfd: the
 * flag answers checks between system calls, the eventfd wakes a poll already under way. read_some
 * and write_all both wait through wait_for, and LineReader::next refills its buffer through
 * read_some, so one canceller reaches them all.
 */
#include "platform/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace desktop::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Canceller::Canceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Canceller::cancel() {
  // Only the first call writes. The flag is set before the eventfd is signalled, and nothing here
  // reads the counter back, so it stays readable and wakes later polls too.
  if (raised_.exchange(true)) return;
  std::uint64_t one = 1;
  ssize_t n = ::write(fd_.get(), &one, sizeof one);
  (void)n;
}

namespace {

enum class Ready { Yes, Cancelled, Error };

// Waits for `events` on `fd` or the canceller, whichever comes first; a
// raised canceller wins.
Ready wait_for(int fd, short events, const Canceller* cancel, int* error) {
  for (;;) {
    if (cancel && cancel->cancelled()) return Ready::Cancelled;
    pollfd fds[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, cancel ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return Ready::Error;
    }
    if (cancel && (fds[1].revents & POLLIN)) return Ready::Cancelled;
    // Hang-up and error bits count as ready as well; the read or write that follows then reports
    // the end of stream or the errno.
    if (fds[0].revents) return Ready::Yes;
  }
}

}  // namespace

IoResult read_some(int fd, char* buf, std::size_t cap, const Canceller* cancel) {
  for (;;) {
    int error = 0;
    switch (wait_for(fd, POLLIN, cancel, &error)) {
      case Ready::Cancelled: return {IoResult::Kind::Cancelled};
      case Ready::Error: return {IoResult::Kind::Error, 0, error};
      case Ready::Yes: break;
    }
    ssize_t n = ::read(fd, buf, cap);
    if (n > 0) return {IoResult::Kind::Done, static_cast<std::size_t>(n)};
    if (n == 0) return {IoResult::Kind::Eof};
    if (errno == EINTR || errno == EAGAIN) continue;
    return {IoResult::Kind::Error, 0, errno};
  }
}

IoResult write_all(int fd, std::string_view data, const Canceller* cancel) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return {IoResult::Kind::Error, 0, errno};
  // The flag belongs to the open file description, so it outlasts this call and shows through
  // duplicates of fd. Without it a large write to a full pipe would block where no canceller could
  // reach it.
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return {IoResult::Kind::Error, 0, errno};
  while (!data.empty()) {
    if (cancel && cancel->cancelled()) return {IoResult::Kind::Cancelled};
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return {IoResult::Kind::Error, 0, EIO};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {IoResult::Kind::Error, 0, errno};
    int error = 0;
    switch (wait_for(fd, POLLOUT, cancel, &error)) {
      case Ready::Cancelled: return {IoResult::Kind::Cancelled};
      case Ready::Error: return {IoResult::Kind::Error, 0, error};
      case Ready::Yes: break;
    }
  }
  return {IoResult::Kind::Done};
}

// The buffer holds at least one byte: a zero-length read returns 0, which read_some would take for
// end of stream.
LineReader::LineReader(int fd, LineCaps caps, const Canceller* cancel)
    : fd_(fd), caps_(caps), cancel_(cancel), buf_(std::max<std::size_t>(caps.chunk, 1)) {}

LineReader::Next LineReader::next() {
  for (;;) {
    if (start_ == end_) {
      IoResult r = read_some(fd_, buf_.data(), buf_.size(), cancel_);
      switch (r.kind) {
        case IoResult::Kind::Done:
          start_ = 0;
          end_ = r.bytes;
          break;
        case IoResult::Kind::Eof: {
          // A partial line is handed out as far as it was kept.
          Next n;
          n.kind = line_bytes_ > 0 ? Kind::Partial : Kind::Eof;
          n.line = std::move(line_);
          n.truncated = truncated_;
          line_.clear();
          line_bytes_ = 0;
          truncated_ = false;
          return n;
        }
        case IoResult::Kind::Cancelled: return Next{Kind::Cancelled};
        case IoResult::Kind::Error: return Next{Kind::Error, {}, false, r.error};
      }
    }
    const char* b = buf_.data() + start_;
    const std::size_t avail = end_ - start_;
    const auto* lf = static_cast<const char*>(std::memchr(b, '\n', avail));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - b) + 1 : avail;
    // With a line cap of 10 and reads of 8 bytes, a 14-byte line keeps its first 8, then room is 2
    // and the last 4 are dropped; line_bytes_ still reaches 14, and total_ grows by that. Under
    // Fail nothing is consumed, so a further call returns TooLong again.
    if (line_bytes_ + take > caps_.line) {
      if (caps_.overlong == LineCaps::Overlong::Fail) return Next{Kind::TooLong};
      const std::size_t room = caps_.line > line_.size() ? caps_.line - line_.size() : 0;
      line_.append(b, std::min(room, take));
      truncated_ = true;
    } else {
      line_.append(b, take);
    }
    line_bytes_ += take;
    start_ += take;
    if (!lf) continue;

    total_ += line_bytes_;
    Next n;
    n.truncated = truncated_;
    truncated_ = false;
    line_bytes_ = 0;
    if (total_ > caps_.total) {
      line_.clear();
      n.kind = Kind::OverTotal;
      return n;
    }
    n.kind = Kind::Line;
    n.line = std::move(line_);
    line_.clear();
    return n;
  }
}

}  // namespace desktop::platform
