/*
 * Keeps recovery copies of notes under `.context/trash/{stamp}/{path}`, with the disk as the only
 * record of them. The three ways in (moving a note, copying it, writing given text) check the
 * stamp and the path, then share one loop that finds a free name, makes the folders and runs a
 * placement step that must not replace anything. Reading and deleting a copy both turn stamp and
 * path into a checked location first, while listing and emptying start from the trash folder
 * itself. Links are tested for before folders are made, listed, read or removed, so that work
 * stays inside the vault.
 */
#include "notes/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/log.h"
#include "base/unicode.h"
#include "core/error.h"
#include "notes/notes.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace desktop::notes::trash {

namespace {

// Counts all tries, the first included: when the eighth placement fails, its error goes to the
// caller.
constexpr int kNameRetries = 8;

std::string trash_rel(std::string_view stamp, std::string_view rel) {
  return fmt::format(".context/trash/{}/{}", stamp, rel);
}

// Milliseconds since the epoch, rounded down: 5 s and 1,999,999 ns give 5001. Times before the
// epoch become 0.
std::int64_t millis_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Walks `folder` without following links; `visit` gets each regular file
// with its components below `folder` (entries that cannot be read are skipped).
void walk_files(const fs::path& folder, std::vector<std::string>& comps,
                const std::function<void(const std::vector<std::string>&, const struct stat*)>& visit) {
  // A folder that cannot be opened adds nothing and raises no error, so lists and totals built on
  // this walk can be partial.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    // One vector serves the whole recursion: a name is pushed before its entry is handled and
    // popped after, so `comps` is always the path from the starting folder. A visitor that wants
    // to keep it must copy it.
    comps.push_back(name);
    if (S_ISDIR(st.st_mode)) {
      walk_files(folder / name, comps, visit);
    } else {
      visit(comps, &st);
    }
    comps.pop_back();
  }
  ::closedir(d);
}

// Creates the folders above a trash target, refusing a link on the way.
Status prepare_target(const fs::path& root, const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return err("target has no parent directory");
  // Has to come before create_directories, which follows links and would otherwise make folders at
  // the far end of one.
  if (!ensure_no_link_below(root, parent)) return err("refusing a recovery copy behind a symlink");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(os_error_text(ec));
  // Checked again: a folder made just now may have been swapped for a link.
  if (!ensure_no_link_below(root, parent)) return err("refusing a recovery copy behind a symlink");
  return ok_status();
}

// Picks a free name and hands it to `place`, which must never replace; a
// name that is taken by the time `place` runs moves on to the next one.
Result<std::string> place_in_trash(const fs::path& root, std::string_view stamp, std::string_view rel,
                                   const std::function<Status(const fs::path&)>& place) {
  std::string base = trash_rel(stamp, rel);
  for (int attempt = 0;; ++attempt) {
    // Each try starts again from `base`, so a retry yields `a (3).md` and not `a (2) (2).md`.
    QUILL_TRY(std::string free, free_trash_path(root, base));
    QUILL_TRY(fs::path target, vault::resolve_vault_path(root, free));
    QUILL_CHECK(prepare_target(root, target));
    errno = 0;
    auto placed = place(target);
    if (placed) return free;
    struct stat st {};
    // Something at the target after a failed placement is taken as a lost race for the name, and
    // the loop picks another. With nothing there the failure has a different cause, such as a full
    // disk, and is returned at once.
    bool taken = ::lstat(target.c_str(), &st) == 0;
    if (!taken || attempt + 1 >= kNameRetries) return std::move(placed).take_error();
  }
}

