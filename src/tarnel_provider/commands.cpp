// Profiles and their keys, the run table and the provider commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "base/ascii.h"
#include "base/hash.h"
#include "base/record.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "platform/known_folders.h"
#include "tarnel_provider/endpoint.h"
#include "tarnel_provider/tarnel_provider.h"
#include "tarnel_provider/transport.h"

namespace desktop::tarnel_provider {

namespace fs = std::filesystem;

namespace {

// The order must follow the values of ProviderKind: kind_name indexes this table with the enum
// value, and kind_from_name and deserialize_provider_profile cast an index back to the enum. The
// names are also written to providers.json and hashed into credential bindings, so renaming one
// makes files that use it undecodable and stored keys for that kind stop matching.
constexpr std::array<std::string_view, 5> kKindNames = {"openrouter", "eurouter", "ollama", "lmstudio", "custom"};

}  // namespace

std::string_view kind_name(ProviderKind k) { return kKindNames[static_cast<std::size_t>(k)]; }

// Matches the exact spelling, case included. An unknown name gives nullopt, which
// decode_profiles_file turns into a refusal of the whole settings file.
std::optional<ProviderKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<ProviderKind>(i);
  return std::nullopt;
}

// Kinds that cannot be used without a key: load_profile_with_credential refuses them when no
// credential is stored, while the other kinds load with an empty key.
bool is_fixed_kind(ProviderKind k) { return k == ProviderKind::OpenRouter || k == ProviderKind::EuRouter; }
bool is_local_kind(ProviderKind k) { return k == ProviderKind::Ollama || k == ProviderKind::LmStudio; }

// --- the profile record ---------------------------------------------------

Result<ProviderProfile> deserialize_provider_profile(const Json& v) {
  // Checks only the shape of the record. The ID, name and URL stay as sent until
  // validate_provider_profile or validate_probe_profile normalizes them, and keyPresent is reset
  // there, so a caller's claim about it has no effect.
  ProviderProfile p;
  const std::vector<std::string_view> kinds(kKindNames.begin(), kKindNames.end());
  record::Reader r("ProviderProfile");
  r.defaulted<std::string>("id", p.id, record::string_value)
      .required<std::string>("name", p.name, record::string_value)
      .required<ProviderKind>("kind", p.kind,
                              [kinds](const Json& x) -> Result<ProviderKind> {
                                // variant_value yields a position in kinds, which was built from
                                // kKindNames, so the cast rests on the same order as kind_name.
                                QUILL_TRY(std::size_t i, record::variant_value(x, kinds));
                                return static_cast<ProviderKind>(i);
                              })
      .required<std::string>("baseUrl", p.base_url, record::string_value)
      .defaulted<bool>("keyPresent", p.key_present, record::bool_value);
  QUILL_CHECK(r.read(v));
  return p;
}

Json serialize_provider_profile(const ProviderProfile& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["kind"] = std::string(kind_name(p.kind));
  j["baseUrl"] = p.base_url;
  j["keyPresent"] = p.key_present;
  return j;
}

// --- validation -----------------------------------------------------------

Result<std::string> normalize_profile_id(std::string_view text) {
  constexpr std::string_view kBad = "Invalid provider profile ID";
  auto bytes = parse_uuid_text(text);
  if (!bytes) return fail(kBad);
  std::string hex = hex_lower(bytes->data(), bytes->size());
  // Rebuilds the text from the 16 parsed bytes, cutting the 32 hex digits at 8, 12, 16 and 20:
  // 00112233445566778899aabbccddeeff becomes 00112233-4455-6677-8899-aabbccddeeff.
  std::string canonical = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                          hex.substr(16, 4) + "-" + hex.substr(20);
  // The comparison with the rebuilt form refuses other spellings the parser may have taken. Only
  // letter case may differ from the canonical text.
  if (ascii_lower(text) != canonical) return fail(kBad);
  return canonical;
}

namespace {

// The checks shared by saved and probed profiles. The ID is left to the callers because they
// differ on whether it may be empty. The result carries the trimmed name and the normalized URL,
// the form that credential_binding hashes and the settings file stores.
Result<ProviderProfile> validate_rest(ProviderProfile p) {
  constexpr std::string_view kBadName = "Provider profile name must be 1 to 100 characters";
  if (!unicode::is_valid_utf8(p.name)) return fail(kBadName);
  // Copied into its own string because trim works on p.name, which is overwritten below.
  std::string name(unicode::trim(p.name));
  std::size_t count = 0, i = 0;
  while (i < name.size()) {
    // Advances i past one code point, so the limit of 100 counts characters rather than bytes: a
    // name of 100 two-byte letters is 200 bytes long and still passes. The UTF-8 check above has
    // to come first for this decoding to be meaningful.
    char32_t c = unicode::next_code_point(name, i);
    // Refuses the C0 controls, DEL and the C1 controls, so a tab or line break inside the name
    // fails. Ones that trim strips from the ends are gone by now.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fail(kBadName);
    ++count;
  }
  if (count < 1 || count > 100) return fail(kBadName);
  p.name = std::move(name);
  QUILL_TRY(p.base_url, normalize_provider_base_url(p.kind, p.base_url));
  // Whether a key exists is known only from the credential store. list_provider_profiles and
  // save_provider_profile set this after validation.
  p.key_present = false;
  return p;
}

}  // namespace

