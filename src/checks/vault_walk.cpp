/*
 * Pairs the index's note rows with what is found on disk. A generic recursion over directory
 * descriptors reports kept entries to a callback, and the vault's callback sorts regular files by
 * looking them up in a map built from the rows, so that map must be filled before the walk starts.
 * The other queries are plain index reads that hand a database error back to the caller.
 */
#include "checks/vault_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/ascii.h"
#include "base/unicode.h"
#include "vault/vault.h"

namespace desktop::checks {

namespace {

constexpr std::array<std::string_view, 7> kSkippedDirNames = {"venv",   "dist",        "build",       "vendor",
                                                               "target", "__pycache__", "node_modules"};

}  // namespace

void walk_entries(int dir_fd, const std::string& rel, const std::function<bool(std::string_view)>& skip,
                  const WalkVisit& visit) {
  // On success the stream owns dir_fd and closedir releases it; on failure the descriptor is still
  // ours and is closed by hand.
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    // The readable name goes into filters and reported paths, while system calls keep using the
    // raw bytes, since a lossy name may not exist on disk.
    std::string name = unicode::is_valid_utf8(raw) ? std::string(raw) : unicode::lossy_utf8(raw);
    if (skip(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (visit(child, st, ::dirfd(d), e->d_name) && S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW repeats the link check at open time, in case the folder was replaced by a link
      // after fstatat. Each level keeps its descriptor open until its subtree is done.
      int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) walk_entries(fd, child, skip, visit);
    }
  }
  ::closedir(d);
}

Result<std::vector<IndexNoteRow>> list_note_rows(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT id, path, title, mtime FROM notes"));
  std::vector<IndexNoteRow> rows;
  while (true) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    rows.push_back({st.text(0), st.text(1), st.opt_text(2).value_or(""), st.opt_i64(3).value_or(0)});
  }
  return rows;
}

Result<std::vector<UnresolvedLink>> unresolved_links(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT src_note_id, dst_path_raw FROM links WHERE dst_note_id IS NULL"
                                " ORDER BY src_note_id, position"));
  std::vector<UnresolvedLink> out;
  while (true) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    out.push_back({st.text(0), st.opt_text(1).value_or("")});
  }
  return out;
}

Result<std::int64_t> tag_count(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT COUNT(*) FROM tags"));
  QUILL_TRY(bool row, st.step());
  return row ? st.i64(0) : 0;
}

bool is_walk_skipped_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  // Whole names are compared without ASCII case: "Build" is skipped, "builds" is kept. Files with
  // these names are skipped as well as folders.
  for (auto d : kSkippedDirNames)
    if (ascii_iequals(name, d)) return true;
  return vault::is_lock_or_temp_name(name);
}

// For example, 12 s and 345,678,901 ns give 12,345 ms.
std::int64_t millis_since_epoch(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0) return 0;
  return sec * 1000 + nsec / 1'000'000;
}

VaultWalk walk_vault_tree(const fs::path& root, std::vector<IndexNoteRow> rows) {
  VaultWalk out;
  out.path_to_id.reserve(rows.size());
  out.id_to_path.reserve(rows.size());
  for (const auto& r : rows) {
    // If an id or path occurs twice, the later row wins in the maps, while rows keeps both.
    out.id_to_path.insert_or_assign(r.id, r.path);
    out.path_to_id.insert_or_assign(r.path, r.id);
  }
  out.notes.reserve(rows.size());
  out.rows = std::move(rows);
  // The root itself is walked even when it is a link.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An unopenable root still returns the rows and maps, with the disk lists empty.
  if (fd < 0) return out;
  walk_entries(fd, "", is_walk_skipped_name, [&](const std::string& child, const struct stat& st, int, const char*) {
    if (S_ISLNK(st.st_mode)) return false;
    if (S_ISDIR(st.st_mode)) {
      out.folders.push_back(child);
      return true;
    }
    if (!S_ISREG(st.st_mode)) return false;  // FIFOs, sockets and devices are never files of the vault
    WalkEntry entry{child, static_cast<std::uint64_t>(st.st_size),
                    millis_since_epoch(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
    // The index is asked first, so an indexed file under attachments/ counts as a note. The prefix
    // is matched from the vault root: "sub/attachments/a.png" lands in other_files.
    if (out.path_to_id.contains(child))
      out.notes.push_back(std::move(entry));
    else if (child.starts_with("attachments/"))
      out.attachments.push_back(std::move(entry));
    else
      out.other_files.push_back(std::move(entry));
    return false;
  });
  return out;
}

Result<VaultWalk> walk_vault(const fs::path& root, sql::Db& db) {
  QUILL_TRY(auto rows, list_note_rows(db));
  return walk_vault_tree(root, std::move(rows));
}

}  // namespace desktop::checks
