/*
 * Makes this program the desktop's handler for deep-link schemes. Registering a scheme adds it to
 * a process-wide set, builds an entry that names the running executable and the whole set, and
 * swaps that entry into the applications folder. GIO then reads the file back and makes it the
 * default for the new scheme, so the file must be in place before that call. Each failing step
 * returns at once with its own message.
 */
#include "shell/url_scheme.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>

#include "core/error.h"

namespace desktop::shell {
namespace fs = std::filesystem;

namespace {

// Quoting of one Exec argument, then the escaping of a string value.
std::string exec_argument(const std::string& arg) {
  // Two passes: quote for the command line, then double each backslash for the file's string
  // value. So /opt/a$b becomes "/opt/a\$b" and is written as "/opt/a\\$b".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::mutex g_mu;
std::set<std::string> g_schemes;

}  // namespace

std::string desktop_entry_text(const fs::path& exe, const std::set<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=ORLA Quill\nExec={} %u\nTerminal=false\nNoDisplay=true\n"
      "MimeType={}\n",
      exec_argument(exe.string()), mime);
}

Status register_url_scheme_handler(const std::string& scheme, const platform::KnownFolders& folders) {
  if (!folders.local) return err("the local data folder is unknown");
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("Couldn't locate the program: {}", ec.message()));
  // The entry is line based, so a line break in the path would cut the Exec line short.
  for (char c : exe.string())
    if (c == '\n' || c == '\r') return err("the program path cannot be written to a desktop entry");

  std::set<std::string> schemes;
  {
    std::lock_guard lock(g_mu);
    // Each call rewrites the entire file, so the set must still hold the schemes of earlier calls
    // or they would drop out of MimeType. The copy lets the file work run without the lock.
    g_schemes.insert(scheme);
    schemes = g_schemes;
  }
  const fs::path dir = *folders.local / "applications";
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("Couldn't create {}: {}", display_path(dir), ec.message()));
  const fs::path target = dir / kDesktopFileName;
  // In the same folder as the target, so the rename stays on one file system and readers see the
  // old or the new entry. The process id keeps two processes off each other's temporary file.
  const fs::path tmp = dir / fmt::format(".{}.{}.tmp", kDesktopFileName, ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << desktop_entry_text(exe, schemes);
    out.close();
    // Tested after close, because buffered bytes may fail to reach the disk only then.
    if (!out) {
      fs::remove(tmp, ec);
      return err(fmt::format("Couldn't write {}", display_path(tmp)));
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return err(fmt::format("Couldn't replace {}", display_path(target)));
  }

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(target.c_str());
  if (!info) return err("the desktop entry could not be read back");
  GError* error = nullptr;
  const std::string type = "x-scheme-handler/" + scheme;
  gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error);
  g_object_unref(info);
  if (!ok) {
    std::string msg = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return err(msg);
  }
  return ok_status();
}

}  // namespace desktop::shell