Result<ProviderProfile> validate_provider_profile(ProviderProfile p) {
  QUILL_TRY(p.id, normalize_profile_id(p.id));
  return validate_rest(std::move(p));
}

// A probe may describe a profile that has not been saved yet, so an empty ID is allowed. A given
// ID must still be valid, since stored_key_for_probe looks up the stored key with it.
Result<ProviderProfile> validate_probe_profile(ProviderProfile p) {
  if (!p.id.empty()) {
    QUILL_TRY(p.id, normalize_profile_id(p.id));
  }
  return validate_rest(std::move(p));
}

// Runs a stored record through the same validation as user input. decode_provider_settings
// compares the result with the record to detect values that are not in normalized form.
Result<ProviderProfile> stored_profile_view(const StoredProfile& s) {
  return validate_provider_profile(ProviderProfile{s.id, s.name, s.kind, s.base_url, false});
}

// --- the settings file ----------------------------------------------------

namespace {

std::mutex& ops_mu() {
  static std::mutex mu;
  return mu;
}
// Read or replace this only while holding ops_mu. An empty value selects the default operations.
std::optional<SettingsFileOps>& ops_override() {
  static std::optional<SettingsFileOps> ops;
  return ops;
}
// Returns a copy, so the lock is released before the file work starts and a later change of the
// override does not affect a write already under way.
SettingsFileOps current_ops() {
  std::lock_guard lock(ops_mu());
  return ops_override() ? *ops_override() : default_settings_file_ops();
}

}  // namespace

SettingsFileOps default_settings_file_ops() {
  SettingsFileOps ops;
  ops.write_all = [](int fd, std::string_view bytes) {
    // write may take only part of the buffer, so the rest is offered again until nothing is left.
    // An interrupted call is retried, and a result of 0 counts as failure because retrying it
    // could loop forever.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  ops.flush = [](int fd) { return ::fsync(fd) == 0; };
  ops.rename = [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; };
  return ops;
}

#if defined(QUILL_TEST_HOOKS_BUILT)
void set_settings_file_ops_for_tests(std::optional<SettingsFileOps> ops) {
  std::lock_guard lock(ops_mu());
  ops_override() = std::move(ops);
}
#endif

Result<fs::path> local_app_data_dir() {
  auto dir = platform::known_folders().app_local();
  if (!dir || dir->empty()) return fail("Could not resolve the local app-data directory");
  return *dir;
}

// Returns the settings folder, making it first when create is set. With create false, a folder
// that does not exist is not an error: the path is returned anyway, and the caller must cope with
// its absence.
Result<fs::path> provider_settings_dir(const fs::path& base, bool create) {
  fs::path dir = base / "tarnel";
  if (create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Could not create provider settings directory");
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link in place of the folder fails the S_ISDIR check
  // below, even when it points to a directory and create_directories accepted it.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (!create && errno == ENOENT) return dir;
    return fail("Could not inspect provider settings directory");
  }
  if (!S_ISDIR(st.st_mode)) return fail("Provider settings directory is not a private folder");
  return dir;
}

namespace {

// Accepts whole numbers from 0 to 255 and leaves out untouched otherwise: 255 passes, while 256,
// -1 and 1.0 fail.
bool is_small_uint(const Json& v, unsigned& out) {
  if (!v.is_number_unsigned() && !v.is_number_integer()) return false;
  // The sign is tested before the unsigned conversion below, where a negative number would wrap to
  // a huge one.
  if (v.is_number_integer() && v.get<std::int64_t>() < 0) return false;
  auto n = v.get<std::uint64_t>();
  if (n > 255) return false;
  out = static_cast<unsigned>(n);
  return true;
}

// Checks structure only: the exact member names, their types and known kinds. Version, count, IDs,
// names and URLs are left to decode_provider_settings. Unknown members fail the whole file,
// because they would be lost without notice at the next save.
std::optional<ProfilesFile> decode_profiles_file(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  ProfilesFile f;
  bool has_version = false, has_profiles = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it.key() == "version") {
      if (!is_small_uint(*it, f.version)) return std::nullopt;
      has_version = true;
    } else if (it.key() == "profiles") {
      if (!it->is_array()) return std::nullopt;
      for (const auto& rec : *it) {
        if (!rec.is_object()) return std::nullopt;
        StoredProfile s;
        int required = 0;
        for (auto m = rec.begin(); m != rec.end(); ++m) {
          const auto& k = m.key();
          // The one optional member. Null means the same as absent, and the continue keeps it out
          // of the count of required members.
          if (k == "credentialBinding") {
            if (m->is_null()) continue;
            if (!m->is_string()) return std::nullopt;
            s.credential_binding = m->get<std::string>();
            continue;
          }
          if (!m->is_string()) return std::nullopt;
          const auto& v = m->get_ref<const std::string&>();
          if (k == "id") {
            s.id = v;
          } else if (k == "name") {
            s.name = v;
          } else if (k == "kind") {
            auto kind = kind_from_name(v);
            if (!kind) return std::nullopt;
            s.kind = *kind;
          } else if (k == "baseUrl") {
            s.base_url = v;
          } else {
            return std::nullopt;
          }
          // Reached only for id, name, kind and baseUrl, so a total other than 4 means the record
          // is incomplete.
          ++required;
        }
        if (required != 4) return std::nullopt;
        f.profiles.push_back(std::move(s));
      }
      has_profiles = true;
    } else {
      return std::nullopt;
    }
  }
  if (!has_version || !has_profiles) return std::nullopt;
  return f;
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Writes the separator before a member instead of after it, so the last one needs no trailing
// comma removed. The caller appends the value straight after this. obj.out is the string shared by
// the whole encoding, which lets root and nested objects write in turn.
void member_start(PrettyObject& obj, std::string_view key) {
  obj.out += obj.has_members ? ",\n" : "\n";
  indent(obj.out, obj.depth);
  append_json_string(obj.out, key);
  obj.out += ": ";
  obj.has_members = true;
}

void string_member(PrettyObject& obj, std::string_view key, std::string_view value) {
  member_start(obj, key);
  append_json_string(obj.out, value);
}

}  // namespace

