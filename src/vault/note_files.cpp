/*
 * Reads files through checked descriptors and replaces them by rename, so that a reader of the
 * target finds either the old content or the new. The writers share replace_in, which fills a
 * uniquely named temporary beside the target and renames it into place. Note writes put checks in
 * front of that: path and link rules, permission bits and an optional SHA-256 comparison that
 * answers Stale instead of overwriting. The process id in a temporary's name later lets a sweep
 * tell a dead process's leftover from a file still being written. The only state kept between
 * calls is the counter behind those names.
 */
#include "vault/note_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <vector>
#include <cerrno>
#include <system_error>

#include "base/hash.h"
#include "base/unicode.h"
#include "core/error.h"
#include "vault/vault.h"

namespace desktop::vault::note_files {
namespace {

// Shared by all threads of the process. Together with the process id it keeps two simultaneous
// writers of the same target from choosing the same temporary name.
std::atomic<std::uint64_t> g_temp_counter{0};

constexpr std::string_view kNotRegular = "not a regular file";

// Sole owner of one descriptor. Copying is deleted because two owners would both close the same
// number, and by the second close it could already belong to another file.
class Fd {
 public:
  // Takes the result of open directly: a failed open's -1 makes an empty owner, which ok() reports
  // and reset() ignores.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; the close's own error number, or 0.
  int reset() {
    if (fd_ < 0) return 0;
    int r = ::close(fd_);
    // Cleared whatever close answered, so the destructor cannot close the number a second time
    // after an explicit reset().
    fd_ = -1;
    // An interrupted close counts as done. Retrying it could hit a descriptor that another thread
    // has just been given.
    return r == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// Loops because write may accept only part of the data: if 4 of 10 bytes go out, p moves on by 4
// and left becomes 6. On false, errno still holds the cause, so the caller must read it before
// making another system call. Empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens for reading without blocking on a FIFO or device, and only a
// regular file passes. On failure sets `err` (an errno, or -1 for "not a
// regular file").
int open_regular(const fs::path& path, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : -1;
    ::close(fd);
    return -1;
  }
  // Regular files ignore O_NONBLOCK; cleared anyway so reads behave plainly.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Must be used for codes from open_regular, whose -1 is no system error number and has no system
// text.
std::string err_text(int err) { return err == -1 ? std::string(kNotRegular) : os_error_text(err); }

// Components compared exactly; `prefix` may equal `path`.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  // Works on whole components, not characters: "/v/notes-old" does not start with "/v/notes",
  // though its text does. Nothing is resolved here, so the caller passes canonical paths.
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Creates the temporary in `dirfd`, writes, optionally flushes and renames
// it over `name`. `prepare` runs on the open temporary before it is closed.
struct ReplaceFailure {
  // Tells callers which stage failed so they can word their message; err is the error number of
  // that stage. A failed flush is reported as Write.
  enum class Step { Create, Write, Prepare, Close, Rename } step;
  int err;
};

// Until the rename the target is untouched, so a failure at any earlier step leaves its old
// content in place, and the failure paths after creation unlink the temporary. The caller passes
// plain entry names, because both are looked up relative to dirfd. `prepare` answers 0 or an error
// number.
template <class Prepare>
std::optional<ReplaceFailure> replace_in(int dirfd, const std::string& tmp_name, const std::string& name,
                                         std::string_view bytes, bool flush, Prepare prepare,
                                         mode_t create_mode = 0666) {
  // O_EXCL makes creation fail if the name is already there, so no existing file is opened or
  // truncated. The process umask still trims create_mode.
  Fd fd(::openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
  if (!fd.ok()) return ReplaceFailure{ReplaceFailure::Step::Create, errno};
  // The error number comes in as an argument, so it is captured before the close and the unlink
  // can overwrite errno.
  auto fail = [&](ReplaceFailure::Step step, int e) {
    fd.reset();
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return ReplaceFailure{step, e};
  };
  if (!write_all(fd.get(), bytes)) return fail(ReplaceFailure::Step::Write, errno);
  if (flush && ::fsync(fd.get()) != 0) return fail(ReplaceFailure::Step::Write, errno);
  if (int e = prepare(fd.get()); e != 0) return fail(ReplaceFailure::Step::Prepare, e);
  // Closed by hand rather than by the destructor because some file systems report a failed write
  // only at close. That has to be known before the rename puts the new file in the target's place.
  if (int e = fd.reset(); e != 0) {
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return ReplaceFailure{ReplaceFailure::Step::Close, e};
  }
  if (::renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str()) != 0) {
    // Saved first, since the unlink below may change errno.
    int e = errno;
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return ReplaceFailure{ReplaceFailure::Step::Rename, e};
  }
  if (flush) ::fsync(dirfd);  // the rename itself survives a crash too
  return std::nullopt;
}

}  // namespace

std::string_view outcome_name(NoteWriteOutcome o) { return o == NoteWriteOutcome::Written ? "written" : "stale"; }

// Besides system error numbers, `errnum` can receive -1 for something that is neither a regular
// file nor a folder; a folder gives EISDIR. It is set to 0 on success, so a caller can tell a
// missing file by ENOENT.
Result<std::string> read_regular_file(const fs::path& path, int* errnum) {
  int e = 0;
  Fd fd(open_regular(path, e));
  if (!fd.ok()) {
    if (errnum) *errnum = e;
    return err(err_text(e));
  }
  std::string out;
  if (int re = read_fd_chunks(fd.get(), [&](const char* p, std::size_t n) {
        out.append(p, n);
        return true;
      })) {
    if (errnum) *errnum = re;
    return err(os_error_text(re));
  }
  if (errnum) *errnum = 0;
  return out;
}

// Starts at the descriptor's current offset, so a second pass needs a seek first. The buffer is
// reused for each chunk, and a sink must copy what it wants to keep. A stop asked for by the sink
// also answers 0, and an empty file never calls it.
int read_fd_chunks(int fd, const std::function<bool(const char*, std::size_t)>& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0 || !sink(buf, static_cast<std::size_t>(n))) return 0;
  }
}

// Hashes chunk by chunk, so memory use does not grow with the file's size.
Result<std::string> read_with_sha256(const fs::path& path) {
  int e = 0;
  Fd fd(open_regular(path, e));
  if (!fd.ok()) return err(err_text(e));
  Sha256 h;
  if (int re = read_fd_chunks(fd.get(), [&](const char* p, std::size_t n) {
        h.update(p, n);
        return true;
      }))
    return err(os_error_text(re));
  return h.hex();
}

fs::path temp_sibling_path(const fs::path& folder, std::string_view name) {
  // For the name "a.md", process 41 and counter 7 the result is ".a.md.41.7.tmp".
  // temp_sibling_owner parses exactly this layout, so the two must change together.
  std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_seq_cst);
  return folder / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), n);
}

