#include "tarnel_local/sync_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/pool.h"
#include "base/uuid.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {
namespace {

using platform::UniqueFd;

constexpr std::size_t kChunk = 65'536;
constexpr std::string_view kPathChanged = "Project folder path changed during sync";
constexpr std::string_view kNotVerified = "Could not verify a local project file";
constexpr std::string_view kTrashFailed = "Could not move the local project file to recoverable trash";
constexpr std::string_view kCopyFailedVerification = "The recoverable project copy failed verification";
constexpr std::string_view kCancelled = "Sync was cancelled";

// ---------------------------------------------------------------- scanner

struct TokenFamily {
  std::string_view prefix;
  std::size_t min_run;
  std::string_view extra;  // allowed in the run besides letters and digits
};

// OpenRouter, OpenAI project, Slack user, Slack bot, GitHub classic and
// fine-grained personal access tokens.
constexpr std::array<TokenFamily, 6> kFamilies = {{
    {"sk-or-v1-", 24, "_-"},
    {"sk-proj-", 24, "_-"},
    {"xoxp-", 24, "-"},
    {"xoxb-", 24, "-"},
    {"ghp_", 30, ""},
    {"github_pat_", 30, "_"},
}};

// PKCS #8, OpenSSH, PKCS #1 RSA, EC, DSA, encrypted PKCS #8, OpenPGP.
constexpr std::array<std::string_view, 7> kKeyLines = {
    "-----BEGIN PRIVATE KEY-----",
    "-----BEGIN OPENSSH PRIVATE KEY-----",
    "-----BEGIN RSA PRIVATE KEY-----",
    "-----BEGIN EC PRIVATE KEY-----",
    "-----BEGIN DSA PRIVATE KEY-----",
    "-----BEGIN ENCRYPTED PRIVATE KEY-----",
    "-----BEGIN PGP PRIVATE KEY BLOCK-----",
};

bool run_char(unsigned char c, std::string_view extra) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (c != 0 && extra.find(static_cast<char>(c)) != std::string_view::npos);
}

std::size_t token_run(std::string_view w, std::size_t at, const TokenFamily& f) {
  std::size_t run = 0;
  for (std::size_t i = at + f.prefix.size(); i < w.size() && run < f.min_run; ++i) {
    if (!run_char(static_cast<unsigned char>(w[i]), f.extra)) break;
    ++run;
  }
  return run;
}

std::uint32_t first_four(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether a family's token starts anywhere in `w`. One pass: bytes that
// begin no prefix are skipped by table, the rest compared four bytes at a
// time (every prefix is at least four long) before a full comparison.
bool has_token(std::string_view w) {
  static const auto starts = [] {
    std::array<bool, 256> t{};
    for (const auto& f : kFamilies) t[static_cast<unsigned char>(f.prefix.front())] = true;
    return t;
  }();
  static const auto heads = [] {
    std::array<std::uint32_t, kFamilies.size()> h{};
    for (std::size_t i = 0; i < kFamilies.size(); ++i) h[i] = first_four(kFamilies[i].prefix.data());
    return h;
  }();
  if (w.size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(w.data());
  const std::size_t last = w.size() - 4;
  for (std::size_t at = 0; at <= last; ++at) {
    if (!starts[p[at]]) continue;
    const std::uint32_t v = first_four(w.data() + at);
    for (std::size_t i = 0; i < kFamilies.size(); ++i) {
      if (v != heads[i]) continue;
      const auto& f = kFamilies[i];
      if (w.substr(at).starts_with(f.prefix) && token_run(w, at, f) >= f.min_run) return true;
    }
  }
  return false;
}

bool is_key_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (auto k : kKeyLines)
    if (line == k) return true;
  return false;
}

// ---------------------------------------------------------------- seams

struct Seams {
  std::mutex mu;
  std::function<void(std::string_view)> step;
  std::function<platform::TrashAttempt(const fs::path&)> trash;
  bool links_refused = false;
};
Seams& seams() {
  static Seams s;
  return s;
}

void step(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(seams().mu);
    hook = seams().step;
  }
  if (hook) hook(name);
}

