/*
 * Creates, writes, renames and deletes notes and folders inside the vault, and reads outside files
 * under a size cap. Operations on a vault-relative path resolve it against the root and run their
 * refusals, such as those for the root, .context, ignored names or linked folders, before they
 * change the disk; new code must keep that order, because the change itself does not repeat them
 * all. Failures come back as a Result or Status with a message, and the small path tests here also
 * serve the import and export code.
 */
#include "notes/notes.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/error.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace desktop::notes {

namespace {

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string join_rel(std::string_view parent, std::string_view name) {
  std::string_view p = strip_slashes(parent);
  if (p.empty()) return std::string(name);
  return fmt::format("{}/{}", p, name);
}

bool root_is_folder(const fs::path& root) {
  struct stat st {};
  return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The refusals that keep the vault folder and its own `.context` out of
// path operations (an empty path or "." resolves to the root).
Status refuse_root_or_context(const fs::path& root, const fs::path& full, std::string_view verb) {
  // An empty relative path means that full is the root itself; a path with no vault-relative form
  // passes this test and is left to refuse_context_path.
  auto rel = vault::vault_relative_path(root, full);
  if (rel && rel->empty()) return err(fmt::format("refusing to {} the vault folder itself", verb));
  return vault::refuse_context_path(root, full, verb);
}

// SHA-256 of a regular file opened without following a link.
Result<std::string> sha256_no_follow(const fs::path& p) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes it fail on a link as
  // the last component. The type is then read from the open descriptor, so it belongs to the very
  // file that gets hashed.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    ::close(fd);
    return err(S_ISREG(st.st_mode) ? errno_text(e) : std::string("not a regular file"));
  }
  Sha256 h;
  int re = vault::note_files::read_fd_chunks(fd, [&](const char* p, std::size_t n) {
    h.update(p, n);
    return true;
  });
  ::close(fd);
  if (re) return err(errno_text(re));
  return h.hex();
}

// Covers the controls up to 0x1F, and DEL with the second control range from 0x7F to 0x9F; the
// space at 0x20 and the no-break space at 0xA0 pass.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// ---- shared pieces ---------------------------------------------------------------

std::string errno_text(int e) { return os_error_text(e); }

// With the flag, the kernel makes the test for an existing target and the move one step, so
// nothing can slip in between them.
Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
  int e = errno;
  // Only EINVAL and ENOSYS hint that the flag or the call is unsupported; other errors, among them
  // EEXIST, are final.
  if (e != EINVAL && e != ENOSYS) return err(errno_text(e));
  // A file system without the flag: a hard link never replaces, but folders
  // cannot be linked, so those fall back to a test just before the rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return ok_status();
  }
  struct stat st {};
  // link fails for an existing target as well as for a folder; this test tells the two apart, and
  // lstat also sees a broken link.
  if (::lstat(to.c_str(), &st) == 0) return err(errno_text(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return err(errno_text(errno));
  return ok_status();
}

bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares whole components, so "/a/bc" is not within "/a/b" though the text begins the same, and
// a path is within itself. Nothing is resolved here: links and ".." must be dealt with by the
// caller.
bool path_within(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    // A trailing slash in prefix yields an empty last component, skipped so that "/a/b/" acts as
    // "/a/b".
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return false;
    ++p;
  }
  return true;
}

bool is_root_or_context(const fs::path& root, const fs::path& resolved) {
  return vault::is_root_or_context(root, resolved);
}

// ---- notes ---------------------------------------------------------------------

Result<std::string> create_note_file(const fs::path& root, std::string_view parent, std::string_view name) {
  std::string_view trimmed = unicode::trim(name);
  if (trimmed.empty()) return err("name cannot be empty");
  if (trimmed.find_first_of("/\\") != std::string_view::npos) return err("name cannot contain path separators");
  std::string lower = unicode::to_lower(trimmed);
  // The suffix is tested without regard to case and the typed spelling is kept: "Plan" becomes
  // "Plan.md", "Plan.MD" stays, and "Plan.txt" becomes "Plan.txt.md".
  std::string file_name = lower.size() >= 3 && lower.ends_with(".md") ? std::string(trimmed)
                                                                       : fmt::format("{}.md", trimmed);
  std::string rel = join_rel(parent, file_name);
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  QUILL_CHECK(vault::refuse_context_path(root, full, "create a note"));
  // Without this test create_directories below would make a missing vault folder anew, for
  // instance when its disk is not mounted.
  if (!root_is_folder(root)) return err(std::string(kVaultMissing));
  if (exists_followed(full)) return err("a note with that name already exists");
  // A linked folder on the way would put the note outside the vault.
  QUILL_CHECK(vault::refuse_linked_path(root, rel));
  std::error_code ec;
  fs::create_directories(full.parent_path(), ec);
  if (ec) return err(os_error_text(ec));
  // Created new: a file that appeared since the test is never replaced.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return err("a note with that name already exists");
    return err(errno_text(errno));
  }
  ::close(fd);
  return rel;
}

