/*
 * Hands a path to GIO's trash call and turns its GError into a kind and a message, which
 * move_to_recycle_bin reduces to a Status.
 */
#include "platform/recycle_bin.h"

#include <gio/gio.h>

#include <string>

namespace desktop::platform {

TrashAttempt try_move_to_recycle_bin(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  TrashAttempt a;
  // Kept apart from other failures so a caller can tell a location without trash support from a
  // move that went wrong.
  a.kind = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ? TrashAttempt::Kind::NotSupported
                                                                                 : TrashAttempt::Kind::Failed;
  a.message = error ? error->message : "the Trash refused the move";
  if (error) g_error_free(error);
  return a;
}

Status move_to_recycle_bin(const std::filesystem::path& path) {
  TrashAttempt a = try_move_to_recycle_bin(path);
  if (a.kind == TrashAttempt::Kind::Moved) return ok_status();
  return err(a.message);
}

}  // namespace desktop::platform
