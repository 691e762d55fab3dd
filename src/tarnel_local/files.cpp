/*
 * Reads, hashes, lists and writes files below a project root through directory descriptors, so a
 * folder swapped for a link midway is refused rather than followed. Single-file calls check the
 * path against the path policy, then go through open_root and open_parent to open_regular_at or to
 * the note writer. The two listings share walk_tree, which hands each entry to a visitor that
 * counts, keeps or skips it. Content is read in bounded_read, which fails when the file's size or
 * modification time moved during the read.
 */
#include "tarnel_local/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/hash.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "tarnel_local/path_policy.h"
#include "vault/note_files.h"

namespace desktop::tarnel_local {
namespace {

using platform::UniqueFd;

constexpr std::string_view kExcludedOrLarge = "Datei ist ausgeschlossen oder größer als 100 MiB";

// A failed lookup counts as "no link", so the caller falls back to reporting the error it already
// had.
bool is_link_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Result<UniqueFd> open_root(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return err("Projektordner ist kein gewöhnlicher Ordner");
    return err(last_os_error());
  }
  return fd;
}

// Opens the folder holding the last segment of `rel`, one segment at a time
// from `root_fd` without following links; `create` makes missing folders.
Result<UniqueFd> open_parent(int root_fd, const std::vector<std::string_view>& segs, bool create) {
  // Works on a duplicate because `cur` is replaced and closed at each step, while root_fd stays
  // the caller's.
  UniqueFd cur(::dup(root_fd));
  if (!cur.valid()) return err(last_os_error());
  // Stops before the last segment: for "a/b/c.txt" it opens "a", then "b" inside it, and returns
  // the descriptor of "b". A single segment returns the duplicate of the root.
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    const std::string seg(segs[i]);
    for (int attempt = 0;; ++attempt) {
      int fd = ::openat(cur.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        cur = UniqueFd(fd);
        break;
      }
      // Saved at once, since mkdirat and the link lookup below overwrite errno.
      const int e = errno;
      // Attempts 0 and 1 may create the folder and try again; a third ENOENT is reported, so a
      // folder that keeps vanishing cannot loop forever. EEXIST is fine, as someone else made the
      // folder first and the next openat decides whether it is usable.
      if (e == ENOENT && create && attempt < 2) {
        if (::mkdirat(cur.get(), seg.c_str(), 0777) != 0 && errno != EEXIST) return err(last_os_error());
        continue;
      }
      // ENOTDIR can also mean a plain file in the folder's place, so the entry itself is looked at
      // before the error is worded as a link.
      if ((e == ELOOP || e == ENOTDIR) && is_link_at(cur.get(), seg.c_str()))
        return err("Verknüpfte Projektpfade sind ausgeschlossen");
      return err(os_error_text(e));
    }
  }
  return cur;
}

// The last segment opened for reading inside `dirfd`: never through a link,
// never blocking on a FIFO or device, and only a regular file of at most
// 100 MiB.
Result<UniqueFd> open_regular_at(int dirfd, const std::string& name) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return err("Verknüpfte Dateien sind ausgeschlossen");
    return err(last_os_error());
  }
  // Type and size are taken from the open descriptor, not from the name, so they describe the very
  // file that will be read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(last_os_error());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxProjectFile)
    return err(std::string(kExcludedOrLarge));
  return fd;
}

bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Hashes the open file in chunks, keeping its first `keep` bytes.
Result<ProjectFileDigest> bounded_read(int fd, std::size_t keep, std::string* kept) {
  // Size and time are noted before the first byte and compared after the last; together with the
  // byte count this ties the hash to one state of the file.
  struct stat before {};
  if (::fstat(fd, &before) != 0) return err(last_os_error());
  Sha256 h;
  std::uint64_t total = 0;
  bool over = false;
  if (int e = vault::note_files::read_fd_chunks(fd, [&](const char* p, std::size_t n) {
        // Counted before hashing, so a file that grows after the size check in open_regular_at
        // stops here. Exactly 104,857,600 bytes still pass.
        total += n;
        if (total > kMaxProjectFile) {
          over = true;
          return false;
        }
        h.update(p, n);
        // Hashing covers the whole file while the copy stops at `keep`: with keep at 524,288,
        // 524,000 bytes held and a chunk of 4,096, only the first 288 are appended.
        if (kept && kept->size() < keep) kept->append(p, std::min(n, keep - kept->size()));
        return true;
      }))
    return err(os_error_text(e));
  // The callback's early stop is told apart from the end of the file by this flag.
  if (over) return err("Datei wächst über das Größenlimit");
  struct stat after {};
  if (::fstat(fd, &after) != 0) return err(last_os_error());
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (total != size || static_cast<std::uint64_t>(after.st_size) != size || !same_time(before, after))
    return err("Datei wurde während des Lesens verändert");
  return ProjectFileDigest{size, h.hex()};
}

