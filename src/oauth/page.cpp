/*
 * Builds the self-contained HTML page that answers the browser's redirect, in a success and a
 * failure form. The style sheet is a constant with a placeholder for the accent colour; rendering
 * fills that in, picks the icon and puts both into the page around the title and message. The two
 * finished pages are rendered once and then handed out by reference.
 */
#include <fmt/format.h>

#include "oauth/oauth.h"

namespace desktop::oauth {
namespace {

// The style reaches fmt as an argument and not as part of the format string, so its single braces
// need no doubling. The placeholder occurs twice, both times in the .pip rule.
constexpr std::string_view kStyle =
    "*{color-scheme:light;box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;color:#14141a;"
    "-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale;"
    "font-family:\"Radio Canada Big\",system-ui,-apple-system,\"Segoe UI\",Roboto,Inter,sans-serif;"
    "background:radial-gradient(60rem 40rem at 50% -12%,rgba(87,189,156,.16),transparent 62%),"
    "radial-gradient(48rem 36rem at 112% 112%,rgba(87,189,156,.08),transparent 60%),#f6f7f9}"
    ".card{text-align:center;padding:2.75rem 1.75rem;max-width:27rem;"
    "animation:rise .6s cubic-bezier(.16,1,.3,1) both}"
    "@keyframes rise{from{opacity:0;transform:translateY(10px) scale(.985)}to{opacity:1;transform:none}}"
    ".brand-name{display:block;font-size:1.7rem;font-weight:700;margin-bottom:30px}"
    "h1{display:flex;align-items:center;justify-content:center;gap:10px;font-size:1.4rem;font-weight:700;"
    "margin:0 0 12px}"
    ".pip{display:inline-grid;place-items:center;flex:none;width:24px;height:24px;border-radius:50%;"
    "background:__ACCENT__;color:#fff;box-shadow:0 4px 14px color-mix(in srgb,__ACCENT__ 45%,transparent)}"
    ".pip svg{width:14px;height:14px}"
    "p{max-width:23rem;margin:0 auto;font-size:.97rem;line-height:1.55;color:#5f5f6b;"
    "font-family:Inter,\"Radio Canada Big\",system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    "@media (prefers-reduced-motion:reduce){.card{animation:none}}";

constexpr std::string_view kSvgOpen =
    "<svg viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"3\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">";
constexpr std::string_view kCheck = "<path d=\"M20 6 9 17l-5-5\"/>";
constexpr std::string_view kExclamation = "<path d=\"M12 7v6\"/><path d=\"M12 16.6v.3\"/>";

// The search resumes after the inserted accent, so replaced text is not scanned again and the loop
// ends for any accent.
std::string style_with(std::string_view accent) {
  std::string s(kStyle);
  constexpr std::string_view placeholder = "__ACCENT__";
  for (auto at = s.find(placeholder); at != std::string::npos; at = s.find(placeholder, at + accent.size()))
    s.replace(at, placeholder.size(), accent);
  return s;
}

}  // namespace

// Title and message go in without escaping, so they must already be valid HTML text. The title is
// used twice, in the title element and in the heading.
std::string render_sign_in_page(std::string_view title, std::string_view message, Page page) {
  const bool ok = page == Page::Success;
  const std::string_view accent = ok ? "#57bd9c" : "#dd6a52";
  const std::string icon = fmt::format("{}{}</svg>", kSvgOpen, ok ? kCheck : kExclamation);
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{0} · ORLA Quill</title>\n<style>{1}</style>\n</head>\n<body>\n"
      "<main class=\"card\">\n<strong class=\"brand-name\">ORLA Quill</strong>\n"
      "<h1><span class=\"pip\">{2}</span>{0}</h1>\n<p>{3}</p>\n</main>\n</body>\n</html>\n",
      title, style_with(accent), icon, message);
}

// Function-local statics are initialised once even when threads race here. The first call renders
// both pages, whichever was asked for, and the references stay valid until the program ends.
const std::string& sign_in_page(Page page) {
  static const std::string success = render_sign_in_page(
      "Finishing sign-in",
      "ORLA Quill is completing sign-in and will return to the front automatically. If it doesn't, open ORLA "
      "Quill yourself.",
      Page::Success);
  static const std::string failure = render_sign_in_page(
      "Sign-in failed", "That didn't go through. Close this tab and try again from the app.", Page::Failure);
  return page == Page::Success ? success : failure;
}

}  // namespace desktop::oauth
