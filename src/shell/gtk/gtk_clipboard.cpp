// The system clipboard on GTK: text under the usual text targets, and with
// HTML also `text/html` (plain HTML, as other Linux programs expect) and the
// "HTML Format" layout under its own target name.
#include "core/clipboard.h"
#include "shell/gtk/gtk_internal.h"

namespace desktop::shell::gtk {

namespace {

// These numbers are registered with the targets below and come back as info in get_content, which
// picks the matching text by them.
enum Target : guint { kText = 1, kHtml = 2, kHtmlFormat = 3 };

// Lives on the heap from write until GTK calls clear_content, as the data is handed out later, on
// request.
struct Content {
  std::string text;
  std::string html;
  std::string html_format;
};

// Runs when some program asks for the contents, possibly long after write. The 8 below is the size
// of one unit in bits, meaning plain bytes.
void get_content(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer p) {
  auto* c = static_cast<Content*>(p);
  switch (info) {
    case kText:
      gtk_selection_data_set_text(sel, c->text.data(), static_cast<gint>(c->text.size()));
      break;
    case kHtml:
      gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                             reinterpret_cast<const guchar*>(c->html.data()), static_cast<gint>(c->html.size()));
      break;
    case kHtmlFormat:
      gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                             reinterpret_cast<const guchar*>(c->html_format.data()),
                             static_cast<gint>(c->html_format.size()));
      break;
    default:
      break;
  }
}

void clear_content(GtkClipboard*, gpointer p) { delete static_cast<Content*>(p); }

class GtkSystemClipboard final : public core::clipboard::SystemClipboard {
 public:
  Status write(const std::string& text, const std::optional<std::string>& html) override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return err(core::clipboard::kUnsupported);
    // The layout is built once here; without HTML both strings stay empty and their targets are
    // not offered.
    auto* content = new Content{text, html.value_or(""), html ? core::clipboard::html_clipboard_format(*html) : ""};
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kText);
    if (html) {
      gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtml);
      gtk_target_list_add(list, gdk_atom_intern_static_string("HTML Format"), 0, kHtmlFormat);
    }
    gint n = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    // On success GTK holds content and frees it through clear_content when the clipboard gets new
    // contents; on failure it ignores both callbacks, hence the delete below.
    const gboolean ok = gtk_clipboard_set_with_data(cb, entries, static_cast<guint>(n), get_content, clear_content, content);
    gtk_target_table_free(entries, n);
    if (!ok) {
      delete content;
      return err(core::clipboard::kTextFailed);
    }
    // A clipboard manager may keep the contents after the app ends.
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    return ok_status();
  }
};

}  // namespace

// The factory makes a fresh object per call; it holds no state, as the clipboard itself belongs to
// GTK.
void install_gtk_clipboard() {
  core::clipboard::set_clipboard_factory(+[]() -> std::shared_ptr<core::clipboard::SystemClipboard> {
    return std::make_shared<GtkSystemClipboard>();
  });
}

}  // namespace desktop::shell::gtk