// The depth-first walk over descriptors: the root first, a folder before its
// contents, links and other non-files reported as such and never followed.
enum class ItemKind { Root, Folder, Link, File, Other };
// Lives only for the duration of one visit: `name` points into the directory stream's entry and
// `rel` refers to a local of the walk, so a visitor has to copy what it keeps.
struct WalkItem {
  ItemKind kind;
  int dirfd;                 // the folder holding the entry
  const char* name;          // its own name
  const std::string& rel;    // path below the root ("" for the root)
  std::uint64_t size;
};
// Enter matters for folders alone; the walk moves on after any other entry, whichever step is
// returned.
enum class Step { Enter, Skip };

template <class Visit>
Status walk_folder(int dirfd, const std::string& prefix, Visit& visit, std::string_view walk_error) {
  // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate; `dirfd`
  // stays usable for the lookups and opens below.
  int fd = ::dup(dirfd);
  if (fd < 0) return err(std::string(walk_error));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return err(std::string(walk_error));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  ::rewinddir(dir);
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells the two
    // apart. A failure ends the walk, as a partial listing would make present files look absent.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return err(std::string(walk_error));
      return ok_status();
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return err(std::string(walk_error));
    ItemKind kind = S_ISDIR(st.st_mode)   ? ItemKind::Folder
                    : S_ISLNK(st.st_mode) ? ItemKind::Link
                    : S_ISREG(st.st_mode) ? ItemKind::File
                                          : ItemKind::Other;
    // Names are joined with "/" from the root down: prefix "src" and entry "a.txt" give
    // "src/a.txt", while an entry in the root keeps its bare name.
    std::string rel = prefix.empty() ? std::string(e->d_name) : prefix + "/" + e->d_name;
    QUILL_TRY(Step step, visit(WalkItem{kind, dirfd, e->d_name, rel, static_cast<std::uint64_t>(st.st_size)}));
    if (kind != ItemKind::Folder || step != Step::Enter) continue;
    // Reopened without following links: if the folder became a link after fstatat, the walk fails
    // instead of leaving the project.
    UniqueFd sub(::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return err(std::string(walk_error));
    QUILL_CHECK(walk_folder(sub.get(), rel, visit, walk_error));
  }
}

template <class Visit>
Status walk_tree(int root_fd, Visit& visit, std::string_view walk_error) {
  static const std::string kEmpty;
  QUILL_TRY(Step step, visit(WalkItem{ItemKind::Root, root_fd, "", kEmpty, 0}));
  (void)step;
  return walk_folder(root_fd, "", visit, walk_error);
}

// Gives the segment check readable text even for a name that is not UTF-8; the replaced form is
// used for that check alone and is not a path to open.
std::string own_name(const char* name) {
  std::string_view n(name);
  return unicode::is_valid_utf8(n) ? std::string(n) : unicode::lossy_utf8(n);
}

void sort_by_bytes(std::vector<std::string>& v) { std::sort(v.begin(), v.end()); }

}  // namespace

Json text_file_to_json(const ProjectTextFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["content"] = f.content;
  j["sha256"] = f.sha256;
  j["size"] = f.size;
  j["truncated"] = f.truncated;
  return j;
}