// Writes bytes (or the copy from `src_fd`) to a new temporary beside the
// target and renames it into place without replacing.
Status write_new_file(const fs::path& target, int src_fd, std::string_view bytes, std::optional<mode_t> mode) {
  // A `src_fd` of 0 or more is the source and `bytes` is ignored; -1 selects `bytes`. The
  // temporary sits in the target's own folder, so the final rename stays on one file system and
  // the target name never shows a half-written file.
  std::string name = target.filename().native();
  if (name.empty() || !unicode::is_valid_utf8(name)) return err("invalid file name");
  fs::path tmp = vault::note_files::temp_sibling_path(target.parent_path(), name);
  // O_EXCL makes the open fail if the temporary name is already in use, so no existing file is
  // truncated or later unlinked by the cleanup below.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(notes::errno_text(errno));
  // Takes the error number by value because close and unlink may overwrite errno before the text
  // is made.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(notes::errno_text(e));
  };
  auto write_all = [&](const char* p, std::size_t n) -> int {
    while (n > 0) {
      // A write may accept fewer bytes than asked: if 5000 of 8192 are taken, the loop goes round
      // again for the other 3192.
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return 0;
  };
  if (src_fd >= 0) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(src_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) break;
      if (int e = write_all(buf, static_cast<std::size_t>(n))) return fail(e);
    }
  } else if (int e = write_all(bytes.data(), bytes.size())) {
    return fail(e);
  }
  // Synced before the rename, so that the final name is not given to contents that failed to reach
  // the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // The mode given to open is cut down by the umask; fchmod sets the wanted bits exactly. Without
  // a `mode` the umask result stands.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
  // The descriptor is finished with after this call even on failure, so this branch cleans up by
  // itself instead of using `fail`, which would close it a second time.
  if (::close(fd) != 0 && errno != EINTR) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(notes::errno_text(e));
  }
  // If the name was taken in the meantime this fails, the temporary is removed, and place_in_trash
  // sees the occupied target and tries another name.
  auto r = notes::rename_no_replace(tmp, target);
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return ok_status();
}

// Matches on the first two characters alone: `C:` and `c:notes` do, `C` and `1:` do not.
bool is_drive_prefix(std::string_view seg) {
  return seg.size() >= 2 && ((seg[0] >= 'a' && seg[0] <= 'z') || (seg[0] >= 'A' && seg[0] <= 'Z')) && seg[1] == ':';
}

fs::path trash_folder(const fs::path& root) { return root / ".context" / "trash"; }

}  // namespace

// The accepted characters leave out dots and slashes, so a stamp is exactly one folder name and
// cannot climb out of the trash. `20-a_1` passes; `a.b`, `a/b` and the empty string do not.
Status validate_trash_stamp(std::string_view stamp) {
  if (stamp.empty() || stamp.front() == '.') return err("invalid trash stamp");
  for (char c : stamp) {
    bool okc = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!okc) return err("invalid trash stamp");
  }
  return ok_status();
}

// Returns `t` itself when nothing is there, otherwise the first free numbered form:
// `.context/trash/s/a.md` becomes `.context/trash/s/a (2).md`. The answer holds only for the
// moment of the test, which is why placement must refuse to replace.
Result<std::string> free_trash_path(const fs::path& root, std::string_view t) {
  QUILL_TRY(fs::path first, vault::resolve_vault_path(root, t));
  if (!notes::exists_followed(first)) return std::string(t);
  std::string_view stem = t, ext;
  auto dot = t.rfind('.');
  // In `.context/trash/s/README` the last dot is at index 0 and belongs to the leading folder, so
  // `ext` stays empty and the result is `README (2)`. A trailing dot is likewise kept in the stem.
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != t.size()) {
    stem = t.substr(0, dot);
    ext = t.substr(dot);
  }
  // Counting starts at 2 because the plain name is the first copy. After 999 the search gives up
  // with an error.
  for (int n = 2; n <= 999; ++n) {
    std::string cand = fmt::format("{} ({}){}", stem, n, ext);
    QUILL_TRY(fs::path p, vault::resolve_vault_path(root, cand));
    if (!notes::exists_followed(p)) return cand;
  }
  return err("could not find a free name in the trash");
}

