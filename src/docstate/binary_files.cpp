/*
 * Reads, writes and lists the vault's non-note files. Paths given by callers are resolved against
 * the root first; reads then refuse context paths, while writes go through prepare_write_target, a
 * temporary sibling and a rename. A listing walks folders by descriptor, then hash_listed_files
 * reuses cached hashes for files whose size and time are unchanged and hashes the rest. The cache
 * is loaded before the walk and passed in; store_attachment_hash_cache later merges the result
 * back under the index lock.
 */
#include "docstate/binary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/unicode.h"
#include "core/error.h"
#include "notes/notes.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace desktop::docstate::binary_files {

namespace {

constexpr std::string_view kVaultMissing =
    "the vault folder is missing: it moved, was renamed or its drive was unmounted";

// Whole milliseconds, the rest cut off: 1 s and 500,900,000 ns give 1500. Times before 1970 give
// no value.
std::optional<std::int64_t> millis_or_none(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0) return std::nullopt;
  return sec * 1000 + nsec / 1'000'000;
}

// Follows links, so the vault root or the attachments folder may itself be a link to a directory.
bool is_dir_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status check_tree_binary_path(std::string_view rel) {
  if (!vault::is_tree_binary_path(rel)) return err(std::string(kInvalidTreeBinaryPath));
  return ok_status();
}

// Absent means false, and so does a directory or a path that runs through a plain file (ENOTDIR).
// Other failures, such as a denied permission, are errors, so they are not mistaken for a missing
// file.
Result<bool> binary_file_exists_at(const fs::path& root, std::string_view rel) {
  QUILL_TRY(fs::path p, vault::resolve_vault_path(root, rel));
  QUILL_CHECK(vault::refuse_context_path(root, p, "read"));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return false;
    return err(os_error_text(e));
  }
  return S_ISREG(st.st_mode);
}

