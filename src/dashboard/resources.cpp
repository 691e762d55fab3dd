/*
 * Decides which vault files may be shown and reads them within a size limit. resolve_view_resource
 * checks the text of the path, then the file on disk, and yields a canonical path.
 * read_view_resource expects that path and checks again on the opened descriptor, since the file
 * can change between the two calls.
 */
#include "dashboard/resources.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <algorithm>

#include "base/ascii.h"
#include "base/os_error.h"
#include "vault/vault.h"

namespace desktop::dashboard {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 26> kViewAssetExtensions = {
    "htm", "html", "png", "jpg",  "jpeg", "jfif", "gif", "svg", "bmp", "ico", "tif", "tiff", "webp",
    "avif", "heic", "heif", "mp4", "m4v", "mov", "webm", "mp3", "wav", "m4a", "ogg", "aac", "flac"};

// A path ending in a dot has an empty extension and matches nothing; letter case is ignored.
bool extension_in(std::string_view view_path, std::span<const std::string_view> list) {
  std::string_view ext = view_extension(view_path);
  if (ext.empty()) return false;
  for (auto e : list)
    if (ascii_iequals(ext, e)) return true;
  return false;
}

// Components of an absolute path, empty ones (a trailing '/') dropped.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c.native());
  return out;
}

Result<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return err(last_os_error());
  return fs::path(buf);
}

// Owns the descriptor, so every early return in the read closes it. Copying is disabled because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Folders are not split off first: "dir.d/file" gives "d/file", which is in neither extension
// list.
std::string_view view_extension(std::string_view view_path) {
  auto dot = view_path.rfind('.');
  return dot == std::string_view::npos ? view_path : view_path.substr(dot + 1);
}

bool is_view_asset(std::string_view view_path) { return extension_in(view_path, kViewAssetExtensions); }

bool is_html_view(std::string_view view_path) {
  static constexpr std::array<std::string_view, 2> kHtml = {"htm", "html"};
  return extension_in(view_path, kHtml);
}

Result<fs::path> resolve_view_resource(const fs::path& root, std::string_view view_path) {
  const auto invalid = [] { return err("invalid view resource"); };
  if (view_path.empty() || view_path.front() == '/') return invalid();
  if (view_path.find('\\') != std::string_view::npos || view_path.find(':') != std::string_view::npos) return invalid();
  // Unlike a query folder, a resource path may not contain empty segments, so "a//b.png" and a
  // trailing slash are refused.
  for (std::size_t start = 0;;) {
    auto slash = view_path.find('/', start);
    std::string_view seg = view_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || vault::is_ignored_name(seg)) return invalid();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!vault::has_extension_in(view_path, vault::NOTE_EXTENSIONS) && !is_view_asset(view_path)) return invalid();

  QUILL_TRY(fs::path joined, vault::resolve_vault_path(root, view_path));
  if (vault::classify_vault_path(root, view_path) != vault::PathKind::File)
    return err("view resource is not a regular file");
  QUILL_TRY(fs::path canon_root, real_path(root));
  QUILL_TRY(fs::path canon_file, real_path(joined));
  const auto r = components(canon_root);
  const auto f = components(canon_file);
  // Whole components are compared, not characters. With the root /v/notes, the file
  // /v/notes2/a.png fails at the third component, although its text begins with the root's. The
  // file must also lie deeper than the root itself.
  bool inside = f.size() > r.size();
  for (std::size_t i = 0; inside && i < r.size(); ++i) inside = f[i] == r[i];
  struct stat st {};
  if (!inside || ::stat(canon_file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return err("view resource escapes vault");
  return canon_file;
}

Result<std::vector<std::uint8_t>> read_view_resource(const fs::path& file, const ReadHooks& hooks) {
  if (hooks.before_open) hooks.before_open();
  // Non-blocking, so a FIFO or device swapped in answers at once instead of
  // holding the reader.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return err(last_os_error());

  // On Linux this link names the file actually opened. If part of the path was replaced by a link
  // after resolution, the name differs from the expected one and the read stops.
  char link[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(proc.c_str(), link, PATH_MAX);
  // readlink adds no terminator and cuts long names silently, so a completely filled length is
  // treated as a failure.
  if (n <= 0 || n >= PATH_MAX) return err("could not validate opened view resource");
  std::string_view final_path(link, static_cast<std::size_t>(n));
  // The kernel appends this suffix to the link once the opened file's name has been removed.
  constexpr std::string_view kDeleted = " (deleted)";
  if (final_path.size() >= kDeleted.size() && final_path.substr(final_path.size() - kDeleted.size()) == kDeleted)
    return err("view resource changed during read");
  if (components(fs::path(std::string(final_path))) != components(file)) return err("view resource changed during read");

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(last_os_error());
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err("view resource too large");
  if (!S_ISREG(st.st_mode)) return err("view resource is not a regular file");
  if (::fstat(fd.get(), &st) != 0) return err(last_os_error());
  if (static_cast<std::uint64_t>(st.st_size) > MAX_VIEW_RESOURCE_BYTES) return err("view resource too large");
  if (hooks.after_size_check) hooks.after_size_check();

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  // The cap is one byte over the limit, so a file that grows after the size check is noticed:
  // reaching 10,485,761 bytes ends the loop and fails the final check.
  constexpr std::size_t kCap = MAX_VIEW_RESOURCE_BYTES + 1;
  std::uint8_t chunk[65536];
  while (bytes.size() < kCap) {
    const std::size_t want = std::min(sizeof chunk, kCap - bytes.size());
    const ssize_t got = ::read(fd.get(), chunk, want);
    if (got < 0) {
      // An interrupted read is simply repeated; the bytes gathered so far are kept.
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  if (bytes.size() > MAX_VIEW_RESOURCE_BYTES) return err("view resource too large");
  return bytes;
}

}  // namespace desktop::dashboard
