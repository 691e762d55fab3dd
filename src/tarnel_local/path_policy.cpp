/*
 * Decides by name and by location which project folders and relative paths may be used, and
 * screens text for credentials. A relative path is split at its slashes and each segment passes
 * one name check; the sync check runs that first and can only refuse more, and the normalizer then
 * respells what passed. Folders are compared in canonical form with the home and application
 * folders, and paths are resolved below them entry by entry. Mind the two conventions:
 * check_path_segment returns true for a refused name, while the Status functions return success
 * for an admitted path.
 */
#include "tarnel_local/path_policy.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "platform/known_folders.h"

namespace desktop::tarnel_local {
namespace {

// Compared with the whole lower-cased name: "Build" is excluded, "build-tools" is not. Entries
// must therefore be lower case.
constexpr std::array<std::string_view, 24> kExcludedNames = {
    "out",          "bin",       "obj",        "build",       "dist",          "target",
    "coverage",     "node_modules", "vendor",  "venv",        "pods",          "carthage",
    "bower_components", "site-packages", "__pycache__", "keys", "secret",   "secrets",
    "tokens",       "password",  "passwords",  "credential",  "credentials",   "api-keys"};

// Keep the array size equal to the number of entries. A spare slot would be an empty view, and
// ends_with finds an empty suffix on every name, so every name would be excluded.
constexpr std::array<std::string_view, 12> kKeyExtensions = {".pem", ".key", ".p12",      ".pfx",  ".p7b", ".p7c",
                                                             ".jks", ".keystore", ".kdbx", ".asc", ".gpg", ".pgp"};

constexpr std::array<std::string_view, 37> kSyncExcludedNames = {
    "node_modules", "vendor", "bower_components", "pods",    "carthage", "site-packages", "__pycache__", "venv",
    "target",       "dist",   "build",            "coverage", "out",     "bin",           "obj",         ".git",
    ".svn",         ".hg",    ".next",            ".nuxt",   ".gradle",  ".m2",           ".cargo",      ".npm",
    ".yarn",        ".pnpm-store", ".pytest_cache", ".tox",  "secret",   "secrets",       "credential",  "credentials",
    "password",     "passwords", "tokens",        "api-keys", "keys"};

struct Patterns {
  // The device word must be the whole name or be followed by a space or dot: "con" and "con.txt"
  // match, "config" does not.
  RE2 device{"(?i)^(?:con|prn|aux|nul|com[1-9¹²³]|lpt[1-9¹²³])(?:[ .].*)?$"};
  RE2 source{
      "(?i)^access-token\\.(?:c|cc|cpp|cxx|h|hh|hpp|hxx|cs|go|java|js|jsx|kt|m|mm|php|py|rb|rs|scala|sh|sql|swift|ts|"
      "tsx|vue)$"};
  // The word must stand between non-alphanumeric characters or the ends of the name:
  // "my-token.txt" matches, "tokenizer.ts" and "monkey.png" do not. A new word here also needs a
  // stem in may_hold_secret_word, or ASCII names never reach this pattern.
  RE2 secret{
      "(?i)(?:^|[^a-z0-9])(?:secrets?|credentials?|passwords?|passwds?|tokens?|api[-_]?keys?|private[-_]?keys?|key)(?:$|"
      "[^a-z0-9])"};
  RE2 sync_secret{
      "(?i)(?:^|[^a-z0-9])(?:secrets?|credentials?|passwords?|passwds?|tokens?|key|api[-_]?keys?|private[-_]?keys?)(?:$|"
      "[^a-z0-9])"};
  RE2 placeholder{
      "(?i)^(?:<[^>]+>|\\$\\{[^}]+\\}|(?:your|replace|insert|enter|change)[_-]?(?:api[_-]?key|access[_-]?token|refresh[_-]?"
      "token|client[_-]?secret|token|password|passwd|secret|value)(?:[_-]?(?:here|value))?|change[_-]?me|placeholder|"
      "example|dummy|redacted|x{8,}|0{8,})$"};
  // Case matters here, unlike in the neighbouring patterns, and the minimum lengths let a bare
  // prefix in prose pass.
  RE2 credential{
      "sk-[A-Za-z0-9_-]{24,}|xox[bp]-[A-Za-z0-9-]{24,}|ghp_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,}|"
      "-----BEGIN (?:OPENSSH |RSA |EC |DSA |ENCRYPTED )?PRIVATE KEY-----"};
  // Matches one assignment at the start of a line. Exactly one of the three groups takes part:
  // double-quoted, single-quoted or bare value, the last ending at a blank or "#".
  RE2 assignment{
      "(?im)^[\\t ]*(?:export[\\t ]+)?[A-Za-z0-9_]*"
      "(?:API[_-]?KEY|ACCESS[_-]?(?:KEY|TOKEN)|REFRESH[_-]?TOKEN|CLIENT[_-]?SECRET|PASSWORD|PASSWD|SECRET(?:[_-]?ACCESS[_-]?"
      "KEY)?)"
      "[A-Za-z0-9_]*[\\t ]*[:=][\\t ]*"
      "(?:\"([^\"\\r\\n]*)\"|'([^'\\r\\n]*)'|([^\\t #\\r\\n]+))"};
};

const Patterns& patterns() {
  static const Patterns p;  // compiled once; a bad pattern is a build fault
  return p;
}

bool ascii_only(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_reserved_char(char32_t c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  for (auto e : list)
    if (e == s) return true;
  return false;
}

// Cheap screen before the secret pattern: an ASCII name without any of the
// words cannot match it.
bool may_hold_secret_word(std::string_view lower, bool ascii) {
  // Case-insensitive matching also folds some non-ASCII letters, such as the Kelvin sign to "k",
  // which this byte search would miss. Such names go straight to the pattern.
  if (!ascii) return true;
  for (std::string_view w : {"secret", "credential", "passw", "token", "key"})
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

std::optional<fs::path> real_path(const fs::path& p) {
  // Most of the home's special folders do not exist: one lstat says so
  // without resolving every component first.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

std::optional<fs::path> home_folder() {
  // The first variable that is set and not empty wins.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
  }
  return std::nullopt;
}

// The XDG homes (environment, else their defaults) and the application's
// known folders: the app's own settings and metadata live there.
std::vector<fs::path> xdg_private_folders(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  const std::pair<const char*, const char*> homes[] = {{"XDG_CONFIG_HOME", ".config"},
                                                       {"XDG_DATA_HOME", ".local/share"},
                                                       {"XDG_STATE_HOME", ".local/state"},
                                                       {"XDG_CACHE_HOME", ".cache"}};
  for (auto [var, fallback] : homes) {
    const char* v = std::getenv(var);
    // A relative value counts as unset: XDG_CONFIG_HOME=conf gives .config below the home, or no
    // entry when there is no home.
    if (v && *v == '/')
      out.emplace_back(v);
    else if (home)
      out.push_back(*home / fallback);
  }
  const auto& known = platform::known_folders();
  for (const auto& f : {known.roaming, known.local, known.cache})
    if (f) out.push_back(*f);
  return out;
}

}  // namespace

bool check_path_segment(std::string_view name) {
  if (name.empty() || name.size() > 255) return true;
  // The leading dot rule also covers "." and "..", which the path functions rely on to keep a path
  // from stepping up.
  if (name.front() == '.' || name.back() == ' ' || name.back() == '.') return true;
  const bool ascii = ascii_only(name);
  std::string owned;
  std::string_view text = name;
  // The loop and patterns below need valid UTF-8. From here `text` may view `owned`, so `owned`
  // must stay alive and unchanged.
  if (!ascii && !unicode::is_valid_utf8(name)) {
    owned = unicode::lossy_utf8(name);
    text = owned;
  }
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = unicode::next_code_point(text, i);
    if (c < 32 || (c >= 127 && c <= 159) || is_reserved_char(c)) return true;
  }
  const auto& p = patterns();
  // Device names start with one of these letters; nothing else folds to them.
  switch (text.front() | 0x20) {
    case 'c': case 'p': case 'a': case 'n': case 'l':
      if (RE2::PartialMatch(text, p.device)) return true;
      break;
    default: break;
  }
  const std::string lower = ascii ? ascii_lower(text) : unicode::to_lower(text);
  if (one_of(lower, kExcludedNames)) return true;
  for (auto ext : kKeyExtensions)
    if (ends_with(lower, ext)) return true;
  if (!may_hold_secret_word(lower, ascii)) return false;
  if (RE2::PartialMatch(text, p.source)) return true;
  return RE2::PartialMatch(text, p.secret);
}

// Whole components are compared, so "/a/bc" is not inside "/a/b". Nothing is resolved here:
// callers pass canonical paths where links matter.
bool path_inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto q = base.begin(); q != base.end(); ++q) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
    ++p;
  }
  return true;
}

