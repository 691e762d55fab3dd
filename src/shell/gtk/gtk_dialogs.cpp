// Native file dialogs: GtkFileChooserNative (GTK's own dialog, since portals
// are off), shown on the main thread while the caller waits.
#include <condition_variable>

#include "shell/gtk/gtk_internal.h"

namespace desktop::shell::gtk {
namespace fs = std::filesystem;

namespace {

// Shared by the waiting caller and on_response, so it lives until both are finished with it. done
// is separate from picked because an empty list is a valid answer: the user cancelled.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<platform::DialogLocation> picked;  // empty when cancelled
};

// "*.md" matched without regard to case: "*.[mM][dD]".
std::string any_case_pattern(const std::string& ext) {
  // Letters become a pair, glob characters are bracketed to stand for themselves, the rest is
  // copied: "7z" gives "*.7[zZ]".
  std::string p = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += g_ascii_tolower(c);
      p += g_ascii_toupper(c);
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      p += '[';
      p += c;
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

// Owns p and the dialog and releases both at the end, so it must run once per dialog.
void on_response(GtkNativeDialog* dialog, gint response, gpointer p) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(p);
  std::vector<platform::DialogLocation> picked;
  // Other responses leave the list empty, which the callers read as cancelled.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      GFile* f = G_FILE(it->data);
      // A remote choice may have no local path; its URI is passed on instead.
      if (gchar* path = g_file_get_path(f)) {
        picked.emplace_back(fs::path(path));
        g_free(path);
      } else if (gchar* uri = g_file_get_uri(f)) {
        picked.emplace_back(platform::DialogUrl{uri});
        g_free(uri);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  {
    std::lock_guard lock((*pending)->mu);
    (*pending)->picked = std::move(picked);
    (*pending)->done = true;
  }
  (*pending)->cv.notify_all();
  // After the notify: this reference keeps mu and cv alive even if the waiter has already
  // returned.
  delete pending;
  g_object_unref(dialog);
}

// Shows the dialog on the main thread and returns the choice, or an empty list when it was
// cancelled or the loop has ended.
std::vector<platform::DialogLocation> run_chooser(GtkHost& host, GtkFileChooserAction action,
                                                  const platform::DialogOptions& o, bool multiple) {
  auto pending = std::make_shared<Pending>();
  auto show = [&host, action, o, multiple, pending] {
    const char* title = o.title ? o.title->c_str() : nullptr;
    GtkFileChooserNative* n = gtk_file_chooser_native_new(title, host.window(), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    gtk_file_chooser_set_local_only(fc, FALSE);
    if (o.start_folder) gtk_file_chooser_set_current_folder(fc, o.start_folder->c_str());
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (o.file_name) gtk_file_chooser_set_current_name(fc, o.file_name->c_str());
    }
    for (const auto& filter : o.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      // A lone "*" stays as it is; any_case_pattern would turn it into "*.[*]", which matches only
      // names ending in ".*".
      for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ext == "*" ? "*" : any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(fc, f);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
    // A signal takes a plain pointer, so the shared reference travels in a heap copy that
    // on_response deletes.
    g_signal_connect(n, "response", G_CALLBACK(on_response), new std::shared_ptr<Pending>(pending));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
  };
  if (host.on_main_thread()) {
    // Called on the main thread: keep the loop turning until the answer.
    show();
    // The lock is dropped before each turn of the loop, because on_response runs inside such a
    // turn and takes it. The iteration call sleeps until there is an event.
    while (true) {
      {
        std::lock_guard lock(pending->mu);
        if (pending->done) break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  } else {
    if (!host.run_on_main(show)) return {};
    std::unique_lock lock(pending->mu);
    // The condition also covers an answer that came before the wait began.
    pending->cv.wait(lock, [&] { return pending->done; });
  }
  std::lock_guard lock(pending->mu);
  return pending->picked;
}

}  // namespace

std::optional<platform::DialogLocation> GtkDialogs::pick_folder(const platform::DialogOptions& opts) {
  auto picked = run_chooser(host_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, opts, false);
  if (picked.empty()) return std::nullopt;
  return picked.front();
}

std::optional<std::vector<platform::DialogLocation>> GtkDialogs::pick_files(const platform::DialogOptions& opts,
                                                                           platform::Selection selection) {
  auto picked = run_chooser(host_, GTK_FILE_CHOOSER_ACTION_OPEN, opts, selection == platform::Selection::Many);
  if (picked.empty()) return std::nullopt;
  return picked;
}

std::optional<platform::DialogLocation> GtkDialogs::save_file(const platform::DialogOptions& opts) {
  auto picked = run_chooser(host_, GTK_FILE_CHOOSER_ACTION_SAVE, opts, false);
  if (picked.empty()) return std::nullopt;
  return picked.front();
}

}  // namespace desktop::shell::gtk