// Judges the text alone, without touching the disk or resolving the path. Lengths are counted in
// bytes: up to 1024 for the path and 255 for a segment.
Status validate_note_path(std::string_view path) {
  if (path.empty() || path.size() > 1024) return err("path is empty or too long");
  if (path.front() == '/' || path.find('\\') != std::string_view::npos)
    return err("absolute or backslash paths are not allowed");
  {
    // This comes before the loop so that code points are decoded only from well-formed text.
    if (!unicode::is_valid_utf8(path)) return err("path contains control characters");
    std::size_t i = 0;
    while (i < path.size())
      if (is_control(unicode::next_code_point(path, i))) return err("path contains control characters");
  }
  if (path.size() >= 12 && ascii_iequals(path.substr(0, 12), "attachments/"))
    return err("attachments/ is not a note path");
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty segments come from a doubled or trailing slash: "a//b.md" splits into "a", "" and
    // "b.md" and is refused at the second.
    if (seg.empty() || seg == "." || seg == "..") return err("path has an empty or traversal segment");
    if (seg.size() > 255) return err("path segment is too long");
    if (vault::is_ignored_name(seg)) return err(fmt::format("'{}' is an ignored or denied directory", seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return err("not a note extension");
  std::string_view before = path.substr(0, dot);
  // The dot must follow a name in its own segment: in "dir/.md" the part before it is "dir/",
  // which ends in a slash.
  if (before.empty() || before.back() == '/') return err("not a note extension");
  const std::string ext = ascii_lower(path.substr(dot + 1));
  for (auto e : vault::NOTE_EXTENSIONS)
    if (ext == e) return ok_status();
  return err("not a note extension");
}

// True means that the note was written, false that a file or folder already stands there and was
// left alone; a link is an error.
Result<bool> write_note_if_missing_at(const fs::path& root, std::string_view rel, std::string_view content) {
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  (void)full;
  switch (vault::classify_vault_path(root, rel)) {
    case vault::PathKind::Missing: {
      auto w = vault::note_files::write_note_file(root, rel, content);
      if (!w) return std::move(w).take_error();
      return true;
    }
    case vault::PathKind::Link: return err(vault::link_refusal(rel));
    case vault::PathKind::File:
    case vault::PathKind::Dir: return false;
  }
  return false;
}

std::string_view bootstrap_outcome_name(BootstrapWriteOutcome o) {
  switch (o) {
    case BootstrapWriteOutcome::Written: return "written";
    case BootstrapWriteOutcome::Unchanged: return "unchanged";
    case BootstrapWriteOutcome::Conflict: return "conflict";
  }
  return "written";
}

// Writes when the note is absent or empty and otherwise compares hashes: equal content gives
// Unchanged, different content gives Conflict, and neither touches the file.
Result<BootstrapWriteOutcome> write_bootstrap_note(const fs::path& root, std::string_view rel,
                                                   std::string_view content) {
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  auto write = [&]() -> Result<BootstrapWriteOutcome> {
    auto w = vault::note_files::write_note_file(root, rel, content);
    if (!w) return std::move(w).take_error();
    return BootstrapWriteOutcome::Written;
  };
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return write();
    return err(io_error_with_context(io_context("read the note", full), errno_text(e)));
  }
  if (S_ISDIR(st.st_mode)) return err("refusing to write a note over a directory");
  // A link is a link whatever its own size: the write refuses it.
  if (S_ISLNK(st.st_mode) || st.st_size == 0) return write();
  auto current = sha256_no_follow(full);
  if (!current) return err(io_error_with_context(io_context("read the note", full), current.error()));
  return *current == sha256_hex(content) ? BootstrapWriteOutcome::Unchanged : BootstrapWriteOutcome::Conflict;
}

// ---- folders and paths ---------------------------------------------------------

Status delete_vault_file(const fs::path& root, std::string_view rel) {
  if (vault::has_ignored_segment(rel)) return err(fmt::format("refusing to delete an ignored path: {}", rel));
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  // A file that is already gone counts as deleted, so a repeated call succeeds.
  if (!exists_followed(full)) return ok_status();
  if (is_dir_followed(full)) return err(fmt::format("refusing to delete a directory as a file: {}", rel));
  // A link on the way would carry the removal out of the vault; the last
  // segment itself goes as a link.
  QUILL_CHECK(vault::refuse_linked_path(root, rel, vault::LastSegment::MayBeLink));
  if (is_root_or_context(root, full)) return err("refusing to delete inside the vault's .context folder");
  if (::unlink(full.c_str()) != 0) return err(errno_text(errno));
  return ok_status();
}

Status delete_vault_path(const fs::path& root, std::string_view rel) {
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  QUILL_CHECK(refuse_root_or_context(root, full, "delete"));
  if (!exists_followed(full)) return ok_status();
  // A link on the way would carry the removal out of the vault; the last
  // segment itself goes as a link.
  QUILL_CHECK(vault::refuse_linked_path(root, rel, vault::LastSegment::MayBeLink));
  struct stat own {};
  // This needs its own lstat, since is_dir_followed sees the target: a link to a folder is
  // unlinked below, and the folder it points to keeps its contents.
  bool is_link = ::lstat(full.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  if (is_dir_followed(full) && !is_link) {
    // remove_all never follows a link: links inside go as links.
    std::error_code ec;
    fs::remove_all(full, ec);
    if (ec) return err(os_error_text(ec));
    return ok_status();
  }
  if (::unlink(full.c_str()) != 0) return err(errno_text(errno));
  return ok_status();
}

Result<bool> delete_folder_if_empty_at(const fs::path& root, std::string_view rel) {
  if (vault::has_ignored_segment(rel)) return err("refusing to touch an ignored dir");
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  QUILL_CHECK(refuse_root_or_context(root, full, "touch"));
  if (!is_dir_followed(full)) return false;
  // Files that desktops leave behind do not count as content; they are removed first so that rmdir
  // can succeed.
  static constexpr std::string_view kClutter[] = {".DS_Store", "Thumbs.db", "desktop.ini"};
  if (DIR* d = ::opendir(full.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      for (auto c : kClutter)
        if (name == c) ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
  // rmdir removes only an empty folder, so it makes the emptiness test itself, with no gap between
  // test and removal; a failure of whatever kind answers false.
  return ::rmdir(full.c_str()) == 0;
}

Result<std::string> rename_vault_path(const fs::path& root, std::string_view from, std::string_view to) {
  QUILL_TRY(fs::path src, vault::resolve_vault_path(root, from));
  QUILL_TRY(fs::path dst, vault::resolve_vault_path(root, to));
  QUILL_CHECK(refuse_root_or_context(root, src, "rename"));
  QUILL_CHECK(refuse_root_or_context(root, dst, "rename"));
  // Through a linked folder a move would take a note out of the vault or
  // pull an outside file in. A link standing at the destination itself is
  // never replaced (the rename does not replace), so it only counts as taken.
  QUILL_CHECK(vault::refuse_linked_path(root, from));
  QUILL_CHECK(vault::refuse_linked_path(root, to, vault::LastSegment::MayBeLink));
  if (!exists_followed(src)) return err("source path does not exist");
  if (exists_followed(dst)) return err("destination already exists");
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return err(os_error_text(ec));
  // Both parents are tested once more after create_directories, on the folders as they now stand,
  // right before the move.
  QUILL_CHECK(vault::refuse_folder_outside(root, src.parent_path(), from));
  QUILL_CHECK(vault::refuse_folder_outside(root, dst.parent_path(), to));
  auto r = rename_no_replace(src, dst);
  if (!r) {
    struct stat st {};
    // exists_followed misses a broken link and whatever appeared since, so a second look with
    // lstat finds the clearer message for the failure.
    if (::lstat(dst.c_str(), &st) == 0) return err("destination already exists");
    return std::move(r).take_error();
  }
  return std::string(to);
}

Result<bool> ensure_note_folder(const fs::path& root, std::string_view rel) {
  if (vault::has_ignored_segment(rel)) return err("refusing to create a folder in an ignored dir");
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  if (!root_is_folder(root)) return err(std::string(kVaultMissing));
  QUILL_CHECK(vault::refuse_linked_path(root, rel));
  // False means that the folder was already there, true that this call had to make it.
  if (is_dir_followed(full)) return false;
  std::error_code ec;
  fs::create_directories(full, ec);
  if (ec) return err(os_error_text(ec));
  // Success is claimed only if a folder stands there now; otherwise the path is reported as
  // already existing.
  if (!is_dir_followed(full)) return err(errno_text(EEXIST));
  return true;
}

Result<std::string> create_note_folder(const fs::path& root, std::string_view parent, std::string_view name) {
  std::string rel = join_rel(parent, name);
  QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
  QUILL_CHECK(vault::refuse_context_path(root, full, "create a folder"));
  if (!root_is_folder(root)) return err(std::string(kVaultMissing));
  // Unlike in ensure_note_folder, an existing folder is an error here, and a file of that name
  // gets the same answer.
  if (exists_followed(full)) return err("a folder with that name already exists");
  QUILL_CHECK(vault::refuse_linked_path(root, rel));
  std::error_code ec;
  fs::create_directories(full, ec);
  if (ec) return err(os_error_text(ec));
  return rel;
}

// ---- outside files ---------------------------------------------------------------

Result<std::string> read_external_file(const fs::path& path, std::uint64_t cap) {
  // Opening without blocking lets a FIFO be refused by the type test below instead of hanging the
  // call; links are followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return err(errno_text(EISDIR));
    return err("not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto too_large = [&] { return err(fmt::format("the file is larger than {} MiB", cap / (1024 * 1024))); };
  // A first test on the reported size refuses a large file before memory is reserved for it. A
  // file of exactly cap bytes is allowed.
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return too_large();
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  // The file may grow while it is read: the cap holds for what is read.
  int re = vault::note_files::read_fd_chunks(fd, [&](const char* p, std::size_t n) {
    out.append(p, n);
    // False asks the reader to stop, and the size test after the read turns that into the error:
    // with a cap of 10 and chunks of 8, the second chunk brings 16 bytes and ends the reading.
    return out.size() <= cap;
  });
  ::close(fd);
  if (re) return err(errno_text(re));
  if (out.size() > cap) return too_large();
  return out;
}

}  // namespace desktop::notes