Result<fs::path> check_project_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return err(last_os_error());
  // lstat sees the link itself, so a linked project folder is refused, while links among its
  // parents are resolved by real_path below.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return err("Projektordner ist kein gewöhnlicher Ordner");
  auto canon = real_path(folder);
  if (!canon) return err(last_os_error());
  if (*canon == canon->root_path()) return err("Bitte einen gewöhnlichen Projektordner auswählen");
  if (canon->has_filename() && check_path_segment(canon->filename().native()))
    return err("Bitte einen gewöhnlichen Projektordner auswählen");

  const auto home = home_folder();
  if (home) {
    // Only these exact folders are refused here; a project below the Desktop stays allowed. The
    // empty entry stands for the home itself. Entries that do not resolve are skipped.
    for (const char* rel : {"", "Desktop", "Desktop/Projects", "Desktop/Private", "Library"}) {
      auto c = real_path(*rel ? *home / rel : *home);
      if (c && *c == *canon) return err("Bitte einen einzelnen Projektordner auswählen");
    }
    // Tested both ways: neither a folder inside the reserved one nor a parent that would contain
    // it may be chosen.
    if (auto reserved = real_path(*home / "Desktop/Projects/quill");
        reserved && (path_inside(*canon, *reserved) || path_inside(*reserved, *canon)))
      return err("Das private Quill wird ausschließlich über die freigegebene Team-Projektion geteilt");
    for (const char* rel : {"Library", "AppData", ".ssh", ".claude", ".codex"}) {
      auto c = real_path(*home / rel);
      if (c && path_inside(*canon, *c)) return err("Private System- und Anwendungsordner sind ausgeschlossen");
    }
  }
  for (const auto& f : xdg_private_folders(home)) {
    auto c = real_path(f);
    if (c && path_inside(*canon, *c)) return err("Private System- und Anwendungsordner sind ausgeschlossen");
  }
  return *canon;
}

