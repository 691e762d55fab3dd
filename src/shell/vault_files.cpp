/*
 * Answers requests for files in a vault: it works out the byte range asked for, turns the request
 * path into a file path, opens that file below the root and reads bytes from it. The functions
 * share no state; the descriptor from the open step is what the read step takes. The path from the
 * URL is only decoded, not checked against any root, so it has to pass through the open step,
 * which does that check. A range is worked out from the file's size, which the open step reports.
 */
#include "shell/vault_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "core/error.h"
#include "shell/bridge.h"

namespace desktop::shell {

namespace {

// Takes digits only and needs the whole text used up: empty text, a sign, "12x" or a number above
// 64 bits all give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int open_beneath(int dirfd, const std::string& rel) {
  struct open_how how {};
  // The struct starts zeroed because the kernel refuses unknown bits in it. O_NONBLOCK keeps the
  // open of a named pipe from waiting for a writer; the file type is checked later.
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

}  // namespace

RangeAnswer parse_range(std::string_view header, std::uint64_t size) {
  RangeAnswer whole{RangeKind::Whole, {0, size ? size - 1 : 0}};
  header = strip(header);
  if (header.substr(0, 6) != "bytes=") return whole;
  std::string_view spec = strip(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = strip(spec.substr(0, dash)), b = strip(spec.substr(dash + 1));
  RangeAnswer unsat{RangeKind::Unsatisfiable, {}};
  if (a.empty()) {
    // Suffix range: the last N bytes.
    auto n = parse_u64(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) return unsat;
    // With size 1000, "bytes=-200" gives 800 to 999; "bytes=-5000" is cut to 1000 bytes and gives
    // 0 to 999.
    std::uint64_t len = std::min(*n, size);
    return {RangeKind::Partial, {size - len, size - 1}};
  }
  auto start = parse_u64(a);
  if (!start) return whole;
  std::uint64_t end = size ? size - 1 : 0;
  if (!b.empty()) {
    auto e = parse_u64(b);
    // An end before the start counts as malformed, so "bytes=9-3" gets the whole file and not a
    // 416.
    if (!e || *e < *start) return whole;
    // With size 1000, "bytes=900-5000" is cut to 900 to 999, while "bytes=1000-" starts past the
    // last byte and is unsatisfiable below.
    end = std::min(*e, end);
  }
  if (*start >= size) return unsat;
  return {RangeKind::Partial, {*start, end}};
}

std::optional<std::filesystem::path> vault_file_path(std::string_view url_path) {
  // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name.
  auto q = url_path.find_first_of("?#");
  if (q != std::string_view::npos) url_path = url_path.substr(0, q);
  auto decoded = percent_decode(url_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string p = *decoded;
  // The encoded form "/%2Fhome" decodes to "//home"; one slash is dropped to leave "/home".
  if (p.size() > 1 && p[1] == '/') p.erase(0, 1);
  return std::filesystem::path(p);
}

std::variant<OpenedVaultFile, VaultFileError> open_vault_file(const std::filesystem::path& root,
                                                             const std::filesystem::path& file) {
  if (!root.is_absolute() || !file.is_absolute()) return VaultFileError::Forbidden;
  // Lexically below the root, with no "." or ".." on the way.
  auto r = root.lexically_normal();
  std::string root_s = r.string();
  while (root_s.size() > 1 && root_s.back() == '/') root_s.pop_back();
  std::string file_s = file.string();
  // The character after the root must be a slash, or /home/u/vault2/a would pass for a file below
  // /home/u/vault. The root itself is too short to pass.
  if (file_s.size() <= root_s.size() + 1 || file_s.compare(0, root_s.size(), root_s) != 0 ||
      (root_s != "/" && file_s[root_s.size()] != '/'))
    return VaultFileError::Forbidden;
  std::string rel = file_s.substr(root_s == "/" ? 1 : root_s.size() + 1);
  for (const auto& seg : std::filesystem::path(rel)) {
    if (seg == ".." || seg == ".") return VaultFileError::Forbidden;
  }

  // Links are followed only while they stay inside: resolve, compare with
  // the real root, then open the resolved path refusing any link, so a link
  // swapped in meanwhile cannot lead out.
  char* real_root = realpath(root_s.c_str(), nullptr);
  char* real_file = realpath(file_s.c_str(), nullptr);
  // Kept at once because the calls to free may change errno. It is used only when the file failed
  // to resolve.
  int resolve_errno = errno;
  std::string rr = real_root ? real_root : "", rf = real_file ? real_file : "";
  std::free(real_root);
  std::free(real_file);
  if (rr.empty()) return VaultFileError::NotFound;
  if (rf.empty()) return resolve_errno == ELOOP ? VaultFileError::Forbidden : VaultFileError::NotFound;
  bool inside = rf.size() > rr.size() && rf.compare(0, rr.size(), rr) == 0 && (rr == "/" || rf[rr.size()] == '/');
  if (!inside) return VaultFileError::Forbidden;
  std::string real_rel = rf.substr(rr == "/" ? 1 : rr.size() + 1);

  int dirfd = ::open(rr.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return VaultFileError::NotFound;
  int fd = open_beneath(dirfd, real_rel);
  // Taken when the kernel has no openat2. The path is already resolved, and O_NOFOLLOW refuses a
  // link as its last part.
  if (fd < 0 && errno == ENOSYS) fd = ::open(rf.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  // Saved before the close, which may overwrite errno.
  int saved = errno;
  ::close(dirfd);
  if (fd < 0) return saved == EXDEV || saved == ELOOP ? VaultFileError::Forbidden : VaultFileError::NotFound;
  struct stat st {};
  // Asked of the open descriptor, so type and size belong to the very file that will be read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return VaultFileError::NotFound;
  }
  return OpenedVaultFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

Result<std::vector<std::uint8_t>> read_file_range(int fd, std::uint64_t offset, std::uint64_t len) {
  std::vector<std::uint8_t> out(len);
  std::uint64_t got = 0;
  while (got < len) {
    // pread leaves the descriptor's own position alone and may return less than asked, hence the
    // loop; zero means end of file and ends it.
    ssize_t n = pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  // Drops the unread tail when the file ended before `len` bytes.
  out.resize(got);
  return out;
}

}  // namespace desktop::shell