Status serialize_optional_string_field(PrettyObject& obj, std::string_view key,
                                       const std::optional<std::string>& value) {
  member_start(obj, key);
  if (value) {
    append_json_string(obj.out, *value);
  } else {
    obj.out += "null";
  }
  return ok_status();
}

// Lays the JSON out by hand with two spaces per level: root members at depth 1, the braces of a
// record at depth 2 and its members at depth 3, which is six spaces. Members come in a fixed
// order, so equal contents give equal text.
Result<std::string> encode_provider_settings(const ProfilesFile& file) {
  std::string out = "{";
  PrettyObject root{out, 1, false};
  member_start(root, "version");
  out += std::to_string(file.version);
  member_start(root, "profiles");
  if (file.profiles.empty()) {
    out += "[]";
  } else {
    out += "[";
    bool first = true;
    for (const auto& p : file.profiles) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(out, 2);
      out += "{";
      PrettyObject rec{out, 3, false};
      string_member(rec, "id", p.id);
      string_member(rec, "name", p.name);
      string_member(rec, "kind", kind_name(p.kind));
      string_member(rec, "baseUrl", p.base_url);
      // An absent binding is left out rather than written as null. The decoder reads both the same
      // way.
      if (p.credential_binding) QUILL_CHECK(serialize_optional_string_field(rec, "credentialBinding", p.credential_binding));
      out += "\n";
      indent(out, 2);
      out += "}";
    }
    out += "\n";
    indent(out, 1);
    out += "]";
  }
  out += "\n}";
  return out;
}

