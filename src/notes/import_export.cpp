/*
 * Copies files and folders into the vault and out of it. On import a source is checked and given a
 * free name in the destination; a file is then streamed to a temporary beside its target and
 * renamed without replacing, and if the name was taken meanwhile a fresh one is tried. A source
 * that fails is counted as skipped and the next one goes on. Export streams files the same way,
 * but its last rename replaces what stands at the target. Folders are walked by recursion, passing
 * over links and ignored names.
 */
#include "notes/import_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/unicode.h"
#include "core/error.h"
#include "notes/notes.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace desktop::notes::import_export {

namespace {

// The entries of one folder with their own status (links not followed), read
// whole before the caller creates anything beside them.
struct FolderEntry {
  std::string raw;
  struct stat st;
};

// The folder is read to its end and closed before anything is returned, so the recursive callers
// hold no directory handle while they go down. One entry whose status cannot be read fails the
// whole listing.
Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return err(notes::errno_text(errno));
  std::vector<FolderEntry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    FolderEntry en{std::string(raw), {}};
    if (::fstatat(::dirfd(d), e->d_name, &en.st, AT_SYMLINK_NOFOLLOW) != 0) {
      int er = errno;
      ::closedir(d);
      return err(notes::errno_text(er));
    }
    entries.push_back(std::move(en));
  }
  ::closedir(d);
  return entries;
}

// Bounds the search for a new name when a free one is taken between the test and the creation: the
// eighth failed attempt, attempt 7, returns the error.
constexpr int kNameRetries = 8;

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string join_rel(std::string_view folder, std::string_view name) {
  std::string_view f = strip_slashes(folder);
  if (f.empty()) return std::string(name);
  return std::string(f) + "/" + std::string(name);
}

bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || ::stat(p.c_str(), &st) == 0;
}

// The last component of a path as given ("a/b/" names b).
std::string last_component(const fs::path& p) {
  std::string last;
  for (const auto& c : vault::normalize_path(p))
    if (!c.empty() && c.native() != "/") last = c.native();
  return last;
}

// Opens a regular file for reading (links followed); a FIFO or device never
// blocks and is refused.
Result<int> open_source(const fs::path& src) {
  int fd = ::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(notes::errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return err(e == EISDIR ? notes::errno_text(e) : std::string("not a regular file"));
  }
  // Non-blocking mode was needed only for the open. On success the caller owns the descriptor and
  // must close it.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Streams `src` into a temporary created new at `tmp`; removes it on failure.
Status stream_to_new(const fs::path& src, const fs::path& tmp) {
  QUILL_TRY(int in, open_source(src));
  // O_EXCL makes the open fail when anything is at tmp, so an error here leaves that entry alone;
  // only past this point is the temporary ours to unlink.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return err(notes::errno_text(e));
  }
  auto fail = [&](int e) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return err(notes::errno_text(e));
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    const char* p = buf;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so an error here discards the
  // temporary; EINTR alone is let pass.
  if (::close(out) != 0 && errno != EINTR) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(notes::errno_text(e));
  }
  return ok_status();
}

// Copies one file into the vault folder `dest` under a free name; the
// temporary is created new and the final rename never replaces.
Result<std::string> copy_file_atomically(const fs::path& root, std::string_view dest, const fs::path& src,
                                         std::string_view file_name, ImportResult& result) {
  for (int attempt = 0;; ++attempt) {
    QUILL_TRY(std::string rel, free_import_name(root, dest, file_name, false));
    QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
    fs::path parent = full.parent_path();
    if (parent.empty()) return err("target has no parent directory");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(os_error_text(ec));
    std::string name = full.filename().native();
    if (name.empty() || !unicode::is_valid_utf8(name)) return err("invalid file name");
    // The temporary sits in the target's own folder, so the final rename does not have to cross
    // file systems. The whole name is kept inside it: "a.md" goes through ".a.md.tmp".
    fs::path tmp = parent / ("." + name + ".tmp");
    auto copied = stream_to_new(src, tmp);
    // stream_to_new unlinks what it created when it fails, so something still standing at tmp
    // shows that the name was in use; other errors go straight to the return below.
    if (!copied && taken(tmp)) {
      // Someone else's temporary: never truncated, a unique one instead.
      tmp = vault::note_files::temp_sibling_path(parent, name);
      copied = stream_to_new(src, tmp);
    }
    if (!copied) return std::move(copied).take_error();
    auto renamed = notes::rename_no_replace(tmp, full);
    if (renamed) {
      ++result.files;
      return rel;
    }
    ::unlink(tmp.c_str());
    // A failed rename is retried only if something now stands at the target; an error with the
    // name still free, such as a missing permission, would just repeat.
    if (!taken(full) || attempt + 1 >= kNameRetries) return std::move(renamed).take_error();
  }
}