// Moves the file, so the note is gone from its old place on success. A rename keeps the
// modification time, and the listing therefore shows when the note was last changed, not when it
// was trashed.
Result<std::string> trash_note_file(const fs::path& root, std::string_view rel, std::string_view stamp) {
  QUILL_CHECK(validate_trash_stamp(stamp));
  if (vault::has_ignored_segment(rel)) return err("refusing to trash a path inside an ignored dir");
  QUILL_TRY(fs::path src, vault::resolve_vault_path(root, rel));
  // Through a linked folder the move would pull an outside file in.
  QUILL_CHECK(vault::refuse_linked_path(root, rel, vault::LastSegment::MayBeLink));
  if (!notes::exists_followed(src)) return err("path does not exist");
  // A rename would carry a whole folder along, so folders are turned away here.
  if (notes::is_dir_followed(src)) return err("refusing to trash a directory");
  // The earlier test looked at the path as given; this one looks at where it resolved to, and also
  // catches the vault root.
  if (notes::is_root_or_context(root, src)) return err("refusing to trash a path inside an ignored dir");
  return place_in_trash(root, stamp, rel, [&](const fs::path& target) { return notes::rename_no_replace(src, target); });
}

// Leaves the source in place and writes a second file with the same bytes and permission bits. The
// copy gets a fresh modification time.
Result<std::string> copy_into_trash(const fs::path& root, std::string_view rel, std::string_view stamp) {
  QUILL_CHECK(validate_trash_stamp(stamp));
  if (vault::has_ignored_segment(rel)) return err("refusing to trash a path inside an ignored dir");
  QUILL_TRY(fs::path src, vault::resolve_vault_path(root, rel));
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || notes::is_root_or_context(root, src))
    return err("path is not a file");
  // The source is opened anew for each try, so a retry under another name reads from the first
  // byte again.
  return place_in_trash(root, stamp, rel, [&](const fs::path& target) -> Status {
    std::string name = target.filename().native();
    if (name.empty() || !unicode::is_valid_utf8(name)) return err("invalid file name");
    // The file may have been replaced since the stat above. O_NONBLOCK keeps the open from hanging
    // if it is now a FIFO, and the fstat below judges the object that was really opened.
    int fd = ::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return err(notes::errno_text(errno));
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
      ::close(fd);
      return err("path is not a file");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
    auto r = write_new_file(target, fd, {}, static_cast<mode_t>(own.st_mode & 07777));
    ::close(fd);
    return r;
  });
}

// Stores text the caller already holds; the note at `rel` is not read and need not exist. The path
// serves only to name the copy.
Result<std::string> write_trash_copy_file(const fs::path& root, std::string_view rel, std::string_view stamp,
                                          std::string_view content) {
  QUILL_CHECK(validate_trash_stamp(stamp));
  if (vault::has_ignored_segment(rel)) return err("refusing to trash a path inside an ignored dir");
  return place_in_trash(root, stamp, rel,
                        [&](const fs::path& target) { return write_new_file(target, -1, content, std::nullopt); });
}

Json trash_copies_json(const std::vector<TrashCopy>& copies) {
  Json out = Json::array();
  for (const auto& c : copies) {
    out.push_back(Json{{"stamp", c.stamp}, {"relPath", c.rel_path}, {"bytes", c.bytes}, {"modified", c.modified}});
  }
  return out;
}

Json empty_trash_json(const EmptyTrashResult& r) {
  return Json{{"filesRemoved", r.files_removed}, {"bytesFreed", r.bytes_freed}};
}

// Tests each component below the root, but not the root itself, which may be reached through a
// link. The result describes the disk at this moment, so callers repeat it after changing folders.
Status ensure_no_link_below(const fs::path& root, const fs::path& path) {
  fs::path nroot = vault::normalize_path(root);
  fs::path npath = vault::normalize_path(path);
  if (!notes::path_within(npath, nroot)) return err("recovery copy escapes the vault");
  // Steps past the root's own components. With root `/v` and path `/v/.context/trash` it skips `/`
  // and `v`, then tests `/v/.context` and `/v/.context/trash`.
  auto it = npath.begin();
  for (auto q = nroot.begin(); q != nroot.end(); ++q)
    if (!q->empty()) ++it;
  fs::path cur = nroot;
  for (; it != npath.end(); ++it) {
    if (it->empty()) continue;
    cur /= *it;
    struct stat st {};
    // The first component that cannot be examined ends the walk with success; this lets
    // prepare_target ask before the folders exist.
    if (::lstat(cur.c_str(), &st) != 0) return ok_status();
    if (S_ISLNK(st.st_mode)) return err("refusing a recovery copy behind a symlink");
  }
  return ok_status();
}