platform::TrashAttempt trash(const fs::path& p) {
  std::function<platform::TrashAttempt(const fs::path&)> t;
  {
    std::lock_guard lock(seams().mu);
    t = seams().trash;
  }
  return t ? t(p) : platform::try_move_to_recycle_bin(p);
}

// ---------------------------------------------------------------- walking

UniqueFd open_dir_at(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<UniqueFd> open_root(const fs::path& canon) {
  UniqueFd fd(::open(canon.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return err(last_os_error());
  return fd;
}

// Where the descriptor's folder is now, as the kernel names it.
std::optional<fs::path> fd_path(int fd) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

// The parent folders of `segs` below `root_fd`, created when missing.
Result<UniqueFd> walk_creating(int root_fd, const fs::path& canon, const std::vector<std::string_view>& segs) {
  UniqueFd cur(::dup(root_fd));
  if (!cur.valid()) return err(last_os_error());
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    const std::string seg(segs[i]);
    struct stat st {};
    if (::fstatat(cur.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return err("Could not create a project folder");
      if (::mkdirat(cur.get(), seg.c_str(), 0777) != 0 && errno != EEXIST) return err(last_os_error());
    } else if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      return err(std::string(kPathChanged));
    }
    UniqueFd next = open_dir_at(cur.get(), seg.c_str());
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) return err(std::string(kPathChanged));
      return err("Could not create a project folder");
    }
    auto where = fd_path(next.get());
    if (!where || !path_inside(*where, canon)) return err("Project folder path escaped its root");
    cur = std::move(next);
  }
  return cur;
}

// The existing parent folders; nothing when one is missing.
Result<std::optional<UniqueFd>> walk_existing(int root_fd, const std::vector<std::string_view>& segs) {
  UniqueFd cur(::dup(root_fd));
  if (!cur.valid()) return err(last_os_error());
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    UniqueFd next = open_dir_at(cur.get(), std::string(segs[i]).c_str());
    if (!next.valid()) {
      if (errno == ENOENT) return std::optional<UniqueFd>();
      if (errno == ELOOP || errno == ENOTDIR) return err("Linked project paths are excluded");
      return err(std::string(kNotVerified));
    }
    cur = std::move(next);
  }
  return std::optional<UniqueFd>(std::move(cur));
}

// The folder at `folder` is still the one the descriptor holds.
Status same_folder(int dirfd, const fs::path& folder) {
  struct stat a {}, b {};
  if (::fstat(dirfd, &a) != 0 || ::lstat(folder.c_str(), &b) != 0 || S_ISLNK(b.st_mode) || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino)
    return err(std::string(kPathChanged));
  return ok_status();
}

// 0 when `to` now names the file; `renamed` tells whether `from` is gone.
// Both never replace an existing entry.
int place_no_replace(int fromdir, const char* from, int todir, const char* to, bool* renamed) {
  *renamed = false;
  bool refused;
  {
    std::lock_guard lock(seams().mu);
    refused = seams().links_refused;
  }
  if (!refused && ::linkat(fromdir, from, todir, to, 0) == 0) return 0;
  const int e = refused ? EPERM : errno;
  if (e != EPERM && e != EOPNOTSUPP) return e;
  if (::renameat2(fromdir, from, todir, to, RENAME_NOREPLACE) != 0) return errno;
  *renamed = true;
  return 0;
}

// Removes a name of ours when the scope ends, unless kept.
struct NameGuard {
  int dir;
  std::string name;
  bool keep = false;
  ~NameGuard() {
    if (!keep) ::unlinkat(dir, name.c_str(), 0);
  }
};

// ---------------------------------------------------------------- files

struct Copied {
  std::uint64_t bytes = 0;
  std::string sha256;
};

enum class CopyFault { None, Read, Write, TooLarge, Flush };

// Streams `in` into `out` in chunks while hashing, up to the size limit;
// `after_chunk` runs once after the first chunk is written.
CopyFault copy_hashing(int in, int out, Copied& got, int& error, const std::function<void()>& after_chunk = {}) {
  std::vector<char> buf(kChunk);
  Sha256 h;
  bool first = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return CopyFault::Read;
    }
    if (n == 0) break;
    got.bytes += static_cast<std::uint64_t>(n);
    if (got.bytes > kMaxProjectFile) return CopyFault::TooLarge;
    h.update(buf.data(), static_cast<std::size_t>(n));
    if (platform::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), nullptr).kind !=
        platform::IoResult::Kind::Done) {
      error = errno ? errno : EIO;
      return CopyFault::Write;
    }
    if (first && after_chunk) after_chunk();
    first = false;
  }
  if (::fsync(out) != 0) {
    error = errno;
    return CopyFault::Flush;
  }
  got.sha256 = h.hex();
  return CopyFault::None;
}