// Creates a new folder under a free name in `dest`; answers its path.
Result<std::string> make_free_folder(const fs::path& root, std::string_view dest, std::string_view name) {
  for (int attempt = 0;; ++attempt) {
    QUILL_TRY(std::string rel, free_import_name(root, dest, name, true));
    QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
    std::error_code ec;
    fs::create_directories(full.parent_path(), ec);
    if (ec) return err(os_error_text(ec));
    // Unlike create_directories, mkdir fails with EEXIST when the folder is already there, so
    // success proves that this call made it and the import does not mix with an existing folder.
    if (::mkdir(full.c_str(), 0777) == 0) return rel;
    int e = errno;
    if (e != EEXIST || attempt + 1 >= kNameRetries) return err(notes::errno_text(e));
  }
}

// Fills the vault folder q from src. A file that cannot be copied is counted and passed over,
// while a failure to list a folder, resolve a path or create a folder ends the whole walk with an
// error; what was copied before stays in place.
Status import_folder_tree(const fs::path& root, std::string_view q, const fs::path& src, ImportResult& result) {
  QUILL_TRY(auto entries, list_folder(src));
  for (const auto& en : entries) {
    std::string name = unicode::lossy_utf8(en.raw);
    if (vault::is_ignored_name(name) || S_ISLNK(en.st.st_mode)) {
      ++result.skipped;
      continue;
    }
    // The source is opened by its raw bytes, while the vault gets the name made valid UTF-8, so
    // the two may differ.
    fs::path child = src / en.raw;
    if (S_ISDIR(en.st.st_mode)) {
      std::string rel = join_rel(q, name);
      QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
      std::error_code ec;
      fs::create_directories(full, ec);
      if (ec) return err(os_error_text(ec));
      QUILL_CHECK(import_folder_tree(root, rel, child, result));
      continue;
    }
    if (!copy_file_atomically(root, q, child, import_file_name(name), result)) ++result.skipped;
  }
  return ok_status();
}

// Whether folder `inner` (maybe not there yet) lies inside `outer` or is it.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and keeps the rest as text, so a
  // target not yet created can be compared.
  fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  if (ec) return false;
  return notes::path_within(a, b);
}

// Copies a file to `dest`, replacing what is there by one rename.
Status copy_replacing(const fs::path& src, const fs::path& dest) {
  fs::path parent = dest.parent_path();
  if (parent.empty()) parent = ".";
  std::string name = dest.filename().native();
  if (name.empty()) return err("invalid file name");
  fs::path tmp = vault::note_files::temp_sibling_path(parent, name);
  QUILL_CHECK(stream_to_new(src, tmp));
  // The finished file is swapped in at once; a failure up to here leaves the old content at dest
  // untouched.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(notes::errno_text(e));
  }
  return ok_status();
}

// A target folder that already exists is merged into: files of the same name are replaced and
// others stay. Unlike on import, the first file that fails ends the export.
Status export_folder_tree(const fs::path& src, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return err(os_error_text(ec));
  QUILL_TRY(auto entries, list_folder(src));
  for (const auto& en : entries) {
    if (vault::is_ignored_name(unicode::lossy_utf8(en.raw)) || S_ISLNK(en.st.st_mode)) continue;
    if (S_ISDIR(en.st.st_mode)) {
      QUILL_CHECK(export_folder_tree(src / en.raw, target / en.raw));
      continue;
    }
    if (!S_ISREG(en.st.st_mode)) continue;  // FIFOs, sockets, devices are no files
    QUILL_CHECK(copy_replacing(src / en.raw, target / en.raw));
  }
  return ok_status();
}

}  // namespace

Json import_result_json(const ImportResult& r) {
  return Json{{"imported", r.imported}, {"files", r.files}, {"skipped", r.skipped}};
}

