#include "vault/vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/error.h"
#include "core/state.h"
#include "vault/note_files.h"

namespace desktop::vault {
namespace {

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Splits at '/' (and '\' when asked), keeping empty segments.
std::vector<std::string_view> split(std::string_view s, bool backslash_too) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || (backslash_too && s[i] == '\\')) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The components of a normalised path, the root directory as "/".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    if (c.empty()) continue;
    out.push_back(c.native());
  }
  return out;
}

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_device_stem(std::string_view name) {
  std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.empty()) return false;
  std::string s = ascii_lower(stem);
  if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
  if (s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9') return true;
  // "com" or "lpt" followed by a superscript one, two or three.
  if (s.size() == 5 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] == '\xC2' &&
      (s[4] == '\xB9' || s[4] == '\xB2' || s[4] == '\xB3'))
    return true;
  return false;
}

bool is_ignored_dir_name(std::string_view name) {
  for (std::string_view n : {"dist", "venv", "build", "vendor", "target", "__pycache__", "node_modules"})
    if (ascii_iequals(name, n)) return true;
  return false;
}

bool has_lock_prefix(std::string_view name) {
  return name.starts_with("~$") || (name.size() >= 7 && name.starts_with(".~lock."));
}

bool is_tilde_tmp(std::string_view name) {
  return name.size() >= 6 && name.front() == '~' && iends_with(name, ".tmp");
}

}  // namespace

// ---- path rules ------------------------------------------------------------------

fs::path normalize_path(const fs::path& path) {
  std::vector<std::string> names;
  bool rooted = path.has_root_directory();
  for (const auto& c : path) {
    const std::string& s = c.native();
    if (s.empty() || s == "." || s == "/") continue;
    if (s == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(s);
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (const auto& n : names) out /= n;
  return out;
}

Result<fs::path> resolve_vault_path(const fs::path& root, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return err(std::string(kNulInPath));
  bool drive = rel.size() >= 2 && ((rel[0] >= 'a' && rel[0] <= 'z') || (rel[0] >= 'A' && rel[0] <= 'Z')) && rel[1] == ':';
  if ((!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) || drive) return err("absolute paths are not allowed");
  auto segs = split(rel, true);
  for (auto s : segs)
    if (s == "..") return err("path traversal ('..') is not allowed");
  fs::path joined = root;
  for (auto s : segs) {
    if (s.empty() || s == ".") continue;
    joined /= std::string(s);
  }
  fs::path nroot = normalize_path(root);
  fs::path njoined = normalize_path(joined);
  if (!starts_with(components(njoined), components(nroot))) return err("resolved path escapes the vault");
  return njoined;
}

Result<std::string> vault_relative_path(const fs::path& root, const fs::path& path) {
  auto r = components(normalize_path(root));
  auto p = components(normalize_path(path));
  if (!starts_with(p, r)) return err("path is outside the vault");
  std::string out;
  bool first = true;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!unicode::is_valid_utf8(p[i])) continue;
    if (!first) out += '/';
    out += p[i];
    first = false;
  }
  return out;
}

bool has_extension_in(std::string_view name, std::span<const std::string_view> exts) {
  auto ext = extension_of(name);
  if (!ext) return false;
  std::string lower = ascii_lower(*ext);
  for (auto e : exts)
    if (lower == e) return true;
  return false;
}

bool is_portable_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.') return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return false;
      default: break;
    }
  }
  return !is_device_stem(name);
}

bool is_lock_or_temp_name(std::string_view name) {
  if (name.size() < 2) return false;
  if (has_lock_prefix(name) && has_extension_in(name, KNOWN_VAULT_EXTENSIONS) && !has_extension_in(name, NOTE_EXTENSIONS))
    return true;
  return is_tilde_tmp(name);
}

bool is_binary_lock_or_temp_name(std::string_view name) {
  if (name.size() < 2 || has_extension_in(name, NOTE_EXTENSIONS)) return false;
  return has_lock_prefix(name) || is_tilde_tmp(name);
}

bool is_ignored_name(std::string_view name) {
  return !is_portable_name(name) || is_ignored_dir_name(name) || is_lock_or_temp_name(name);
}

bool has_ignored_segment(std::string_view rel) {
  for (auto s : split(rel, false)) {
    if (s.empty()) continue;
    if (is_ignored_name(s)) return true;
  }
  return false;
}

bool is_valid_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos) return false;
  for (auto s : split(rel, false))
    if (!is_portable_name(s)) return false;
  return true;
}

bool is_tree_file_path(std::string_view rel) {
  if (!is_valid_relative_path(rel)) return false;
  auto segs = split(rel, false);
  for (auto s : segs)
    if (is_ignored_name(s)) return false;
  return !is_binary_lock_or_temp_name(segs.back());
}