Result<FileStat> file_stat_at(const fs::path& root, std::string_view rel) {
  QUILL_TRY(fs::path p, vault::resolve_vault_path(root, rel));
  QUILL_CHECK(vault::refuse_context_path(root, p, "read"));
  struct statx sx {};
  // statx is used because plain stat has no creation time.
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return err(last_os_error());
  if (S_ISDIR(sx.stx_mode) || S_ISLNK(sx.stx_mode)) return err("not a file");
  FileStat out;
  out.size = sx.stx_size;
  out.modified = millis_or_none(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // The mask tells whether the file system supplied a creation time; without that bit the field
  // holds nothing usable and created stays empty.
  if (sx.stx_mask & STATX_BTIME) out.created = millis_or_none(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return out;
}

// Both time keys are present in the result, as null when the time is unknown.
Json file_stat_json(const FileStat& s) {
  return Json{{"size", s.size},
              {"modified", s.modified ? Json(*s.modified) : Json()},
              {"created", s.created ? Json(*s.created) : Json()}};
}

Result<std::vector<std::uint8_t>> read_binary_file_at(const fs::path& root, std::string_view rel) {
  QUILL_TRY(fs::path p, vault::resolve_vault_path(root, rel));
  QUILL_CHECK(vault::refuse_context_path(root, p, "read"));
  // Regular files only, opened without blocking (a FIFO or device is refused,
  // never read until memory runs out), the cap held while reading.
  QUILL_TRY(std::string bytes, notes::read_external_file(p, kBinaryReadCap));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<WriteTarget> prepare_write_target(const fs::path& root, std::string_view rel) {
  QUILL_TRY(fs::path resolved, vault::resolve_vault_path(root, rel));
  // Tested before any folder is made, so an unmounted vault gets this message and not a bare
  // system error from mkdir.
  if (!is_dir_followed(root)) return err(std::string(kVaultMissing));
  // For attachments/2024/a.png the segments are attachments, 2024 and a.png: the loop enters the
  // first two and the last becomes the file name.
  fs::path below = resolved.lexically_relative(vault::normalize_path(root));
  std::vector<std::string> segs;
  for (const auto& part : below) {
    std::string s = part.string();
    if (!s.empty() && s != ".") segs.push_back(s);
  }
  // No segments means the path is the root itself; a leading ".." means it lies outside the root.
  if (segs.empty() || segs.front() == "..") return err("attachment has no parent directory");
  // Folders are entered one by one without following links, so a linked
  // folder on the way (`attachments` itself, say) can never redirect the
  // write out of the vault.
  fs::path dir = root;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    dir /= segs[i];
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return err(last_os_error());
      // EEXIST is accepted because another writer may have made the folder since the lstat. The
      // second lstat then loads st for the link and directory tests below, whoever created it.
      if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return err(last_os_error());
      if (::lstat(dir.c_str(), &st) != 0) return err(last_os_error());
    }
    if (S_ISLNK(st.st_mode)) return err(vault::link_refusal(rel));
    if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
  }
  const std::string& name = segs.back();
  if (name.empty() || !unicode::is_valid_utf8(name)) return err("invalid file name");
  return WriteTarget{dir / name, dir, name};
}

Status write_vault_binary(const fs::path& root, std::string_view rel, std::span<const std::uint8_t> bytes) {
  QUILL_TRY(WriteTarget t, prepare_write_target(root, rel));
  fs::path tmp = vault::note_files::temp_sibling_path(t.parent, t.name);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return err(last_os_error());
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  // Closed and checked before the rename, so a late write error leaves the old file in place.
  if (::close(fd) != 0) return err(last_os_error());
  // rename replaces the name itself: if the target is a link, the link is replaced and the file it
  // points to is untouched.
  if (::rename(tmp.c_str(), t.path.c_str()) != 0) return err(last_os_error());
  return ok_status();
}

// ---- listings -------------------------------------------------------------

bool is_vault_binary_path(std::string_view rel) {
  // Paths under attachments/ (12 characters with the slash) follow the attachment rule; the rest
  // follow the tree rule.
  if (rel.substr(0, 12) == "attachments/") return vault::is_attachment_path(rel);
  return vault::is_tree_binary_path(rel);
}

// Attachments goes by the prefix alone, while Binaries also applies the path rules, so an odd name
// under attachments/ can be in the first scope and not in the second.
bool in_scope(ListingScope scope, std::string_view rel) {
  if (scope == ListingScope::Attachments) return rel.substr(0, 12) == "attachments/";
  return is_vault_binary_path(rel);
}

namespace {

// Takes ownership of dirfd: closedir closes it at the end, or close does when fdopendir fails.
// Goes depth first and appends to out; the first error stops the whole walk, with the entries
// found so far left in out.
Status walk_fd(int dirfd, const fs::path& folder, const std::string& rel_prefix,
               const std::function<bool(std::string_view)>& filter, std::vector<ListedFile>& out) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    int e = errno;
    ::close(dirfd);
    return err(os_error_text(e));
  }
  Status result = ok_status();
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) result = err(last_os_error());
      break;
    }
    std::string_view raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    // The repaired text serves the ignore test only; opening and abs_path use the raw bytes, which
    // are the real name on disk.
    std::string name = unicode::lossy_utf8(raw);
    if (vault::is_ignored_name(name)) continue;
    // A shortcut where the file system reports types; elsewhere links are caught by the mode from
    // fstatat below.
    if (ent->d_type == DT_LNK) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = err(last_os_error());
      break;
    }
    // Links are not followed; FIFOs, sockets and devices are no files.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    // A segment that is not valid text is left out of the joined path.
    std::string rel = rel_prefix;
    if (unicode::is_valid_utf8(raw)) {
      if (!rel.empty()) rel += '/';
      rel += raw;
    }
    if (S_ISDIR(st.st_mode)) {
      // Opened relative to the parent's descriptor and without following links, so a folder
      // swapped for a link after the check makes the open fail.
      int sub = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = err(last_os_error());
        break;
      }
      result = walk_fd(sub, folder / std::string(raw), rel, filter, out);
      if (!result) break;
      continue;
    }
    // The filter sees files only. Folders are entered whatever it would say of them.
    if (!filter(rel)) continue;
    std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.push_back(ListedFile{rel, folder / std::string(raw), static_cast<std::uint64_t>(st.st_size),
                             st.st_mtim.tv_sec < 0 ? 0 : ns});
  }
  ::closedir(d);
  return result;
}

}  // namespace

Status walk_vault_binaries(const fs::path& root, const fs::path& folder,
                           const std::function<bool(std::string_view)>& filter, std::vector<ListedFile>& out) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error());
  QUILL_TRY(std::string prefix, vault::vault_relative_path(root, folder));
  return walk_fd(fd, folder, prefix, filter, out);
}