std::string import_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot at position 0 starts a hidden name and no extension, so ".md" stays as it is.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  std::string_view ext = name.substr(dot + 1);
  if (!unicode::is_valid_utf8(ext)) return std::string(name);
  std::string lower = unicode::to_lower(ext);
  if (lower == "md" || lower == "markdown") return std::string(name.substr(0, dot)) + ".md";
  return std::string(name);
}

Result<std::string> free_import_name(const fs::path& root, std::string_view dest, std::string_view name,
                                     bool is_folder) {
  // For a file the number goes before the last dot: with "a.b.md" taken, the next candidate is
  // "a.b 2.md". A folder name is kept whole, so "v1.2" becomes "v1.2 2".
  std::string_view stem = name, ext;
  if (!is_folder) {
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
  }
  for (int i = 0; i < 10000; ++i) {
    std::string cand = i == 0 ? std::string(name) : fmt::format("{} {}{}", stem, i + 1, ext);
    std::string rel = join_rel(dest, cand);
    QUILL_TRY(fs::path full, vault::resolve_vault_path(root, rel));
    // The answer holds only for this moment, so callers must create the entry in a way that fails
    // when the name has been taken since.
    if (!taken(full)) return rel;
  }
  return err("could not find a free name");
}

ImportResult import_sources(const fs::path& root, std::string_view dest, const std::vector<std::string>& sources) {
  ImportResult result;
  std::string_view trimmed = strip_slashes(dest);
  auto dest_full = vault::resolve_vault_path(root, trimmed);
  // A destination in `.context` or behind a link is refused like one the
  // resolver refuses: every source is skipped.
  if (dest_full && (!vault::refuse_context_path(root, *dest_full, "import") || !vault::refuse_linked_path(root, trimmed))) {
    result.skipped = sources.size();
    return result;
  }
  for (const auto& s : sources) {
    fs::path src(s);
    struct stat st {};
    // stat follows links, so a source that is itself a link is imported as its target, unlike
    // links inside a folder, which import_folder_tree skips.
    if (::stat(src.c_str(), &st) != 0) {
      ++result.skipped;
      continue;
    }
    std::string name = last_component(src);
    if (name.empty() || !unicode::is_valid_utf8(name) || vault::is_ignored_name(name)) {
      ++result.skipped;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A folder imported into itself would meet the folders it creates.
      if (!dest_full || lies_within(*dest_full, src)) {
        ++result.skipped;
        continue;
      }
      auto rel = make_free_folder(root, trimmed, name);
      if (!rel || !import_folder_tree(root, *rel, src, result)) {
        ++result.skipped;
        continue;
      }
      result.imported.push_back(*rel);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      ++result.skipped;
      continue;
    }
    auto rel = copy_file_atomically(root, trimmed, src, import_file_name(name), result);
    if (!rel) {
      ++result.skipped;
      continue;
    }
    result.imported.push_back(*rel);
  }
  return result;
}

void collect_markdown_files(const fs::path& path, std::vector<fs::path>& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) collect_markdown_files(path / n, out);
    return;
  }
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  // The match is exact in case: "a.MD" is not collected, and neither is a bare ".md".
  if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "md") out.push_back(path);
}

Status export_vault_path(const fs::path& root, std::string_view rel, const fs::path& dest) {
  fs::path src = root;
  if (!rel.empty()) {
    QUILL_TRY(fs::path r, vault::resolve_vault_path(root, rel));
    src = r;
  }
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return err("source path does not exist");
  if (!S_ISDIR(st.st_mode)) {
    // Copying a file onto itself would leave it empty.
    std::error_code ec;
    // equivalent compares the files themselves and not the spelling of their paths, so a link to
    // the source is caught too. It is asked only when dest exists, since it needs both files.
    if (fs::exists(dest, ec) && fs::equivalent(src, dest, ec)) return err("refusing to export a file onto itself");
    if (dest.has_parent_path()) {
      fs::create_directories(dest.parent_path(), ec);
      if (ec) return err(os_error_text(ec));
    }
    return copy_replacing(src, dest);
  }
  std::string name = last_component(src);
  if (name.empty() || !unicode::is_valid_utf8(name)) name = "export";
  fs::path target = dest / name;
  // The test runs before target exists: exporting "/v" to "/v/out" gives the target "/v/out/v",
  // which lies within the source, and the walk would meet its own output.
  if (lies_within(target, src)) return err("refusing to export a folder into itself");
  return export_folder_tree(src, target);
}

}  // namespace desktop::notes::import_export
