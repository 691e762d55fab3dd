/*
 * Registers the commands with which the main webview opens an outside dashboard page as a native
 * child view, then places, shows, hides and closes it. Mounting returns a generated label, and the
 * other two commands take that label back and pass it through one shared check. Nothing is
 * remembered here: the label and the shell's own views are the whole state. A link that is no
 * longer there is answered with null, not with an error.
 */
#include "base/hash.h"
#include "core/state.h"
#include "dashboard_remote/dashboard_remote.h"

namespace desktop::dashboard_remote {
namespace {

constexpr const char* kNotMain = "Only the main webview can control dashboards";
constexpr const char* kBadBounds = "Invalid dashboard bounds";

Result<platform::ViewBounds> bounds_arg(Call& c) {
  // Taken as raw JSON first, so that a fault in its shape is reported under the argument's name.
  QUILL_TRY(Json v, c.arg<Json>("bounds"));
  auto b = read_bounds(v);
  if (!b) return err(c.shape_error("bounds", b.error()));
  return b;
}

platform::Shell* shell_of(Call& c) { return c.app.shell; }

// The caller and label checks of update and unmount: a refusal, no link
// (nullopt), or the link's label.
Result<std::optional<std::string>> find_dashboard_link_webview(Call& c, const std::string& label) {
  // A wrong caller or label is an error even when there is no shell; only a missing view counts as
  // no link.
  if (c.webview().label != "main") return err(kNotMain);
  // Keeps these commands away from webviews whose labels lack the link prefix.
  if (label.size() < kLinkLabelPrefix.size() || !label.starts_with(kLinkLabelPrefix)) return err("Invalid dashboard viewer");
  platform::Shell* shell = shell_of(c);
  if (!shell) return std::optional<std::string>();
  auto window = shell->webview_window(label);
  auto caller_window = shell->webview_window(c.webview().label);
  // A view in another window than the caller's is treated like one that does not exist.
  if (!window || window != caller_window) return std::optional<std::string>();
  return std::optional<std::string>(label);
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("mount_dashboard_link", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto link, c.arg<std::string>("url"));
    QUILL_TRY(auto bounds, bounds_arg(c));
    QUILL_TRY(auto on_load, c.channel("onLoad"));
    if (c.webview().label != "main") return Answer(err(kNotMain));
    if (!valid_bounds(bounds)) return Answer(err(kBadBounds));
    QUILL_TRY(auto parsed, parse_dashboard_link(link, active_providers()));
    platform::Shell* shell = shell_of(c);
    if (!shell) return Answer(err(std::string(platform::kNoChildViews)));
    auto window = shell->webview_window(c.webview().label);
    if (!window) return Answer(err("webview not found"));

    platform::ChildViewSpec spec;
    // A fresh UUID lets the same link be mounted twice without a clash, and the prefix is what the
    // later commands check.
    spec.label = std::string(kLinkLabelPrefix) + uuid_v4();
    spec.url = parsed.href();
    // Loaded far off screen; the first update places it.
    spec.bounds = {-20000, -20000, bounds.width, bounds.height};
    // Looser than the check on the link itself: the sign-in hosts pass here, so a login step can
    // leave the provider's site and come back.
    spec.allow_navigation = [](const std::string& target) {
      return allow_dashboard_navigation(target, active_providers());
    };
    // The page keeps this channel for as long as the link is mounted.
    spec.on_load_finished = [on_load] { on_load.send(Json()); };
    // Copied now because the spec is moved away in the next step. If creating the view fails, the
    // error is returned and the page gets no label.
    const std::string label = spec.label;
    QUILL_CHECK(shell->create_child_view(*window, std::move(spec)));
    return Answer(Json(label));
  });

  t.add("update_dashboard_link", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto label, c.arg<std::string>("label"));
    QUILL_TRY(auto bounds, bounds_arg(c));
    QUILL_TRY(auto visible, c.arg<bool>("visible"));
    // Checked for hiding too, so a caller must send a valid rectangle even when visible is false.
    if (!valid_bounds(bounds)) return Answer(err(kBadBounds));
    QUILL_TRY(auto found, find_dashboard_link_webview(c, label));
    if (!found) return Answer(Json());
    platform::Shell* shell = shell_of(c);
    if (visible) {
      // Placed before it is shown, because a new view still lies at its off-screen position. When
      // hiding, the bounds are not applied.
      QUILL_CHECK(shell->set_child_view_bounds(*found, bounds));
      QUILL_CHECK(shell->show_child_view(*found));
    } else {
      QUILL_CHECK(shell->hide_child_view(*found));
    }
    return Answer(Json());
  });

  t.add("unmount_dashboard_link", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto label, c.arg<std::string>("label"));
    QUILL_TRY(auto found, find_dashboard_link_webview(c, label));
    if (!found) return Answer(Json());
    // The shell is not null here, since a label is found only when there is one.
    QUILL_CHECK(shell_of(c)->close_child_view(*found));
    return Answer(Json());
  });
}

}  // namespace desktop::dashboard_remote