// A missing folder or file yields a default ProfilesFile, so the first start is not an error.
// Anything present but unreadable or invalid is one, which keeps a later save from replacing a
// damaged file with an empty list. Takes no lock: the profile operations hold
// provider_settings_lock around it.
Result<ProfilesFile> read_provider_settings(const fs::path& base) {
  QUILL_TRY(fs::path dir, provider_settings_dir(base, false));
  struct stat st {};
  // provider_settings_dir accepts a missing folder when it does not create one, so that case ends
  // here.
  if (::lstat(dir.c_str(), &st) != 0) return ProfilesFile{};
  fs::path file = dir / "providers.json";
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return ProfilesFile{};
    return fail("Could not inspect provider settings");
  }
  if (!S_ISREG(st.st_mode)) return fail("Provider settings file is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kSettingsFileLimit) return fail("Provider settings file exceeds the size limit");
  // The path could have changed since lstat. O_NOFOLLOW makes the open fail on a symbolic link,
  // and O_NONBLOCK keeps it from hanging if a FIFO has taken the file's place.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("Could not open provider settings");
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  bool failed = false;
  while (text.size() <= kSettingsFileLimit) {
    // Asks for at most one byte beyond the limit. A file that grew after the size check then ends
    // at kSettingsFileLimit + 1 bytes, which decode_provider_settings refuses, and memory stays
    // bounded.
    std::size_t want = std::min(sizeof buf, kSettingsFileLimit + 1 - text.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return fail("Could not read provider settings");
  return decode_provider_settings(text);
}

// Applies the rules for the content as a whole. One bad record fails the entire file instead of
// being skipped, since a save rewrites the full list and would drop a skipped profile for good.
Result<ProfilesFile> decode_provider_settings(std::string_view text) {
  if (text.size() > kSettingsFileLimit) return fail("Provider settings file exceeds the size limit");
  auto decoded = decode_profiles_file(text);
  if (!decoded) return fail("Provider settings file is invalid");
  if (decoded->version != 1 || decoded->profiles.size() > kProfileLimit)
    return fail("Provider settings version or profile count is invalid");
  std::vector<std::string_view> ids;
  for (const auto& rec : decoded->profiles) {
    QUILL_TRY(ProviderProfile view, stored_profile_view(rec));
    // Stored values must already be in normalized form. A name stored as " Work " is trimmed to
    // "Work" by the view, differs from the record and makes the file invalid. IDs in canonical
    // form also make the duplicate check a plain string comparison.
    if (view.id != rec.id || view.name != rec.name || view.base_url != rec.base_url ||
        std::find(ids.begin(), ids.end(), rec.id) != ids.end())
      return fail("Provider settings contain an invalid profile");
    ids.push_back(rec.id);
  }
  return std::move(*decoded);
}

// Replaces the file as a whole: the text goes to a temporary file, is flushed, and is then renamed
// over the target. A failure before the rename leaves the old settings in place. Callers hold
// provider_settings_lock, so that their read and this write form one step.
Status write_provider_settings(const fs::path& base, const ProfilesFile& file) {
  QUILL_TRY(fs::path dir, provider_settings_dir(base, true));
  fs::path target = dir / "providers.json";
  struct stat st {};
  // A missing target is fine, as it is on the first save. A link is refused because the rename
  // would replace the link itself and leave the file it points to unchanged.
  if (::lstat(target.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
    return fail("Provider settings file is not a regular file");
  auto text = encode_provider_settings(file);
  if (!text) return fail("Could not encode provider settings");
  // The same limit as on reading, so a file is never written that the next read would refuse for
  // its size.
  if (text->size() > kSettingsFileLimit) return fail("Provider settings exceed the size limit");
  // Kept in the target's own folder because rename cannot cross file systems. The random name
  // together with O_EXCL means an existing file is not reused.
  fs::path temp = dir / (".providers-" + uuid_v4() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Could not create provider settings");
  const SettingsFileOps ops = current_ops();
  // The flush must precede the rename. Otherwise a crash could leave the new name pointing at
  // content that never reached the disk.
  if (!ops.write_all(fd, *text) || !ops.flush(fd)) {
    ::unlink(temp.c_str());
    ::close(fd);
    return fail("Could not write provider settings");
  }
  ::close(fd);
  if (!ops.rename(temp, target)) {
    ::unlink(temp.c_str());
    return fail("Could not replace provider settings");
  }
  // The rename itself must reach the disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

// --- credentials ----------------------------------------------------------

namespace {

// The store reports failures as text, so a timeout is recognized by its prefix. The three methods
// below use it to choose between two fixed messages, and the store's own wording goes no further.
bool timed_out(const std::string& store_error) {
  return store_error.starts_with(platform::kCredentialTimeoutPrefix);
}

}  // namespace

// An empty optional means that no credential is stored for the account, which is distinct from a
// failed read.
Result<std::optional<std::string>> ProviderCredentials::read(std::string_view account) {
  auto r = store_.read(kCredentialService, account);
  if (!r) {
    return fail(timed_out(r.error()) ? "Could not access the provider credential store"
                                     : "Could not read the provider credential store");
  }
  return r;
}

Status ProviderCredentials::save(std::string_view account, std::string_view text) {
  auto r = store_.save(kCredentialService, account, text);
  if (!r) {
    return fail(timed_out(r.error()) ? "Could not access the provider credential store"
                                     : "Could not save the provider credential");
  }
  return r;
}

Status ProviderCredentials::remove(std::string_view account) {
  auto r = store_.remove(kCredentialService, account);
  if (!r) {
    return fail(timed_out(r.error()) ? "Could not access the provider credential store"
                                     : "Could not remove the provider credential");
  }
  return r;
}

// Ties a key to the endpoint it was entered for. The zero byte marks where the kind ends, so
// different pairs of kind and URL cannot join into the same input. Pass a normalized base_url:
// another spelling of the same address gives another hash, and the stored key would no longer
// match.
std::string credential_binding(ProviderKind kind, std::string_view base_url) {
  std::string bytes(kind_name(kind));
  bytes.push_back('\0');
  bytes.append(base_url);
  return sha256_hex(bytes);
}

// Accepts 1 to 4096 bytes of valid UTF-8 without spaces or ASCII control characters. Applied when
// a key is entered and again when a stored one is read.
bool key_rule_ok(std::string_view key) {
  if (key.empty() || key.size() > 4096) return false;
  for (char c : key) {
    // char may be signed. Without the cast, bytes of non-ASCII characters could be negative and
    // would fall under the 0x20 test.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  if (!unicode::is_valid_utf8(key)) return false;
  // The loop has already ruled out ASCII whitespace, so this can only catch wider Unicode spaces
  // at the ends.
  return unicode::trim(key).size() == key.size();
}

std::string encode_credential_record(std::string_view binding, std::string_view key) {
  std::string out = R"({"version":1,"binding":)";
  append_json_string(out, binding);
  out += R"(,"key":)";
  append_json_string(out, key);
  out += "}";
  return out;
}

// Returns the key only if the record has exactly the three expected members, version 1 and a
// binding equal to that of the given profile. After a change of kind or URL the old key therefore
// yields nullopt and is not sent to the new endpoint.
std::optional<std::string> parse_credential_record(std::string_view text, const ProviderProfile& profile) {
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object() || doc->size() != 3) return std::nullopt;
  auto v = doc->find("version");
  auto b = doc->find("binding");
  auto k = doc->find("key");
  unsigned version = 0;
  if (v == doc->end() || b == doc->end() || k == doc->end()) return std::nullopt;
  if (!is_small_uint(*v, version) || !b->is_string() || !k->is_string()) return std::nullopt;
  if (version != 1) return std::nullopt;
  if (b->get_ref<const std::string&>() != credential_binding(profile.kind, profile.base_url)) return std::nullopt;
  const auto& key = k->get_ref<const std::string&>();
  if (!key_rule_ok(key)) return std::nullopt;
  return key;
}

// --- operations -----------------------------------------------------------

namespace {

// Held by each profile operation from before it reads the settings until it returns, so that file
// and credential store change together. The mutex is not recursive: an operation that called
// another one from this group would deadlock.
std::mutex& provider_settings_lock() {
  static std::mutex mu;
  return mu;
}

// The pointer leads into f.profiles and is valid only until that vector grows or shrinks. The ID
// must be in canonical form.
const StoredProfile* find_record(const ProfilesFile& f, std::string_view id) {
  for (const auto& r : f.profiles)
    if (r.id == id) return &r;
  return nullptr;
}

// Puts the credential back as it was: gone, or the previous text.
Status restore_credential(ProviderCredentials& creds, std::string_view id, const std::optional<std::string>& previous) {
  return previous ? creds.save(id, *previous) : creds.remove(id);
}

}  // namespace

Result<std::vector<ProviderProfile>> list_provider_profiles(const fs::path& base, platform::CredentialStore& store) {
  std::lock_guard lock(provider_settings_lock());
  ProviderCredentials creds(store);
  QUILL_TRY(ProfilesFile file, read_provider_settings(base));
  std::vector<ProviderProfile> out;
  for (const auto& rec : file.profiles) {
    QUILL_TRY(ProviderProfile view, stored_profile_view(rec));
    QUILL_TRY(std::optional<std::string> text, creds.read(view.id));
    // A stored credential counts only if it parses and belongs to this endpoint. A key left over
    // from another URL shows as not present.
    view.key_present = text && parse_credential_record(*text, view).has_value();
    out.push_back(std::move(view));
  }
  return out;
}

// Adds or updates a profile together with its key. The credential store is changed first and the
// settings file second, with the previous credential text kept so that a failed file write can be
// undone.
Result<ProviderProfile> save_provider_profile(const fs::path& base, ProviderProfile profile,
                                              const std::optional<std::string>& api_key,
                                              platform::CredentialStore& store) {
  std::lock_guard lock(provider_settings_lock());
  ProviderCredentials creds(store);
  QUILL_TRY(profile, validate_provider_profile(std::move(profile)));
  if (api_key && !api_key->empty() && !key_rule_ok(*api_key)) return fail(kBadKey);
  QUILL_TRY(ProfilesFile file, read_provider_settings(base));
  const StoredProfile* old = find_record(file, profile.id);
  // The limit applies to new profiles only, so existing ones can still be edited when the list is
  // full.
  if (!old && file.profiles.size() >= kProfileLimit) return fail("Provider profile limit reached");
  // Read before any change, since this is what the rollback restores. A store that cannot be read
  // stops the save here, with nothing altered.
  QUILL_TRY(std::optional<std::string> previous, creds.read(profile.id));
  const std::string binding = credential_binding(profile.kind, profile.base_url);

  bool key_removed = false, key_saved = false;
  // api_key has three meanings: absent leaves the key alone, empty removes it, and other text
  // replaces it. Absent still removes the key when the kind or URL of an existing profile changes,
  // because the key was bound to the former endpoint. Renaming a profile keeps it.
  if (!api_key) {
    if (old && (old->kind != profile.kind || old->base_url != profile.base_url)) {
      QUILL_CHECK(creds.remove(profile.id));
      key_removed = true;
    }
  } else if (api_key->empty()) {
    QUILL_CHECK(creds.remove(profile.id));
    key_removed = true;
  } else {
    if (!key_rule_ok(*api_key)) return fail(kBadKey);
    QUILL_CHECK(creds.save(profile.id, encode_credential_record(binding, *api_key)));
    key_saved = true;
  }

  StoredProfile rec{profile.id, profile.name, profile.kind, profile.base_url, std::nullopt};
  if (key_saved) {
    rec.credential_binding = binding;
  } else if (!key_removed && old) {
    // Nothing touched the key, so the endpoint is unchanged and the old binding still holds.
    rec.credential_binding = old->credential_binding;
  }
  // old points into file.profiles, which has not been resized since the lookup. Writing through it
  // updates the record in place and keeps its position in the list.
  if (old) {
    *const_cast<StoredProfile*>(old) = std::move(rec);
  } else {
    file.profiles.push_back(std::move(rec));
  }
  // On a failed write the credential goes back to its previous state, and the write error is
  // returned. If that fails too, a separate message reports it, since key and settings may then
  // disagree.
  if (auto written = write_provider_settings(base, file); !written) {
    if (!restore_credential(creds, profile.id, previous))
      return fail("Provider settings could not be saved and credential rollback failed");
    return std::move(written).take_error();
  }
  if (key_saved) {
    profile.key_present = true;
  } else if (key_removed) {
    profile.key_present = false;
  } else {
    // With the key untouched, presence depends on the text read earlier, checked against the
    // profile as it is now saved.
    profile.key_present = previous && parse_credential_record(*previous, profile).has_value();
  }
  return profile;
}

// Removes the credential, then the record, with the same rollback as saving. An ID without a
// record is not an error here: the credential removal and the file write still take place.
Status delete_provider_profile(const fs::path& base, std::string_view id_text, platform::CredentialStore& store) {
  std::lock_guard lock(provider_settings_lock());
  ProviderCredentials creds(store);
  QUILL_TRY(std::string id, normalize_profile_id(id_text));
  QUILL_TRY(ProfilesFile file, read_provider_settings(base));
  QUILL_TRY(std::optional<std::string> previous, creds.read(id));
  QUILL_CHECK(creds.remove(id));
  std::erase_if(file.profiles, [&](const StoredProfile& r) { return r.id == id; });
  if (auto written = write_provider_settings(base, file); !written) {
    if (!restore_credential(creds, id, previous))
      return fail("Provider settings could not be saved and credential rollback failed");
    return std::move(written).take_error();
  }
  return ok_status();
}

// Provides what a request needs: the validated profile and its key. A missing credential and one
// that does not fit are separate failures, because the second must be fixed by entering the key
// again.
Result<LoadedProfile> load_profile_with_credential(const fs::path& base, std::string_view id_text,
                                                   platform::CredentialStore& store) {
  std::lock_guard lock(provider_settings_lock());
  ProviderCredentials creds(store);
  QUILL_TRY(std::string id, normalize_profile_id(id_text));
  QUILL_TRY(ProfilesFile file, read_provider_settings(base));
  const StoredProfile* rec = find_record(file, id);
  if (!rec) return fail("Provider profile was not found");
  QUILL_TRY(ProviderProfile profile, stored_profile_view(*rec));
  QUILL_TRY(std::optional<std::string> text, creds.read(id));
  if (!text) {
    if (is_fixed_kind(profile.kind)) return fail("Add an API key to this provider profile before connecting");
    // Kinds outside is_fixed_kind may run without a key, so a local Ollama profile loads with an
    // empty one.
    return LoadedProfile{std::move(profile), std::nullopt};
  }
  auto key = parse_credential_record(*text, profile);
  if (!key) return fail("Provider credentials must be entered again for this endpoint");
  return LoadedProfile{std::move(profile), std::move(key)};
}

// Finds the saved key for a probe that came without one. The key is released only when the probed
// kind and URL equal those of the saved profile. Otherwise the result is empty rather than an
// error, and the probe goes on without a key.
Result<std::optional<std::string>> stored_key_for_probe(const fs::path& base, const ProviderProfile& probed,
                                                        platform::CredentialStore& store) {
  if (probed.id.empty()) return std::optional<std::string>();
  std::lock_guard lock(provider_settings_lock());
  ProviderCredentials creds(store);
  QUILL_TRY(std::string id, normalize_profile_id(probed.id));
  QUILL_TRY(ProfilesFile file, read_provider_settings(base));
  const StoredProfile* rec = find_record(file, id);
  if (!rec || rec->kind != probed.kind || rec->base_url != probed.base_url) return std::optional<std::string>();
  QUILL_TRY(std::optional<std::string> text, creds.read(id));
  if (!text) return std::optional<std::string>();
  return parse_credential_record(*text, probed);
}

// --- completion runs ------------------------------------------------------

namespace {

// mu guards the map. The flags are atomic and shared with the CompletionRun objects, so a run can
// read its own flag without the lock. std::less<> allows lookups by string_view without building a
// string.
struct RunTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> runs;
};
RunTable& run_table() {
  static RunTable t;
  return t;
}

}  // namespace

bool run_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Frees the ID when the run ends by whatever return path. The flag is compared as well as the ID,
// so only the entry that belongs to this run is erased.
CompletionRun::~CompletionRun() {
  if (!flag_) return;
  auto& t = run_table();
  std::lock_guard lock(t.mu);
  auto it = t.runs.find(id_);
  if (it != t.runs.end() && it->second == flag_) t.runs.erase(it);
}

// The returned object owns the registration: the ID stays taken until it is destroyed. The checks
// and the insertion happen under one lock, so two calls with the same ID cannot both succeed.
Result<std::unique_ptr<CompletionRun>> register_completion_run(std::string_view id) {
  if (!run_id_ok(id)) return fail("Invalid completion run ID");
  auto& t = run_table();
  std::lock_guard lock(t.mu);
  if (t.runs.count(id)) return fail("Completion run ID is already active");
  if (t.runs.size() >= kMaxActiveCompletions) return fail("Too many active completions");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  t.runs.emplace(std::string(id), flag);
  return std::make_unique<CompletionRun>(std::string(id), flag);
}

// Only sets the flag and does not wait for the run to end. run_completion notices it between its
// waits. The result is false when no run has this ID, for instance because it has already
// finished.
Result<bool> cancel_completion(std::string_view id) {
  if (!run_id_ok(id)) return fail("Invalid completion run ID");
  auto& t = run_table();
  std::lock_guard lock(t.mu);
  auto it = t.runs.find(id);
  if (it == t.runs.end()) return false;
  it->second->store(true);
  return true;
}

std::size_t active_completion_count() {
  auto& t = run_table();
  std::lock_guard lock(t.mu);
  return t.runs.size();
}

namespace {

// The longest single wait for an outcome, and so roughly how long a cancellation can go unnoticed
// during the exchange.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

}  // namespace

// Registers the run, loads the profile, starts the exchange on the blocking pool and waits here
// for its outcome. The waiting thread watches for cancellation while the pool thread streams
// events. run lives until the function returns, so its ID cannot be reused before then.
Answer run_completion(const Json& request_json, CallChannel on_event) {
  // The bridge's decoding comes first: a request it cannot read never
  // registers a run.
  auto decoded = deserialize_completion_request(request_json);
  if (!decoded) return Answer(err(decoded.error()));
  CompletionRequest request = std::move(*decoded);

  auto registered = register_completion_run(request.run_id);
  if (!registered) return Answer(std::move(registered).take_error());
  std::unique_ptr<CompletionRun> run = std::move(*registered);
  // A closed event channel counts as a cancellation, since nobody is left to receive the events.
  auto stopped = [&] { return run->cancelled() || !on_event.open(); };

  auto base = local_app_data_dir();
  if (!base) return Answer(std::move(base).take_error());
  if (stopped()) return Answer(fail(kCancelled));
  auto store = platform::system_credential_store();
  auto loaded = run_provider_storage<LoadedProfile>(
      [dir = *base, store, id = request.profile_id] { return load_profile_with_credential(dir, id, *store); });
  // Tested before the load result, so a run cancelled during storage access reports the
  // cancellation even if loading failed as well.
  if (stopped()) return Answer(fail(kCancelled));
  if (!loaded) return Answer(std::move(loaded).take_error());

  // Shared with the pool task, because this thread triggers the abort while the task hands the
  // signal to the exchange.
  auto abort = std::make_shared<http::AbortSignal>();
  auto [tx, rx] = one_shot<Result<CompletionResult>>();
  blocking_pool().spawn([tx = std::make_shared<OneShotSender<Result<CompletionResult>>>(std::move(tx)),
                         request = std::move(request), loaded = std::move(*loaded), on_event, abort]() mutable {
    try {
      tx->send(stream_chat_completion(request, loaded.profile, loaded.key,
                                      [&](const Json& e) { return on_event.send(e); }, abort.get()));
    } catch (...) {
      // Dropped unsent: the command reports the exchange's abnormal end.
    }
  });

  // Alternates between a bounded wait for the outcome and a check of stopped(). Without the time
  // limit, a stalled exchange would hide a cancellation until it ended by itself.
  for (;;) {
    bool timed_out = false;
    auto outcome = rx.recv_for(kWaitStep, &timed_out);
    if (!timed_out) {
      // An outcome already there is the reply, whatever the flag says now.
      if (!outcome) return Answer(fail("Provider completion stopped unexpectedly"));
      return answer_from(std::move(*outcome), serialize_completion_result);
    }
    if (stopped()) {
      // Abort must come before the unbounded recv below, which would otherwise wait for the
      // exchange to run its full course.
      abort->abort();
      auto last = rx.recv();  // the exchange has ended: nothing follows the reply
      // The exchange may have completed just before the abort reached it. Its result is then
      // returned instead of being discarded as cancelled.
      if (last && last->ok()) return Answer(serialize_completion_result(**last));
      return Answer(fail(kCancelled));
    }
  }
}

// --- commands -------------------------------------------------------------

namespace {

// Turns a decoding failure into the call's own shape error, which names the argument. The values
// themselves are validated later by the command.
Result<ProviderProfile> profile_arg(Call& c) {
  QUILL_TRY(Json raw, c.arg<Json>("profile"));
  auto p = deserialize_provider_profile(raw);
  if (!p) return err(c.shape_error("profile", p.error()));
  return p;
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("tarnel_profiles", Exec::Async, [](Call&) -> Answer {
    QUILL_TRY(fs::path base, local_app_data_dir());
    auto store = platform::system_credential_store();
    // The base path and the store handle are captured by value, so the storage task does not
    // depend on this handler's locals.
    auto listed = run_provider_storage<std::vector<ProviderProfile>>(
        [base, store] { return list_provider_profiles(base, *store); });
    return answer_from(std::move(listed), [](const std::vector<ProviderProfile>& list) {
      Json arr = Json::array();
      for (const auto& p : list) arr.push_back(serialize_provider_profile(p));
      return arr;
    });
  });

  t.add("tarnel_save_profile", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(ProviderProfile profile, profile_arg(c));
    QUILL_TRY(std::optional<std::string> api_key, c.opt<std::string>("apiKey"));
    QUILL_TRY(fs::path base, local_app_data_dir());
    auto store = platform::system_credential_store();
    auto saved = run_provider_storage<ProviderProfile>([base, store, profile = std::move(profile), api_key] {
      return save_provider_profile(base, profile, api_key, *store);
    });
    return answer_from(std::move(saved), serialize_provider_profile);
  });

  t.add("tarnel_delete_profile", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(std::string id, c.arg<std::string>("profileId"));
    QUILL_TRY(fs::path base, local_app_data_dir());
    auto store = platform::system_credential_store();
    // Deletion yields only a status, while run_provider_storage is used here with a value type, so
    // success is carried as true and dropped again in the reply below.
    auto deleted = run_provider_storage<bool>([base, store, id]() -> Result<bool> {
      QUILL_CHECK(delete_provider_profile(base, id, *store));
      return true;
    });
    return answer_from(std::move(deleted), [](bool) { return Json(); });
  });

  // The HTTP exchanges wait up to the client's time limit: blocking pool.
  t.add("tarnel_models", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(std::string id, c.arg<std::string>("profileId"));
    QUILL_TRY(fs::path base, local_app_data_dir());
    auto store = platform::system_credential_store();
    // Storage work is finished before the request starts, so provider_settings_lock is not held
    // during the network exchange.
    QUILL_TRY(LoadedProfile loaded, run_provider_storage<LoadedProfile>(
                                        [base, store, id] { return load_profile_with_credential(base, id, *store); }));
    return answer_from(fetch_provider_models(loaded.key, loaded.profile), serialize_model_list);
  });

  t.add("tarnel_probe_models", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(ProviderProfile raw, profile_arg(c));
    QUILL_TRY(std::optional<std::string> api_key, c.opt<std::string>("apiKey"));
    QUILL_TRY(ProviderProfile profile, validate_probe_profile(std::move(raw)));
    std::optional<std::string> key;
    // A key typed into the form wins over the stored one. An empty string counts as not given and
    // falls back to the stored key, unlike in tarnel_save_profile, where it removes the key.
    if (api_key && !api_key->empty()) {
      if (!key_rule_ok(*api_key)) return Answer(err("Invalid provider credential"));
      key = std::move(api_key);
    } else {
      QUILL_TRY(fs::path base, local_app_data_dir());
      auto store = platform::system_credential_store();
      QUILL_TRY(key, run_provider_storage<std::optional<std::string>>(
                         [base, store, profile] { return stored_key_for_probe(base, profile, *store); }));
    }
    return answer_from(fetch_provider_models(key, profile), serialize_model_list);
  });

  t.add("tarnel_complete", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(Json request, c.arg<Json>("request"));
    // Decoded here only to report a malformed request as a shape error of this argument.
    // run_completion takes the raw JSON and decodes it again.
    auto decoded = deserialize_completion_request(request);
    if (!decoded) return Answer(err(c.shape_error("request", decoded.error())));
    QUILL_TRY(CallChannel on_event, c.channel("onEvent"));
    return run_completion(request, std::move(on_event));
  });

  // Can run synchronously because it only looks up the run and sets a flag under a short lock.
  t.add("tarnel_cancel_completion", Exec::Sync, [](Call& c) -> Answer {
    QUILL_TRY(std::string id, c.arg<std::string>("runId"));
    return answer_from(cancel_completion(id), [](bool found) { return Json(found); });
  });
}

}  // namespace desktop::tarnel_provider
