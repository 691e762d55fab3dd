#include "platform/linux/recycle_bin.h"

#include <gio/gio.h>

#include <string>

namespace desktop::platform {

Status move_to_recycle_bin(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return ok_status();
  std::string text = error ? error->message : "the Trash refused the move";
  if (error) g_error_free(error);
  return err(text);
}

}  // namespace desktop::platform