Status check_relative_project_path(std::string_view rel) {
  if (rel.empty() || rel.size() > 1024 || rel.front() == '/' || rel.find('\\') != std::string_view::npos)
    return err("Ungültiger relativer Projektpfad");
  // Dots, colons and empty segments are all refused by the segment rules, so
  // no segment can be a drive, a root or a step up.
  for (auto seg : split_path_segments(rel))
    if (check_path_segment(seg)) return err("Dieser Projektpfad ist ausgeschlossen");
  return ok_status();
}

Result<fs::path> resolve_project_path(const fs::path& root, std::string_view rel) {
  QUILL_CHECK(check_relative_project_path(rel));
  QUILL_TRY(fs::path base, check_project_folder(root));
  fs::path p = base;
  bool missing = false;
  for (auto seg : split_path_segments(rel)) {
    p /= seg;
    if (missing) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // Once an entry is missing, nothing below it can exist, so the rest is only appended. For
      // "src/new/a.txt" with "new" missing, "a.txt" gets no lstat. Other failures, such as a file
      // in the middle of the path, are errors. The returned path may thus not exist yet.
      if (errno == ENOENT) {
        missing = true;
        continue;
      }
      return err(last_os_error());
    }
    if (S_ISLNK(st.st_mode)) return err("Verknüpfte Projektpfade sind ausgeschlossen");
    // The base is canonical and no entry so far is a link or a dot name, so
    // this entry's canonical path is `p` itself and lies inside the base.
  }
  return p;
}