bool is_tree_path(std::string_view rel) {
  return is_tree_file_path(rel) && !ascii_iequals(split(rel, false).front(), kAttachmentsDir);
}

bool is_attachment_path(std::string_view rel) {
  if (!is_valid_relative_path(rel)) return false;
  auto segs = split(rel, false);
  if (segs.front() != kAttachmentsDir || segs.size() < 2) return false;
  for (std::size_t i = 1; i < segs.size(); ++i)
    if (is_ignored_name(segs[i])) return false;
  return !is_binary_lock_or_temp_name(segs.back());
}

bool is_tree_binary_path(std::string_view rel) {
  if (rel.empty() || ascii_iequals(split(rel, false).front(), kAttachmentsDir)) return false;
  if (!is_tree_file_path(rel)) return false;
  return !has_extension_in(split(rel, false).back(), NOTE_EXTENSIONS);
}

PathKind classify_vault_path(const fs::path& root, std::string_view rel) {
  std::vector<std::string_view> segs;
  for (auto s : split(rel, true))
    if (!s.empty() && s != ".") segs.push_back(s);
  struct stat st {};
  if (segs.empty()) {
    if (::lstat(root.c_str(), &st) != 0) return PathKind::Missing;
    if (S_ISLNK(st.st_mode)) return PathKind::Link;
    return S_ISDIR(st.st_mode) ? PathKind::Dir : PathKind::File;
  }
  fs::path cur = root;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    bool last = i + 1 == segs.size();
    cur /= std::string(segs[i]);
    if (::lstat(cur.c_str(), &st) != 0) return PathKind::Missing;
    if (S_ISLNK(st.st_mode)) return PathKind::Link;
    if (!S_ISDIR(st.st_mode)) return last ? PathKind::File : PathKind::Missing;
    if (last) return PathKind::Dir;
  }
  return PathKind::Missing;
}

// ---- refusals shared by the commands that take vault paths ----------------------

std::string link_refusal(std::string_view rel) {
  return fmt::format("This path is a symbolic link. ORLA Quill syncs regular files only. ({})", rel);
}

bool is_root_or_context(const fs::path& root, const fs::path& resolved) {
  auto rel = vault_relative_path(root, resolved);
  if (!rel) return false;
  if (rel->empty()) return true;
  return ascii_iequals(std::string_view(*rel).substr(0, rel->find('/')), kContextDir);
}

Status refuse_context_path(const fs::path& root, const fs::path& resolved, std::string_view verb) {
  auto rel = vault_relative_path(root, resolved);
  if (!rel || rel->empty() || !is_root_or_context(root, resolved)) return ok_status();
  return err(fmt::format("refusing to {} inside the vault's .context folder", verb));
}

Status refuse_linked_path(const fs::path& root, std::string_view rel, LastSegment last) {
  std::string walk;
  std::vector<std::string_view> segs;
  for (auto s : split(rel, true))
    if (!s.empty() && s != ".") segs.push_back(s);
  if (last == LastSegment::MayBeLink && !segs.empty()) segs.pop_back();
  for (auto s : segs) {
    if (!walk.empty()) walk += '/';
    walk += s;
  }
  if (walk.empty()) return ok_status();
  if (classify_vault_path(root, walk) == PathKind::Link) return err(link_refusal(rel));
  return ok_status();
}

Status refuse_folder_outside(const fs::path& root, const fs::path& folder, std::string_view rel) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return err(os_error_text(ec));
  fs::path real = fs::canonical(folder, ec);
  if (ec) return err(os_error_text(ec));
  if (!starts_with(components(real), components(real_root))) return err(link_refusal(rel));
  return ok_status();
}

bool looks_like_vault(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder / kContextDir, ec)) return true;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  static constexpr std::string_view kMarkdown[] = {"md", "mdx", "markdown"};
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    std::string name = unicode::lossy_utf8(it->path().filename().native());
    if (has_extension_in(name, kMarkdown)) return true;
  }
  return false;
}