// Checks the text first, then the normalized location, then links on the way. It does not say that
// the copy exists; the callers find that out with lstat.
Result<fs::path> recovery_copy_path(const fs::path& root, std::string_view stamp, std::string_view rel_path) {
  QUILL_CHECK(validate_trash_stamp(stamp));
  if (rel_path.empty() || rel_path.find('\\') != std::string_view::npos ||
      rel_path.find('\0') != std::string_view::npos)
    return err("invalid recovery copy path");
  if (rel_path.front() == '/') return err("invalid recovery copy path");
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    std::size_t slash = rel_path.find('/', start);
    std::string_view seg =
        rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Only the first segment is tested for these two forms: `./a` and `C:/a` are refused, `a/C:`
    // is not. The `..` test applies to every segment, so `a/../b` fails at its second.
    if (i == 0 && (seg == "." || is_drive_prefix(seg))) return err("invalid recovery copy path");
    if (seg == "..") return err("path traversal ('..') is not allowed");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  fs::path trash = trash_folder(root);
  fs::path target = trash / std::string(stamp) / std::string(rel_path);
  fs::path ntarget = vault::normalize_path(target);
  fs::path ntrash = vault::normalize_path(trash);
  // Equality is refused too, so the trash folder itself can never be read or deleted as if it were
  // a copy.
  if (!notes::path_within(ntarget, ntrash) || ntarget == ntrash) return err("recovery copy escapes the trash");
  QUILL_CHECK(ensure_no_link_below(root, ntarget));
  return ntarget;
}

// Newest first, then the greater stamp, then the path in ascending order. The tie-breaks keep the
// list, and what the size limit cuts off, the same from call to call.
bool copy_order(const TrashCopy& a, const TrashCopy& b) {
  if (a.modified != b.modified) return a.modified > b.modified;
  if (a.stamp != b.stamp) return a.stamp > b.stamp;  // std::string compares bytes as unsigned
  return a.rel_path < b.rel_path;
}