bool contains_credentials(std::string_view text) {
  const auto& p = patterns();
  if (RE2::PartialMatch(text, p.credential)) return true;
  std::array<re2::StringPiece, 4> groups;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The whole text is passed with a start offset, so "^" still means a real line start and not
    // the place where the last match ended.
    if (!p.assignment.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), groups.size())) break;
    // A null data pointer marks a group that took no part. Testing for emptiness instead would
    // confuse it with PASSWORD="", where group 1 matched zero characters.
    const auto& value = groups[1].data() ? groups[1] : groups[2].data() ? groups[2] : groups[3];
    std::string_view v(value.data(), value.size());
    std::size_t chars = unicode::is_valid_utf8(v) ? unicode::char_count(v) : v.size();
    // Values under 12 characters pass, counted in code points when valid UTF-8.
    // "your_api_key_here" has 17 but matches the placeholder pattern in full, so the search goes
    // on to the next assignment.
    if (chars >= 12 && !RE2::FullMatch(v, p.placeholder)) return true;
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return false;
}

Status check_sync_path(std::string_view rel) {
  // Lengths are tested before the general policy, which would refuse the same paths with the less
  // exact "excluded" message.
  if (rel.size() > 1024) return err("Project file path is too long");
  auto segments = split_path_segments(rel);
  for (auto seg : segments)
    if (seg.size() > 255) return err("Project file path is too long");
  if (!check_relative_project_path(rel)) return err("Project file path is excluded");
  const auto& p = patterns();
  for (auto seg : segments) {
    std::string lower = unicode::is_valid_utf8(seg) ? unicode::to_lower(seg) : unicode::to_lower(unicode::lossy_utf8(seg));
    if (one_of(lower, kSyncExcludedNames)) return err("Project file path is excluded");
    if (lower.size() > 3)
      for (auto ext : kKeyExtensions)
        if (ends_with(lower, ext)) return err("Project file path is excluded");
    if (RE2::FullMatch(seg, p.source)) continue;
    if (RE2::PartialMatch(seg, p.sync_secret)) return err("Project file path is excluded");
  }
  return ok_status();
}

Result<std::string> normalize_sync_path(std::string_view rel) {
  QUILL_CHECK(check_sync_path(rel));
  std::string out;
  bool first = true;
  for (auto seg : split_path_segments(rel)) {
    if (!first) out += '/';
    first = false;
    out += ascii_only(seg) ? std::string(seg) : unicode::nfc(unicode::is_valid_utf8(seg) ? std::string(seg) : unicode::lossy_utf8(seg));
  }
  // Normalization can lengthen a path, so the limit is tested again: U+0958 takes 3 bytes, but its
  // NFC form is two code points of 3 bytes each.
  if (out.size() > 1024) return err("Project path is too long after normalization");
  return out;
}

Result<fs::path> resolve_sync_root(const fs::path& root) {
  QUILL_TRY(fs::path canon, check_project_folder(root));
  const auto home = home_folder();
  if (!home) return canon;
  fs::path reserved = *home / "Desktop/Projects/orla-quill";
  // When the reserved folder cannot be resolved, its plain path is still compared, so the place is
  // reserved before the folder exists.
  if (auto c = real_path(reserved)) reserved = *c;
  if (path_inside(canon, reserved) || path_inside(reserved, canon))
    return err("The team Quill directory is reserved for its existing device transport");
  return canon;
}

// The views point into `rel`, which must outlive them. There is always one more segment than
// slashes: "a//b" gives "a", "" and "b", and an empty path gives one empty segment.
std::vector<std::string_view> split_path_segments(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace desktop::tarnel_local
