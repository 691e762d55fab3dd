/*
 * Stores JSON documents as tarnel/<kind>/<id>.json below the application folder. Reads and writes
 * both pass through open_document_folder, which checks kind and id, opens or creates the private
 * folders and returns a descriptor that later steps work from. Links are refused for the "tarnel"
 * folder, the kind folder and the document. The same size limit holds in both directions, and keys
 * are sorted before writing, so equal values give equal text.
 */
#include "tarnel_local/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "platform/known_folders.h"
#include "vault/note_files.h"

namespace desktop::tarnel_local {
namespace {

using platform::UniqueFd;

constexpr std::string_view kLinkedFolder = "Private Metadaten dürfen keine Verknüpfung sein";
constexpr std::string_view kLinkedDocument = "Verknüpfte Metadaten sind ausgeschlossen";
constexpr std::string_view kTooLarge = "Lokale Metadaten sind zu groß";

// The file name of a document. Ids are UUID texts or "state"; their letters
// are lower-cased so that two spellings of one id meet in one file, as they
// do on a file system that ignores case.
Result<std::string> document_name(std::string_view kind, std::string_view id) {
  // Kind and id become path components, so both are held to fixed forms: a known word, and a UUID
  // or "state". Neither can carry a slash or "..".
  if (kind == "bindings" || kind == "chats" || kind == "sync") {
    if (!is_uuid_text(id)) return err("Ungültige Projekt-ID");
  } else if (kind == "state") {
    if (id != "state") return err("Ungültige Zustands-ID");
  } else {
    return err("Ungültiger Metadatenbereich");
  }
  return ascii_lower(id) + ".json";
}

struct Document {
  UniqueFd folder;
  std::string name;
};

Result<Document> open_document_folder(std::string_view kind, std::string_view id) {
  // The name is checked first, so a bad kind or id fails before any folder is created. A valid one
  // creates the folders even for a read.
  QUILL_TRY(std::string name, document_name(kind, id));
  QUILL_TRY(UniqueFd root, open_metadata_root());
  QUILL_TRY(UniqueFd folder, open_private_folder(root.get(), kind));
  return Document{std::move(folder), std::move(name)};
}

}  // namespace

Result<UniqueFd> open_private_folder(int parent_fd, std::string_view name) {
  const std::string n(name);
  // A missing folder normally takes two rounds, one to create it and one to open it; the third
  // covers a folder removed in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::openat(parent_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
      struct stat st {};
      // Takes group and other permissions away from a folder that already existed: 0755 becomes
      // 0700. Done on the descriptor, so it applies to the folder just opened.
      if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd.get(), st.st_mode & 0700);
      return fd;
    }
    const int e = errno;
    if (e == ENOENT) {
      if (::mkdirat(parent_fd, n.c_str(), 0700) != 0 && errno != EEXIST) return err(last_os_error());
      continue;  // open what was just made (or what another call made)
    }
    // ENOTDIR also arises for a plain file, so the entry is inspected and only a real link gets
    // the link message.
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st {};
      if (::fstatat(parent_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return err(std::string(kLinkedFolder));
    }
    return err(os_error_text(e));
  }
  return err(os_error_text(ENOENT));
}

Result<UniqueFd> open_metadata_root() {
  auto app = platform::known_folders().app_roaming();
  if (!app) return err("Der Anwendungsordner ist nicht bekannt");
  std::error_code ec;
  std::filesystem::create_directories(*app, ec);
  if (ec) return err(os_error_text(ec));
  // Opened without O_NOFOLLOW: the application folder itself may be reached through a link, while
  // "tarnel" inside it may not.
  UniqueFd app_fd(::open(app->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!app_fd.valid()) return err(last_os_error());
  return open_private_folder(app_fd.get(), "tarnel");
}

Result<std::filesystem::path> local_metadata_root() {
  // The descriptor is not kept; opening it makes sure the folder exists and is no link before its
  // path is handed out.
  QUILL_TRY(UniqueFd root, open_metadata_root());
  (void)root;
  return *platform::known_folders().app_roaming() / "tarnel";
}

// Sorts object keys at every depth and leaves array order alone: {"b":1,"a":{"d":2,"c":3}} becomes
// {"a":{"c":3,"d":2},"b":1}.
Json sorted_keys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  // Holds pointers into `v` rather than copies of the values, so each subtree is copied just once,
  // by the recursive call.
  std::vector<std::pair<std::string, const Json*>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keys of one object are distinct: appended directly, since a keyed
  // insert into an insertion-ordered object searches it whole each time.
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  obj.reserve(members.size());
  for (auto& [k, m] : members) obj.emplace_back(k, sorted_keys(*m));
  return out;
}

Result<std::optional<std::string>> read_local_metadata_text(std::string_view kind, std::string_view id) {
  QUILL_TRY(Document doc, open_document_folder(kind, id));
  struct stat st {};
  if (::fstatat(doc.folder.get(), doc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing document is absent: any other failure would read as
    // "nothing stored" and let an empty value replace the real one.
    if (errno == ENOENT) return std::optional<std::string>();
    return err(last_os_error());
  }
  // A link is refused by name here, and again by O_NOFOLLOW at the open in case the entry was
  // replaced in between.
  if (S_ISLNK(st.st_mode)) return err(std::string(kLinkedDocument));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMetadataBytes) return err(std::string(kTooLarge));
  UniqueFd fd(::openat(doc.folder.get(), doc.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return err(std::string(kLinkedDocument));
    return err(last_os_error());
  }
  // Type and size are checked again on the open descriptor, since the earlier answer was about a
  // name. O_NONBLOCK above lets a FIFO be opened and rejected here instead of waiting for a
  // writer.
  if (::fstat(fd.get(), &st) != 0) return err(last_os_error());
  if (!S_ISREG(st.st_mode)) return err(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMetadataBytes) return err(std::string(kTooLarge));
  std::string text;
  bool over = false;
  if (int e = vault::note_files::read_fd_chunks(fd.get(), [&](const char* p, std::size_t n) {
        // The file may grow after the size check, so the limit also applies to the bytes read;
        // text of exactly the limit is accepted.
        if (text.size() + n > kMaxMetadataBytes) {
          over = true;
          return false;
        }
        text.append(p, n);
        return true;
      }))
    return err(os_error_text(e));
  if (over) return err(std::string(kTooLarge));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<Json>> read_local_metadata(std::string_view kind, std::string_view id) {
  QUILL_TRY(std::optional<std::string> text, read_local_metadata_text(kind, id));
  if (!text) return std::optional<Json>();
  // Text that does not parse is an error, not an absent document, so a damaged file is not
  // mistaken for an empty start.
  QUILL_TRY(Json value, parse_json_strict(*text));
  return std::optional<Json>(std::move(value));
}

Status write_local_metadata(std::string_view kind, std::string_view id, const Json& value) {
  // Encoded and measured before any folder is opened, so a value that is too large changes nothing
  // on disk.
  const std::string text = json_dump(sorted_keys(value));
  if (text.size() > kMaxMetadataBytes) return err(std::string(kTooLarge));
  QUILL_TRY(Document doc, open_document_folder(kind, id));
  struct stat st {};
  if (::fstatat(doc.folder.get(), doc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return err(std::string(kLinkedDocument));
  } else if (errno != ENOENT) {
    // A missing document is the normal case of a first write; any other lookup failure ends the
    // call before the stored file is touched.
    return err(last_os_error());
  }
  return vault::note_files::replace_file_at(doc.folder.get(), doc.name, text, 0600);
}

}  // namespace desktop::tarnel_local