std::optional<std::size_t> utf8_prefix_before_cut(std::string_view kept) {
  // The lead byte of the last (possibly partial) character.
  std::size_t i = kept.size();
  std::size_t back = 0;
  // Steps back over continuation bytes to reach the lead byte. For text ending in E2 82, the first
  // two bytes of "€" (E2 82 AC), it passes 82 and stops at E2: three bytes needed, two present, so
  // the result is the size minus two.
  while (i > 0 && back < 4 && (static_cast<unsigned char>(kept[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return std::nullopt;
  --i;
  const auto lead = static_cast<unsigned char>(kept[i]);
  std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  std::size_t have = kept.size() - i;
  // When the last character is complete, the invalid bytes lie elsewhere and cutting the end would
  // not help.
  if (need == 0 || have >= need) return std::nullopt;
  if (have >= 2) {
    // The second byte alone can rule a character out: overlong forms after E0 and F0, surrogates
    // after ED, and values above U+10FFFF after F4. Such an end is invalid rather than cut off.
    const auto second = static_cast<unsigned char>(kept[i + 1]);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
      return std::nullopt;
  }
  // Everything before the cut has to be valid by itself, or a fault further up would be hidden by
  // trimming the end.
  if (!unicode::is_valid_utf8(kept.substr(0, i))) return std::nullopt;
  return i;
}

Result<UniqueFd> open_project_file(const fs::path& root, std::string_view rel) {
  QUILL_TRY(fs::path first, resolve_project_path(root, rel));
  QUILL_TRY(fs::path again, resolve_project_path(root, rel));
  (void)again;
  QUILL_TRY(fs::path base, check_project_folder(root));
  QUILL_TRY(UniqueFd root_fd, open_root(base));
  const auto segs = split_path_segments(rel);
  QUILL_TRY(UniqueFd parent, open_parent(root_fd.get(), segs, false));
  QUILL_TRY(UniqueFd fd, open_regular_at(parent.get(), std::string(segs.back())));
  QUILL_TRY(fs::path once_more, resolve_project_path(root, rel));
  (void)once_more;
  QUILL_TRY(fs::path last, resolve_project_path(root, rel));
  // The path has to resolve to the same place before and after the open, otherwise the descriptor
  // may belong to a file the path no longer names. Callers read from the descriptor, so later
  // renames do not redirect them.
  if (last != first) return err("Projektpfad hat sich verändert");
  return fd;
}

Result<ProjectFileDigest> read_project_file_bounded(const fs::path& root, std::string_view rel) {
  QUILL_TRY(UniqueFd fd, open_project_file(root, rel));
  return bounded_read(fd.get(), 0, nullptr);
}

Result<ProjectTextFile> read_project_text(const fs::path& root, std::string_view rel) {
  QUILL_TRY(UniqueFd fd, open_project_file(root, rel));
  std::string kept;
  kept.reserve(kMaxModelText);
  QUILL_TRY(ProjectFileDigest digest, bounded_read(fd.get(), kMaxModelText, &kept));
  if (!unicode::is_valid_utf8(kept)) {
    // A cut character is excused only if the read stopped at the limit; a short file ending in
    // half a character is not UTF-8 text.
    auto cut = digest.size > kMaxModelText ? utf8_prefix_before_cut(kept) : std::nullopt;
    if (!cut) return err("Keine UTF-8-Textdatei");
    kept.resize(*cut);
  }
  if (kept.find('\0') != std::string::npos) return err("Keine Textdatei");
  if (contains_credentials(kept)) return err("Datei enthält Anmeldedaten und wird nicht als Modellkontext gelesen");
  // Hash and size describe the whole file even when the content is cut: a file of 600,000 bytes
  // reports that size with at most 524,288 bytes of content and `truncated` set.
  return ProjectTextFile{std::string(rel), std::move(kept), std::move(digest.sha256), digest.size,
                         digest.size > kMaxModelText};
}

Result<ProjectScan> scan_project_files(const fs::path& folder) {
  QUILL_TRY(fs::path root, check_project_folder(folder));
  QUILL_TRY(UniqueFd root_fd, open_root(root));
  ProjectScan scan;
  std::size_t items = 0;
  std::uint64_t total = 0;
  auto visit = [&](const WalkItem& it) -> Result<Step> {
    // Counts the root and skipped entries too, so 39,999 entries below the root are the most that
    // pass.
    if (++items > kMaxWalkEntries) return err("Projekt ist für einen einzelnen Dateilauf zu groß");
    if (it.kind == ItemKind::Root) return Step::Enter;
    // The two checks answer in opposite senses: a true result here means the segment is refused,
    // while check_relative_project_path is true for an accepted path. A refused folder is not
    // entered and counts once, whatever it holds.
    if (check_path_segment(own_name(it.name))) {
      ++scan.excluded;
      return Step::Skip;
    }
    if (it.kind == ItemKind::Folder) return Step::Enter;
    if (it.kind != ItemKind::File) {  // links, FIFOs, sockets, devices
      ++scan.excluded;
      // Recorded only when the path could have been a project file; otherwise the entry is just
      // counted.
      if (unicode::is_valid_utf8(it.rel) && check_relative_project_path(it.rel)) scan.withheld.push_back(it.rel);
      return Step::Skip;
    }
    // A regular file that gets this far with a path that is not UTF-8 fails the whole scan instead
    // of being left out silently.
    if (!unicode::is_valid_utf8(it.rel)) return err("Nicht-UTF-8-Projektpfad");
    if (!check_relative_project_path(it.rel)) {
      ++scan.excluded;
      return Step::Skip;
    }
    if (it.size > kMaxProjectFile) {
      ++scan.excluded;
      scan.withheld.push_back(it.rel);
      return Step::Skip;
    }
    // Opened from the walk's own folder descriptor: the entry just listed,
    // not whatever a path would lead to now.
    QUILL_TRY(UniqueFd fd, open_regular_at(it.dirfd, it.name));
    QUILL_TRY(ProjectFileDigest d, bounded_read(fd.get(), 0, nullptr));
    // Adds the size that was actually hashed, not the one from the listing.
    total += d.size;
    if (total > kMaxScanBytes) return err("Projektdateien überschreiten 2 GiB pro Dateilauf");
    if (scan.files.size() >= kMaxWalkFiles) return err("Projekt enthält mehr als 10.000 Dateien");
    scan.files.push_back(ProjectFileEntry{it.rel, d.size, std::move(d.sha256)});
    return Step::Skip;
  };
  QUILL_CHECK(walk_tree(root_fd.get(), visit, "Projektordner kann nicht vollständig gelesen werden"));
  // Directory order is arbitrary; sorting by path makes scans of the same tree comparable.
  std::sort(scan.files.begin(), scan.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  sort_by_bytes(scan.withheld);
  return scan;
}

// Applies the same name and path rules as scan_project_files but opens no file: there are no
// hashes, no size limit and no record of what was skipped.
Result<std::vector<std::string>> walk_project_files(const fs::path& root) {
  QUILL_TRY(UniqueFd root_fd, open_root(root));
  std::vector<std::string> out;
  std::size_t items = 0;
  auto visit = [&](const WalkItem& it) -> Result<Step> {
    if (++items > kMaxWalkEntries) return err("Projekt enthält zu viele Einträge");
    if (it.kind == ItemKind::Root) return Step::Enter;
    if (check_path_segment(own_name(it.name))) return Step::Skip;
    if (it.kind == ItemKind::Folder) return Step::Enter;
    if (it.kind != ItemKind::File) return Step::Skip;
    if (!unicode::is_valid_utf8(it.rel)) return err("Ungültiger Dateiname");
    if (!check_relative_project_path(it.rel)) return Step::Skip;
    if (out.size() >= kMaxWalkFiles) return err("Projekt enthält mehr als 10.000 Dateien");
    out.push_back(it.rel);
    return Step::Skip;
  };
  QUILL_CHECK(walk_tree(root_fd.get(), visit, "Projektordner ist nicht vollständig lesbar"));
  sort_by_bytes(out);
  return out;
}

Result<std::string> write_project_file(const fs::path& root, std::string_view rel, std::string_view content,
                                       std::optional<std::string_view> expected_sha) {
  QUILL_TRY(fs::path resolved, resolve_project_path(root, rel));
  if (content.size() > kMaxModelText || contains_credentials(content))
    return err("Datei ist zu groß oder enthält Anmeldedaten");
  struct stat st {};
  const bool exists = ::stat(resolved.c_str(), &st) == 0;
  // The hash doubles as a claim about existence: given, the file must be there; left out, it must
  // not. This stops a caller from overwriting a file it has not read.
  if (!exists && expected_sha) return err("Die zuvor gelesene Datei fehlt");
  if (exists && !expected_sha) return err("Vor einer Änderung muss die Datei gelesen werden");
  // For a new file the writer is handed the hash of empty content as the expected state.
  const std::string hash = expected_sha ? std::string(*expected_sha) : sha256_hex(std::string_view());

  QUILL_TRY(fs::path base, check_project_folder(root));
  QUILL_TRY(UniqueFd root_fd, open_root(base));
  const auto segs = split_path_segments(rel);
  // Missing parent folders are created here, after the content and existence checks, so a write
  // refused by those leaves no empty folders behind.
  QUILL_TRY(UniqueFd parent, open_parent(root_fd.get(), segs, true));
  QUILL_TRY(auto outcome, vault::note_files::write_note_file_at(parent.get(), segs.back(), resolved, content, hash,
                                                                0600));
  if (outcome == vault::note_files::NoteWriteOutcome::Stale)
    return err("Dateikonflikt: Datei erneut lesen, Änderung wurde nicht überschrieben");
  // The hash of the new content can serve as `expected_sha` for the caller's next write.
  return sha256_hex(content);
}

}  // namespace desktop::tarnel_local