Result<LocalFileMeasure> measure_at(int dirfd, const char* name) {
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return err("Local project file is not supported");
    return err(std::string(kNotVerified));
  }
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return err(last_os_error());
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) > kMaxProjectFile)
    return err("Local project file is not supported");
  std::vector<char> buf(kChunk);
  Sha256 h;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxProjectFile) return err("Local project file grew beyond 100 MiB");
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return err(last_os_error());
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (total != size || static_cast<std::uint64_t>(after.st_size) != size)
    return err("Local project file changed during verification");
  return LocalFileMeasure{size, h.hex()};
}

std::string short_error(int e) {
  return ascii_lower(std::strerror(e));
}

std::string staging_name() { return uuid_v4() + ".tmp"; }

PrivateTrashOutcome changed() { return {}; }

}  // namespace

// ---------------------------------------------------------------- scanner

bool SecretScanner::scan(std::string_view chunk) {
  // Tokens starting in the carried tail: the tail plus enough of the chunk
  // for the longest prefix and run. Then tokens starting in the chunk.
  if (!tail_.empty()) {
    std::string joint = tail_;
    joint.append(chunk.substr(0, kWindow));
    if (has_token(joint)) return true;
  }
  if (has_token(chunk)) return true;
  if (chunk.size() >= kWindow) {
    tail_.assign(chunk.substr(chunk.size() - kWindow));
  } else {
    tail_.append(chunk);
    if (tail_.size() > kWindow) tail_.erase(0, tail_.size() - kWindow);
  }
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) : chunk.size();
    if (!line_overflow_) {
      const std::size_t n = end - pos;
      if (line_.size() + n > kWindow) {
        line_overflow_ = true;
      } else {
        line_.append(chunk.data() + pos, n);
      }
    }
    if (!nl) break;
    if (!line_overflow_ && is_key_line(line_)) return true;
    line_.clear();
    line_overflow_ = false;
    pos = end + 1;
  }
  return false;
}

bool SecretScanner::finish() const { return !line_overflow_ && is_key_line(line_); }

bool scan_outgoing_secrets(SecretScanner& scanner, std::string_view chunk) { return scanner.scan(chunk); }
bool finish_secret_scan(const SecretScanner& scanner) { return scanner.finish(); }

// ---------------------------------------------------------------- places

Status check_binding_unchanged(const Binding& start) {
  QUILL_TRY(Binding now, load_binding(start.project_id));
  if (now.root != start.root || now.generation != start.generation)
    return err("The local project binding changed during sync");
  QUILL_TRY(fs::path root, resolve_sync_root(now.root));
  (void)root;
  return ok_status();
}

Result<PlacedPath> prepare_project_target(const fs::path& root, std::string_view rel) {
  QUILL_CHECK(check_sync_path(rel));
  QUILL_TRY(fs::path canon, resolve_sync_root(root));
  QUILL_TRY(UniqueFd root_fd, open_root(canon));
  const auto segs = split_path_segments(rel);
  QUILL_TRY(UniqueFd dir, walk_creating(root_fd.get(), canon, segs));
  fs::path path = canon;
  for (auto s : segs) path /= s;
  return PlacedPath{std::move(path), std::move(dir), std::string(segs.back())};
}

Result<PlacedPath> sibling_staging_path(const fs::path& root, std::string_view rel) {
  QUILL_TRY(PlacedPath p, prepare_project_target(root, rel));
  p.name = ".tarnel-sync-" + staging_name();
  p.path.replace_filename(p.name);
  p.mode = 0666;
  return p;
}