std::optional<long> temp_sibling_owner(std::string_view name) {
  // ".{name}.{pid}.{counter}.tmp": read from the end, the name may hold dots.
  if (name.size() < 9 || name.front() != '.' || !name.ends_with(".tmp")) return std::nullopt;
  // Cuts the leading dot and the ".tmp" ending: ".a.md.41.7.tmp" has 14 characters and leaves the
  // 9 of "a.md.41.7". The first number_before call then takes 7 and leaves "a.md.41"; the second
  // takes 41 and leaves "a.md".
  std::string_view rest = name.substr(1, name.size() - 5);
  auto number_before = [&](std::string_view& s) -> std::optional<long> {
    auto dot = s.rfind('.');
    // Refuses a missing dot, a dot with no digits after it, and a dot with nothing before it, so a
    // real name must remain in front of the numbers.
    if (dot == std::string_view::npos || dot + 1 == s.size() || dot == 0) return std::nullopt;
    long v = 0;
    for (char c : s.substr(dot + 1)) {
      // The limit is tested before the multiplication, which keeps v near 10^12 at most, far below
      // the range of a 64-bit long. A longer number makes the name count as not ours.
      if (c < '0' || c > '9' || v > 100'000'000'000L) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    s = s.substr(0, dot);
    return v;
  };
  if (!number_before(rest)) return std::nullopt;  // the counter
  auto pid = number_before(rest);
  // Zero and negative values must not get through: kill gives them the meaning of process groups,
  // not of one process.
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

namespace {

// Errs towards keeping files: a process id that has been reused by an unrelated program counts as
// running, and the temporary stays until a later sweep.
bool process_runs(long pid) {
  if (pid == static_cast<long>(::getpid())) return true;
  // Such a number cannot be a process here, and the cast below would turn it into a different id.
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
  // belongs to someone we may not signal.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Takes over dirfd: closedir closes it at the end, and it is closed by hand if fdopendir fails.
// Subfolders are gathered first and entered after the listing, each one opened relative to its
// parent's still open descriptor, so nested folders hold one descriptor per level.
std::size_t sweep_fd(int dirfd, SweepDepth depth, bool top) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return 0;
  }
  std::size_t removed = 0;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The entry's type comes with the listing; a stat only where the file
    // system leaves it out, so a sweep costs no look at every note.
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW reports a link as a link, which then maps to DT_UNKNOWN and is skipped
      // below.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // The exception for the vault's own folder holds at the top level alone; an entry of that
      // name deeper down is subject to is_ignored_name like others.
      bool own = top && name == vault::kContextDir;
      if (depth == SweepDepth::Tree && (own || !vault::is_ignored_name(name))) folders.emplace_back(name);
      continue;
    }
    if (type != DT_REG) continue;
    auto pid = temp_sibling_owner(name);
    // The order matters: the file is unlinked only once its name has parsed and its process is
    // known to be gone. Files that could not be unlinked are not counted.
    if (pid && !process_runs(*pid) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  for (const auto& f : folders) {
    // O_NOFOLLOW covers an entry that was a folder in the listing and has become a link since: the
    // open fails and the entry is skipped.
    int sub = ::openat(::dirfd(d), f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) removed += sweep_fd(sub, depth, false);
  }
  ::closedir(d);
  return removed;
}

}  // namespace

// A folder that cannot be opened answers 0, the same as one with nothing to remove.
std::size_t remove_stale_temporaries(const fs::path& folder, SweepDepth depth) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return sweep_fd(fd, depth, true);
}

Status replace_file_atomically(const fs::path& target, std::string_view bytes, FolderLinks folder_links) {
  // Turns away an empty path and a bare root such as "/", which have no entry to replace.
  if (!target.has_relative_path()) return err("target has no parent directory");
  fs::path parent = target.parent_path();
  // A bare "config.json" has an empty parent path, which open would reject; "." names the same
  // folder.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(os_error_text(ec));
  std::string name = target.filename().native();
  // A target such as "notes/" has an empty filename and is refused here, after the folders on its
  // way were created.
  if (name.empty() || name == "." || name == ".." || !unicode::is_valid_utf8(name)) return err("invalid file name");
  std::string tmp_name = temp_sibling_path(parent, name).filename().native();

  // With Refuse, the open fails when the parent's last component is a link.
  int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder_links == FolderLinks::Refuse ? O_NOFOLLOW : 0);
  Fd dir(::open(parent.c_str(), dir_flags));
  if (!dir.ok()) return err(os_error_text(errno));
  auto failure = replace_in(dir.get(), tmp_name, name, bytes, true, [](int) { return 0; });
  if (failure) return err(os_error_text(failure->err));
  return ok_status();
}