Result<BinaryListing> hash_listed_files(std::vector<ListedFile> files, const index::HashCache& loaded,
                                        ListingScope scope) {
  // Sorting makes the listing's order independent of the order readdir gave.
  std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) { return a.rel_path < b.rel_path; });
  BinaryListing out;
  out.entries.reserve(files.size());
  for (auto& f : files) {
    index::HashEntry e{static_cast<std::int64_t>(f.size), f.mtime_ns, {}};
    auto hit = loaded.find(f.rel_path);
    // Equal size and modification time stand for unchanged content, which saves reading the file
    // again.
    if (hit != loaded.end() && hit->second.size == e.size && hit->second.mtime_ns == e.mtime_ns) {
      e.sha256 = hit->second.sha256;
    } else {
      auto sha = vault::note_files::read_with_sha256(f.abs_path);
      if (!sha) {
        // Turned into something other than a file since the walk: not listed.
        struct stat st {};
        // A file that is gone altogether fails the lstat, so its read error is returned.
        if (::lstat(f.abs_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
        return std::move(sha).take_error();
      }
      e.sha256 = std::move(*sha);
    }
    out.entries.push_back(BinaryEntry{f.rel_path, f.size, e.sha256});
    // The path is moved here, so this must come after the entry above has copied it.
    out.cache.emplace(std::move(f.rel_path), std::move(e));
  }
  std::size_t loaded_in_scope = 0;
  for (const auto& [path, entry] : loaded) {
    if (!in_scope(scope, path)) continue;
    ++loaded_in_scope;
    auto it = out.cache.find(path);
    // Finds cached files that vanished or differ. New files show up in the count below: with a
    // cached and a, c listed, this loop sees no difference, but 1 against 2 sets changed.
    if (it == out.cache.end() || !(it->second == entry)) out.changed = true;
  }
  if (loaded_in_scope != out.cache.size()) out.changed = true;
  // A listed path outside the scope's rule (none today) still counts.
  for (const auto& [path, entry] : out.cache)
    if (!in_scope(scope, path) && loaded.find(path) == loaded.end()) out.changed = true;
  return out;
}

Result<BinaryListing> list_vault_binaries(const fs::path& root, const index::HashCache& loaded) {
  std::vector<ListedFile> files;
  // A missing root gives an empty listing, not an error.
  if (is_dir_followed(root)) QUILL_CHECK(walk_vault_binaries(root, root, is_vault_binary_path, files));
  return hash_listed_files(std::move(files), loaded, ListingScope::Binaries);
}

Result<BinaryListing> list_attachment_files(const fs::path& root, const index::HashCache& loaded) {
  std::vector<ListedFile> files;
  fs::path folder = root / std::string(vault::kAttachmentsDir);
  if (is_dir_followed(folder)) {
    // The filter accepts everything because the starting folder already limits the walk to the
    // attachments.
    QUILL_CHECK(walk_vault_binaries(root, folder, [](std::string_view) { return true; }, files));
  }
  return hash_listed_files(std::move(files), loaded, ListingScope::Attachments);
}

void store_attachment_hash_cache(index::IndexHandle& handle, const BinaryListing& listing, ListingScope scope) {
  if (!listing.changed) return;
  auto db = handle.lock();
  // Read again under the lock: the other listing's entries are kept as they
  // are now, not as they were before the walk.
  index::HashCache merged;
  if (auto current = index::load_attachment_hashes(*db)) {
    for (auto& [path, entry] : *current)
      if (!in_scope(scope, path)) merged.emplace(path, std::move(entry));
  }
  // Assignment lets the fresh entry win where the merged map already holds the path.
  for (const auto& [path, entry] : listing.cache) merged[path] = entry;
  // A failed save is only logged: the hashes can be computed again from the files.
  if (auto saved = index::save_attachment_hashes(*db, merged); !saved) {
    log::warn(log::kCommands, "[attachments] hash cache write failed: {}", saved.error());
  }
}

Json serialize_binary_entries(const std::vector<BinaryEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(Json{{"relPath", e.rel_path}, {"size", e.size}, {"sha256", e.sha256}});
  return out;
}

}  // namespace desktop::docstate::binary_files