std::string vault_display_name(const fs::path& folder) {
  std::vector<std::string> comps;
  for (const auto& c : folder)
    if (!c.empty() && c.native() != ".") comps.push_back(c.native());
  if (!comps.empty() && comps.back() != "/" && comps.back() != ".." && unicode::is_valid_utf8(comps.back()))
    return comps.back();
  std::string text = unicode::lossy_utf8(folder.native());
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

// ---- the guard -------------------------------------------------------------------

Locked<VaultSession>& session(App& app) { return app.state<Locked<VaultSession>>(); }

Status check_open_session(const VaultSession& s, std::optional<std::uint64_t> expected_epoch) {
  if (expected_epoch && *expected_epoch != s.epoch)
    return err(fmt::format("vault-mismatch: caller pinned vault epoch {}, but epoch {} is open", *expected_epoch,
                           s.epoch));
  if (!s.root) return err("no vault is open");
  if (!s.index) return err("index not initialized");
  return ok_status();
}

Result<OpenVault> with_open_vault(App& app, std::optional<std::uint64_t> expected_epoch) {
  auto s = session(app).lock();
  if (s.poisoned()) return err("Vault session is unavailable");
  QUILL_CHECK(check_open_session(*s, expected_epoch));
  return OpenVault{*s->root, s->index};
}

// ---- the `current` link ------------------------------------------------------------

void link_current_vault(const fs::path& vaults_root, const fs::path& vault) {
  fs::path link = vaults_root / "current";
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      std::fprintf(stderr, "[vault] cannot stat `current`: %s\n", last_os_error().c_str());
      return;
    }
  } else if (S_ISLNK(st.st_mode)) {
    ::unlink(link.c_str());  // a failure shows in the creation below
  } else {
    std::fprintf(stderr, "[vault] `current` is not a symlink; leaving it in place\n");
    return;
  }
  if (::symlink(vault.c_str(), link.c_str()) != 0)
    std::fprintf(stderr, "[vault] symlink_dir failed: %s\n", last_os_error().c_str());
}

void unlink_current_vault(const fs::path& vault) {
  fs::path v = vault;
  while (v.has_relative_path() && v.filename().empty()) v = v.parent_path();
  fs::path parent = v.parent_path();
  if (parent.empty() || !v.has_relative_path()) return;
  fs::path link = parent / "current";
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return;
  if (target.is_relative()) target = parent / target;
  auto comps = [](const fs::path& p) {
    std::vector<std::string_view> out;
    const std::string& s = p.native();
    bool rooted = !s.empty() && (s[0] == '/' || s[0] == '\\');
    if (rooted) out.push_back("/");
    for (auto part : split(s, true))
      if (!part.empty() && part != ".") out.push_back(part);
    return out;
  };
  std::string t = target.native(), w = vault.native();
  if (comps(fs::path(t)) != comps(fs::path(w))) return;
  if (::unlink(link.c_str()) != 0)
    log::warn(log::kCommands, "[vault] couldn't remove the `current` link: {}", last_os_error());
}

// ---- vault stamp and context files ----------------------------------------------

std::optional<VaultStamp> parse_vault_stamp(std::string_view bytes) {
  // A byte-order mark is not JSON.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  StrictJsonOptions opts;
  opts.duplicate_key_filter = [](const std::vector<std::string>& path, std::string_view key) {
    return path.empty() && (key == "organizationId" || key == "serverVaultId");
  };
  auto doc = parse_json_strict(bytes, opts);
  if (!doc) return std::nullopt;
  auto text = [](const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  VaultStamp s;
  if (doc->is_object()) {
    if (auto it = doc->find("organizationId"); it != doc->end() && !text(*it, s.organization_id)) return std::nullopt;
    if (auto it = doc->find("serverVaultId"); it != doc->end() && !text(*it, s.server_vault_id)) return std::nullopt;
    return s;
  }
  if (doc->is_array() && doc->size() == 2) {
    if (!text((*doc)[0], s.organization_id) || !text((*doc)[1], s.server_vault_id)) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

std::optional<VaultStamp> peek_vault_stamp_at(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto bytes = vault::note_files::read_regular_file(folder / kContextDir / kVaultConfigFile);
  if (!bytes) return std::nullopt;
  return parse_vault_stamp(*bytes);
}

Json vault_stamp_json(const VaultStamp& s) {
  Json j = Json::object();
  j["organizationId"] = s.organization_id ? Json(*s.organization_id) : Json();
  j["serverVaultId"] = s.server_vault_id ? Json(*s.server_vault_id) : Json();
  return j;
}

Result<std::optional<std::string>> read_vault_context_file(const fs::path& root, std::string_view name) {
  int e = 0;
  auto bytes = vault::note_files::read_regular_file(root / kContextDir / name, &e);
  if (!bytes) {
    if (e == ENOENT) return std::optional<std::string>();
    return std::move(bytes).take_error();
  }
  if (!unicode::is_valid_utf8(*bytes)) return err(std::string(vault::note_files::kNotUtf8));
  return std::optional<std::string>(std::move(*bytes));
}

Status write_vault_context_file(const fs::path& root, std::string_view name, std::string_view text) {
  // The vault's own files are never written through a linked `.context`:
  // that would put them wherever the link points.
  struct stat st {};
  fs::path context = root / kContextDir;
  if (::lstat(context.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return err(fmt::format("refusing to write {}/{}: {} is a symbolic link", kContextDir, name, kContextDir));
  return vault::note_files::replace_file_atomically(context / name, text, vault::note_files::FolderLinks::Refuse);
}

}  // namespace desktop::vault