Status replace_file_at(int dirfd, std::string_view name, std::string_view bytes, std::uint32_t create_mode) {
  std::string n(name);
  // A slash would let the name reach outside dirfd, and "." or ".." would name a folder rather
  // than an entry.
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || !unicode::is_valid_utf8(n))
    return err("invalid file name");
  std::string tmp_name = temp_sibling_path("", n).filename().native();
  auto failure = replace_in(
      dirfd, tmp_name, n, bytes, true, [](int) { return 0; }, static_cast<mode_t>(create_mode));
  if (failure) return err(os_error_text(failure->err));
  return ok_status();
}

Result<NoteWriteOutcome> write_note_file_at(int dirfd, std::string_view name, const fs::path& shown,
                                            std::string_view content, std::optional<std::string_view> expected_sha,
                                            std::optional<std::uint32_t> new_file_mode) {
  // 512 is octal 01000, the first value above 0777, so set-id and sticky bits cannot be asked for.
  if (new_file_mode && *new_file_mode >= 512) return err("invalid new file permissions");
  std::string n(name);
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || !unicode::is_valid_utf8(n))
    return err("invalid file name");
  std::optional<mode_t> kept_mode;
  bool exists = false;
  struct stat st {};
  // Looks at the entry itself without following it. ENOENT is the one error that passes: it means
  // a new note, with no mode to keep.
  if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return err(vault::link_refusal(shown.filename().native()));
    if (S_ISDIR(st.st_mode)) return err("refusing to write a note over a directory");
    exists = true;
    kept_mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return err(io_error_with_context(io_context("read note permissions", shown), os_error_text(errno)));
  }
  if (expected_sha) {
    // A note that does not exist has the identity of empty content, so a caller expecting the hash
    // of no bytes may create it, while any other expected hash gives Stale.
    std::string current = sha256_hex(std::string_view());
    if (exists) {
      // Opened again by name after the check above, hence the guards: O_NOFOLLOW against a link,
      // O_NONBLOCK so that a FIFO cannot hang the open, and the fstat below for the file type.
      Fd fd(::openat(dirfd, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.ok()) return err(io_error_with_context(io_context("read the note", shown), os_error_text(errno)));
      struct stat fst {};
      if (::fstat(fd.get(), &fst) != 0)
        return err(io_error_with_context(io_context("read the note", shown), os_error_text(errno)));
      if (!S_ISREG(fst.st_mode)) return err(io_error_with_context(io_context("read the note", shown), kNotRegular));
      Sha256 h;
      if (int re = read_fd_chunks(fd.get(), [&](const char* p, std::size_t k) {
            h.update(p, k);
            return true;
          }))
        return err(io_error_with_context(io_context("read the note", shown), os_error_text(re)));
      current = h.hex();
    }
    if (current != *expected_sha) return NoteWriteOutcome::Stale;
  }
  std::string tmp_name = temp_sibling_path("", n).filename().native();
  // An existing note's own mode wins; new_file_mode is used only when there was no note. With
  // neither, the file is created as 0666 less the umask.
  std::optional<mode_t> apply = kept_mode;
  if (!apply && new_file_mode) apply = static_cast<mode_t>(*new_file_mode);
  auto failure = replace_in(
      dirfd, tmp_name, n, content, false,
      [&](int fd) {
        if (!apply) return 0;
        // Creation alone is not enough because the umask trims it: a note with 0664 under umask
        // 022 would come out as 0644. fchmod sets the exact bits before the rename makes the file
        // visible.
        return ::fchmod(fd, *apply) == 0 ? 0 : errno;
      },
      apply ? *apply : 0666);
  if (failure) {
    const char* op = "write the note";
    if (failure->step == ReplaceFailure::Step::Prepare) op = "preserve note permissions";
    if (failure->step == ReplaceFailure::Step::Rename) op = "save the note";
    return err(io_error_with_context(io_context(op, shown), os_error_text(failure->err)));
  }
  return NoteWriteOutcome::Written;
}