Result<std::vector<TrashCopy>> list_recovery_copies(const fs::path& root) {
  fs::path trash = trash_folder(root);
  if (!ensure_no_link_below(root, trash)) return err("refusing a trash directory behind a symlink");
  struct stat st {};
  // No trash folder yet is an ordinary state and gives an empty list; one that exists but cannot
  // be opened is an error.
  if (::lstat(trash.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<TrashCopy>{};
  DIR* d = ::opendir(trash.c_str());
  if (!d) return err(notes::errno_text(errno));
  std::vector<std::string> stamps;
  while (dirent* e = ::readdir(d)) {
    struct stat es {};
    if (::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(es.st_mode)) continue;
    // Folders that could not have come from a valid stamp are left out. This also drops `.` and
    // `..`, which are directories as well.
    if (!validate_trash_stamp(e->d_name)) continue;
    stamps.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::vector<TrashCopy> out;
  for (const auto& stamp : stamps) {
    std::vector<std::string> comps;
    walk_files(trash / stamp, comps, [&](const std::vector<std::string>& cs, const struct stat* fst) {
      std::string rel;
      for (const auto& c : cs) {
        // The whole entry is dropped if any component is not UTF-8. The return leaves only this
        // visitor; the walk goes on with the next entry.
        if (!unicode::is_valid_utf8(c)) return;
        if (!rel.empty()) rel += '/';
        rel += c;
      }
      out.push_back(TrashCopy{stamp, rel, static_cast<std::uint64_t>(fst->st_size), millis_of(*fst)});
    });
  }
  std::sort(out.begin(), out.end(), copy_order);
  // Cut after sorting, so the oldest copies are the ones that fall off.
  if (out.size() > kListLimit) out.resize(kListLimit);
  return out;
}

Result<std::string> read_recovery_copy(const fs::path& root, std::string_view stamp, std::string_view rel_path) {
  QUILL_TRY(fs::path p, recovery_copy_path(root, stamp, rel_path));
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return err("recovery copy not found");
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err("recovery copy is not a file");
  // Refuses by size before anything is read; a copy of exactly `kReadCap` bytes is still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kReadCap) return err("recovery copy is too large to open");
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(notes::errno_text(errno));
  struct stat own {};
  if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
    ::close(fd);
    return err("recovery copy is not a file");
  }
  std::string text;
  // The file can grow after it was measured, so the cap is applied to the bytes received as well:
  // the callback answers false once the text exceeds it, and the test after the read turns that
  // into an error.
  int re = vault::note_files::read_fd_chunks(fd, [&](const char* p, std::size_t n) {
    text.append(p, n);
    return text.size() <= kReadCap;
  });
  ::close(fd);
  if (re) return err(notes::errno_text(re));
  if (text.size() > kReadCap) return err("recovery copy is too large to open");
  if (!unicode::is_valid_utf8(text)) return err("recovery copy is not text");
  return text;
}

Status delete_recovery_copy(const fs::path& root, std::string_view stamp, std::string_view rel_path) {
  QUILL_TRY(fs::path p, recovery_copy_path(root, stamp, rel_path));
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return err("recovery copy not found");
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err("recovery copy is not a file");
  if (::unlink(p.c_str()) != 0) return err(notes::errno_text(errno));
  fs::path stamp_dir = vault::normalize_path(trash_folder(root) / std::string(stamp));
  fs::path folder = p.parent_path();
  // Climbs from the copy's folder to the stamp folder, removing those left empty: deleting
  // `s/a/b.md` removes `s/a`, then `s`. rmdir fails on a folder that still has entries, which ends
  // the climb without spoiling the result. The trash folder is never reached.
  while (notes::path_within(folder, stamp_dir)) {
    if (::rmdir(folder.c_str()) != 0) break;
    if (folder == stamp_dir) break;
    folder = folder.parent_path();
  }
  return ok_status();
}

// Answers the file count first, then the sum of file sizes. Folders and links count for neither.
std::pair<std::uint64_t, std::uint64_t> measure_tree(const fs::path& folder) {
  std::uint64_t files = 0, bytes = 0;
  std::vector<std::string> comps;
  walk_files(folder, comps, [&](const std::vector<std::string>&, const struct stat* st) {
    ++files;
    bytes += static_cast<std::uint64_t>(st->st_size);
  });
  return {files, bytes};
}

Result<EmptyTrashResult> empty_vault_trash(const fs::path& root) {
  fs::path trash = trash_folder(root);
  // `.context` is tested as well as the trash folder: removing through a
  // linked `.context` would empty a folder outside the vault.
  if (!ensure_no_link_below(root, trash)) return err("refusing to empty a trash directory that is a symlink");
  struct stat st {};
  // With no trash folder there is nothing to remove; the counts are zero and the folder is not
  // created.
  if (::lstat(trash.c_str(), &st) != 0) return EmptyTrashResult{};
  if (S_ISLNK(st.st_mode)) return err("refusing to empty a trash directory that is a symlink");
  if (!S_ISDIR(st.st_mode)) return err(".context/trash is not a directory");
  // Measured beforehand because the sizes are gone afterwards, and the number remove_all returns
  // includes folders.
  auto [files, bytes] = measure_tree(trash);
  std::error_code ec;
  fs::remove_all(trash, ec);
  // A failure here can leave the trash partly emptied; the caller then gets the error and no
  // counts.
  if (ec) return err(os_error_text(ec));
  fs::create_directories(trash, ec);
  if (ec) return err(os_error_text(ec));
  return EmptyTrashResult{static_cast<std::int64_t>(files), static_cast<std::int64_t>(bytes)};
}

}  // namespace desktop::notes::trash