Result<UniqueFd> ensure_private_dir(int parent_fd, std::string_view name) {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(parent_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return err("Sync staging path is unsafe");
  } else if (errno != ENOENT) {
    return err("Could not create sync staging directory");
  }
  auto fd = open_private_folder(parent_fd, name);
  if (!fd.ok() && ::fstatat(parent_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)))
    return err("Sync staging path is unsafe");
  return fd;
}

Result<PlacedPath> private_staging_path() {
  QUILL_TRY(UniqueFd meta, open_metadata_root());
  QUILL_TRY(fs::path meta_path, local_metadata_root());
  QUILL_TRY(UniqueFd dir, ensure_private_dir(meta.get(), "sync-staging"));
  std::string name = staging_name();
  return PlacedPath{meta_path / "sync-staging" / name, std::move(dir), std::move(name)};
}

Result<UniqueFd> create_staging_file(const PlacedPath& at) {
  UniqueFd fd(::openat(at.dir.get(), at.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, at.mode));
  if (!fd.valid()) return err("Could not create a sync staging file");
  return fd;
}

Result<PlacedPath> recoverable_copy_path(std::string_view project_id, std::string_view rel) {
  if (!is_uuid_text(project_id)) return err("Ungültige Projekt-ID");
  QUILL_CHECK(check_sync_path(rel));
  QUILL_TRY(UniqueFd meta, open_metadata_root());
  QUILL_TRY(fs::path path, local_metadata_root());
  const std::string copy_id = uuid_v4();
  std::vector<std::string_view> folders = {"recoverable-trash", project_id, copy_id};
  const auto segs = split_path_segments(rel);
  folders.insert(folders.end(), segs.begin(), segs.end() - 1);
  UniqueFd cur = std::move(meta);
  for (auto f : folders) {
    QUILL_TRY(UniqueFd next, ensure_private_dir(cur.get(), f));
    cur = std::move(next);
    path /= f;
  }
  path /= segs.back();
  return PlacedPath{std::move(path), std::move(cur), std::string(segs.back())};
}

Result<LocalFileMeasure> measure_local_file(const fs::path& path) {
  return measure_at(AT_FDCWD, path.c_str());
}

// ---------------------------------------------------------------- trash