// The empty function means nothing runs between check and replacement.
Result<NoteWriteOutcome> write_note_file(const fs::path& root, std::string_view rel, std::string_view content,
                                         std::optional<std::string_view> expected_sha,
                                         std::optional<std::uint32_t> new_file_mode) {
  return write_note_file_between(root, rel, content, expected_sha, new_file_mode, {});
}

// Refuses bad targets first, then creates the parent, proves it lies inside the vault, compares
// the hash and renames. The descriptor used for hashing stays open across the rename, so writes
// that another program made to the old file can still be found and put back. Stale can therefore
// mean either that nothing was written or that the other program's version was restored.
Result<NoteWriteOutcome> write_note_file_between(const fs::path& root, std::string_view rel, std::string_view content,
                                                 std::optional<std::string_view> expected_sha,
                                                 std::optional<std::uint32_t> new_file_mode,
                                                 const std::function<void()>& between) {
  if (new_file_mode && *new_file_mode >= 512) return err("invalid new file permissions");
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  // The live index and the stored document state are never a note.
  QUILL_CHECK(vault::refuse_context_path(root, full, "write"));
  // "dir/" names a folder: the lexical path would drop the separator and make
  // a file of that name.
  if (!rel.empty() && (rel.back() == '/' || rel.back() == '\\'))
    return err("refusing to write a note over a directory");

  struct stat st {};
  // Must come before create_directories below, which would otherwise build an empty vault at the
  // missing root, for example on an unmounted drive's mount point.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err("the vault folder is missing: it moved, was renamed or its drive was unmounted");

  std::optional<mode_t> kept_mode;
  vault::PathKind kind = vault::classify_vault_path(root, rel);
  switch (kind) {
    case vault::PathKind::Link: return err(vault::link_refusal(rel));
    case vault::PathKind::Dir: return err("refusing to write a note over a directory");
    case vault::PathKind::File: {
      struct stat note {};
      if (::stat(full.c_str(), &note) != 0)
        return err(io_error_with_context(io_context("read note permissions", full), os_error_text(errno)));
      kept_mode = note.st_mode & 0777;  // never carry set-id bits over to new content
      break;
    }
    case vault::PathKind::Missing: break;
  }

  fs::path parent = full.parent_path();
  if (parent.empty() || !full.has_relative_path()) return err("note has no parent directory");
  std::error_code ec;
  // Has to run before fs::canonical, which fails on a path that does not exist.
  fs::create_directories(parent, ec);
  if (ec) return err(io_error_with_context(io_context("create the folder", parent), ec));

  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return err(io_error_with_context(io_context("resolve the vault", root), ec));
  fs::path canon_parent = fs::canonical(parent, ec);
  if (ec) return err(io_error_with_context(io_context("resolve the folder", parent), ec));
  // Both sides are canonical because the root may itself be reached through a link. A parent that
  // resolves to somewhere outside the vault is refused as a link.
  if (!starts_with_components(canon_parent, canon_root)) return err(vault::link_refusal(rel));

  // The note as checked, held open until the rename: a program that writes
  // to it in between writes into the file the rename replaces.
  std::optional<Fd> checked_fd;
  struct stat checked_st {};
  // Without an expected hash nothing is held open, and the later comparison is skipped.
  if (expected_sha) {
    // As in write_note_file_at, a missing note counts as empty content.
    std::string current = sha256_hex(std::string_view());
    if (kind == vault::PathKind::File) {
      int e = 0;
      Fd& checked = checked_fd.emplace(open_regular(full, e));
      if (!checked.ok()) return err(io_error_with_context(io_context("read the note", full), err_text(e)));
      Sha256 h;
      if (int re = read_fd_chunks(checked.get(), [&](const char* p, std::size_t k) {
            h.update(p, k);
            return true;
          }))
        return err(io_error_with_context(io_context("read the note", full), os_error_text(re)));
      // Size and modification time as of the check; the fstat after the rename is compared with
      // these.
      if (::fstat(checked.get(), &checked_st) != 0)
        return err(io_error_with_context(io_context("read the note", full), os_error_text(errno)));
      current = h.hex();
    }
    if (current != *expected_sha) return NoteWriteOutcome::Stale;
  }

  std::string name = full.filename().native();
  if (name.empty() || !unicode::is_valid_utf8(name)) return err("invalid file name");

  // Every later step works inside the canonical folder, so a link swapped in
  // on the way after the checks cannot redirect the write.
  Fd dir(::open(canon_parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return err(io_error_with_context(io_context("write the note", full), os_error_text(errno)));

  std::optional<mode_t> apply = kept_mode;
  if (!apply && new_file_mode) apply = static_cast<mode_t>(*new_file_mode);
  // Used for the new content and, if needed, again to restore the other program's version. Each
  // call draws a fresh temporary name.
  auto put = [&](std::string_view bytes) -> Status {
    auto failure = replace_in(dir.get(), temp_sibling_path(parent, name).filename().native(), name, bytes, false,
                              [&](int fd) {
                                if (!apply) return 0;
                                return ::fchmod(fd, *apply) == 0 ? 0 : errno;
                              });
    if (!failure) return ok_status();
    const char* op = "write the note";
    if (failure->step == ReplaceFailure::Step::Prepare) op = "preserve note permissions";
    if (failure->step == ReplaceFailure::Step::Rename) op = "save the note";
    return err(io_error_with_context(io_context(op, full), os_error_text(failure->err)));
  };
  if (between) between();
  QUILL_CHECK(put(content));
  if (!checked_fd || !checked_fd->ok()) return NoteWriteOutcome::Written;
  Fd& checked = *checked_fd;
  // Written to after the check: those bytes are only in the replaced file
  // now. Put that version back and answer stale, so the caller merges it.
  // (The rename itself changes only its link count and change time.)
  struct stat now {};
  // Examines the old file, which the open descriptor keeps alive although its name now leads to
  // the new one. Unchanged size and modification time mean nobody wrote to it after the check.
  if (::fstat(checked.get(), &now) != 0 ||
      (now.st_size == checked_st.st_size && now.st_mtim.tv_sec == checked_st.st_mtim.tv_sec &&
       now.st_mtim.tv_nsec == checked_st.st_mtim.tv_nsec))
    return NoteWriteOutcome::Written;
  std::string theirs;
  // Hashing left the offset at the end of the file, so without this the read below would return
  // only what was added later.
  if (::lseek(checked.get(), 0, SEEK_SET) != 0) return NoteWriteOutcome::Written;
  if (read_fd_chunks(checked.get(), [&](const char* p, std::size_t k) {
        theirs.append(p, k);
        return true;
      }) != 0)
    return NoteWriteOutcome::Written;
  // What was appended to our new version meanwhile stays too.
  auto ours = read_regular_file(full);
  // With content "ab" and a file that now reads "abc", another program appended "c" to our
  // version; that "c" is added to the end of the restored text. A file equal to content adds
  // nothing, and any other difference leaves the file as it is.
  if (ours && ours->size() > content.size() && std::string_view(*ours).substr(0, content.size()) == content)
    theirs.append(*ours, content.size());
  else if (!ours || *ours != content)
    return NoteWriteOutcome::Stale;  // replaced again meanwhile: the caller reads what is there
  QUILL_CHECK(put(theirs));
  return NoteWriteOutcome::Stale;
}

Result<std::string> read_note_file(const fs::path& root, std::string_view rel) {
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  QUILL_CHECK(vault::refuse_context_path(root, full, "read"));
  // A linked file or folder that leads out of the vault is refused as it is
  // for a write; what does not exist fails below as a read.
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0) QUILL_CHECK(vault::refuse_folder_outside(root, full, rel));
  auto r = read_regular_file(full);
  if (!r) return err(io_error_with_context(io_context("read the note", full), r.error()));
  // Checked on the whole text, since a character may be split between two chunks of the read.
  if (!unicode::is_valid_utf8(*r)) return err(io_error_with_context(io_context("read the note", full), kNotUtf8));
  return std::move(*r);
}

}  // namespace desktop::vault::note_files
