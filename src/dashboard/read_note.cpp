/*
 * Reads a note through the same resolution and bounded read as view resources, after an extension
 * check, and requires valid UTF-8.
 */
#include "dashboard/read_note.h"

#include "base/unicode.h"
#include "dashboard/resources.h"
#include "dashboard/session.h"
#include "vault/vault.h"

namespace desktop::dashboard {

Result<std::string> dashboard_read_note(App& app, std::string_view path, std::uint64_t epoch,
                                        const std::function<void()>& after_read) {
  if (!vault::has_extension_in(path, vault::NOTE_EXTENSIONS)) return err("not a note");
  QUILL_TRY(auto root, pinned_root(app, epoch));
  QUILL_TRY(auto file, resolve_view_resource(root, path));
  QUILL_TRY(auto bytes, read_view_resource(file));
  std::string text(bytes.begin(), bytes.end());
  if (!unicode::is_valid_utf8(text)) return err("note is not UTF-8");
  if (after_read) after_read();
  // No session lock is held during the file work, so the vault is compared again before the text
  // of a vault since closed or replaced can be returned.
  auto session = vault::session(app).lock();
  if (!same_vault(*session, epoch, root)) return err("vault changed");
  return text;
}

}  // namespace desktop::dashboard