Result<PrivateTrashOutcome> move_local_to_recoverable_trash(const Binding& start, std::string_view project_id,
                                                           const fs::path& root, std::string_view rel,
                                                           std::string_view expected_sha,
                                                           std::optional<SwapIn> swap_in) {
  QUILL_TRY(fs::path full, resolve_project_path(root, rel));
  QUILL_TRY(fs::path canon, check_project_folder(root));
  QUILL_TRY(UniqueFd root_fd, open_root(canon));
  const auto segs = split_path_segments(rel);
  const std::string name(segs.back());
  QUILL_TRY(std::optional<UniqueFd> parent, walk_existing(root_fd.get(), segs));
  if (!parent) return changed();
  const int dir = parent->get();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return changed();
    return err(std::string(kNotVerified));
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return changed();
  QUILL_TRY(LocalFileMeasure measure, measure_at(dir, name.c_str()));
  if (measure.sha256 != expected_sha) return changed();

  QUILL_TRY(PlacedPath copy, recoverable_copy_path(project_id, rel));
  QUILL_TRY(UniqueFd in, open_project_file(root, rel));
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) return err(last_os_error());
  QUILL_TRY(UniqueFd out, create_staging_file(copy));
  NameGuard copy_name{copy.dir.get(), copy.name};
  Copied got;
  int error = 0;
  switch (copy_hashing(in.get(), out.get(), got, error, [] { step("trash-copying"); })) {
    case CopyFault::None: break;
    case CopyFault::TooLarge: return err("Local project file exceeds 100 MiB");
    default: return err(os_error_text(error));
  }
  out.reset();
  if (got.bytes != static_cast<std::uint64_t>(opened.st_size) || got.sha256 != expected_sha) return changed();
  QUILL_TRY(LocalFileMeasure back, measure_at(copy.dir.get(), copy.name.c_str()));
  if (back.sha256 != expected_sha) return changed();
  auto second = read_project_file_bounded(root, rel);
  if (!second.ok() || second->sha256 != expected_sha) return changed();
  copy_name.keep = true;  // from here on the copy stays, whatever happens
  QUILL_CHECK(check_binding_unchanged(start));
  auto third = read_project_file_bounded(root, rel);
  if (!third.ok() || third->sha256 != expected_sha) {
    copy_name.keep = false;
    return changed();
  }

  step("before-trash");
  // GIO moves by path: the folder on the way must still be the one walked.
  if (!resolve_project_path(root, rel).ok() || !same_folder(dir, full.parent_path()).ok())
    return err(std::string(kPathChanged));
  // With a replacement beside the file, exchange the two first: a run killed
  // from here on finds the new version at its path (and the old one in a
  // dot-named temporary and in the recoverable trash), never an empty path
  // that would read as a local deletion.
  std::string gone = name;
  bool swapped = false;
  if (swap_in) {
    // The exchange is the install itself: the binding must still hold.
    QUILL_CHECK(check_binding_unchanged(start));
    if (::renameat2(dir, swap_in->name.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
      swapped = true;
      gone = swap_in->name;
      step("install-swapped");
      auto old = measure_at(dir, gone.c_str());
      if (!old.ok() || old->sha256 != expected_sha) {
        // Edited in the instant before the exchange: put it back untouched.
        ::renameat2(dir, swap_in->name.c_str(), dir, name.c_str(), RENAME_EXCHANGE);
        return changed();
      }
    } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return err(std::string(kTrashFailed));
    }
  }
  bool kept = false;
  platform::TrashAttempt t = trash(full.parent_path() / gone);
  if (t.kind == platform::TrashAttempt::Kind::NotSupported) {
    // No Trash on this filesystem: the verified copy is the recoverable version.
    if (::unlinkat(dir, gone.c_str(), 0) != 0) return err(std::string(kTrashFailed));
    kept = true;
  } else if (t.kind != platform::TrashAttempt::Kind::Moved) {
    return err(std::string(kTrashFailed));
  }
  if (::fstatat(dir, gone.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return changed();
  if (errno != ENOENT) return err("Could not verify recoverable local removal");
  PrivateTrashOutcome moved{PrivateTrashOutcome::Kind::Moved, copy.path, kept};
  moved.swapped_in = swapped;
  return moved;
}

Result<PrivateTrashOutcome> move_to_private_trash(const Binding& start, std::string_view project_id,
                                                  const fs::path& root, std::string_view rel,
                                                  std::string_view expected_sha, std::optional<SwapIn> swap_in) {
  auto done = std::make_shared<std::promise<Result<PrivateTrashOutcome>>>();
  auto result = done->get_future();
  blocking_pool().spawn([done, start, id = std::string(project_id), root, r = std::string(rel),
                         sha = std::string(expected_sha), swap_in = std::move(swap_in)] {
    try {
      done->set_value(move_local_to_recoverable_trash(start, id, root, r, sha, swap_in));
    } catch (...) {
      done->set_value(err("Private trash operation failed"));
    }
  });
  return result.get();
}

Result<bool> restore_recoverable_copy(const fs::path& root, std::string_view rel, const fs::path& copy,
                                      std::string_view expected_sha) {
  QUILL_TRY(PlacedPath target, prepare_project_target(root, rel));
  struct stat st {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (errno != ENOENT) return err("Could not restore the previous project file");
  auto measure = measure_local_file(copy);
  if (!measure.ok() || measure->sha256 != expected_sha) return err(std::string(kCopyFailedVerification));

  UniqueFd in(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return err("Could not read the recoverable project copy");
  const int dir = target.dir.get();
  PlacedPath staged{target.path, UniqueFd(::dup(dir)), ".tarnel-sync-" + staging_name(), 0666};
  QUILL_TRY(UniqueFd out, create_staging_file(staged));
  NameGuard staged_name{dir, staged.name};
  Copied got;
  int error = 0;
  switch (copy_hashing(in.get(), out.get(), got, error)) {
    case CopyFault::None: break;
    case CopyFault::TooLarge: return err("The recoverable project copy is too large");
    case CopyFault::Flush: return err("Could not finish staging the previous project file");
    case CopyFault::Read: return err("Could not read the recoverable project copy");
    case CopyFault::Write: return err("Could not stage the previous project file");
  }
  if (got.bytes != measure->size || got.sha256 != measure->sha256) return err(std::string(kCopyFailedVerification));

  QUILL_TRY(fs::path again, resolve_project_path(root, rel));
  step("restore-before-link");
  QUILL_CHECK(same_folder(dir, again.parent_path()));
  bool renamed = false;
  if (place_no_replace(dir, staged.name.c_str(), dir, target.name.c_str(), &renamed) != 0) return false;
  staged_name.keep = renamed;
  return true;
}

void discard_recoverable_copy(std::string_view project_id, const fs::path& copy) {
  if (!is_uuid_text(project_id)) return;
  auto meta_path = local_metadata_root();
  if (!meta_path.ok()) return;
  const fs::path project_trash = *meta_path / "recoverable-trash" / std::string(project_id);
  if (!path_inside(copy, project_trash)) return;
  std::vector<std::string> below;
  auto c = copy.begin();
  for (auto p = project_trash.begin(); p != project_trash.end(); ++p)
    if (!p->empty()) ++c;
  for (; c != copy.end(); ++c) {
    if (c->empty() || *c == "." || *c == "..") return;
    below.push_back(c->native());
  }
  if (below.empty()) return;

  auto meta = open_metadata_root();
  if (!meta.ok()) return;
  // Folder descriptors from the project's trash folder down to the copy's.
  std::vector<UniqueFd> dirs;
  UniqueFd trash_dir = open_dir_at(meta->get(), "recoverable-trash");
  if (!trash_dir.valid()) return;
  dirs.push_back(open_dir_at(trash_dir.get(), std::string(project_id).c_str()));
  if (!dirs.back().valid()) return;
  for (std::size_t i = 0; i + 1 < below.size(); ++i) {
    UniqueFd next = open_dir_at(dirs.back().get(), below[i].c_str());
    if (!next.valid()) return;
    dirs.push_back(std::move(next));
  }
  ::unlinkat(dirs.back().get(), below.back().c_str(), 0);
  // Empty folders go, bottom up; the project's own trash folder stays.
  for (std::size_t i = dirs.size() - 1; i >= 1; --i)
    if (::unlinkat(dirs[i - 1].get(), below[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
}

// ---------------------------------------------------------------- verify, stage, install

Result<std::optional<ProjectFileDigest>> verify_local_file(const fs::path& root, std::string_view rel) {
  using Local = std::optional<ProjectFileDigest>;
  QUILL_TRY(fs::path full, resolve_project_path(root, rel));
  (void)full;
  QUILL_TRY(fs::path canon, check_project_folder(root));
  QUILL_TRY(UniqueFd root_fd, open_root(canon));
  const auto segs = split_path_segments(rel);
  QUILL_TRY(std::optional<UniqueFd> parent, walk_existing(root_fd.get(), segs));
  if (!parent) return Local();
  struct stat st {};
  if (::fstatat(parent->get(), std::string(segs.back()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Local();
    return err(std::string(kNotVerified));
  }
  if (S_ISLNK(st.st_mode)) return err("Linked project paths are excluded");
  if (S_ISDIR(st.st_mode)) return err("Project path is not a regular file");
  QUILL_TRY(ProjectFileDigest d, read_project_file_bounded(root, rel));
  return Local(std::move(d));
}

Result<StageOutcome> stage_project_file(const fs::path& root, std::string_view rel, std::string_view planned_sha,
                                        const std::atomic<bool>& cancelled) {
  const StageOutcome local_changed{StageOutcome::Kind::LocalChanged, {}};
  if (cancelled.load()) return err(std::string(kCancelled));
  QUILL_TRY(std::optional<ProjectFileDigest> now, verify_local_file(root, rel));
  if (!now || now->sha256 != planned_sha) return local_changed;
  QUILL_TRY(UniqueFd in, open_project_file(root, rel));
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) return err(last_os_error());
  const auto expected = static_cast<std::uint64_t>(opened.st_size);
  if (expected > kMaxProjectFile) return err("Project file exceeds 100 MiB");
  QUILL_TRY(PlacedPath at, private_staging_path());
  QUILL_TRY(UniqueFd out, create_staging_file(at));
  NameGuard staged_name{at.dir.get(), at.name};

  std::vector<char> buf(kChunk);
  Sha256 h;
  SecretScanner scanner;
  std::uint64_t count = 0;
  for (;;) {
    if (cancelled.load()) return err(std::string(kCancelled));
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("Could not read a project file for sync");
    }
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    if (count > kMaxProjectFile) return err("Project file grew beyond 100 MiB");
    const std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
    h.update(bytes);
    const bool hit = scanner.scan(bytes);
    if (cancelled.load()) return err(std::string(kCancelled));
    if (platform::write_all(out.get(), bytes, nullptr).kind != platform::IoResult::Kind::Done)
      return err("Could not stage a project file for sync");
    if (hit) return StageOutcome{StageOutcome::Kind::SecretFound, {}};
    step("stage-copying");
  }
  if (scanner.finish()) return StageOutcome{StageOutcome::Kind::SecretFound, {}};
  if (cancelled.load()) return err(std::string(kCancelled));
  if (::fsync(out.get()) != 0) return err("Could not finish a sync staging file");
  struct stat staged {};
  if (::fstat(out.get(), &staged) != 0) return err("Could not verify a project file");
  if (count != expected || static_cast<std::uint64_t>(staged.st_size) != expected) return local_changed;
  std::string sha = h.hex();
  if (sha != planned_sha) return local_changed;
  staged_name.keep = true;
  return StageOutcome{StageOutcome::Kind::Staged, StagedFile{at.path, count, std::move(sha)}};
}

Result<bool> install_synced_file(const Binding& start, std::string_view project_id, const fs::path& root,
                                 std::string_view rel, const fs::path& temp,
                                 std::optional<std::string_view> expected_sha) {
  QUILL_TRY(PlacedPath target, prepare_project_target(root, rel));
  QUILL_TRY(std::optional<ProjectFileDigest> local, verify_local_file(root, rel));
  if (!expected_sha) {
    if (local) return false;
  } else if (!local || local->sha256 != *expected_sha) {
    return false;
  }
  // The download lies beside its target; reach it through the same folder.
  const bool beside = temp.parent_path() == target.path.parent_path();
  std::optional<PrivateTrashOutcome> parked;
  if (local) {
    std::optional<SwapIn> swap;
    if (beside) swap = SwapIn{temp.filename().native()};
    QUILL_TRY(PrivateTrashOutcome moved, move_to_private_trash(start, project_id, root, rel, *expected_sha, swap));
    if (moved.kind != PrivateTrashOutcome::Kind::Moved) return false;
    if (moved.swapped_in) {
      if (!moved.copy_kept) discard_recoverable_copy(project_id, moved.copy);
      return true;
    }
    parked = std::move(moved);
  }
  QUILL_CHECK(check_binding_unchanged(start));

  step("install-before-link");
  const int dir = target.dir.get();
  QUILL_CHECK(same_folder(dir, target.path.parent_path()));
  const int from_dir = beside ? dir : AT_FDCWD;
  const std::string from = beside ? temp.filename().native() : temp.native();
  bool renamed = false;
  if (place_no_replace(from_dir, from.c_str(), dir, target.name.c_str(), &renamed) != 0) {
    if (parked) {
      QUILL_TRY(bool back, restore_recoverable_copy(root, rel, parked->copy, *expected_sha));
      if (back) discard_recoverable_copy(project_id, parked->copy);
    }
    return false;
  }
  if (!renamed && ::unlinkat(from_dir, from.c_str(), 0) != 0)
    return err("Could not finish local sync install (" + short_error(errno) + ").");
  if (parked && !parked->copy_kept) discard_recoverable_copy(project_id, parked->copy);
  QUILL_TRY(fs::path placed, resolve_project_path(root, rel));
  (void)placed;
  return true;
}

// ---------------------------------------------------------------- seams

#if defined(QUILL_TEST_HOOKS_BUILT)
void set_storage_step_hook_for_tests(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(seams().mu);
  seams().step = std::move(hook);
}

void set_trash_for_tests(std::function<platform::TrashAttempt(const fs::path&)> t) {
  std::lock_guard lock(seams().mu);
  seams().trash = std::move(t);
}

void set_hard_links_refused_for_tests(bool refused) {
  std::lock_guard lock(seams().mu);
  seams().links_refused = refused;
}
#endif

}  // namespace desktop::tarnel_local
